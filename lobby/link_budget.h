#pragma once
// One link's allowance of texts and text bytes, charged as each text arrives and before it is read, so
// that a link that floods spends its own share and not the others' time. Touched by the link's own I/O
// thread only.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "lobby/options.h"

namespace tbx::lobby {

class LinkBudget {
 public:
  enum class Charge {
    ok,
    no_messages,  // read it, but answer a request "limit"
    no_bytes,     // drop it unread
  };

  LinkBudget() = default;
  LinkBudget(const Limits& limits, int64_t now_ms)
      : message_rate_(limits.op_rate),
        message_burst_(limits.op_burst),
        byte_rate_(limits.text_byte_rate),
        byte_burst_(limits.text_byte_burst),
        messages_(limits.op_burst),
        bytes_(limits.text_byte_burst),
        at_ms_(now_ms) {}

  Charge Take(int64_t now_ms, size_t size) {
    double seconds = static_cast<double>(std::max<int64_t>(0, now_ms - at_ms_)) / 1000.0;
    at_ms_ = std::max(at_ms_, now_ms);
    messages_ = std::min(message_burst_, messages_ + seconds * message_rate_);
    bytes_ = std::min(byte_burst_, bytes_ + seconds * byte_rate_);
    bool message_ok = messages_ >= 1;
    if (message_ok) messages_ -= 1;
    if (bytes_ < static_cast<double>(size)) return Charge::no_bytes;
    bytes_ -= static_cast<double>(size);
    return message_ok ? Charge::ok : Charge::no_messages;
  }

  // How long the link should not be read so that a text of `size` bytes fits again (0: read on). A link
  // that is not read is held back by TCP, at no cost to anyone.
  int64_t PauseMs(size_t size) const {
    double missing = static_cast<double>(size) - bytes_;
    if (missing <= 0 || byte_rate_ <= 0) return 0;
    return std::min<int64_t>(1000, static_cast<int64_t>(missing * 1000.0 / byte_rate_) + 1);
  }

 private:
  double message_rate_ = 0, message_burst_ = 0, byte_rate_ = 0, byte_burst_ = 0;
  double messages_ = 0, bytes_ = 0;
  int64_t at_ms_ = 0;
};

}  // namespace tbx::lobby

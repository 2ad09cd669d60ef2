#pragma once
// One link's allowances: texts and text bytes, charged as each text arrives and before it is read, so
// that a link that floods spends its own share and not the others' time; and the relay frames the
// service refuses. Each is touched by the link's own I/O thread only.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "lobby/options.h"

namespace tbx::lobby {

// `rate` tokens a second up to `burst`, full at first.
class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(double rate, double burst, int64_t now_ms) : rate_(rate), burst_(burst), level_(burst), at_ms_(now_ms) {}

  void Refill(int64_t now_ms) {
    double seconds = static_cast<double>(std::max<int64_t>(0, now_ms - at_ms_)) / 1000.0;
    at_ms_ = std::max(at_ms_, now_ms);
    level_ = std::min(burst_, level_ + seconds * rate_);
  }
  // Takes `amount` when that many are left; otherwise takes nothing.
  bool Take(double amount) {
    if (level_ < amount) return false;
    level_ -= amount;
    return true;
  }
  double level() const { return level_; }
  double rate() const { return rate_; }

 private:
  double rate_ = 0, burst_ = 0, level_ = 0;
  int64_t at_ms_ = 0;
};

class LinkBudget {
 public:
  enum class Charge {
    ok,
    no_messages,  // read it, but answer a request "limit"
    no_bytes,     // drop it unread
  };

  LinkBudget() = default;
  LinkBudget(const Limits& limits, int64_t now_ms)
      : messages_(limits.op_rate, limits.op_burst, now_ms),
        bytes_(limits.text_byte_rate, limits.text_byte_burst, now_ms) {}

  Charge Take(int64_t now_ms, size_t size) {
    messages_.Refill(now_ms);
    bytes_.Refill(now_ms);
    bool message_ok = messages_.Take(1);
    if (!bytes_.Take(static_cast<double>(size))) return Charge::no_bytes;
    return message_ok ? Charge::ok : Charge::no_messages;
  }

  // How long the link should not be read so that a text of `size` bytes fits again (0: read on). A link
  // that is not read is held back by TCP, at no cost to anyone.
  int64_t PauseMs(size_t size) const {
    double missing = static_cast<double>(size) - bytes_.level();
    if (missing <= 0 || bytes_.rate() <= 0) return 0;
    return std::min<int64_t>(1000, static_cast<int64_t>(missing * 1000.0 / bytes_.rate()) + 1);
  }

 private:
  TokenBucket messages_, bytes_;
};

}  // namespace tbx::lobby

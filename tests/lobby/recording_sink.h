#pragma once
// The far end of a lobby link in the test's own process: it keeps what the lobby sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lobby/lobby.h"

namespace tbx::lobby::test {

class RecordingSink : public LinkSink {
 public:
  void SendText(std::string text) override { texts.push_back(std::move(text)); }
  bool SendBinary(const uint8_t* data, size_t size) override {
    binaries.emplace_back(data, data + size);
    return true;
  }
  void Close() override { ++closes; }

  std::vector<std::string> texts;
  std::vector<std::vector<uint8_t>> binaries;
  int closes = 0;
};

}  // namespace tbx::lobby::test

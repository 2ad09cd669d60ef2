// The lobby's message handling on arbitrary texts and frames: three links (two of them seated in one
// room) receive pieces of the input as text or binary messages. Nothing may crash or leak.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lobby/lobby.h"
#include "lobby/storage.h"
#include "online/protocol/identity.h"

namespace {

using tbx::lobby::Json;

// Stands in for a connection: it keeps the latest text, discards binary data and reports each
// binary send as successful.
class NullSink : public tbx::lobby::LinkSink {
 public:
  void SendText(std::string text) override { last = std::move(text); }
  bool SendBinary(const uint8_t*, size_t) override { return true; }
  void Close() override {}
  std::string last;
};

std::string Token(char fill) { return std::string(64, fill); }

}  // namespace

// Each input gets a fresh in-memory store, lobby and clock, so no state in them carries over from
// one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tbx::lobby::Options options;
  options.limits.op_burst = 1e6;
  options.limits.hello_burst = 1e6;
  options.test_admin = true;
  options.seed = 1;
  tbx::lobby::Storage storage;
  if (!storage.Open(":memory:", nullptr)) return 0;
  // The lobby reads time through this variable, which moves only where the code below advances it.
  // It is declared before the lobby because the lambda refers to it.
  int64_t now = 0;
  tbx::lobby::Lobby lobby(options, &storage, [&now] { return now; });
  NullSink sinks[3];
  tbx::lobby::Link* links[3];
  for (int i = 0; i < 3; ++i) {
    links[i] = lobby.Open(&sinks[i], "127.0.0.1");
    std::string token = Token(static_cast<char>('a' + i));
    Json hello = {{"op", "hello"},
                  {"seq", 1},
                  {"proto", 1},
                  {"game", "tumbo-racers-pc"},
                  {"image", "tbx-usa-0123abcd"},
                  {"build", 1},
                  {"player", tbx::online::FriendCodeFromToken(token)},
                  {"token", token},
                  {"name", "P"},
                  {"presence", true},
                  {"relay", true}};
    lobby.OnText(links[i], hello.dump());
  }
  // Sequence 2 follows the hello's 1 on the same link.
  lobby.OnText(links[0], R"({"op":"room.host","seq":2,"capacity":4})");

  // Input: a run of records [selector][length][bytes].
  size_t at = 0;
  // The selector's bits overlap its use modulo 3. For example, 0x41 with length byte 2 picks link
  // 2 and asks for 128 bytes as text. A lone last byte is ignored.
  while (at + 2 <= size) {
    uint8_t selector = data[at];
    size_t length = data[at + 1];
    if (selector & 0x40) length = length * 64;
    at += 2;
    // Cuts the body to what is left; the loop condition guarantees that the subtraction cannot
    // wrap.
    length = std::min(length, size - at);
    const uint8_t* body = data + at;
    at += length;
    tbx::lobby::Link* link = links[selector % 3];
    if (selector & 0x80) {
      lobby.OnBinary(link, body, length);
    } else {
      lobby.OnText(link, std::string_view(reinterpret_cast<const char*>(body), length));
    }
    if (selector & 0x20) {
      now += 10'000;
      lobby.Tick();
    }
  }
  for (auto* link : links) lobby.OnClosed(link);
  // A last jump in time and a tick run the lobby's timed work once more after all three links have
  // closed.
  now += 120'000;
  lobby.Tick();
  return 0;
}

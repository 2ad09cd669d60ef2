// Feeds arbitrary datagrams to the readers of outside input on the game socket:
// relay frames, STUN answers, punch packets and the address texts of peers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "online/protocol/relay_frame.h"
#include "online/rendezvous.h"
#include "online/stun_client.h"

namespace {

class NullTransport : public tbx::online::Transport {
 public:
  bool Send(const tbx::online::Endpoint&, const uint8_t*, size_t) override { return true; }
  int Receive(uint8_t*, size_t, tbx::online::Endpoint*) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tbx::online::RelayFault reason = tbx::online::RelayFault::Ok;
  if (auto frame = tbx::online::ParseRelayFrame(data, size, &reason)) {
    if (frame->payload.size() + tbx::online::kRelayHeaderSize != size) __builtin_trap();
  }
  if (size >= 12) {
    tbx::online::Endpoint mapped;
    tbx::online::ParseStunBindingResponse(data, size, data, &mapped);
  }
  NullTransport transport;
  tbx::online::Rendezvous rendezvous;
  rendezvous.Begin(0x1122334455667788ull, 0);
  rendezvous.OnDatagram({0x7F000001u, 7101}, data, size, transport);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t address = 0;
  tbx::online::ClassifyHostAddress(text, &address);
  tbx::online::ParseStunServers(std::string(text));
  return 0;
}

#pragma once
// STUN Binding (RFC 5389) over IPv4: request form, answer reader, a blocking
// query and the server-list reader.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "online/udp_transport.h"

namespace tbx::online {

inline constexpr size_t kStunTransactionIdSize = 12;
inline constexpr size_t kStunRequestSize = 20;
inline constexpr uint32_t kStunMagicCookie = 0x2112A442u;

using StunTransactionId = std::array<uint8_t, kStunTransactionIdSize>;

struct StunServerName {
  std::string host;
  uint16_t port = 0;
};

// Fills id from the system random generator; false when it fails.
bool DrawStunTransactionId(StunTransactionId* id);
std::array<uint8_t, kStunRequestSize> BuildStunBindingRequest(const uint8_t* transaction_id);
bool ParseStunBindingResponse(const uint8_t* data, size_t size, const uint8_t* transaction_id, Endpoint* mapped);
// Blocking lookup on a bound UDP socket that no other thread reads meanwhile.
bool QueryStunMappedEndpoint(int socket, const Endpoint& server, int timeout_ms, Endpoint* mapped);
std::vector<StunServerName> ParseStunServers(const std::string& text);

}  // namespace tbx::online

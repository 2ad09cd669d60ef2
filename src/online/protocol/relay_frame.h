#pragma once
// Relay frame: one game datagram inside a binary lobby message.
//   "TB" | version 1 | kind 1 | session u32 | sequence u32 | seat | reserved | length u16 | payload
// All multi-byte fields big-endian.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tbx::online {

inline constexpr size_t kRelayHeaderSize = 16;
inline constexpr size_t kRelayMaxPayload = 1472;

struct RelayFrame {
  uint32_t session = 0;
  uint32_t sequence = 0;
  uint8_t seat = 0;
  uint8_t reserved = 0;
  std::vector<uint8_t> payload;
};

// The first check a frame fails, in the order they run.
enum class RelayFault { Ok, Short, Magic, Version, Kind, Seat, Length, Size };

// RelayFrameFault checks a frame without copying it (the relay's path); ParseRelayFrame also reads it.
RelayFault RelayFrameFault(const uint8_t* data, size_t size);
std::optional<RelayFrame> ParseRelayFrame(const uint8_t* data, size_t size, RelayFault* reason);

// Empty when the payload is empty or longer than kRelayMaxPayload.
std::vector<uint8_t> BuildRelayFrame(uint32_t session, uint32_t sequence, uint8_t seat, const uint8_t* payload,
                                     size_t size);

}  // namespace tbx::online

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tbx::online {

// One rule of a room (name -> value); a rules list keeps the order it was given in.
struct RoomRule {
  std::string name;
  int32_t value = 0;

  bool operator==(const RoomRule&) const = default;
};

// A seat's network path. On the wire 1 is "direct" and 2 is "relay".
enum class TransportKind : int32_t { None = 0, Direct = 1, Relay = 2 };

}  // namespace tbx::online

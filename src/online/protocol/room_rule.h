#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "online/protocol/states.h"

namespace tbx::online {

// One rule of a room (name -> value); a rules list keeps the order it was given in.
struct RoomRule {
  std::string name;
  int32_t value = 0;

  bool operator==(const RoomRule&) const = default;
};

}  // namespace tbx::online

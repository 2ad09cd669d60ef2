// The online guest state shared by the title's threads and the UI thread, under
// one mutex: every holder copies or writes a few fields and lets go at once.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace tbx {

// The online menus' published view of the room and the race.
struct RacePlan {
  std::array<uint32_t, 4> panels{};       // character-select panel objects of seats 0-3; 0 when not seen
  std::array<uint8_t, 4> remote_seats{};  // 1 for each seat another player holds
};

struct OnlineGuestState {
  std::mutex lock;
  RacePlan plan;
};

// The process's one record, constant-initialised (valid before any code runs).
OnlineGuestState& GuestState();

}  // namespace tbx

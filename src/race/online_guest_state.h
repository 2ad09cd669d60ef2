// The online guest state shared by the title's threads and the UI thread, under
// one mutex: every holder copies or writes a few fields and lets go at once.
// The lock-free neighbours at the end need no lock: they are atomics written
// by exchange or increment.
#pragma once

#include <array>
#include <atomic>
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

// Kart slot to room seat, -1 for none: stored by the menu driver when it
// commits a race, read by the race roster probe.
inline std::array<std::atomic<int32_t>, 4>& SlotSeatTable() {
  static constinit std::array<std::atomic<int32_t>, 4> table{-1, -1, -1, -1};
  return table;
}

// Call counters of the traced title overrides, in this order.
enum HookCounter : uint32_t {
  kHookSocket = 0,
  kHookSendTo,
  kHookRecvFrom,
  kHookCreateNamedNetDriver,
  kHookClientTravel,
  kHookCreateOnlineGame,
  kHookJoinOnlineGame,
  kHookXSessionCreate,
  kHookXSessionJoinRemote,
  kHookCounterCount,
};
inline constexpr const char* kHookCounterNames[kHookCounterCount] = {
    "socket",           "sendto",         "recvfrom",       "CreateNamedNetDriver", "ClientTravel",
    "CreateOnlineGame", "JoinOnlineGame", "XSessionCreate", "XSessionJoinRemote",
};
inline std::array<std::atomic<uint64_t>, kHookCounterCount>& HookCallCounters() {
  static constinit std::array<std::atomic<uint64_t>, kHookCounterCount> counters{};
  return counters;
}

}  // namespace tbx

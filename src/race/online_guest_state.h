// The hand-over between the online menus (UI thread) and the code that runs on
// the title's threads (overrides, engine tick, race sync): one record under one
// mutex; every holder copies or writes a few fields and lets go at once. The
// lock-free neighbours at the end are atomics written by exchange or increment.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "race/race_payload.h"

namespace tbx {

// A connected peer's endpoint for race sync.
struct RacePeer {
  int32_t seat = -1;
  uint32_t address = 0;  // IPv4, host byte order
  uint16_t port = 0;
};

// Where a player stands in character select: a title's panel (None: not
// joined), a seat's pick as the room reports it, or the own pick. The title's
// panel byte and the room's picks carry the number.
enum class CharacterPick : int32_t { None = 0, Choosing = 1, Confirmed = 2 };
constexpr int32_t CharacterPickNumber(CharacterPick pick) { return static_cast<int32_t>(pick); }

// One seat's character pick as the room reports it.
struct SeatPick {
  CharacterPick state = CharacterPick::None;
  int32_t character = -1;
};

// The menu driver's published view of the room and the race.
struct RacePlan {
  uint8_t player_select = 0;
  uint8_t racing = 0;
  uint32_t room_generation = 0;
  uint8_t results_seen = 0;
  uint8_t after_race_screen = 0;
  RacePayload race{};
  uint8_t race_ready = 0;
  std::array<RacePeer, 4> peers{};
  std::array<uint32_t, 4> panels{};  // character-select panel objects, 0 when not seen
  int32_t own_seat = -1;
  std::array<uint8_t, 4> remote_seats{};
  std::array<SeatPick, 4> seat_picks{};
};

// One pad's buttons, triggers and sticks in host byte order: a synthesised
// pad's state, or the last state of the captured physical pad.
struct PadState {
  uint16_t buttons = 0;
  uint8_t left_trigger = 0;
  uint8_t right_trigger = 0;
  int16_t left_x = 0;
  int16_t left_y = 0;
  int16_t right_x = 0;
  int16_t right_y = 0;
};

// What the controller-input override does to one controller number.
struct PadOverride {
  uint8_t is_virtual = 0;      // the state is synthesised from the fields below
  uint16_t buttons = 0;        // a virtual pad's buttons
  int32_t user_redirect = -1;  // >= 0: read this controller number instead
  uint16_t and_mask = 0xFFFF;  // physical buttons kept
  uint8_t capture = 0;         // capture the state and latch edges of this physical pad
  uint8_t b_edge = 0;          // latch B press edges
  uint16_t edge_mask = 0;      // buttons whose press edge sets the shortcut latch
  uint16_t merge_mask = 0;     // captured physical buttons ORed into a virtual pad
  uint16_t or_buttons = 0;     // buttons forced on
  PadState pad{};
};

struct OwnPick {
  CharacterPick state = CharacterPick::None;
  int32_t character = 0;
  uint8_t valid = 0;
  uint32_t room_generation = 0;
};

// Where a travel for the engine tick takes the title; the player program's
// report carries the number.
enum class TravelKind : int32_t { None = 0, GameModeMenu = 1, MainMenu = 2, Race = 3, AfterRace = 4 };

struct TravelRequest {
  TravelKind kind = TravelKind::None;
  int32_t game_type = 3;
  int32_t mode = 0;
  int32_t difficulty = 0;
  RacePayload race{};
  int32_t own_seat = -1;
};

struct LobbyPadSlots {
  std::array<int32_t, 4> seat_of_slot{-1, -1, -1, -1};
  int32_t primary_pad = 0;
};

// The host's race start, held until the menu driver releases it.
struct HeldRace {
  std::string command;
  uint8_t claimed = 0;
  uint8_t release = 0;
};

struct HostReturnCommand {
  std::optional<std::string> command;
};

// The last state of the captured physical pad.
using CapturedPad = PadState;

struct RaceSyncLinkState {
  uint8_t waiting = 0;
  std::array<std::optional<uint32_t>, 4> round_trip_ms{};
  double seconds_since_host = 0.0;
  uint8_t running = 0;
};

inline constexpr PadOverride kNeutralPad{};

struct OnlineGuestState {
  std::mutex lock;
  RacePlan plan{};
  std::array<PadOverride, 4> pads{};
  OwnPick own_pick{};
  TravelRequest travel{};
  LobbyPadSlots pad_slots{};
  HeldRace held_race{};
  uint8_t b_previous = 0;
  uint8_t b_latch = 0;
  uint8_t shortcut_previous = 0;
  uint8_t shortcut_latch = 0;
  HostReturnCommand host_return{};
  CapturedPad captured_pad{};
  RaceSyncLinkState race_sync{};
};

// The process's record (constant-initialised, valid before any code runs).
OnlineGuestState& GuestState();

// Set when the title starts a race that is not held; the menu driver takes it.
std::atomic<bool>& UnplannedRaceSeen();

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

// Packet numbers of synthesised controller states: pads 0-3, then the one shared
// by states made up for an absent physical pad.
std::array<std::atomic<int32_t>, 5>& VirtualPacketCounters();

// The record, the unplanned-race flag, the seat table and the counters as a
// fresh process finds them (tests, between them).
void ResetGuestStateForTesting();

}  // namespace tbx

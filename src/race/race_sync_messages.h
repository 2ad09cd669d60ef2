#pragma once

// The datagrams the seats of an online room exchange during a race: guests send
// their pad input to the host (RaceInputFrame), the host sends every kart's state
// back (RaceSnapshot). Seven older kinds stay in the codec; nothing sends them.
// Wire form: "ZR", version 2, kind 1-9, then the body, little-endian, no padding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace tbx {

inline constexpr uint8_t kRaceSyncVersion = 2;
inline constexpr size_t kRaceSyncMaxMessage = 320;
inline constexpr size_t kRaceSyncReceiveBuffer = kRaceSyncMaxMessage + 1;
// A position must be finite and within this of the origin.
inline constexpr float kRaceSyncPositionLimit = 10000000.0f;

struct RaceSyncRosterEntry {
  uint8_t seat = 0;
  uint8_t first_attribute = 0;
  uint8_t second_attribute = 0;
  bool operator==(const RaceSyncRosterEntry&) const = default;
};

// Kind 1: a roster; the seat table reads it.
struct RaceSyncRoster {
  uint32_t first_word = 0;
  uint16_t second_word = 0;
  uint8_t selector = 0;
  uint8_t kart_count = 0;
  uint8_t byte_c = 0;
  uint8_t byte_d = 0;
  uint32_t third_word = 0;
  std::vector<RaceSyncRosterEntry> entries;  // at most 4 on the wire
  bool operator==(const RaceSyncRoster&) const = default;
};

// Kind 2.
struct RaceSyncBody2 {
  uint32_t word = 0;
  uint8_t value = 0;  // at most 4
  uint8_t other = 0;
  bool operator==(const RaceSyncBody2&) const = default;
};

// Kind 3.
struct RaceSyncBody3 {
  uint32_t first_word = 0;
  uint8_t index = 0;  // at most 3
  uint32_t second_word = 0;
  std::array<float, 3> first_vector{};   // bounded
  std::array<float, 3> second_vector{};  // any bits
  std::array<float, 3> third_vector{};   // bounded
  std::array<float, 2> unit_values{};    // finite, clamped to -1..1 when read
  uint8_t byte_a = 0;
  uint16_t word = 0;
  uint8_t byte_b = 0;
  uint8_t byte_c = 0;
  bool operator==(const RaceSyncBody3&) const = default;
};

// Kind 4.
struct RaceSyncBody4 {
  uint32_t first_word = 0;
  uint8_t index = 0;  // at most 3
  uint32_t second_word = 0;
  uint8_t value = 0;
  bool operator==(const RaceSyncBody4&) const = default;
};

struct RaceSyncBody5Entry {
  uint8_t first_index = 0;   // at most 3
  uint8_t second_index = 0;  // at most 3
  uint8_t value = 0;
  uint32_t word = 0;
  bool operator==(const RaceSyncBody5Entry&) const = default;
};

// Kind 5.
struct RaceSyncBody5 {
  uint32_t word = 0;
  uint8_t value = 0;                        // at most 5
  std::vector<RaceSyncBody5Entry> entries;  // at most 4 on the wire
  bool operator==(const RaceSyncBody5&) const = default;
};

// Kinds 6 and 7.
struct RaceSyncBody6 {
  uint32_t word = 0;
  uint8_t index = 0;  // at most 3
  bool operator==(const RaceSyncBody6&) const = default;
};
struct RaceSyncBody7 {
  uint32_t word = 0;
  uint8_t index = 0;  // at most 3
  bool operator==(const RaceSyncBody7&) const = default;
};

// Kind 8, guest to host.
struct RaceInputFrame {
  uint32_t generation = 0;
  uint8_t seat = 0;             // at most 3
  uint32_t sequence = 0;        // 1 for a generation's first frame
  uint32_t acked_snapshot = 0;  // last snapshot the guest accepted, 0 before the first
  bool active = false;
  uint16_t buttons = 0;  // 0x0400 and 0x0800 must be clear
  uint8_t left_trigger = 0;
  uint8_t right_trigger = 0;
  int16_t left_x = 0;
  int16_t left_y = 0;
  int16_t right_x = 0;
  int16_t right_y = 0;
  bool operator==(const RaceInputFrame&) const = default;
};

struct SnapshotKart {
  uint8_t index = 0;  // at most 7, once per snapshot
  std::array<float, 3> position{};
  std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};  // quaternion x, y, z, w
  std::array<float, 3> velocity{};
  float speed = 0.0f;
  bool operator==(const SnapshotKart&) const = default;
};

// Kind 9, host to guests.
struct RaceSnapshot {
  uint32_t generation = 0;
  uint32_t sequence = 0;       // 1 for a generation's first snapshot
  uint32_t host_clock_ms = 0;  // low 32 bits
  uint8_t phase = 0;           // host's race phase, at most 4
  bool begun = false;
  std::array<uint32_t, 4> acked_input{};  // per seat, 0 when none
  std::array<uint8_t, 4> input_age_ms{};  // per seat, capped at 255
  std::vector<SnapshotKart> karts;        // at most 8 on the wire
  bool operator==(const RaceSnapshot&) const = default;
};

// The kind is the alternative's position plus 1.
using RaceSyncMessage = std::variant<RaceSyncRoster, RaceSyncBody2, RaceSyncBody3, RaceSyncBody4, RaceSyncBody5,
                                     RaceSyncBody6, RaceSyncBody7, RaceInputFrame, RaceSnapshot>;

inline uint8_t RaceSyncKind(const RaceSyncMessage& message) { return static_cast<uint8_t>(message.index() + 1); }

// Rotation components are written times 32767, velocities and speed rounded;
// each is clamped to -32767..32767, and a value that is not finite is written as 0.
std::vector<uint8_t> WriteRaceSyncMessage(const RaceSyncMessage& message);
// None for anything that is not exactly one valid message.
std::optional<RaceSyncMessage> ParseRaceSyncMessage(const uint8_t* data, size_t size);

// A kart row a race of a roster would use: human seats first in seat order,
// then bots up to the kart count.
struct SeatRow {
  uint32_t kart_index = 0;
  int32_t seat = -1;        // -1 for a bot
  int32_t controller = -1;  // 0 for the own seat's row
  uint32_t first_attribute = 0xFFFFFFFFu;
  uint32_t second_attribute = 0xFFFFFFFFu;
  bool human = false;
  bool local = false;
  bool remote = false;
  bool bot = false;
  bool operator==(const SeatRow&) const = default;
};

// Empty unless the roster has 2-4 distinct seats 0-3 including the own seat,
// a kart count from the entries' number to 8 and a selector byte 1-20.
std::vector<SeatRow> BuildSeatTable(const RaceSyncRoster& roster, int32_t own_seat);

}  // namespace tbx

#pragma once

// Two forms of one race outside the title: what a travel command says about the
// race it starts (RaceDescription), and the compact payload the host publishes
// to its room as race rules (RacePayload), from which every seat builds the
// same race command.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "online/protocol/room_rule.h"

namespace tbx {

struct TravelCommand;

inline constexpr uint32_t kMaxRaceKarts = 8;
inline constexpr uint32_t kMaxRaceHumans = 4;

struct RacePayload {
  uint32_t race = 0;           // race number, 1 and up
  uint32_t mode = 0;           // index into RaceModePrefixes
  uint32_t track = 0;          // track index, 0-19
  uint32_t ai_difficulty = 0;  // 0-2
  uint32_t humans = 0;         // human karts take the first slots
  uint32_t karts = 0;
  std::array<uint32_t, kMaxRaceKarts> characters{};  // per kart slot, 0-11
  uint32_t bots = 0;                                 // bit i: slot i is driven by the title's AI
  uint32_t teams = 0;                                // bit i: slot i's team
  std::array<uint32_t, kMaxRaceHumans> seats{};      // room seat of human slot i

  bool operator==(const RacePayload&) const = default;
};

struct RaceTypeKey {
  std::string_view code;  // game type code of a travel command's map
  std::string_view key;
};
inline constexpr std::array<RaceTypeKey, 9> RaceTypeKeys{{
    {"", "normal_race"},
    {"TA", "time_attack"},
    {"SU", "survival"},
    {"EN", "endurance"},
    {"CO", "coins"},
    {"FO", "follow_the_leader"},
    {"CT", "ctf"},
    {"RET", "challenges"},
    {"RETF", "challenges_ctf"},
}};

struct RaceModePrefix {
  std::string_view prefix;  // empty for mode 0: the map name stands alone
  std::string_view key;
};
inline constexpr std::array<RaceModePrefix, 7> RaceModePrefixes{{
    {"", "normal_race"},
    {"TA", "time_attack"},
    {"SU", "survival"},
    {"EN", "endurance"},
    {"CO", "coins"},
    {"FO", "follow_the_leader"},
    {"CT", "ctf"},
}};

// The race type key of a game type code (letter case ignored); none when the
// code is not a race this system knows.
std::optional<std::string_view> RaceTypeKeyForCode(std::string_view code);

struct RaceDescription {
  std::string map;  // as written, type prefix included
  std::string race_type_key;
  uint32_t humans = 0;
  std::optional<int32_t> track;
  std::vector<uint32_t> characters;  // one per human slot, or empty
  std::vector<int32_t> players;      // controller index per human slot, or empty

  bool operator==(const RaceDescription&) const = default;
};

// Present when the command starts a race this system knows.
std::optional<RaceDescription> DescribeRace(const TravelCommand& command);

// The eleven race rules, in their fixed order. Does not validate.
std::vector<online::RoomRule> EncodeRacePayload(const RacePayload& payload);
// A room's rules read back with every receiver check; none unless all pass.
// The first rule of a name counts.
std::optional<RacePayload> DecodeRacePayload(const std::vector<online::RoomRule>& rules);

}  // namespace tbx

/*
 * Describes the race a travel command loads, and carries a race setup through a room's list of
 * named integer rules. DescribeRace refuses commands that are no race but leaves out details it
 * cannot rely on. EncodeRacePayload packs characters and seats into bit fields without checking
 * them, while DecodeRacePayload checks each value it unpacks and refuses the whole set on the
 * first bad one. The bit widths and rule names on both sides must stay in step.
 */
#include "race/race_payload.h"

#include <cstddef>

#include "title/title_tables.h"
#include "race/travel_command.h"

namespace tbx {
namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Four bits per slot, slot `first` lowest.
int32_t PackCharacters(const RacePayload& payload, size_t first) {
  uint32_t packed = 0;
  // Characters 1, 2, 3 and 11 become 0xB321.
  for (size_t i = 0; i < 4; ++i) packed |= (payload.characters[first + i] & 0xF) << (4 * i);
  return static_cast<int32_t>(packed);
}

// The first rule wins when a name occurs twice. The pointer refers into the caller's vector and
// lasts only as long as that does.
const online::RoomRule* FindRule(const std::vector<online::RoomRule>& rules, std::string_view name) {
  for (const online::RoomRule& rule : rules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> RaceTypeKeyForCode(std::string_view code) {
  for (const RaceTypeKey& row : RaceTypeKeys) {
    if (EqualsIgnoringCase(row.code, code)) return row.key;
  }
  return std::nullopt;
}

// Empty means the command is no race. In a returned description the track, characters and players
// can each still be missing, and callers must allow for that.
std::optional<RaceDescription> DescribeRace(const TravelCommand& command) {
  std::optional<std::string_view> key = RaceTypeKeyForCode(command.game_type_code);
  if (!key) return std::nullopt;
  // A missing count becomes 0 and is refused by the range check.
  const int32_t humans = command.num_human_karts.value_or(0);
  if (humans < 1 || humans > 4) return std::nullopt;

  RaceDescription race;
  race.map = command.map;
  race.race_type_key = std::string(*key);
  race.humans = static_cast<uint32_t>(humans);

  std::string_view place = command.map;
  // The place is what follows the first dash, so "AB-Place" is looked up as "Place"; a map without
  // a dash is looked up whole.
  if (size_t dash = place.find('-'); dash != std::string_view::npos) place = place.substr(dash + 1);
  if (std::optional<uint32_t> track = TrackIndexByMapName(place)) race.track = static_cast<int32_t>(*track);
  // Without a type prefix only a known track makes a race: the after-race
  // commands travel to StartMenu with the whole race setup in their options.
  if (command.game_type_code.empty() && !race.track) return std::nullopt;
  // With game type 0 or none given, a selected track that disagrees with the map makes the track
  // unknown, but the race is kept.
  if (command.game_type.value_or(0) == 0 && command.num_selected_track && race.track != command.num_selected_track) {
    race.track.reset();
  }

  const size_t count = static_cast<size_t>(humans);
  // The arrays below are read from the front as the humans' entries. That holds if the first flags
  // are all 0, and is assumed when there are too few flags to tell.
  bool humans_first = command.is_bot_array.size() < count;
  if (!humans_first) {
    humans_first = true;
    for (size_t i = 0; i < count; ++i) humans_first = humans_first && command.is_bot_array[i] == 0;
  }
  if (!humans_first) return race;

  if (command.char_array.size() >= count) {
    bool valid = true;
    for (size_t i = 0; i < count; ++i) valid = valid && command.char_array[i] >= 0 && command.char_array[i] <= 11;
    // One id outside 0 to 11 leaves the list empty rather than short, so entries cannot slip to
    // another slot.
    if (valid) {
      for (size_t i = 0; i < count; ++i) race.characters.push_back(static_cast<uint32_t>(command.char_array[i]));
    }
  }
  if (command.players_array.size() >= count) {
    race.players.assign(command.players_array.begin(), command.players_array.begin() + count);
  }
  return race;
}

std::vector<online::RoomRule> EncodeRacePayload(const RacePayload& payload) {
  int32_t seats = 0;
  for (uint32_t i = 0; i < payload.humans && i < kMaxRaceHumans; ++i) {
    // Three bits per human: seats 0, 2, 1 give 0 + 16 + 64 = 80.
    seats |= static_cast<int32_t>(payload.seats[i] << (3 * i));
  }
  auto value = [](uint32_t v) { return static_cast<int32_t>(v); };
  return {
      {"race", value(payload.race)},
      {"race_mode", value(payload.mode)},
      {"race_track", value(payload.track)},
      {"race_ai", value(payload.ai_difficulty)},
      {"race_humans", value(payload.humans)},
      {"race_karts", value(payload.karts)},
      {"race_chars_low", PackCharacters(payload, 0)},
      {"race_chars_high", PackCharacters(payload, 4)},
      {"race_bots", value(payload.bots)},
      {"race_teams", value(payload.teams)},
      {"race_seats", seats},
  };
}

// Requires all eleven rules. The values land in v in the order of kNames, so the indexes below
// depend on that order.
std::optional<RacePayload> DecodeRacePayload(const std::vector<online::RoomRule>& rules) {
  static constexpr std::string_view kNames[] = {"race",        "race_mode",  "race_track",     "race_ai",
                                                "race_humans", "race_karts", "race_chars_low", "race_chars_high",
                                                "race_bots",   "race_teams", "race_seats"};
  int32_t v[std::size(kNames)];
  for (size_t i = 0; i < std::size(kNames); ++i) {
    const online::RoomRule* rule = FindRule(rules, kNames[i]);
    if (!rule) return std::nullopt;
    v[i] = rule->value;
  }
  const int32_t race = v[0], mode = v[1], track = v[2], ai = v[3], humans = v[4], karts = v[5];
  const uint32_t chars_low = static_cast<uint32_t>(v[6]), chars_high = static_cast<uint32_t>(v[7]);
  const uint32_t bots = static_cast<uint32_t>(v[8]), teams = static_cast<uint32_t>(v[9]);
  const uint32_t seats = static_cast<uint32_t>(v[10]);

  if (race <= 0 || mode < 0 || mode > 6 || track < 0 || track > 19 || ai < 0 || ai > 2) return std::nullopt;
  if (humans < 2 || humans > 4 || karts < humans || karts > 8) return std::nullopt;
  // Relies on the range check above, which keeps karts at 8 or less. Six karts give 0x3F.
  const uint32_t slot_mask = (1u << karts) - 1;
  if ((teams & ~slot_mask) != 0) return std::nullopt;
  // Humans must fill the lowest slots and bots all the rest: with 3 humans and 6 karts, only 0x38
  // is accepted.
  if (bots != (slot_mask & ~((1u << humans) - 1))) return std::nullopt;

  RacePayload payload;
  payload.race = static_cast<uint32_t>(race);
  payload.mode = static_cast<uint32_t>(mode);
  payload.track = static_cast<uint32_t>(track);
  payload.ai_difficulty = static_cast<uint32_t>(ai);
  payload.humans = static_cast<uint32_t>(humans);
  payload.karts = static_cast<uint32_t>(karts);
  for (int32_t slot = 0; slot < karts; ++slot) {
    const uint32_t packed = slot < 4 ? chars_low : chars_high;
    const uint32_t character = (packed >> (4 * (slot % 4))) & 0xF;
    // Four bits can hold up to 15, but only 0 to 11 are characters. Slots past the kart count are
    // not looked at.
    if (character > 11) return std::nullopt;
    payload.characters[static_cast<size_t>(slot)] = character;
  }
  payload.bots = bots;
  payload.teams = teams;
  uint32_t seen = 0;
  for (int32_t slot = 0; slot < humans; ++slot) {
    const uint32_t seat = (seats >> (3 * slot)) & 0x7;
    // Three bits can hold up to 7, so the bound comes first; the seen mask then refuses a seat
    // given to two humans.
    if (seat > 3 || (seen & (1u << seat))) return std::nullopt;
    seen |= 1u << seat;
    payload.seats[static_cast<size_t>(slot)] = seat;
  }
  return payload;
}

}  // namespace tbx

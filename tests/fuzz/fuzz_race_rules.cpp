// A room's rules as any host or lobby might send them: every rules list the
// receiver checks accept builds a race command within the engine's limits,
// and encodes back to the same payload.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "race/race_payload.h"
#include "race/travel_command.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr const char* kNames[] = {"race",        "race_mode",  "race_track",     "race_ai",
                                  "race_humans", "race_karts", "race_chars_low", "race_chars_high",
                                  "race_bots",   "race_teams", "race_seats",     "laps"};

}  // namespace

// Each 5-byte record is one rule: a name index (mod the names) and a value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<tbx::online::RoomRule> rules;
  for (size_t at = 0; at + 5 <= size; at += 5) {
    int32_t value;
    std::memcpy(&value, data + at + 1, 4);
    rules.push_back({kNames[data[at] % std::size(kNames)], value});
  }
  std::optional<tbx::RacePayload> payload = tbx::DecodeRacePayload(rules);
  if (!payload) return 0;
  Check(tbx::DecodeRacePayload(tbx::EncodeRacePayload(*payload)) == payload);
  for (int32_t seat = 0; seat < 4; ++seat) {
    for (int32_t pad = 0; pad < 4; ++pad) {
      const std::string command = tbx::BuildRaceTravel(*payload, seat, pad);
      Check(!command.empty() && command.size() <= 254);
      Check(tbx::BuildAfterRaceTravel(*payload, seat, {3, 6, 2}, pad).size() <= 400);
      Check(tbx::ParseTravelCommand(command).has_value());
    }
  }
  return 0;
}

// Console commands as the title might run them: the parser never fails other
// than by refusing, and what it reads can be described and checked.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "race/race_payload.h"
#include "race/travel_command.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<tbx::TravelCommand> command = tbx::ParseTravelCommand(text);
  if (!command) return 0;
  Check(command->command.size() <= size && command->map.size() <= size);
  Check(tbx::SummarizeTravelOptions(*command).size() >= 3);
  tbx::CheckTravelArrays(*command);
  if (std::optional<tbx::RaceDescription> race = tbx::DescribeRace(*command)) {
    Check(race->humans >= 1 && race->humans <= 4);
    Check(race->characters.empty() || race->characters.size() == race->humans);
    Check(race->players.empty() || race->players.size() == race->humans);
    for (uint32_t character : race->characters) Check(character <= 11);
    Check(!race->track || (*race->track >= 0 && *race->track <= 19));
  }
  return 0;
}

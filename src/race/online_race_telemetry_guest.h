#pragma once

// Race telemetry: follows each race the title runs on this PC, from the travel
// command that loads it to its start and its finish or abandonment, writes an
// "[ANALYTICS]" trail and reports start and result to the online service. Only
// a room's host reports a race played in the room; a signed-in player outside
// any room reports their own races.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "online/protocol/client_messages.h"
#include "race/race_payload.h"

namespace tbx::online {
class OnlineService;
}

namespace tbx::race_telemetry {

enum RaceStateKind : int32_t { kIdle = 0, kArmed = 1, kWaiting = 2, kRacing = 3 };

struct RaceState {
  int32_t state = kIdle;
  RaceDescription description;
  double armed_time = -1.0;
  double start_time = 0.0;
  double last_time = 0.0;
  int32_t last_phase = 2;
  int32_t logged_phase = -2;  // -1: no valid phase was logged
  uint32_t world = 0;         // the game-info object the race is played in
  int32_t race_number = 0;
  std::string room;
  int32_t counter_outside_rooms = 0;
  std::string last_room;
  int32_t counter_in_room = 0;
};

struct SampleKart {
  int32_t controller = 0;  // the player's pad index
  uint32_t character = 0;
  int32_t finish_position = 0;
  float race_time = 0.0f;
};

struct RaceSample {
  uint32_t world = 0;             // 0 when the game-info chain fails
  int32_t phase = -1;             // -1 when unreadable or above 4
  std::vector<SampleKart> karts;  // at most 4
};

struct StepResult {
  std::vector<std::string> lines;
  std::optional<online::RaceStartFields> start;
  std::optional<online::RaceCompleteFields> complete;
};

struct DiscoveryRecord {
  std::set<uint32_t> characters;
  std::set<int32_t> tracks;
};

// Called with each console command before the title runs it: a command that
// describes a race becomes the pending race.
void NoteTravelUrl(const uint8_t* base, uint32_t address);
// The per-frame step on the UI thread, with the service clock in seconds.
void TickRaceTelemetry(online::OnlineService& service, double now);

StepResult AdvanceRaceState(RaceState& state, const RaceSample& sample, const std::string& room, int32_t own_seat,
                            double now);
std::vector<std::string> LogDiscovery(DiscoveryRecord& record, const RaceDescription& description);
std::vector<std::string> LogRaceLeftEarly(RaceState& state, const std::string& reason);
std::vector<std::string> LogRaceNotReported(RaceState& state, const std::string& reason);

// A sample of the title's game objects now.
RaceSample SampleRace();

// Puts the process-wide state back to its start (tests run several races in
// one process).
void ResetRaceTelemetry();

}  // namespace tbx::race_telemetry

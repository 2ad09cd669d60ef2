/*
 * Turns the title's travel commands and in-memory race objects into log lines and start and
 * completion reports. NoteTravelUrl leaves a parsed race in g_pending under the mutex;
 * TickRaceTelemetry takes it out, arms g_state and then, at each sampling interval, feeds a
 * SampleRace result to AdvanceRaceState. That function moves the race through armed, waiting and
 * racing back to idle and hands back lines and reports, which the tick logs and sends. g_state,
 * g_discovery and g_next_sample have no lock, so the tick and the reset must run on the same
 * thread.
 */
#include "race/online_race_telemetry_guest.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "online/online_service.h"
#include "title/title_tables.h"
#include "title/guest_objects.h"
#include "race/travel_command.h"
#include "rex/logging.h"

namespace tbx::race_telemetry {
namespace {

constexpr double kSampleInterval = 0.25;
// Seconds an armed race may wait for its level. The count begins at the first sampled step after
// arming, not at the travel command.
constexpr double kArmedLimit = 180.0;
// Also bounds the loop over the title's player list, so a garbage count read from memory cannot
// make it run long.
constexpr size_t kSampledPlayers = 4;

rex::LogCategoryId CoreCategory() {
  static const rex::LogCategoryId id = rex::RegisterLogCategory("core");
  return id;
}

// The pending race is the only datum shared with the title's threads.
std::mutex g_pending_mutex;
// Holds one race: a later command replaces one the tick has not yet taken.
std::optional<RaceDescription> g_pending;

// The rest belongs to the UI thread.
RaceState g_state;
// Grows over all races until ResetRaceTelemetry, so an id counts as new once.
DiscoveryRecord g_discovery;
double g_next_sample = 0.0;

// An unreadable phase is -1 and fails this test, so it never counts as a race about to start.
bool BeforeStart(const RaceSample& sample) { return sample.world != 0 && (sample.phase == 0 || sample.phase == 1); }

// Picks the race number and fills the start report. Races outside rooms share one counter, while a
// room's counter restarts when the room differs from the last one. Two races outside, two in room
// X and one in room Y get 0, 1, 0, 1, 0; the next race outside gets 2.
void StartRace(RaceState& state, const std::string& room, double now, StepResult& result) {
  state.room = room;
  int32_t* counter = &state.counter_outside_rooms;
  if (!room.empty()) {
    if (room != state.last_room) {
      state.last_room = room;
      state.counter_in_room = 0;
    }
    counter = &state.counter_in_room;
  }
  state.race_number = (*counter)++;
  const RaceDescription& race = state.description;
  result.lines.push_back("race.start race=" + std::to_string(state.race_number) + " competition=" + race.race_type_key +
                         " players=" + std::to_string(race.humans) + " online=" + (room.empty() ? "no" : "yes"));
  online::RaceStartFields start;
  start.race = state.race_number;
  start.room = room;
  start.competition = race.race_type_key;
  start.players = static_cast<int32_t>(race.humans);
  start.track = race.track;
  for (uint32_t character : race.characters) start.characters.push_back(static_cast<int32_t>(character));
  result.start = std::move(start);
  state.start_time = now;
  state.last_time = now;
  state.last_phase = 2;
  state.state = kRacing;
}

// Gives one finishing place per slot in slot order, or nothing at all. A single missing kart,
// wrong character, bad place or tie empties the whole list, so a partial result is never reported.
std::vector<int32_t> FinishPlaces(const RaceDescription& race, const RaceSample& sample,
                                  std::vector<std::string>& lines) {
  std::vector<int32_t> places;
  if (race.humans < 2 || race.characters.empty() || race.characters.size() != race.players.size()) return places;
  for (size_t slot = 0; slot < race.players.size(); ++slot) {
    const int32_t controller = race.players[slot];
    // Karts are looked up by controller because SampleRace skips players with broken pointers, so
    // a kart's index need not be its slot.
    auto kart = std::find_if(sample.karts.begin(), sample.karts.end(),
                             [&](const SampleKart& k) { return k.controller == controller; });
    if (kart == sample.karts.end()) {
      lines.push_back("layout_check slot=" + std::to_string(slot) +
                      " no local kart for controller=" + std::to_string(controller));
      return {};
    }
    const bool match = kart->character == race.characters[slot];
    lines.push_back("layout_check slot=" + std::to_string(slot) + " url_char=" + std::to_string(race.characters[slot]) +
                    " pawn_char=" + std::to_string(kart->character) + " match=" + (match ? "yes" : "no") +
                    " finish_position=" + std::to_string(kart->finish_position));
    if (!match || kart->finish_position < 1 || kart->finish_position > 16) return {};
    places.push_back(kart->finish_position);
  }
  // Sorting a copy brings equal places side by side and leaves the slot order intact. Places 3, 1,
  // 3 sort to 1, 3, 3 and are refused.
  std::vector<int32_t> sorted = places;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return {};
  return places;
}

// Builds the completion report even when no places could be established. Going idle at the end
// keeps the next sample of the same finished phase from reporting again.
void FinishRace(RaceState& state, const RaceSample& sample, double now, StepResult& result) {
  // With 90.0 s on the clock, a title time of 90.8 replaces it, but one of 92.0 does not, since
  // 91.0 is below it.
  double elapsed = now - state.start_time;
  double best = 0.0;
  for (const SampleKart& kart : sample.karts) {
    // NaN and infinite times are skipped, and the longest remaining time among the local karts is
    // kept.
    if (std::isfinite(kart.race_time)) best = std::max(best, static_cast<double>(kart.race_time));
  }
  // The title's own race time wins unless it runs more than a second past the clock.
  if (best > 0.0 && elapsed + 1.0 >= best) elapsed = best;
  // Clamping before the cast keeps the value within int32_t: 0.4 s becomes 1000 ms and anything
  // over an hour 3600000 ms.
  const int32_t duration = static_cast<int32_t>(std::clamp(elapsed * 1000.0, 1000.0, 3600000.0));
  std::vector<int32_t> places = FinishPlaces(state.description, sample, result.lines);
  result.lines.push_back("race.complete race=" + std::to_string(state.race_number) +
                         " duration_ms=" + std::to_string(duration) + " places=" + std::to_string(places.size()));
  online::RaceCompleteFields complete;
  complete.race = state.race_number;
  complete.room = state.room;
  complete.duration_ms = duration;
  complete.places = std::move(places);
  result.complete = std::move(complete);
  state.state = kIdle;
}

void LogLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) REX_LOG(CoreCategory(), info, "[ANALYTICS] {}", line);
}

void Append(std::vector<std::string>& to, std::vector<std::string> lines) {
  for (std::string& line : lines) to.push_back(std::move(line));
}

}  // namespace

// Works only on its arguments and makes at most one state change per call. A race must first be
// sampled in phase 0 or 1, then in phase 2 in the same world, so a race still running in the
// previous level does not count as the new one.
StepResult AdvanceRaceState(RaceState& state, const RaceSample& sample, const std::string& room, int32_t own_seat,
                            double now) {
  StepResult result;
  if (state.state == kIdle) return result;
  // Arming sets logged_phase to -2, which no sample carries, so the first sample is logged even
  // when its phase is -1.
  if (sample.phase != state.logged_phase) {
    state.logged_phase = sample.phase;
    result.lines.push_back("race_state=" + std::to_string(sample.phase) +
                           " humans=" + std::to_string(sample.karts.size()));
  }
  const bool before_start = BeforeStart(sample);
  switch (state.state) {
    case kArmed:
      if (state.armed_time < 0) state.armed_time = now;
      if (before_start) {
        state.world = sample.world;
        state.state = kWaiting;
      } else if (now - state.armed_time > kArmedLimit) {
        Append(result.lines, LogRaceNotReported(state, "never_started"));
      }
      break;
    case kWaiting:
      // The game-info address serves as the level's identity; a different address means a
      // different level.
      if (sample.world != state.world) {
        // The title may change level on its way to the race.
        if (before_start) {
          state.world = sample.world;
        } else {
          Append(result.lines, LogRaceNotReported(state, "left_before_start"));
        }
      } else if (sample.phase == 2) {
        // In a room only seat 0 goes on to report. With an empty room name the seat is ignored.
        if (!room.empty() && own_seat != 0) {
          Append(result.lines, LogRaceNotReported(state, "guest_seat"));
        } else {
          StartRace(state, room, now, result);
        }
      }
      break;
    case kRacing:
      // A phase that cannot be read ends the race too, even if the world is unchanged.
      if (sample.world != state.world || sample.phase < 0) {
        Append(result.lines, LogRaceLeftEarly(state, "world_gone"));
      } else if (sample.phase == 4) {
        FinishRace(state, sample, now, result);
      } else {
        state.last_phase = sample.phase;
        state.last_time = now;
      }
      break;
    default:
      break;
  }
  return result;
}

// Always returns the state to idle, but yields a line only for a race under way; an armed or
// waiting race is dropped without one.
std::vector<std::string> LogRaceLeftEarly(RaceState& state, const std::string& reason) {
  std::vector<std::string> lines;
  if (state.state == kRacing) {
    // The seconds run to the last sample that still saw the race, cut to whole seconds: 10.0 to
    // 15.9 gives 5.
    lines.push_back("race left before the end race=" + std::to_string(state.race_number) +
                    " last_state=" + std::to_string(state.last_phase) + " seconds=" +
                    std::to_string(static_cast<int64_t>(state.last_time - state.start_time)) + " reason=" + reason);
  }
  state.state = kIdle;
  return lines;
}

std::vector<std::string> LogRaceNotReported(RaceState& state, const std::string& reason) {
  state.state = kIdle;
  return {"race not reported reason=" + reason + " map=" + state.description.map};
}

std::vector<std::string> LogDiscovery(DiscoveryRecord& record, const RaceDescription& description) {
  std::vector<std::string> lines;
  bool fresh = false;
  for (size_t slot = 0; slot < description.characters.size(); ++slot) {
    const uint32_t character = description.characters[slot];
    lines.push_back("character_slot=" + std::to_string(slot) + " char_id=" + std::to_string(character) +
                    " class=" + std::string(CharacterClassName(character).value_or("unknown")));
    // The insert stands left of the || so that it runs for every slot; the other way round, it
    // would be skipped once fresh is true.
    fresh = record.characters.insert(character).second || fresh;
  }
  std::string line = "track_id=";
  if (description.track) {
    line += std::to_string(*description.track);
    fresh = record.tracks.insert(*description.track).second || fresh;
  } else {
    line += "none";
  }
  std::optional<std::string_view> key;
  if (description.track) key = TrackKey(static_cast<uint32_t>(*description.track));
  lines.push_back(line + " map=" + description.map + " name=" + std::string(key.value_or("unknown")));
  if (fresh) {
    lines.push_back("discovery characters=" + std::to_string(record.characters.size()) +
                    "/12 tracks=" + std::to_string(record.tracks.size()) + "/20");
  }
  return lines;
}

// Follows the title's pointers and checks each for zero before the next hop. If the engine chain
// fails, the world and phase already read are still returned, with no karts.
RaceSample SampleRace() {
  RaceSample sample;
  sample.world = FindGameInfo();
  if (sample.world != 0) {
    const uint32_t address = sample.world + guest::kGameInfoRacePhase;
    // An unreadable byte is no phase, not a stored 0 (cinematic).
    if (GuestRangeReadable(address, 1)) {
      const uint8_t phase = ReadGuestByte(address);
      if (phase <= guest::kPhaseFinished) sample.phase = phase;
    }
  }
  const uint32_t engine = ReadGuestU32(guest::kEnginePointer).value_or(0);
  if (engine == 0) return sample;
  const uint32_t entries = ReadGuestU32(engine + guest::kEnginePlayerEntries).value_or(0);
  const uint32_t count = ReadGuestU32(engine + guest::kEnginePlayerCount).value_or(0);
  if (entries == 0) return sample;
  // Folds an unreadable address into 0, so one test covers both a failed read and a null pointer.
  auto pointer = [](uint32_t address) { return ReadGuestU32(address).value_or(0); };
  for (uint32_t i = 0; i < count && i < kSampledPlayers; ++i) {
    const uint32_t entry = pointer(entries + 4 * i);
    if (entry == 0) continue;
    const uint32_t controller = pointer(entry + guest::kEntryController);
    if (controller == 0) continue;
    const uint32_t kart = pointer(controller + guest::kControllerKart);
    if (kart == 0) continue;
    const uint32_t character = pointer(kart + guest::kKartCharacter);
    if (character == 0) continue;
    SampleKart k;
    k.controller = ReadGuestI32(entry + guest::kEntryUserIndex);
    k.character = ReadGuestByte(character + guest::kCharacterId);
    k.finish_position = ReadGuestI32(kart + guest::kKartFinishPosition);
    k.race_time = ReadGuestFloat(kart + guest::kKartRaceClock);
    sample.karts.push_back(k);
  }
  return sample;
}

// Parses before taking the lock, which then covers only the move. Text that describes no race
// leaves an earlier pending race in place.
void NoteTravelUrl(const uint8_t* base, uint32_t address) {
  const std::string text = ReadGuestFString(base, address);
  if (text.empty()) return;
  std::optional<TravelCommand> command = ParseTravelCommand(text);
  if (!command) return;
  std::optional<RaceDescription> race = DescribeRace(*command);
  if (!race) return;
  std::lock_guard lock(g_pending_mutex);
  g_pending = std::move(race);
}

void TickRaceTelemetry(online::OnlineService& service, double now) {
  std::optional<RaceDescription> taken;
  {
    std::lock_guard lock(g_pending_mutex);
    // Swapping with an empty optional takes the race and clears the slot in one step, so each is
    // handled once.
    taken.swap(g_pending);
  }
  if (taken) LogLines(LogDiscovery(g_discovery, *taken));
  const online::RaceReportContext context = service.RaceContext();
  // Without reporting, both the newly taken race and the one being followed are dropped; neither
  // resumes when the service returns.
  if (!context.reporting) {
    if (taken) LogLines({"race not reported reason=service_not_ready map=" + taken->map});
    LogLines(LogRaceLeftEarly(g_state, "service_lost"));
    return;
  }
  if (taken) {
    LogLines(LogRaceLeftEarly(g_state, "new_race"));
    // Fields are set one by one rather than by assigning a new RaceState, because the race
    // counters and last_room must survive from race to race.
    g_state.description = std::move(*taken);
    g_state.state = kArmed;
    g_state.armed_time = -1.0;
    g_state.logged_phase = -2;
    g_state.world = 0;
  }
  // Returning while idle means the title's memory is not sampled when no race is followed.
  if (g_state.state == kIdle || now < g_next_sample) return;
  g_next_sample = now + kSampleInterval;
  StepResult step = AdvanceRaceState(g_state, SampleRace(), context.room, context.seat, now);
  LogLines(step.lines);
  if (step.start) service.ReportRaceStart(*step.start);
  if (step.complete) service.ReportRaceComplete(*step.complete);
}

void ResetRaceTelemetry() {
  {
    std::lock_guard lock(g_pending_mutex);
    g_pending.reset();
  }
  g_state = RaceState{};
  g_discovery = DiscoveryRecord{};
  g_next_sample = 0.0;
}

}  // namespace tbx::race_telemetry

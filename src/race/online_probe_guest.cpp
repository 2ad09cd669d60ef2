/*
 * Reads the title's travel commands, random seeds, player entries and karts, and turns them into
 * log lines held down by budgets. LogRaceRoster walks the player entries, then the kart list,
 * matches the two by controller pointer and hands at most one local and one remote kart to
 * LogKartState. The connection word in g_probe_state supplies the phase and seat text, and the
 * human count of the last logged travel command reappears in the players line. The keyed map and
 * its two plain counters have no lock and belong to the UI thread; the other shared values are
 * atomics.
 */
#include "race/online_probe_guest.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "online/runtime/online_runtime.h"
#include "title/guest_objects.h"
#include "race/online_guest_state.h"
#include "race/travel_command.h"
#include "rex/logging.h"

namespace tbx::online_probe {
namespace {

constexpr uint32_t kUrlBudget = 32;
constexpr uint32_t kSeedBudget = 40;
// Shared by all keys of LogProbeChange, so one value that changes often can use up the lines of
// the others.
constexpr uint32_t kKeyedBudget = 800;
constexpr uint32_t kKartBudget = 600;
constexpr uint32_t kRosterSlots = 8;
// Bounds the walk along the karts' next pointers, which would not end if the list looped back on
// itself.
constexpr uint32_t kKartWalkLimit = 16;

rex::LogCategoryId CoreCategory() {
  static const rex::LogCategoryId id = rex::RegisterLogCategory("core");
  return id;
}

std::atomic<uint32_t> g_probe_state{kProbeStateUnset};
std::atomic<int32_t> g_expected_humans{-1};
std::atomic<uint32_t> g_url_count{0};
std::atomic<uint32_t> g_seed_count{0};
// UI thread only.
std::map<std::string, std::string> g_keyed_lines;
uint32_t g_keyed_count = 0;
uint32_t g_kart_count = 0;

// Takes one from a budget; false once it is used up.
bool Take(std::atomic<uint32_t>& counter, uint32_t budget) {
  // The compare-and-swap loop keeps the counter from passing the budget when threads race: a
  // failed exchange reloads used, and the limit is tested again before the next try.
  uint32_t used = counter.load();
  do {
    if (used >= budget) return false;
  } while (!counter.compare_exchange_weak(used, used + 1));
  return true;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the whole text needed, not what fit, so a result of 1500
  // characters is cut to the 1023 in the buffer. A negative return, an output error, gives an
  // empty string.
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1));
}

std::string Hex(uint32_t value) { return Format("0x%08X", value); }

// The text goes in as an argument, so braces in a title string are not taken for format fields.
void Race(std::string_view text) { REX_LOG(CoreCategory(), info, "{} {}", "[ONLINE-RACE]", text); }

void PrintUe3Summary(std::string_view connection, std::string_view summary) {
  REX_LOG(CoreCategory(), info, "{} {} {}", "[ONLINE-XBOX]", connection, summary);
}

// An unreadable address and a stored null both give 0, so the walks below need one test for either
// case.
uint32_t Pointer(uint32_t address) { return ReadGuestU32(address).value_or(0); }

struct KartRecord {
  uint32_t pawn = 0;
  uint32_t controller = 0;
  int32_t position = -1;  // among the roster's controllers
};

}  // namespace

std::atomic<uint32_t>& OnlineProbeState() { return g_probe_state; }
std::atomic<int32_t>& ProbeExpectedHumans() { return g_expected_humans; }

int32_t ProbeOwnSeat() {
  const uint32_t state = g_probe_state.load();
  if (state == kProbeStateUnset) return -1;
  // With state 0x00020301 byte 2 is 2, which gives seat 1; a byte of 0 gives -1. The unset word
  // needs its own test above, since its 0xFF would come out as seat 254.
  return static_cast<int32_t>((state >> 16) & 0xFF) - 1;
}

std::string DescribeConnectionPhase() {
  const uint32_t state = g_probe_state.load();
  if (state == kProbeStateUnset) return "unknown";
  return "conn:" + std::to_string(state & 0xFF) + "/room:" + std::to_string((state >> 8) & 0xFF);
}

std::string DescribeOnlineConnection() {
  const double ms = online::OnlineClockSeconds() * 1000.0;
  // Converting a negative double to an unsigned integer is undefined, so it becomes 0 first.
  // Fractions are dropped: 1234.5 ms gives 1234.
  const uint64_t whole = ms > 0 ? static_cast<uint64_t>(ms) : 0;
  return "t_ms=" + std::to_string(whole) + " phase=" + DescribeConnectionPhase() +
         " seat=" + std::to_string(ProbeOwnSeat());
}

std::string FormatUe3NetSummary(const std::array<uint64_t, 9>& counters, std::string_view reason) {
  std::string text = "ue3_net_summary reason=" + std::string(reason);
  std::string active;
  for (size_t i = 0; i < counters.size(); ++i) {
    text += std::string(" ") + kHookCounterNames[i] + "=" + std::to_string(counters[i]);
    // The comma goes in only after the first name, so counts of 2 and 1 at indexes 0 and 3 give
    // those two names joined by one comma, and all zeros give verdict=none_active.
    if (counters[i] != 0) active += (active.empty() ? "" : ",") + std::string(kHookCounterNames[i]);
  }
  return text + (active.empty() ? " verdict=none_active" : " verdict=active:" + active);
}

void PrintUe3Summary(const uint8_t* base, uint32_t command_address, uint32_t this_value, uint32_t caller) {
  const std::string text = ReadGuestFString(base, command_address);
  if (text.empty()) return;
  const std::optional<TravelCommand> command = ParseTravelCommand(text);
  // Take is tested second, so a console command that is not a travel command costs no budget. Once
  // the budget is gone, this return also leaves g_expected_humans at its last value.
  if (!command || !Take(g_url_count, kUrlBudget)) return;
  Race("url=" + text);
  Race("url_origin caller=" + Hex(caller) + " this=" + Hex(this_value) + " phase=" + DescribeConnectionPhase() +
       " seat=" + std::to_string(ProbeOwnSeat()));
  for (const std::string& line : SummarizeTravelOptions(*command)) Race("url." + line);
  for (const std::string& problem : CheckTravelArrays(*command)) Race("url.problem " + problem);
  g_expected_humans.store(command->num_human_karts.value_or(-1));
  const uint32_t state = g_probe_state.load();
  // A seat byte of 0 means no seat, so the network summary is written only for a travel command
  // run while a seat is held.
  if (state == kProbeStateUnset || ((state >> 16) & 0xFF) == 0) return;
  std::array<uint64_t, 9> counters{};
  for (size_t i = 0; i < counters.size(); ++i) counters[i] = HookCallCounters()[i].load();
  PrintUe3Summary(DescribeOnlineConnection(), FormatUe3NetSummary(counters, "race_url_while_in_room"));
}

void LogSrandSeed(uint32_t seed, uint32_t caller) {
  if (!Take(g_seed_count, kSeedBudget)) return;
  Race("seed=" + Hex(seed) + " srand_caller=" + Hex(caller));
}

void LogProbeChange(const std::string& key, const std::string& text) {
  // Only the last text is kept for each key, so A, A, B, A gives three lines. A new key starts out
  // empty, so an empty text writes nothing, and past the budget nothing is stored.
  std::string& stored = g_keyed_lines[key];
  if (stored == text || g_keyed_count >= kKeyedBudget) return;
  stored = text;
  ++g_keyed_count;
  Race(text);
}

std::string FormatProbeFloat(float value) { return Format("%.3f", std::isfinite(value) ? value : 0.0f); }

std::string FormatGuestVector(uint32_t address) {
  return Format("(%.1f,%.1f,%.1f)", ReadGuestFloat(address), ReadGuestFloat(address + 4), ReadGuestFloat(address + 8));
}

void LogKartState(uint32_t pawn, uint32_t controller, std::string_view role, double now) {
  if (g_kart_count >= kKartBudget) return;
  ++g_kart_count;
  using namespace guest;
  const uint32_t node = Pointer(pawn + kKartCheckpointNode);
  const std::string rotation = Format("(%d,%d,%d)", ReadGuestI32(pawn + kKartRotation),
                                      ReadGuestI32(pawn + kKartRotation + 4), ReadGuestI32(pawn + kKartRotation + 8));
  const std::string role_text(role);
  Race(
      Format("kart role=%s id=%d pos=%s rot=%s vel=%s angvel=%s steer=%s throttle=%s brake=%s boost=%s/%d/%s "
             "drift=%d/%s speed=%s lap=%d node=%s dist=%s controller=%s t=%.1f",
             role_text.c_str(), ReadGuestI32(pawn + kKartIndex), FormatGuestVector(pawn + kKartPosition).c_str(),
             rotation.c_str(), FormatGuestVector(pawn + kKartVelocity).c_str(),
             FormatGuestVector(pawn + kKartAngularVelocity).c_str(),
             FormatProbeFloat(ReadGuestFloat(pawn + kKartSteer)).c_str(),
             FormatProbeFloat(ReadGuestFloat(pawn + kKartThrottle)).c_str(),
             FormatProbeFloat(ReadGuestFloat(pawn + kKartBrake)).c_str(),
             FormatProbeFloat(ReadGuestFloat(pawn + kKartBoostValue)).c_str(), ReadGuestI32(pawn + kKartBoostCount),
             FormatProbeFloat(ReadGuestFloat(pawn + kKartBoostAmount)).c_str(), ReadGuestI32(pawn + kKartDriftValue),
             FormatProbeFloat(ReadGuestFloat(pawn + kKartDriftAmount)).c_str(),
             FormatProbeFloat(ReadGuestFloat(pawn + kKartSpeed)).c_str(), ReadGuestI32(pawn + kKartLap),
             Hex(node).c_str(), FormatProbeFloat(node ? ReadGuestFloat(node + kCheckpointDistance) : 0.0f).c_str(),
             Hex(controller).c_str(), now));
}

void LogRaceRoster(double now) {
  using namespace guest;
  std::vector<uint32_t> roster_controllers;
  int32_t local_index = -1;
  std::vector<KartRecord> karts;
  const uint32_t engine = Pointer(kEnginePointer);
  if (engine == 0) {
    LogProbeChange("engine", "engine=none");
  } else {
    const uint32_t entries = Pointer(engine + kEnginePlayerEntries);
    const uint32_t count = Pointer(engine + kEnginePlayerCount);
    LogProbeChange("players",
                   "players=" + std::to_string(count) + " expected_humans=" + std::to_string(g_expected_humans.load()));
    const uint32_t game_info = FindGameInfo();
    // Stops at the title's own count or at 8, whichever is smaller, so a garbage count cannot run
    // the loop far; a null array skips it.
    for (uint32_t slot = 0; entries != 0 && slot < count && slot < kRosterSlots; ++slot) {
      const uint32_t entry = Pointer(entries + 4 * slot);
      if (entry == 0) continue;
      const int32_t user = ReadGuestI32(entry + kEntryUserIndex);
      const uint32_t controller = Pointer(entry + kEntryController);
      std::string kart_text = "none";
      int32_t character = -1;
      bool racing_ai = false;
      if (controller != 0) {
        if (const uint32_t kart = Pointer(controller + kControllerKart); kart != 0) {
          const uint32_t record = Pointer(kart + kKartCharacter);
          if (record != 0) character = ReadGuestByte(record + kCharacterId);
          const std::optional<uint32_t> flags = ReadGuestU32(kart + kKartFlags);
          racing_ai = flags && (*flags & kKartFlagRacingAi);
          kart_text = Hex(kart);
        }
      }
      const int32_t primary = game_info == 0 ? -1 : ReadGuestI32(game_info + kGameInfoPrimaryController);
      // An entry is local when its user index equals the primary controller of the game object,
      // which reads as -1 when there is no such object.
      const bool local = primary == user;
      const int32_t seat = slot < 4 ? SlotSeatTable()[slot].load() : -1;
      const std::string controller_text = controller ? Hex(controller) : "no";
      LogProbeChange("slot" + std::to_string(slot),
                     Format("slot=%u seat=%d user=%d human=%s controller=%s kart=%s character=%d racing_ai=%s role=%s",
                            slot, seat, user, controller ? "yes" : "no", controller_text.c_str(), kart_text.c_str(),
                            character, racing_ai ? "yes" : "no", local ? "local" : "remote_designated"));
      if (controller != 0) {
        // Taken before the push, so local_index is the place this controller is about to get in
        // roster_controllers, not its slot number. KartRecord::position counts the same way, which
        // lets the two be compared below.
        if (local) local_index = static_cast<int32_t>(roster_controllers.size());
        roster_controllers.push_back(controller);
      }
    }

    const uint32_t world_info = FindWorldInfo();
    if (world_info == 0) {
      LogProbeChange("worldinfo", "worldinfo=none");
    } else {
      uint32_t pawn = Pointer(world_info + kWorldInfoFirstKart);
      while (pawn != 0 && karts.size() < kKartWalkLimit) {
        KartRecord record;
        record.pawn = pawn;
        record.controller = Pointer(pawn + kKartController);
        // Links a kart to a player entry by controller pointer; a kart with no controller, or with
        // one outside the roster, keeps position -1.
        for (size_t i = 0; record.controller != 0 && i < roster_controllers.size(); ++i) {
          if (roster_controllers[i] == record.controller) record.position = static_cast<int32_t>(i);
        }
        karts.push_back(record);
        pawn = Pointer(pawn + kKartNext);
      }
    }
  }

  LogProbeChange("pawns", "pawns=" + std::to_string(karts.size()));
  if (!karts.empty()) {
    if (const uint32_t game_info = FindGameInfo(); game_info != 0) {
      const uint8_t phase = ReadGuestByte(game_info + kGameInfoRacePhase);
      // The byte indexes RacePhaseNames, so a value past the last phase must be dropped here.
      if (phase <= kPhaseFinished) {
        LogProbeChange("state", std::string("state=") + RacePhaseNames[phase] + " value=n/a clock=" +
                                    FormatProbeFloat(ReadGuestFloat(karts.front().pawn + kKartRaceClock)));
      }
    }
  }
  for (const KartRecord& k : karts) {
    std::string prefix = "kart=" + std::to_string(ReadGuestI32(k.pawn + kKartIndex));
    if (k.position >= 0) {
      int32_t seat = k.position < 4 ? SlotSeatTable()[static_cast<size_t>(k.position)].load() : -1;
      if (seat < 0) seat = ProbeOwnSeat();
      prefix += " seat=" + std::to_string(seat);
    }
    // The keys include the pawn address, so each kart has its own last text and a lap change of
    // one does not print the others again.
    const std::string id = std::to_string(k.pawn);
    LogProbeChange("progress" + id, prefix + " lap=" + std::to_string(ReadGuestI32(k.pawn + kKartLap)) +
                                        " checkpoint=" + Hex(Pointer(k.pawn + kKartCheckpointNode)) +
                                        " place=" + std::to_string(ReadGuestI32(k.pawn + kKartPlace)));
    const int32_t finish = ReadGuestI32(k.pawn + kKartFinishPosition);
    if (finish > 0) LogProbeChange("finish" + id, prefix + " finish_position=" + std::to_string(finish));
  }

  const KartRecord* local = nullptr;
  const KartRecord* remote = nullptr;
  int32_t remote_index = 0;
  for (const KartRecord& k : karts) {
    // Without the local_index test, karts outside the roster, at position -1, would match a
    // local_index of -1.
    if (local_index >= 0 && k.position == local_index) local = &k;
    if (k.position >= 0 && k.position != local_index) {
      const int32_t index = ReadGuestI32(k.pawn + kKartIndex);
      // The lowest kart index wins whatever the list order: indexes 5 then 2 pick 2, so the choice
      // holds still while the same karts race.
      if (!remote || index < remote_index) {
        remote = &k;
        remote_index = index;
      }
    }
  }
  if (local) LogKartState(local->pawn, local->controller, "local", now);
  if (remote) LogKartState(remote->pawn, remote->controller, "remote_designated", now);
}

// Call it while no roster pass runs, because the map and the two plain counters are cleared
// without a lock.
void ResetOnlineProbes() {
  g_probe_state.store(kProbeStateUnset);
  g_expected_humans.store(-1);
  g_url_count.store(0);
  g_seed_count.store(0);
  g_keyed_lines.clear();
  g_keyed_count = 0;
  g_kart_count = 0;
}

}  // namespace tbx::online_probe

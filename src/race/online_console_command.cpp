// The console-command override: the host's race start is held for the menu
// driver, an unheld race start is flagged, the host's return command is kept.
#include <mutex>
#include <string>

#include "race/online_guest_access.h"
#include "patches/menu_reports.h"
#include "title/gated_sites.h"
#include "title/guest_objects.h"
#include "race/online_game_hook.h"
#include "race/online_guest_state.h"
#include "race/online_overrides.h"
#include "race/online_probe_guest.h"
#include "race/online_race_telemetry_guest.h"
#include "race/race_payload.h"
#include "race/travel_command.h"
#include "platform/core_log.h"
#include "rex/logging.h"

namespace tbx {
namespace {

constexpr uint32_t kConsoleCommand = gated_site::kActorConsoleCommand.address;

// The "race held" line carries the title function's name as its origin.
void sub_826A1F30(const std::string& command) {
  REX_LOG(CoreLogCategory(), info, "[ONLINE-RACE] race held command={}", command);
}

// A command that fails to parse, or that parses but describes no race, does not count as a race
// start.
bool StartsRace(const std::string& command) {
  const std::optional<TravelCommand> parsed = ParseTravelCommand(command);
  if (!parsed) return false;
  return DescribeRace(*parsed).has_value();
}

}  // namespace

// RunGuestConsoleCommand reaches the title's body through CallReplaced and so does not enter this
// hook; that is why a released race is not held a second time.
void ActorConsoleCommandHook(PPCContext& ctx, uint8_t* base) {
  if (!GroupOk(gated_site::kActorConsoleCommand.group, base)) {
    rex::runtime::CallReplaced(kConsoleCommand, ctx, base);
    return;
  }
  const std::string command = ReadGuestFString(base, ctx.r5.u32);
  const bool online = OnlinePlayEnabled();
  OnlineGuestState& state = GuestState();
  // The host's return command is only copied here; it still runs through the title's body below.
  if (online && command.size() >= 15 && command.starts_with("start StartMenu")) {
    std::lock_guard lock(state.lock);
    if (state.plan.racing == 1 && state.plan.own_seat == 0) state.host_return.command = command;
  }
  if (online && StartsRace(command)) {
    bool held = false;
    {
      std::lock_guard lock(state.lock);
      const auto& remote = state.plan.remote_seats;
      // One remote seat is enough. Any other own seat, or seat 0 without remote seats, falls
      // through to the unplanned flag and the race starts at once.
      if (state.plan.own_seat == 0 && (remote[0] || remote[1] || remote[2] || remote[3])) {
        state.held_race.command = command;
        held = true;
      }
    }
    if (held) {
      sub_826A1F30(command);
      // r3 points at the caller's result string. The title's body is skipped for a held command,
      // so the twelve zero bytes take the place of its result: an empty string with nothing to
      // free.
      const uint8_t empty[12] = {};
      WriteGuestBytes(ctx.r3.u32, empty, sizeof(empty));
      ReportTravelStarting();
      return;
    }
    ReportTravelStarting();
    UnplannedRaceSeen().exchange(true);
  }
  race_telemetry::NoteTravelUrl(base, ctx.r5.u32);
  online_probe::PrintUe3Summary(base, ctx.r5.u32, ctx.r4.u32, static_cast<uint32_t>(ctx.lr));
  rex::runtime::CallReplaced(kConsoleCommand, ctx, base);
}

}  // namespace tbx

// The online layer's work inside each title engine tick: pending travels, the
// released host race, the character-select bridge and race sync.
#include <mutex>
#include <optional>
#include <string>

#include "online/runtime/online_runtime.h"
#include "pacing/online_pacing.h"
#include "patches/menu_reports.h"
#include "platform/core_log.h"
#include "race/online_guest_access.h"
#include "title/guest_addresses.h"
#include "title/guest_objects.h"
#include "race/online_engine_tick.h"
#include "race/online_game_hook.h"
#include "race/online_guest_state.h"
#include "race/online_probe_guest.h"
#include "race/online_race_telemetry_guest.h"
#include "race/online_race_sync_guest.h"
#include "race/online_select_bridge.h"
#include "race/travel_command.h"
#include "rex/logging.h"

namespace tbx {
namespace {

constexpr uint32_t kConsoleCommand = gated_site::kActorConsoleCommand.address;
// RunTravelCommand and ReleaseHeldRace check this before RunGuestConsoleCommand, whose character
// buffer starts 896 bytes below the old stack pointer. 400 characters with the terminator take 802
// bytes there as 16-bit units; a higher limit must still fit.
constexpr size_t kMaxCommandChars = 400;

uint32_t g_last_room_generation = 0;  // engine-tick thread only

// The game object and its primary pad (unreadable counts 0); pad -1 without a game object.
struct GameAndPad {
  uint32_t game = 0;
  // Signed and 64 bits wide, so -1 stays apart from every guest word: 0xFFFFFFFF reads as
  // 4294967295 and fails the range checks.
  int64_t pad = -1;
};
GameAndPad ReadGameAndPad() {
  GameAndPad g;
  g.game = FindGameInfo();
  if (g.game != 0) g.pad = ReadGuestU32(g.game + guest::kGameInfoPrimaryController).value_or(0);
  return g;
}

std::string BuildTravel(const TravelRequest& request, int32_t pad) {
  const MenuChoice choice{request.game_type, request.mode, request.difficulty};
  switch (request.kind) {
    case TravelKind::GameModeMenu:
      return BuildGameModeMenuTravel(choice, pad);
    case TravelKind::MainMenu:
      return BuildMainMenuTravel(pad);
    case TravelKind::Race:
      return BuildRaceTravel(request.race, request.own_seat, pad);
    case TravelKind::AfterRace:
      return BuildAfterRaceTravel(request.race, request.own_seat, choice, pad);
    default:
      return {};
  }
}

void RunTravel(rex::PPCContext& ctx, uint8_t* base) {
  OnlineGuestState& state = GuestState();
  TravelRequest request;
  {
    std::lock_guard lock(state.lock);
    request = state.travel;
    // Taking and clearing in one locked step means a request is taken once, and one posted
    // meanwhile is not wiped. The lock is released before the title's code runs.
    state.travel = TravelRequest{};
  }
  if (request.kind == TravelKind::None) return;
  const GameAndPad g = ReadGameAndPad();
  if (g.game == 0 || g.pad > 3) {
    // The game address is the throttle's change value, so a request retried each tick without a
    // game object writes one line, not one per tick.
    LogOnlineGame("travel_skipped", g.game, "travel skipped reason=no_game primary=" + std::to_string(g.pad));
    // Without a game object or a pad in 0 to 3, these three kinds go back to be tried next tick,
    // unless a newer request has taken the slot. A Race request is dropped.
    if (request.kind == TravelKind::GameModeMenu || request.kind == TravelKind::MainMenu ||
        request.kind == TravelKind::AfterRace) {
      std::lock_guard lock(state.lock);
      if (state.travel.kind == TravelKind::None) state.travel = request;
    }
    return;
  }
  const std::string command = BuildTravel(request, static_cast<int32_t>(g.pad));
  // A race payload outside the tables builds nothing: the request is used up
  // and the title stays where it is.
  if (command.empty() && (request.kind == TravelKind::Race || request.kind == TravelKind::AfterRace)) {
    REX_LOG(CoreLogCategory(), info, "[ONLINE] travel refused reason=invalid_payload mode={} track={}",
            request.race.mode, request.race.track);
    return;
  }
  RunTravelCommand(ctx, base, g.game, command);
}

// A released race runs only on a game object: without one the command would be
// lost, so it stays held until the title has one.
void ReleaseHeldRace(rex::PPCContext& ctx, uint8_t* base) {
  OnlineGuestState& state = GuestState();
  {
    std::lock_guard lock(state.lock);
    if (state.held_race.release == 0) return;
  }
  // Looked up without the lock held, so the release flag is checked again below before the command
  // is taken; it may have changed in between.
  const uint32_t game = FindGameInfo();
  if (game == 0) return;
  std::string command;
  {
    std::lock_guard lock(state.lock);
    if (state.held_race.release == 0) return;
    command = std::move(state.held_race.command);
    // Clearing the whole entry drops the release flag together with the command, so it runs once.
    // ActorConsoleCommandHook reported the travel when it took the command, which is why it is not
    // reported again here.
    state.held_race = HeldRace{};
  }
  if (command.empty() || command.size() > kMaxCommandChars) return;
  REX_LOG(CoreLogCategory(), info, "[ONLINE-RACE] race released");
  RunGuestConsoleCommand(ctx, base, game, command);
}

void NoteRoomGeneration(const RacePlan& plan) {
  // The work below is done once per change of generation; a plan still at generation 0 in a fresh
  // process changes nothing.
  if (plan.room_generation == g_last_room_generation) return;
  g_last_room_generation = plan.room_generation;
  ResetSelectBridge(true);
  {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    state.own_pick.valid = 0;
  }
  if (plan.own_seat < 0) return;
  std::string text = "canonical_panels";
  for (int k = 0; k < 4; ++k) text += " seat" + std::to_string(k) + "=panel" + std::to_string(k);
  text += " local_seat=" + std::to_string(plan.own_seat);
  REX_LOG(CoreLogCategory(), info, "[ONLINE-GAME] {}", text);
}

void WriteInactivePads(const RacePlan& plan, const GameAndPad& g, bool race_sync_drives) {
  OnlineGuestState& state = GuestState();
  // The after-race screen takes precedence over race sync: all four pads are replaced even when
  // race_sync_drives is true. Without that screen, pads that race sync drives stay untouched, and
  // otherwise every override is cleared.
  if (plan.after_race_screen == 1 && g.game != 0 && g.pad <= 3) {
    std::array<PadOverride, 4> pads;
    for (int k = 0; k < 4; ++k) {
      PadOverride& p = pads[k];
      if (k == g.pad) {
        p.and_mask = 0;
        p.capture = 1;
        p.edge_mask = 0x0010;
      } else {
        p.is_virtual = 1;
      }
    }
    std::lock_guard lock(state.lock);
    state.pads = pads;
  } else if (!race_sync_drives) {
    std::lock_guard lock(state.lock);
    state.pads.fill(PadOverride{});
  }
  std::lock_guard lock(state.lock);
  state.own_pick.valid = 0;
}

}  // namespace

void RunTravelCommand(rex::PPCContext& ctx, uint8_t* base, uint32_t game_object, const std::string& command) {
  if (command.size() > kMaxCommandChars) {
    REX_LOG(CoreLogCategory(), info, "[ONLINE] travel skipped reason=command_too_long chars={}", command.size());
    return;
  }
  REX_LOG(CoreLogCategory(), info, "[ONLINE] travel command={}", command);
  ReportTravelStarting();
  RunGuestConsoleCommand(ctx, base, game_object, command);
}

void RunGuestConsoleCommand(rex::PPCContext& ctx, uint8_t* base, uint32_t game_object, const std::string& command) {
  // Lays out a 1024-byte frame below the title's stack pointer s: the result string at s - 928,
  // the argument's descriptor at s - 912 and its characters at s - 896. The length is not checked
  // here, so callers must keep the command within kMaxCommandChars.
  const uint32_t s = ctx.r1.u32;
  ctx.r1.u64 = s - 1024;
  const uint32_t chars = s - 896;
  const uint32_t result = s - 928;
  const uint32_t descriptor = s - 912;
  std::string units;
  units.reserve(2 * command.size() + 2);
  for (char c : command) {
    const uint16_t unit = static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(c)));
    // Guest memory is big endian, so the high byte goes first: 's' becomes 00 73.
    units.push_back(static_cast<char>(unit >> 8));
    units.push_back(static_cast<char>(unit & 0xFF));
  }
  units.push_back('\0');
  units.push_back('\0');
  WriteGuestBytes(chars, units.data(), static_cast<uint32_t>(units.size()));
  const uint8_t zero[12] = {};
  // Starts the result empty, so a command that returns nothing leaves a null data pointer and the
  // free below is skipped.
  WriteGuestBytes(result, zero, sizeof(zero));
  // The count includes the terminator: a 20-character command is passed as 21.
  const uint32_t count = static_cast<uint32_t>(command.size() + 1);
  WriteGuestU32(descriptor + guest::kStringData, chars);
  WriteGuestU32(descriptor + guest::kStringCount, count);
  WriteGuestU32(descriptor + guest::kStringCapacity, count);
  ctx.r3.u64 = result;
  ctx.r4.u64 = game_object;
  ctx.r5.u64 = descriptor;
  ctx.r6.u64 = 0;
  race_telemetry::NoteTravelUrl(base, descriptor);
  online_probe::PrintUe3Summary(base, descriptor, game_object, static_cast<uint32_t>(ctx.lr));
  rex::runtime::CallReplaced(kConsoleCommand, ctx, base);
  const uint32_t data = ReadGuestU32(result).value_or(0);
  if (data != 0) {
    // The returned characters come from the title's allocator, so the title's own free function
    // has to release them.
    if (rex::PPCFunc* free_function = rex::runtime::ResolveIndirectFunction(kTitleFreeAddress)) {
      ctx.r3.u64 = data;
      free_function(ctx, base);
    }
  }
  ctx.r1.u64 = s;
}

void OnlineEngineTick(rex::PPCContext& ctx, uint8_t* base) {
  if (!OnlinePlayEnabled() || !GroupOk(gated_site::kEngineTick.group, base)) return;
  RunTravel(ctx, base);
  ReleaseHeldRace(ctx, base);

  RacePlan plan;
  {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    // The rest of the tick works from this copy, so the steps below agree on one plan without
    // holding the lock.
    plan = state.plan;
  }
  NoteRoomGeneration(plan);

  // Read after the travels, since a console command may have replaced the game object.
  const GameAndPad g = ReadGameAndPad();
  const double now = online::OnlineClockSeconds();
  std::optional<PanelFields> fields;
  if (plan.player_select == 1) fields = ScanSelectPanels(plan, g.game, now);
  const bool bridge_active = fields.has_value() && g.game != 0 && g.pad < 4;

  std::optional<uint32_t> own_pad;
  if (plan.racing == 1 && g.game != 0 && g.pad < 4) own_pad = static_cast<uint32_t>(g.pad);
  // Called on every tick that gets this far, with no pad outside a race; the result tells
  // WriteInactivePads whether to leave the pads alone.
  const bool race_sync_drives = TickRaceSync(ctx, base, plan, own_pad, GuestState());

  if (!bridge_active) {
    ResetSelectBridge(false);
    WriteInactivePads(plan, g, race_sync_drives);
    return;
  }
  RunSelectBridge(plan, *fields, static_cast<uint32_t>(g.pad), now, GuestState());
}

void ResetOnlineEngineTickForTesting() { g_last_room_generation = 0; }

namespace {

// Frame pacing's engine-tick override runs the online work after each of the
// title's ticks from the start of the process.
[[maybe_unused]] const bool g_engine_tick_work_registered = [] {
  SetEngineTickWork(&OnlineEngineTick);
  return true;
}();

}  // namespace

}  // namespace tbx

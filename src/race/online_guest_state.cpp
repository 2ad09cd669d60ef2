#include "race/online_guest_state.h"

#include "patches/unlock_override.h"

namespace tbx {
namespace {
constinit std::atomic<bool> g_unplanned_race_seen{false};
constinit std::array<std::atomic<int32_t>, 5> g_virtual_packets{};
}  // namespace

OnlineGuestState& GuestState() {
  // Built on first use rather than constant-initialised: clang cannot evaluate
  // the record's strings at compile time with this standard library.
  static OnlineGuestState state;
  return state;
}
std::atomic<bool>& UnplannedRaceSeen() { return g_unplanned_race_seen; }
std::array<std::atomic<int32_t>, 5>& VirtualPacketCounters() { return g_virtual_packets; }

void ResetGuestStateForTesting() {
  OnlineGuestState& s = GuestState();
  {
    std::lock_guard lock(s.lock);
    s.plan = RacePlan{};
    s.pads.fill(PadOverride{});
    s.own_pick = OwnPick{};
    s.travel = TravelRequest{};
    s.pad_slots = LobbyPadSlots{};
    s.held_race = HeldRace{};
    s.b_previous = s.b_latch = s.shortcut_previous = s.shortcut_latch = 0;
    s.host_return = HostReturnCommand{};
    s.captured_pad = CapturedPad{};
    s.race_sync = RaceSyncLinkState{};
  }
  g_unplanned_race_seen.store(false);
  for (auto& seat : SlotSeatTable()) seat.store(-1);
  for (auto& count : HookCallCounters()) count.store(0);
  for (auto& packet : g_virtual_packets) packet.store(0);
}

namespace {

// The unlock override answers for remote players' panels from the plan the
// online menus published, from the start of the process.
[[maybe_unused]] const bool g_remote_panels_registered = [] {
  SetRemotePanelsSource([] {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    return RemotePanels{state.plan.panels, state.plan.remote_seats};
  });
  return true;
}();

}  // namespace

}  // namespace tbx

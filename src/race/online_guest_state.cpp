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

#include "race/online_guest_state.h"

namespace tbx {
namespace {
constinit OnlineGuestState g_guest_state;
constinit std::atomic<bool> g_unplanned_race_seen{false};
constinit std::array<std::atomic<int32_t>, 5> g_virtual_packets{};
}  // namespace

OnlineGuestState& GuestState() { return g_guest_state; }
std::atomic<bool>& UnplannedRaceSeen() { return g_unplanned_race_seen; }
std::array<std::atomic<int32_t>, 5>& VirtualPacketCounters() { return g_virtual_packets; }

}  // namespace tbx

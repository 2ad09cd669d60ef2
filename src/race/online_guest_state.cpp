#include "race/online_guest_state.h"

namespace tbx {

namespace {
constinit OnlineGuestState g_state;
}  // namespace

OnlineGuestState& GuestState() { return g_state; }

}  // namespace tbx

// Race sync between the seats of an online room, run by the online engine tick.
// Until race sync exists, race_hooks_fallback.cpp holds a weak stand-in that
// never drives the pads.
#pragma once

#include <cstdint>
#include <optional>

#include "race/online_guest_state.h"
#include "rex/ppc.h"

namespace tbx {

// One tick of race sync on the engine tick's copy of the plan. `own_pad` is the
// title's primary pad, present only while the plan races and the title has a
// game object whose pad is below 4. True while race sync writes the pad
// overrides itself.
bool TickRaceSync(rex::PPCContext& ctx, uint8_t* base, const RacePlan& plan, std::optional<uint32_t> own_pad,
                  OnlineGuestState& state);

}  // namespace tbx

// What frame pacing reads of the online runtime.
#pragma once

#include <cstdint>

#include "rex/ppc.h"

namespace tbx::online {

// True while this instance paces itself for other local instances (at most 60
// frames per second). Read without a lock from the swapping thread.
bool LocalInstancePacingActive();

}  // namespace tbx::online

namespace tbx {

// The online work of one engine tick; run by the engine-tick override after the
// title's tick, with no telemetry lock held.
void OnlineEngineTick(rex::PPCContext& ctx, uint8_t* base);

}  // namespace tbx

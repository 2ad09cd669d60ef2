// What frame pacing takes from online play: the local-instance pacing flag the
// online runtime publishes, and the online work of each engine tick.
#pragma once

#include <cstdint>

#include "rex/ppc.h"

namespace tbx::online {

// True while this instance paces itself for other local instances (at most 60
// frames per second). The online runtime sets it; the limiter reads it without
// a lock from the swapping thread.
bool LocalInstancePacingActive();
void SetLocalInstancePacing(bool active);

}  // namespace tbx::online

namespace tbx {

// The online work of one engine tick, run by the engine-tick override after the
// title's tick with no telemetry lock held. The online race code registers it
// at start; until then the override runs the title's tick alone.
using EngineTickWork = void (*)(rex::PPCContext& ctx, uint8_t* base);
void SetEngineTickWork(EngineTickWork work);
void RunEngineTickWork(rex::PPCContext& ctx, uint8_t* base);

}  // namespace tbx

// The online work of each engine tick (registered with frame pacing's
// engine-tick override at start) and its console-command runner.
#pragma once

#include <cstdint>
#include <string>

#include "rex/ppc.h"

namespace tbx {

// The online work of one engine tick: travels, the held race's release, pads,
// race sync and the character-select bridge.
void OnlineEngineTick(rex::PPCContext& ctx, uint8_t* base);

// Runs `command` on the title's console command for `game_object`, in a frame
// reserved on the guest stack; the returned engine string is freed.
// A travel's command: refused with the "command_too_long" line above 400
// characters, else logged, the menu tracker's screen cleared, and run.
void RunTravelCommand(rex::PPCContext& ctx, uint8_t* base, uint32_t game_object, const std::string& command);

void RunGuestConsoleCommand(rex::PPCContext& ctx, uint8_t* base, uint32_t game_object, const std::string& command);

// Forgets the room generation the engine tick saw last (tests, between them).
void ResetOnlineEngineTickForTesting();

}  // namespace tbx

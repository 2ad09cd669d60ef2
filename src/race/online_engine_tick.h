// The console-command runner of the online engine tick (tbx::OnlineEngineTick
// itself is declared with the frame pacing that calls it).
#pragma once

#include <cstdint>
#include <string>

#include "rex/ppc.h"

namespace tbx {

// Runs `command` on the title's console command for `game_object`, in a frame
// reserved on the guest stack; the returned engine string is freed.
// A travel's command: refused with the "command_too_long" line above 400
// characters, else logged, the menu tracker's screen cleared, and run.
void RunTravelCommand(rex::PPCContext& ctx, uint8_t* base, uint32_t game_object, const std::string& command);

void RunGuestConsoleCommand(rex::PPCContext& ctx, uint8_t* base, uint32_t game_object, const std::string& command);

// Forgets the room generation the engine tick saw last (tests, between them).
void ResetOnlineEngineTickForTesting();

}  // namespace tbx

// Ends the process at once with exit code 0: logs the reason, runs what the
// application registered for the end (it tells the online service and writes
// the telemetry summary), flushes the logs; no destructor or exit handler runs.
#pragma once

namespace tbx {

[[noreturn]] void HardExit(const char* reason);

// The application's steps before a hard exit, registered once at start; none
// until then.
using HardExitSteps = void (*)();
void SetHardExitSteps(HardExitSteps steps);

}  // namespace tbx

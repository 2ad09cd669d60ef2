// Ends the process at once with exit code 0 after telling the online service and
// writing the telemetry summary; no destructor or exit handler runs.
#pragma once

namespace tbx {

[[noreturn]] void HardExit(const char* reason);

}  // namespace tbx

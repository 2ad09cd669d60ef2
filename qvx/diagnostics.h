// Launcher-library diagnostics: scheduler timing report and a frame-time
// accumulator.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvx {

// Measures what a 1 ms sleep costs before and after asking for fine timer
// resolution and returns one report line. Linux timers are already fine, so
// the resolution stays "unchanged" and there is no power throttling to switch.
std::string EnableFineTimerResolution();

// Formats the report line of EnableFineTimerResolution.
std::string FormatTimerResolutionReport(double before_ms, double after_ms, bool timer_changed, bool throttling_off);

// Frame-time accumulator: one summary line per interval. The owner sets the
// interval (seconds) before the first Add.
struct FrameTimeStats {
  double interval = 1.0;
  double accumulated = 0.0;
  std::vector<double> samples;

  std::optional<std::string> Add(double frame_ms);
};

}  // namespace qvx

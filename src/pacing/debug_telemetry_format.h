// Number and text forms shared by the telemetry lines.
#pragma once

#include <cstdint>
#include <string>

#include "pacing/debug_telemetry.h"

namespace tbx::telemetry_format {

// "%.*f" with `precision` decimals.
std::string Fixed(double value, int precision);
// The rate in decimal, or "unlimited" for 0.
std::string RateText(int32_t fps);
// tbx_internal_render_scale as the lines print it: 50, 75, else 100.
int32_t InternalRenderScale();
// Writes the lines in order; the telemetry mutex must not be held.
void LogAll(const TelemetryLines& lines);

}  // namespace tbx::telemetry_format

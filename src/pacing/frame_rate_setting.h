// The frame-rate setting tbx_frame_rate, the one mapping of its value that
// every reader uses, and the limiter that paces guest swaps to it.
#pragma once

#include <array>
#include <cstdint>

#include "rex/cvar.h"

namespace tbx {

// The rates the player can choose; 0 means unlimited.
inline constexpr std::array<int32_t, 8> AllowedFrameRates = {30, 60, 90, 120, 144, 165, 240, 0};

// Unlimited still caps at this rate.
inline constexpr int32_t kUnlimitedSafetyCap = 300;
// SleepUntil wakes this early and spins the rest.
inline constexpr int64_t kLimiterEarlyWakeNs = 500'000;

// The stored value when it is one of AllowedFrameRates, else 60.
int32_t SelectedFrameRate();

// Nanoseconds of the monotonic clock; the limiter and all telemetry use it.
int64_t SteadyNowNs();

// The rate the limiter holds for a selected rate: unlimited is the safety cap,
// and while local-instance pacing is on, at most 60.
int32_t LimiterTarget(int32_t selected, bool local_instance_pacing);

// Holds the swapping guest thread until the next deadline of the selected rate.
void LimitFrameRate();

// Blocks until the monotonic clock reaches `deadline_ns`: an absolute sleep to
// 0.5 ms before it, then a yield spin.
void SleepUntil(int64_t deadline_ns);
// Nanoseconds the calling thread's last SleepUntil spent spinning.
int64_t LastSleepSpinNs();

namespace limiter_detail {

// One schedule decision of the limiter for `target` at `now`.
struct Decision {
  bool wait = false;     // sleep until `deadline`
  int64_t deadline = 0;  // the deadline this frame waits for (when wait)
  bool changed = false;  // the target differs from the previous call's
};
Decision Decide(int32_t target, int64_t now);
// Back to the start: unarmed, no previous target.
void Reset();

}  // namespace limiter_detail

}  // namespace tbx

// The stored value of tbx_frame_rate as the parse rule accepted it (any
// 32-bit integer); read it through tbx::SelectedFrameRate.
rex::cvar::Int32Cell& FLAGS_tbx_frame_rate_storage_();

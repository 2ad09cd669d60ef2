/*
 * Keeps the selected frame rate in a setting cell and holds the swapping thread to it. For each
 * swap LimitFrameRate turns the setting into a target, asks Decide whether this frame is early,
 * sleeps until the deadline if so, and reports the result to telemetry. The schedule lives in one
 * mutex-guarded LimiterState, and the sleep happens after that mutex is released.
 */
#include "pacing/frame_rate_setting.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "pacing/debug_telemetry.h"
#include "pacing/online_pacing.h"
#include "settings/setting_flags.h"

rex::cvar::Int32Cell& FLAGS_tbx_frame_rate_storage_() {
  // Never destroyed: the registry may still format it during exit.
  static auto* cell = new rex::cvar::Int32Cell(60);
  return *cell;
}

namespace tbx {
namespace {

std::string RegisterFrameRate() {
  SettingFlagSpec spec;
  spec.name = "tbx_frame_rate";
  rex::cvar::BindCell(spec, FLAGS_tbx_frame_rate_storage_());
  spec.category = "Tumbo Racers";
  spec.description = "Maximum frame rate the game renders: 30, 60, 90, 120, 144, 165, 240 or 0 for Unlimited";
  // Nothing to do on a change: LimitFrameRate reads the cell again at each swap.
  spec.on_change = [](std::string_view) {};
  spec.lifecycle = rex::cvar::Lifecycle::kLive;
  // Must agree with the cell's initial 60 and the fallback in SelectedFrameRate.
  spec.default_text = "60";
  return RegisterSettingFlag(std::move(spec));
}

// Unregisters the key at exit.
const rex::cvar::FlagRegistrar frame_rate_handle{RegisterFrameRate()};

}  // namespace

int32_t SelectedFrameRate() {
  // Loaded once, so the value checked is the value returned. A stored 75 gives 60, while 0 is in
  // the list and stays 0.
  int32_t stored = FLAGS_tbx_frame_rate_storage_().load();
  bool allowed = std::find(AllowedFrameRates.begin(), AllowedFrameRates.end(), stored) != AllowedFrameRates.end();
  return allowed ? stored : 60;
}

}  // namespace tbx

namespace tbx {
namespace {

// `target` and `deadline` count only while `armed` is true; `deadline` is when the next frame is
// due.
struct LimiterState {
  std::mutex limiter_mutex;
  bool armed = false;
  int32_t target = 0;
  int64_t deadline = 0;
};
LimiterState& Limiter() {
  static LimiterState state;
  return state;
}
// The previous call's target; only the swapping thread touches it.
std::atomic<int32_t> previous_target{-1};

thread_local int64_t last_spin_ns = 0;

timespec ToTimespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

int64_t SteadyNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int32_t LimiterTarget(int32_t selected, bool local_instance_pacing) {
  // 0 is tested separately because min(0, 60) would stay 0 and switch the limiter off. 144 becomes
  // 60 and 30 stays 30.
  if (local_instance_pacing) return selected == 0 ? 60 : std::min(selected, 60);
  return selected == 0 ? kUnlimitedSafetyCap : selected;
}

namespace limiter_detail {

// At 60 the period is 16'666'666 ns. A first call at 0 ms arms 16.7 ms without waiting; a call at
// 10 ms waits for 16.7 and makes 33.3 next. Had it come at 20 ms it would not wait, but 33.3 would
// still be next, so a small delay is caught up.
Decision Decide(int32_t target, int64_t now) {
  Decision d;
  bool kept_schedule = false;
  int64_t old = 0;
  {
    LimiterState& s = Limiter();
    std::lock_guard lock(s.limiter_mutex);
    const int64_t period = target > 0 ? static_cast<int64_t>((1.0 / target) * 1'000'000'000.0) : 0;
    // The period also truncates to 0 for targets above 1'000'000'000; both cases disarm the
    // schedule.
    if (target <= 0 || period == 0) {
      s.armed = false;
    } else if (s.armed && target == s.target) {
      // Saved before the update: this frame waits for the old deadline, the stored one is for the
      // next frame.
      old = s.deadline;
      // A frame more than a whole period late restarts the schedule from now.
      s.deadline = period + (now - old > period ? now : old);
      kept_schedule = true;
    } else {
      s.armed = true;
      s.target = target;
      s.deadline = now + period;
    }
  }
  d.changed = target != previous_target.load(std::memory_order_relaxed);
  previous_target.store(target, std::memory_order_relaxed);
  if (kept_schedule && now < old) {
    d.wait = true;
    d.deadline = old;
  }
  return d;
}

void Reset() {
  LimiterState& s = Limiter();
  {
    std::lock_guard lock(s.limiter_mutex);
    s.armed = false;
    s.target = 0;
    s.deadline = 0;
  }
  // LimiterTarget yields no -1 for an allowed rate, so the next limited swap counts as a change.
  previous_target.store(-1);
}

}  // namespace limiter_detail

void LimitFrameRate() {
  const int32_t target = LimiterTarget(SelectedFrameRate(), online::LocalInstancePacingActive());
  const int64_t now = SteadyNowNs();
  const limiter_detail::Decision d = limiter_detail::Decide(target, now);
  if (d.wait) {
    SleepUntil(d.deadline);
    const int64_t after = SteadyNowNs();
    // In milliseconds: the planned wait, the actual wait and the overshoot. The change flag is
    // false here because a new target rearms the schedule and never waits.
    RecordLimiterWait(static_cast<double>(d.deadline - now) / 1e6, static_cast<double>(after - now) / 1e6,
                      static_cast<double>(after - d.deadline) / 1e6, true, false, false);
    return;
  }
  RecordLimiterWait(0.0, 0.0, 0.0, false, d.changed, true);
}

void SleepUntil(int64_t deadline_ns) {
  const int64_t wake = deadline_ns - kLimiterEarlyWakeNs;
  if (wake - SteadyNowNs() > 0) {
    const timespec ts = ToTimespec(wake);
    // The wake time is absolute, so retrying after a signal does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  const int64_t spin_start = SteadyNowNs();
  int64_t now = spin_start;
  while (now < deadline_ns) {
    std::this_thread::yield();
    now = SteadyNowNs();
  }
  // Stays 0 when the deadline had already passed on entry.
  last_spin_ns = now - spin_start;
}

int64_t LastSleepSpinNs() { return last_spin_ns; }

}  // namespace tbx

/*
 * Gathers frame-timing figures and turns them into log lines. Swaps, limiter waits and present
 * intervals are counted into the current window of one shared TelemetryState, and
 * FoldIntoModeTotals adds a window's counters to the totals of the running frame-rate mode. A
 * change of the selected rate closes the old mode with a summary that grades timing and
 * performance, then starts a new one. The recording functions lock telemetry_mutex, while those
 * that append to a TelemetryLines list take no lock, so a caller such as LogTelemetrySummary holds
 * it around them and logs after releasing it.
 */
#include "pacing/debug_telemetry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pacing/debug_telemetry_format.h"
#include "pacing/frame_rate_setting.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "platform/core_log.h"

namespace tbx {

void TimingStat::Add(double x) {
  ++count;
  sum += x;
  min = std::min(min, x);
  max = std::max(max, x);
}

// Gives the same result as adding all samples of both to one TimingStat, so windows can be
// combined without keeping the samples.
void TimingStat::Merge(const TimingStat& other) {
  count += other.count;
  sum += other.sum;
  min = std::min(min, other.min);
  max = std::max(max, other.max);
}

// Buckets are 0.05 ms wide: a gap of 16.67 ms gives 333.4 and lands in bucket 333. Negative gaps
// go to the first bucket and very long ones to the last, so the index stays in range.
void AddToHistogram(FrameHistogram& histogram, double gap_ms) {
  double bucket = std::trunc(gap_ms / 0.05);
  bucket = std::min(std::max(bucket, 0.0), static_cast<double>(kFrameHistogramBuckets - 1));
  ++histogram[static_cast<size_t>(bucket)];
}

// Walks the buckets until they hold the wanted rank, then returns that bucket's upper edge, capped
// at the longest frame seen. With 10 frames of 16.67 ms and q 0.95 the rank is 9.5 rounded up to
// 10; bucket 333 ends at 16.70, and the cap gives 16.67. The histogram and frames must describe
// the same samples.
double FramePercentile(const FrameHistogram& histogram, const TimingStat& frames, double q) {
  if (frames.count == 0) return 0.0;
  uint64_t rank = static_cast<uint64_t>(std::ceil(static_cast<double>(frames.count) * q));
  // A q of 0 would otherwise be satisfied by the first bucket even when it is empty.
  if (rank == 0) rank = 1;
  uint64_t sum = 0;
  for (size_t i = 0; i < histogram.size(); ++i) {
    sum += histogram[i];
    if (sum >= rank) return std::min(frames.max, static_cast<double>(i + 1) * 0.05);
  }
  return frames.max;
}

// Counters and times are summed, timing statistics merged, and the largest overshoot kept. Frame
// gaps are not handled here, because RecordSwapAt already adds each of them to the mode's own
// statistic and histogram; folding them too would count them twice.
void FoldIntoModeTotals(PacingCounters& t, const PacingCounters& w) {
  t.loop += w.loop;
  t.engine += w.engine;
  t.world += w.world;
  t.flips += w.flips;
  t.swaps += w.swaps;
  t.prepare += w.prepare;
  t.engine_present += w.engine_present;
  t.d3d_swap += w.d3d_swap;
  t.group_a += w.group_a;
  t.group_b += w.group_b;
  t.group_c += w.group_c;
  t.group_d += w.group_d;
  t.group_e += w.group_e;
  t.gameplay_frames += w.gameplay_frames;
  t.gameplay_swaps += w.gameplay_swaps;
  t.delta_lt_0_5ms += w.delta_lt_0_5ms;
  t.delta_lt_2_5ms += w.delta_lt_2_5ms;
  t.delta_gt_20ms += w.delta_gt_20ms;
  t.delta_gt_33_3ms += w.delta_gt_33_3ms;
  t.delta_gt_50ms += w.delta_gt_50ms;
  t.delta_gt_100ms += w.delta_gt_100ms;
  t.delta_stuck_at_30hz += w.delta_stuck_at_30hz;
  t.late_frames += w.late_frames;
  t.hitches += w.hitches;
  t.loading_stalls += w.loading_stalls;
  t.stall_ms += w.stall_ms;
  t.late += w.late;
  t.nowait += w.nowait;
  t.reset += w.reset;
  t.rate_changes += w.rate_changes;
  t.physics_calls += w.physics_calls;
  t.step_calls += w.step_calls;
  t.game_time_s += w.game_time_s;
  t.wall_time_s += w.wall_time_s;
  t.paused_ticks += w.paused_ticks;
  t.delta.Merge(w.delta);
  t.engine_delta.Merge(w.engine_delta);
  t.world_time.Merge(w.world_time);
  t.engine_time.Merge(w.engine_time);
  t.render_sync_time.Merge(w.render_sync_time);
  t.swap_time.Merge(w.swap_time);
  t.wait_requested.Merge(w.wait_requested);
  t.wait_actual.Merge(w.wait_actual);
  t.physics_dt.Merge(w.physics_dt);
  t.overshoot_max_ms = std::max(t.overshoot_max_ms, w.overshoot_max_ms);
}

// The switch has no default, so a compiler can warn about a new class without a name. UNKNOWN and
// values outside the enumeration share the last return.
const char* BottleneckName(BottleneckClass c) {
  switch (c) {
    case BottleneckClass::LIMITER:
      return "LIMITER";
    case BottleneckClass::GAME_CPU:
      return "GAME_CPU";
    case BottleneckClass::RENDER_CPU:
      return "RENDER_CPU";
    case BottleneckClass::GPU_OR_D3D12:
      return "GPU_OR_D3D12";
    case BottleneckClass::SWAP:
      return "SWAP";
    case BottleneckClass::MIXED:
      return "MIXED";
    case BottleneckClass::UNKNOWN:
      break;
  }
  return "UNKNOWN";
}

TelemetryState& Telemetry() {
  // Never destroyed: guest threads and the hard exit may still record at exit.
  static TelemetryState* state = [] {
    // The static initialiser runs once even when several threads arrive together, so they all see
    // the same state with its window start set.
    auto* s = new TelemetryState();
    s->window_start_ns = SteadyNowNs();
    return s;
  }();
  return *state;
}

namespace {
// The first report covers the time since program start.
[[maybe_unused]] const bool telemetry_ready = (Telemetry(), true);
}  // namespace

void ResetTelemetry() { ResetTelemetryAt(SteadyNowNs()); }

void ResetTelemetryAt(int64_t now_ns) {
  TelemetryState& s = Telemetry();
  std::lock_guard lock(s.telemetry_mutex);
  // Assigns only the TelemetryFields part, leaving the mutex that is held at this moment
  // untouched. The window start must be set again afterwards, as the assignment has just cleared
  // it.
  static_cast<TelemetryFields&>(s) = TelemetryFields{};
  s.window_start_ns = now_ns;
}

namespace debug {
namespace {

// The line is passed as an argument and not as the format string, so braces in it are logged
// literally.
void Log(std::string_view line, rex::LogCategoryId category) { REX_LOG(category, info, "{}", line); }

}  // namespace

void Log(const std::string& line) {
  const rex::LogCategoryId core = CoreLogCategory();
  Log(std::string_view(line), core);
}

}  // namespace debug

namespace telemetry_format {

// snprintf returns the length it needed, so a result that does not fit the buffer is formatted
// again into a string of exactly that size plus the terminator, which is then trimmed off. A
// formatting error gives an empty string.
std::string Fixed(double value, int precision) {
  char buffer[512];
  int n = std::snprintf(buffer, sizeof(buffer), "%.*f", precision, value);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof(buffer)) return std::string(buffer, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", precision, value);
  big.resize(static_cast<size_t>(n));
  return big;
}

// A selected rate of 0 stands for no limit.
std::string RateText(int32_t fps) { return fps == 0 ? std::string("unlimited") : std::to_string(fps); }

// Only 50 and 75 are accepted as reduced scales; anything else, including empty or non-numeric
// text, counts as 100.
int32_t InternalRenderScale() {
  int32_t p = std::atoi(rex::cvar::GetFlagByName("tbx_internal_render_scale").c_str());
  return (p == 50 || p == 75) ? p : 100;
}

void LogAll(const TelemetryLines& lines) {
  for (const std::string& line : lines) debug::Log(line);
}

}  // namespace telemetry_format

using telemetry_format::Fixed;
using telemetry_format::RateText;

void RecordSwap(double swap_ms) { RecordSwapAt(swap_ms, SteadyNowNs()); }

// Measures the gap since the previous swap. The first swap has no predecessor, so it is counted
// but yields no gap.
void RecordSwapAt(double swap_ms, int64_t now_ns) {
  TelemetryState& s = Telemetry();
  std::lock_guard lock(s.telemetry_mutex);
  ++s.window.swaps;
  if (s.swap_seen) {
    const double gap = static_cast<double>(now_ns - s.last_swap_ns) / 1e6;
    // Gaps of 300 ms or more stay out of the frame statistics and the hitch count, so one long
    // pause does not distort the percentiles. The swap itself is still counted, and the next gap
    // is measured from it.
    if (gap < 300.0) {
      s.window.frame_ms.Add(gap);
      AddToHistogram(s.window.frame_ms_histogram, gap);
      s.mode_frame_ms.Add(gap);
      AddToHistogram(s.mode_frame_ms_histogram, gap);
      // Counted during warm-up too, unlike the gameplay figures below.
      if (gap > 100.0) ++s.window.hitches;
      if (s.warmup > 29) {
        ++s.window.gameplay_swaps;
        s.window.swap_time.Add(swap_ms);
        // Late means more than a quarter over the frame time of the cap: at 60 fps that is 16.67
        // ms times 1.25, so gaps above about 20.83 ms count. The cap test also prevents a division
        // by zero.
        if (!s.unlimited && s.cap_fps > 0 && gap > (1000.0 / s.cap_fps) * 1.25) ++s.window.late_frames;
      }
    }
  }
  s.last_swap_ns = now_ns;
  s.swap_seen = true;
}

// A reset is counted alone, and the other values of that call are ignored. Otherwise the call
// counts either as a wait with its durations or as no wait, and lateness is added in both cases.
void RecordLimiterWait(double requested, double actual, double overshoot, bool waited, bool reset, bool late) {
  TelemetryState& s = Telemetry();
  std::lock_guard lock(s.telemetry_mutex);
  if (reset) {
    ++s.window.reset;
    return;
  }
  if (waited) {
    s.window.wait_requested.Add(requested);
    s.window.wait_actual.Add(actual);
    s.window.overshoot_max_ms = std::max(s.window.overshoot_max_ms, overshoot);
    // Overshoot is signed: a wait that ended 0.3 ms early arrives as -0.3 and raises the
    // undershoot maximum to 0.3.
    s.window.undershoot_max_ms = std::max(s.window.undershoot_max_ms, -overshoot);
  } else {
    ++s.window.nowait;
  }
  if (late) ++s.window.late;
}

void ReadGpuCommandProcessorStats(GpuCommandProcessorStats& out, double frames) {
  out = GpuCommandProcessorStats{};
  const std::string idle = rex::cvar::GetFlagByName("gpu_cp_idle_us");
  const std::string fence = rex::cvar::GetFlagByName("gpu_cp_fence_us");
  // Without both values the output keeps its defaults, so callers can tell from valid that there
  // is nothing to show.
  if (idle.empty() || fence.empty()) return;
  out.valid = true;
  // Dividing microseconds by 10000 gives a percentage of one second: 250000 becomes 25. The figure
  // is therefore only meaningful for counters that cover one second.
  out.cp_idle_pct = std::strtod(idle.c_str(), nullptr) / 10000.0;
  out.cp_fence_pct = std::strtod(fence.c_str(), nullptr) / 10000.0;
  // Converts microseconds to milliseconds and spreads them over the frames: 120000 over 60 frames
  // is 2 ms each. With no frames the three costs stay at their defaults.
  if (frames > 0) {
    auto per_frame = [frames](const char* key) {
      return std::strtod(rex::cvar::GetFlagByName(key).c_str(), nullptr) / 1000.0 / frames;
    };
    out.cp_draw_ms = per_frame("gpu_cp_draw_us");
    out.cp_copy_ms = per_frame("gpu_cp_copy_us");
    out.cp_swap_ms = per_frame("gpu_cp_swap_us");
  }
}

namespace {

// `resolution_scale` as a whole-number factor of 1280x720, at least 1.
uint32_t ResolutionScale() {
  int32_t s = std::atoi(rex::cvar::GetFlagByName("resolution_scale").c_str());
  return s < 2 ? 1u : static_cast<uint32_t>(s);
}

const char* IntervalName(uint32_t code) {
  switch (code) {
    case 0:
      return "IMMEDIATE";
    case 1:
      return "ONE";
    case 2:
      return "TWO";
    case 3:
      return "THREE";
    default:
      return "OTHER";
  }
}

// The numbers are the verdicts that BuildTelemetrySummaryAt assigns; its starting value 4 falls to
// the default.
const char* VerdictText(int verdict) {
  switch (verdict) {
    case 0:
      return "PASS";
    case 1:
      return "WARN";
    case 2:
      return "FAIL";
    case 3:
      return "INFO";
    default:
      return "INSUFFICIENT";
  }
}

// Joins the names with "+", so several reasons stay one word in the log line.
void AddReason(std::string& list, const char* name) {
  if (!list.empty()) list += '+';
  list += name;
}

}  // namespace

// Clears what belongs to one mode and appends the two lines describing the new one. The selected
// rate, the cap and the unlimited flag must already be set, as the text is built from them. The
// time of the last swap is kept, so the first gap may reach back before the start of the mode.
void StartFrameRateMode(TelemetryLines& lines, int64_t now_ns) {
  TelemetryState& s = Telemetry();
  s.mode_totals = PacingCounters{};
  s.mode_frame_ms = TimingStat{};
  s.mode_frame_ms_histogram.fill(0);
  s.anomalies_reported = 0;
  s.w10_wall_s = 0.0;
  s.w10_game_s = 0.0;
  s.w10_seconds = 0;
  s.bottleneck_counts.fill(0);
  s.mode_cp_idle_pct = TimingStat{};
  s.mode_cp_fence_pct = TimingStat{};
  s.mode_unaccounted_ms = TimingStat{};
  s.mode_started = true;
  s.mode_start_ns = now_ns;

  uint32_t scale = ResolutionScale();
  int32_t percent = telemetry_format::InternalRenderScale();
  std::string mode = "[FPS-MODE] selected=" + RateText(s.selected_fps);
  mode += " original_console_rate=";
  mode += s.selected_fps == 30 ? "yes" : "no";
  mode += " limiter=";
  mode += s.unlimited ? "off" : "on";
  mode += " effective_cap=" + std::to_string(s.cap_fps);
  if (s.unlimited) mode += " safety_cap=" + std::to_string(kUnlimitedSafetyCap) + " reason=UE3 delta safety margin";
  mode += " present_interval=IMMEDIATE(requested TWO) vsync=";
  mode += rex::cvar::GetFlagByName("d3d12_allow_variable_refresh_rate_and_tearing") == "true" ? "off(tearing allowed)"
                                                                                              : "on";
  mode += " render=" + std::to_string(1280u * scale) + "x" + std::to_string(720u * scale);
  mode += " internal=" + std::to_string(percent) + "% msaa=";
  mode += rex::cvar::GetFlagByName("tbx_msaa_compatibility") == "true" ? "4x(compat)" : "2x";

  scale = ResolutionScale();
  // Multiplying before dividing keeps the integer arithmetic exact here: at scale 2 and 75 percent
  // the guest size is 2560x1440 and the internal size 1920x1080.
  const uint32_t p = static_cast<uint32_t>(telemetry_format::InternalRenderScale());
  std::string render = "[RENDER-CONFIG] output=1280x720 guest=" + std::to_string(1280u * scale) + "x" +
                       std::to_string(720u * scale) + " internal=" + std::to_string(p * 1280u * scale / 100u) + "x" +
                       std::to_string(p * 720u * scale / 100u) + " scale=" + std::to_string(p) + "%";
  lines.push_back(std::move(mode));
  lines.push_back(std::move(render));
}

// Does nothing while the selection stays the same. The first call only stores the rate, as there
// is no earlier mode to summarise.
void FollowSelectedFrameRate(TelemetryLines& lines, int64_t now_ns) {
  TelemetryState& s = Telemetry();
  const int32_t selected = SelectedFrameRate();
  if (s.mode_initialized && selected == s.selected_fps) return;
  if (s.mode_initialized) {
    ++s.window.rate_changes;
    // Must come before the new rate is stored, because the summary prints and judges by the old
    // selected_fps and cap_fps.
    BuildTelemetrySummaryAt(lines, now_ns);
  }
  s.selected_fps = selected;
  // Even the unlimited setting gets a numeric cap; the separate flag keeps it from being judged as
  // a target.
  s.cap_fps = selected == 0 ? kUnlimitedSafetyCap : selected;
  s.unlimited = selected == 0;
  s.mode_initialized = true;
  // A mode starts now only while the world is ticking; else at the next world tick.
  if (s.world_seen && now_ns - s.last_world_ns <= 999'999'999) StartFrameRateMode(lines, now_ns);
}

// Every call counts as a flip, but a line is produced only when the requested interval differs
// from the previous one, which keeps repeated presents out of the log.
void LogPresentInterval(uint32_t requested, uint32_t patched) {
  std::string line;
  {
    TelemetryState& s = Telemetry();
    std::lock_guard lock(s.telemetry_mutex);
    ++s.window.flips;
    if (static_cast<int64_t>(requested) != s.last_present_interval) {
      s.last_present_interval = static_cast<int32_t>(requested);
      line = std::string("[PRESENT] requested_interval=") + IntervalName(requested) +
             " patched_interval=" + IntervalName(patched) + " selected_fps=" + RateText(SelectedFrameRate());
    }
  }
  // Logged after the lock is released, so slow log output does not hold up threads that record
  // timings.
  if (!line.empty()) debug::Log(line);
}

void BuildTelemetrySummary(TelemetryLines& lines) { BuildTelemetrySummaryAt(lines, SteadyNowNs()); }

// Appends the two summary lines of the running mode and marks it as ended, so a second call before
// the next mode starts adds nothing. The totals are only read and stay in place until
// StartFrameRateMode clears them.
void BuildTelemetrySummaryAt(TelemetryLines& lines, int64_t now_ns) {
  TelemetryState& s = Telemetry();
  if (!s.mode_started) return;
  s.mode_started = false;

  // This span runs from the start of the mode to now and is the base of avg_fps, whereas
  // gameplay_fps and the ratio use the wall time that was added up in the counters.
  const double duration = static_cast<double>(now_ns - s.mode_start_ns) / 1e9;
  const PacingCounters& t = s.mode_totals;
  const double wall = t.wall_time_s;
  const double game = t.game_time_s;
  const uint64_t gf = t.gameplay_frames;
  const uint64_t gs = t.gameplay_swaps;
  const double ratio = wall <= 0 ? 1.0 : game / wall;
  const double gameplay_fps = wall <= 0 ? 0.0 : static_cast<double>(gf) / wall;
  const double p95 = FramePercentile(s.mode_frame_ms_histogram, s.mode_frame_ms, 0.95);
  const double p99 = FramePercentile(s.mode_frame_ms_histogram, s.mode_frame_ms, 0.99);

  int timing = 4;
  int performance = 4;
  std::string timing_reasons;
  std::string performance_reasons;
  // With fewer than 60 gameplay frames neither verdict is given, and both stay INSUFFICIENT.
  if (gf < 60) {
    timing_reasons = "not_enough_gameplay_frames";
    performance_reasons = "not_enough_gameplay_frames";
  } else {
    timing = 0;
    // Each failing check adds its reason, so the line can list several at once.
    auto fail = [&](bool holds, const char* name) {
      if (!holds) return;
      AddReason(timing_reasons, name);
      timing = 2;
    };
    // Game time may differ from real time by 2 percent: 10.3 s of game time in 10 s is a ratio of
    // 1.03 and fails, while 10.1 s only reaches the drift warning below. Under 2 s of wall time
    // the ratio is not judged.
    fail(wall >= 2 && std::abs(ratio - 1) > 0.02, "game_time_off_real_time");
    fail(t.delta_lt_0_5ms != 0, "delta_below_engine_floor");
    // Fails only when every one of more than 30 deltas was stuck; a single different delta is
    // enough to pass. At a selected rate of 30 such deltas are expected.
    fail(s.selected_fps != 30 && t.delta.count > 30 && t.delta_stuck_at_30hz == t.delta.count, "delta_stuck_at_30hz");
    // Compares world frames with swaps: 600 frames against 500 swaps differ by 0.2 of the swaps,
    // which is over the limit of 0.1.
    fail(gs != 0 && std::abs(static_cast<double>(gf) - static_cast<double>(gs)) / static_cast<double>(gs) > 0.1,
         "world_ticks_not_following_renders");
    // Warnings are examined only when nothing failed, so the reasons listed always match the
    // verdict shown.
    if (timing == 0) {
      auto warn = [&](bool holds, const char* name) {
        if (!holds) return;
        AddReason(timing_reasons, name);
        timing = 1;
      };
      warn(wall >= 2 && std::abs(ratio - 1) > 0.005, "small_drift");
      // True when more than one percent of the frames had a delta under 2.5 ms: with 600 frames, 6
      // such deltas pass and 7 warn.
      warn(gf < 100 * t.delta_lt_2_5ms, "deltas_under_safe_floor");
      warn(s.anomalies_reported != 0, "anomalies_reported");
    }
    // Without a target there is nothing to miss, so the result is INFO.
    if (s.unlimited) {
      performance = 3;
      performance_reasons = "unlimited_reports_achieved_fps_only";
    } else {
      performance = 0;
      auto warn = [&](bool holds, const char* name) {
        if (!holds) return;
        AddReason(performance_reasons, name);
        performance = 1;
      };
      // At a cap of 60 this warns below 57 fps; the next check warns when the 99th percentile
      // exceeds two frame times, about 33.3 ms.
      warn(gameplay_fps < s.cap_fps * 0.95, "target_not_sustained");
      warn(s.cap_fps > 0 && p99 > 2.0 * 1000.0 / s.cap_fps, "frame_time_spikes");
      warn(t.hitches != 0, "hitches");
    }
  }

  std::string line = "[FPS-SUMMARY] selected=" + RateText(s.selected_fps);
  line += " duration=" + Fixed(duration, 1) + "s frames=" + std::to_string(t.swaps);
  line += " avg_fps=" + Fixed(duration <= 0 ? 0.0 : static_cast<double>(t.swaps) / duration, 2);
  line += " gameplay_frames=" + std::to_string(gf) + " gameplay_fps=" + Fixed(gameplay_fps, 2) +
          " gameplay_ratio=" + Fixed(ratio, 5) + " gameplay_drift_ms=" + Fixed((game - wall) * 1000.0, 1);
  line += " frame_p95_ms=" + Fixed(p95, 2) + " frame_p99_ms=" + Fixed(p99, 2);
  line += " stalls=" + std::to_string(t.hitches) + " loading_stalls=" + std::to_string(t.loading_stalls) +
          " loading_stall_ms=" + Fixed(t.stall_ms, 0);
  // Two different counts meet here: performance_limited_frames comes from the swap gaps judged in
  // RecordSwapAt, while late_frames is the limiter's own late count from RecordLimiterWait.
  line += " performance_limited_frames=" + std::to_string(t.late_frames) +
          " delta<2.5ms=" + std::to_string(t.delta_lt_2_5ms) + " late_frames=" + std::to_string(t.late) +
          " physics_updates=" + std::to_string(t.physics_calls) + " anomalies=" + std::to_string(s.anomalies_reported);
  line += std::string(" timing_result=") + VerdictText(timing);
  if (!timing_reasons.empty()) line += " timing_reason=" + timing_reasons;
  line += std::string(" performance_result=") + VerdictText(performance);
  if (!performance_reasons.empty()) line += " reason=" + performance_reasons;

  const double game_cpu = t.world_time.Average();
  std::string perf = "[PERF-SUMMARY] selected=" + RateText(s.selected_fps);
  perf += " internal=" + std::to_string(telemetry_format::InternalRenderScale()) +
          "% render=" + rex::cvar::GetFlagByName("resolution_scale") + "x gameplay_fps=" + Fixed(gameplay_fps, 2);
  // Render time is what remains of the engine average after the world average: 9 ms and 6 ms give
  // 3. It is held at zero because the two averages may rest on different samples.
  perf += " game_cpu_ms=" + Fixed(game_cpu, 2) +
          " render_cpu_ms=" + Fixed(std::max(t.engine_time.Average() - game_cpu, 0.0), 2) +
          " render_sync_ms=" + Fixed(t.render_sync_time.Average(), 2) + " swap_ms=" + Fixed(t.swap_time.Average(), 2);
  perf += " cp_idle_pct=" + Fixed(s.mode_cp_idle_pct.Average(), 1) +
          " cp_fence_pct=" + Fixed(s.mode_cp_fence_pct.Average(), 1) +
          " unaccounted_ms=" + Fixed(s.mode_unaccounted_ms.Average(), 2);
  // The labels are tied to fixed positions, LIMITER at 0 through UNKNOWN at 6, so whatever fills
  // this array must use the same order.
  const auto& c = s.bottleneck_counts;
  perf += " bottleneck_seconds=LIMITER:" + std::to_string(c[0]) + ",GAME_CPU:" + std::to_string(c[1]) +
          ",RENDER_CPU:" + std::to_string(c[2]) + ",GPU_OR_D3D12:" + std::to_string(c[3]) +
          ",SWAP:" + std::to_string(c[4]) + ",MIXED:" + std::to_string(c[5]) + ",UNKNOWN:" + std::to_string(c[6]);

  lines.push_back(std::move(line));
  lines.push_back(std::move(perf));
}

// Holds the lock only while the lines are built. When no mode is running the list stays empty and
// nothing is logged.
void LogTelemetrySummary() {
  TelemetryLines lines;
  {
    TelemetryState& s = Telemetry();
    std::lock_guard lock(s.telemetry_mutex);
    BuildTelemetrySummary(lines);
  }
  telemetry_format::LogAll(lines);
}

}  // namespace tbx

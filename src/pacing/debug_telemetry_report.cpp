// The once-a-second pacing report, its performance line and its anomaly checks.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "pacing/debug_telemetry.h"
#include "pacing/debug_telemetry_format.h"
#include "pacing/frame_rate_setting.h"
#include "rex/cvar.h"

namespace tbx {

using telemetry_format::Fixed;
using telemetry_format::RateText;

namespace {

// Turns one window of counters into log lines: frame rate, deltas, limiter, performance, timing
// and anomalies. EmitTelemetryReport drives it: under the mutex it takes a snapshot and empties
// the live window, then formats from the snapshot with the mutex released. BuildPerfLine and the
// final ten-second and session step each take the mutex again for a moment, so no caller may hold
// it. The lines are collected in order and logged together at the end.
std::string Int(uint64_t value) { return std::to_string(value); }

// Min and max print as 0 for an empty statistic.
double ShownMin(const TimingStat& t) { return t.count == 0 ? 0.0 : t.min; }
double ShownMax(const TimingStat& t) { return t.count == 0 ? 0.0 : t.max; }

// Five percent of n, but at least 2: 60 swaps allow a difference of 3, and 30 swaps allow 2 rather
// than 1.
uint64_t Tolerance(uint64_t n) { return std::max<uint64_t>(n / 20, 2); }

// Prints the plain number, so an unlimited rate shows as 0 here and not as the word RateText
// gives.
std::string RateSuffix(int32_t selected_fps) { return " selected_fps=" + std::to_string(selected_fps); }

}  // namespace

// Names the likely bottleneck of the second from per-frame averages, then adds the result to the
// mode statistics. It locks the telemetry mutex itself near the end.
void BuildPerfLine(const PacingCounters& snapshot, double actual_fps, int32_t cap_fps, bool unlimited,
                   TelemetryLines& lines) {
  GpuCommandProcessorStats gpu;
  ReadGpuCommandProcessorStats(gpu, static_cast<double>(snapshot.swaps));
  const int32_t internal = telemetry_format::InternalRenderScale();

  const double F = snapshot.frame_ms.Average();
  const double E = snapshot.engine_time.Average();
  const double W = snapshot.world_time.Average();
  const double R = snapshot.render_sync_time.Average();
  const double S = snapshot.swap_time.Average();
  const double L = snapshot.wait_actual.Average();
  const double A = actual_fps;

  const double cpu_game_ms = W;
  // The engine time is taken to contain the world time, so the rest counts as render work. The two
  // averages can rest on different sets of frames, hence the clamp at 0.
  const double cpu_render_ms = std::max(E - W, 0.0);
  // Converts a percentage of a second into milliseconds per frame: 30% at 60 fps is 300 ms spread
  // over 60 frames, or 5 ms.
  const double gpu_or_submit_ms = (gpu.valid && A > 0) ? gpu.cp_fence_pct * 10.0 / A : 0.0;
  const double unaccounted_ms = std::max(F - E - R, 0.0);

  BottleneckClass cls = BottleneckClass::UNKNOWN;
  if (F <= 0 || A <= 0) {
    cls = BottleneckClass::UNKNOWN;
  } else if (cap_fps > 0 && A >= 0.95 * cap_fps) {
    cls = BottleneckClass::LIMITER;
  } else {
    // Each flag asks whether one part fills a large share of the frame. With F = 20, W = 12 and E
    // = 14, game is set (12 > 10) and render is not (2 < 10).
    const bool game = W > 0.5 * F;
    const bool render = cpu_render_ms > 0.5 * F;
    const bool swap = S > 0.4 * F;
    // A long render sync alone is not enough: the command processor must also be mostly busy,
    // unless its fence share already reaches 25%.
    const bool gpu_bound = gpu.valid && (gpu.cp_fence_pct >= 25 || (R > 0.4 * F && gpu.cp_idle_pct < 20));
    const int flags = int{game} + int{render} + int{swap} + int{gpu_bound};
    // Two or more flags give MIXED. With no flag set, the class stays UNKNOWN.
    if (flags >= 2) {
      cls = BottleneckClass::MIXED;
    } else if (game) {
      cls = BottleneckClass::GAME_CPU;
    } else if (render) {
      cls = BottleneckClass::RENDER_CPU;
    } else if (gpu_bound) {
      cls = BottleneckClass::GPU_OR_D3D12;
    } else if (swap) {
      cls = BottleneckClass::SWAP;
    }
  }

  // Without valid GPU figures the fields read "n/a", so a default of 0 is not mistaken for a
  // measurement.
  auto gpu_field = [&gpu](double value, int precision) {
    return gpu.valid ? Fixed(value, precision) : std::string("n/a");
  };
  std::string line = "[PERF] fps=" + Fixed(A, 0);
  line += " target=" + (unlimited ? std::string("unlimited") : std::to_string(cap_fps));
  line += " internal=" + std::to_string(internal) + "% cpu_game_ms=" + Fixed(cpu_game_ms, 2);
  line += " cpu_render_ms=" + Fixed(cpu_render_ms, 2);
  line += " render_sync_ms=" + Fixed(R, 2);
  line += " gpu_or_submit_ms=" + gpu_field(gpu_or_submit_ms, 2);
  line += " swap_ms=" + Fixed(S, 2);
  line += " limiter_wait_ms=" + Fixed(L, 2);
  line += " unaccounted_ms=" + Fixed(unaccounted_ms, 2);
  line += " cp_idle_pct=" + gpu_field(gpu.cp_idle_pct, 1);
  line += " cp_fence_pct=" + gpu_field(gpu.cp_fence_pct, 1);
  line += " cp_draw_ms=" + gpu_field(gpu.cp_draw_ms, 2);
  line += " cp_copy_ms=" + gpu_field(gpu.cp_copy_ms, 2);
  line += " cp_swap_ms=" + gpu_field(gpu.cp_swap_ms, 2);
  line += std::string(" bottleneck=") + BottleneckName(cls);
  lines.push_back(std::move(line));

  TelemetryState& s = Telemetry();
  std::lock_guard lock(s.telemetry_mutex);
  ++s.bottleneck_counts[static_cast<size_t>(cls)];
  // Seconds without valid GPU figures are left out of the mode averages instead of pulling them
  // towards 0.
  if (gpu.valid) {
    s.mode_cp_idle_pct.Add(gpu.cp_idle_pct);
    s.mode_cp_fence_pct.Add(gpu.cp_fence_pct);
  }
  s.mode_unaccounted_ms.Add(unaccounted_ms);
}

// Appends one reason per failed check and leaves the list untouched if the window is in order. The
// minimum counts in the checks keep a handful of frames from raising a report.
void CollectPacingAnomalies(const PacingCounters& w, double elapsed_s, int32_t selected_fps, int32_t cap_fps,
                            bool unlimited, std::vector<std::string>& reasons) {
  const std::string suffix = RateSuffix(selected_fps);
  if (w.delta_lt_0_5ms != 0) {
    // A delta below 0.5 ms is also counted as below 2.5 ms, so only the stricter finding is
    // reported.
    reasons.push_back("delta_below_engine_floor count=" + Int(w.delta_lt_0_5ms) + suffix);
  } else if (w.delta_lt_2_5ms != 0) {
    reasons.push_back("delta_below_safe_floor count=" + Int(w.delta_lt_2_5ms) + suffix);
  }
  // Requires every delta of the window to be near 33.3 ms. As warm-up frames raise only
  // delta.count, a window containing any of them cannot match. At a selected rate of 30 this delta
  // is expected.
  if (selected_fps != 30 && w.delta_stuck_at_30hz != 0 && w.delta_stuck_at_30hz == w.delta.count &&
      w.delta.count >= 6) {
    reasons.push_back("delta_stuck_at_30hz count=" + Int(w.delta_stuck_at_30hz) + suffix);
  }
  // A loading stall upsets the balance of ticks, flips and swaps, so such a window is not
  // compared.
  if (w.loading_stalls == 0 && w.gameplay_swaps >= 5) {
    const int64_t d = static_cast<int64_t>(w.gameplay_frames) - static_cast<int64_t>(w.gameplay_swaps);
    // With 60 gameplay swaps, 64 gameplay frames differ by 4 and are reported; 57 differ by 3 and
    // pass.
    if (static_cast<uint64_t>(std::llabs(d)) > Tolerance(w.gameplay_swaps)) {
      reasons.push_back("world_ticks_vs_swaps world=" + Int(w.gameplay_frames) + " swaps=" + Int(w.gameplay_swaps) +
                        (d > 0 ? " multiple_world_ticks_per_render" : " renders_without_world_tick") + suffix);
    }
    // The smaller count is taken from the larger, since an unsigned difference would wrap around
    // below zero.
    const uint64_t flip_gap = w.flips > w.swaps ? w.flips - w.swaps : w.swaps - w.flips;
    if (flip_gap > Tolerance(w.swaps)) {
      reasons.push_back("flips_vs_swaps flips=" + Int(w.flips) + " swaps=" + Int(w.swaps) + suffix);
    }
  }
  if (!unlimited && w.swaps >= 5) {
    const double fps = elapsed_s > 0 ? static_cast<double>(w.swaps) / elapsed_s : 0.0;
    // With a cap of 60, anything under 54 fps is reported.
    if (fps < 0.9 * cap_fps) {
      reasons.push_back("performance_below_target actual=" + Fixed(fps, 1) + " cap=" + std::to_string(cap_fps) +
                        suffix);
    }
    // More than half of the frames must be late: 11 of 20 is reported, 10 of 20 is not.
    if (w.swaps >= 11 && 2 * w.late > w.swaps) {
      reasons.push_back("limiter_late_majority late=" + Int(w.late) + " frames=" + Int(w.swaps) + suffix);
    }
  }
  if (w.physics_calls != 0 && w.delta.count >= 5) {
    const double P = w.physics_dt.Average();
    if (P > 0) {
      const double D = w.delta.Average();
      // The limit is relative to the frame delta. For an average of 16.67 ms, a physics average
      // between about 13.3 and 20 ms passes.
      if (std::abs(P - D) > 0.2 * D) {
        reasons.push_back("physics_dt_differs avg_physics_ms=" + Fixed(P, 2) + " avg_delta_ms=" + Fixed(D, 2) + suffix);
      }
    }
  }
}

// Compares game seconds G with wall seconds W over the gathered gameplay time. G = 9.9 and W =
// 10.0 differ by 100 ms or 1% and are reported as -100; at W = 10 a difference of 40 ms is only
// 0.4% and passes. The first test also keeps the division away from zero.
void CheckGameTimeDrift(double G, double W, int32_t selected_fps, std::vector<std::string>& reasons) {
  if (W > 5.0 && std::abs(G - W) > 0.02 && std::abs(G / W - 1) > 0.005) {
    reasons.push_back("game_time_drift_ms=" + Fixed((G - W) * 1000.0, 0) +
                      " over 10s selected_fps=" + RateText(selected_fps));
  }
}

void EmitTelemetryReport(int64_t now_ns) {
  TelemetryState& s = Telemetry();
  TelemetryLines lines;
  PacingCounters snapshot;
  int64_t elapsed_ns = 0;
  bool world_recent = false;
  int32_t selected_fps = 0;
  int32_t cap_fps = 0;
  bool unlimited = false;
  bool idle = false;
  {
    std::lock_guard lock(s.telemetry_mutex);
    elapsed_ns = now_ns - s.window_start_ns;
    // The next window opens at the same instant this one closes, so no time falls between them.
    s.window_start_ns = now_ns;
    FollowSelectedFrameRate(lines, now_ns);
    const double world_silence_s = static_cast<double>(now_ns - s.last_world_ns) / 1e9;
    // After 1.5 s without a world tick the anomaly checks are skipped; the mode itself is
    // summarised only after more than 3 s.
    world_recent = s.world_seen && world_silence_s < 1.5;
    bool fold = s.mode_started;
    if (s.mode_started && !world_recent && world_silence_s > 3.0) {
      BuildTelemetrySummaryAt(lines, now_ns);
      // Read again after the summary: if that ended the mode, this window is not folded into its
      // totals.
      fold = s.mode_started;
    }
    // Copy and reset happen under one lock, so an event recorded by another thread lands in
    // exactly one window.
    snapshot = s.window;
    s.window = PacingCounters{};
    if (fold) FoldIntoModeTotals(s.mode_totals, snapshot);
    // A second in which nothing ran writes only the queued summary and mode
    // lines, once the mutex is released.
    idle = snapshot.world == 0 && snapshot.swaps == 0;
    if (!idle) {
      selected_fps = s.selected_fps;
      cap_fps = s.cap_fps;
      unlimited = s.unlimited;
      // Idle seconds do not reach this point, so the ten-second totals gather ten reports with
      // activity, not necessarily ten in a row.
      s.w10_game_s += snapshot.game_time_s;
      s.w10_wall_s += snapshot.wall_time_s;
      s.w10_seconds += 1;
    }
  }
  if (idle) {
    telemetry_format::LogAll(lines);
    return;
  }

  const double elapsed_s = static_cast<double>(elapsed_ns) / 1e9;
  // Divides by the measured length, as a window can run over a second: 90 swaps in 1.5 s are 60
  // fps.
  const double actual_fps = elapsed_s > 0 ? static_cast<double>(snapshot.swaps) / elapsed_s : 0.0;
  const PacingCounters& w = snapshot;

  std::string fps = "[FPS] selected=" + RateText(selected_fps) + " cap=" + std::to_string(cap_fps) +
                    " actual=" + Fixed(actual_fps, 1);
  fps += " loop=" + Int(w.loop) + " engine=" + Int(w.engine) + " world=" + Int(w.world) + " flips=" + Int(w.flips) +
         " swaps=" + Int(w.swaps);
  fps += " engine_present=" + Int(w.engine_present) + " prepare=" + Int(w.prepare) + " d3d_swap=" + Int(w.d3d_swap);
  fps += " groups=" + Int(w.group_a) + "/" + Int(w.group_b) + "/" + Int(w.group_c) + "/" + Int(w.group_d) + "/" +
         Int(w.group_e);
  fps += " gameplay_frames=" + Int(w.gameplay_frames);
  lines.push_back(std::move(fps));

  std::string delta = "[DELTA] delta_ms avg=" + Fixed(w.delta.Average(), 2) + " min=" + Fixed(ShownMin(w.delta), 2) +
                      " max=" + Fixed(ShownMax(w.delta), 2);
  delta += " engine_avg=" + Fixed(w.engine_delta.Average(), 2);
  delta += " | frame_ms avg=" + Fixed(w.frame_ms.Average(), 2) +
           " p50=" + Fixed(FramePercentile(w.frame_ms_histogram, w.frame_ms, 0.5), 2) +
           " p95=" + Fixed(FramePercentile(w.frame_ms_histogram, w.frame_ms, 0.95), 2) +
           " p99=" + Fixed(FramePercentile(w.frame_ms_histogram, w.frame_ms, 0.99), 2);
  delta += " max=" + Fixed(ShownMax(w.frame_ms), 1);
  delta += " | <0.5ms=" + Int(w.delta_lt_0_5ms) + " <2.5ms=" + Int(w.delta_lt_2_5ms) +
           " >20ms=" + Int(w.delta_gt_20ms) + " >33.3ms=" + Int(w.delta_gt_33_3ms) + " >50ms=" + Int(w.delta_gt_50ms) +
           " >100ms=" + Int(w.delta_gt_100ms) + " hitches=" + Int(w.hitches) +
           " loading_stalls=" + Int(w.loading_stalls);
  lines.push_back(std::move(delta));

  std::string limiter =
      "[LIMITER] target=" + RateText(selected_fps) + " target_ms=" + Fixed(cap_fps > 0 ? 1000.0 / cap_fps : 0.0, 3);
  limiter += " wait_requested_avg=" + Fixed(w.wait_requested.Average(), 2) +
             " wait_actual_avg=" + Fixed(w.wait_actual.Average(), 2);
  limiter +=
      " overshoot_max_ms=" + Fixed(w.overshoot_max_ms, 2) + " undershoot_max_ms=" + Fixed(w.undershoot_max_ms, 2);
  limiter += " late=" + Int(w.late) + " nowait=" + Int(w.nowait) + " reset=" + Int(w.reset) +
             " rate_changes=" + Int(w.rate_changes);
  lines.push_back(std::move(limiter));

  // Called with the mutex released, because BuildPerfLine takes it.
  if (w.gameplay_frames >= 10) BuildPerfLine(w, actual_fps, cap_fps, unlimited, lines);

  std::string timing = "[TIMING] wall=" + Fixed(w.wall_time_s, 3) + "s game=" + Fixed(w.game_time_s, 3) +
                       "s drift=" + Fixed((w.game_time_s - w.wall_time_s) * 1000.0, 1) +
                       "ms ratio=" + Fixed(w.wall_time_s <= 0 ? 1.0 : w.game_time_s / w.wall_time_s, 5) +
                       " paused_ticks=" + Int(w.paused_ticks);

  std::vector<std::string> reasons;
  if (w.gameplay_frames >= 10 && world_recent) {
    CollectPacingAnomalies(w, elapsed_s, selected_fps, cap_fps, unlimited, reasons);
  }

  {
    std::lock_guard lock(s.telemetry_mutex);
    if (s.w10_seconds >= 10) {
      timing += " | w10 wall=" + Fixed(s.w10_wall_s, 3) + "s game=" + Fixed(s.w10_game_s, 3) +
                "s drift=" + Fixed((s.w10_game_s - s.w10_wall_s) * 1000.0, 1) +
                "ms ratio=" + Fixed(s.w10_wall_s <= 0 ? 1.0 : s.w10_game_s / s.w10_wall_s, 5);
      // May add a reason even when the checks above were skipped, because it judges the gathered
      // seconds and not this window alone.
      CheckGameTimeDrift(s.w10_game_s, s.w10_wall_s, s.selected_fps, reasons);
      // Starting again from zero makes the ten-second spans follow one another without overlap.
      s.w10_game_s = 0.0;
      s.w10_wall_s = 0.0;
      s.w10_seconds = 0;
    }
    if (s.mode_started) {
      // The totals already hold this window if it was folded above.
      const PacingCounters& t = s.mode_totals;
      timing += " | session ratio=" + Fixed(t.wall_time_s <= 0 ? 1.0 : t.game_time_s / t.wall_time_s, 5);
    }
    // Counted only now, when both the window checks and the drift check have added their reasons.
    s.anomalies_reported += reasons.size();
  }
  lines.push_back(std::move(timing));
  for (const std::string& reason : reasons) lines.push_back("[ANOMALY] " + reason);
  // Logged after the last lock is released, as LogAll requires.
  telemetry_format::LogAll(lines);
}

}  // namespace tbx

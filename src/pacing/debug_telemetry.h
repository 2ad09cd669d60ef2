// Frame-loop telemetry in host time: the one telemetry state, the recorders the
// swap path and the limiter call, the title-function overrides that count and
// time the frame loop, the once-a-second pacing report and the per-mode summary.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rex/ppc.h"
#include "title/guest_addresses.h"

namespace tbx {

// Milliseconds unless named otherwise.
struct TimingStat {
  uint64_t count = 0;
  double sum = 0.0;
  double min = 1e300;
  double max = 0.0;

  void Add(double x);
  void Merge(const TimingStat& other);
  double Average() const { return count == 0 ? 0.0 : sum / static_cast<double>(count); }
};

// 0.05 ms buckets; the last one holds every gap of 100 ms or more.
inline constexpr size_t kFrameHistogramBuckets = 2001;
using FrameHistogram = std::array<uint32_t, kFrameHistogramBuckets>;
void AddToHistogram(FrameHistogram& histogram, double gap_ms);
// Frame time at fraction q of the histogram, capped by the largest gap seen.
double FramePercentile(const FrameHistogram& histogram, const TimingStat& frames, double q);

// One window of counters (the one-second window and the per-mode totals).
struct PacingCounters {
  uint64_t loop = 0;
  uint64_t engine = 0;
  uint64_t world = 0;
  uint64_t flips = 0;
  uint64_t swaps = 0;
  uint64_t prepare = 0;
  uint64_t engine_present = 0;
  uint64_t d3d_swap = 0;
  uint64_t group_a = 0;
  uint64_t group_b = 0;
  uint64_t group_c = 0;
  uint64_t group_d = 0;
  uint64_t group_e = 0;
  uint64_t gameplay_frames = 0;
  uint64_t gameplay_swaps = 0;
  TimingStat delta;
  TimingStat engine_delta;
  uint64_t delta_lt_0_5ms = 0;
  uint64_t delta_lt_2_5ms = 0;
  uint64_t delta_gt_20ms = 0;
  uint64_t delta_gt_33_3ms = 0;
  uint64_t delta_gt_50ms = 0;
  uint64_t delta_gt_100ms = 0;
  uint64_t delta_stuck_at_30hz = 0;
  TimingStat frame_ms;
  FrameHistogram frame_ms_histogram{};
  uint64_t late_frames = 0;
  uint64_t hitches = 0;
  uint64_t loading_stalls = 0;
  double stall_ms = 0.0;
  TimingStat world_time;
  TimingStat engine_time;
  TimingStat render_sync_time;
  TimingStat swap_time;
  TimingStat wait_requested;
  TimingStat wait_actual;
  double overshoot_max_ms = 0.0;
  double undershoot_max_ms = 0.0;
  uint64_t late = 0;
  uint64_t nowait = 0;
  uint64_t reset = 0;
  uint64_t rate_changes = 0;
  uint64_t physics_calls = 0;
  TimingStat physics_dt;
  uint64_t step_calls = 0;
  TimingStat step_dt;
  TimingStat substeps;
  uint32_t max_substeps = 0;
  double game_time_s = 0.0;
  double wall_time_s = 0.0;
  uint64_t paused_ticks = 0;
};

// `mode_totals` += `window` as the report folds a second into the mode.
void FoldIntoModeTotals(PacingCounters& totals, const PacingCounters& window);

enum class BottleneckClass : int32_t {
  LIMITER = 0,
  GAME_CPU = 1,
  RENDER_CPU = 2,
  GPU_OR_D3D12 = 3,
  SWAP = 4,
  MIXED = 5,
  UNKNOWN = 6,
};
const char* BottleneckName(BottleneckClass c);

// Everything of the telemetry state but its mutex (so it can be reset whole).
struct TelemetryFields {
  PacingCounters window;
  PacingCounters mode_totals;
  TimingStat mode_frame_ms;
  FrameHistogram mode_frame_ms_histogram{};
  int32_t selected_fps = 60;
  int32_t cap_fps = 60;
  bool unlimited = false;
  bool mode_initialized = false;
  bool mode_started = false;
  int64_t window_start_ns = 0;
  int64_t mode_start_ns = 0;
  int64_t last_world_ns = 0;
  int64_t last_swap_ns = 0;
  bool world_seen = false;
  bool swap_seen = false;
  uint64_t anomalies_reported = 0;
  int32_t last_present_interval = 255;
  double last_physics_dt_ms = 0.0;
  double w10_game_s = 0.0;
  double w10_wall_s = 0.0;
  int32_t w10_seconds = 0;
  int32_t warmup = 0;
  std::array<uint32_t, 7> bottleneck_counts{};
  TimingStat mode_cp_idle_pct;
  TimingStat mode_cp_fence_pct;
  TimingStat mode_unaccounted_ms;
};

struct TelemetryState : TelemetryFields {
  std::mutex telemetry_mutex;  // guards every field
};

// The process-wide telemetry state.
TelemetryState& Telemetry();
// The initial state, with the window opening at `now_ns` (the clock by default).
void ResetTelemetry();
void ResetTelemetryAt(int64_t now_ns);

// Lines built under the telemetry mutex and logged after it is released.
using TelemetryLines = std::vector<std::string>;

namespace debug {
// One info line on the "core" category.
void Log(const std::string& line);
}  // namespace debug

// After each guest swap; `swap_ms` is the kernel call alone.
void RecordSwap(double swap_ms);
void RecordSwapAt(double swap_ms, int64_t now_ns);
// After each limiter decision (milliseconds).
void RecordLimiterWait(double requested, double actual, double overshoot, bool waited, bool reset, bool late);

struct GpuCommandProcessorStats {
  bool valid = false;
  double cp_idle_pct = 0.0;
  double cp_fence_pct = 0.0;
  double cp_draw_ms = 0.0;
  double cp_copy_ms = 0.0;
  double cp_swap_ms = 0.0;
};
// From the graphics plugin's gpu_cp_*_us settings keys.
void ReadGpuCommandProcessorStats(GpuCommandProcessorStats& out, double frames);

// Frame-rate mode. Callers hold the telemetry mutex.
void StartFrameRateMode(TelemetryLines& lines, int64_t now_ns);
void BuildTelemetrySummary(TelemetryLines& lines);
// A first or changed selected rate: ends the running mode (counting a rate
// change), stores the new rate and starts its mode when the world ticked within
// the last second.
void FollowSelectedFrameRate(TelemetryLines& lines, int64_t now_ns);
void BuildTelemetrySummaryAt(TelemetryLines& lines, int64_t now_ns);
// Ends the running mode with its summary lines (shutdown, hard exit).
void LogTelemetrySummary();

// Counts a present-interval call and logs a requested interval not seen last time.
void LogPresentInterval(uint32_t requested, uint32_t patched);

// Closes the one-second window. Main-loop thread; the mutex is not held.
void EmitTelemetryReport(int64_t now_ns);
// The "[PERF]" line of one second, and its class and per-mode statistics.
void BuildPerfLine(const PacingCounters& snapshot, double actual_fps, int32_t cap_fps, bool unlimited,
                   TelemetryLines& lines);
void CollectPacingAnomalies(const PacingCounters& snapshot, double elapsed_s, int32_t selected_fps, int32_t cap_fps,
                            bool unlimited, std::vector<std::string>& reasons);
void CheckGameTimeDrift(double w10_game_s, double w10_wall_s, int32_t selected_fps, std::vector<std::string>& reasons);

// The world tick's accounting after the body ran (times in steady nanoseconds).
struct WorldTickTimes {
  bool readable = false;  // the game-time chain could be followed
  float before = 0.0f;
  float after = 0.0f;
  int64_t t0 = 0;  // around the body
  int64_t t1 = 0;
};
void RecordWorldTick(const WorldTickTimes& tick, int64_t now_ns);

// The sixteen overrides (their guest addresses: title/guest_addresses.h).
void ForceImmediatePresent(rex::PPCContext& ctx, uint8_t* base);
void ZeroTitleRateLimit(rex::PPCContext& ctx, uint8_t* base);
void CountEngineLoop(rex::PPCContext& ctx, uint8_t* base);
void RecordFrameDelta(rex::PPCContext& ctx, uint8_t* base);
void EngineTickHook(rex::PPCContext& ctx, uint8_t* base);
void WorldTickHook(rex::PPCContext& ctx, uint8_t* base);
void TimeRenderSync(rex::PPCContext& ctx, uint8_t* base);
void RecordEngineDelta(rex::PPCContext& ctx, uint8_t* base);
void RecordPhysicsStep(rex::PPCContext& ctx, uint8_t* base);
void CountGroupCall1(rex::PPCContext& ctx, uint8_t* base);
void CountGroupCall2(rex::PPCContext& ctx, uint8_t* base);
void CountGroupCall3(rex::PPCContext& ctx, uint8_t* base);
void CountGroupCall4(rex::PPCContext& ctx, uint8_t* base);
void CountGroupCall5(rex::PPCContext& ctx, uint8_t* base);
void CountEnginePresent(rex::PPCContext& ctx, uint8_t* base);
void CountPrepare(rex::PPCContext& ctx, uint8_t* base);
void CountD3dSwap(rex::PPCContext& ctx, uint8_t* base);

}  // namespace tbx

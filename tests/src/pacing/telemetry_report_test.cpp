// Report, summary, performance line and anomaly texts for injected timings. The
// expected lines are written out from the line formats, not taken from a run.
#include <gtest/gtest.h>

#include "pacing/debug_telemetry.h"
#include "tests/src/pacing/telemetry_test_support.h"

namespace {

using pacing_test::TelemetryFixture;
using tbx::PacingCounters;
using tbx::TelemetryState;

// Report times are injected in nanoseconds, so the tests place events as fractions and multiples
// of this and never wait on a real clock.
constexpr int64_t kSecond = 1'000'000'000;

// A second of play at 60 with every field of the three first lines distinct.
void FillSecond(PacingCounters& w) {
  // The counters differ from each other wherever possible, so a swapped pair of fields in the
  // output would show. loop and swaps are both 60.
  w.loop = 60;
  w.engine = 61;
  w.world = 62;
  w.flips = 63;
  w.swaps = 60;
  w.engine_present = 64;
  w.prepare = 65;
  w.d3d_swap = 66;
  w.group_a = 1;
  w.group_b = 2;
  w.group_c = 3;
  w.group_d = 4;
  w.group_e = 5;
  w.gameplay_frames = 5;
  // Two samples give avg=16.50 with min=16.00 and max=17.00; the separate engine delta gets one
  // sample and so averages 16.00.
  w.delta.Add(16.0);
  w.delta.Add(17.0);
  w.engine_delta.Add(16.0);
  for (int i = 0; i < 40; ++i) {
    // Average and maximum come from the accumulator and the percentiles from the histogram, so
    // each frame time has to be added to both.
    w.frame_ms.Add(16.68);
    tbx::AddToHistogram(w.frame_ms_histogram, 16.68);
  }
  w.delta_lt_2_5ms = 1;
  w.delta_gt_20ms = 2;
  w.delta_gt_33_3ms = 3;
  w.delta_gt_50ms = 4;
  w.delta_gt_100ms = 5;
  w.hitches = 6;
  w.loading_stalls = 7;
  // The pairs average to (10 + 12) / 2 = 11.00 requested and (10.5 + 12.5) / 2 = 11.50 actual.
  w.wait_requested.Add(10.0);
  w.wait_requested.Add(12.0);
  w.wait_actual.Add(10.5);
  w.wait_actual.Add(12.5);
  w.overshoot_max_ms = 0.25;
  w.undershoot_max_ms = 0.1;
  w.late = 3;
  w.nowait = 4;
  w.reset = 1;
  // Game time runs 1 ms ahead over half a second: drift=1.0ms and ratio 0.501 / 0.5 = 1.00200.
  w.wall_time_s = 0.5;
  w.game_time_s = 0.501;
  w.paused_ticks = 2;
}

// Expected text when the rate and render settings are at the values the fixture starts with. A
// change to those defaults has to be matched here.
const char* kModeLine60 =
    "[FPS-MODE] selected=60 original_console_rate=no limiter=on effective_cap=60 "
    "present_interval=IMMEDIATE(requested TWO) vsync=on render=1280x720 internal=100% msaa=2x";
const char* kRenderLine = "[RENDER-CONFIG] output=1280x720 guest=1280x720 internal=1280x720 scale=100%";

class TelemetryReportTest : public TelemetryFixture {};

TEST_F(TelemetryReportTest, FirstReportStartsModeAndWritesAllLines) {
  Edit([](TelemetryState& s) {
    // A world tick half a second before the report makes play count as running, so this report
    // starts the mode and puts the two mode lines ahead of the four lines for the second.
    s.world_seen = true;
    s.last_world_ns = kSecond / 2;
    FillSecond(s.window);
  });
  tbx::EmitTelemetryReport(kSecond);
  std::vector<std::string> expected = {
      kModeLine60,
      kRenderLine,
      "[FPS] selected=60 cap=60 actual=60.0 loop=60 engine=61 world=62 flips=63 swaps=60 engine_present=64 "
      "prepare=65 d3d_swap=66 groups=1/2/3/4/5 gameplay_frames=5",
      "[DELTA] delta_ms avg=16.50 min=16.00 max=17.00 engine_avg=16.00 | frame_ms avg=16.68 p50=16.68 p95=16.68 "
      "p99=16.68 max=16.7 | <0.5ms=0 <2.5ms=1 >20ms=2 >33.3ms=3 >50ms=4 >100ms=5 hitches=6 loading_stalls=7",
      "[LIMITER] target=60 target_ms=16.667 wait_requested_avg=11.00 wait_actual_avg=11.50 overshoot_max_ms=0.25 "
      "undershoot_max_ms=0.10 late=3 nowait=4 reset=1 rate_changes=0",
      "[TIMING] wall=0.500s game=0.501s drift=1.0ms ratio=1.00200 paused_ticks=2 | session ratio=1.00200",
  };
  EXPECT_EQ(Logged(), expected);
  Edit([](TelemetryState& s) {
    EXPECT_TRUE(s.mode_started);
    // The report adds the finished window to the mode totals and then clears it. The next window
    // begins at the report time, so elapsed time is measured from report to report.
    EXPECT_EQ(s.mode_totals.swaps, 60u);  // folded
    EXPECT_EQ(s.window.swaps, 0u);        // cleared
    EXPECT_EQ(s.window_start_ns, kSecond);
  });
}

TEST_F(TelemetryReportTest, EmptySecondWritesNothingAndEmptyHistogramPrintsZeros) {
  tbx::EmitTelemetryReport(kSecond);
  EXPECT_TRUE(Logged().empty());

  // One counted world tick is enough to make the second non-empty. world_seen stays false, so the
  // window counter alone does not start a mode.
  Edit([](TelemetryState& s) { s.window.world = 1; });
  tbx::EmitTelemetryReport(2 * kSecond);
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 4u);  // no world tick was seen: no mode lines
  EXPECT_EQ(lines[1],
            "[DELTA] delta_ms avg=0.00 min=0.00 max=0.00 engine_avg=0.00 | frame_ms avg=0.00 p50=0.00 p95=0.00 "
            "p99=0.00 max=0.0 | <0.5ms=0 <2.5ms=0 >20ms=0 >33.3ms=0 >50ms=0 >100ms=0 hitches=0 loading_stalls=0");
  // With no wall time the ratio prints as 1.00000 instead of dividing by zero. The session part is
  // absent because no mode is running.
  EXPECT_EQ(lines[3], "[TIMING] wall=0.000s game=0.000s drift=0.0ms ratio=1.00000 paused_ticks=0");
}

TEST_F(TelemetryReportTest, UnlimitedAndUnlistedRates) {
  // A selection of 0 means unlimited, which still works against a cap of 300. The limiter line
  // therefore prints 1000 / 300 = 3.333 ms as its target.
  rex::cvar::SetFlagByName("tbx_frame_rate", "0");
  Edit([](TelemetryState& s) {
    s.world_seen = true;
    s.last_world_ns = kSecond / 2;
    s.window.swaps = 300;
  });
  tbx::EmitTelemetryReport(kSecond);
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "[FPS-MODE] selected=unlimited original_console_rate=no limiter=off effective_cap=300 safety_cap=300 "
            "reason=UE3 delta safety margin present_interval=IMMEDIATE(requested TWO) vsync=on render=1280x720 "
            "internal=100% msaa=2x");
  EXPECT_EQ(lines[2].rfind("[FPS] selected=unlimited cap=300 actual=300.0 ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[4].rfind("[LIMITER] target=unlimited target_ms=3.333 ", 0), 0u) << lines[4];

  // 75 is not an allowed value: it acts as 60 and, with the mode at 60, changes nothing.
  pacing_test::TelemetryFixture::TearDown();
  // Running the fixture's teardown and setup by hand gives the second half of the test fresh
  // telemetry and an empty log.
  SetUp();
  rex::cvar::SetFlagByName("tbx_frame_rate", "75");
  Edit([](TelemetryState& s) {
    // Marking the mode as already started keeps the two mode lines away, which leaves the four
    // lines of the second. Had 75 counted as a new rate, a summary and new mode lines would appear
    // as well.
    s.mode_initialized = true;
    s.mode_started = true;
    s.world_seen = true;
    s.last_world_ns = kSecond / 2;
    s.window.swaps = 60;
  });
  tbx::EmitTelemetryReport(kSecond);
  lines = Logged();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("[FPS] selected=60 cap=60 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[2].find(" rate_changes=0"), std::string::npos) << lines[2];
}

TEST_F(TelemetryReportTest, RateChangeDuringPlayEndsModeBeforeTheSecondsLines) {
  Edit([](TelemetryState& s) {
    s.world_seen = true;
    s.last_world_ns = kSecond / 2;
    s.window.swaps = 60;
  });
  // The first report starts the mode at 60 and folds in 60 swaps. Its lines are forgotten so that
  // the later indexes count from the rate change.
  tbx::EmitTelemetryReport(kSecond);
  ForgetLogged();
  rex::cvar::SetFlagByName("tbx_frame_rate", "120");
  Edit([](TelemetryState& s) {
    s.last_world_ns = kSecond + kSecond / 2;
    s.window.swaps = 120;
  });
  tbx::EmitTelemetryReport(2 * kSecond);
  auto lines = Logged();
  // Two summary lines for the old rate, two mode lines for the new one and four lines for the
  // second. The 120 swaps belong to the new rate, which is why the old summary still says
  // frames=60.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].rfind("[FPS-SUMMARY] selected=60 duration=1.0s frames=60 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[PERF-SUMMARY] selected=60 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("[FPS-MODE] selected=120 ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("[RENDER-CONFIG] ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("[FPS] selected=120 cap=120 actual=120.0 ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[6].rfind("[LIMITER] target=120 target_ms=8.333 ", 0), 0u) << lines[6];
  EXPECT_NE(lines[6].find(" rate_changes=1"), std::string::npos) << lines[6];
}

TEST_F(TelemetryReportTest, SilentWorldKeepsModeUpToThreeSeconds) {
  Edit([](TelemetryState& s) {
    s.world_seen = true;
    s.last_world_ns = kSecond / 2;
    s.window.swaps = 60;
  });
  tbx::EmitTelemetryReport(kSecond);
  // 2 s of silence: still folded, no summary.
  Edit([](TelemetryState& s) { s.window.swaps = 10; });
  // The report is at 2.5 s and the last world tick was at 0.5 s, so the silence is exactly 2 s.
  // The totals grow from 60 to 70 swaps.
  tbx::EmitTelemetryReport(kSecond / 2 + 2 * kSecond);
  Edit([](TelemetryState& s) {
    EXPECT_TRUE(s.mode_started);
    EXPECT_EQ(s.mode_totals.swaps, 70u);
  });
  ForgetLogged();
  // 3.5 s: the summary ends the mode and that window is not folded.
  Edit([](TelemetryState& s) { s.window.swaps = 5; });
  tbx::EmitTelemetryReport(4 * kSecond);
  auto lines = Logged();
  ASSERT_GE(lines.size(), 2u);
  // Duration runs from the report that started the mode at 1 s to the one that ends it at 4 s. The
  // 70 frames are 60 + 10; the last 5 swaps are left out.
  EXPECT_EQ(lines[0].rfind("[FPS-SUMMARY] selected=60 duration=3.0s frames=70 ", 0), 0u) << lines[0];
  // The mode has already ended when the timing line is built, so the session ratio is dropped from
  // it.
  EXPECT_EQ(lines.back().find(" | session ratio="), std::string::npos) << lines.back();
  Edit([](TelemetryState& s) {
    EXPECT_FALSE(s.mode_started);
    EXPECT_EQ(s.mode_totals.swaps, 70u);
  });
}

TEST_F(TelemetryReportTest, TenSecondDriftWindowAndAnomalyLines) {
  Edit([](TelemetryState& s) {
    // Starting the mode by hand lets the loop go straight to the drift window, without mode lines
    // in its first second.
    s.mode_initialized = true;
    s.mode_started = true;
    s.world_seen = true;
  });
  for (int second = 1; second <= 11; ++second) {
    // Each pass looks only at the lines of its own second.
    ForgetLogged();
    Edit([second](TelemetryState& s) {
      // The tick is 0.1 s old at every report, so the world stays recent and anomalies may be
      // written. Swaps, flips and gameplay counts all match, which leaves drift as the only
      // possible reason.
      s.last_world_ns = second * kSecond - kSecond / 10;
      s.window.swaps = 60;
      s.window.flips = 60;
      s.window.gameplay_frames = 60;
      s.window.gameplay_swaps = 60;
      s.window.wall_time_s = 1.0;
      // Each second gains 6 ms. Ten of them make 60 ms over a wall time of 10 s, which is
      // reported, while the ratio stays at 1.00600.
      s.window.game_time_s = 1.006;
      s.window.frame_ms.Add(16.67);
    });
    tbx::EmitTelemetryReport(second * kSecond);
    auto lines = Logged();
    ASSERT_FALSE(lines.empty());
    // The w10 part appears once the window is full and then starts over: second 11 has neither the
    // w10 part nor a repeated anomaly.
    const bool has_w10 = second == 10;
    std::string timing;
    std::vector<std::string> anomalies;
    for (const auto& line : lines) {
      if (line.rfind("[TIMING] ", 0) == 0) timing = line;
      if (line.rfind("[ANOMALY] ", 0) == 0) anomalies.push_back(line);
    }
    if (has_w10) {
      EXPECT_EQ(timing,
                "[TIMING] wall=1.000s game=1.006s drift=6.0ms ratio=1.00600 paused_ticks=0 | w10 wall=10.000s "
                "game=10.060s drift=60.0ms ratio=1.00600 | session ratio=1.00600");
      EXPECT_EQ(anomalies, std::vector<std::string>{"[ANOMALY] game_time_drift_ms=60 over 10s selected_fps=60"});
    } else {
      EXPECT_EQ(timing.find(" | w10 wall="), std::string::npos) << second << ": " << timing;
      EXPECT_TRUE(anomalies.empty()) << second;
    }
  }
  Edit([](TelemetryState& s) { EXPECT_EQ(s.anomalies_reported, 1u); });
}

TEST_F(TelemetryReportTest, AnomaliesAndPerfOnlyWithTenGameplayFramesAndRecentWorld) {
  auto run = [this](uint64_t gameplay_frames, int64_t world_age_ns) {
    // Setup runs again for every call, so counters and log lines of one call do not reach the
    // next.
    SetUp();
    Edit([&](TelemetryState& s) {
      s.mode_initialized = true;
      s.mode_started = true;
      s.world_seen = true;
      // The age is counted back from the report at 1 s. The last call uses 2 s, which puts the
      // tick before time zero; only the difference matters.
      s.last_world_ns = kSecond - world_age_ns;
      s.window.swaps = 30;  // far below 60: performance_below_target
      s.window.gameplay_frames = gameplay_frames;
      s.window.frame_ms.Add(33.0);
    });
    tbx::EmitTelemetryReport(kSecond);
    int perf = 0, anomaly = 0;
    for (const auto& line : Logged()) {
      perf += line.rfind("[PERF] ", 0) == 0;
      anomaly += line.rfind("[ANOMALY] ", 0) == 0;
    }
    return std::pair{perf, anomaly};
  };
  // Ten gameplay frames with a recent tick give both lines, nine give neither. With a tick 2 s old
  // the performance line is still written but the anomaly is held back. The extra parentheses keep
  // the commas in the braces from splitting the macro arguments.
  EXPECT_EQ(run(10, kSecond / 10), (std::pair{1, 1}));
  EXPECT_EQ(run(9, kSecond / 10), (std::pair{0, 0}));
  EXPECT_EQ(run(10, 2 * kSecond), (std::pair{1, 0}));
}

// ---- performance line ----

struct PerfCase {
  const char* name;
  double fps;
  int32_t cap;
  bool unlimited;
  // Millisecond samples, one per row, that go into frame_ms, world_time, engine_time,
  // render_sync_time and swap_time in this order.
  double F, W, E, R, S;
  const char* idle_us;  // nullptr: no GPU keys
  const char* fence_us;
  const char* expected;
};

TEST_F(TelemetryReportTest, PerfLineClassesAndFields) {
  // Render time is E - W, and unaccounted time is F - E - R as no row has a limiter wait: the
  // first row gives 13 - 12 = 1 and 20 - 13 - 2 = 5. S is not subtracted. Both results stop at 0,
  // as "clamped" shows with 4 - 6 and 10 - 4 - 7. Game time at 60% of the frame (12 of 20) is
  // GAME_CPU, while 55% (11 of 20) is MIXED. Reaching 95% of the cap is already LIMITER: 57 of 60
  // and 285 of 300.
  const PerfCase cases[] = {
      {"game", 50, 60, false, 20, 12, 13, 2, 1, nullptr, nullptr,
       "[PERF] fps=50 target=60 internal=100% cpu_game_ms=12.00 cpu_render_ms=1.00 render_sync_ms=2.00 "
       "gpu_or_submit_ms=n/a swap_ms=1.00 limiter_wait_ms=0.00 unaccounted_ms=5.00 cp_idle_pct=n/a "
       "cp_fence_pct=n/a cp_draw_ms=n/a cp_copy_ms=n/a cp_swap_ms=n/a bottleneck=GAME_CPU"},
      {"mixed", 50, 60, false, 20, 11, 12, 0, 9, nullptr, nullptr,
       "[PERF] fps=50 target=60 internal=100% cpu_game_ms=11.00 cpu_render_ms=1.00 render_sync_ms=0.00 "
       "gpu_or_submit_ms=n/a swap_ms=9.00 limiter_wait_ms=0.00 unaccounted_ms=8.00 cp_idle_pct=n/a "
       "cp_fence_pct=n/a cp_draw_ms=n/a cp_copy_ms=n/a cp_swap_ms=n/a bottleneck=MIXED"},
      {"gpu", 50, 60, false, 20, 5, 6, 9, 1, "100000", "50000",
       "[PERF] fps=50 target=60 internal=100% cpu_game_ms=5.00 cpu_render_ms=1.00 render_sync_ms=9.00 "
       "gpu_or_submit_ms=1.00 swap_ms=1.00 limiter_wait_ms=0.00 unaccounted_ms=5.00 cp_idle_pct=10.0 "
       "cp_fence_pct=5.0 cp_draw_ms=2.00 cp_copy_ms=0.00 cp_swap_ms=0.50 bottleneck=GPU_OR_D3D12"},
      {"limiter tie", 57, 60, false, 17.5, 2, 3, 0, 1, nullptr, nullptr,
       "[PERF] fps=57 target=60 internal=100% cpu_game_ms=2.00 cpu_render_ms=1.00 render_sync_ms=0.00 "
       "gpu_or_submit_ms=n/a swap_ms=1.00 limiter_wait_ms=0.00 unaccounted_ms=14.50 cp_idle_pct=n/a "
       "cp_fence_pct=n/a cp_draw_ms=n/a cp_copy_ms=n/a cp_swap_ms=n/a bottleneck=LIMITER"},
      {"unlimited at 285", 285, 300, true, 3.5, 1, 2, 0, 0.5, nullptr, nullptr,
       "[PERF] fps=285 target=unlimited internal=100% cpu_game_ms=1.00 cpu_render_ms=1.00 render_sync_ms=0.00 "
       "gpu_or_submit_ms=n/a swap_ms=0.50 limiter_wait_ms=0.00 unaccounted_ms=1.50 cp_idle_pct=n/a "
       "cp_fence_pct=n/a cp_draw_ms=n/a cp_copy_ms=n/a cp_swap_ms=n/a bottleneck=LIMITER"},
      {"fence 30 alone", 50, 60, false, 20, 5, 6, 0, 1, "500000", "300000",
       "[PERF] fps=50 target=60 internal=100% cpu_game_ms=5.00 cpu_render_ms=1.00 render_sync_ms=0.00 "
       "gpu_or_submit_ms=6.00 swap_ms=1.00 limiter_wait_ms=0.00 unaccounted_ms=14.00 cp_idle_pct=50.0 "
       "cp_fence_pct=30.0 cp_draw_ms=2.00 cp_copy_ms=0.00 cp_swap_ms=0.50 bottleneck=GPU_OR_D3D12"},
      {"clamped", 50, 60, false, 10, 6, 4, 7, 1, nullptr, nullptr,
       "[PERF] fps=50 target=60 internal=100% cpu_game_ms=6.00 cpu_render_ms=0.00 render_sync_ms=7.00 "
       "gpu_or_submit_ms=n/a swap_ms=1.00 limiter_wait_ms=0.00 unaccounted_ms=0.00 cp_idle_pct=n/a "
       "cp_fence_pct=n/a cp_draw_ms=n/a cp_copy_ms=n/a cp_swap_ms=n/a bottleneck=GAME_CPU"},
      {"no frames", 0, 60, false, 0, 0, 0, 0, 0, nullptr, nullptr,
       "[PERF] fps=0 target=60 internal=100% cpu_game_ms=0.00 cpu_render_ms=0.00 render_sync_ms=0.00 "
       "gpu_or_submit_ms=n/a swap_ms=0.00 limiter_wait_ms=0.00 unaccounted_ms=0.00 cp_idle_pct=n/a "
       "cp_fence_pct=n/a cp_draw_ms=n/a cp_copy_ms=n/a cp_swap_ms=n/a bottleneck=UNKNOWN"},
  };
  for (const auto& c : cases) {
    // The keys are global flags, so values from an earlier row would otherwise turn the expected
    // n/a fields into numbers.
    pacing_test::ClearGpuKeys();
    if (c.idle_us) {
      rex::cvar::SetFlagByName("gpu_cp_idle_us", c.idle_us);
      rex::cvar::SetFlagByName("gpu_cp_fence_us", c.fence_us);
      // Microseconds for the whole second, shown per swap: 100000 / 50 swaps is 2.00 ms and 25000
      // / 50 is 0.50 ms. The copy time is not set and prints 0.00. The idle and fence keys print
      // as shares of a second, so 100000 is 10.0%.
      rex::cvar::SetFlagByName("gpu_cp_draw_us", "100000");
      rex::cvar::SetFlagByName("gpu_cp_swap_us", "25000");
    }
    PacingCounters w;
    w.swaps = 50;
    // The "no frames" row adds no frame sample at all, which is the case that has to come out as
    // UNKNOWN.
    if (c.F > 0) w.frame_ms.Add(c.F);
    w.world_time.Add(c.W);
    w.engine_time.Add(c.E);
    w.render_sync_time.Add(c.R);
    w.swap_time.Add(c.S);
    tbx::TelemetryLines lines;
    tbx::BuildPerfLine(w, c.fps, c.cap, c.unlimited, lines);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.expected) << c.name;
  }
  // Building a line also updates the shared mode statistics, so the eight rows leave a tally:
  // "game" and "clamped" count as GAME_CPU, and the two rows with GPU keys as GPU_OR_D3D12.
  Edit([](TelemetryState& s) {
    using C = tbx::BottleneckClass;
    EXPECT_EQ(s.bottleneck_counts[static_cast<int>(C::GAME_CPU)], 2u);
    EXPECT_EQ(s.bottleneck_counts[static_cast<int>(C::MIXED)], 1u);
    EXPECT_EQ(s.bottleneck_counts[static_cast<int>(C::GPU_OR_D3D12)], 2u);
    EXPECT_EQ(s.bottleneck_counts[static_cast<int>(C::LIMITER)], 2u);
    EXPECT_EQ(s.bottleneck_counts[static_cast<int>(C::UNKNOWN)], 1u);
    EXPECT_EQ(s.mode_cp_idle_pct.count, 2u);  // only seconds with GPU keys
    // 5.0 from the "gpu" row plus 30.0 from "fence 30 alone".
    EXPECT_DOUBLE_EQ(s.mode_cp_fence_pct.sum, 35.0);
    // Every row adds a sample, even at zero: "clamped" and "no frames" count here but add nothing
    // to the sum below.
    EXPECT_EQ(s.mode_unaccounted_ms.count, 8u);
    EXPECT_DOUBLE_EQ(s.mode_unaccounted_ms.sum, 5 + 8 + 5 + 14.5 + 1.5 + 14);
  });
}

TEST_F(TelemetryReportTest, PerfLineRenderScaleAndNoSwapDivision) {
  rex::cvar::SetFlagByName("tbx_internal_render_scale", "75");
  rex::cvar::SetFlagByName("gpu_cp_idle_us", "100000");
  rex::cvar::SetFlagByName("gpu_cp_fence_us", "50000");
  rex::cvar::SetFlagByName("gpu_cp_draw_us", "100000");
  // The GPU keys are set but there is no swap to divide by, so the per-swap times must print 0.00
  // and not a non-finite value.
  PacingCounters w;  // no swaps in the second
  w.frame_ms.Add(20);
  tbx::TelemetryLines lines;
  tbx::BuildPerfLine(w, 50, 60, false, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" internal=75% cpu_game_ms="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" cp_draw_ms=0.00 cp_copy_ms=0.00 cp_swap_ms=0.00 "), std::string::npos) << lines[0];
  // 60 is not an accepted scale. The line falls back to 100 and does not stay at the earlier 75.
  rex::cvar::SetFlagByName("tbx_internal_render_scale", "60");
  lines.clear();
  tbx::BuildPerfLine(w, 50, 60, false, lines);
  EXPECT_NE(lines[0].find(" internal=100% cpu_game_ms="), std::string::npos) << lines[0];
}

// ---- anomaly checks ----

TEST_F(TelemetryReportTest, AnomalyReasons) {
  struct Case {
    const char* name;
    // A plain function pointer, so a row's lambda cannot capture anything and must set up its
    // whole window itself.
    void (*fill)(PacingCounters&);
    double elapsed;
    int32_t selected;
    bool unlimited;
    std::vector<std::string> expected;
  };
  auto base = [](PacingCounters& w) {
    w.swaps = w.flips = 60;
    w.gameplay_frames = w.gameplay_swaps = 60;
  };
  (void)base;
  const Case cases[] = {
      {"engine floor wins",
       [](PacingCounters& w) {
         // Matching swaps and flips at the full rate keep the other checks quiet, so each row
         // isolates one reason. Rows that leave the gameplay counts at zero do not trigger the
         // world tick comparison.
         w.swaps = w.flips = 60;
         // A delta under 0.5 ms is also under 2.5 ms, so both counters rise together. Only the
         // stricter reason is reported.
         w.delta_lt_0_5ms = 3;
         w.delta_lt_2_5ms = 5;
       },
       1.0,
       60,
       false,
       {"delta_below_engine_floor count=3 selected_fps=60"}},
      {"safe floor",
       [](PacingCounters& w) {
         w.swaps = w.flips = 60;
         w.delta_lt_2_5ms = 5;
       },
       1.0,
       60,
       false,
       {"delta_below_safe_floor count=5 selected_fps=60"}},
      {"stuck at 30",
       [](PacingCounters& w) {
         w.swaps = w.flips = 60;
         for (int i = 0; i < 6; ++i) w.delta.Add(33.3);
         // All six deltas sit at 33.3 ms. The next row has the same share with only five samples
         // and stays silent.
         w.delta_stuck_at_30hz = 6;
       },
       1.0,
       60,
       false,
       {"delta_stuck_at_30hz count=6 selected_fps=60"}},
      {"stuck needs six",
       [](PacingCounters& w) {
         w.swaps = w.flips = 60;
         for (int i = 0; i < 5; ++i) w.delta.Add(33.3);
         w.delta_stuck_at_30hz = 5;
       },
       1.0,
       60,
       false,
       {}},
      {"stuck at selected 30",
       [](PacingCounters& w) {
         w.swaps = w.flips = 30;
         // At a selected rate of 30 a delta of 33.3 ms is what the game should have, so the check
         // does not apply.
         for (int i = 0; i < 30; ++i) w.delta.Add(33.3);
         w.delta_stuck_at_30hz = 30;
       },
       1.0,
       30,
       false,
       {}},
      {"world ahead",
       [](PacingCounters& w) {
         w.swaps = w.flips = 60;
         w.gameplay_swaps = 40;
         // Three extra ticks on 40 swaps are 7.5% and get reported. The next row is 5 short of
         // 100, exactly 5%, and passes.
         w.gameplay_frames = 43;
       },
       1.0,
       60,
       false,
       {"world_ticks_vs_swaps world=43 swaps=40 multiple_world_ticks_per_render selected_fps=60"}},
      {"within tolerance",
       [](PacingCounters& w) {
         w.swaps = w.flips = 100;
         w.gameplay_swaps = 100;
         w.gameplay_frames = 95;
       },
       1.0,
       100,
       false,
       {}},
      {"renders without ticks",
       [](PacingCounters& w) {
         w.swaps = w.flips = 60;
         w.gameplay_swaps = 60;
         w.gameplay_frames = 50;
       },
       1.0,
       60,
       false,
       {"world_ticks_vs_swaps world=50 swaps=60 renders_without_world_tick selected_fps=60"}},
      {"stall hides balance",
       [](PacingCounters& w) {
         w.swaps = 60;
         w.flips = 30;
         w.gameplay_swaps = 40;
         w.gameplay_frames = 43;
         // The tick counts are those of "world ahead" and the flips those of "flips", yet one
         // loading stall silences both comparisons.
         w.loading_stalls = 1;
       },
       1.0,
       60,
       false,
       {}},
      {"flips",
       [](PacingCounters& w) {
         w.swaps = 60;
         w.flips = 30;
         w.gameplay_swaps = w.gameplay_frames = 60;
       },
       1.0,
       60,
       false,
       {"flips_vs_swaps flips=30 swaps=60 selected_fps=60"}},
      {"below target",
       [](PacingCounters& w) { w.swaps = w.flips = 53; },
       1.0,
       60,
       false,
       {"performance_below_target actual=53.0 cap=60 selected_fps=60"}},
      {"at 0.9 target", [](PacingCounters& w) { w.swaps = w.flips = 54; }, 1.0, 60, false, {}},
      {"late needs eleven",
       [](PacingCounters& w) {
         // Eight of ten late is a clear majority, but ten frames are too few to judge. The 0.1 s
         // elapsed time keeps the actual rate at 100, so the target check stays quiet as well.
         w.swaps = w.flips = 10;
         w.late = 8;
       },
       0.1,
       60,
       false,
       {}},
      {"late half",
       [](PacingCounters& w) {
         w.swaps = w.flips = 12;
         // Exactly half is not a majority; the following row reports with 7 of 12. Twelve swaps in
         // 0.2 s are 60 per second, on target.
         w.late = 6;
       },
       0.2,
       60,
       false,
       {}},
      {"late majority",
       [](PacingCounters& w) {
         w.swaps = w.flips = 12;
         w.late = 7;
       },
       0.2,
       60,
       false,
       {"limiter_late_majority late=7 frames=12 selected_fps=60"}},
      {"unlimited skips rate checks",
       [](PacingCounters& w) {
         w.swaps = w.flips = 12;
         // Twelve swaps against a cap of 300, all of them late, would trip the rate and late
         // checks in a limited mode. The delta floors still apply, and here the selection prints
         // as 0, not as "unlimited".
         w.late = 12;
         w.delta_lt_2_5ms = 1;
       },
       1.0,
       0,
       true,
       {"delta_below_safe_floor count=1 selected_fps=0"}},
      {"physics differs",
       [](PacingCounters& w) {
         w.swaps = w.flips = 60;
         w.physics_calls = 5;
         for (int i = 0; i < 5; ++i) {
           // The averages of 25 and 16 ms are 9 ms apart and get reported. The last row has 19
           // against 16, a gap of 3 ms, which is tolerated.
           w.physics_dt.Add(25.0);
           w.delta.Add(16.0);
         }
       },
       1.0,
       60,
       false,
       {"physics_dt_differs avg_physics_ms=25.00 avg_delta_ms=16.00 selected_fps=60"}},
      {"physics close",
       [](PacingCounters& w) {
         w.swaps = w.flips = 60;
         w.physics_calls = 5;
         for (int i = 0; i < 5; ++i) {
           w.physics_dt.Add(19.0);
           w.delta.Add(16.0);
         }
       },
       1.0,
       60,
       false,
       {}},
  };
  for (const auto& c : cases) {
    PacingCounters w;
    c.fill(w);
    std::vector<std::string> reasons;
    // An unlimited selection is 0, which cannot serve as a target, so the cap is passed
    // separately.
    const int32_t cap = c.unlimited ? 300 : c.selected;
    tbx::CollectPacingAnomalies(w, c.elapsed, c.selected, cap, c.unlimited, reasons);
    EXPECT_EQ(reasons, c.expected) << c.name;
  }
}

TEST_F(TelemetryReportTest, GameTimeDrift) {
  struct Case {
    double game, wall;
    int32_t selected;
    const char* expected;  // nullptr: no reason
  };
  // A drift of 30 ms over 10 s is accepted and 60 ms is reported, with its sign kept. In the last
  // row the clocks are a full second apart, but the wall time is too short to be judged. Here a
  // selection of 0 prints as "unlimited".
  const Case cases[] = {
      {10.03, 10.0, 60, nullptr},
      {10.06, 10.0, 60, "game_time_drift_ms=60 over 10s selected_fps=60"},
      {9.94, 10.0, 60, "game_time_drift_ms=-60 over 10s selected_fps=60"},
      {10.06, 10.0, 0, "game_time_drift_ms=60 over 10s selected_fps=unlimited"},
      {4.0, 5.0, 60, nullptr},  // wall must exceed 5 s
  };
  for (const auto& c : cases) {
    std::vector<std::string> reasons;
    tbx::CheckGameTimeDrift(c.game, c.wall, c.selected, reasons);
    if (c.expected) {
      EXPECT_EQ(reasons, std::vector<std::string>{c.expected}) << c.game;
    } else {
      EXPECT_TRUE(reasons.empty()) << c.game;
    }
  }
}

// ---- summary ----

void FillMode(TelemetryState& s) {
  // The baseline is a mode that passes both verdicts: 540 gameplay frames in 9.0 s of wall time
  // are 60.00 per second, and game time equals wall time.
  s.mode_started = true;
  // With the summary built at 10 s this gives duration=10.0s, and 600 swaps over it make
  // avg_fps=60.00.
  s.mode_start_ns = 0;
  PacingCounters& t = s.mode_totals;
  t.swaps = 600;
  t.gameplay_frames = 540;
  t.gameplay_swaps = 540;
  t.wall_time_s = 9.0;
  t.game_time_s = 9.0;
  t.loading_stalls = 1;
  t.stall_ms = 350.4;
  // These two are printed under other names: late_frames becomes performance_limited_frames=2,
  // while late becomes late_frames=3.
  t.late_frames = 2;
  t.late = 3;
  t.physics_calls = 540;
  t.world_time.Add(4.0);
  // The summary prints render_cpu_ms as 6.5 - 4.0 = 2.50.
  t.engine_time.Add(6.5);
  t.render_sync_time.Add(1.25);
  t.swap_time.Add(0.5);
  for (int i = 0; i < 600; ++i) {
    s.mode_frame_ms.Add(16.68);
    tbx::AddToHistogram(s.mode_frame_ms_histogram, 16.68);
  }
  s.mode_cp_idle_pct.Add(40.0);
  s.mode_cp_fence_pct.Add(5.0);
  s.mode_unaccounted_ms.Add(3.0);
  // The slots follow the order of bottleneck_seconds in the summary: 8 for LIMITER, 1 for GAME_CPU
  // and 1 for MIXED.
  s.bottleneck_counts = {8, 1, 0, 0, 0, 1, 0};
}

TEST_F(TelemetryReportTest, SummaryLinesOfAPassingMode) {
  Edit([](TelemetryState& s) { FillMode(s); });
  tbx::TelemetryLines lines;
  // The builder is given only the output list and the time; it reads the shared state that
  // FillMode has just written.
  Edit([&](TelemetryState&) { tbx::BuildTelemetrySummaryAt(lines, 10 * kSecond); });
  std::vector<std::string> expected = {
      "[FPS-SUMMARY] selected=60 duration=10.0s frames=600 avg_fps=60.00 gameplay_frames=540 gameplay_fps=60.00 "
      "gameplay_ratio=1.00000 gameplay_drift_ms=0.0 frame_p95_ms=16.68 frame_p99_ms=16.68 stalls=0 loading_stalls=1 "
      "loading_stall_ms=350 performance_limited_frames=2 delta<2.5ms=0 late_frames=3 physics_updates=540 anomalies=0 "
      "timing_result=PASS performance_result=PASS",
      "[PERF-SUMMARY] selected=60 internal=100% render=1x gameplay_fps=60.00 game_cpu_ms=4.00 render_cpu_ms=2.50 "
      "render_sync_ms=1.25 swap_ms=0.50 cp_idle_pct=40.0 cp_fence_pct=5.0 unaccounted_ms=3.00 "
      "bottleneck_seconds=LIMITER:8,GAME_CPU:1,RENDER_CPU:0,GPU_OR_D3D12:0,SWAP:0,MIXED:1,UNKNOWN:0",
  };
  EXPECT_EQ(lines, expected);
  // Once per mode.
  lines.clear();
  // Building the summary ends the mode, so a second request one second later finds nothing to
  // report.
  Edit([&](TelemetryState&) { tbx::BuildTelemetrySummaryAt(lines, 11 * kSecond); });
  EXPECT_TRUE(lines.empty());
}

// Cuts the line down to its verdicts. A line without a timing result makes substr throw
// std::out_of_range, so a format change fails loudly.
std::string ResultPart(const std::string& line) { return line.substr(line.find(" timing_result=")); }

TEST_F(TelemetryReportTest, SummaryVerdicts) {
  struct Case {
    const char* name;
    void (*edit)(TelemetryState&);
    const char* results;
  };
  // Each row edits the passing baseline. Failing reasons are joined with "+" and push warnings out
  // of the text. The first row has 59 gameplay frames, too few for either verdict, while the 90
  // frames of a later row are enough.
  const Case cases[] = {
      {"too few frames", [](TelemetryState& s) { s.mode_totals.gameplay_frames = 59; },
       " timing_result=INSUFFICIENT timing_reason=not_enough_gameplay_frames performance_result=INSUFFICIENT "
       "reason=not_enough_gameplay_frames"},
      {"unlimited",
       [](TelemetryState& s) {
         // The three fields describe one selection and have to change together. The hitches would
         // be a warning in a limited mode, but here performance is only informational.
         s.selected_fps = 0;
         s.cap_fps = 300;
         s.unlimited = true;
         s.mode_totals.hitches = 4;
       },
       " timing_result=PASS performance_result=INFO reason=unlimited_reports_achieved_fps_only"},
      {"fail hides warn",
       [](TelemetryState& s) {
         s.mode_totals.delta_lt_0_5ms = 1;
         // The nine short deltas and the two anomalies would each give a warning, but the failure
         // is the only reason printed.
         s.mode_totals.delta_lt_2_5ms = 9;
         s.anomalies_reported = 2;
       },
       " timing_result=FAIL timing_reason=delta_below_engine_floor performance_result=PASS"},
      {"two fails",
       [](TelemetryState& s) {
         // 9.5 s of game time in 9.0 s is about 5.6% off and fails. The "warnings" row uses 9.09
         // s, 1% off, which is only small_drift.
         s.mode_totals.game_time_s = 9.5;
         s.mode_totals.delta_lt_0_5ms = 1;
       },
       " timing_result=FAIL timing_reason=game_time_off_real_time+delta_below_engine_floor performance_result=PASS"},
      {"stuck and unfollowed",
       [](TelemetryState& s) {
         for (int i = 0; i < 31; ++i) s.mode_totals.delta.Add(33.3);
         s.mode_totals.delta_stuck_at_30hz = 31;
         // The 540 gameplay frames now stand against 480 swaps, 12.5% too many, so the world no
         // longer follows the renders.
         s.mode_totals.gameplay_swaps = 480;
       },
       " timing_result=FAIL timing_reason=delta_stuck_at_30hz+world_ticks_not_following_renders "
       "performance_result=PASS"},
      {"warnings",
       [](TelemetryState& s) {
         s.mode_totals.game_time_s = 9.09;
         s.mode_totals.delta_lt_2_5ms = 6;
         s.anomalies_reported = 1;
       },
       " timing_result=WARN timing_reason=small_drift+deltas_under_safe_floor+anomalies_reported "
       "performance_result=PASS"},
      {"short wall has no drift check",
       [](TelemetryState& s) {
         // Game time is 20% ahead here, but 1.5 s of wall time is too short for the comparison.
         // The 90 frames keep the rate at 60.
         s.mode_totals.wall_time_s = 1.5;
         s.mode_totals.game_time_s = 1.8;
         s.mode_totals.gameplay_frames = 90;
         s.mode_totals.gameplay_swaps = 90;
       },
       " timing_result=PASS performance_result=PASS"},
      {"performance warnings",
       [](TelemetryState& s) {
         // 500 frames in 9.0 s are about 55.6 per second, below what the target needs. The swaps
         // are lowered by the same amount so that the timing verdict stays PASS.
         s.mode_totals.gameplay_frames = 500;
         s.mode_totals.gameplay_swaps = 500;
         s.mode_totals.hitches = 1;
         for (int i = 0; i < 20; ++i) {
           // Twenty slow frames among 620 are about 3.2%, enough to raise the 99th percentile to
           // 40 ms while the 95th stays at 16.68.
           s.mode_frame_ms.Add(40.0);
           tbx::AddToHistogram(s.mode_frame_ms_histogram, 40.0);
         }
       },
       " timing_result=PASS performance_result=WARN reason=target_not_sustained+frame_time_spikes+hitches"},
  };
  for (const auto& c : cases) {
    // Resets the telemetry for each row; otherwise the samples FillMode adds would pile up and the
    // finished mode would carry over.
    SetUp();
    Edit([&](TelemetryState& s) {
      FillMode(s);
      c.edit(s);
    });
    tbx::TelemetryLines lines;
    Edit([&](TelemetryState&) { tbx::BuildTelemetrySummaryAt(lines, 10 * kSecond); });
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(ResultPart(lines[0]), c.results) << c.name;
  }
}

TEST_F(TelemetryReportTest, LogTelemetrySummaryWritesOnceAfterReleasingTheLock) {
  Edit([](TelemetryState& s) { FillMode(s); });
  tbx::LogTelemetrySummary();  // hard exit
  // Both exit paths may ask for the summary. The first call uses up the mode, so the second writes
  // nothing and the log holds two lines in total.
  tbx::LogTelemetrySummary();  // then the shutdown hook
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[FPS-SUMMARY] selected=60 ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("[PERF-SUMMARY] selected=60 ", 0), 0u);
  // The lock is free again (a sink may call back into the telemetry).
  EXPECT_TRUE(tbx::Telemetry().telemetry_mutex.try_lock());
  // The successful try_lock above took the mutex, so it has to be given back before anything else
  // needs it.
  tbx::Telemetry().telemetry_mutex.unlock();
}

}  // namespace

// Telemetry recorders, the mode lines, the world tick's accounting and the
// overrides' effect on the title's registers.
#include <gtest/gtest.h>

#include <atomic>

#include "pacing/debug_telemetry.h"
#include "rex/ppc.h"
#include "tests/src/pacing/telemetry_test_support.h"

namespace tbx {
// Declared here by hand, so it must keep the signature of the real definition. It returns a
// reference, which lets the tests set the focus state themselves.
std::atomic<bool>& InputFocusActive();
}

namespace {

using pacing_test::TelemetryFixture;
using tbx::PacingCounters;
using tbx::TelemetryState;

// Nanoseconds in a millisecond; the recorders take their times in nanoseconds.
constexpr int64_t kMs = 1'000'000;

class DebugTelemetryTest : public TelemetryFixture {};

// Each gap is the distance to the swap before it, so the times must be passed in rising order.
TEST_F(DebugTelemetryTest, SwapGapsHitchesAndLateFrames) {
  // There is no earlier swap to measure from, so this one is counted without a gap.
  tbx::RecordSwapAt(1.0, 1000 * kMs);
  tbx::RecordSwapAt(1.0, 1350 * kMs);  // 350 ms: counted, no gap
  tbx::RecordSwapAt(1.0, 1500 * kMs);  // 150 ms: hitch, last bucket
  Edit([](TelemetryState& s) {
    EXPECT_EQ(s.window.swaps, 3u);
    EXPECT_EQ(s.window.frame_ms.count, 1u);
    EXPECT_EQ(s.window.hitches, 1u);
    // Buckets are 0.05 ms wide, so 150 ms would be bucket 3000; it is put in the last one, 2000.
    EXPECT_EQ(s.window.frame_ms_histogram[2000], 1u);
    EXPECT_EQ(s.mode_frame_ms.count, 1u);
    EXPECT_EQ(s.mode_frame_ms_histogram[2000], 1u);
    EXPECT_EQ(s.window.gameplay_swaps, 0u);  // still warming up
    // Sets the warm-up as finished, so the next swaps count as gameplay.
    s.warmup = 30;
  });
  // At 60 the late threshold is 20.833 ms.
  tbx::RecordSwapAt(2.0, 1500 * kMs + 20'800'000);
  // The gap of 20.9 ms is just over the threshold and the 20.8 ms before it just under, so exactly
  // one of the two is late.
  tbx::RecordSwapAt(3.0, 1500 * kMs + 20'800'000 + 20'900'000);
  Edit([](TelemetryState& s) {
    EXPECT_EQ(s.window.gameplay_swaps, 2u);
    EXPECT_EQ(s.window.late_frames, 1u);
    // Only the two gameplay swaps are summed, 2.0 + 3.0; the three during the warm-up are left
    // out.
    EXPECT_DOUBLE_EQ(s.window.swap_time.sum, 5.0);
    EXPECT_EQ(s.window.frame_ms_histogram[416], 1u);  // 20.8 ms
    s.unlimited = true;
    s.cap_fps = 300;
  });
  tbx::RecordSwapAt(1.0, 1600 * kMs);  // 58 ms, but nothing is late when unlimited
  Edit([](TelemetryState& s) { EXPECT_EQ(s.window.late_frames, 1u); });
}

TEST_F(DebugTelemetryTest, LimiterWaitRecorder) {
  tbx::RecordLimiterWait(0, 0, 0, false, true, true);  // reset counts nothing else
  tbx::RecordLimiterWait(4.0, 4.2, 0.2, true, false, false);
  // Ends 0.1 ms early. The negative overshoot is kept as a positive undershoot and does not lower
  // the overshoot maximum of 0.2.
  tbx::RecordLimiterWait(6.0, 5.9, -0.1, true, false, false);
  // This one call raises both nowait and late, because nothing was waited for and the deadline had
  // passed.
  tbx::RecordLimiterWait(0, 0, 0, false, false, true);
  Edit([](TelemetryState& s) {
    const PacingCounters& w = s.window;
    EXPECT_EQ(w.reset, 1u);
    EXPECT_EQ(w.nowait, 1u);
    EXPECT_EQ(w.late, 1u);
    EXPECT_EQ(w.wait_requested.count, 2u);
    EXPECT_DOUBLE_EQ(w.wait_requested.sum, 10.0);
    EXPECT_DOUBLE_EQ(w.wait_actual.sum, 10.1);
    EXPECT_DOUBLE_EQ(w.overshoot_max_ms, 0.2);
    EXPECT_DOUBLE_EQ(w.undershoot_max_ms, 0.1);
  });
}

TEST_F(DebugTelemetryTest, PercentilesWalkTheHistogram) {
  tbx::FrameHistogram h{};
  tbx::TimingStat t;
  // With no samples the result is 0, not a division by the count.
  EXPECT_EQ(tbx::FramePercentile(h, t, 0.5), 0.0);
  // 10.01 ms falls into bucket 200, which covers 10.00 to 10.05 ms, and a percentile reports the
  // upper edge.
  for (int i = 0; i < 99; ++i) {
    t.Add(10.01);
    tbx::AddToHistogram(h, 10.01);
  }
  t.Add(30.0);
  tbx::AddToHistogram(h, 30.0);
  EXPECT_NEAR(tbx::FramePercentile(h, t, 0.5), 10.05, 1e-9);  // bucket edge below the max
  // 0.99 of 100 samples is the 99th, which is still in the 10 ms bucket; the single 30 ms sample
  // comes after it.
  EXPECT_NEAR(tbx::FramePercentile(h, t, 0.99), 10.05, 1e-9);
  EXPECT_NEAR(tbx::FramePercentile(h, t, 1.0), 30.0, 1e-9);  // capped by the max
}

TEST_F(DebugTelemetryTest, ModeAndRenderLines) {
  struct Case {
    const char* rate;
    const char* scale;
    const char* internal;
    const char* tearing;
    const char* msaa;
    const char* mode;
    const char* render;
  };
  // The internal size is the guest size times the percentage: 2560x1440 at 75% gives 1920x1080. In
  // the second case the guest size is already 1280x720, and the lines report 100% although 60 is
  // set.
  const Case cases[] = {
      {"30", "2", "75", "true", "true",
       "[FPS-MODE] selected=30 original_console_rate=yes limiter=on effective_cap=30 "
       "present_interval=IMMEDIATE(requested TWO) vsync=off(tearing allowed) render=2560x1440 internal=75% "
       "msaa=4x(compat)",
       "[RENDER-CONFIG] output=1280x720 guest=2560x1440 internal=1920x1080 scale=75%"},
      {"144", "1", "60", "false", "false",
       "[FPS-MODE] selected=144 original_console_rate=no limiter=on effective_cap=144 "
       "present_interval=IMMEDIATE(requested TWO) vsync=on render=1280x720 internal=100% msaa=2x",
       "[RENDER-CONFIG] output=1280x720 guest=1280x720 internal=1280x720 scale=100%"},
      {"60", "3", "50", "false", "false",
       "[FPS-MODE] selected=60 original_console_rate=no limiter=on effective_cap=60 "
       "present_interval=IMMEDIATE(requested TWO) vsync=on render=3840x2160 internal=50% msaa=2x",
       "[RENDER-CONFIG] output=1280x720 guest=3840x2160 internal=1920x1080 scale=50%"},
  };
  for (const auto& c : cases) {
    rex::cvar::SetFlagByName("resolution_scale", c.scale);
    rex::cvar::SetFlagByName("tbx_internal_render_scale", c.internal);
    rex::cvar::SetFlagByName("d3d12_allow_variable_refresh_rate_and_tearing", c.tearing);
    rex::cvar::SetFlagByName("tbx_msaa_compatibility", c.msaa);
    tbx::TelemetryLines lines;
    Edit([&](TelemetryState& s) {
      s.selected_fps = std::atoi(c.rate);
      s.cap_fps = s.selected_fps;
      // The totals and counts are given values other than zero, so that the reset by
      // StartFrameRateMode can be seen.
      s.mode_totals.swaps = 5;
      s.anomalies_reported = 3;
      s.bottleneck_counts[2] = 4;
      tbx::StartFrameRateMode(lines, 77);
      EXPECT_TRUE(s.mode_started);
      EXPECT_EQ(s.mode_start_ns, 77);
      EXPECT_EQ(s.mode_totals.swaps, 0u);
      EXPECT_EQ(s.anomalies_reported, 0u);
      EXPECT_EQ(s.bottleneck_counts[2], 0u);
    });
    EXPECT_EQ(lines, (std::vector<std::string>{c.mode, c.render})) << c.rate;
  }
}

// ---- world tick ----

tbx::WorldTickTimes Tick(float before, float after) {
  tbx::WorldTickTimes t;
  t.readable = true;
  t.before = before;
  t.after = after;
  t.t0 = 0;
  t.t1 = 2 * kMs;
  return t;
}

// Follows one mode through its warm-up, a pause, an unreadable tick and two stalls. The steps
// build on each other, since the counters are never cleared between them.
TEST_F(DebugTelemetryTest, WorldTicksWarmUpStallAndGameTime) {
  tbx::InputFocusActive().store(true);
  int64_t now = 10'000 * kMs;
  // Moves the clock first and then records, so step_ms is the wall time since the tick before.
  auto tick = [&](int64_t step_ms, tbx::WorldTickTimes t) {
    now += step_ms * kMs;
    tbx::RecordWorldTick(t, now);
  };
  // The first tick only starts the mode (and the warm-up); the 30th after it is
  // the first gameplay frame.
  tick(0, Tick(1.0f, 1.5f));
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[FPS-MODE] selected=60 ", 0), 0u);
  // Brings the warm-up to 29, one short of the first gameplay frame.
  for (int i = 0; i < 29; ++i) tick(16, Tick(1.0f, 1.5f));
  Edit([](TelemetryState& s) { EXPECT_EQ(s.window.gameplay_frames, 0u); });
  tick(16, Tick(1.0f, 1.5f));  // the first measured gameplay frame
  Edit([](TelemetryState& s) {
    // The starting tick, the 29 of the warm-up and the first gameplay frame: 1 + 29 + 1.
    EXPECT_EQ(s.window.world, 31u);
    EXPECT_EQ(s.window.gameplay_frames, 1u);
    // The half second by which that one tick moved the world's clock; ticks in the warm-up add
    // nothing.
    EXPECT_DOUBLE_EQ(s.window.game_time_s, 0.5);
    EXPECT_NEAR(s.window.wall_time_s, 0.016, 1e-12);
    EXPECT_DOUBLE_EQ(s.window.world_time.sum, 2.0);
  });
  tick(16, Tick(2.0f, 2.0f));       // paused: counted, not a gameplay frame
  tick(16, tbx::WorldTickTimes{});  // unreadable: neither
  Edit([](TelemetryState& s) {
    EXPECT_EQ(s.window.paused_ticks, 1u);
    EXPECT_EQ(s.window.gameplay_frames, 1u);
    // The paused and the unreadable tick are both in the total, which brings 31 to 33.
    EXPECT_EQ(s.window.world, 33u);
  });

  ForgetLogged();
  tick(310, Tick(1.0f, 1.5f));  // a stall
  EXPECT_EQ(Logged(),
            std::vector<std::string>{"[STALL] kind=loading_or_streaming wall_ms=310 cp_fence_pct=n/a focus=active "
                                     "excluded_from_gameplay_timing=yes selected_fps=60"});
  // The stall starts the warm-up over, so these 29 ticks add no gameplay frame and the next one
  // does.
  for (int i = 0; i < 29; ++i) tick(16, Tick(1.0f, 1.5f));
  Edit([](TelemetryState& s) {
    EXPECT_EQ(s.window.loading_stalls, 1u);
    EXPECT_NEAR(s.window.stall_ms, 310.0, 1e-6);
    EXPECT_EQ(s.window.gameplay_frames, 1u);
  });
  tick(16, Tick(1.0f, 1.5f));
  Edit([](TelemetryState& s) { EXPECT_EQ(s.window.gameplay_frames, 2u); });

  // A GPU waiting on fences names the stall so; focus comes from the window host.
  pacing_test::RegisterGpuKeys();
  rex::cvar::SetFlagByName("gpu_cp_idle_us", "10000");
  // 400000 is reported as 40.0 percent. Before the keys were registered the stall line had n/a
  // here and the other kind.
  rex::cvar::SetFlagByName("gpu_cp_fence_us", "400000");
  tbx::InputFocusActive().store(false);
  ForgetLogged();
  tick(500, Tick(1.0f, 1.5f));
  EXPECT_EQ(Logged(),
            std::vector<std::string>{"[STALL] kind=gpu_fence_wait wall_ms=500 cp_fence_pct=40.0 focus=inactive "
                                     "excluded_from_gameplay_timing=yes selected_fps=60"});
  // The focus flag is shared by the whole process, so it is put back for the tests that follow.
  tbx::InputFocusActive().store(true);
}

TEST_F(DebugTelemetryTest, RateChangeAtAWorldTickEndsTheMode) {
  int64_t now = 5'000 * kMs;
  // The first of these ticks starts the mode and the other two bring the warm-up to 2.
  for (int i = 0; i < 3; ++i) {
    now += 16 * kMs;
    tbx::RecordWorldTick(Tick(1.0f, 1.5f), now);
  }
  ForgetLogged();
  // The new rate has no effect until the next world tick looks at it.
  rex::cvar::SetFlagByName("tbx_frame_rate", "144");
  now += 16 * kMs;
  tbx::RecordWorldTick(Tick(1.0f, 1.5f), now);
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 4u);
  // The old mode is summed up under its own rate before the new one is announced, so the order of
  // the four lines matters.
  EXPECT_EQ(lines[0].rfind("[FPS-SUMMARY] selected=60 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[PERF-SUMMARY] selected=60 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("[FPS-MODE] selected=144 ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("[RENDER-CONFIG] ", 0), 0u) << lines[3];
  Edit([](TelemetryState& s) {
    EXPECT_EQ(s.window.rate_changes, 1u);
    EXPECT_EQ(s.selected_fps, 144);
    EXPECT_EQ(s.cap_fps, 144);
    EXPECT_TRUE(s.mode_started);
    EXPECT_EQ(s.warmup, 3);  // a mode started by the bookkeeping keeps the warm-up count
  });
}

// ---- overrides on the title's registers ----

std::atomic<uint64_t> present_r3{0};
std::atomic<int> present_calls{0};
std::atomic<int> rate_calls{0};
// Stands in for the title's function and keeps the register it was given, so the test can see what
// the override passed on.
void PresentBody(rex::PPCContext& ctx, uint8_t*) {
  present_r3.store(ctx.r3.u64);
  present_calls.fetch_add(1);
}
// Returns 30, so if the override let it run, the result would differ from the expected 0.
void RateBody(rex::PPCContext& ctx, uint8_t*) {
  rate_calls.fetch_add(1);
  ctx.f1.f64 = 30.0;
}

// A function table with the two bodies, active for the test's life.
class TitleTable {
 public:
  // The table in use is remembered before it is replaced, so that the destructor can put it back.
  TitleTable() : previous_(rex::runtime::ActiveFunctionTable()), table_(rows_) {
    rex::runtime::SetActiveFunctionTable(&table_);
  }
  ~TitleTable() { rex::runtime::SetActiveFunctionTable(previous_); }

 private:
  const rex::runtime::FunctionTable* previous_;
  // Must stay declared before table_, which is built from it, because members are initialised in
  // the order of their declaration.
  rex::PPCFuncMapping rows_[3] = {{tbx::pacing_guest::kPresentInterval, &PresentBody},
                                  {tbx::pacing_guest::kTitleRateLimit, &RateBody},
                                  {0, nullptr}};
  rex::runtime::FunctionTable table_;
};

TEST_F(DebugTelemetryTest, PresentIntervalIsForcedToImmediateBeforeTheBody) {
  TitleTable table;
  // Resolved after the table is active, because the lookup goes through the active table.
  rex::PPCFunc* present = rex::runtime::ResolveIndirectFunction(tbx::pacing_guest::kPresentInterval);
  ASSERT_NE(present, &PresentBody);  // the override is installed
  present_calls = 0;
  // The interval is the hex digit in bits 8 to 11, and the override clears just that digit: 0x201
  // becomes 0x001 and 0xFFFFFFFF becomes 0xFFFFF0FF. The upper 32 bits pass through unchanged. A
  // line is logged when the requested digit differs from that of the call before.
  struct Case {
    uint64_t r3;
    uint64_t body_sees;
    const char* logged;  // nullptr: nothing new
  };
  const Case cases[] = {
      {0x0000000000000200ull, 0x0000000000000000ull,
       "[PRESENT] requested_interval=TWO patched_interval=IMMEDIATE selected_fps=60"},
      {0xABCD123400000201ull, 0xABCD123400000001ull, nullptr},  // same code: counted, not logged
      {0x00000000FFFFFFFFull, 0x00000000FFFFF0FFull,
       "[PRESENT] requested_interval=OTHER patched_interval=IMMEDIATE selected_fps=60"},
      {0x0000000000000100ull, 0x0000000000000000ull,
       "[PRESENT] requested_interval=ONE patched_interval=IMMEDIATE selected_fps=60"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ForgetLogged();
    rex::PPCContext ctx{};
    ctx.r3.u64 = c.r3;
    present(ctx, nullptr);
    ++n;
    EXPECT_EQ(present_r3.load(), c.body_sees) << std::hex << c.r3;
    EXPECT_EQ(present_calls.load(), n);
    if (c.logged) {
      EXPECT_EQ(Logged(), std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(Logged().empty());
    }
  }
  // All four calls count as flips, including the one that logged nothing.
  Edit([](TelemetryState& s) { EXPECT_EQ(s.window.flips, 4u); });

  // A frame rate of 0 is written as "unlimited" in the log line.
  rex::cvar::SetFlagByName("tbx_frame_rate", "0");
  ForgetLogged();
  rex::PPCContext ctx{};
  ctx.r3.u64 = 0x300;
  present(ctx, nullptr);
  EXPECT_EQ(Logged(), std::vector<std::string>{
                          "[PRESENT] requested_interval=THREE patched_interval=IMMEDIATE selected_fps=unlimited"});
}

TEST_F(DebugTelemetryTest, TitleRateIsZeroAndItsBodyNeverRuns) {
  TitleTable table;
  rate_calls = 0;
  rex::PPCFunc* rate = rex::runtime::ResolveIndirectFunction(tbx::pacing_guest::kTitleRateLimit);
  ASSERT_NE(rate, nullptr);
  for (int i = 0; i < 3; ++i) {
    rex::PPCContext ctx{};
    // Starts from a value other than zero, so the 0.0 below must have been written by the
    // override.
    ctx.f1.f64 = 12.5;
    rate(ctx, nullptr);
    EXPECT_EQ(ctx.f1.f64, 0.0);
  }
  EXPECT_EQ(rate_calls.load(), 0);
}

}  // namespace

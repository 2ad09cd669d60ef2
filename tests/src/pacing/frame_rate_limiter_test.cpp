// The limiter's target choice and schedule for injected times, and its sleep.
#include <gtest/gtest.h>

#include "pacing/frame_rate_setting.h"
#include "tests/src/pacing/telemetry_test_support.h"

namespace {

using pacing_test::TelemetryFixture;
namespace limiter = tbx::limiter_detail;

constexpr int64_t kPeriod60 = 16'666'666;
constexpr int64_t kPeriod144 = 6'944'444;

TEST(FrameRateLimiterTest, TargetForSelectedRate) {
  struct Case {
    int32_t selected;
    bool local_pacing;
    int32_t target;
  };
  const Case cases[] = {
      {60, false, 60}, {144, false, 144}, {0, false, 300}, {30, false, 30},
      {30, true, 30},  {144, true, 60},   {0, true, 60},   {60, true, 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tbx::LimiterTarget(c.selected, c.local_pacing), c.target) << c.selected << " " << c.local_pacing;
  }
}

TEST(FrameRateLimiterTest, ScheduleFollowsDeadlines) {
  limiter::Reset();
  const int64_t t0 = 1'000'000'000;
  // The first swap never waits and counts as a change.
  limiter::Decision d = limiter::Decide(60, t0);
  EXPECT_FALSE(d.wait);
  EXPECT_TRUE(d.changed);
  // An early swap waits one period after the first.
  d = limiter::Decide(60, t0 + 5'000'000);
  EXPECT_TRUE(d.wait);
  EXPECT_FALSE(d.changed);
  EXPECT_EQ(d.deadline, t0 + kPeriod60);
  // Half a period after the deadline (t0 + 2P): late, the schedule is kept.
  const int64_t late_half = t0 + 2 * kPeriod60 + kPeriod60 / 2;
  d = limiter::Decide(60, late_half);
  EXPECT_FALSE(d.wait);
  d = limiter::Decide(60, late_half + 1'000'000);
  EXPECT_TRUE(d.wait);
  EXPECT_EQ(d.deadline, t0 + 3 * kPeriod60);
  // 1.5 periods after the deadline (t0 + 4P): the schedule restarts from now.
  const int64_t very_late = t0 + 4 * kPeriod60 + kPeriod60 + kPeriod60 / 2;
  d = limiter::Decide(60, very_late);
  EXPECT_FALSE(d.wait);
  d = limiter::Decide(60, very_late + 1'000'000);
  EXPECT_TRUE(d.wait);
  EXPECT_EQ(d.deadline, very_late + kPeriod60);
  // A new rate re-arms from the time of that swap.
  const int64_t t1 = very_late + 3'000'000;
  d = limiter::Decide(144, t1);
  EXPECT_FALSE(d.wait);
  EXPECT_TRUE(d.changed);
  d = limiter::Decide(144, t1 + 1'000'000);
  EXPECT_TRUE(d.wait);
  EXPECT_EQ(d.deadline, t1 + kPeriod144);
  EXPECT_EQ(limiter::Decide(300, t1 + 2'000'000).deadline, 0);  // changed again: no wait
}

TEST(FrameRateLimiterTest, SleepUntilNeverReturnsEarly) {
  // A deadline inside the early-wake window is reached by spinning alone.
  int64_t deadline = tbx::SteadyNowNs() + 300'000;
  tbx::SleepUntil(deadline);
  EXPECT_GE(tbx::SteadyNowNs(), deadline);
  EXPECT_GT(tbx::LastSleepSpinNs(), 0);
  // A longer one sleeps first, then spins at most about the window (generous bound).
  deadline = tbx::SteadyNowNs() + 5'000'000;
  tbx::SleepUntil(deadline);
  EXPECT_GE(tbx::SteadyNowNs(), deadline);
  EXPECT_LT(tbx::LastSleepSpinNs(), 50'000'000);
  // A past deadline returns at once.
  const int64_t before = tbx::SteadyNowNs();
  tbx::SleepUntil(before - 1'000'000);
  EXPECT_LT(tbx::SteadyNowNs() - before, 50'000'000);
}

class FrameRateLimiterTelemetryTest : public TelemetryFixture {};

TEST_F(FrameRateLimiterTelemetryTest, SwapsReportResetsWaitsAndLateFrames) {
  rex::cvar::SetFlagByName("tbx_frame_rate", "144");
  const int64_t start = tbx::SteadyNowNs();
  tbx::LimitFrameRate();  // first: reset, no wait
  tbx::LimitFrameRate();  // early: waits to one period after the first
  EXPECT_GE(tbx::SteadyNowNs() - start, kPeriod144);
  Edit([](tbx::TelemetryState& s) {
    EXPECT_EQ(s.window.reset, 1u);
    EXPECT_EQ(s.window.nowait, 0u);
    EXPECT_EQ(s.window.wait_requested.count, 1u);
    EXPECT_GT(s.window.wait_requested.sum, 0.0);
    EXPECT_GE(s.window.wait_actual.sum, s.window.wait_requested.sum);
  });
  // A swap far past its deadline does not wait and counts late.
  tbx::SleepUntil(tbx::SteadyNowNs() + 3 * kPeriod144);
  tbx::LimitFrameRate();
  Edit([](tbx::TelemetryState& s) {
    EXPECT_EQ(s.window.late, 1u);
    EXPECT_EQ(s.window.nowait, 1u);
  });
  // A rate change counts one more reset.
  rex::cvar::SetFlagByName("tbx_frame_rate", "60");
  tbx::LimitFrameRate();
  Edit([](tbx::TelemetryState& s) { EXPECT_EQ(s.window.reset, 2u); });
}

}  // namespace

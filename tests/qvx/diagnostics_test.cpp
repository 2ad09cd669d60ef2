#include "qvx/diagnostics.h"

#include <gtest/gtest.h>

namespace {

TEST(DiagnosticsTest, TimerReportLine) {
  EXPECT_EQ(qvx::FormatTimerResolutionReport(1.06, 1.04, false, false),
            "1 ms sleep took 1.1 ms, now 1.0 ms (timer unchanged, power throttling off no)");
  EXPECT_EQ(qvx::FormatTimerResolutionReport(15.6, 1.0, true, true),
            "1 ms sleep took 15.6 ms, now 1.0 ms (timer 1 ms, power throttling off yes)");
  EXPECT_EQ(qvx::EnableFineTimerResolution().rfind("1 ms sleep took ", 0), 0u);
}

TEST(DiagnosticsTest, FrameTimeSummary) {
  qvx::FrameTimeStats stats;
  stats.interval = 1.0;
  // 10 frames of 20 ms, one of 50 ms (not over 50), one of 50.1 ms, one of 120 ms.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(stats.Add(20.0));
  EXPECT_FALSE(stats.Add(50.0));
  EXPECT_FALSE(stats.Add(50.1));
  EXPECT_FALSE(stats.Add(120.0));
  const auto line = stats.Add(600.0);  // crosses 1000 ms
  ASSERT_TRUE(line);
  // 14 samples summing 1020.1 ms; fewer than 100 samples: the 1 % low is the slowest frame.
  EXPECT_EQ(*line, "Frame times: 13.7 FPS average, 1.7 FPS 1% low, worst 600 ms, 3 over 50 ms, 2 over 100 ms");
  EXPECT_TRUE(stats.samples.empty());
  EXPECT_EQ(stats.accumulated, 0.0);
}

}  // namespace

// The fake title presenting as fast as it can holds the selected rate.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fake_title.h"
#include "pacing/frame_rate_setting.h"
#include "rex/kernel.h"
#include "rex/memory.h"
#include "rex/runtime.h"
#include "tests/src/pacing/telemetry_test_support.h"
#include "tests/fixtures/temp_folder.h"

namespace {

class FramePacingTimingTest : public pacing_test::TelemetryFixture {};

TEST_F(FramePacingTimingTest, FakeTitleHoldsTheSelectedRate) {
  tbx::test::TempFolder game;
  fake_title::WriteGameFolder(game.path());
  auto runtime = fake_title::StartRuntime(game.path());
  ASSERT_NE(runtime, nullptr);
  const rex::runtime::FunctionTable* table = rex::runtime::ActiveFunctionTable();
  ASSERT_NE(table, nullptr);
  rex::PPCFunc* main_loop = table->Resolve(fake_title::kMainLoop);
  ASSERT_NE(main_loop, nullptr);
  // The window host's swap override paces and records each swap; without it on
  // the swap slot, do both here around the frame (the swap ends it).
  const bool swap_paced = table->Resolve(fake_title::kVdSwapSlot) != table->Original(fake_title::kVdSwapSlot);

  rex::PPCContext ctx{};
  const uint32_t stack = runtime->memory()->SystemHeapAlloc(0x10000, 32, 1);
  ASSERT_NE(stack, 0u);
  ctx.r1.u64 = stack + 0x8000;
  uint8_t* base = runtime->virtual_membase();

  struct Case {
    const char* setting;
    double target_fps;
  };
  const Case cases[] = {{"60", 60.0}, {"144", 144.0}, {"0", 300.0}};
  for (const auto& c : cases) {
    rex::cvar::SetFlagByName("tbx_frame_rate", c.setting);
    // Settle on the new rate, then measure whole frames over 3 s.
    auto frame = [&] {
      if (!swap_paced) tbx::LimitFrameRate();
      main_loop(ctx, base);
      if (!swap_paced) tbx::RecordSwap(0.0);
    };
    for (int i = 0; i < 5; ++i) frame();
    // The machine is shared: a rate holds when one of two 3 s windows is on target.
    const double target_ms = 1000.0 / c.target_fps;
    double mean_ms = 0.0;
    uint64_t frames = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const uint64_t swaps_before = runtime->kernel_state()->swap_count();
      const int64_t start = tbx::SteadyNowNs();
      int64_t now = start;
      frames = 0;
      while (now - start < 3'000'000'000) {
        frame();
        ++frames;
        now = tbx::SteadyNowNs();
      }
      EXPECT_EQ(runtime->kernel_state()->swap_count() - swaps_before, frames);
      mean_ms = static_cast<double>(now - start) / 1e6 / static_cast<double>(frames);
      if (std::abs(mean_ms - target_ms) <= target_ms * 0.05) break;
    }
    EXPECT_NEAR(mean_ms, target_ms, target_ms * 0.05) << "tbx_frame_rate=" << c.setting << " frames=" << frames;
  }

  // The main-loop override reported each second on the way.
  bool fps_60 = false, fps_144 = false, fps_unlimited = false;
  for (const auto& line : Logged()) {
    fps_60 |= line.rfind("[FPS] selected=60 cap=60 ", 0) == 0;
    fps_144 |= line.rfind("[FPS] selected=144 cap=144 ", 0) == 0;
    fps_unlimited |= line.rfind("[FPS] selected=unlimited cap=300 ", 0) == 0;
  }
  EXPECT_TRUE(fps_60 && fps_144 && fps_unlimited);
}

}  // namespace

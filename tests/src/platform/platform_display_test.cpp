/*
 * Checks how the platform layer orders monitors, picks one for a setting, warns about a window on
 * another display and places the first window shown. The tests swap in fake display and frame-size
 * providers, call the tbx functions and compare results or captured log lines. Those providers are
 * shared state: the fixture resets the display provider in TearDown, while the plain tests reset
 * theirs by hand. Window tests need an initialised headless context before they create a window.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "tests/fixtures/log_capture.h"
#include "platform/platform.h"
#include "rex/logging.h"
#include "rex/ui/displays.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"

namespace {

// The work area is 40 shorter than the display at the bottom edge, so a mix-up of full and work
// rectangles shows in the numbers.
rex::ui::DisplayInfo Display(int left, int top, int width, int height, bool primary) {
  rex::ui::DisplayInfo d;
  d.left = left;
  d.top = top;
  d.width = width;
  d.height = height;
  d.work_left = left;
  d.work_top = top;
  d.work_width = width;
  d.work_height = height - 40;
  d.primary = primary;
  return d;
}

class PlatformDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rex::InitLoggingEarly();
    capture_ = std::make_shared<tbx::test::LogCaptureSink>();
    rex::AddSink(capture_);
  }
  void TearDown() override { rex::ui::SetDisplayProvider(nullptr); }
  void UseDisplays(std::vector<rex::ui::DisplayInfo> displays) {
    // The lambda holds its own copy of the list, since the parameter is gone by the time the
    // provider is called.
    rex::ui::SetDisplayProvider([displays] { return displays; });
  }
  size_t Warnings() {
    size_t n = 0;
    for (const auto& line : capture_->Lines()) {
      // rfind with position 0 can match at the start of the line alone, so this is a prefix test
      // and other log lines are not counted.
      if (line.text.rfind("Window opened on the display at ", 0) == 0) ++n;
    }
    return n;
  }
  std::string LastWarning() {
    std::string last;
    for (const auto& line : capture_->Lines()) {
      if (line.text.rfind("Window opened on the display at ", 0) == 0) last = line.text;
    }
    return last;
  }
  std::shared_ptr<tbx::test::LogCaptureSink> capture_;
};

TEST_F(PlatformDisplayTest, PrimaryComesFirst) {
  UseDisplays({Display(1920, 0, 1280, 1024, false), Display(0, 0, 1920, 1080, true)});
  auto monitors = tbx::ListMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[1].left, 1920);

  // With the primary in the middle, ListMonitors moves it to the front and keeps the other two in
  // provider order. ListWorkAreas does no such move: its first entry is still the left display.
  UseDisplays(
      {Display(-1280, 0, 1280, 1024, false), Display(0, 0, 1920, 1080, true), Display(1920, 0, 800, 600, false)});
  monitors = tbx::ListMonitors();
  ASSERT_EQ(monitors.size(), 3u);
  EXPECT_EQ(monitors[0].left, 0);
  EXPECT_EQ(monitors[1].left, -1280);
  EXPECT_EQ(monitors[2].left, 1920);
  const auto areas = tbx::ListWorkAreas();
  ASSERT_EQ(areas.size(), 3u);
  // Left display: the right edge is -1280 + 1280 = 0 and the bottom is 1024 - 40 = 984.
  EXPECT_EQ(areas[0], (tbx::ScreenRect{-1280, 0, 0, 984}));
}

TEST_F(PlatformDisplayTest, WindowDisplayCheck) {
  rex::ui::SDLWindowedAppContext context(rex::ui::SDLWindowedAppContext::Mode::kHeadless);
  ASSERT_TRUE(context.Initialize());
  auto window = rex::ui::Window::Create(context, "test", 640, 480);
  ASSERT_TRUE(window);
  UseDisplays({Display(0, 0, 1920, 1080, true), Display(1920, 0, 1280, 1024, false)});

  window->SetOuterRect({100, 100, 740, 580});  // on the primary
  // None of these settings warns, because each leads to the primary, where the window is: 1 names
  // it directly, and 0, -3 and 3 name no entry of the two-display list.
  for (int setting : {0, -3, 1, 3}) tbx::CheckWindowDisplay(window.get(), setting);
  EXPECT_EQ(Warnings(), 0u);

  tbx::CheckWindowDisplay(window.get(), 2);
  EXPECT_EQ(LastWarning(), "Window opened on the display at (0, 0), but monitor setting 2 names (1920, 0)");

  window->SetOuterRect({2000, 100, 2640, 580});  // on the second display
  // Setting 7 is past the end of the list and falls back to the primary at (0, 0), but the window
  // is now on the second display, so a warning is due.
  tbx::CheckWindowDisplay(window.get(), 7);
  EXPECT_EQ(LastWarning(), "Window opened on the display at (1920, 0), but monitor setting 7 names (0, 0)");
  tbx::CheckWindowDisplay(nullptr, 1);
  // The two warnings above are the whole count; the null window added none.
  EXPECT_EQ(Warnings(), 2u);
}

TEST_F(PlatformDisplayTest, PlacementHookPlacesTheFirstShownWindowOnce) {
  rex::ui::SDLWindowedAppContext context(rex::ui::SDLWindowedAppContext::Mode::kHeadless);
  ASSERT_TRUE(context.Initialize());
  // Neither move nor maximise: no hook.
  tbx::InstallPlacementHook({{10, 10, 400, 300}, false}, false);
  EXPECT_FALSE(rex::ui::Window::HasBeforeFirstShowHook());

  tbx::InstallPlacementHook({{50, 60, 850, 660}, false}, true);
  EXPECT_TRUE(rex::ui::Window::HasBeforeFirstShowHook());
  tbx::InstallPlacementHook({{0, 0, 999, 999}, false}, true);  // pending: ignored

  auto first = rex::ui::Window::Create(context, "first", 640, 480);
  ASSERT_TRUE(first && first->Open());
  auto second = rex::ui::Window::Create(context, "second", 640, 480);
  ASSERT_TRUE(second && second->Open());

  // The first Open uses up the hook, so the second window, opened later, is not moved to 50.
  EXPECT_EQ(first->GetOuterRect()->left, 50);
  EXPECT_EQ(first->GetOuterRect()->bottom, 660);
  EXPECT_NE(second->GetOuterRect()->left, 50);
  // Taking the result also clears it, which is why the second call below comes back empty.
  const auto result = tbx::TakePlacementHookResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->applied.rect, (tbx::ScreenRect{50, 60, 850, 660}));
  EXPECT_FALSE(result->maximised);
  EXPECT_FALSE(tbx::TakePlacementHookResult());

  // A hook whose window never shows is removed when the result is taken.
  tbx::InstallPlacementHook({{50, 60, 850, 660}, true}, false);
  EXPECT_FALSE(tbx::TakePlacementHookResult());
  EXPECT_FALSE(rex::ui::Window::HasBeforeFirstShowHook());

  const auto snapshot = tbx::CaptureWindowPlacement(first.get());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->rect.left, 50);
  EXPECT_FALSE(tbx::CaptureWindowPlacement(nullptr));
}

}  // namespace

namespace {

TEST(PlatformMonitorTest, ScaleAndRefreshFallbacks) {
  rex::ui::DisplayInfo hidpi;
  hidpi.width = 2560;
  hidpi.height = 1440;
  hidpi.primary = true;
  hidpi.scale = 1.5f;
  hidpi.refresh_hz = 1;  // a reported 1 Hz is unknown
  rex::ui::DisplayInfo unknown = hidpi;
  unknown.scale = 0.0f;
  unknown.refresh_hz = 144;
  rex::ui::SetDisplayProvider([=] { return std::vector<rex::ui::DisplayInfo>{hidpi, unknown}; });
  const auto monitors = tbx::ListMonitors();
  // Reset before the first ASSERT: a failed ASSERT leaves the test at once, and there is no
  // fixture here to clean up.
  rex::ui::SetDisplayProvider(nullptr);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_FLOAT_EQ(monitors[0].scale, 1.5f);
  EXPECT_EQ(monitors[0].refresh_rate, 0u);
  EXPECT_FLOAT_EQ(monitors[1].scale, 1.0f);
  EXPECT_EQ(monitors[1].refresh_rate, 144u);
}

}  // namespace

TEST(PlatformMonitorTest, MonitorForSettingAndTheNormalWindowFrame) {
  std::vector<tbx::MonitorInfo> monitors(3);
  monitors[0].left = 0;
  monitors[1].left = 1920;
  monitors[1].primary = true;
  monitors[2].left = 3840;
  struct Choice {
    int setting;
    int left;
  };
  // Settings count from 1 in the order of the list given: 1 is left 0 and 3 is left 3840. Values
  // of 0 or less, and 4 with three monitors, give the primary at 1920.
  for (const Choice& c : {Choice{1, 0}, Choice{3, 3840}, Choice{0, 1920}, Choice{-2, 1920}, Choice{4, 1920}}) {
    EXPECT_EQ(tbx::MonitorForSetting(monitors, c.setting)->left, c.left) << c.setting;
  }
  // Without a primary the fallback is the first entry; an empty list has none to offer and gives
  // null.
  monitors[1].primary = false;
  EXPECT_EQ(tbx::MonitorForSetting(monitors, 0)->left, 0);
  EXPECT_EQ(tbx::MonitorForSetting({}, 1), nullptr);

  // The frame is asked for at the monitor's DPI, rounded; no answer is no frame.
  uint32_t asked = 0;
  rex::ui::SetWindowFrameSizeProvider([&asked](uint32_t dpi) -> std::optional<rex::ui::FrameSize> {
    asked = dpi;
    if (dpi == 192) return std::nullopt;
    return rex::ui::FrameSize{static_cast<int32_t>(dpi) / 6, static_cast<int32_t>(dpi) / 3};
  });
  struct Frame {
    float scale;
    uint32_t dpi;
    int32_t width;
    int32_t height;
  };
  // The DPI is 96 times the scale, rounded: 1.26 * 96 = 120.96 becomes 121, and the provider
  // answers 121 / 6 = 20 by 121 / 3 = 40. A scale of 0 or below counts as 1.0. At 192 the provider
  // has no answer, so the frame is 0 by 0.
  for (const Frame& f : {Frame{1.0f, 96, 16, 32}, Frame{1.5f, 144, 24, 48}, Frame{1.26f, 121, 20, 40},
                         Frame{0.0f, 96, 16, 32}, Frame{-1.0f, 96, 16, 32}, Frame{2.0f, 192, 0, 0}}) {
    const tbx::WindowFrameSize frame = tbx::NormalWindowFrame(f.scale);
    EXPECT_EQ(asked, f.dpi) << f.scale;
    EXPECT_EQ(frame.width, f.width) << f.scale;
    EXPECT_EQ(frame.height, f.height) << f.scale;
  }
  rex::ui::SetWindowFrameSizeProvider(nullptr);
}

// The corner badge's geometry and drawing, the counter label and the F2 bind.
#include <gtest/gtest.h>

#include <imgui.h>

#include <memory>

#include "pacing/frame_counter_overlay.h"
#include "rex/cvar.h"
#include "rex/ui/binds.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"
#include "tests/fixtures/headless_overlay.h"
#include "shell/window_host.h"

namespace {

TEST(FrameCounterOverlayTest, LabelForms) {
  EXPECT_EQ(tbx::FrameCounterLabel(59.6, 16.78), "60 FPS  16.8 ms");
  EXPECT_EQ(tbx::FrameCounterLabel(144.0, 6.944), "144 FPS  6.9 ms");
  // Infinite and negative inputs are printed as they come, with no clamping.
  EXPECT_EQ(tbx::FrameCounterLabel(1.0 / 0.0, -1.0), "inf FPS  -1.0 ms");
}

TEST(FrameCounterOverlayTest, BadgeGeometry) {
  // Font size 20 on a 1280-wide display: right edge 20 px from the border.
  tbx::CornerBadgeRect r = tbx::CornerBadgeGeometry(100, 20, 20, 1280, 0);
  EXPECT_FLOAT_EQ(r.x1, 1260);
  // The box is 24 px wider than its text, so the left edge lands at 1136. Vertically it adds 12 px
  // to the 20 px text, giving 20 to 52.
  EXPECT_FLOAT_EQ(r.x0, 1260 - 100 - 24);
  EXPECT_FLOAT_EQ(r.y0, 20);
  EXPECT_FLOAT_EQ(r.y1, 20 + 20 + 12);
  // A wider label moves the left edge only.
  tbx::CornerBadgeRect wide = tbx::CornerBadgeGeometry(180, 20, 20, 1280, 0);
  EXPECT_FLOAT_EQ(wide.x1, r.x1);
  EXPECT_FLOAT_EQ(wide.x0, r.x0 - 80);
  // Row 1 sits one badge height plus 0.25 font sizes lower.
  tbx::CornerBadgeRect below = tbx::CornerBadgeGeometry(100, 20, 20, 1280, 1);
  // The first badge is 32 px high and the gap is 0.25 * 20 = 5, so row 1 starts at 57.
  EXPECT_FLOAT_EQ(below.y0, r.y0 + (r.y1 - r.y0) + 5);
  EXPECT_FLOAT_EQ(below.x1, r.x1);
}

// Records how many vertices the foreground list holds when its own turn to draw comes. The count
// includes whatever was drawn earlier in the frame, so creation order matters to the tests.
class BadgeProbe final : public rex::ui::ImGuiDialog {
 public:
  BadgeProbe(rex::ui::ImGuiDrawer* drawer, bool draw) : ImGuiDialog(drawer), draw_(draw) {}
  // Stays -1 until OnDraw has run, which lets a test tell "never drawn" from "drew nothing".
  int vertices = -1;

 protected:
  void OnDraw(ImGuiIO&) override {
    if (draw_) tbx::DrawCornerBadge("60 FPS  16.7 ms", 0);
    vertices = ImGui::GetForegroundDrawList()->VtxBuffer.Size;
  }

 private:
  bool draw_;
};

class FrameCounterOverlayUiTest : public tbx::test::HeadlessOverlayTest {
 protected:
  void TearDown() override {
    // The flag is process-wide, so a value left behind would reach later tests.
    rex::cvar::ResetToDefault("tbx_show_frame_counter");
    HeadlessOverlayTest::TearDown();
  }
};

TEST_F(FrameCounterOverlayUiTest, BadgeDrawsOnTheForegroundList) {
  BadgeProbe plain(drawer_.get(), false);
  drawer_->Draw();
  // The second Draw runs plain again as well. The comparison relies on plain, created first, being
  // read before badge adds its vertices.
  BadgeProbe badge(drawer_.get(), true);
  drawer_->Draw();
  ASSERT_GE(plain.vertices, 0);
  EXPECT_GT(badge.vertices, plain.vertices);
}

TEST_F(FrameCounterOverlayUiTest, CounterHiddenBeforeAMeasurementAndF2Toggles) {
  tbx::CreateFrameCounter(drawer_.get());
  rex::cvar::SetFlagByName("tbx_show_frame_counter", "true");
  BadgeProbe after(drawer_.get(), false);  // drawn after the overlay
  drawer_->Draw();
  drawer_->Draw();
  ASSERT_EQ(tbx::ReadGuestFrameCounter().frames_counted, 0u);
  {
    BadgeProbe none(drawer_.get(), false);
    drawer_->Draw();
    EXPECT_EQ(after.vertices, none.vertices);  // the overlay drew no badge
  }

  // Two presses must return to this value, so the check holds whichever state the flag starts in.
  const std::string first = rex::cvar::GetFlagByName("tbx_show_frame_counter");
  auto press_f2 = [this] {
    rex::ui::KeyEvent f2(window_.get(), rex::ui::VirtualKeyFromName("F2"), 1, false);
    EXPECT_TRUE(rex::ui::ProcessKeyEvent(f2));
  };
  press_f2();
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_show_frame_counter"), first == "true" ? "false" : "true");
  press_f2();
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_show_frame_counter"), first);

  // Destroying the counter also removes its bind: the key goes unhandled and the flag keeps its
  // value.
  tbx::DestroyFrameCounter();
  rex::ui::KeyEvent f2(window_.get(), rex::ui::VirtualKeyFromName("F2"), 1, false);
  EXPECT_FALSE(rex::ui::ProcessKeyEvent(f2));
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_show_frame_counter"), first);
}

TEST_F(FrameCounterOverlayUiTest, CounterShowsTheWindowHostsMeasurement) {
  tbx::CreateFrameCounter(drawer_.get());
  rex::cvar::SetFlagByName("tbx_show_frame_counter", "true");
  drawer_->Draw();
  // Baseline with the flag on but no measurement yet.
  const int hidden = DrawFrame();
  {
    // The accessor does not lock by itself, so the caller holds the mutex while writing.
    std::lock_guard lock(tbx::FrameStatsMutex());
    tbx::GuestFrameStatsUnlocked() = {59.9, 16.7, 120};
  }
  tbx::FrameCounterValues read = tbx::ReadGuestFrameCounter();
  EXPECT_EQ(read.frames_counted, 120u);
  EXPECT_DOUBLE_EQ(read.frames_per_second, 59.9);
  EXPECT_GT(DrawFrame(), hidden);
  {
    std::lock_guard lock(tbx::FrameStatsMutex());
    // The stats outlive the test, and the hidden-counter test asserts that frames_counted is 0.
    tbx::GuestFrameStatsUnlocked() = {};
  }
  tbx::DestroyFrameCounter();
}

}  // namespace

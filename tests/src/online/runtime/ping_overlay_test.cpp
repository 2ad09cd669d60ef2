// The ping badge's text and row, its F3 bind, and its draw hook pumping the
// online runtime whether or not the badge shows.
#include <gtest/gtest.h>

#include <imgui.h>

#include <memory>
#include <mutex>

#include "online/runtime/online_runtime.h"
#include "online/runtime/ping_overlay.h"
#include "rex/cvar.h"
#include "rex/ui/binds.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"
#include "tests/fixtures/headless_overlay.h"
#include "tests/fixtures/online_service_access.h"
#include "tests/fixtures/temp_folder.h"
#include "shell/window_host.h"

namespace {

using tbx::online::SnapshotPeer;

SnapshotPeer Peer(int seat, bool connected, std::optional<uint32_t> ping) {
  SnapshotPeer p;
  p.seat = seat;
  p.connected = connected;
  p.ping_ms = ping;
  return p;
}

TEST(PingOverlayTest, LabelOverConnectedSeats) {
  struct Row {
    std::vector<SnapshotPeer> peers;
    const char* label;
  } rows[] = {
      {{}, "Ping: --"},
      {{Peer(1, true, 23), Peer(2, true, 41)}, "Ping: 23 / 41 ms"},
      {{Peer(1, true, 23), Peer(2, true, std::nullopt)}, "Ping: 23 / -- ms"},
      {{Peer(1, true, std::nullopt), Peer(2, true, 41)}, "Ping: -- / 41 ms"},
      {{Peer(1, true, std::nullopt), Peer(2, true, std::nullopt)}, "Ping: --"},
      // A reconnecting seat is not listed.
      {{Peer(1, false, 80), Peer(2, true, 41), Peer(3, true, 0)}, "Ping: 41 / 0 ms"},
      {{Peer(1, false, 80)}, "Ping: --"},
  };
  for (const Row& row : rows) EXPECT_EQ(tbx::PingLabel(row.peers), row.label);
}

TEST(PingOverlayTest, SecondRowOnlyBelowAShowingFrameCounter) {
  struct Row {
    uint64_t frames;
    bool counter_on;
    int row;
  } rows[] = {{0, false, 0}, {0, true, 0}, {120, false, 0}, {120, true, 1}};
  for (const Row& row : rows) {
    {
      std::lock_guard lock(tbx::FrameStatsMutex());
      tbx::GuestFrameStatsUnlocked().frames_counted = row.frames;
    }
    rex::cvar::SetFlagByName("tbx_show_frame_counter", row.counter_on ? "true" : "false");
    EXPECT_EQ(tbx::PingBadgeRow(), row.row) << row.frames << " " << row.counter_on;
  }
  rex::cvar::ResetToDefault("tbx_show_frame_counter");
  std::lock_guard lock(tbx::FrameStatsMutex());
  tbx::GuestFrameStatsUnlocked().frames_counted = 0;
}

class PingOverlayUiTest : public tbx::test::HeadlessOverlayTest {
 protected:
  void TearDown() override {
    tbx::DestroyPingDisplay();
    rex::cvar::ResetToDefault("tbx_online_enabled");
    rex::cvar::ResetToDefault("tbx_online_ping_display");
    tbx::online::PumpOnlineService();  // signs out
    HeadlessOverlayTest::TearDown();
  }
  void PressF3() {
    rex::ui::KeyEvent f3(window_.get(), rex::ui::VirtualKeyFromName("F3"), 1, false);
    EXPECT_TRUE(rex::ui::ProcessKeyEvent(f3));
  }
  std::string Flag(const char* name) { return rex::cvar::GetFlagByName(name); }
};

TEST_F(PingOverlayUiTest, F3BadgeAndPumpFollowOnlinePlay) {
  // No lobby answers on port 1 of loopback; the service only has to try.
  tbx::online::OnlineService* service = tbx::online::GetOnlineRuntime();
  tbx::online::OnlineServiceTestAccess::Edit(
      *service, [](tbx::online::OnlineServiceTestAccess::Records& s) { s.config.lobby_address = "ws://127.0.0.1:1"; });
  tbx::test::TempFolder folder;
  tbx::online::SetOnlineUserFolder(folder.path());
  const int empty = DrawFrame();
  ASSERT_GE(empty, 0);

  tbx::CreatePingDisplay(drawer_.get());
  // Online play off: F3 does nothing and nothing is drawn, even with the setting on.
  PressF3();
  EXPECT_EQ(Flag("tbx_online_ping_display"), "false");
  rex::cvar::SetFlagByName("tbx_online_ping_display", "true");
  EXPECT_EQ(DrawFrame(), empty);
  rex::cvar::SetFlagByName("tbx_online_ping_display", "false");
  EXPECT_EQ(service->GetSnapshot().status, tbx::online::ServiceStatus::Off);

  // Online play on, badge hidden: the draw hook still runs the service.
  rex::cvar::SetFlagByName("tbx_online_enabled", "true");
  EXPECT_EQ(DrawFrame(), empty);
  EXPECT_NE(service->GetSnapshot().status, tbx::online::ServiceStatus::Off);

  PressF3();
  EXPECT_EQ(Flag("tbx_online_ping_display"), "true");
  EXPECT_GT(DrawFrame(), empty);  // "Ping: --": no room

  // Switching online play off hides the badge but keeps the setting.
  rex::cvar::SetFlagByName("tbx_online_enabled", "false");
  EXPECT_EQ(DrawFrame(), empty);
  EXPECT_EQ(Flag("tbx_online_ping_display"), "true");
  rex::cvar::SetFlagByName("tbx_online_enabled", "true");
  EXPECT_GT(DrawFrame(), empty);

  PressF3();
  EXPECT_EQ(Flag("tbx_online_ping_display"), "false");
  EXPECT_EQ(DrawFrame(), empty);

  tbx::DestroyPingDisplay();
  rex::ui::KeyEvent f3(window_.get(), rex::ui::VirtualKeyFromName("F3"), 1, false);
  EXPECT_FALSE(rex::ui::ProcessKeyEvent(f3));
}

}  // namespace

// The launcher's page list at the default window size and at the smallest one:
// every page can be reached without a mouse wheel, and the selected page is
// always where it can be seen.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "qvx/launcher_frame.h"
#include "tests/qvx/launcher_fixture.h"

namespace qvx::test {
namespace {

LauncherConfig EightPages() {
  LauncherConfig config;
  config.title = "Test Racers";
  for (const char* title : {"Play", "Display", "Graphics", "Gameplay", "Achievements", "Controls", "Online", "About"}) {
    config.pages.push_back({title, "", {}, {}});
  }
  return config;
}

bool Inside(const Launcher::DrawnRect& entry, const Launcher::DrawnRect& area) {
  return entry.min.x >= area.min.x - 0.5f && entry.min.y >= area.min.y - 0.5f && entry.max.x <= area.max.x + 0.5f &&
         entry.max.y <= area.max.y + 0.5f;
}

class SizedFrames : public HeadlessFrames, public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {
 protected:
  uint32_t WindowWidth() const override { return GetParam().first; }
  uint32_t WindowHeight() const override { return GetParam().second; }
};

using LauncherSidebarTest = SizedFrames;

TEST_P(LauncherSidebarTest, EveryPageCanBeReachedAndTheSelectedOneIsInView) {
  Launcher launcher(EightPages());
  dialog_->draw = [&] { launcher.DrawFrame(); };
  Frames(2);
  ASSERT_EQ(launcher.sidebar_entries().size(), 8u);
  const Launcher::DrawnRect visible = launcher.sidebar_visible();
  const float viewport_height = static_cast<float>(WindowHeight());
  EXPECT_LE(visible.min.y, viewport_height);

  // The default window holds the whole list.
  if (WindowHeight() >= 720) {
    EXPECT_FALSE(launcher.sidebar_scrolls());
  }
  if (!launcher.sidebar_scrolls()) {
    // All entries lie inside the sidebar, each can be clicked where it is drawn.
    for (int i = 7; i >= 0; --i) {
      SCOPED_TRACE(i);
      const Launcher::DrawnRect entry = launcher.sidebar_entries()[i];
      EXPECT_TRUE(Inside(entry, visible))
          << entry.min.y << ".." << entry.max.y << " in " << visible.min.y << ".." << visible.max.y;
      EXPECT_GT(entry.max.y - entry.min.y, ImGui::GetFontSize());
      Click(Centre(entry.min, entry.max));
      EXPECT_EQ(launcher.current_page(), i);
    }
    return;
  }
  // Too small for all of them: the bar shows, and whichever page is chosen
  // (keys, gamepad) is scrolled into view.
  ImGuiWindow* sidebar = nullptr;
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (std::string(window->Name).find("##sidebar") != std::string::npos) sidebar = window;
  }
  ASSERT_NE(sidebar, nullptr);
  EXPECT_TRUE(sidebar->ScrollbarY);
  for (int i : {7, 0, 5}) {
    SCOPED_TRACE(i);
    launcher.SelectPage(i);
    Frames(2);
    const Launcher::DrawnRect entry = launcher.sidebar_entries()[i];
    EXPECT_TRUE(Inside(entry, visible)) << entry.min.y << ".." << entry.max.y << " in " << visible.min.y << ".."
                                        << visible.max.y;
    EXPECT_GT(entry.max.y - entry.min.y, ImGui::GetFontSize());
  }
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, LauncherSidebarTest,
                         ::testing::Values(std::make_pair(1280u, 720u), std::make_pair(320u, 240u)),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace qvx::test

// The launcher drawn with OpenGL into a real (Xvfb) window.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "launcher_fixture.h"
#include "qvx/launcher_frame.h"
#include "qvx/ui_fonts.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/presenter.h"

namespace qvx::test {
namespace {

TEST(LauncherGuiTest, ALauncherFrameWithRowsFillsTheWindow) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  // A value left in the environment could make the launcher press Play by itself during the four
  // frames.
  unsetenv("QVX_LAUNCHER_AUTOPLAY");
  rex::ui::SDLWindowedAppContext ctx;
  ASSERT_TRUE(ctx.Initialize());
  ASSERT_FALSE(ctx.IsHeadless());
  auto window = rex::ui::Window::Create(ctx, "launcher gui test", 960, 600);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->Open());
  auto presenter = rex::ui::CreateOpenGLPresenter();
  ASSERT_TRUE(presenter);
  rex::ui::ImmediateDrawer immediate;
  immediate.SetPresenter(presenter.get());
  window->SetPresenter(presenter.get());
  {
    // The inner block ends the launcher and the drawer while the presenter and the window they
    // draw with still exist.
    auto drawer = std::make_unique<rex::ui::ImGuiDrawer>(window.get(), 64, [](ImFontAtlas& atlas) {
      tbx::LoadUiFonts(
          &atlas, 1.0f,
          {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
           "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"});
    });
    drawer->SetPresenter(presenter.get());
    drawer->SetImmediateDrawer(&immediate);

    MemoryStore store;
    LauncherConfig config;
    config.title = "Test Racers";
    config.subtitle = "A launcher test";
    config.palette = LauncherPalette2();
    config.settings = &store;
    config.footer_hint = "Enter: play   Esc: quit";
    config.footer_status = "Ready.";
    config.pages = {{"Display",
                     "How the game is shown",
                     [](Ui& ui) {
                       ui.ToggleRow("Fullscreen", "Use the whole screen.", "fullscreen", false, "Off", "On");
                       ui.ChoiceRow("Frame rate", "", "fps", "60", {{"30", "30"}, {"60", "60"}, {"120", "120"}}, 3);
                       ui.SliderIntRow("Scale", "", "scale", 100, 50, 200, "%d %%", 10);
                       ui.StatusCard(Ui::kCardOk, "Game files found", "", -1);
                     },
                     {}},
                    {"About", "", {}, [] { return true; }}};
    Launcher launcher(std::move(config));
    std::set<uint32_t> colours;
    size_t painted = 0;
    auto* dialog = new FrameDialog(drawer.get());
    dialog->draw = [&] { launcher.DrawFrame(); };
    // Reads the frame back after each paint. Both counters start anew each time, so the checks see
    // only the last of the four frames. They are locals of this block held by reference, so the
    // window must not paint after it ends.
    window->AddPainter(1000, [&] {
      const int w = static_cast<int>(window->GetActualPhysicalWidth());
      const int h = static_cast<int>(window->GetActualPhysicalHeight());
      std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
      glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      colours.clear();
      painted = 0;
      for (uint32_t p : pixels) {
        colours.insert(p);
        // The bytes lie in memory as R, G, B, A, so on a little-endian machine the mask drops
        // alpha and a pixel counts unless it is pure black.
        if ((p & 0x00FFFFFFu) != 0) ++painted;
      }
      // Turns the count into a whole percentage, rounded down: of 960 x 600 = 576000 pixels,
      // 547200 give 95.
      painted = painted * 100 / pixels.size();
    });
    for (int i = 0; i < 4; ++i) window->Paint();
    // The window background covers everything; header, rows, text and buttons add many colours.
    EXPECT_GE(painted, 95u);
    EXPECT_GT(colours.size(), 50u);
    // The dialog was made with the drawer, so it goes first, as in the fixture's TearDown.
    delete dialog;
  }
  // The presenter is declared after the window and so is destroyed before it; detaching it keeps
  // the window from holding a dead pointer.
  window->SetPresenter(nullptr);
}

}  // namespace
}  // namespace qvx::test

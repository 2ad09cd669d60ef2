// The SDL2 window, GL presenter and ImGui drawer on a real (Xvfb) display.
#include <GL/gl.h>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "rex/system/graphics_adapters.h"
#include "rex/system/graphics_system.h"
#include "rex/ui/binds.h"
#include "rex/ui/displays.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/presenter.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"
#include "ui_test_support.h"

namespace {

using namespace rex::ui;

// Opens a real window for each test and skips the test when there is no display, so the binary can
// also run on a machine without one.
class WindowGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, with both
    // pointers null.
    if (!display || !*display) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    ctx_ = std::make_unique<SDLWindowedAppContext>();
    ASSERT_TRUE(ctx_->Initialize());
    // A context that fell back to headless mode would have no GL, so the pixel checks would mean
    // nothing.
    ASSERT_FALSE(ctx_->IsHeadless());
    window_ = Window::Create(*ctx_, "gui test", 320, 240);
    ASSERT_TRUE(window_);
    ASSERT_TRUE(window_->Open());
    ASSERT_NE(window_->GetNativeHandle(), nullptr);
    EXPECT_EQ(Window::FromNativeHandle(window_->GetNativeHandle()), window_.get());
  }
  // The window was made from the context and has to go first.
  void TearDown() override {
    window_.reset();
    ctx_.reset();
  }
  // Runs a fixed number of loop rounds, so a missing event ends in a failed check and not in a
  // hang.
  void Pump(int iterations) {
    for (int i = 0; i < iterations; ++i) ctx_->RunOneIteration(2);
  }
  std::unique_ptr<SDLWindowedAppContext> ctx_;
  std::unique_ptr<Window> window_;
};

// Fills the whole display with opaque red, which leaves no doubt about the colour of the pixel
// read in the middle of the window.
class RedDialog : public ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;

 protected:
  void OnDraw(ImGuiIO& io) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    // Without decoration there is no title bar, border or scrollbar to cover the rectangle.
    ImGui::Begin("red", nullptr, ImGuiWindowFlags_NoDecoration);
    ImVec2 p = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + io.DisplaySize.x, p.y + io.DisplaySize.y),
                                              IM_COL32(255, 0, 0, 255));
    ImGui::End();
  }
};

// Reads a pixel back from GL before and after a dialog exists, which covers the path from ImGui's
// draw lists to the window's framebuffer.
TEST_F(WindowGuiTest, AnImGuiDialogChangesTheWindowsPixels) {
  auto presenter = CreateOpenGLPresenter();
  ASSERT_TRUE(presenter);
  ImmediateDrawer immediate;
  immediate.SetPresenter(presenter.get());
  window_->SetPresenter(presenter.get());
  auto drawer = std::make_unique<ImGuiDrawer>(window_.get(), 64);
  drawer->SetPresenter(presenter.get());
  drawer->SetImmediateDrawer(&immediate);

  std::array<uint8_t, 4> pixel{};
  // The drawer paints at order 64 and this painter at 1000, so it reads the pixel after the
  // dialogs are drawn within the same Paint.
  window_->AddPainter(1000, [&] {
    // GL counts in physical pixels, so the centre comes from the physical size.
    glReadPixels(static_cast<GLint>(window_->GetActualPhysicalWidth() / 2),
                 static_cast<GLint>(window_->GetActualPhysicalHeight() / 2), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                 pixel.data());
  });
  window_->Paint();
  EXPECT_EQ(pixel[0], 0);  // cleared, nothing drawn
  auto* dialog = new RedDialog(drawer.get());
  window_->Paint();
  window_->Paint();
  EXPECT_EQ(pixel[0], 255);
  EXPECT_EQ(pixel[1], 0);
  // Paint ran three times, once without the dialog and twice with it.
  EXPECT_GE(presenter->frames_presented(), 3u);

  // A GL texture from the immediate drawer is a real GL name.
  std::vector<uint8_t> px(16, 255);
  auto tex = immediate.CreateTexture(2, 2, 1, false, px.data());
  ASSERT_TRUE(tex);
  // The texture id is a pointer-sized value that carries the GL name, so it is cast back to an
  // integer before GL is asked about it.
  EXPECT_TRUE(glIsTexture(static_cast<GLuint>(reinterpret_cast<intptr_t>(tex->texture_id()))));
  tex.reset();
  delete dialog;
  drawer.reset();
  // The window outlives this test's presenter, so it must let go of it before the local is
  // destroyed.
  window_->SetPresenter(nullptr);
}

// Logs its name with each key-down it sees. The one named "app" also forwards the event to the
// binds, so a bind fires only if no listener above it has handled the key.
class Recorder : public WindowInputListener {
 public:
  Recorder(std::vector<std::pair<std::string, int>>* log, std::string name, bool handle_esc)
      : log_(log), name_(std::move(name)), handle_esc_(handle_esc) {}
  void OnKeyDown(KeyEvent& e) override {
    log_->push_back({name_, e.virtual_key()});
    if (handle_esc_ && e.virtual_key() == 0x1B) e.set_handled(true);
    if (name_ == "app") ProcessKeyEvent(e);
  }

 private:
  std::vector<std::pair<std::string, int>>* log_;
  std::string name_;
  bool handle_esc_;
};

// Puts a synthetic key into SDL's queue, so it takes the same way through the loop as a real one.
// The window id is what leads the event to the right window.
void PushKey(Window& w, SDL_Keycode sym, bool down) {
  SDL_Event ev{};
  ev.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  ev.key.windowID = SDL_GetWindowID(w.sdl_window());
  ev.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  ev.key.keysym.sym = sym;
  ev.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
  SDL_PushEvent(&ev);
}

// Covers the way from SDL's queue to the listeners. Priorities run from high to low: gate at 2000,
// escape at 1000, app at 0.
TEST_F(WindowGuiTest, KeyEventsFromTheLoopReachListenersByPriorityAndBindsFire) {
  std::vector<std::pair<std::string, int>> log;
  Recorder app(&log, "app", false), escape(&log, "escape", true), gate(&log, "gate", false);
  window_->AddInputListener(&app, 0);
  window_->AddInputListener(&escape, 1000);
  window_->AddInputListener(&gate, 2000);
  int toggles = 0;
  RegisterBind("bind_gui_test", "F2", "Toggle frame counter", [&] { ++toggles; });

  PushKey(*window_, SDLK_ESCAPE, true);
  PushKey(*window_, SDLK_ESCAPE, false);
  PushKey(*window_, SDLK_F2, true);
  PushKey(*window_, SDLK_F2, false);
  Pump(5);
  UnregisterBind("bind_gui_test");

  // Escape (0x1B) stops at the listener that handles it, so app never sees it. F2 (0x71) passes
  // all three and fires the bind once. Releases leave no entry because Recorder overrides only
  // OnKeyDown.
  std::vector<std::pair<std::string, int>> expected = {
      {"gate", 0x1B}, {"escape", 0x1B}, {"gate", 0x71}, {"escape", 0x71}, {"app", 0x71}};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(toggles, 1);
}

TEST_F(WindowGuiTest, WorkPostedFromAnotherThreadRunsOnTheUiThreadInOrder) {
  rex::ui::test::ExpectPostedWorkRunsOnTheUiThreadInOrder(*ctx_, 50);
}

TEST_F(WindowGuiTest, FullscreenTogglesAndTitleChanges) {
  window_->SetTitle("Tumbo Racers Recompiled");
  EXPECT_STREQ(SDL_GetWindowTitle(window_->sdl_window()), "Tumbo Racers Recompiled");
  window_->SetFullscreen(true);
  // The loop gets a few rounds to process the window events of the change before the state is
  // read.
  Pump(3);
  EXPECT_TRUE(window_->IsFullscreen());
  window_->SetFullscreen(false);
  Pump(3);
  EXPECT_FALSE(window_->IsFullscreen());
  auto rect = window_->GetOuterRect();
  ASSERT_TRUE(rect);
  EXPECT_GT(rect->width(), 0);
}

TEST_F(WindowGuiTest, TheDisplayHasOneAdapterAndItsMonitorList) {
  auto adapters = rex::system::EnumerateAdapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_FALSE(adapters[0].description.empty());
  EXPECT_EQ(adapters[0].index, 0);
  auto displays = ListDisplays();
  ASSERT_FALSE(displays.empty());
  EXPECT_TRUE(displays[0].primary);
  EXPECT_GT(displays[0].width, 0);
  EXPECT_GT(displays[0].work_width, 0);
  EXPECT_FLOAT_EQ(displays[0].scale, 1.0f);
  auto frame = GetWindowFrameSize(96);
  ASSERT_TRUE(frame.has_value());
  // A width of 0 is allowed, since a display without a window manager adds no frame.
  EXPECT_GE(frame->width, 0);
  EXPECT_FALSE(IsShiftKeyHeld());  // nobody presses keys on Xvfb
}

// The template's presentation path: plugin, window, drawers, overlays painted by the loop, and
// the teardown order of its destruction.
TEST_F(WindowGuiTest, ThePluginPathPaintsOverlaysFromTheLoopAndTearsDownCleanly) {
  auto gpu = rex::system::LoadGpuPlugin(rex::system::kStandInGpuPlugin, "any");
  ASSERT_TRUE(gpu);
  // A status of 0 means success. The presenter is used only after this call.
  ASSERT_EQ(gpu->SetupPresentation(*ctx_), 0u);
  ASSERT_TRUE(gpu->presenter()->HasGraphics());
  auto immediate = gpu->CreateImmediateDrawer();
  ASSERT_TRUE(immediate);
  int fonts_built = 0;
  // The first callback adds the fonts and the second adjusts the style. Counting the first shows
  // whether a later rebuild asks for the fonts again.
  auto drawer = std::make_unique<ImGuiDrawer>(
      window_.get(), 64,
      [&](ImFontAtlas& atlas) {
        ++fonts_built;
        atlas.AddFontDefault();
      },
      [](ImGuiStyle& s, Style& style) { s.WindowRounding = style.window_rounding; });
  drawer->SetPresenter(gpu->presenter());
  drawer->SetImmediateDrawer(immediate.get());
  window_->SetPresenter(gpu->presenter());
  auto* dialog = new RedDialog(drawer.get());
  ctx_->SetFrameIntervalMs(1);
  // Paints come from the loop's frame timer and not from the test, so it waits for three frames
  // but gives up after 200 rounds.
  for (int i = 0; i < 200 && drawer->frame_count() < 3; ++i) ctx_->RunOneIteration(2);
  EXPECT_GE(drawer->frame_count(), 3u);
  EXPECT_GE(gpu->presenter()->frames_presented(), 3u);
  EXPECT_EQ(fonts_built, 1);

  // Re-attaching the immediate drawer after the atlas was cleared rebuilds it.
  drawer->GetIO().Fonts->ClearTexData();
  // Setting the same drawer again might change nothing, so it is detached first; attaching it is
  // what rebuilds the cleared atlas.
  drawer->SetImmediateDrawer(nullptr);
  drawer->SetImmediateDrawer(immediate.get());
  uint64_t before = drawer->frame_count();
  for (int i = 0; i < 200 && drawer->frame_count() < before + 2; ++i) ctx_->RunOneIteration(2);
  EXPECT_TRUE(drawer->GetIO().Fonts->IsBuilt());
  // The fonts are still listed in the atlas, so the rebuild bakes them again without a second call
  // of the font callback.
  EXPECT_EQ(fonts_built, 1);

  delete dialog;
  // Users go before what they use: the dialog, then the drawer, then the immediate drawer, then
  // the window, and last the plugin that owns the presenter. TearDown later finds the window
  // already null and has just the context left to release.
  drawer->SetPresenter(nullptr);
  drawer->SetImmediateDrawer(nullptr);
  drawer.reset();
  immediate->SetPresenter(nullptr);
  immediate.reset();
  window_->SetPresenter(nullptr);
  window_.reset();
  gpu.reset();
}

}  // namespace

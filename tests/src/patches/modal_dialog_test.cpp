// The modal overlay base on headless frames: closing by B and Escape, the wait
// for released keys, OnCancel, the saved navigation flags and the registration.
#include "patches/modal_dialog.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <functional>

#include "shell/window_host.h"
#include "rex/ui/imgui_keys.h"
#include "rex/ui/windowed_app_context.h"
#include "tests/fixtures/headless_overlay.h"
#include "tests/fixtures/virtual_game_controller.h"

namespace tbx::test {
namespace {

namespace key = rex::ui::key;

// Counts its content frames and cancels; tells when it is gone.
class CountingOverlay final : public ModalDialog {
 public:
  CountingOverlay(rex::ui::ImGuiDrawer* drawer, bool* destroyed) : ModalDialog(drawer), destroyed_(destroyed) {}
  ~CountingOverlay() override {
    if (destroyed_) *destroyed_ = true;
  }
  bool OnCancel() override {
    ++cancels;
    return keep_open;
  }
  int draws = 0;
  int cancels = 0;
  bool keep_open = false;
  std::function<void(ImGuiIO&)> content;

 protected:
  void DrawContent(ImGuiIO& io) override {
    ++draws;
    if (content) content(io);
  }

 private:
  bool* destroyed_;
};

class ModalDialogTest : public HeadlessOverlayTest {
 protected:
  void SetUp() override {
    HeadlessOverlayTest::SetUp();
    ASSERT_EQ(ActiveModalDialog().load(), nullptr);
  }
  void TearDown() override {
    // Overlays the drawer did not destroy go with it.
    HeadlessOverlayTest::TearDown();
    ActiveModalDialog().store(nullptr);
  }
  ImGuiIO& io() { return drawer_->GetIO(); }
  void Key(int k, bool down) { rex::ui::AddKeyEvent(io(), k, down); }
  void Frames(int n) {
    for (int i = 0; i < n; ++i) drawer_->Draw();
  }
  CountingOverlay* Open() { return new CountingOverlay(drawer_.get(), &destroyed_); }
  // Frames until the overlay is gone (at most `limit`), counting the frame it went in.
  int FramesUntilGone(int limit) {
    for (int i = 1; i <= limit; ++i) {
      drawer_->Draw();
      if (destroyed_) return i;
    }
    return -1;
  }
  // The same while a close waits (at most 100 frames): `release` runs before the
  // frame `release_at`, and the content is never drawn meanwhile.
  int FramesUntilGoneReleasingAt(const CountingOverlay* overlay, int release_at, const std::function<void()>& release) {
    const int draws = overlay->draws;
    for (int i = 1; i <= 100; ++i) {
      if (i == release_at) release();
      drawer_->Draw();
      if (destroyed_) return i;
      EXPECT_EQ(overlay->draws, draws);
    }
    return -1;
  }
  bool destroyed_ = false;
};

// B reaches the overlay from the pads' feed, which releases it on the next frame
// when no pad holds it: a tap. Keyboard keys stay down until released.
TEST_F(ModalDialogTest, BHidesTheContentAtOnceAndClosesOnceEveryKeyIsUpOrASecondLater) {
  struct Case {
    const char* name;
    bool hold_enter;  // Enter pressed while open, before B
    int release_at;   // frame after the press frame that releases it
    int expected;     // frames after the press frame until the overlay is gone
  };
  const Case cases[] = {
      {"B alone", false, 0, 1},
      {"a key pressed while open is waited for", true, 10, 10},
      {"a key held for good: a second after the request", true, 1000, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destroyed_ = false;
    CountingOverlay* overlay = Open();
    Frames(2);
    EXPECT_EQ(overlay->draws, 2);
    if (c.hold_enter) {
      Key(key::Enter, true);
      Frames(1);
    }
    const int draws = overlay->draws;
    Key(key::GamepadFaceRight, true);
    Frames(1);  // the press frame
    EXPECT_EQ(overlay->draws, draws);
    EXPECT_EQ(overlay->cancels, 1);
    EXPECT_TRUE(overlay->close_requested());
    EXPECT_NEAR(FramesUntilGoneReleasingAt(overlay, c.release_at, [&] { Key(key::Enter, false); }), c.expected, 1);
    EXPECT_EQ(ActiveModalDialog().load(), nullptr);
    Key(key::Enter, false);
    Frames(2);
  }
}

TEST_F(ModalDialogTest, AKeyHeldSinceBeforeTheOverlayOpenedDoesNotDelayTheClose) {
  Key(key::LeftShift, true);
  Frames(2);
  CountingOverlay* overlay = Open();
  Frames(2);
  Key(key::GamepadFaceRight, true);
  Frames(1);
  ASSERT_TRUE(overlay->close_requested());
  EXPECT_EQ(FramesUntilGone(5), 1);
  Key(key::LeftShift, false);
}

TEST_F(ModalDialogTest, OnCancelTrueKeepsItOpenAndEveryFreshPressAsksAgain) {
  CountingOverlay* overlay = Open();
  overlay->keep_open = true;
  Frames(1);
  for (int press = 1; press <= 3; ++press) {
    Key(key::GamepadFaceRight, true);
    Frames(3);
    EXPECT_EQ(overlay->cancels, press);
  }
  EXPECT_FALSE(overlay->close_requested());
  EXPECT_EQ(overlay->draws, 1 + 3 * 3);
  EXPECT_FALSE(destroyed_);
  // Closing itself goes through the same wait.
  overlay->RequestClose();
  EXPECT_EQ(FramesUntilGone(5), 1);
}

TEST_F(ModalDialogTest, EscapeAsksTheOpenOverlayOnceAndIsLeftAloneWithoutOne) {
  std::unique_ptr<rex::ui::WindowInputListener> escape = CreateEscapeKey(window_.get());
  auto send = [&](int virtual_key, bool repeat, rex::ui::Window* target) {
    rex::ui::KeyEvent e(target, virtual_key, 1, repeat);
    escape->OnKeyDown(e);
    return e.is_handled();
  };
  // No overlay: left to the other listeners and the title.
  EXPECT_FALSE(send(27, false, window_.get()));

  CountingOverlay* overlay = Open();
  overlay->keep_open = true;
  Frames(1);
  EXPECT_FALSE(send(27, false, nullptr));          // another window's key
  EXPECT_FALSE(send(0x41, false, window_.get()));  // another key
  EXPECT_EQ(overlay->cancels, 0);
  EXPECT_TRUE(send(27, false, window_.get()));
  EXPECT_EQ(overlay->cancels, 1);
  EXPECT_FALSE(overlay->close_requested());
  EXPECT_TRUE(send(27, true, window_.get()));  // auto-repeat: handled, asks nothing
  EXPECT_EQ(overlay->cancels, 1);

  overlay->keep_open = false;
  EXPECT_TRUE(send(27, false, window_.get()));
  EXPECT_EQ(overlay->cancels, 2);
  EXPECT_TRUE(overlay->close_requested());
  // While the close is pending Escape is still handled but asks nothing.
  EXPECT_TRUE(send(27, false, window_.get()));
  EXPECT_EQ(overlay->cancels, 2);
  rex::ui::KeyEvent up(window_.get(), 27, 1, true);
  escape->OnKeyUp(up);
  EXPECT_FALSE(up.is_handled());
  EXPECT_EQ(FramesUntilGone(5), 1);
  EXPECT_FALSE(send(27, false, window_.get()));
}

// Escape reaches the overlay the way the game window hands it on: the Escape
// listener at priority 1000 takes it before the drawer, and the close still
// waits for its release, as for every other key.
TEST_F(ModalDialogTest, EscapeThroughTheWindowClosesOnceItIsUpOrASecondLater) {
  std::unique_ptr<rex::ui::WindowInputListener> escape = CreateEscapeKey(window_.get());
  window_->AddInputListener(escape.get(), 1000);
  auto deliver = [&](bool down) {
    rex::ui::KeyEvent e(window_.get(), 27, 1, !down);
    if (down) {
      window_->DeliverKeyDown(e);
    } else {
      window_->DeliverKeyUp(e);
    }
    return e.is_handled();
  };
  struct Case {
    const char* name;
    int release_at;  // frame after the press that releases Escape (before it is drawn)
    int expected;    // frames after the press until the overlay is gone
  };
  const Case cases[] = {
      {"a tap", 1, 1},
      {"released ten frames later", 10, 10},
      {"held for good: a second after the request", 1000, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destroyed_ = false;
    CountingOverlay* overlay = Open();
    Frames(2);
    EXPECT_TRUE(deliver(true));
    EXPECT_TRUE(overlay->close_requested());
    EXPECT_NEAR(FramesUntilGoneReleasingAt(overlay, c.release_at, [&] { EXPECT_FALSE(deliver(false)); }), c.expected,
                1);
    EXPECT_EQ(ActiveModalDialog().load(), nullptr);
    deliver(false);
    Frames(2);
  }
  window_->RemoveInputListener(escape.get());
}

TEST_F(ModalDialogTest, ClosingPutsBackTheNavigationAndGamepadBitsFoundAtTheFirstFrame) {
  constexpr int kNav = ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  io().ConfigFlags = (io().ConfigFlags & ~kNav) | ImGuiConfigFlags_NavEnableKeyboard;
  io().BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
  CountingOverlay* overlay = Open();
  Frames(1);
  EXPECT_EQ(io().ConfigFlags & kNav, kNav);
  // Other bits changed meanwhile keep their new values.
  io().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  io().BackendFlags |= ImGuiBackendFlags_HasGamepad | ImGuiBackendFlags_HasSetMousePos;
  overlay->RequestClose();
  ASSERT_EQ(FramesUntilGone(5), 1);
  EXPECT_EQ(io().ConfigFlags & kNav, ImGuiConfigFlags_NavEnableKeyboard);
  EXPECT_TRUE(io().ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
  EXPECT_FALSE(io().BackendFlags & ImGuiBackendFlags_HasGamepad);
  EXPECT_TRUE(io().BackendFlags & ImGuiBackendFlags_HasSetMousePos);
}

TEST_F(ModalDialogTest, AnOlderOverlayGoingAfterANewerOneLeavesTheNewerRegisteredAndTheCursorShown) {
  InstallWindowHost(window_.get(), ctx_.get(), [] { return false; });
  bool first_gone = false, second_gone = false;
  auto* first = new CountingOverlay(drawer_.get(), &first_gone);
  EXPECT_EQ(ActiveModalDialog().load(), first);
  EXPECT_TRUE(WindowHostCursor().modal_open);
  auto* second = new CountingOverlay(drawer_.get(), &second_gone);
  EXPECT_EQ(ActiveModalDialog().load(), second);
  delete first;
  EXPECT_EQ(ActiveModalDialog().load(), second);
  EXPECT_TRUE(WindowHostCursor().modal_open);
  EXPECT_TRUE(WindowHostCursor().cursor_shown);
  EXPECT_EQ(window_->GetCursorVisibility(), rex::ui::Window::CursorVisibility::kVisible);
  delete second;
  EXPECT_EQ(ActiveModalDialog().load(), nullptr);
  EXPECT_FALSE(WindowHostCursor().modal_open);
  UninstallWindowHost();
}

TEST_F(ModalDialogTest, APadsBHeldAsksOnceAndTheCloseWaitsForItsRelease) {
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  VirtualGameController pad("Test Pad");
  ASSERT_TRUE(pad.ok());
  InputFocusActive().store(true);
  CountingOverlay* overlay = Open();
  overlay->keep_open = true;
  auto pad_frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      rex::ui::PumpControllerEvents();
      drawer_->Draw();
    }
  };
  pad_frames(3);
  pad.Button(SDL_CONTROLLER_BUTTON_B, true);
  pad_frames(5);
  EXPECT_EQ(overlay->cancels, 1);
  pad.Button(SDL_CONTROLLER_BUTTON_B, false);
  pad_frames(2);
  overlay->keep_open = false;
  pad.Button(SDL_CONTROLLER_BUTTON_B, true);
  pad_frames(5);
  EXPECT_EQ(overlay->cancels, 2);
  EXPECT_TRUE(overlay->close_requested());
  EXPECT_FALSE(destroyed_);
  pad.Button(SDL_CONTROLLER_BUTTON_B, false);
  pad_frames(3);
  EXPECT_TRUE(destroyed_);
  InputFocusActive().store(false);
}

}  // namespace
}  // namespace tbx::test

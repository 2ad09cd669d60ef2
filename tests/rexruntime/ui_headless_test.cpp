// Context, window, drawer, dialogs, key layer and binds without a display.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rex/cvar.h"
#include "tests/fixtures/png_writer.h"
#include "rex/ui/binds.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/imgui_keys.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/message_box.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"
#include "ui_test_support.h"

namespace {

using namespace rex::ui;

// Gives each test a headless context, an open 640x480 window and an ImGui drawer, so frames can be
// run by calling Draw directly.
class HeadlessUi : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<SDLWindowedAppContext>(SDLWindowedAppContext::Mode::kHeadless);
    ASSERT_TRUE(ctx_->Initialize());
    ASSERT_TRUE(ctx_->IsHeadless());
    window_ = Window::Create(*ctx_, "test", 640, 480);
    ASSERT_TRUE(window_);
    ASSERT_TRUE(window_->Open());
    drawer_ = std::make_unique<ImGuiDrawer>(window_.get(), 64);
    // A fixed step of 1/60 second makes ImGui's timing, such as key repeat, independent of how
    // fast the test machine is.
    drawer_->SetFixedDeltaTime(1.0f / 60.0f);
  }
  void TearDown() override {
    // Reverse order of creation: the drawer was built on the window and the window on the context.
    drawer_.reset();
    window_.reset();
    ctx_.reset();
  }
  std::unique_ptr<SDLWindowedAppContext> ctx_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<ImGuiDrawer> drawer_;
};

// Writes its draws, its close and its destruction to a shared log, so tests can check the order of
// events between dialogs. The log must outlive the dialog, since the destructor still writes to
// it.
class ProbeDialog : public ImGuiDialog {
 public:
  ProbeDialog(ImGuiDrawer* d, std::vector<std::string>* log, std::string name)
      : ImGuiDialog(d), log_(log), name_(std::move(name)) {}
  ~ProbeDialog() override { log_->push_back(name_ + ":destroyed"); }
  std::function<void(ProbeDialog&)> on_draw;
  // Close is not public, so this lets a test's callback close the dialog from inside its own draw.
  void CloseNow() { Close(); }

 protected:
  void OnClose() override { log_->push_back(name_ + ":close"); }
  void OnDraw(ImGuiIO& io) override {
    EXPECT_GT(io.DisplaySize.x, 0.0f);
    log_->push_back(name_ + ":draw");
    ImGui::Begin(name_.c_str());
    ImGui::Text("hello");
    ImGui::End();
    // Called after End, so a callback that closes, creates or deletes dialogs does not do so in
    // the middle of an ImGui window.
    if (on_draw) on_draw(*this);
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// Dialogs register themselves with the drawer when constructed and are drawn in that order in
// every frame. Deleting one takes it off the drawer's list.
TEST_F(HeadlessUi, FramesRunAndDrawEveryDialogEachFrame) {
  std::vector<std::string> log;
  auto* a = new ProbeDialog(drawer_.get(), &log, "a");
  auto* b = new ProbeDialog(drawer_.get(), &log, "b");
  drawer_->Draw();
  drawer_->Draw();
  EXPECT_EQ(drawer_->frame_count(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"a:draw", "b:draw", "a:draw", "b:draw"}));
  EXPECT_EQ(drawer_->GetIO().DisplaySize.x, 640.0f);
  delete a;
  delete b;
  EXPECT_EQ(drawer_->dialog_count(), 0u);
}

// A dialog that closes itself while drawing must stay alive until the frame ends, because the
// drawer is still going through its list and the dialog's own code is still on the stack.
TEST_F(HeadlessUi, DialogClosingDuringDrawIsDestroyedAfterTheFrame) {
  std::vector<std::string> log;
  auto* a = new ProbeDialog(drawer_.get(), &log, "a");
  auto* b = new ProbeDialog(drawer_.get(), &log, "b");
  a->on_draw = [](ProbeDialog& self) {
    self.CloseNow();
    self.CloseNow();  // a second close does nothing
  };
  bool a_alive_while_b_draws = false;
  b->on_draw = [&](ProbeDialog&) {
    // Looks at both sides: the drawer still lists the dialog, and its destructor has not written
    // to the log.
    a_alive_while_b_draws = drawer_->HasDialog(a) && std::find(log.begin(), log.end(), "a:destroyed") == log.end();
  };
  drawer_->Draw();
  EXPECT_TRUE(a_alive_while_b_draws);
  // Close is logged at once and just one time despite two calls, while the destruction comes after
  // b has drawn.
  EXPECT_EQ(log, (std::vector<std::string>{"a:draw", "a:close", "b:draw", "a:destroyed"}));
  log.clear();
  drawer_->Draw();
  EXPECT_EQ(log, (std::vector<std::string>{"b:draw"}));
  // Only b is deleted here, because the drawer has already destroyed a, the dialog that closed
  // itself.
  delete b;
}

// Changes the dialog list from inside a draw in both directions. A new dialog first draws in the
// next frame, and a deleted one must not be drawn even though its turn in this frame was still to
// come.
TEST_F(HeadlessUi, DialogsMadeOrDestroyedDuringDrawAreSafe) {
  std::vector<std::string> log;
  auto* a = new ProbeDialog(drawer_.get(), &log, "a");
  auto* victim = new ProbeDialog(drawer_.get(), &log, "victim");
  ProbeDialog* child = nullptr;
  a->on_draw = [&](ProbeDialog& self) {
    if (!child) child = new ProbeDialog(drawer_.get(), &log, "child");
    if (victim) {
      delete victim;
      // Set to null because the pointer is captured by reference and the dialog behind it is gone.
      victim = nullptr;
    }
    self.on_draw = nullptr;
  };
  drawer_->Draw();
  EXPECT_EQ(log, (std::vector<std::string>{"a:draw", "victim:destroyed"}));
  log.clear();
  drawer_->Draw();
  EXPECT_EQ(log, (std::vector<std::string>{"a:draw", "child:draw"}));
  delete child;
  delete a;
}

// A dialog that was never closed belongs to whoever made it. The drawer's destructor leaves it
// alive, and the dialog's own destructor must then know that there is no drawer to sign off from.
TEST_F(HeadlessUi, ClosedDialogsGoWithTheDrawerOthersAreLeftToTheirOwners) {
  std::vector<std::string> log;
  auto* kept = new ProbeDialog(drawer_.get(), &log, "kept");
  drawer_->Draw();
  drawer_.reset();
  EXPECT_EQ(std::count(log.begin(), log.end(), "kept:destroyed"), 0);
  delete kept;  // must not touch the destroyed drawer
  EXPECT_EQ(log.back(), "kept:destroyed");
}

TEST_F(HeadlessUi, ReattachingTheImmediateDrawerRebakesTheFontAtlas) {
  ImmediateDrawer immediate;
  int setups = 0;
  // The fixture's drawer has no font callback, so it is replaced; it goes first so that the two
  // are never attached to the window together.
  drawer_.reset();
  drawer_ = std::make_unique<ImGuiDrawer>(window_.get(), 64, [&](ImFontAtlas& atlas) {
    ++setups;
    atlas.AddFontDefault();
  });
  drawer_->SetImmediateDrawer(&immediate);
  drawer_->Draw();
  ImFont* font = drawer_->GetIO().Fonts->Fonts[0];
  ASSERT_GT(font->Glyphs.Size, 0);
  // Clears the baked glyphs but keeps the font and its configuration, so a rebuild can fill it
  // again without the callback.
  font->ClearOutputData();  // what a rescale does before asking for new glyphs
  drawer_->SetImmediateDrawer(nullptr);
  drawer_->SetImmediateDrawer(&immediate);
  drawer_->Draw();
  // The same ImFont pointer must have its glyphs back, which shows that the atlas was baked again
  // in place and not replaced.
  EXPECT_GT(font->Glyphs.Size, 0);
  EXPECT_EQ(setups, 1);  // the font callback runs once
}

// Draws three frames, but the hook is removed after the second, so two calls are expected. The
// returned id is the handle needed for removal.
TEST_F(HeadlessUi, PreNewFrameHookRunsBeforeEachFrame) {
  int calls = 0;
  uint64_t id = drawer_->AddPreNewFrameHook([&](ImGuiIO& io) {
    ++calls;
    io.AddInputCharacter('x');
  });
  drawer_->Draw();
  drawer_->Draw();
  drawer_->RemovePreNewFrameHook(id);
  drawer_->Draw();
  EXPECT_EQ(calls, 2);
}

// A dialog that records the key layer's view of a few keys each frame.
class KeyProbe : public ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  // One sample of the key layer; the vector of these shows on which frame a press or release
  // became visible.
  struct Frame {
    bool down, pressed, released;
    float analog;
  };
  int key = key::GamepadFaceRight;
  std::vector<Frame> frames;

 protected:
  void OnDraw(ImGuiIO&) override {
    // Repeat is switched off, so pressed is true just on the frame where the key goes down and not
    // while it is held.
    frames.push_back({IsKeyDown(key), IsKeyPressed(key, false), IsKeyReleased(key), GetKeyAnalogValue(key)});
  }
};

// A quick tap can queue a press and a release before a single frame. Applying both at once would
// lose the tap, so the release is held back: frame 0 sees down and pressed, frame 1 sees released,
// and frame 2 sees neither.
TEST_F(HeadlessUi, KeyLayerTricklesAPressAndReleaseOverTwoFrames) {
  auto* probe = new KeyProbe(drawer_.get());
  ImGuiIO& io = drawer_->GetIO();
  AddKeyEvent(io, key::GamepadFaceRight, true);
  AddKeyEvent(io, key::GamepadFaceRight, false);
  drawer_->Draw();
  drawer_->Draw();
  drawer_->Draw();
  ASSERT_EQ(probe->frames.size(), 3u);
  EXPECT_TRUE(probe->frames[0].down);
  EXPECT_TRUE(probe->frames[0].pressed);
  EXPECT_FALSE(probe->frames[1].down);
  EXPECT_TRUE(probe->frames[1].released);
  EXPECT_FALSE(probe->frames[2].pressed);
  delete probe;
}

TEST_F(HeadlessUi, KeyLayerFeedsAnalogValuesAndNavInputs) {
  auto* probe = new KeyProbe(drawer_.get());
  probe->key = key::GamepadLStickUp;
  ImGuiIO& io = drawer_->GetIO();
  float nav_up = -1.0f, nav_cancel = -1.0f;
  // The hook runs just before the new frame, when the key layer must already have filled
  // NavInputs, so it can copy the values that ImGui is about to use.
  drawer_->AddPreNewFrameHook([&](ImGuiIO& hio) {
    nav_up = hio.NavInputs[ImGuiNavInput_LStickUp];
    nav_cancel = hio.NavInputs[ImGuiNavInput_Cancel];
  });
  // The analog value is passed on as it is, 0.75, while the digital key below counts as 1.0 for
  // the cancel input.
  AddKeyAnalogEvent(io, key::GamepadLStickUp, true, 0.75f);
  AddKeyEvent(io, key::GamepadFaceRight, true);
  drawer_->Draw();
  ASSERT_EQ(probe->frames.size(), 1u);
  EXPECT_TRUE(probe->frames[0].down);
  EXPECT_FLOAT_EQ(probe->frames[0].analog, 0.75f);
  EXPECT_FLOAT_EQ(nav_up, 0.75f);
  EXPECT_FLOAT_EQ(nav_cancel, 1.0f);
  // Clears down state and analog value together; a stick held at 0.75 would otherwise stay there
  // with no further event.
  ClearInputKeys(io);
  drawer_->Draw();
  EXPECT_FALSE(probe->frames[1].down);
  EXPECT_FLOAT_EQ(probe->frames[1].analog, 0.0f);
  delete probe;
}

// Records, each frame, whether Enter reads as pressed before and after a lock.
class LockingDialog : public ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  // Takes the same key's state before and after the lock within one draw, so the effect of the
  // lock can be seen inside a single frame.
  struct Frame {
    bool pressed_before, pressed_after, down_after, repeat_after;
  };
  bool lock = true;
  std::vector<Frame> frames;

 protected:
  void OnDraw(ImGuiIO&) override {
    const bool before = IsKeyPressed(key::Enter, false);
    if (lock) LockKeyThisFrame(key::Enter);
    frames.push_back({before, IsKeyPressed(key::Enter, false), IsKeyDown(key::Enter), IsKeyPressed(key::Enter, true)});
    // Locks on the first frame only, so the next one shows whether the lock wore off.
    lock = false;
  }
};

// Locking hides the press from code that runs later in the same frame, with and without repeat,
// but leaves the key down. So a held key does not turn into a fresh press once the lock is over.
TEST_F(HeadlessUi, ALockedKeyStaysDownButIsNoLongerPressedThatFrame) {
  auto* dialog = new LockingDialog(drawer_.get());
  ImGuiIO& io = drawer_->GetIO();
  AddKeyEvent(io, key::Enter, true);
  drawer_->Draw();
  drawer_->Draw();  // still held, not locked again: no second press
  ASSERT_EQ(dialog->frames.size(), 2u);
  EXPECT_TRUE(dialog->frames[0].pressed_before);
  EXPECT_FALSE(dialog->frames[0].pressed_after);
  EXPECT_FALSE(dialog->frames[0].repeat_after);
  EXPECT_TRUE(dialog->frames[0].down_after);
  EXPECT_FALSE(dialog->frames[1].pressed_before);
  EXPECT_TRUE(dialog->frames[1].down_after);
  // The lock ends with its frame: the next press reads as pressed. Mouse and unnamed keys are ignored.
  AddKeyEvent(io, key::Enter, false);
  // The release needs a frame of its own so that the next press counts as a new one.
  drawer_->Draw();
  AddKeyEvent(io, key::Enter, true);
  drawer_->Draw();
  EXPECT_TRUE(dialog->frames.back().pressed_after);
  // Neither call may fail or disturb anything: one key belongs to the mouse and the other number
  // lies outside the named keys.
  LockKeyThisFrame(key::MouseLeft);
  LockKeyThisFrame(7);
  delete dialog;
}

// Goes through the window rather than straight to the key layer: virtual key 0x7A must arrive as
// the named key F11, and its release one frame later.
TEST_F(HeadlessUi, WindowKeyEventsReachTheKeyLayerAsNamedKeys) {
  auto* probe = new KeyProbe(drawer_.get());
  probe->key = key::F11;
  KeyEvent down(window_.get(), 0x7A, 1, false);
  window_->DeliverKeyDown(down);
  EXPECT_FALSE(down.is_handled());  // keys go on to binds and the title
  drawer_->Draw();
  KeyEvent up(window_.get(), 0x7A, 1, true);
  window_->DeliverKeyUp(up);
  drawer_->Draw();
  ASSERT_EQ(probe->frames.size(), 2u);
  EXPECT_TRUE(probe->frames[0].pressed);
  EXPECT_TRUE(probe->frames[1].released);
  // 1.86's own key state sees the same slot (KeyMap points there).
  EXPECT_EQ(drawer_->GetIO().KeyMap[ImGuiKey_Escape], key::Escape - key::NamedKeyBegin);
  delete probe;
}

// Counts clicks on one button and publishes where the button was laid out, so the test need not
// know ImGui's padding.
class ButtonDialog : public ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  ImVec2 center{};
  int clicks = 0;

 protected:
  void OnDraw(ImGuiIO&) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::Begin("buttons");
    if (ImGui::Button("Press me", ImVec2(100, 40))) ++clicks;
    // Valid right after the button, because these calls refer to the last item submitted.
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    center = ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
    ImGui::End();
  }
};

// Press and release arrive before the same frame. If both were applied at once ImGui would see no
// button down, so the click has to be spread over two frames.
TEST_F(HeadlessUi, AClickWithinOneFrameStillPressesAButton) {
  auto* dialog = new ButtonDialog(drawer_.get());
  // The first frame just lays the button out; its centre is not known before that.
  drawer_->Draw();
  int x = static_cast<int>(dialog->center.x), y = static_cast<int>(dialog->center.y);
  MouseEvent move(window_.get(), MouseEvent::Button::kNone, x, y);
  window_->DeliverMouseMove(move);
  // ImGui takes a press only on an item that is already hovered, so the pointer has to arrive one
  // frame ahead of the button.
  drawer_->Draw();  // hovered
  MouseEvent down(window_.get(), MouseEvent::Button::kLeft, x, y);
  MouseEvent up(window_.get(), MouseEvent::Button::kLeft, x, y);
  window_->DeliverMouseDown(down);
  window_->DeliverMouseUp(up);
  drawer_->Draw();
  // The first of these frames sees the button go down and the second sees it released, which is
  // when a click counts.
  drawer_->Draw();
  EXPECT_EQ(dialog->clicks, 1);
  EXPECT_TRUE(drawer_->WantCaptureMouse());
  delete dialog;
}

TEST_F(HeadlessUi, SyntheticMouseReleaseClearsAHeldButton) {
  MouseEvent press(window_.get(), MouseEvent::Button::kLeft, 10, 10);
  window_->DeliverMouseDown(press);
  drawer_->Draw();
  EXPECT_TRUE(drawer_->GetIO().MouseDown[0]);
  // A release without a real position carries (-1, -1). The button has to go up, but the pointer
  // must stay at 10, 10, which the last check confirms.
  MouseEvent release(window_.get(), MouseEvent::Button::kLeft, -1, -1);
  drawer_->OnMouseUp(release);
  drawer_->Draw();
  EXPECT_FALSE(drawer_->GetIO().MouseDown[0]);
  EXPECT_EQ(drawer_->GetIO().MousePos.x, 10.0f);  // (-1, -1) does not move the pointer
}

// ---- Input listeners ---------------------------------------------------------------------------

class Recorder : public WindowInputListener {
 public:
  // Logs its name for each key-down and, if told to, marks the event handled, which is what ends
  // delivery to lower priorities.
  Recorder(std::vector<std::string>* log, std::string name, bool handle)
      : log_(log), name_(std::move(name)), handle_(handle) {}
  void OnKeyDown(KeyEvent& e) override {
    log_->push_back(name_);
    if (handle_) e.set_handled(true);
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  bool handle_;
};

TEST_F(HeadlessUi, InputListenersRunByPriorityAndStopAtTheHandler) {
  // The drawer listens to this window as well, so it is removed to leave just the test's own
  // listeners.
  drawer_.reset();
  std::vector<std::string> log;
  Recorder low(&log, "low", false), mid(&log, "mid", true), high(&log, "high", false), high2(&log, "high2", false);
  window_->AddInputListener(&low, 0);
  window_->AddInputListener(&mid, 64);
  window_->AddInputListener(&high, 1000);
  window_->AddInputListener(&high2, 1000);
  KeyEvent e(window_.get(), 0x1B, 1, false);
  window_->DeliverKeyDown(e);
  EXPECT_TRUE(e.is_handled());
  // Equal priorities run in the order they were added, so high comes before high2. The listener at
  // 64 handles the event, so low at 0 gets nothing until that listener is removed.
  EXPECT_EQ(log, (std::vector<std::string>{"high", "high2", "mid"}));
  log.clear();
  window_->RemoveInputListener(&mid);
  KeyEvent e2(window_.get(), 0x1B, 1, false);
  window_->DeliverKeyDown(e2);
  EXPECT_EQ(log, (std::vector<std::string>{"high", "high2", "low"}));
  EXPECT_FALSE(e2.is_handled());
}

TEST_F(HeadlessUi, BeforeFirstShowHookRunsOnceForTheNextWindow) {
  int calls = 0;
  Window* seen = nullptr;
  // The hook is process-wide and used up by the first window that opens. It runs before that
  // window is open, so a saved position can be applied without the window first showing elsewhere.
  Window::SetBeforeFirstShowHook([&](Window& w) {
    ++calls;
    seen = &w;
    EXPECT_FALSE(w.IsOpen());
    // The rectangle holds edges, not a size: left 100, top 50, right 900, bottom 650, which makes
    // 800x600 and replaces the requested 320x240.
    w.SetOuterRect({100, 50, 900, 650});
  });
  auto w2 = Window::Create(*ctx_, "second", 320, 240);
  ASSERT_TRUE(w2->Open());
  // A second window shows that the hook does not run again.
  auto w3 = Window::Create(*ctx_, "third", 320, 240);
  ASSERT_TRUE(w3->Open());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, w2.get());
  EXPECT_EQ(*w2->GetOuterRect(), (WindowRect{100, 50, 900, 650}));
  EXPECT_EQ(w2->GetActualPhysicalWidth(), 800u);
  EXPECT_FALSE(Window::HasBeforeFirstShowHook());
}

// Code that scales by the client size has to expect 0 from a closed window and must not divide by
// it.
TEST_F(HeadlessUi, ClosedWindowReportsZeroClientSize) {
  EXPECT_EQ(window_->GetActualPhysicalWidth(), 640u);
  window_->RequestClose();
  EXPECT_FALSE(window_->IsOpen());
  EXPECT_EQ(window_->GetActualPhysicalWidth(), 0u);
  EXPECT_EQ(window_->GetActualPhysicalHeight(), 0u);
  EXPECT_EQ(Window::GetBaseDpi(), 96u);
}

// ---- Binds -------------------------------------------------------------------------------------

TEST(BindTest, KeyTextsNameWindowsVirtualKeys) {
  // F1 is 0x70, so F24 is 0x70 + 23 = 0x87 and F25 is not a key. Unknown and empty texts give 0,
  // and a small letter gives the code of its capital.
  struct Case {
    const char* text;
    int vk;
  } cases[] = {{"F2", 0x71},       {"F3", 0x72},       {"F4", 0x73},     {"F7", 0x76}, {"F11", 0x7A}, {"F24", 0x87},
               {"Backtick", 0xC0}, {"`", 0xC0},        {"Escape", 0x1B}, {"A", 0x41},  {"z", 0x5A},   {"7", 0x37},
               {"Numpad0", 0x60},  {"PageDown", 0x22}, {"NoSuchKey", 0}, {"", 0},      {"F25", 0}};
  for (const Case& c : cases) EXPECT_EQ(VirtualKeyFromName(c.text), c.vk) << c.text;
}

TEST(BindTest, BindFiresOnFirstPressOnlyAndStopsWhenUnregistered) {
  int f2 = 0, other = 0;
  EXPECT_TRUE(RegisterBind("bind_test_f2", "F2", "Toggle frame counter", [&] { ++f2; }));
  EXPECT_TRUE(RegisterBind("bind_test_f7", "F7", "Other", [&] { ++other; }));
  KeyEvent press(nullptr, 0x71, 1, false);
  EXPECT_TRUE(ProcessKeyEvent(press));
  EXPECT_TRUE(press.is_handled());
  // The last argument says that the key was already down, which marks a repeat. It neither fires
  // the bind nor counts as handled, so holding F2 toggles once.
  KeyEvent repeat(nullptr, 0x71, 1, true);
  EXPECT_FALSE(ProcessKeyEvent(repeat));
  EXPECT_FALSE(repeat.is_handled());
  EXPECT_EQ(f2, 1);
  EXPECT_EQ(other, 0);
  UnregisterBind("bind_test_f2");
  UnregisterBind("bind_unknown");  // ignored
  KeyEvent again(nullptr, 0x71, 1, false);
  EXPECT_FALSE(ProcessKeyEvent(again));
  EXPECT_EQ(f2, 1);
  // A name registered again replaces its binding.
  EXPECT_TRUE(RegisterBind("bind_test_f7", "F3", "Moved", [&] { other += 10; }));
  // After the move F7 must do nothing and F3 must add 10, so a total of 10 shows that the old
  // action is gone.
  KeyEvent f7(nullptr, 0x76, 1, false), f3(nullptr, 0x72, 1, false);
  ProcessKeyEvent(f7);
  ProcessKeyEvent(f3);
  EXPECT_EQ(other, 10);
  // An unknown key name is refused at registration, so the caller learns of it at once and not by
  // a key that does nothing.
  EXPECT_FALSE(RegisterBind("bind_test_bad", "NoSuchKey", "x", [] {}));
  UnregisterBind("bind_test_f7");
  UnregisterBind("bind_test_bad");
}

// Both binds match F9 (0x70 + 8 = 0x78), and the first one removes the second while the key is
// being processed. The removed action must not run, as its captures may already be gone.
TEST(BindTest, ActionMayUnregisterBindsOfTheSameKey) {
  int first = 0, second = 0;
  RegisterBind("bind_a", "F9", "a", [&] {
    ++first;
    UnregisterBind("bind_b");
  });
  RegisterBind("bind_b", "F9", "b", [&] { ++second; });
  KeyEvent e(nullptr, 0x78, 1, false);
  ProcessKeyEvent(e);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  UnregisterBind("bind_a");
}

// ---- Posted work -------------------------------------------------------------------------------

TEST_F(HeadlessUi, WorkPostedFromOtherThreadsRunsOnTheUiThreadInOrder) {
  rex::ui::test::ExpectPostedWorkRunsOnTheUiThreadInOrder(*ctx_, 100);
}

// Work posted by running work goes to the back of the queue. The first task posts a third one
// while the second is already waiting, so the order is first, second, posted-by-first.
TEST_F(HeadlessUi, DeferredWorkRunsAfterTheCurrentWorkInFifoOrder) {
  std::vector<std::string> order;
  ctx_->CallInUIThreadDeferred([&] {
    order.push_back("first");
    ctx_->CallInUIThreadDeferred([&] {
      order.push_back("posted-by-first");
      // Quits from the last task expected, so the loop ends only when all three have run.
      ctx_->QuitFromUIThread();
    });
  });
  ctx_->CallInUIThreadDeferred([&] { order.push_back("second"); });
  order.push_back("poster-returned");
  ctx_->RunMainMessageLoop();
  EXPECT_EQ(order, (std::vector<std::string>{"poster-returned", "first", "second", "posted-by-first"}));
}

// The final drain goes on until the queue is empty, including work that was posted while draining,
// hence 2. After that a post is refused with false, so a caller can tell that its work will not
// run.
TEST_F(HeadlessUi, FinalExecuteDrainsAndRefusesLaterPosts) {
  int ran = 0;
  ctx_->CallInUIThreadDeferred([&] {
    ++ran;
    ctx_->CallInUIThreadDeferred([&] { ++ran; });
  });
  ctx_->ExecutePendingFunctionsFromUIThread(true);
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(ctx_->CallInUIThread([&] { ++ran; }));
}

TEST_F(HeadlessUi, LoopPaintsOpenWindowsWithTheirDrawer) {
  std::vector<std::string> log;
  auto* a = new ProbeDialog(drawer_.get(), &log, "a");
  ctx_->SetFrameIntervalMs(1);
  // The test never calls Draw: the frames have to come from the loop's own timer. The limit of 200
  // rounds turns a loop that does not paint into a failure.
  for (int i = 0; i < 200 && drawer_->frame_count() < 3; ++i) ctx_->RunOneIteration(5);
  EXPECT_GE(drawer_->frame_count(), 3u);
  delete a;
}

// ---- Message box, images -----------------------------------------------------------------------

TEST(MessageBoxTest, AlwaysLogsAndShowsNothingWhenSuppressed) {
  // Keeps a dialog from blocking the test run; the function should then return false but still log
  // the text.
  setenv("REX_NO_MESSAGE_BOX", "1", 1);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = std::make_shared<spdlog::logger>("core", sink);
  // spdlog throws when a name is registered twice, so any existing "core" logger is dropped before
  // this one takes its place.
  spdlog::drop("core");
  spdlog::register_logger(logger);
  EXPECT_FALSE(rex::ShowSimpleMessageBox(2, "--game_data_root was not provided."));
  auto lines = sink->last_formatted();
  // Dropped before the assertions, so a failing check does not leave the ring buffer logger
  // registered for later tests.
  spdlog::drop("core");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("--game_data_root was not provided."), std::string::npos);
  EXPECT_NE(lines[0].find("error"), std::string::npos);
}

TEST(DecodeImageTest, DecodesPngAndRejectsGarbage) {
  // 2x1 RGBA PNG: a red and a half-transparent blue pixel.
  const std::vector<uint8_t> png = tbx::test::EncodePng(2, 1, {255, 0, 0, 255, 0, 0, 255, 128});
  const unsigned char* kPng = png.data();
  const size_t kPngSize = png.size();
  int w = -1, h = -1;
  auto px = DecodeImageRGBA(kPng, kPngSize, w, h);
  ASSERT_EQ(w, 2);
  ASSERT_EQ(h, 1);
  ASSERT_EQ(px.size(), 8u);
  // Four bytes per pixel: bytes 0 to 3 are the red pixel, so 6 and 7 are the blue and alpha of the
  // second one. An alpha of 128 must come back unchanged, not multiplied into the colour.
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[3], 255);
  EXPECT_EQ(px[6], 255);
  EXPECT_EQ(px[7], 128);

  const unsigned char garbage[] = {1, 2, 3, 4, 5};
  // Starting from 7 shows that a failed decode sets both sizes to 0 and does not leave old values
  // behind.
  w = h = 7;
  EXPECT_TRUE(DecodeImageRGBA(garbage, sizeof(garbage), w, h).empty());
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(DecodeImageRGBA(kPng, 20, &w, &h).empty());  // truncated
  EXPECT_TRUE(DecodeImageRGBA(nullptr, 0, &w, &h).empty());
}

TEST(ImmediateDrawerTest, HeadlessTexturesHaveDistinctIdsAndRejectEmptyInput) {
  ImmediateDrawer drawer;
  // 4 x 4 pixels with 4 bytes each, so 64 bytes.
  std::vector<uint8_t> px(4 * 4 * 4, 200);
  auto a = drawer.CreateTexture(4, 4, 1, false, px.data());
  auto b = drawer.CreateTexture(4, 4, ImmediateTextureFilter::kNearest, true, px.data());
  ASSERT_TRUE(a && b);
  // Ids must differ even without GL, since ImGui tells textures apart by id alone; a null id is
  // kept out as well. A zero width or missing pixels give no texture.
  EXPECT_NE(a->texture_id(), b->texture_id());
  EXPECT_NE(a->texture_id(), nullptr);
  EXPECT_EQ(a->width(), 4u);
  EXPECT_FALSE(drawer.CreateTexture(0, 4, 1, false, px.data()));
  EXPECT_FALSE(drawer.CreateTexture(4, 4, 1, false, nullptr));
}

}  // namespace

namespace {

TEST_F(HeadlessUi, ChangedWindowSizeSettingsOverrideTheRequestedSize) {
  using rex::cvar::ResetToDefault;
  using rex::cvar::SetFlagByName;
  auto plain = Window::Create(*ctx_, "plain", 1280, 720);
  // Both are unsigned, so the sum is 0 only when both are 0.
  EXPECT_EQ(plain->GetWidth() + plain->GetActualPhysicalWidth(), 0u);  // not open yet
  ASSERT_TRUE(plain->Open());
  EXPECT_EQ(plain->GetActualPhysicalWidth(), 1280u);
  ASSERT_TRUE(SetFlagByName("window_width", "1530"));
  ASSERT_TRUE(SetFlagByName("window_height", "861"));
  auto fitted = Window::Create(*ctx_, "fitted", 1280, 720);
  // The settings are put back before Open, so the size expected below must have been taken when
  // the window was created. They are process-wide, and leaving them changed would resize the
  // windows of later tests.
  ResetToDefault("window_width");
  ResetToDefault("window_height");
  ASSERT_TRUE(fitted->Open());
  EXPECT_EQ(fitted->GetActualPhysicalWidth(), 1530u);
  EXPECT_EQ(fitted->GetActualPhysicalHeight(), 861u);
}

}  // namespace

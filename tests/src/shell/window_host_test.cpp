/*
 * Drives the window host through a headless SDL window and checks the title, cursor, fullscreen
 * mode, focus log lines and frame statistics that result. The host is a set of free functions with
 * shared state, so the fixture installs it for each test and uninstalls it afterwards. Mouse and
 * key events come through the window, while controller states and guest frames go straight to the
 * host and show their effect once RunPosted has drained the context's queue. The last test needs
 * no window: it checks how swap arguments travel from guest registers and stack to the kernel.
 */
#include "shell/window_host.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/log_capture.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/kernel.h"
#include "rex/memory.h"
#include "rex/runtime.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"

namespace {

// Lines logged while it lives.
class LogLines {
 public:
  LogLines() {
    rex::InitLoggingEarly();
    rex::RegisterLogCategory("core");
    sink_ = std::make_shared<tbx::test::LogCaptureSink>();
    rex::AddSink(sink_);
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& line : sink_->Lines()) n += line.text.rfind(prefix, 0) == 0;
    return n;
  }
  bool Contains(const std::string& prefix) { return Count(prefix) > 0; }

 private:
  std::shared_ptr<tbx::test::LogCaptureSink> sink_;
};

class WindowHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_unique<rex::ui::SDLWindowedAppContext>(rex::ui::SDLWindowedAppContext::Mode::kHeadless);
    ASSERT_TRUE(context_->Initialize());
    window_ = rex::ui::Window::Create(*context_, "test", 1280, 720);
    ASSERT_NE(window_, nullptr);
    window_->Open();
    window_->DeliverFocus(true);
    tbx::InstallWindowHost(window_.get(), context_.get(), {});
  }
  // The host was given raw pointers to the window and the context, so it is uninstalled while both
  // still exist; the window goes before the context it was created from. Flags outlive the fixture
  // and are reset so that later tests see the defaults.
  void TearDown() override {
    tbx::UninstallWindowHost();
    window_.reset();
    context_.reset();
    rex::cvar::ResetToDefault("resolution_scale");
    rex::cvar::ResetToDefault("tbx_show_render_resolution");
  }
  void RunPosted() { context_->ExecutePendingFunctionsFromUIThread(false); }

  // Builds a pad state in guest byte order: the 16-bit fields are swapped, so 0x1000 is stored as
  // 0x0010, and the one-byte trigger needs no swap.
  static rex::input::X_INPUT_GAMEPAD Pad(uint16_t buttons, uint8_t lt, int16_t lx) {
    rex::input::X_INPUT_GAMEPAD pad{};
    pad.buttons = rex::byte_swap(buttons);
    pad.left_trigger = lt;
    pad.thumb_lx = static_cast<int16_t>(rex::byte_swap(static_cast<uint16_t>(lx)));
    return pad;
  }

  std::unique_ptr<rex::ui::SDLWindowedAppContext> context_;
  std::unique_ptr<rex::ui::Window> window_;
};

TEST_F(WindowHostTest, TitleShowsTheRenderResolutionByScale) {
  rex::cvar::SetFlagByName("tbx_show_render_resolution", "true");
  // The scale multiplies 1280x720, so 3 gives 3840x2160; 0 and -2 are treated like 1.
  const std::pair<const char*, const char*> rows[] = {
      {"0", "1280x720"}, {"1", "1280x720"}, {"-2", "1280x720"}, {"2", "2560x1440"}, {"3", "3840x2160"}};
  for (auto [scale, size] : rows) {
    SCOPED_TRACE(scale);
    rex::cvar::SetFlagByName("resolution_scale", scale);
    tbx::UpdateWindowTitle();
    EXPECT_EQ(window_->GetTitle(), std::string("Tumbo Racers Recompiled | ") + size);
  }
}

TEST_F(WindowHostTest, ControllerActivityNeedsANewPressOrCrossing) {
  struct Row {
    const char* name;
    rex::input::X_INPUT_GAMEPAD before, after;
    bool activity;
  };
  // A trigger counts from 30 up, and just on the step across that value. The stick must go past
  // 7848; -32768 is a useful edge because its magnitude does not fit in 16 signed bits.
  const Row rows[] = {
      {"trigger 29 to 30", Pad(0, 29, 0), Pad(0, 30, 0), true},
      {"trigger 30 to 255", Pad(0, 30, 0), Pad(0, 255, 0), false},
      {"stick at 7848", Pad(0, 0, 0), Pad(0, 0, 7848), false},
      {"stick at -7849", Pad(0, 0, 0), Pad(0, 0, -7849), true},
      {"stick at -32768", Pad(0, 0, 0), Pad(0, 0, -32768), true},
      {"button pressed", Pad(0, 0, 0), Pad(0x1000, 0, 0), true},
      {"button held", Pad(0x1000, 0, 0), Pad(0x1000, 0, 0), false},
  };
  rex::input::DeviceId device = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new device id per row, so pad state remembered from the row before cannot affect this one.
    ++device;
    // Back to the mouse, then the two pad states.
    rex::ui::MouseEvent move(window_.get(), rex::ui::MouseEvent::Button::kNone, 5, 5);
    window_->DeliverMouseMove(move);
    ASSERT_EQ(tbx::WindowHostCursor().last_input, tbx::LastInput::kMouse);
    rex::input::X_INPUT_GAMEPAD before = row.before, after = row.after;
    tbx::OnControllerActivity(device, before);
    RunPosted();
    // The first pad state may itself count as activity, as with the held button, so the mouse
    // takes over again before the state under test.
    move = rex::ui::MouseEvent(window_.get(), rex::ui::MouseEvent::Button::kNone, 6, 6);
    window_->DeliverMouseMove(move);
    tbx::OnControllerActivity(device, after);
    RunPosted();
    EXPECT_EQ(tbx::WindowHostCursor().last_input, row.activity ? tbx::LastInput::kController : tbx::LastInput::kMouse);
    if (row.activity) {
      EXPECT_FALSE(tbx::WindowHostCursor().cursor_shown);
      EXPECT_EQ(window_->GetCursorVisibility(), rex::ui::Window::CursorVisibility::kHidden);
    }
  }
}

TEST_F(WindowHostTest, F11TogglesOnceWhileHeldAndOnlyWithFocus) {
  LogLines capture;
  rex::ui::KeyEvent press(window_.get(), 0x7A, 1, false);
  window_->DeliverKeyDown(press);
  EXPECT_TRUE(press.is_handled());
  EXPECT_TRUE(window_->IsFullscreen());
  rex::ui::KeyEvent repeat(window_.get(), 0x7A, 1, true);
  window_->DeliverKeyDown(repeat);
  EXPECT_TRUE(repeat.is_handled());
  EXPECT_TRUE(window_->IsFullscreen());
  EXPECT_TRUE(capture.Contains("Window mode: borderless fullscreen"));

  window_->DeliverFocus(false);
  rex::ui::KeyEvent unfocused(window_.get(), 0x7A, 1, false);
  window_->DeliverKeyDown(unfocused);
  EXPECT_FALSE(unfocused.is_handled());
  EXPECT_TRUE(window_->IsFullscreen());

  // A held F2 repeats are swallowed; other keys hide the cursor on first press.
  window_->DeliverFocus(true);
  rex::ui::KeyEvent f2(window_.get(), 0x71, 1, true);
  window_->DeliverKeyDown(f2);
  EXPECT_TRUE(f2.is_handled());
  rex::ui::KeyEvent letter(window_.get(), 'A', 1, false);
  window_->DeliverKeyDown(letter);
  EXPECT_EQ(tbx::WindowHostCursor().last_input, tbx::LastInput::kKeyboard);
  EXPECT_EQ(window_->GetCursorVisibility(), rex::ui::Window::CursorVisibility::kHidden);
  tbx::SetModalCursor(true);
  EXPECT_EQ(window_->GetCursorVisibility(), rex::ui::Window::CursorVisibility::kVisible);
  // Ending the modal state brings back what the last input decided, here a cursor hidden by the
  // letter key.
  tbx::SetModalCursor(false);
  EXPECT_EQ(window_->GetCursorVisibility(), rex::ui::Window::CursorVisibility::kHidden);
}

TEST_F(WindowHostTest, FocusChangesLogOnce) {
  LogLines capture;
  // Adds no log line: the single inactive line expected at the end belongs to the later change
  // from active to inactive, so focus already counts as inactive here.
  tbx::OnWindowFocus(false, window_.get(), nullptr);
  tbx::OnWindowFocus(true, window_.get(), nullptr);
  tbx::OnWindowFocus(true, window_.get(), nullptr);
  EXPECT_TRUE(tbx::InputFocusActive().load());
  EXPECT_EQ(capture.Count("[INPUT] focus=active controller_input=enabled input_state_reset=yes instance="), 1u);
  tbx::OnWindowFocus(false, window_.get(), nullptr);
  tbx::OnWindowFocus(false, window_.get(), nullptr);
  EXPECT_EQ(capture.Count("[INPUT] focus=inactive controller_input=suppressed instance="), 1u);
}

TEST_F(WindowHostTest, FramesAreCountedInOneSecondWindows) {
  tbx::CountGuestFrame();  // opens the window only
  for (int i = 0; i < 4; ++i) tbx::CountGuestFrame();
  {
    std::lock_guard lock(tbx::FrameStatsMutex());
    EXPECT_EQ(tbx::GuestFrameStatsUnlocked().frames_counted, 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  tbx::CountGuestFrame();
  {
    std::lock_guard lock(tbx::FrameStatsMutex());
    const tbx::GuestFrameStats& stats = tbx::GuestFrameStatsUnlocked();
    // Six calls in all, of which the first opened the window: the 4 in the loop and the one after
    // the sleep make 5.
    EXPECT_EQ(stats.frames_counted, 5u);
    EXPECT_GT(stats.frames_per_second, 0.5);
    // Five frames over at least 1.05 s give at most about 4.76 per second; the low bound leaves
    // room for a slow machine.
    EXPECT_LT(stats.frames_per_second, 5.0);
  }
  RunPosted();
  EXPECT_EQ(window_->GetTitle().rfind("Tumbo Racers Recompiled | FPS: ", 0), 0u) << window_->GetTitle();
}

TEST(WindowHostSwapTest, SwapArgumentsReachTheKernelMapped) {
  rex::Runtime runtime("", "", "", "", "");
  ASSERT_FALSE(rex::StatusFailed(runtime.Setup(rex::RuntimeConfig{})));
  rex::memory::Memory& memory = *runtime.memory();
  uint32_t stack = memory.SystemHeapAlloc(0x200, 32, 1);
  ASSERT_NE(stack, 0u);
  ASSERT_TRUE(memory.Write<uint32_t>(stack + 84, 0xE0100010));
  ASSERT_TRUE(memory.Write<uint32_t>(stack + 92, 0x40001000));
  rex::PPCContext ctx{};
  ctx.r1.u64 = stack;
  // The upper register halves are filled with ones to prove that just the lower 32 bits are used.
  // Registers r3 to r10 carry arguments 0 to 7, and the stack words at 84 and 92 carry 8 and 9.
  for (int i = 0; i < 8; ++i) ctx.r(3 + i).u64 = 0xFFFFFFFF00000000ull | (0x40000000u + 0x10u * i);
  ctx.r(4).u64 = 0;  // a null argument stays null
  tbx::ForwardVdSwap(ctx, memory.virtual_membase());
  rex::system::SwapArguments swap = runtime.kernel_state()->last_swap();
  uint8_t* base = memory.virtual_membase();
  EXPECT_EQ(swap.guest[0], 0x40000000u);
  EXPECT_EQ(swap.host[0], base + 0x40000000u);
  EXPECT_EQ(swap.guest[1], 0u);
  EXPECT_EQ(swap.host[1], nullptr);
  EXPECT_EQ(swap.guest[7], 0x40000070u);
  EXPECT_EQ(swap.guest[8], 0xE0100010u);
  // This address maps 0x1000 bytes further than base plus guest address, unlike 0x40000000 above,
  // so a plain addition would hand the kernel the wrong host pointer.
  EXPECT_EQ(swap.host[8], base + 0xE0100010u + 0x1000u);
  EXPECT_EQ(swap.guest[9], 0x40001000u);
}

}  // namespace

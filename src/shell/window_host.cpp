/*
 * Connects the host window with input and frame timing: it shows or hides the mouse cursor by the
 * last input used, toggles fullscreen and keeps the resolution and frame rate in the title. Window
 * events, controller reports and ImGui draws work on one shared HostState, and ApplyCursorRule
 * turns it into the window's cursor visibility. Controller reports and frame counts hand their
 * results to the UI thread through CallInUIThread. FrameStatsMutex() guards the context pointer
 * and the frame counters. InstallWindowHost must run before cursor handling takes effect, and
 * UninstallWindowHost needs the window to be still alive.
 */
#include "shell/window_host.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/logging.h"
#include "rex/memory.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"
#include "settings/settings.h"
#include "platform/core_log.h"

namespace tbx {

namespace {

// Not affected by changes to the wall clock. Widening to 64 bits comes before the multiplication:
// 2 s and 5 ns give 2000000005.
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// What a controller held down at its last report, with buttons in host byte order;
// OnControllerActivity compares against it to find new presses.
struct ControllerRecord {
  uint16_t buttons = 0;
  bool left_trigger = false;
  bool right_trigger = false;
  bool lx = false;
  bool ly = false;
  bool rx = false;
  bool ry = false;
};

// `frames` restarts with each measurement, while `total` keeps growing until the test reset.
struct CountingWindow {
  bool started = false;
  int64_t start_ns = 0;
  uint64_t frames = 0;
  uint64_t total = 0;
};

class WindowHost;

struct HostState {
  rex::ui::Window* window = nullptr;
  rex::ui::WindowedAppContext* context = nullptr;  // under FrameStatsMutex()
  std::function<bool()> capture_query;
  std::atomic<bool> installed{false};
  WindowHostCursorState cursor;
  // At least eight buckets at load factor 1, so eight devices fit without a rehash.
  std::unordered_map<rex::input::DeviceId, ControllerRecord> controllers = [] {
    std::unordered_map<rex::input::DeviceId, ControllerRecord> map(8);
    map.max_load_factor(1.0f);
    return map;
  }();
  CountingWindow counting;
  GuestFrameStats stats;
  // The title's own copy of the rate, set by the task that CountGuestFrame posts to the UI thread.
  double title_fps = 0.0;
  bool title_fps_known = false;
  std::string last_title;
  // True while Host() is in the window's listener lists, so a repeated install does not add it
  // twice.
  bool listening = false;
  std::unique_ptr<rex::ui::ImGuiDialog> cursor_sync;
};

HostState& State() {
  static auto* state = new HostState();  // the presenting thread may still count at exit
  return *state;
}

// A true capture_query shows the cursor whatever cursor_shown says. Visibility is set only when it
// differs, as this runs on every CursorSync draw.
void ApplyCursorRule() {
  HostState& s = State();
  if (!s.installed.load() || s.window == nullptr) return;
  bool shown = s.cursor.cursor_shown || (s.capture_query && s.capture_query());
  auto desired = shown ? rex::ui::Window::CursorVisibility::kVisible : rex::ui::Window::CursorVisibility::kHidden;
  if (s.window->GetCursorVisibility() != desired) s.window->SetCursorVisibility(desired);
}

// Bypasses the rule to give the cursor back at the end. It tests `installed`, so callers must
// clear that flag afterwards.
void ShowCursorNow() {
  HostState& s = State();
  if (s.installed.load() && s.window != nullptr) {
    s.window->SetCursorVisibility(rex::ui::Window::CursorVisibility::kVisible);
  }
}

bool IsHostWindowEvent(rex::ui::UIEvent& e) {
  HostState& s = State();
  return s.window != nullptr && e.target() == s.window && s.window->IsOpen() && s.window->HasFocus();
}

void SwitchToMouse() {
  HostState& s = State();
  s.cursor.last_input = LastInput::kMouse;
  s.cursor.cursor_shown = true;
}

class WindowHost final : public rex::ui::WindowListener, public rex::ui::WindowInputListener {
 public:
  void OnClosing(rex::ui::UIEvent& e) override {
    (void)e;
    rex::input::SetInputActivityCallback({});
    ShowCursorNow();
    State().installed.store(false);
  }
  void OnGotFocus(rex::ui::UIEvent& e) override {
    (void)e;
    HostState& s = State();
    if (s.window == nullptr) return;
    s.cursor.window_focused = true;
    // last_input survives the loss of focus: a player who used the controller gets the cursor
    // hidden again, a mouse user keeps it.
    s.cursor.cursor_shown = s.cursor.modal_open || s.cursor.last_input == LastInput::kMouse;
    ApplyCursorRule();
  }
  void OnLostFocus(rex::ui::UIEvent& e) override {
    (void)e;
    HostState& s = State();
    if (s.window == nullptr) return;
    s.cursor.window_focused = false;
    s.cursor.cursor_shown = true;
    if (s.installed.load() && s.window->GetCursorVisibility() != rex::ui::Window::CursorVisibility::kVisible) {
      s.window->SetCursorVisibility(rex::ui::Window::CursorVisibility::kVisible);
    }
  }

  void OnKeyDown(rex::ui::KeyEvent& e) override {
    if (!IsHostWindowEvent(e)) return;
    HostState& s = State();
    constexpr int kF2 = 0x71, kF3 = 0x72, kF7 = 0x76, kF11 = 0x7A;
    if (e.virtual_key() == kF11) {
      // Repeats are marked handled too, but only the first press toggles; a held key would
      // otherwise keep flipping the mode.
      e.set_handled(true);
      if (e.is_repeat()) return;
      bool was_fullscreen = s.window->IsFullscreen();
      s.window->SetFullscreen(!was_fullscreen);
      REX_LOG(CoreLogCategory(), info, "Window mode: {}", was_fullscreen ? "windowed" : "borderless fullscreen");
      ApplyCursorRule();
      return;
    }
    if (e.is_repeat()) {
      // Only the repeats of these keys are marked handled; their first press passes on unmarked.
      if (e.virtual_key() == kF2 || e.virtual_key() == kF3 || e.virtual_key() == kF7) e.set_handled(true);
      return;
    }
    // Typing in a modal must neither hide its cursor nor change last_input.
    if (s.cursor.modal_open) return;
    if (s.cursor.window_focused) {
      s.cursor.last_input = LastInput::kKeyboard;
      s.cursor.cursor_shown = false;
    }
    ApplyCursorRule();
  }

  void OnMouseDown(rex::ui::MouseEvent& e) override { OnMouse(e); }
  void OnMouseMove(rex::ui::MouseEvent& e) override { OnMouse(e); }
  void OnMouseWheel(rex::ui::MouseEvent& e) override { OnMouse(e); }

 private:
  static void OnMouse(rex::ui::MouseEvent& e) {
    if (!IsHostWindowEvent(e)) return;
    HostState& s = State();
    if (!s.cursor.modal_open) {
      // While capture_query returns true, mouse events leave last_input alone. Without a query, a
      // focused window is enough to switch to the mouse.
      if (s.capture_query) {
        if (!s.capture_query() && s.cursor.window_focused) SwitchToMouse();
      } else if (s.cursor.window_focused) {
        SwitchToMouse();
      }
    }
    ApplyCursorRule();
  }
};

WindowHost& Host() {
  static auto* host = new WindowHost();  // stays in the window's lists
  return *host;
}

// Marks mouse presses, moves and wheel turns as handled while InputFocusActive() is false;
// releases are not gated.
class MouseFocusGateListener final : public rex::ui::WindowInputListener {
 public:
  void OnMouseDown(rex::ui::MouseEvent& e) override { Gate(e); }
  void OnMouseMove(rex::ui::MouseEvent& e) override { Gate(e); }
  void OnMouseWheel(rex::ui::MouseEvent& e) override { Gate(e); }

 private:
  static void Gate(rex::ui::MouseEvent& e) {
    if (!InputFocusActive().load()) e.set_handled(true);
  }
};

// Shows nothing itself: it uses the regular draw to apply the rule again, because capture_query
// can change its answer without any window event.
class CursorSync final : public rex::ui::ImGuiDialog {
 public:
  using rex::ui::ImGuiDialog::ImGuiDialog;

 protected:
  void OnDraw(ImGuiIO& io) override {
    (void)io;
    ApplyCursorRule();
  }
};

// Text that does not parse and values below 2 both give 1, so the title never shows less than
// 1280x720.
int ResolutionScale() {
  std::optional<int32_t> value = rex::cvar::ParseInt32Text(rex::cvar::GetFlagByName("resolution_scale"));
  int scale = value.value_or(1);
  return scale < 2 ? 1 : scale;
}

std::string FormatFps(double fps) {
  if (std::isnan(fps)) return "nan";
  if (std::isinf(fps)) return "inf";
  return fmt::format("{:.2f}", fps);
}

}  // namespace

std::atomic<bool>& InputFocusActive() {
  static std::atomic<bool> focus{false};
  return focus;
}

std::mutex& FrameStatsMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// The caller must hold FrameStatsMutex() for as long as it uses the reference, since
// CountGuestFrame writes these fields under it.
GuestFrameStats& GuestFrameStatsUnlocked() { return State().stats; }

std::string WindowHostTitleText() {
  HostState& s = State();
  std::string text = "Tumbo Racers Recompiled";
  if (FLAGS_tbx_show_render_resolution_storage_().load()) {
    int scale = ResolutionScale();
    text += fmt::format(" | {}x{}", 1280 * scale, 720 * scale);
  }
  // The rate is left out until a first measurement has arrived. With scale 2 and both switches on,
  // the title ends in " | 2560x1440 | FPS: 59.94".
  if (FLAGS_tbx_show_fps_storage_().load() && s.title_fps_known) text += " | FPS: " + FormatFps(s.title_fps);
  return text;
}

void UpdateWindowTitle() {
  HostState& s = State();
  std::string text = WindowHostTitleText();
  if (text == s.last_title) return;
  s.last_title = text;
  if (s.window != nullptr) s.window->SetTitle(text);
}

void InstallWindowHost(rex::ui::Window* window, rex::ui::WindowedAppContext* context,
                       std::function<bool()> capture_query) {
  HostState& s = State();
  s.window = window;
  {
    std::lock_guard lock(FrameStatsMutex());
    s.context = context;
  }
  s.capture_query = std::move(capture_query);
  s.cursor = WindowHostCursorState{};
  // Read from the window itself, because a window that already has focus may send no focus event
  // after the install.
  s.cursor.window_focused = window != nullptr && window->IsOpen() && window->HasFocus();
  s.controllers.clear();
  UpdateWindowTitle();
  // Set before the listeners and the callback are added, since handlers ignore events while it is
  // false.
  s.installed.store(true);
  if (window != nullptr && !s.listening) {
    window->AddListener(&Host());
    window->AddInputListener(&Host(), 1000);
    s.listening = true;
  }
  rex::input::SetInputActivityCallback(&OnControllerActivity);
  ApplyCursorRule();
}

void UninstallWindowHost() {
  HostState& s = State();
  // The order matters: reports stop first, the cursor is shown while `installed` still holds, and
  // then the flag is cleared. Tasks already queued for the UI thread see the cleared flag and do
  // nothing.
  rex::input::SetInputActivityCallback({});
  ShowCursorNow();
  s.installed.store(false);
  s.controllers.clear();
  s.capture_query = nullptr;
  s.cursor_sync.reset();
  {
    std::lock_guard lock(FrameStatsMutex());
    s.context = nullptr;
  }
  if (s.window != nullptr && s.listening) {
    // Taken out of the lists so a later window of the process starts clean.
    s.window->RemoveInputListener(&Host());
    s.window->RemoveListener(&Host());
    s.listening = false;
  }
  s.window = nullptr;
}

// Clears the measurement, the title cache and the focus flag only; an installed window and its
// listeners stay.
void ResetWindowHostForTesting() {
  HostState& s = State();
  std::lock_guard lock(FrameStatsMutex());
  s.counting = CountingWindow{};
  s.stats = GuestFrameStats{};
  s.title_fps = 0.0;
  s.title_fps_known = false;
  s.last_title.clear();
  InputFocusActive().store(false);
}

void OnWindowFocus(bool focused, rex::ui::Window* window, rex::ui::ImGuiDrawer* drawer) {
  // exchange stores the new state and returns the old one, so a repeated report neither releases
  // buttons nor logs again.
  if (InputFocusActive().exchange(focused) == focused) return;
  if (!focused && drawer != nullptr) {
    // The real release may go to another window, which would leave ImGui with a button held down.
    // Both releases are therefore sent by hand, at a position outside the window.
    rex::ui::MouseEvent left(window, rex::ui::MouseEvent::Button::kLeft, -1, -1);
    drawer->OnMouseUp(left);
    rex::ui::MouseEvent right(window, rex::ui::MouseEvent::Button::kRight, -1, -1);
    drawer->OnMouseUp(right);
  }
  const char* instance = std::getenv("TBX_INSTANCE");
  std::string text = focused ? "[INPUT] focus=active controller_input=enabled input_state_reset=yes"
                             : "[INPUT] focus=inactive controller_input=suppressed";
  text += " instance=";
  text += (instance != nullptr && instance[0] != '\0') ? instance : "none";
  const void* handle = window != nullptr ? window->GetNativeHandle() : nullptr;
  text += fmt::format(" window=0x{:X}", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
  REX_LOG(CoreLogCategory(), info, "{}", text);
}

void SetModalCursor(bool open) {
  HostState& s = State();
  if (!s.installed.load()) return;
  s.cursor.modal_open = open;
  // Closing a modal hides the cursor only if the window has focus and the last input was not the
  // mouse.
  s.cursor.cursor_shown = open ? true : (!s.cursor.window_focused || s.cursor.last_input == LastInput::kMouse);
  ApplyCursorRule();
}

void OnControllerActivity(rex::input::DeviceId device, rex::input::X_INPUT_GAMEPAD& pad) {
  HostState& s = State();
  if (!s.installed.load()) return;
  ControllerRecord& record = s.controllers[device];
  uint16_t buttons = rex::byte_swap(pad.buttons);
  auto axis_active = [](int16_t big_endian) {
    int value = static_cast<int16_t>(rex::byte_swap(static_cast<uint16_t>(big_endian)));
    // Widened to int before std::abs, so -32768 becomes 32768 instead of overflowing.
    return std::abs(value) >= 7849;
  };
  bool lt = pad.left_trigger >= 30, rt = pad.right_trigger >= 30;
  bool lx = axis_active(pad.thumb_lx), ly = axis_active(pad.thumb_ly);
  bool rx = axis_active(pad.thumb_rx), ry = axis_active(pad.thumb_ry);
  // Only changes from released to pressed count. With 0x0010 held, a report of 0x0011 leaves
  // 0x0001 and is activity; going back to 0x0010 leaves 0 and is not.
  bool activity = (buttons & ~record.buttons) != 0 || (lt && !record.left_trigger) || (rt && !record.right_trigger) ||
                  (lx && !record.lx) || (ly && !record.ly) || (rx && !record.rx) || (ry && !record.ry);
  // Stored even without activity, so that a release is remembered and the next press counts as
  // new.
  record = ControllerRecord{buttons, lt, rt, lx, ly, rx, ry};
  if (!activity) return;
  rex::ui::WindowedAppContext* context = nullptr;
  {
    std::lock_guard lock(FrameStatsMutex());
    context = s.context;
  }
  if (context == nullptr) return;
  context->CallInUIThread([] {
    HostState& state = State();
    // Tested again because the window may have closed or lost focus before the task ran.
    if (!state.installed.load() || !state.cursor.window_focused) return;
    state.cursor.last_input = LastInput::kController;
    state.cursor.cursor_shown = state.cursor.modal_open;
    ApplyCursorRule();
  });
}

// The first call only starts the clock, so `frames` counts intervals. If the 60th frame after it
// comes at 1.001 s, the result is 59.94 frames per second and 16.68 ms per frame.
void CountGuestFrame() {
  HostState& s = State();
  std::lock_guard lock(FrameStatsMutex());
  int64_t now = MonotonicNs();
  CountingWindow& w = s.counting;
  if (!w.started) {
    w.started = true;
    w.start_ns = now;
    return;
  }
  w.frames += 1;
  w.total += 1;
  double elapsed = static_cast<double>(now - w.start_ns) / 1e9;
  // A measurement ends at the first frame at or past one second, hence the division by the real
  // elapsed time; `frames` is at least 1 here.
  if (elapsed < 1.0) return;
  double fps = static_cast<double>(w.frames) / elapsed;
  s.stats.frames_per_second = fps;
  s.stats.ms_per_frame = 1000.0 * elapsed / static_cast<double>(w.frames);
  s.stats.frames_counted = w.total;
  w.start_ns = now;
  w.frames = 0;
  if (s.context != nullptr) {
    // Posted with FrameStatsMutex() held, which keeps UninstallWindowHost from clearing the
    // context meanwhile. The task must not take that mutex, as it would deadlock if it ran at once
    // on this thread.
    s.context->CallInUIThread([fps] {
      HostState& state = State();
      if (!state.installed.load()) return;
      state.title_fps = fps;
      state.title_fps_known = true;
      UpdateWindowTitle();
    });
  }
}

void ForwardVdSwap(rex::PPCContext& ctx, uint8_t* base) {
  auto host = [base](uint32_t guest) -> void* {
    // Guest address 0 must become a null pointer, not the start of guest memory.
    if (guest == 0) return nullptr;
    return rex::memory::TranslateGuestAddress(base, guest);
  };
  uint32_t args[10];
  // The first eight arguments come from registers r3 to r10, the last two from the guest stack, 84
  // and 92 bytes above r1.
  for (int i = 0; i < 8; ++i) args[i] = ctx.r(3 + i).u32;
  auto stack_word = [&](uint32_t offset) -> uint32_t {
    const uint8_t* p = static_cast<const uint8_t*>(host(ctx.r1.u32 + offset));
    if (p == nullptr) return 0;
    // Guest words are big-endian: the bytes 12 34 56 78 give 0x12345678 on any host.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  args[8] = stack_word(84);
  args[9] = stack_word(92);
  auto untyped = [&](uint32_t a) { return rex::MappedPtr<void>{host(a), a}; };
  auto word = [&](uint32_t a) {
    return rex::MappedPtr<rex::be<uint32_t>>{static_cast<rex::be<uint32_t>*>(host(a)), a};
  };
  rex::kernel::xboxkrnl::VdSwap_entry(untyped(args[0]), untyped(args[1]), untyped(args[2]), untyped(args[3]),
                                      untyped(args[4]), word(args[5]), word(args[6]), word(args[7]), word(args[8]),
                                      word(args[9]));
}

rex::ui::WindowInputListener& MouseFocusGate() {
  static auto* gate = new MouseFocusGateListener();
  return *gate;
}

void CreateCursorSync(rex::ui::ImGuiDrawer* drawer) {
  if (drawer == nullptr) return;
  // A second call replaces the earlier dialog; UninstallWindowHost drops it.
  State().cursor_sync = std::make_unique<CursorSync>(drawer);
}

WindowHostCursorState WindowHostCursor() { return State().cursor; }
bool WindowHostInstalled() { return State().installed.load(); }

}  // namespace tbx

// The port's glue to the game window: window title with the frame rate, F11
// fullscreen, the focus flag, cursor visibility by the device used last, and the
// count of presented frames (the frame pacing's VdSwap override forwards each
// swap through here and counts it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "rex/input/input_system.h"
#include "rex/ppc.h"

namespace rex::ui {
class ImGuiDrawer;
class Window;
class WindowedAppContext;
class WindowInputListener;
}  // namespace rex::ui

namespace tbx {

struct GuestFrameStats {
  double frames_per_second = 0.0;
  double ms_per_frame = 0.0;
  uint64_t frames_counted = 0;  // 0 until the first one-second window closes
};

// The kind of input the player used last; the mouse shows the cursor.
enum class LastInput { kMouse, kKeyboard, kController };

struct WindowHostCursorState {
  LastInput last_input = LastInput::kMouse;
  bool modal_open = false;
  bool window_focused = true;
  bool cursor_shown = true;
};

// True while the game window has input focus; read on any thread.
std::atomic<bool>& InputFocusActive();
// Guards GuestFrameStats (and the host's frame counting).
std::mutex& FrameStatsMutex();
// Read only under FrameStatsMutex().
GuestFrameStats& GuestFrameStatsUnlocked();

void InstallWindowHost(rex::ui::Window* window, rex::ui::WindowedAppContext* context,
                       std::function<bool()> capture_query);
void UninstallWindowHost();
// The frame counting, its statistics, the title's rate and the focus flag as a
// fresh process finds them (tests, between them; no window host installed).
void ResetWindowHostForTesting();
void OnWindowFocus(bool focused, rex::ui::Window* window, rex::ui::ImGuiDrawer* drawer);
void SetModalCursor(bool open);
void UpdateWindowTitle();
void OnControllerActivity(rex::input::DeviceId device, rex::input::X_INPUT_GAMEPAD& pad);

// Forwards a swap the title made through its VdSwap import slot to the kernel's
// VdSwap, with the guest's arguments.
void ForwardVdSwap(rex::PPCContext& ctx, uint8_t* base);

// Drops mouse presses, moves and wheel turns while the window has no focus.
rex::ui::WindowInputListener& MouseFocusGate();
// Draws nothing; applies the cursor rule once per ImGui frame. Owned by the drawer.
void CreateCursorSync(rex::ui::ImGuiDrawer* drawer);

// For tests.
WindowHostCursorState WindowHostCursor();
bool WindowHostInstalled();
void CountGuestFrame();
// The title text the host would set now.
std::string WindowHostTitleText();

}  // namespace tbx

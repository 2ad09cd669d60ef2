// The launcher's window: where it opens, F11 between windowed and borderless
// fullscreen, following the player's moves and resizes into the settings, and
// the game's own placement given back when the title starts in the window.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/platform.h"

namespace rex::ui {
class Window;
}

namespace tbx {

// A window rectangle in screen pixels (as captured), with its state flags.
struct LauncherWindowPlacement {
  ScreenRect rect;
  bool maximized = false;
  bool minimized = false;
  bool valid = false;
  int32_t width() const { return rect.right - rect.left; }
  int32_t height() const { return rect.bottom - rect.top; }
};

// The dialog's window bookkeeping, driven by the launcher dialog every frame.
struct LauncherWindowState {
  LauncherWindowPlacement game_window;  // as created, before the launcher placement
  bool tracking = false;
  LauncherWindowPlacement last_saved;
  LauncherWindowPlacement current;
  double last_change = 0.0;
  bool fullscreen_target = false;
  bool transition_pending = false;
  double transition_start = 0.0;
  bool start_recorded = false;
  bool fullscreen_wish = false;
  bool startup_fullscreen_exit = false;
};

// Shapes the window about to be created for the launcher (size, monitor, the
// saved placement hook). Called once, before the window exists.
void PrepareLauncherWindow();

// The first-start size: 90 % of the first monitor's work area in logical
// pixels, at most 1280 x 720 (1280 x 720 without a monitor).
struct LauncherWindowSize {
  int32_t width = 1280;
  int32_t height = 720;
};
LauncherWindowSize LauncherFirstWindowSize(const std::vector<MonitorInfo>& monitors);

// The placement the launcher keys hold (valid, even when all are 0).
LauncherWindowPlacement SavedLauncherPlacement();
// At least 320 x 240 and overlapping some work area by more than 99 x 49 pixels.
bool LauncherPlacementUsable(const LauncherWindowPlacement& placement, const std::vector<ScreenRect>& work_areas);

// What the frame's window state step does after the fullscreen bookkeeping.
struct LauncherWindowStep {
  bool restore = false;  // a transition to windowed has just completed
  bool track = false;    // follow the window's placement this frame
  bool waiting = false;  // a transition is still pending
};
LauncherWindowStep StepFullscreenTransition(LauncherWindowState& state, bool fullscreen, double now);

// Follows the captured placement. True when `state.current` has been at rest
// for half a second and differs from what was saved: it then counts as saved
// and the caller writes it.
bool TrackLauncherPlacement(LauncherWindowState& state, const LauncherWindowPlacement& capture, double now);
// The closing save, without the wait: true when current is to be written (it
// then counts as saved).
bool TakeFinalLauncherPlacement(LauncherWindowState& state);

// The window behind a native-window handle; rex::ui::Window::FromNativeHandle
// unless replaced (the headless test window has no native handle). An empty
// function puts the default back.
using LauncherWindowLookup = std::function<rex::ui::Window*(void* handle)>;
void SetLauncherWindowLookup(LauncherWindowLookup lookup);
rex::ui::Window* LauncherWindowFromHandle(void* handle);
LauncherWindowPlacement CaptureLauncherWindow(rex::ui::Window* window);
// Restore, move to `rect`, then maximize when asked.
void PlaceLauncherWindow(rex::ui::Window* window, const ScreenRect& rect, bool maximize);

}  // namespace tbx

// The launcher's window: where it opens, F11 between windowed and borderless
// fullscreen, following the player's moves and resizes into the settings, and
// the game's own placement given back when the title starts in the window.
#pragma once

#include <cstdint>

#include "platform.h"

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

}  // namespace tbx

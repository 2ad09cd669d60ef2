/*
 * Opens, follows and gives back the launcher's window, with window_ holding the state between
 * frames. PrepareLauncherWindow sets size flags and a placement hook before the window exists;
 * ApplyLauncherPlacement then records the game's own placement and starts tracking. After that,
 * WindowStateStep first advances any fullscreen change and then follows the window, saving a new
 * placement once it has come to rest. The functions that decide these steps work on plain state
 * and a time passed in, apart from the code that moves the window. FinalPlacementSave writes what
 * is still unsaved, and RestoreGameWindow puts the recorded game placement back.
 */
#include "launcher/launcher_window.h"

#include <algorithm>
#include <string>

#include "settings/game_settings.h"
#include "launcher/launcher_dialog.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/ui/window.h"
#include "platform/core_log.h"

namespace tbx {

namespace {

// The same limits apply when a placement is saved and when it is read back, so a window too small
// to use is neither stored nor reopened.
constexpr int32_t kMinimumWidth = 320;
constexpr int32_t kMinimumHeight = 240;

LauncherWindowLookup& WindowLookup() {
  // A local static is built on first use, so the lookup can be replaced at any time without
  // depending on the order in which globals are set up.
  static LauncherWindowLookup lookup;
  return lookup;
}

// The minimized flag is left out, so that flag alone never makes a placement count as different.
bool SamePlacement(const LauncherWindowPlacement& a, const LauncherWindowPlacement& b) {
  return a.rect == b.rect && a.maximized == b.maximized;
}

bool LargeEnough(const LauncherWindowPlacement& p) {
  return p.width() >= kMinimumWidth && p.height() >= kMinimumHeight;
}

LauncherWindowPlacement ValidPlacement(const ScreenRect& rect, bool maximized) {
  LauncherWindowPlacement placement;
  placement.rect = rect;
  placement.maximized = maximized;
  placement.valid = true;
  return placement;
}

// The dialog's window, or null when there is none (no handle, or it is gone).
rex::ui::Window* DialogWindow(const LauncherCallbacks& callbacks) {
  // An empty std::function throws when called, so each optional callback is tested first.
  void* handle = callbacks.native_window ? callbacks.native_window() : nullptr;
  return handle ? LauncherWindowFromHandle(handle) : nullptr;
}

bool WindowFullscreen(const LauncherCallbacks& callbacks) {
  return callbacks.is_fullscreen && callbacks.is_fullscreen();
}

}  // namespace

LauncherWindowSize LauncherFirstWindowSize(const std::vector<MonitorInfo>& monitors) {
  LauncherWindowSize size;
  if (monitors.empty() || monitors.front().work_width == 0) return size;
  const MonitorInfo& first = monitors.front();
  // A scale of zero or less counts as 1, which also avoids dividing by zero.
  const double scale = first.scale > 0.0f ? static_cast<double>(first.scale) : 1.0;
  // Width and height are capped separately. A 1920x1040 work area at scale 1.5 gives 1152x624; at
  // scale 1 it would give 1728x936, which is cut to 1280x720.
  size.width = std::min(static_cast<int32_t>(first.work_width * 0.9 / scale), 1280);
  size.height = std::min(static_cast<int32_t>(first.work_height * 0.9 / scale), 720);
  return size;
}

LauncherWindowPlacement SavedLauncherPlacement() {
  const SavedPlacement saved = ReadLauncherPlacement();
  LauncherWindowPlacement placement;
  placement.rect = saved.rect;
  placement.maximized = saved.maximised;
  placement.valid = true;
  return placement;
}

bool LauncherPlacementUsable(const LauncherWindowPlacement& placement, const std::vector<ScreenRect>& work_areas) {
  if (!LargeEnough(placement)) return false;
  const ScreenRect& r = placement.rect;
  return std::any_of(work_areas.begin(), work_areas.end(), [&](const ScreenRect& area) {
    // Widened to 64 bits so that extreme coordinates cannot overflow; the result is negative when
    // the two do not meet. A window from x 1850 to 3130 on an area ending at 1920 overlaps by 70
    // and is refused, while one starting at 1800 overlaps by 120 and passes this test.
    const int64_t across = int64_t{std::min(r.right, area.right)} - std::max(r.left, area.left);
    const int64_t down = int64_t{std::min(r.bottom, area.bottom)} - std::max(r.top, area.top);
    return across > 99 && down > 49;
  });
}

// Advances a requested fullscreen change by one frame. A request ends when the window reports the
// target state or when 1.5 seconds have passed.
LauncherWindowStep StepFullscreenTransition(LauncherWindowState& state, bool fullscreen, double now) {
  LauncherWindowStep step;
  if (!state.transition_pending) {
    // Only a windowed placement is followed; otherwise the fullscreen rectangle would be saved as
    // the player's window.
    step.track = !fullscreen;
    return step;
  }
  // The wait is counted from the first step that sees the request. First seen at 10.0, it is given
  // up at the first step from 11.5 on.
  if (!state.start_recorded) {
    state.transition_start = now;
    state.start_recorded = true;
  }
  if (fullscreen == state.fullscreen_target) {
    state.transition_pending = false;
    // Tracking stays off in this frame, so the old placement is put back before the window is
    // captured again.
    step.restore = !state.fullscreen_target;
  } else if (now - state.transition_start >= 1.5) {
    // The window never reported the state asked for: stop waiting.
    state.transition_pending = false;
    step.track = !fullscreen;
  } else {
    step.waiting = true;
  }
  return step;
}

bool TrackLauncherPlacement(LauncherWindowState& state, const LauncherWindowPlacement& capture, double now) {
  ScreenRect normal;
  if (!capture.maximized && !capture.minimized) {
    normal = capture.rect;
  } else if (state.current.valid) {
    normal = state.current.rect;  // a maximized or minimized window keeps its last normal rectangle
  }
  // The first capture becomes the baseline, so it is not written until something differs from it.
  if (!state.last_saved.valid) {
    // Opening the launcher does not count as a change.
    state.last_saved.rect = normal;
    state.last_saved.maximized = capture.maximized;
    state.last_saved.valid = true;
  }
  // Each difference restarts the wait, so a drag or resize produces no write while it is still
  // going on.
  if (!state.current.valid || !(normal == state.current.rect) || capture.maximized != state.current.maximized) {
    state.current.rect = normal;
    state.current.maximized = capture.maximized;
    state.current.minimized = false;
    state.current.valid = true;
    state.last_change = now;
  }
  // A move last seen at 10.0 is reported at 10.5; another at 10.3 puts that off to 10.8. Moving
  // back to the saved placement in the meantime leaves nothing to write.
  if (SamePlacement(state.current, state.last_saved) || !LargeEnough(state.current) || now - state.last_change < 0.5) {
    return false;
  }
  // Marked as saved before the caller writes it, so one rest leads to one write and not to one in
  // every following frame.
  state.last_saved = state.current;
  return true;
}

bool TakeFinalLauncherPlacement(LauncherWindowState& state) {
  if (!state.current.valid || !LargeEnough(state.current)) return false;
  // Without a valid saved placement there is nothing to compare with, so the current one is
  // written.
  if (state.last_saved.valid && SamePlacement(state.current, state.last_saved)) return false;
  state.last_saved = state.current;
  return true;
}

void SetLauncherWindowLookup(LauncherWindowLookup lookup) { WindowLookup() = std::move(lookup); }

rex::ui::Window* LauncherWindowFromHandle(void* handle) {
  if (const LauncherWindowLookup& lookup = WindowLookup()) return lookup(handle);
  return rex::ui::Window::FromNativeHandle(handle);
}

LauncherWindowPlacement CaptureLauncherWindow(rex::ui::Window* window) {
  LauncherWindowPlacement placement;
  if (const auto snapshot = CaptureWindowPlacement(window)) {
    placement.rect = snapshot->rect;
    placement.maximized = snapshot->maximised;
    placement.minimized = snapshot->minimised;
    placement.valid = true;
  }
  return placement;
}

void PlaceLauncherWindow(rex::ui::Window* window, const ScreenRect& rect, bool maximize) {
  if (window == nullptr) return;
  // Restored first so that the rectangle applies to the normal window; it is then the one the
  // window returns to after being maximized.
  window->Restore();
  window->SetOuterRect({rect.left, rect.top, rect.right, rect.bottom});
  if (maximize) window->Maximize();
}

// The flags have to be set before the window is created, since they shape its creation. Fullscreen
// is switched off so that the window opens with this size.
void PrepareLauncherWindow() {
  rex::cvar::SetFlagByName("fullscreen", "false");
  const LauncherWindowSize size = LauncherFirstWindowSize(ListMonitors());
  rex::cvar::SetFlagByName("window_width", std::to_string(size.width));
  rex::cvar::SetFlagByName("window_height", std::to_string(size.height));
  rex::cvar::SetFlagByName("monitor", "0");
  const LauncherWindowPlacement saved = SavedLauncherPlacement();
  // A saved maximized state still counts when its rectangle no longer fits a screen; the hook is
  // told separately whether the rectangle can be used.
  const bool usable = LauncherPlacementUsable(saved, ListWorkAreas());
  // Moves the window when it is first shown; nothing when neither applies.
  if (usable || saved.maximized) InstallPlacementHook({saved.rect, saved.maximized}, usable);
}

// Starts tracking in one of two ways: from what the placement hook did as the window opened, or by
// capturing and moving the window now. If there is no capture or the window is fullscreen,
// tracking stays off.
void LauncherDialog::ApplyLauncherPlacement() {
  if (const auto hook = TakePlacementHookResult()) {
    // The window opened at the saved placement already.
    window_.game_window = ValidPlacement(hook->shown_rect, false);
    window_.tracking = true;
    window_.last_saved = ValidPlacement(hook->applied.rect, hook->applied.maximised);
    // Current and saved start out equal, so only a later change by the player leads to a write.
    window_.current = window_.last_saved;
    window_.last_change = 0.0;
  } else {
    rex::ui::Window* window = DialogWindow(callbacks_);
    const LauncherWindowPlacement capture = CaptureLauncherWindow(window);
    if (capture.valid && !WindowFullscreen(callbacks_)) {
      const LauncherWindowPlacement saved = SavedLauncherPlacement();
      // Must be recorded before PlaceLauncherWindow moves the window, or RestoreGameWindow would
      // give the game the launcher's placement.
      window_.game_window = ValidPlacement(capture.rect, capture.maximized);
      window_.tracking = true;
      window_.last_change = 0.0;
      if (LauncherPlacementUsable(saved, ListWorkAreas())) {
        window_.last_saved = saved;
        window_.current = saved;
        PlaceLauncherWindow(window, saved.rect, saved.maximized);
      } else {
        // With both left invalid, the next tracked capture becomes the baseline.
        window_.last_saved = {};
        window_.current = {};
      }
    }
  }
  if (window_.fullscreen_wish) RequestFullscreenTransition(true);
}

void LauncherDialog::WindowStateStep(double now) {
  const bool fullscreen = WindowFullscreen(callbacks_);
  // Runs before the early returns below, because a pending transition must go on even while
  // nothing is tracked.
  const LauncherWindowStep step = StepFullscreenTransition(window_, fullscreen, now);
  if (window_.startup_fullscreen_exit) {
    // Without an is_fullscreen callback the window always counts as windowed, so the end of the
    // transition's wait has to serve as the sign instead.
    const bool windowed = callbacks_.is_fullscreen ? !fullscreen && !window_.transition_pending : !step.waiting;
    if (windowed) {
      window_.startup_fullscreen_exit = false;
      // Held back until the window has left fullscreen, since ApplyLauncherPlacement does not
      // capture or place a fullscreen window.
      ApplyLauncherPlacement();
    }
    return;
  }
  if (!window_.tracking) return;
  rex::ui::Window* window = DialogWindow(callbacks_);
  if (step.restore && window_.current.valid && window) {
    // Back from fullscreen: the window returns to where the player had it.
    PlaceLauncherWindow(window, window_.current.rect, window_.current.maximized);
  }
  if (step.track) {
    const LauncherWindowPlacement capture = CaptureLauncherWindow(window);
    if (capture.valid && TrackLauncherPlacement(window_, capture, now)) SavePlacement(window_.current);
  }
}

void LauncherDialog::ToggleLauncherFullscreen() {
  // Taken from what the window reports, not from the last request, so toggling twice before the
  // window has changed asks for the same state again.
  const bool target = !WindowFullscreen(callbacks_);
  RequestFullscreenTransition(target);
  window_.fullscreen_wish = target;
  // A failed save is only logged; the switch itself still goes ahead.
  if (!settings_->SaveNow({{"tbx_launcher_fullscreen", target ? "true" : "false"}})) {
    REX_LOG(CoreLogCategory(), warn, "Could not save the launcher fullscreen state");
  }
}

void LauncherDialog::SavePlacement(const LauncherWindowPlacement& placement) {
  if (!placement.valid) return;
  // Stored as position and size rather than as edges: left 100 and right 1380 become x 100 and
  // width 1280. The keys go to SaveNow in one call so that they describe one placement.
  const GameSettings::Pairs pairs = {
      {"tbx_launcher_x", std::to_string(placement.rect.left)},
      {"tbx_launcher_y", std::to_string(placement.rect.top)},
      {"tbx_launcher_width", std::to_string(placement.width())},
      {"tbx_launcher_height", std::to_string(placement.height())},
      {"tbx_launcher_maximized", placement.maximized ? "true" : "false"},
  };
  if (!settings_->SaveNow(pairs)) REX_LOG(CoreLogCategory(), warn, "Could not save the launcher window placement");
}

// Meant for closing, when a move made less than half a second ago has not been written yet.
void LauncherDialog::FinalPlacementSave() {
  if (TakeFinalLauncherPlacement(window_)) SavePlacement(window_.current);
}

void LauncherDialog::RestoreGameWindow() {
  // Without tracking no game placement was ever recorded, and a fullscreen window is left as it
  // is.
  if (!window_.tracking || WindowFullscreen(callbacks_)) return;
  if (rex::ui::Window* window = DialogWindow(callbacks_)) {
    PlaceLauncherWindow(window, window_.game_window.rect, window_.game_window.maximized);
  }
}

}  // namespace tbx

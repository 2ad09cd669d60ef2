/*
 * Works out where the launcher window opens, follows it while the player moves it, and carries it
 * through fullscreen changes. PrepareLauncherWindow sets the window flags and hands a usable or
 * maximized saved placement to a hook before the window is created. Later, captures of the live
 * window go through TrackLauncherPlacement, which reports when a placement has settled and is due
 * for saving, and TakeFinalLauncherPlacement picks up a change that had not settled yet. The
 * tracking functions keep everything in the caller's LauncherWindowState and take the time as an
 * argument, in seconds.
 */
#include "launcher_window.h"

#include <algorithm>
#include <string>

#include "game_settings.h"
#include "rex/cvar.h"
#include "rex/ui/window.h"

namespace tbx {

namespace {

// A placement below this size is neither restored at start nor reported for saving.
constexpr int32_t kMinimumWidth = 320;
constexpr int32_t kMinimumHeight = 240;

LauncherWindowLookup& WindowLookup() {
  static LauncherWindowLookup lookup;
  return lookup;
}

// Leaves out the minimized and valid flags, so minimizing a window does not count as a new
// placement.
bool SamePlacement(const LauncherWindowPlacement& a, const LauncherWindowPlacement& b) {
  return a.rect == b.rect && a.maximized == b.maximized;
}

bool LargeEnough(const LauncherWindowPlacement& p) { return p.width() >= kMinimumWidth && p.height() >= kMinimumHeight; }

}  // namespace

// Takes nine tenths of the first monitor's work area, divided by its scale and capped at 1280 by
// 720. A 1920x1040 work area at scale 1.5 gives 1152x624; at scale 1 it would be 1728x936, so the
// caps apply.
LauncherWindowSize LauncherFirstWindowSize(const std::vector<MonitorInfo>& monitors) {
  LauncherWindowSize size;
  // Without a monitor, or with an empty work area, the struct's own default size stands.
  if (monitors.empty() || monitors.front().work_width == 0) return size;
  const MonitorInfo& first = monitors.front();
  const double scale = first.scale > 0.0f ? static_cast<double>(first.scale) : 1.0;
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

// The window must overlap a single work area by at least 100 pixels across and 50 down, so that
// enough of it can be seen and grabbed. Parts lying on two screens are not added together.
bool LauncherPlacementUsable(const LauncherWindowPlacement& placement, const std::vector<ScreenRect>& work_areas) {
  if (!LargeEnough(placement)) return false;
  const ScreenRect& r = placement.rect;
  return std::any_of(work_areas.begin(), work_areas.end(), [&](const ScreenRect& area) {
    // Widened to 64 bits before subtracting, so extreme saved coordinates cannot overflow. A
    // negative result means no overlap.
    const int64_t across = int64_t{std::min(r.right, area.right)} - std::max(r.left, area.left);
    const int64_t down = int64_t{std::min(r.bottom, area.bottom)} - std::max(r.top, area.top);
    return across > 99 && down > 49;
  });
}

// Called repeatedly until the window reports the wanted state or 1.5 seconds have passed.
// start_recorded stays set at the end, so whoever starts the next transition must clear it, or the
// old start time would count.
LauncherWindowStep StepFullscreenTransition(LauncherWindowState& state, bool fullscreen, double now) {
  LauncherWindowStep step;
  if (!state.transition_pending) {
    // Tracking is off in fullscreen, so the fullscreen rectangle does not replace the windowed
    // one.
    step.track = !fullscreen;
    return step;
  }
  // The clock starts at the first step after the request: with a first step at 10.0, waiting ends
  // at 11.5.
  if (!state.start_recorded) {
    state.transition_start = now;
    state.start_recorded = true;
  }
  if (fullscreen == state.fullscreen_target) {
    state.transition_pending = false;
    // Only a finished change back to windowed asks for the old placement to be restored.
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

// Returns true when state.current is due for saving. last_saved is already updated by then, so the
// same placement is not reported twice.
bool TrackLauncherPlacement(LauncherWindowState& state, const LauncherWindowPlacement& capture, double now) {
  ScreenRect normal;
  if (!capture.maximized && !capture.minimized) {
    normal = capture.rect;
  } else if (state.current.valid) {
    normal = state.current.rect;  // a maximized or minimized window keeps its last normal rectangle
  }
  if (!state.last_saved.valid) {
    // Opening the launcher does not count as a change.
    state.last_saved.rect = normal;
    state.last_saved.maximized = capture.maximized;
    state.last_saved.valid = true;
  }
  // Each change restarts the half-second wait, so a drag is reported once the window has rested
  // and not at every step.
  if (!state.current.valid || !(normal == state.current.rect) || capture.maximized != state.current.maximized) {
    state.current.rect = normal;
    state.current.maximized = capture.maximized;
    state.current.minimized = false;
    state.current.valid = true;
    state.last_change = now;
  }
  if (SamePlacement(state.current, state.last_saved) || !LargeEnough(state.current) || now - state.last_change < 0.5) {
    return false;
  }
  state.last_saved = state.current;
  return true;
}

// Skips the half-second wait, so a move made just before the end is still taken. A second call
// without a new change returns false.
bool TakeFinalLauncherPlacement(LauncherWindowState& state) {
  if (!state.current.valid || !LargeEnough(state.current)) return false;
  if (state.last_saved.valid && SamePlacement(state.current, state.last_saved)) return false;
  state.last_saved = state.current;
  return true;
}

void SetLauncherWindowLookup(LauncherWindowLookup lookup) { WindowLookup() = std::move(lookup); }

rex::ui::Window* LauncherWindowFromHandle(void* handle) {
  // An installed lookup replaces the native one entirely, even when it returns null.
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
  // The order matters: restoring first lets the rectangle apply to the normal window, and
  // maximizing comes last so that it is not undone.
  window->Restore();
  window->SetOuterRect({rect.left, rect.top, rect.right, rect.bottom});
  if (maximize) window->Maximize();
}

void PrepareLauncherWindow() {
  rex::cvar::SetFlagByName("fullscreen", "false");
  const LauncherWindowSize size = LauncherFirstWindowSize(ListMonitors());
  rex::cvar::SetFlagByName("window_width", std::to_string(size.width));
  rex::cvar::SetFlagByName("window_height", std::to_string(size.height));
  rex::cvar::SetFlagByName("monitor", "0");
  const LauncherWindowPlacement saved = SavedLauncherPlacement();
  const bool usable = LauncherPlacementUsable(saved, ListWorkAreas());
  // Moves the window when it is first shown; nothing when neither applies.
  if (usable || saved.maximized) InstallPlacementHook({saved.rect, saved.maximized}, usable);
}

}  // namespace tbx

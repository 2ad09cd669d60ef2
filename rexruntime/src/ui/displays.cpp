/*
 * Answers three questions about the desktop: which displays exist, how much a window's frame adds
 * to its size, and whether Shift is held. Each query uses an installed provider if there is one
 * and otherwise asks SDL or, for Shift without a focused window, the X server. The providers share
 * one mutex, held only while one is copied or replaced, so a provider may call back into these
 * functions.
 */
#include "rex/ui/displays.h"

#include <SDL2/SDL.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <mutex>

#include "rex/ui/window.h"
#include "ui/ui_internal.h"

namespace rex::ui {
namespace {

std::mutex g_mutex;
std::function<std::vector<DisplayInfo>()> g_displays;
std::function<std::optional<FrameSize>(uint32_t)> g_frame;
std::function<bool()> g_shift;

std::vector<DisplayInfo> SdlDisplays() {
  std::vector<DisplayInfo> out;
  if (!internal::VideoAvailable()) return out;
  int n = SDL_GetNumVideoDisplays();
  for (int i = 0; i < n; ++i) {
    SDL_Rect bounds{}, usable{};
    if (SDL_GetDisplayBounds(i, &bounds) != 0) continue;
    // Without usable bounds the work area becomes the whole display.
    if (SDL_GetDisplayUsableBounds(i, &usable) != 0) usable = bounds;
    DisplayInfo d;
    d.left = bounds.x;
    d.top = bounds.y;
    d.width = bounds.w;
    d.height = bounds.h;
    d.work_left = usable.x;
    d.work_top = usable.y;
    d.work_width = usable.w;
    d.work_height = usable.h;
    d.primary = i == 0;
    SDL_DisplayMode mode{};
    // SDL reports 0 for an unspecified rate; rates below 2 leave refresh_hz at its default.
    if (SDL_GetCurrentDisplayMode(i, &mode) == 0 && mode.refresh_rate >= 2) {
      d.refresh_hz = static_cast<uint32_t>(mode.refresh_rate);
    }
    const char* name = SDL_GetDisplayName(i);
    d.name = name ? name : "";
    out.push_back(std::move(d));
  }
  return out;
}

// Missing video gives nullopt, while having no open window gives a zero size. Otherwise the first
// open window is measured: borders of 1 left, 1 right, 30 top and 1 bottom give {2, 31}.
std::optional<FrameSize> SdlFrame() {
  if (!internal::VideoAvailable()) return std::nullopt;
  for (Window* w : internal::LiveWindows()) {
    if (!w->sdl_window() || !w->IsOpen()) continue;
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(w->sdl_window(), &top, &left, &bottom, &right) != 0) {
      // No frame information (no window manager): nothing is added.
      return FrameSize{0, 0};
    }
    return FrameSize{left + right, top + bottom};
  }
  return FrameSize{0, 0};
}

bool XShiftHeld() {
  for (Window* w : internal::LiveWindows()) {
    // SDL learns of key presses through events to its focused window, so its modifier state is
    // used only when one of the live windows has focus.
    if (w->sdl_window() && w->HasFocus()) return (SDL_GetModState() & KMOD_SHIFT) != 0;
  }
  const char* display_name = std::getenv("DISPLAY");
  if (!display_name || !*display_name) return false;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  bool held = false;
  for (KeySym sym : {XK_Shift_L, XK_Shift_R}) {
    KeyCode code = XKeysymToKeycode(display, sym);
    // The key map holds one bit for each of 256 key codes: code 50 is bit 2 of byte 6. Code 0
    // means that no key carries the symbol.
    if (code && (keys[code / 8] & (1 << (code % 8)))) held = true;
  }
  XCloseDisplay(display);
  return held;
}

}  // namespace

std::vector<DisplayInfo> ListDisplays() {
  std::function<std::vector<DisplayInfo>()> provider;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    provider = g_displays;
  }
  return provider ? provider() : SdlDisplays();
}

void SetDisplayProvider(std::function<std::vector<DisplayInfo>()> provider) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_displays = std::move(provider);
}

std::optional<FrameSize> GetWindowFrameSize(uint32_t dpi) {
  std::function<std::optional<FrameSize>(uint32_t)> provider;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    provider = g_frame;
  }
  // The dpi value reaches only a provider; SdlFrame measures an existing window instead.
  return provider ? provider(dpi) : SdlFrame();
}

void SetWindowFrameSizeProvider(std::function<std::optional<FrameSize>(uint32_t dpi)> provider) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_frame = std::move(provider);
}

bool IsShiftKeyHeld() {
  std::function<bool()> provider;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    provider = g_shift;
  }
  return provider ? provider() : XShiftHeld();
}

void SetShiftKeyProvider(std::function<bool()> provider) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_shift = std::move(provider);
}

}  // namespace rex::ui

#pragma once
// Displays, window frames and the Shift key before any window has focus. Each answer comes from
// SDL2/X11 unless a test injected its own provider.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rex::ui {

struct DisplayInfo {
  int32_t left = 0, top = 0, width = 0, height = 0;  // in virtual-screen coordinates
  int32_t work_left = 0, work_top = 0, work_width = 0, work_height = 0;
  float scale = 1.0f;  // effective DPI / 96 (SDL2 on X11 knows none: 1.0)
  bool primary = false;
  uint32_t refresh_hz = 0;  // 0 when unknown
  std::string name;
};

// SDL's display order (the primary display first on X11); empty without a display.
std::vector<DisplayInfo> ListDisplays();
void SetDisplayProvider(std::function<std::vector<DisplayInfo>()> provider);

// What a normal window's frame adds to a client area at dpi: SDL's border sizes of an open
// window (0 x 0 under a display without a window manager); none when it cannot be known.
struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
};
std::optional<FrameSize> GetWindowFrameSize(uint32_t dpi);
void SetWindowFrameSizeProvider(std::function<std::optional<FrameSize>(uint32_t dpi)> provider);

// Shift held now: SDL's keyboard state while a window has focus, else XQueryKeymap on the
// X display; false without a display.
bool IsShiftKeyHeld();
void SetShiftKeyProvider(std::function<bool()> provider);

}  // namespace rex::ui

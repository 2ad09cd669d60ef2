// The frame counter badge in the top-right corner (F2 toggles it) and the corner
// badge drawing it shares with the ping overlay.
#pragma once

#include <cstdint>
#include <string>

namespace rex::ui {
class ImGuiDrawer;
}

namespace tbx {

// Creates the overlay on `drawer` and registers the "bind_tbx_frame_counter" key (F2).
void CreateFrameCounter(rex::ui::ImGuiDrawer* drawer);
// Removes the overlay and its key binding (shutdown).
void DestroyFrameCounter();

// One badge on the foreground draw list of the current ImGui frame; row 0 is the
// top one, row 1 the one below it.
void DrawCornerBadge(const std::string& label, int row);

// Where DrawCornerBadge puts a badge of `text_width` x `text_height` for font size
// `font_size` on a display `display_width` wide.
struct CornerBadgeRect {
  float x0, y0, x1, y1;
};
CornerBadgeRect CornerBadgeGeometry(float text_width, float text_height, float font_size, float display_width, int row);

// The window host's frame counter as the badge reads it.
struct FrameCounterValues {
  double frames_per_second = 0.0;
  double ms_per_frame = 0.0;
  uint64_t frames_counted = 0;  // 0 until the first one-second measurement
};
FrameCounterValues ReadGuestFrameCounter();

// "60 FPS  16.7 ms".
std::string FrameCounterLabel(double frames_per_second, double ms_per_frame);

}  // namespace tbx

/*
 * Draws the guest's frame rate as a small badge and shares its badge drawing with other callers.
 * CreateFrameCounter makes one dialog and a key binding. On each draw the dialog copies the window
 * host's statistics under their mutex, formats them as text and hands that to DrawCornerBadge,
 * which takes its rectangle from CornerBadgeGeometry. The key only flips the setting, so the
 * dialog stays alive while the badge is hidden.
 */
#include "pacing/frame_counter_overlay.h"

#include <cstdio>
#include <float.h>
#include <memory>

#include <imgui.h>

#include "rex/cvar.h"
#include "rex/ui/binds.h"
#include "rex/ui/imgui_dialog.h"
#include "settings/settings.h"
#include "shell/window_host.h"

namespace tbx {
namespace {

// In ImGui's default packing the top byte is alpha, then blue, green and red, so 0xBE here makes
// the fill about 75% opaque.
constexpr ImU32 kBadgeFill = 0xBE040C0E;
constexpr ImU32 kBadgeBorder = 0xFF29CCFA;
constexpr ImU32 kBadgeText = 0xFFFFFFFF;

class FrameCounterOverlay final : public rex::ui::ImGuiDialog {
 public:
  using rex::ui::ImGuiDialog::ImGuiDialog;

 protected:
  void OnDraw(ImGuiIO&) override {
    const FrameCounterValues counter = ReadGuestFrameCounter();
    // A count of 0 means nothing has been measured yet, so no badge appears rather than one
    // reading 0 FPS.
    if (!FLAGS_tbx_show_frame_counter_storage_().load() || counter.frames_counted == 0) return;
    DrawCornerBadge(FrameCounterLabel(counter.frames_per_second, counter.ms_per_frame), 0);
  }
};

// The holder itself is never destroyed, so process exit does not run the dialog's destructor;
// DestroyFrameCounter has to.
std::unique_ptr<FrameCounterOverlay>& Overlay() {
  static auto* overlay = new std::unique_ptr<FrameCounterOverlay>();
  return *overlay;
}

}  // namespace

FrameCounterValues ReadGuestFrameCounter() {
  // Held until the copy is made, so the three values belong to the same measurement.
  std::lock_guard lock(FrameStatsMutex());
  const GuestFrameStats& stats = GuestFrameStatsUnlocked();
  return {stats.frames_per_second, stats.ms_per_frame, stats.frames_counted};
}

std::string FrameCounterLabel(double frames_per_second, double ms_per_frame) {
  char buffer[128];
  // Text beyond 127 characters is cut off, never written past the buffer.
  std::snprintf(buffer, sizeof(buffer), "%.0f FPS  %.1f ms", frames_per_second, ms_per_frame);
  return buffer;
}

// With s = 20, text 100 x 20, width 1280 and row 1: h = 32, x runs from 1136 to 1260 and y from 57
// to 89. Row 0 would span 20 to 52, leaving a gap of 0.25 * s = 5.
CornerBadgeRect CornerBadgeGeometry(float tw, float th, float s, float display_width, int row) {
  const float h = th + 2.0f * 0.3f * s;
  CornerBadgeRect r;
  r.x1 = display_width - s;
  r.x0 = r.x1 - tw - 2.0f * 0.6f * s;
  r.y0 = s + static_cast<float>(row) * (h + 0.25f * s);
  r.y1 = r.y0 + h;
  return r;
}

void DrawCornerBadge(const std::string& label, int row) {
  ImFont* font = ImGui::GetFont();
  const float s = ImGui::GetFontSize();
  const char* text = label.c_str();
  const char* end = text + label.size();
  const ImVec2 size = font->CalcTextSizeA(s, FLT_MAX, 0.0f, text, end);
  const CornerBadgeRect r = CornerBadgeGeometry(size.x, size.y, s, ImGui::GetIO().DisplaySize.x, row);
  ImDrawList* draw = ImGui::GetForegroundDrawList();
  draw->AddRectFilled(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), kBadgeFill, 0.5f * s, 0);
  draw->AddRect(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), kBadgeBorder, 0.5f * s, 0, 1.0f);
  // These offsets must match the 0.6 and 0.3 padding in CornerBadgeGeometry, or the text sits off
  // centre.
  draw->AddText(font, s, ImVec2(r.x0 + 0.6f * s, r.y0 + 0.3f * s), kBadgeText, text, end);
}

void CreateFrameCounter(rex::ui::ImGuiDrawer* drawer) {
  if (drawer == nullptr) return;
  // A second call replaces the previous dialog.
  Overlay() = std::make_unique<FrameCounterOverlay>(drawer);
  rex::ui::RegisterBind("bind_tbx_frame_counter", "F2", "Toggle frame counter", [] {
    rex::cvar::SetFlagByName("tbx_show_frame_counter",
                             FLAGS_tbx_show_frame_counter_storage_().load() ? "false" : "true");
  });
}

}  // namespace tbx

namespace tbx {

// The binding goes first; resetting an empty holder does nothing, so this also works when no
// overlay was created.
void DestroyFrameCounter() {
  rex::ui::UnregisterBind("bind_tbx_frame_counter");
  Overlay().reset();
}

}  // namespace tbx

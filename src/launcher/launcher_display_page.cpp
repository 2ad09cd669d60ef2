// The launcher's Display page: how the game window opens (borderless
// fullscreen or windowed, its size, the monitor) and whether it may tear.
#include <imgui.h>

#include <array>
#include <string>

#include "launcher/launcher_dialog.h"
#include "qvx/settings_rows.h"
#include "settings/text_translation.h"

namespace tbx {

namespace {

struct WindowSize {
  int32_t width;
  int32_t height;
};

// Sizes of the window's client area, offered from smallest to largest.
constexpr std::array<WindowSize, 7> WindowSizePresets = {{
    {1280, 720},
    {1366, 768},
    {1600, 900},
    {1920, 1080},
    {2560, 1440},
    {3200, 1800},
    {3840, 2160},
}};

// Shared by the size list and the monitor labels so both read alike, as in "1280 × 720".
std::string SizeText(int32_t width, int32_t height) {
  return std::to_string(width) + " \u00D7 " + std::to_string(height);
}

void DrawWindowSizeCombo(GameSettings& settings, const std::vector<MonitorInfo>& monitors) {
  const int32_t width = settings.GetInt("window_width", 0);
  const int32_t height = settings.GetInt("window_height", 0);
  const int32_t monitor = settings.GetInt("monitor", 0);
  // Sizes are limited by the monitor the setting refers to. Without a reference nothing is
  // filtered.
  const MonitorInfo* reference = MonitorForSetting(monitors, monitor);
  const std::string preview = width > 0 && height > 0 ? SizeText(width, height) : TranslateText(std::string("Default"));
  if (!ImGui::BeginCombo("##window_size", preview.c_str(), 0)) return;
  // The window's client area must fit the work area once a normal frame is taken off.
  int64_t available_width = 0;
  // Stays zero when there is no reference, which leaves the size unmeasured below.
  int64_t available_height = 0;
  if (reference != nullptr) {
    const WindowFrameSize frame = NormalWindowFrame(reference->scale);
    available_width = static_cast<int64_t>(reference->work_width) - frame.width;
    available_height = static_cast<int64_t>(reference->work_height) - frame.height;
  }
  // If the frame leaves no room at all, the measurement is ignored and the full list is offered,
  // not an empty one.
  const bool measured = reference != nullptr && available_width > 0 && available_height > 0;
  for (const WindowSize& preset : WindowSizePresets) {
    const bool selected = preset.width == width && preset.height == height;
    // The current size stays listed even when it is too large, so the list can still mark it. For
    // example, with 1904 by 1001 available, 1920 × 1080 is left out and 1600 × 900 stays.
    if (!selected && measured && (preset.width > available_width || preset.height > available_height)) continue;
    // Picking the size already set writes nothing. Width and height are stored together, since the
    // preview needs both above zero to show a size.
    if (ImGui::Selectable(SizeText(preset.width, preset.height).c_str(), selected) && !selected) {
      settings.Set("window_width", std::to_string(preset.width));
      settings.Set("window_height", std::to_string(preset.height));
    }
  }
  ImGui::EndCombo();
}

}  // namespace

std::string LauncherDialog::MonitorLabel(int32_t position) const {
  // Positions count from 1; anything lower means no monitor was chosen. This also keeps the casts
  // and the index below from going negative.
  if (position < 1) return TranslateText(std::string("Default"));
  std::string label = TranslateText(std::string("Display")) + " " + std::to_string(position);
  // A stored position beyond the list keeps its number: 2 with one monitor present reads "Display
  // 2 (not connected)".
  if (static_cast<size_t>(position) > monitors_.size()) {
    return label + " " + TranslateText(std::string("(not connected)"));
  }
  const MonitorInfo& monitor = monitors_[static_cast<size_t>(position - 1)];
  if (monitor.primary) label += " " + TranslateText(std::string("(primary)"));
  return label + "   " + SizeText(monitor.width, monitor.height);
}

void LauncherDialog::DrawDisplayPage(qvx::Ui& ui) {
  GameSettings& settings = *settings_;
  ui.ToggleRow("Display mode",
               "How the game starts. Borderless Fullscreen fills the monitor. F11 switches while playing.",
               "fullscreen", false, "Windowed", "Borderless Fullscreen");

  ui.BeginRows("Window size", "The game window's size in Windowed mode.");
  DrawWindowSizeCombo(settings, monitors_);

  ui.BeginRows("Monitor", "The display the game opens on.");
  const int32_t monitor = settings.GetInt("monitor", 0);
  if (ImGui::BeginCombo("##monitor", MonitorLabel(monitor).c_str(), 0)) {
    // The value stored is the position itself, counted from 1, not the index into the list.
    for (int32_t position = 1; static_cast<size_t>(position) <= monitors_.size(); ++position) {
      const bool selected = position == monitor;
      // ImGui tells entries apart by their label. The position in it keeps two monitors of the
      // same size distinct.
      if (ImGui::Selectable(MonitorLabel(position).c_str(), selected) && !selected) {
        settings.Set("monitor", std::to_string(position));
      }
    }
    ImGui::EndCombo();
  }

  // VSync on means tearing is not allowed: the segments invert the key's sense.
  ui.BeginRows("VSync", "On keeps the picture free of tearing. Off allows tearing for G-Sync/FreeSync displays.");
  const bool tearing = settings.GetBool("d3d12_allow_variable_refresh_rate_and_tearing", false);
  // Tearing allowed selects segment 0, "Off"; an unset key counts as not allowed and selects "On".
  // Any result other than 0 or 1 leaves the setting alone.
  const int clicked = ui.SegmentedChoice("vsync", {"Off", "On"}, tearing ? 0 : 1);
  if (clicked == 0) settings.Set("d3d12_allow_variable_refresh_rate_and_tearing", settings.true_word);
  if (clicked == 1) settings.Set("d3d12_allow_variable_refresh_rate_and_tearing", settings.false_word);
}

}  // namespace tbx

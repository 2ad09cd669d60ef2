#pragma once

// The three UI font weights, loaded once into the ImGui font atlas at the
// window's display scale and re-rasterised when that scale changes. Text keeps
// its layout size of 18 pixels; only the rasterisation follows the scale.

#include <imgui.h>

#include <string>

#include "qvx/launcher_frame.h"

namespace rex::ui {
class ImGuiDrawer;
class ImmediateDrawer;
}  // namespace rex::ui

namespace tbx {

// UTF-8 paths of the font files (the port finds them); empty: no such font.
struct UiFontFiles {
  std::string regular;
  std::string semibold;
  std::string bold;
};

constexpr float kUiFontSize = 18.0f;

// The loaded fonts (null when not loaded) and the base size 18, as the
// launcher takes them.
const qvx::LauncherFonts& UiFonts();
float UiFontScale();
// Glyph ranges of the UI fonts: U+0020-U+00FF and U+2010-U+205E.
const ImWchar* UiFontGlyphRanges();

void LoadUiFonts(ImFontAtlas* atlas, float scale, const UiFontFiles& files);
void RescaleUiFonts(rex::ui::ImGuiDrawer* drawer, rex::ui::ImmediateDrawer* immediate_drawer, float scale);

}  // namespace tbx

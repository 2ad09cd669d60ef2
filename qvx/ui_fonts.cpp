/*
 * Keeps one global set of three ImGui fonts together with the display scale they were baked for.
 * LoadUiFonts fills the set and records the scale. RescaleUiFonts later changes the same font
 * objects in place, so their addresses stay as they were, and then has the drawer build the atlas
 * again. A rescale does nothing until a regular font has been loaded.
 */
#include "qvx/ui_fonts.h"

#include <sys/stat.h>

#include <cmath>

#include "rex/ui/imgui_drawer.h"

namespace tbx {

namespace {

qvx::LauncherFonts g_fonts{nullptr, nullptr, nullptr, kUiFontSize};
float g_scale = 1.0f;

// ImGui 1.86 bakes one pixel size per font: bake at 18 x scale and draw at
// 1 / scale, so the layout size stays 18.
void SetDensity(ImFontAtlas* atlas, ImFont* font, float scale) {
  // At scale 1.5 the glyphs are baked at 27 pixels and drawn at 1 / 1.5, which gives 18 again.
  font->Scale = 1.0f / scale;
  for (ImFontConfig& source : atlas->ConfigData) {
    if (source.DstFont == font) source.SizePixels = kUiFontSize * scale;
  }
}

}  // namespace

const qvx::LauncherFonts& UiFonts() { return g_fonts; }
float UiFontScale() { return g_scale; }

const ImWchar* UiFontGlyphRanges() {
  // Static because ImGui keeps the pointer and reads the ranges when the atlas is built; the
  // closing 0 ends the list of pairs.
  static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x205E, 0};
  return ranges;
}

void LoadUiFonts(ImFontAtlas* atlas, float scale, const UiFontFiles& files) {
  // Written as a negation so that NaN falls back to 1 along with zero and negative scales.
  if (!(scale > 0)) scale = 1.0f;
  g_scale = scale;
  ImFontConfig config;
  config.SizePixels = kUiFontSize * scale;
  auto load = [&](const std::string& path) -> ImFont* {
    struct stat status {};
    if (!atlas || path.empty() || ::stat(path.c_str(), &status) != 0) return nullptr;
    ImFont* font = atlas->AddFontFromFileTTF(path.c_str(), kUiFontSize * scale, &config, UiFontGlyphRanges());
    if (font) font->Scale = 1.0f / scale;
    return font;
  };
  g_fonts.regular = load(files.regular);
  g_fonts.semibold = load(files.semibold);
  g_fonts.bold = load(files.bold);
  g_fonts.size = kUiFontSize;
}

void RescaleUiFonts(rex::ui::ImGuiDrawer* drawer, rex::ui::ImmediateDrawer* immediate_drawer, float scale) {
  if (!drawer || !immediate_drawer || !g_fonts.regular) return;
  if (!(scale > 0)) scale = 1.0f;
  if (std::fabs(scale - g_scale) < 0.001f) return;
  ImFontAtlas* atlas = drawer->GetIO().Fonts;
  for (ImFont* font : {g_fonts.regular, g_fonts.semibold, g_fonts.bold}) {
    if (!font) continue;
    font->ClearOutputData();
    SetDensity(atlas, font, scale);
  }
  // The drawer rebuilds an atlas that is not ready when the immediate drawer is attached again.
  atlas->TexReady = false;
  drawer->SetImmediateDrawer(nullptr);
  drawer->SetImmediateDrawer(immediate_drawer);
  g_scale = scale;
}

}  // namespace tbx

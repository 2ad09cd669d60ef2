// The launcher's Graphics page: the graphics card, render resolution,
// anti-aliasing, multisampling and texture filtering.
#include <string>
#include <vector>

#include "launcher/launcher_dialog.h"
#include "qvx/settings_rows.h"
#include "settings/settings_at_start.h"
#include "settings/text_translation.h"

namespace tbx {

namespace {

// "Original — 1280x720", "2x — 2560x1440 — Recommended for 1440p", ...; only the
// English pieces are translated, the composed label has no entry of its own.
std::vector<qvx::ChoiceOption> RenderResolutionOptions() {
  std::vector<qvx::ChoiceOption> options;
  // The loop runs over the scale itself, so the picture size follows from it: 3 gives "3x —
  // 3840x2160" and 4 gives "4x — 5120x2880".
  for (int i = 1; i <= 4; ++i) {
    std::string label = i == 1 ? TranslateText(std::string("Original")) : std::to_string(i) + "x";
    label += " \u2014 " + std::to_string(1280 * i) + "x" + std::to_string(720 * i);
    if (i == 2) label += " \u2014 " + TranslateText(std::string("Recommended for 1440p"));
    // The stored value is the bare scale, "1" to "4", so the label can change with the language
    // without touching the setting. "1" must stay in the list because the row below uses it as its
    // default.
    options.push_back({std::to_string(i), std::move(label)});
  }
  return options;
}

}  // namespace

// Builds the page anew on each call. Apart from the graphics card, the rows get only their
// setting's key, default and options, and leave reading and writing the setting to the row
// helpers.
void LauncherDialog::DrawGraphicsPage(qvx::Ui& ui) {
  // With no listed card the row is left out and the stored choice stays as it was.
  if (!adapters_.empty()) {
    // The store never names a card that is not listed while the page is shown.
    const GraphicsAdapterEntry& current = ChooseGraphicsCard(adapters_, settings_->Get("tbx_graphics_adapter", ""));
    const std::string current_text = std::to_string(current.index);
    // Written back before the row is drawn, so a stored card that has since gone is replaced by
    // the one chosen above and the row finds its value among the options.
    settings_->Set("tbx_graphics_adapter", current_text);
    std::vector<qvx::ChoiceOption> cards;
    for (const GraphicsAdapterEntry& card : adapters_) {
      // The value is the card's own index field, not its position in the list; it must be formed
      // the same way as current_text to match it.
      cards.push_back({std::to_string(card.index), GraphicsCardLabel(adapters_, card)});
    }
    ui.ComboRow("Graphics card",
                "Selects which GPU renders the game. If the selected GPU is no longer available, the first "
                "available GPU is used.",
                "tbx_graphics_adapter", current_text, cards);
  }

  ui.ComboRow("Render resolution",
              "Draws the game at a multiple of its own picture, then scales it to the window. Higher is sharper "
              "and costs more GPU time. Window size is separate.",
              "resolution_scale", "1", RenderResolutionOptions());

  ui.ComboRow("Internal render resolution",
              "Renders the game internally at a lower resolution, then scales it to the selected render "
              "resolution. Lower values improve GPU performance but reduce image sharpness.",
              "tbx_internal_render_scale", "100",
              {{"100", "100% Native"}, {"75", "75% Performance"}, {"50", "50% Low-end"}});

  ui.ChoiceRow("Anti-aliasing", "Smooths jagged edges after the frame is drawn. Extreme is softer but cleaner.",
               "swap_post_effect", "none", {{"none", "Off"}, {"fxaa", "FXAA"}, {"fxaa_extreme", "FXAA Extreme"}}, 4);

  ui.ToggleRow("Multisampling",
               "Use 2\u00D7 MSAA for best performance. Try 4\u00D7 only if you see graphics problems with 2\u00D7.",
               "tbx_msaa_compatibility", false, "2\u00D7 MSAA", "4\u00D7 MSAA (Compatibility)");

  // The stored values are not the multipliers: "3" is shown as 4× and "5" as 16×. Changing a value
  // here changes what settings already saved mean.
  ui.ChoiceRow(
      "Texture filtering", "Anisotropic filtering keeps textures sharp at oblique angles. Game leaves it to the game.",
      "anisotropic_override", "-1",
      {{"-1", "Game"}, {"0", "Off"}, {"2", "2\u00D7"}, {"3", "4\u00D7"}, {"4", "8\u00D7"}, {"5", "16\u00D7"}}, 6);
}

}  // namespace tbx

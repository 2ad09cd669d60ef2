// UI fonts: loading DejaVu into the drawer's atlas and re-rasterising on a scale change.
#include "qvx/ui_fonts.h"

#include <gtest/gtest.h>

#include "launcher_fixture.h"
#include "rex/ui/immediate_drawer.h"

namespace qvx::test {
namespace {

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Finds the font by the config entry that feeds it, because SizePixels there is the size asked of
// the rasteriser. A font with no entry gives 0, which fails a comparison with 18.
float BakedSize(ImFontAtlas* atlas, const ImFont* font) {
  for (const ImFontConfig& c : atlas->ConfigData) {
    if (c.DstFont == font) return c.SizePixels;
  }
  return 0;
}

class UiFontsTest : public HeadlessFrames {
 protected:
  void SetUp() override {
    HeadlessFrames::SetUp();
    // A dialog is built on a drawer, so the old one goes before drawer_ is replaced, and a new one
    // is made once the new drawer is ready.
    delete dialog_;
    dialog_ = nullptr;
    drawer_ = std::make_unique<rex::ui::ImGuiDrawer>(window_.get(), 64, [](ImFontAtlas& atlas) {
      tbx::LoadUiFonts(&atlas, 1.0f, {kDejaVu, "/nonexistent/semibold.ttf", kDejaVuBold});
    });
    drawer_->SetFixedDeltaTime(1.0f / 60.0f);
    drawer_->SetImmediateDrawer(&immediate_);
    // Plain ImGui calls use the current context, so it has to be the new drawer's before a test
    // draws.
    ImGui::SetCurrentContext(drawer_->context());
    dialog_ = new FrameDialog(drawer_.get());
  }
  rex::ui::ImmediateDrawer immediate_;
};

TEST_F(UiFontsTest, LoadsTheFilesThatExistWithTheirGlyphRangesAtEighteenPixels) {
  Frame();
  const LauncherFonts& fonts = tbx::UiFonts();
  ASSERT_NE(fonts.regular, nullptr);
  EXPECT_EQ(fonts.semibold, nullptr);  // missing file: no font, no fallback here
  ASSERT_NE(fonts.bold, nullptr);
  EXPECT_FLOAT_EQ(fonts.size, 18.0f);
  // FontSize is the rasterised size and Scale brings it back to layout size, so their product is
  // what text is laid out with.
  EXPECT_FLOAT_EQ(fonts.regular->FontSize * fonts.regular->Scale, 18.0f);
  EXPECT_NE(fonts.regular->FindGlyphNoFallback(0x00E9), nullptr);  // é
  EXPECT_NE(fonts.regular->FindGlyphNoFallback(0x2014), nullptr);  // em dash
  EXPECT_EQ(fonts.regular->FindGlyphNoFallback(0x0151), nullptr);  // outside the ranges

  // The launcher takes them as they are and fills in the missing weight.
  LauncherConfig config;
  config.fonts = fonts;
  config.pages = {{"Page", "", [](Ui& ui) { ui.Section("Fonts"); }, {}}};
  Launcher launcher(std::move(config));
  dialog_->draw = [&] { launcher.DrawFrame(); };
  Frame();
  EXPECT_FLOAT_EQ(launcher.scale(), 1.0f);
  EXPECT_EQ(launcher.fonts().semibold, fonts.bold);
}

TEST_F(UiFontsTest, RescaleReRasterisesOnlyOnARealChangeAndKeepsTheLayoutSize) {
  Frame();
  ImFont* regular = tbx::UiFonts().regular;
  ImFontAtlas* atlas = drawer_->GetIO().Fonts;
  // 0.0005 away from the current scale counts as no change, so the built atlas stays.
  tbx::RescaleUiFonts(drawer_.get(), &immediate_, 1.0005f);
  EXPECT_TRUE(atlas->IsBuilt());
  EXPECT_FLOAT_EQ(BakedSize(atlas, regular), 18.0f);
  // Without a drawer or an immediate drawer the call leaves the scale at 1.
  tbx::RescaleUiFonts(nullptr, &immediate_, 2.0f);
  tbx::RescaleUiFonts(drawer_.get(), nullptr, 2.0f);
  EXPECT_FLOAT_EQ(tbx::UiFontScale(), 1.0f);

  tbx::RescaleUiFonts(drawer_.get(), &immediate_, 1.25f);
  // Rescaling only invalidates the atlas; the next frame builds it again. The glyphs are then
  // baked at 18 * 1.25 = 22.5 pixels, with Scale at 18 / 22.5 = 0.8 so that the layout does not
  // move.
  EXPECT_FALSE(atlas->IsBuilt());
  EXPECT_FLOAT_EQ(tbx::UiFontScale(), 1.25f);
  Frame();
  EXPECT_TRUE(atlas->IsBuilt());
  EXPECT_FLOAT_EQ(regular->FontSize, 22.5f);
  EXPECT_FLOAT_EQ(tbx::UiFonts().bold->FontSize, 22.5f);
  EXPECT_FLOAT_EQ(regular->FontSize * regular->Scale, 18.0f);
  EXPECT_NE(regular->FindGlyphNoFallback('A'), nullptr);
  // The same scale again does nothing.
  tbx::RescaleUiFonts(drawer_.get(), &immediate_, 1.25f);
  EXPECT_TRUE(atlas->IsBuilt());
}

}  // namespace
}  // namespace qvx::test

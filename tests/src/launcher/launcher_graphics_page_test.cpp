// The launcher's Graphics page driven with the mouse: the graphics card list
// and the stored card it resolves, render resolution, internal resolution,
// anti-aliasing, multisampling and texture filtering.
#include <map>
#include <string>
#include <vector>

#include "rex/cvar.h"
#include "rex/system/graphics_adapters.h"
#include "settings/settings_at_start.h"
#include "tests/src/launcher/launcher_page_probe.h"

namespace tbx::test {
namespace {

// Feeds the page a made-up list of graphics cards, works its rows and compares the labels shown
// with the settings in memory and after Save. The card provider is set before the base set-up, and
// tests replace it before opening the page. Drawing the page can itself change a setting: a stored
// card that is not on offer is replaced by the first one that is. Tests of that correction
// therefore need a frame drawn between setting the value and reading it.
const char* const kKeys[] = {"tbx_graphics_adapter", "resolution_scale",       "tbx_internal_render_scale",
                             "swap_post_effect",     "tbx_msaa_compatibility", "anisotropic_override"};

// The index is given apart from the card's place in the list, so a test can leave gaps as a system
// might.
rex::system::GraphicsAdapter Card(int32_t index, const char* name, bool software = false) {
  rex::system::GraphicsAdapter a;
  a.index = index;
  a.description = name;
  a.software = software;
  return a;
}

class LauncherGraphicsPageTest : public LauncherPageTest {
 protected:
  void SetUp() override {
    for (const char* key : kKeys) rex::cvar::ResetToDefault(key);
    // Must come before the base set-up, so that the test cards are known from the start.
    UseCards({Card(0, "Card A"), Card(1, "Card B")});
    LauncherPageTest::SetUp();
  }
  void TearDown() override {
    LauncherPageTest::TearDown();
    rex::system::SetAdapterProvider({});
    for (const char* key : kKeys) rex::cvar::ResetToDefault(key);
    TranslationEnabled = false;
  }
  void OpenPage() {
    Open();
    ShowPage("Graphics");
    Frame();
  }
  static void UseCards(std::vector<rex::system::GraphicsAdapter> cards) {
    // The lambda keeps its own copy, so the list stays valid after the caller's is gone.
    rex::system::SetAdapterProvider([cards] { return cards; });
  }
};

TEST_F(LauncherGraphicsPageTest, EachRowWritesItsKeyAndSaveKeepsThemInTheSettingsFile) {
  OpenPage();
  // Graphics card, render resolution, internal resolution, anti-aliasing, multisampling, texture filtering.
  const std::vector<WidgetSpot> rows = PageControls();
  ASSERT_EQ(rows.size(), 6u);

  ChooseInCombo(rows[0], 1);
  EXPECT_EQ(settings_.Get("tbx_graphics_adapter", ""), "1");
  ChooseInCombo(rows[1], 1);
  EXPECT_EQ(settings_.Get("resolution_scale", ""), "2");
  ChooseInCombo(rows[2], 2);
  EXPECT_EQ(settings_.Get("tbx_internal_render_scale", ""), "50");

  const std::vector<WidgetSpot> anti_aliasing = Segments(rows[3]);
  ASSERT_EQ(anti_aliasing.size(), 3u);
  // The stronger option is clicked first, so that both write their value and "fxaa" is left for
  // the check after Save.
  ClickAt(anti_aliasing[2]);
  EXPECT_EQ(settings_.Get("swap_post_effect", ""), "fxaa_extreme");
  ClickAt(anti_aliasing[1]);
  EXPECT_EQ(settings_.Get("swap_post_effect", ""), "fxaa");

  const std::vector<WidgetSpot> msaa = Segments(rows[4]);
  ASSERT_EQ(msaa.size(), 2u);
  ClickAt(msaa[1]);
  EXPECT_EQ(settings_.Get("tbx_msaa_compatibility", ""), "true");

  const std::vector<WidgetSpot> filtering = Segments(rows[5]);
  ASSERT_EQ(filtering.size(), 6u);
  // Stored values by segment, from "Game" at -1 and "Off" at 0 to "16×" at 5. They are not the
  // segment's index and they skip 1: segment 3, "4×", stores 3, while segment 2, "2×", stores 2.
  const char* const values[] = {"-1", "0", "2", "3", "4", "5"};
  // Each segment is clicked once, out of order. The last click, on segment 3, leaves the "3" that
  // is expected after Save.
  for (int i : {5, 1, 2, 4, 0, 3}) {
    ClickAt(filtering[static_cast<size_t>(i)]);
    EXPECT_EQ(settings_.Get("anisotropic_override", ""), values[i]) << i;
  }

  Click(SaveButton());
  EXPECT_EQ(launcher_->launcher().notice_text(), "Settings saved.");
  const std::pair<const char*, const char*> saved[] = {
      {"tbx_graphics_adapter", "1"}, {"resolution_scale", "2"},          {"tbx_internal_render_scale", "50"},
      {"swap_post_effect", "fxaa"},  {"tbx_msaa_compatibility", "true"}, {"anisotropic_override", "3"}};
  for (const auto& [key, value] : saved) EXPECT_EQ(SavedSetting(key), value) << key;
}

TEST_F(LauncherGraphicsPageTest, TheRowsShowTheirOptionsWithTheDefaultsChosen) {
  OpenPage();
  const std::vector<WidgetSpot> rows = PageControls();
  ASSERT_EQ(rows.size(), 6u);
  // Three of the six rows are combos and have a preview. The other three are segments, checked
  // through the drawn lines below.
  EXPECT_EQ(Previews(), (std::vector<std::string>{"Card A", "Original — 1280x720", "100% Native"}));
  const std::vector<std::string> lines = ShownLines();
  // Looks for the text within a single line, so the segments must stand side by side and in this
  // order.
  const auto drawn = [&lines](const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(drawn("[ Off ] [ FXAA ] [ FXAA Extreme ]"));
  EXPECT_TRUE(drawn("[ 2× MSAA ] [ 4× MSAA (Compatibility) ]"));
  EXPECT_TRUE(drawn("[ Game ] [ Off ] [ 2× ] [ 4× ] [ 8× ] [ 16× ]"));

  OpenCombo(rows[1]);
  EXPECT_EQ(ListedTexts(), (std::vector<std::string>{"Original — 1280x720", "2x — 2560x1440 — Recommended for 1440p",
                                                     "3x — 3840x2160", "4x — 5120x2880"}));
  CloseList();
  OpenCombo(rows[2]);
  EXPECT_EQ(ListedTexts(), (std::vector<std::string>{"100% Native", "75% Performance", "50% Low-end"}));
  CloseList();

  // Only the two English pieces of the composed labels are translated.
  settings_.Set("resolution_scale", "2");
  EXPECT_EQ(Previews()[1], "2x — 2560x1440 — Recommended for 1440p");
  settings_.Set("tbx_language", "pt-BR");
  settings_.Set("resolution_scale", "1");
  // This label has no translated piece, so it stays the same under pt-BR.
  EXPECT_EQ(Previews()[1], "Original — 1280x720");
  settings_.Set("resolution_scale", "2");
  const std::vector<std::string> portuguese = Previews();
  ASSERT_EQ(portuguese.size(), 3u);
  EXPECT_EQ(portuguese[1], "2x — 2560x1440 — Recomendado para 1440p");
  EXPECT_EQ(portuguese[2], "100% Nativa");
}

TEST_F(LauncherGraphicsPageTest, CardsOfTheSameNameAreToldApartByTheirIndex) {
  // A software renderer is never offered; the indices are the system's.
  UseCards({Card(0, "Software", true), Card(1, "Radeon"), Card(2, "Radeon"), Card(4, "GeForce")});
  OpenPage();
  const std::vector<WidgetSpot> rows = PageControls();
  ASSERT_EQ(rows.size(), 6u);
  // Index 0 is the software renderer, so the first card on offer is the one with index 1.
  EXPECT_EQ(Previews()[0], "Radeon (1)");
  const std::vector<WidgetSpot> items = OpenCombo(rows[0]);
  EXPECT_EQ(ListedTexts(), (std::vector<std::string>{"Radeon (1)", "Radeon (2)", "GeForce"}));
  ASSERT_EQ(items.size(), 3u);
  // The third entry stores "4", the card's own index, and not its place in the list. Its name
  // occurs once, so it carries no number.
  ClickAt(items[2]);
  EXPECT_EQ(settings_.Get("tbx_graphics_adapter", ""), "4");
  EXPECT_EQ(Previews()[0], "GeForce");
}

TEST_F(LauncherGraphicsPageTest, AStoredCardThatIsNoListedIndexBecomesTheFirstCard) {
  UseCards({Card(0, "Software", true), Card(1, "Card A"), Card(2, "Card B")});
  OpenPage();
  struct Case {
    const char* stored;
    const char* current;
  };
  // Only plain digits count, so a sign or a space on either side is refused, while leading zeros
  // pass and "02" is rewritten as "2". Index 0 exists but is the software renderer. 2147483648 is
  // one more than a signed 32-bit number holds, and 4294967298 is 2 to the power of 32 plus 2: cut
  // down to 32 bits it would wrongly pick card 2.
  const Case cases[] = {
      {"", "1"},   {"abc", "1"}, {"+2", "1"}, {"2 ", "1"},         {" 2", "1"},
      {"-1", "1"}, {"0", "1"},   {"7", "1"},  {"2147483648", "1"}, {"4294967298", "1"},
      {"-", "1"},  {"2", "2"},   {"02", "2"}, {"1", "1"},          {"0000000000002", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("stored \"") + c.stored + "\"");
    settings_.Set("tbx_graphics_adapter", c.stored);
    // Has to come before the setting is read, because showing the page is what corrects it.
    const std::vector<std::string> previews = Previews();
    EXPECT_EQ(settings_.Get("tbx_graphics_adapter", ""), c.current);
    ASSERT_FALSE(previews.empty());
    EXPECT_EQ(previews[0], std::string(c.current) == "1" ? "Card A" : "Card B");
  }
  // The corrected value is what Save writes.
  settings_.Set("tbx_graphics_adapter", "9");
  // Gives the page a frame to replace the 9 before Save is clicked.
  Frame();
  Click(SaveButton());
  EXPECT_EQ(SavedSetting("tbx_graphics_adapter"), "1");
}

TEST_F(LauncherGraphicsPageTest, WithoutCardsTheRowIsHiddenAndTheStoredCardKept) {
  UseCards({Card(0, "Software", true)});
  Load({{"tbx_graphics_adapter", "3"}});
  OpenPage();
  const std::vector<WidgetSpot> rows = PageControls();
  // With the card row gone the others move up by one, so rows[0] is now the render resolution.
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(Previews(), (std::vector<std::string>{"Original — 1280x720", "100% Native"}));
  EXPECT_EQ(ShownText().find("| Graphics card"), std::string::npos);
  // With no card to fall back on, the correction must leave the stored value alone, even while
  // another row is changed.
  EXPECT_EQ(settings_.Get("tbx_graphics_adapter", ""), "3");
  // The fourth entry is the 4x scale, stored as "4".
  ChooseInCombo(rows[0], 3);
  EXPECT_EQ(settings_.Get("resolution_scale", ""), "4");
  EXPECT_EQ(settings_.Get("tbx_graphics_adapter", ""), "3");
}

}  // namespace
}  // namespace tbx::test

// The Gameplay page through the launcher dialog: its rows change their keys,
// Save writes them, the combos show the stored choices, the page follows the
// language, and the player-name fields keep names the game can hold.
#include <algorithm>
#include <string>
#include <vector>

#include "rex/ui/imgui_keys.h"
#include "tests/src/launcher/launcher_page_probe.h"

namespace tbx::test {
namespace {

namespace key = rex::ui::key;

// A row's segment: its key, then the segment's index and label.
std::vector<std::string> Segment(const char* key, int index, const char* label) {
  return {key, "##toggle", std::to_string(index), label};
}
std::vector<std::string> NameField(int player) { return {"tbx_player_" + std::to_string(player) + "_name", "##text"}; }

class GameplayPageTest : public LauncherPageTest {
 protected:
  void OpenGameplay() {
    OpenWith(DefaultPaths());
    Frame();
    ShowPage("Gameplay");
  }
  // Opens a combo row's list and picks the option with this label.
  void Choose(const char* key, const char* option) {
    ASSERT_TRUE(ClickWidget({key, "##combo"}));
    ASSERT_TRUE(ClickPopupWidget({option}));
    EXPECT_EQ(OpenPopupWindow(), nullptr);
  }
  // Clicks into a name field and puts the cursor at the end of its text.
  void EditName(int player) {
    ASSERT_TRUE(ClickWidget(NameField(player)));
    Tap(key::End);
  }
  void Type(const char* utf8) {
    io().AddInputCharactersUTF8(utf8);
    Frame();
  }
  // The text the active field holds.
  std::string FieldText() {
    const ImGuiInputTextState& state = drawer_->context()->InputTextState;
    return state.TextA.Data ? std::string(state.TextA.Data) : std::string();
  }
  // Clicks the page's empty label column: the field lets go.
  void LeaveField() { Click(ImVec2(PageBody()->InnerRect.Min.x + 4, PageBody()->InnerRect.Min.y + 4)); }
  bool Shows(const std::string& text) { return TimesTranslated(text) > 0; }
};

TEST_F(GameplayPageTest, EveryRowChangesItsKeyAndSaveWritesIt) {
  settings_.Set("tbx_show_fps", "true");
  OpenGameplay();
  struct Case {
    std::vector<std::string> segment;
    const char* key;
    const char* value;
  };
  const Case clicks[] = {
      {Segment("tbx_skip_intro", 1, "On"), "tbx_skip_intro", "true"},
      {Segment("tbx_unlock_secret_characters", 1, "On"), "tbx_unlock_secret_characters", "true"},
      {Segment("tbx_unlock_race_tracks", 1, "On"), "tbx_unlock_race_tracks", "true"},
      {Segment("tbx_show_fps", 0, "Off"), "tbx_show_fps", "false"},
      {Segment("tbx_show_render_resolution", 1, "On"), "tbx_show_render_resolution", "true"},
      {Segment("tbx_show_frame_counter", 1, "Shown"), "tbx_show_frame_counter", "true"},
  };
  for (const Case& c : clicks) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(ClickWidget(c.segment));
    EXPECT_EQ(settings_.Get(c.key, ""), c.value);
  }
  Choose("tbx_language", "Español (América Latina)");
  EXPECT_EQ(settings_.Get("tbx_language", ""), "es-MX");
  Choose("tbx_frame_rate", "Unlimited");
  EXPECT_EQ(settings_.Get("tbx_frame_rate", ""), "0");
  Choose("tbx_frame_rate", "144");
  EXPECT_EQ(settings_.Get("tbx_frame_rate", ""), "144");
  // Nothing is written before Save.
  EXPECT_FALSE(SavedSetting("tbx_skip_intro").has_value());

  Click(SaveButton());
  EXPECT_EQ(launcher_->launcher().notice_text(), "Settings saved.");
  for (const Case& c : clicks) EXPECT_EQ(SavedSetting(c.key), c.value) << c.key;
  EXPECT_EQ(SavedSetting("tbx_language"), "es-MX");
  EXPECT_EQ(SavedSetting("tbx_frame_rate"), "144");
}

TEST_F(GameplayPageTest, CombosShowTheStoredChoiceOrTheStoredText) {
  OpenGameplay();
  const struct {
    const char* key;
    const char* stored;  // empty: not set
    const char* shown;
  } rows[] = {
      {"tbx_frame_rate", "0", "Unlimited"}, {"tbx_frame_rate", "30", "30 Original"},
      {"tbx_frame_rate", "240", "240"},     {"tbx_frame_rate", "75", "75"},  // not a choice: shown as stored
      {"tbx_language", "", "English"},      {"tbx_language", "es-ES", "Español (España)"},
      {"tbx_language", "fr-FR", "fr-FR"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + "=" + row.stored);
    settings_.Set(row.key, row.stored);
    EXPECT_EQ(TimesTranslated(row.shown), 1);
  }

  // The language list, in its order, with Portuguese first.
  settings_.Set("tbx_language", "");
  ASSERT_TRUE(ClickWidget({"tbx_language", "##combo"}));
  ASSERT_NE(OpenPopupWindow(), nullptr);
  const std::vector<std::string> names = {"Português (Brasil)", "English", "Español (América Latina)",
                                          "Español (España)"};
  const std::vector<std::string> shown = TranslatedTexts();
  EXPECT_NE(std::search(shown.begin(), shown.end(), names.begin(), names.end()), shown.end());
}

TEST_F(GameplayPageTest, ThePageFollowsTheLanguage) {
  settings_.Set("tbx_frame_rate", "0");
  OpenGameplay();
  EXPECT_TRUE(Shows("Skip intro"));
  EXPECT_TRUE(Shows("Local player names"));
  Choose("tbx_language", "Português (Brasil)");
  EXPECT_EQ(settings_.Get("tbx_language", ""), "pt-BR");
  for (const char* text :
       {"Pular introdução", "Taxa de quadros", "Ilimitado", "Nomes dos jogadores locais", "Até 15 caracteres."}) {
    EXPECT_TRUE(Shows(text)) << text;
  }
  EXPECT_FALSE(Shows("Skip intro"));
  // The player names' section stays open in the other language.
  EXPECT_TRUE(FindWidget(NameField(4)).has_value());
}

TEST_F(GameplayPageTest, AStoredNameShowsWhyTheGameCannotHoldIt) {
  OpenGameplay();
  const std::string accented = "\xC3\xA9";  // 2 bytes
  std::string eight_accented, seven_accented_and_a;
  for (int i = 0; i < 8; ++i) eight_accented += accented;
  for (int i = 0; i < 7; ++i) seven_accented_and_a += accented;
  seven_accented_and_a += "a";
  const struct {
    std::string name;
    const char* message;  // null: none
  } rows[] = {
      {"   ", "Enter a name."},
      {"", "Enter a name."},
      {"a\tb", "That name has a character that cannot be used."},
      {"\xC3", "That name has a character that cannot be used."},
      {"ab\xC2\x85", "That name has a character that cannot be used."},
      {std::string(16, 'k'), "Maximum 15 characters."},
      {eight_accented, "Name is too long for the game (15-byte limit)."},
      {seven_accented_and_a, nullptr},
      {" Zed ", nullptr},
      {std::string(15, 'k'), nullptr},
  };
  const char* messages[] = {"Enter a name.", "That name has a character that cannot be used.", "Maximum 15 characters.",
                            "Name is too long for the game (15-byte limit)."};
  for (const auto& row : rows) {
    SCOPED_TRACE("'" + row.name + "'");
    settings_.Set("tbx_player_4_name", row.name);
    const std::vector<std::string> shown = TranslatedTexts();
    for (const char* message : messages) {
      const bool expected = row.message && std::string(row.message) == message;
      EXPECT_EQ(std::count(shown.begin(), shown.end(), message), expected ? 1 : 0) << message;
    }
  }
}

TEST_F(GameplayPageTest, ANameFieldRefusesWhatTheGameCannotHold) {
  settings_.Set("tbx_player_1_name", std::string(15, 'k'));
  OpenGameplay();
  EditName(1);
  Type("x");  // a 16th character
  EXPECT_EQ(FieldText(), std::string(15, 'k'));
  EXPECT_EQ(settings_.Get("tbx_player_1_name", ""), std::string(15, 'k'));
  EXPECT_TRUE(Shows("Maximum 15 characters."));
  // The reason stays, on another page and back, until the field's next accepted edit.
  LeaveField();
  launcher_->launcher().SelectPage(0);
  Frame();
  launcher_->launcher().SelectPage(launcher_->launcher().FindPage("Gameplay"));
  EXPECT_TRUE(Shows("Maximum 15 characters."));
  EditName(1);
  Tap(key::Backspace);
  EXPECT_EQ(settings_.Get("tbx_player_1_name", ""), std::string(14, 'k'));
  EXPECT_FALSE(Shows("Maximum 15 characters."));
  LeaveField();

  // Accented letters take two bytes: an 8th makes 16 bytes and is refused, a letter after 7 fits.
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "\xC3\xA9";
  settings_.Set("tbx_player_2_name", seven);
  EditName(2);
  Type("\xC3\xA9");
  EXPECT_EQ(FieldText(), seven);
  EXPECT_EQ(settings_.Get("tbx_player_2_name", ""), seven);
  EXPECT_TRUE(Shows("Name is too long for the game (15-byte limit)."));
  Type("a");
  EXPECT_EQ(settings_.Get("tbx_player_2_name", ""), seven + "a");
  EXPECT_FALSE(Shows("Name is too long for the game (15-byte limit)."));
  LeaveField();
}

TEST_F(GameplayPageTest, EmptyingANameAsksForOneAndSaveKeepsTheTypedName) {
  settings_.Set("tbx_player_3_name", "Mia");
  OpenGameplay();
  EditName(3);
  for (int i = 0; i < 3; ++i) Tap(key::Backspace);
  EXPECT_EQ(settings_.Get("tbx_player_3_name", "fallback"), "fallback");  // stored empty
  EXPECT_TRUE(Shows("Enter a name."));
  Type(" Kim ");
  EXPECT_EQ(settings_.Get("tbx_player_3_name", ""), " Kim ");
  EXPECT_FALSE(Shows("Enter a name."));
  LeaveField();
  Click(SaveButton());
  EXPECT_EQ(SavedSetting("tbx_player_3_name"), " Kim ");
}

}  // namespace
}  // namespace tbx::test

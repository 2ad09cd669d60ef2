// The Controls page through the launcher dialog: the keyboard switch, key
// capture into the bindings, how stored bindings read, the reset to defaults,
// and Save writing what changed.
#include <string>
#include <vector>

#include "rex/cvar.h"
#include "rex/ui/imgui_keys.h"
#include "tests/src/launcher/launcher_page_probe.h"

namespace tbx::test {
namespace {

namespace key = rex::ui::key;

// Must equal the number of entries REX_KEYBIND_KEYS expands to; the assert below stops the build
// when a binding is added or removed without a change here.
constexpr int kBindings = 24;

const char* const kCannotBeUsed = "That key cannot be used.";

struct DefaultBinding {
  const char* key;
  const char* binding;
};
// The runtime's own defaults: the page's reset must agree with them.
#define TBX_DEFAULT_BINDING(key, text) {#key, text},
// Each entry becomes a pair of the setting's name, made from the macro argument itself, and its
// default text, so a binding new to the runtime joins the reset test by itself.
const DefaultBinding kDefaults[] = {REX_KEYBIND_KEYS(TBX_DEFAULT_BINDING)};
#undef TBX_DEFAULT_BINDING
static_assert(sizeof kDefaults / sizeof kDefaults[0] == kBindings);
// Clicking this path leaves mnk_mode at "false"; the path below sets it to "true".
const std::vector<std::string> kKeyboardOff = {"mnk_mode", "##toggle", "0", "Off"};
const std::vector<std::string> kKeyboardOn = {"mnk_mode", "##toggle", "1", "On"};

// Drives the page as a player would: a click on a binding row opens a capture, a key press in a
// later frame ends it, and the tests then read the result from settings_ and the notice.
class ControlsPageTest : public LauncherPageTest {
 protected:
  void OpenControls() {
    OpenWith(DefaultPaths());
    Frame();
    ShowPage("Controls");
  }
  // A capture is under way exactly while the UI holds a non-empty capture id.
  bool Capturing() { return !launcher_->launcher().ui().capture_id().empty(); }
  // Clicks the binding row showing `shown` (holding the modifiers), then presses `pressed` in a later frame.
  void Capture(const char* row, const char* shown, int pressed, const std::vector<int>& modifiers = {}) {
    // The row is looked up by its name and its present text together, so a caller must pass what
    // the row shows now or the helper stops here.
    const std::optional<ImVec2> at = FindWidget({row, shown});
    ASSERT_TRUE(at.has_value()) << row << " showing " << shown;
    // Modifiers go down before the click, so none is a new press once the capture is open. A
    // modifier pressed after the click counts as the captured key itself and is refused, as
    // LeftShift is below.
    for (int m : modifiers) Key(m, true);
    Click(*at);
    EXPECT_TRUE(Capturing());
    Key(pressed, true);
    // The press needs a frame of its own before the release, with the modifiers still held.
    Frame();
    Key(pressed, false);
    for (int m : modifiers) Key(m, false);
    // Lets the releases reach the page, so the next row of a table starts with no key down.
    Frame();
  }
  // The reset button, then the confirmation's "Reset".
  void ConfirmReset() {
    // A failed ASSERT returns from this helper only; the calling test goes on with its own checks.
    ASSERT_TRUE(ClickWidget({"Keyboard defaults", "Reset to defaults"}));
    ASSERT_TRUE(ClickPopupWidget({"Reset"}));
    EXPECT_EQ(OpenPopupWindow(), nullptr);
  }
  // Called before each capture whose notice is checked, so that a notice left by an earlier row
  // cannot pass for a new one.
  void ClearNotice() { launcher_->launcher().ShowNotice("", 0); }
  std::string Notice() { return launcher_->launcher().notice_text(); }
  bool Shows(const std::string& text) { return TimesTranslated(text) > 0; }
};

TEST_F(ControlsPageTest, StoredBindingsReadAsTheirKeysOrAsTheDefault) {
  OpenControls();
  // keybind_x: its default "Q" shows whenever the page cannot read the stored text.
  const struct {
    const char* stored;
    const char* shown;
  } rows[] = {
      {"Y,Backspace", "Y or Backspace"},
      {" G , Tab ", "G or Tab"},
      {"Ctrl+Shift+A", "Ctrl+Shift+A"},  // modifiers in another order than the page writes them
      {"Control+Alt+Numpad5", "Control+Alt+Numpad5"},
      {"Shift+Plus,F24,NumpadEnter", "Shift+Plus or F24 or NumpadEnter"},
      {"ctrl+A", "Q"},
      {"Shift+", "Q"},
      {"+A", "Q"},
      {"F11", "Q"},
      {"Backtick", "Q"},
      {"A,,B", "Q"},
      {"A,", "Q"},
      {"a", "Q"},
      {"Enter", "Q"},
      {"Shift + A", "Q"},
      {"", "Q"},
  };
  // One unreadable part spoils the whole binding: "A,,B" reads as "Q", not as "A or B". Spaces
  // around a comma are accepted, but spaces around a plus are not.
  for (const auto& row : rows) {
    // The quotes make leading and trailing spaces visible in a failure message.
    SCOPED_TRACE(std::string("'") + row.stored + "'");
    settings_.Set("keybind_x", row.stored);
    EXPECT_EQ(TimesTranslated(row.shown), 1);
    // Showing the default leaves the stored text alone.
    EXPECT_EQ(settings_.Get("keybind_x", ""), row.stored);
  }
  // The last row left the setting empty; a plain stored value is put back before the language
  // checks.
  settings_.Set("keybind_x", "Q");
  EXPECT_TRUE(Shows("E or Backspace"));  // keybind_b's default
  // The language is read from the store while the page is open, so the word joining two keys
  // changes without reopening the dialog.
  settings_.Set("tbx_language", "pt-BR");
  EXPECT_TRUE(Shows("E ou Backspace"));
  EXPECT_TRUE(Shows("Comandos do teclado"));
  EXPECT_TRUE(Shows("Virar à esquerda"));
  EXPECT_FALSE(Shows("E or Backspace"));
}

TEST_F(ControlsPageTest, ACapturedKeyReplacesTheWholeBinding) {
  OpenControls();
  // Modifiers are written as Shift, Ctrl, Alt, whatever their side or the order they were pressed
  // in: RightCtrl, LeftAlt, RightShift and 7 give "Shift+Ctrl+Alt+7".
  const struct {
    int pressed;
    std::vector<int> modifiers;
    const char* stored;
  } rows[] = {
      {key::G, {}, "G"},
      {key::A, {key::LeftCtrl, key::LeftShift}, "Shift+Ctrl+A"},
      {key::F5, {key::RightAlt}, "Alt+F5"},
      {key::Key7, {key::RightCtrl, key::LeftAlt, key::RightShift}, "Shift+Ctrl+Alt+7"},
      {key::Equal, {}, "Plus"},
      {key::Apostrophe, {}, "Quote"},
      {key::Keypad0, {}, "Numpad0"},
      {key::KeypadMultiply, {}, "NumpadStar"},
      {key::Pause, {}, "Pause"},
      {key::F24, {}, "F24"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    // Starts each row from two keys, so a capture that replaced only the first would leave
    // "G,Left" instead of "G". Capture also needs the row to read "A or Left" again.
    settings_.Set("keybind_lstick_left", "A,Left");
    ClearNotice();
    Capture("Steer left", "A or Left", row.pressed, row.modifiers);
    EXPECT_EQ(settings_.Get("keybind_lstick_left", ""), row.stored);
    EXPECT_EQ(Notice(), "");
    EXPECT_FALSE(Capturing());
  }
}

TEST_F(ControlsPageTest, KeysWithoutANameOrKeptByTheProgramAreRefused) {
  OpenControls();
  const int refused[] = {key::F2,          key::F3,        key::F4,    key::F7,
                         key::F10,         key::F11,       key::F12,   key::GraveAccent,
                         key::LeftShift,   key::RightCtrl, key::Menu,  key::KeypadDecimal,
                         key::KeypadEqual, key::AppBack,   key::Oem102};
  // A refused key leaves "Q" stored, which is why the next pass finds the row under the same text
  // without a reset.
  for (int pressed : refused) {
    SCOPED_TRACE(pressed);
    ClearNotice();
    Capture("Use item (X)", "Q", pressed);
    EXPECT_EQ(settings_.Get("keybind_x", ""), "Q");
    EXPECT_EQ(Notice(), kCannotBeUsed);
    // The notice lasts four seconds; the tolerance covers the frames drawn since it was posted.
    EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 4.0, 0.2);
  }
  // Escape ends the capture without a key: no notice, and the launcher stays.
  ClearNotice();
  Capture("Use item (X)", "Q", key::Escape);
  EXPECT_EQ(settings_.Get("keybind_x", ""), "Q");
  EXPECT_EQ(Notice(), "");
  EXPECT_TRUE(DialogOpen());
  EXPECT_EQ(quits_, 0);
}

TEST_F(ControlsPageTest, CapturingEnterKeepsItFromPressingPlay) {
  // With a game that is not ready, Play would refuse to start anyway and the checks below would
  // prove nothing.
  WriteReadyGame(game());
  OpenControls();
  const struct {
    int pressed;
    const char* stored;
  } rows[] = {{key::Enter, "Return"}, {key::KeypadEnter, "NumpadEnter"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    settings_.Set("keybind_x", "Q");
    Capture("Use item (X)", "Q", row.pressed);
    EXPECT_EQ(settings_.Get("keybind_x", ""), row.stored);
    // Gives an Enter that leaked out of the capture time to reach Play.
    Frames(3);
    EXPECT_FALSE(launcher_->starting());
  }
  EXPECT_EQ(starts_, 0);
  // Outside a capture Enter still plays.
  Tap(key::Enter);
  EXPECT_TRUE(launcher_->starting());
}

TEST_F(ControlsPageTest, WithTheKeyboardOffTheRowsDoNotReactButResetStillWorks) {
  settings_.Set("keybind_lstick_left", "G");
  OpenControls();
  // A capture under way when the keyboard goes off takes no key.
  ASSERT_TRUE(ClickWidget({"Steer left", "G"}));
  ASSERT_TRUE(Capturing());
  ASSERT_TRUE(ClickWidget(kKeyboardOff));
  ASSERT_EQ(settings_.Get("mnk_mode", ""), "false");
  EXPECT_FALSE(Capturing());
  // Had the capture outlived the switch, this key would have been stored as "H".
  Tap(key::H);
  EXPECT_EQ(settings_.Get("keybind_lstick_left", ""), "G");
  // The rows no longer take clicks.
  const std::optional<ImVec2> row = FindWidget({"Steer left", "G"});
  // The row is still drawn with its binding while the keyboard is off; only its reaction to clicks
  // is gone.
  ASSERT_TRUE(row.has_value());
  Click(*row);
  EXPECT_FALSE(Capturing());
  Tap(key::H);
  EXPECT_EQ(settings_.Get("keybind_lstick_left", ""), "G");

  ConfirmReset();
  EXPECT_EQ(settings_.Get("keybind_lstick_left", ""), "A,Left");

  ASSERT_TRUE(ClickWidget(kKeyboardOn));
  EXPECT_EQ(settings_.Get("mnk_mode", ""), "true");
  Capture("Steer left", "A or Left", key::H);
  EXPECT_EQ(settings_.Get("keybind_lstick_left", ""), "H");
}

TEST_F(ControlsPageTest, ResetPutsEveryDefaultBackAndSaveWritesTheChanges) {
  OpenControls();
  Capture("Use item (X)", "Q", key::G);
  ASSERT_TRUE(ClickWidget(kKeyboardOff));
  Click(SaveButton());
  EXPECT_EQ(Notice(), "Settings saved.");
  EXPECT_EQ(SavedSetting("keybind_x"), "G");
  EXPECT_EQ(SavedSetting("mnk_mode"), "false");

  // The same value goes into every binding, so one the reset skips still reads "Shift+F1" and is
  // named in the failure.
  for (const DefaultBinding& d : kDefaults) settings_.Set(d.key, "Shift+F1");
  ConfirmReset();
  for (const DefaultBinding& d : kDefaults) EXPECT_EQ(settings_.Get(d.key, ""), d.binding) << d.key;
  EXPECT_EQ(Notice(), "Keyboard controls reset to defaults.");
  EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 4.0, 0.2);
  EXPECT_EQ(settings_.Get("mnk_mode", ""), "false");  // the switch is not a binding
  Click(SaveButton());
  // The first save wrote "G", so "Q" here shows that the reset value replaced it on the second
  // save.
  EXPECT_EQ(SavedSetting("keybind_x"), "Q");
}

}  // namespace
}  // namespace tbx::test

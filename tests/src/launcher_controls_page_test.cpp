// The Controls page through the launcher dialog: the keyboard switch, key
// capture into the bindings, how stored bindings read, the reset to defaults,
// and Save writing what changed.
#include <string>
#include <vector>

#include "rex/cvar.h"
#include "rex/ui/imgui_keys.h"
#include "tests/src/launcher_page_fixture.h"

namespace tbx::test {
namespace {

namespace key = rex::ui::key;

// Widgets met going down the right of the control column: the keyboard
// switch's On segment, the reset button, the section header, then the rows.
constexpr int kKeyboardOn = 0;
constexpr int kResetButton = 1;
constexpr int kFirstBinding = 3;  // "Accelerate (RT)"
constexpr int kBindings = 24;
constexpr float kOnSegment = 0.9f;
constexpr float kOffSegment = 0.6f;

const char* const kCannotBeUsed = "That key cannot be used.";

struct DefaultBinding {
  const char* key;
  const char* binding;
};
// The runtime's own defaults: the page's reset must agree with them.
#define TBX_DEFAULT_BINDING(key, text) {#key, text},
const DefaultBinding kDefaults[] = {REX_KEYBIND_KEYS(TBX_DEFAULT_BINDING)};
#undef TBX_DEFAULT_BINDING
static_assert(sizeof kDefaults / sizeof kDefaults[0] == kBindings);
constexpr int kSteerLeft = 2;
constexpr int kUseItem = 8;

class ControlsPageTest : public LauncherPageTest {
 protected:
  void OpenControls() {
    OpenPage("Controls");
    widgets_ = WidgetsAt(BodyX(kOnSegment));
    ASSERT_EQ(widgets_.size(), static_cast<size_t>(kFirstBinding + kBindings));
  }
  const Widget& Binding(int row) const { return widgets_[kFirstBinding + row]; }
  // Clicks a binding row (holding the modifiers), then presses `pressed` in a later frame.
  void Capture(int row, int pressed, const std::vector<int>& modifiers = {}) {
    const ImVec2 at = Reveal(Binding(row), BodyX(kOnSegment));
    for (int m : modifiers) Key(m, true);
    Click(at);
    EXPECT_FALSE(launcher_->launcher().ui().capture_id().empty()) << "no capture started";
    Key(pressed, true);
    Frame();
    Key(pressed, false);
    for (int m : modifiers) Key(m, false);
    Frame();
  }
  // The reset button, then the confirmation's first button ("Reset").
  void ConfirmReset() {
    ClickWidget(widgets_[kResetButton], BodyX(kOnSegment));
    const std::optional<ImVec2> confirm = PopupWidget(0, 0.2f);
    ASSERT_TRUE(confirm.has_value());
    Click(*confirm);
    EXPECT_EQ(OpenPopup(), nullptr);
  }
  void ClearNotice() { launcher_->launcher().ShowNotice("", 0); }
  std::string Notice() { return launcher_->launcher().notice_text(); }

  std::vector<Widget> widgets_;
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
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("'") + row.stored + "'");
    settings_.Set("keybind_x", row.stored);
    EXPECT_EQ(TimesShown(row.shown), 1);
    // Showing the default leaves the stored text alone.
    EXPECT_EQ(settings_.Get("keybind_x", ""), row.stored);
  }
  settings_.Set("keybind_x", "Q");
  EXPECT_TRUE(ShowsText("E or Backspace"));  // keybind_b's default
  settings_.Set("tbx_language", "pt-BR");
  EXPECT_TRUE(ShowsText("E ou Backspace"));
  EXPECT_TRUE(ShowsText("Comandos do teclado"));
  EXPECT_TRUE(ShowsText("Virar à esquerda"));
  EXPECT_FALSE(ShowsText("E or Backspace"));
}

TEST_F(ControlsPageTest, ACapturedKeyReplacesTheWholeBinding) {
  OpenControls();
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
    settings_.Set("keybind_lstick_left", "A,Left");
    ClearNotice();
    Capture(kSteerLeft, row.pressed, row.modifiers);
    EXPECT_EQ(settings_.Get("keybind_lstick_left", ""), row.stored);
    EXPECT_EQ(Notice(), "");
    EXPECT_TRUE(launcher_->launcher().ui().capture_id().empty());
  }
}

TEST_F(ControlsPageTest, KeysWithoutANameOrKeptByTheProgramAreRefused) {
  OpenControls();
  const int refused[] = {key::F2,        key::F3,           key::F4,          key::F7,
                         key::F10,       key::F11,          key::F12,         key::GraveAccent,
                         key::LeftShift, key::RightCtrl,    key::Menu,        key::KeypadDecimal,
                         key::KeypadEqual, key::AppBack,    key::Oem102};
  for (int pressed : refused) {
    SCOPED_TRACE(pressed);
    ClearNotice();
    Capture(kUseItem, pressed);
    EXPECT_EQ(settings_.Get("keybind_x", ""), "Q");
    EXPECT_EQ(Notice(), kCannotBeUsed);
    EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 4.0, 0.2);
  }
  // Escape ends the capture without a key: no notice, and the launcher stays.
  ClearNotice();
  Capture(kUseItem, key::Escape);
  EXPECT_EQ(settings_.Get("keybind_x", ""), "Q");
  EXPECT_EQ(Notice(), "");
  EXPECT_TRUE(DialogOpen());
  EXPECT_EQ(quits_, 0);
}

TEST_F(ControlsPageTest, CapturingEnterKeepsItFromPressingPlay) {
  WriteReadyGame(game());
  OpenControls();
  const struct {
    int pressed;
    const char* stored;
  } rows[] = {{key::Enter, "Return"}, {key::KeypadEnter, "NumpadEnter"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    Capture(kUseItem, row.pressed);
    EXPECT_EQ(settings_.Get("keybind_x", ""), row.stored);
    Frames(3);
    EXPECT_FALSE(launcher_->starting());
  }
  EXPECT_EQ(starts_, 0);
  // Outside a capture Enter still plays.
  Tap(key::Enter);
  EXPECT_TRUE(launcher_->starting());
}

TEST_F(ControlsPageTest, WithTheKeyboardOffTheRowsDoNotReactButResetStillWorks) {
  OpenControls();
  // A capture under way when the keyboard goes off takes no key.
  settings_.Set("keybind_lstick_left", "G");
  Click(Reveal(Binding(kSteerLeft), BodyX(kOnSegment)));
  ASSERT_FALSE(launcher_->launcher().ui().capture_id().empty());
  ClickWidget(widgets_[kKeyboardOn], BodyX(kOffSegment));
  ASSERT_EQ(settings_.Get("mnk_mode", ""), "false");
  EXPECT_TRUE(launcher_->launcher().ui().capture_id().empty());
  Tap(key::H);
  EXPECT_EQ(settings_.Get("keybind_lstick_left", ""), "G");
  Click(Reveal(Binding(kSteerLeft), BodyX(kOnSegment)));
  EXPECT_TRUE(launcher_->launcher().ui().capture_id().empty());
  Tap(key::H);
  EXPECT_EQ(settings_.Get("keybind_lstick_left", ""), "G");

  ConfirmReset();
  EXPECT_EQ(settings_.Get("keybind_lstick_left", ""), "A,Left");

  ClickWidget(widgets_[kKeyboardOn], BodyX(kOnSegment));
  EXPECT_EQ(settings_.Get("mnk_mode", ""), "true");
  Capture(kSteerLeft, key::H);
  EXPECT_EQ(settings_.Get("keybind_lstick_left", ""), "H");
}

TEST_F(ControlsPageTest, ResetPutsEveryDefaultBackAndSaveWritesTheChanges) {
  OpenControls();
  Capture(kUseItem, key::G);
  ClickWidget(widgets_[kKeyboardOn], BodyX(kOffSegment));
  Click(SaveButton());
  EXPECT_EQ(Notice(), "Settings saved.");
  EXPECT_EQ(Saved("keybind_x"), "G");
  EXPECT_EQ(Saved("mnk_mode"), "false");

  for (const DefaultBinding& d : kDefaults) settings_.Set(d.key, "Shift+F1");
  ConfirmReset();
  for (const DefaultBinding& d : kDefaults) EXPECT_EQ(settings_.Get(d.key, ""), d.binding) << d.key;
  EXPECT_EQ(Notice(), "Keyboard controls reset to defaults.");
  EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 4.0, 0.2);
  EXPECT_EQ(settings_.Get("mnk_mode", ""), "false");  // the switch is not a binding
  Click(SaveButton());
  EXPECT_EQ(Saved("keybind_x"), "Q");
}

}  // namespace
}  // namespace tbx::test

// The launcher frame on headless ImGui frames: construction rules, PLAY,
// autoplay, shortcuts, prompts, notices and saving.
#include "qvx/launcher_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include <imgui_internal.h>

#include <algorithm>

#include "launcher_fixture.h"

namespace qvx::test {
namespace {

namespace key = rex::ui::key;

// Keeps QVX_LAUNCHER_AUTOPLAY as the test sets it and puts it back afterwards.
class AutoplayVariable {
 public:
  // The old value is copied into a std::string before the variable changes, because the pointer
  // from getenv may not stay valid after setenv. A null value removes the variable, while ""
  // leaves it set but empty. Launcher takes the value in at construction, so tests create this
  // object first.
  explicit AutoplayVariable(const char* value) {
    const char* old = std::getenv("QVX_LAUNCHER_AUTOPLAY");
    if (old) old_ = old;
    if (value) {
      setenv("QVX_LAUNCHER_AUTOPLAY", value, 1);
    } else {
      unsetenv("QVX_LAUNCHER_AUTOPLAY");
    }
  }
  ~AutoplayVariable() {
    if (old_) {
      setenv("QVX_LAUNCHER_AUTOPLAY", old_->c_str(), 1);
    } else {
      unsetenv("QVX_LAUNCHER_AUTOPLAY");
    }
  }

 private:
  // Stays empty when the variable was not set before, so the destructor can tell "remove it again"
  // from "restore an empty string".
  std::optional<std::string> old_;
};

// The config gets only a pointer, so the store has to outlive the launcher; tests declare it
// first. Tests refer to the pages by index: 0 is Play, 1 is Display, 2 is About. None has a draw
// function yet, so a test that needs one sets it before moving the config.
LauncherConfig ThreePages(MemoryStore* store) {
  LauncherConfig config;
  config.title = "Test Racers";
  config.settings = store;
  config.pages = {{"Play", "", {}, {}}, {"Display", "Screen", {}, {}}, {"About", "", {}, {}}};
  return config;
}

TEST(LauncherPaletteTest, BuildersAndAccentRule) {
  const ColorPalette p2 = LauncherPalette2();
  EXPECT_FLOAT_EQ(p2.accent.x, 1.0f);
  EXPECT_FLOAT_EQ(p2.accent.y, 0.79f);
  EXPECT_FLOAT_EQ(p2.popup.w, 0.98f);
  EXPECT_FLOAT_EQ(LauncherPalette1().warning_strong.z, 0.3f);
  EXPECT_FLOAT_EQ(LauncherPalette3().on_accent.x, 1.0f);
  // The builders leave these three colours unset; the accent colours are derived later by
  // ApplyLauncherStyle.
  for (const ColorPalette& p : {LauncherPalette1(), LauncherPalette2(), LauncherPalette3()}) {
    EXPECT_FALSE(IsColorSet(p.accent_active));
    EXPECT_FALSE(IsColorSet(p.accent_outline));
    EXPECT_FALSE(IsColorSet(p.highlight));
  }

  struct Case {
    ImVec4 accent;
    bool dark_text;
  };
  // Hovering moves each channel 18% of the way to 1: the blue accent's x goes from 0.2 to 0.2 +
  // 0.18 * 0.8 = 0.344. The bright yellow accent gets text in 12% of its own colour, so y is about
  // 0.095; the darker blue one gets white text.
  for (const Case& c : {Case{ImVec4(1, 0.79f, 0.24f, 1), true}, Case{ImVec4(0.2f, 0.3f, 0.9f, 1), false}}) {
    const ColorPalette p = ApplyLauncherStyle(LauncherPalette1(), c.accent);
    EXPECT_FLOAT_EQ(p.accent.y, c.accent.y);
    EXPECT_NEAR(p.accent_hovered.x, c.accent.x + 0.18f * (1 - c.accent.x), 1e-6);
    EXPECT_NEAR(p.accent_hovered.z, c.accent.z + 0.18f * (1 - c.accent.z), 1e-6);
    if (c.dark_text) {
      EXPECT_NEAR(p.on_accent.x, 0.12f, 1e-6);
      EXPECT_NEAR(p.on_accent.y, 0.12f * 0.79f, 1e-6);
      EXPECT_FLOAT_EQ(p.on_accent.w, 1.0f);
    } else {
      EXPECT_FLOAT_EQ(p.on_accent.x, 1.0f);
      EXPECT_FLOAT_EQ(p.on_accent.z, 1.0f);
    }
    // The accent changes only what belongs to it: the window colour is still the base palette's.
    EXPECT_FLOAT_EQ(p.window.x, LauncherPalette1().window.x);
  }
  EXPECT_EQ(PackColorWithAlpha(ImVec4(1, 0, 0, 0.5f), 0.0f), ImGui::ColorConvertFloat4ToU32(ImVec4(1, 0, 0, 0)));
}

TEST(LauncherSetupTest, InitialPageAndAutoplayFromTheEnvironment) {
  MemoryStore store;
  // An initial page out of range is clamped to the nearest page, so with three pages 7 gives 2 and
  // -4 gives 0.
  for (auto [initial, expected] : {std::pair{7, 2}, {-4, 0}, {1, 1}, {2, 2}, {3, 2}}) {
    LauncherConfig config = ThreePages(&store);
    config.initial_page = initial;
    EXPECT_EQ(Launcher(std::move(config)).current_page(), expected) << initial;
  }
  // Without pages there is no last index to clamp to, and the result is 0, not -1.
  LauncherConfig none;
  none.initial_page = 5;
  EXPECT_EQ(Launcher(std::move(none)).current_page(), 0);

  struct Case {
    const char* value;
    int frames;
  };
  // Here -1 means no autoplay: unset, empty, or starting with '0', so "012" is off and not 12. "1"
  // means on with the default of 120 frames, not frame 1. Text and negative numbers also fall back
  // to 120, while 2 and 300 are taken as they are.
  for (const Case& c : {Case{nullptr, -1},
                        {"", -1},
                        {"0", -1},
                        {"012", -1},
                        {"1", 120},
                        {"yes", 120},
                        {"300", 300},
                        {"-5", 120},
                        {"2", 2}}) {
    AutoplayVariable variable(c.value);
    EXPECT_EQ(Launcher(ThreePages(&store)).autoplay_frames(), c.frames) << (c.value ? c.value : "(unset)");
  }
}

TEST(LauncherSetupTest, UnsavedChangesFindPageAndStartupDecision) {
  MemoryStore store;
  store.values = {{"a", "1"}, {"b", "x"}};
  LauncherConfig config = ThreePages(&store);
  config.tracked_keys = {"a", "b", "c"};
  Launcher launcher(std::move(config));
  // The launcher compares the tracked keys with their values at construction, not with a count of
  // writes. "c" had no value then, so giving it one is a change, and erasing it brings back the
  // unchanged state.
  EXPECT_FALSE(launcher.HasUnsavedChanges());
  store.values["c"] = "new";
  EXPECT_TRUE(launcher.HasUnsavedChanges());
  store.values.erase("c");
  store.values["b"] = "x";
  EXPECT_FALSE(launcher.HasUnsavedChanges());

  EXPECT_EQ(launcher.FindPage("Display"), 1);
  // Titles match exactly, case included; -1 means not found.
  EXPECT_EQ(launcher.FindPage("display"), -1);
  EXPECT_EQ(launcher.FindPage(""), -1);
  launcher.SelectPage(2);
  EXPECT_EQ(launcher.current_page(), 2);
  // An index out of range is ignored here and the page stays at 2, unlike initial_page, which is
  // clamped.
  launcher.SelectPage(3);
  launcher.SelectPage(-1);
  EXPECT_EQ(launcher.current_page(), 2);

  // Without a display Shift is never held, so the stored switch decides.
  store.values["show"] = "false";
  // A stored "false" hides the launcher only when the third argument is true and the fourth is
  // false. A missing key counts as showing it.
  EXPECT_TRUE(ShouldShowLauncher(&store, "show", false, false));
  EXPECT_TRUE(ShouldShowLauncher(&store, "show", true, true));
  EXPECT_FALSE(ShouldShowLauncher(&store, "show", true, false));
  store.values["show"] = "true";
  EXPECT_TRUE(ShouldShowLauncher(&store, "show", true, false));
  store.values.erase("show");
  EXPECT_TRUE(ShouldShowLauncher(&store, "show", true, false));
}

class LauncherFrameTest : public HeadlessFrames {
 protected:
  // Draws the launcher each frame and keeps every frame's result.
  void Run(Launcher& launcher) {
    // The lambda keeps a reference to the test's local launcher, so no frame may be drawn once
    // that launcher is gone. Each result is 0 to carry on, 1 to play or 2 to quit.
    dialog_->draw = [this, &launcher] { results_.push_back(launcher.DrawFrame()); };
  }
  // -1 is no result of DrawFrame, so a check fails if no frame has been drawn yet.
  int Last() const { return results_.empty() ? -1 : results_.back(); }
  std::vector<int> results_;
};

TEST_F(LauncherFrameTest, AutoplayPressesPlayAtExactlyTheNamedFrameAndSkipsTheBeforePlayPrompt) {
  AutoplayVariable variable("5");
  MemoryStore store;
  LauncherConfig config = ThreePages(&store);
  int prompts = 0;
  config.before_play = [&]() -> std::optional<Prompt> {
    ++prompts;
    return Prompt{"Sure?", {}, "", {}};
  };
  Launcher launcher(std::move(config));
  Run(launcher);
  Frames(6);
  // The fifth frame gives 1 and the sixth gives 0 again: autoplay fires once and does not stay
  // pressed.
  EXPECT_EQ(results_, (std::vector<int>{0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(prompts, 0);
}

TEST_F(LauncherFrameTest, AutoplayStillAsksThePlayCheck) {
  AutoplayVariable variable("2");
  MemoryStore store;
  LauncherConfig config = ThreePages(&store);
  // Refuses with a message and sends the player to page 2. Autoplay skips before_play but not this
  // check, so frame 2 returns 0 like the others.
  config.play_check = [] { return PlayCheck{false, "Install the game first.", 2}; };
  Launcher launcher(std::move(config));
  Run(launcher);
  Frames(3);
  EXPECT_EQ(results_, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(launcher.notice_text(), "Install the game first.");
  EXPECT_EQ(launcher.current_page(), 2);
}

TEST_F(LauncherFrameTest, ClickingPlayRunsBeforePlayThenThePromptsContinueButtonStarts) {
  AutoplayVariable variable(nullptr);
  MemoryStore store;
  LauncherConfig config = ThreePages(&store);
  config.save_on_play = true;
  int asked = 0, chosen = 0;
  config.before_play = [&]() -> std::optional<Prompt> {
    ++asked;
    Prompt prompt{"Start anyway?", {"Something is off."}, "A note.", {}};
    prompt.buttons.push_back({"Start", true, true, [&] { ++chosen; }});
    return prompt;
  };
  Launcher launcher(std::move(config));
  Run(launcher);
  Frame();
  // PLAY is the last 210s of the footer's button row; s is 1 at the default font.
  const ImVec2 play(1280 - 22 - 105, 720 - 78 + 39);
  // The point is (1153, 681): 22 px of margin and half of the 210 px button in from the right, and
  // the middle of the 78 px footer.
  Click(play);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(launcher.has_prompt());
  // save_on_play saves when play really starts, not when the prompt comes up.
  EXPECT_EQ(store.saves, 0);
  Frame();
  // Escape chooses the added "Back" button: the prompt goes, nothing starts, the launcher stays.
  Tap(key::Escape);
  EXPECT_FALSE(launcher.has_prompt());
  EXPECT_EQ(chosen, 0);
  for (int r : results_) EXPECT_EQ(r, 0);

  // The prompt again; this time its continuing button (the row above "Back") is pressed.
  Click(play);
  ASSERT_TRUE(launcher.has_prompt());
  Frames(3);  // the popup opens, then fits its content
  ImGuiWindow* popup = nullptr;
  ImGui::SetCurrentContext(drawer_->context());
  popup = ImGui::FindWindowByName("##qvx_prompt");
  ASSERT_NE(popup, nullptr);
  // The buttons are stacked with "Back" at the bottom. A button is 34 px high, so the centre of
  // "Back" lies 20 + 17 = 37 px above the popup's lower edge, and "Start" is 34 + 10 = 44 px
  // higher.
  const float button_h = 18 + 2 * 8, spacing = 10, padding = 20;
  const float back_y = popup->Pos.y + popup->Size.y - padding - button_h / 2;
  // Cleared so that the comparison below sees just the click's three frames: hover, press,
  // release.
  results_.clear();
  Click(ImVec2(640, back_y - button_h - spacing));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(chosen, 1);
  EXPECT_FALSE(launcher.has_prompt());
  // The prompt's button confirmed Play: it starts without asking again and saves first.
  EXPECT_EQ(results_, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(store.saves, 1);
}

TEST_F(LauncherFrameTest, ShortcutsQuitPlaySaveAndStayQuietWhilePopupsOrFieldsHaveThem) {
  AutoplayVariable variable(nullptr);
  MemoryStore store;
  LauncherConfig config = ThreePages(&store);
  config.pages[0].draw = [](Ui& ui) {
    ui.TextRow("Name", "", "name", "type here");
    ui.ComboRow("Mode", "", "mode", "a", {{"a", "A"}, {"b", "B"}, {"c", "C"}});
  };
  Launcher launcher(std::move(config));
  Run(launcher);
  Frame();
  // Nothing is focused, so Enter plays. Tap draws two frames, which puts the result of the
  // key-down frame second from the end.
  Tap(key::Enter);
  EXPECT_EQ(results_[results_.size() - 2], 1);  // the frame the key went down
  Tap(key::GamepadStart);
  EXPECT_EQ(results_[results_.size() - 2], 1);

  // Ctrl goes down a frame ahead, so it is already held when S arrives.
  Key(key::LeftCtrl, true);
  Frame();
  Tap(key::S);
  Key(key::LeftCtrl, false);
  Frame();
  EXPECT_EQ(store.saves, 1);
  EXPECT_EQ(launcher.notice_text(), "Settings saved.");
  // Two frames of 1/60 s pass after the save, so about 2.97 s remain; the tolerance covers that.
  EXPECT_NEAR(launcher.notice_until() - ImGui::GetTime(), 3.0, 0.2);

  // Notices pass through the translator.
  SetTranslator([](const char* text) -> const char* {
    return std::string_view(text) == "Settings saved." ? "Configurações salvas." : text;
  });
  EXPECT_TRUE(launcher.SaveSettings());
  EXPECT_EQ(launcher.notice_text(), "Configurações salvas.");
  // The translator is not part of the launcher, so it is removed here to keep it from changing the
  // texts other tests compare.
  SetTranslator(nullptr);
  EXPECT_STREQ(Translate("Settings saved."), "Settings saved.");
  EXPECT_EQ(Translate(static_cast<const char*>(nullptr)), nullptr);

  // A failing save shows its own notice for 6 seconds and replaces the first at once.
  store.save_result = false;
  EXPECT_FALSE(launcher.SaveSettings());
  EXPECT_EQ(launcher.notice_text(), "Could not save the settings.");
  EXPECT_NEAR(launcher.notice_until() - ImGui::GetTime(), 6.0, 0.2);

  Tap(key::Escape);
  EXPECT_EQ(results_[results_.size() - 2], 2);
  // Leaves out the last two results, the quitting frame and the one after it. Written as i + 2 so
  // that a short list cannot wrap the unsigned size.
  for (size_t i = 0; i + 2 < results_.size(); ++i) EXPECT_NE(results_[i], 2) << i;
}

TEST_F(LauncherFrameTest, EnterBelongsToTheFocusedItemOrTheTextFieldButCtrlSSavesWhileTyping) {
  AutoplayVariable variable(nullptr);
  MemoryStore store;
  LauncherConfig config = ThreePages(&store);
  ImVec2 field_min, field_max;
  int pressed = 0;
  config.pages[0].draw = [&](Ui& ui) {
    ui.TextRow("Name", "", "name", "type here");
    // GetItemRect refers to the last item drawn, so the field is measured before ButtonRow adds
    // another.
    field_min = ImGui::GetItemRectMin();
    field_max = ImGui::GetItemRectMax();
    pressed += ui.ButtonRow("Action", "", "Do it", false);
  };
  Launcher launcher(std::move(config));
  Run(launcher);
  Frame();
  // Typing: Enter does not play, Ctrl+S saves.
  Click(Centre(field_min, field_max));
  // Proves that the click focused the field; otherwise Enter would be tested outside of typing.
  ASSERT_TRUE(io().WantTextInput);
  results_.clear();
  Tap(key::Enter);
  Key(key::LeftCtrl, true);
  Frame();
  Tap(key::S);
  Key(key::LeftCtrl, false);
  Frame();
  for (int r : results_) EXPECT_EQ(r, 0);
  EXPECT_EQ(store.saves, 1);

  // With the keyboard navigation cursor shown, Enter activates the focused item instead of Play.
  io().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  Click(ImVec2(640, 300));  // in the page, away from the field
  Tap(key::DownArrow);
  Frames(2);
  // Without a visible navigation cursor Enter would mean Play, and the check below would test the
  // wrong case.
  ASSERT_TRUE(io().NavVisible);
  results_.clear();
  Tap(key::Enter);
  Frame();
  for (int r : results_) EXPECT_EQ(r, 0);
}

TEST_F(LauncherFrameTest, EscapeOnAnOpenComboListClosesTheListOnly) {
  AutoplayVariable variable(nullptr);
  MemoryStore store;
  LauncherConfig config = ThreePages(&store);
  ImVec2 combo_min, combo_max;
  config.pages[0].draw = [&](Ui& ui) {
    ui.ComboRow("Mode", "", "mode", "a", {{"a", "A"}, {"b", "B"}, {"c", "C"}});
    combo_min = ImGui::GetItemRectMin();
    combo_max = ImGui::GetItemRectMax();
  };
  Launcher launcher(std::move(config));
  // With keyboard navigation on, ImGui itself takes Escape to close a popup. The launcher must not
  // read the same press as quit, which would return 2.
  io().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  Run(launcher);
  Frame();
  Click(Centre(combo_min, combo_max));
  Frame();
  ImGui::SetCurrentContext(drawer_->context());
  ASSERT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
  results_.clear();
  Tap(key::Escape);
  Frame();
  EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
  for (int r : results_) EXPECT_EQ(r, 0);
}

TEST_F(LauncherFrameTest, RefusedPlayShowsTheMessageAndSelectsThePage) {
  AutoplayVariable variable(nullptr);
  MemoryStore store;
  LauncherConfig config = ThreePages(&store);
  bool ready = false;
  // A default PlayCheck allows play. The check runs again at each press and reads `ready` by
  // reference, so flipping it below is enough.
  config.play_check = [&] { return ready ? PlayCheck{} : PlayCheck{false, "Choose the game folder.", 1}; };
  Launcher launcher(std::move(config));
  Run(launcher);
  Frame();
  const ImVec2 play(1280 - 22 - 105, 720 - 78 + 39);
  Click(play);
  EXPECT_EQ(launcher.current_page(), 1);
  EXPECT_EQ(launcher.notice_text(), "Choose the game folder.");
  EXPECT_NEAR(launcher.notice_until() - ImGui::GetTime(), 5.0, 0.2);
  for (int r : results_) EXPECT_EQ(r, 0);
  ready = true;
  Click(play);
  EXPECT_EQ(Last(), 1);
}

TEST_F(LauncherFrameTest, PagesDrawInTheContentAndTheSidebarSelectsThem) {
  AutoplayVariable variable(nullptr);
  MemoryStore store;
  LauncherConfig config = ThreePages(&store);
  std::vector<int> drawn;
  for (int i = 0; i < 3; ++i) config.pages[i].draw = [&drawn, i](Ui&) { drawn.push_back(i); };
  config.pages[2].badge = [] { return true; };
  Launcher launcher(std::move(config));
  Run(launcher);
  Frame();
  EXPECT_EQ(drawn, std::vector<int>{0});
  // Sidebar entries: 46 px high from y = 10 inside the sidebar, 2 px Dummy + 10 px spacing apart.
  const float hh = std::min(190.0f, std::max(120.0f, 0.2f * 720));
  // At 720 px the header is 144 px high, so top is 144 + 13.2 + 10 = 167.2. Entry 2 starts 2 * 58
  // = 116 px lower, and its middle is at about y = 306.
  const float top = hh + 0.6f * 22 + 10;
  Click(ImVec2(22 + 60, top + 2 * (46 + 2 + 10) + 23));
  EXPECT_EQ(launcher.current_page(), 2);
  EXPECT_EQ(drawn.back(), 2);

  // No pages and no store are set: drawing must still work and keep page 0.
  LauncherConfig empty;
  Launcher bare(std::move(empty));
  dialog_->draw = [&] { results_.push_back(bare.DrawFrame()); };
  Frames(2);
  EXPECT_EQ(bare.current_page(), 0);
  EXPECT_EQ(Last(), 0);
}

}  // namespace
}  // namespace qvx::test

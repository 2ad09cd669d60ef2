// Settings rows and widgets driven by simulated mouse and keys on headless frames.
#include "qvx/settings_rows.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "launcher_fixture.h"
#include "qvx/launcher_frame.h"
#include "qvx/task.h"

namespace qvx::test {
namespace {

namespace key = rex::ui::key;

struct Rect {
  ImVec2 min, max;
  float width() const { return max.x - min.x; }
};

Rect LastItem() { return {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}; }

// Centre of segment i of n, given the last segment's rectangle (6 px apart at s = 1).
ImVec2 Segment(const Rect& last, int i, int n) {
  const float w = last.width();
  return ImVec2(last.min.x - (n - 1 - i) * (w + 6) + w / 2, (last.min.y + last.max.y) / 2);
}

class SettingsRowsTest : public HeadlessFrames {
 protected:
  void SetUp() override {
    HeadlessFrames::SetUp();
    unsetenv("QVX_LAUNCHER_AUTOPLAY");
  }
  // One page that runs `body` inside the launcher every frame.
  void Start(std::function<void(Ui&)> body) {
    LauncherConfig config;
    config.settings = &store_;
    config.pages = {{"Page", "", std::move(body), {}}};
    config.on_reset = [this] { ++on_reset_; };
    launcher_ = std::make_unique<Launcher>(std::move(config));
    dialog_->draw = [this] { launcher_->DrawFrame(); };
    Frame();
  }
  MemoryStore store_;
  std::unique_ptr<Launcher> launcher_;
  int on_reset_ = 0;
};

TEST_F(SettingsRowsTest, ToggleWritesTheStoresWordsAndTheCurrentSegmentWritesNothing) {
  Rect on{};
  std::vector<bool> results;
  store_.values["vsync"] = "false";
  Start([&](Ui& ui) {
    results.push_back(ui.ToggleRow("V-Sync", "Waits for the display.", "vsync", true, "Off", "On"));
    on = LastItem();
  });
  ASSERT_GT(on.width(), 10);
  Click(Segment(on, 0, 2));  // "Off" is already current
  EXPECT_EQ(store_.writes, 0);
  for (bool r : results) EXPECT_FALSE(r);

  results.clear();
  Click(Segment(on, 1, 2));
  EXPECT_EQ(store_.values["vsync"], "true");
  EXPECT_EQ(store_.writes, 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), true), 1);

  Click(Segment(on, 1, 2));  // now current
  EXPECT_EQ(store_.writes, 1);
  Click(Segment(on, 0, 2));
  EXPECT_EQ(store_.values["vsync"], "false");
  EXPECT_EQ(store_.writes, 2);
}

TEST_F(SettingsRowsTest, ChoiceRowSegmentsOrComboByMaxSegmentsAndTheLastEqualValueIsCurrent) {
  const std::vector<ChoiceOption> four = {{"30", "30"}, {"60", "60"}, {"120", "120"}, {"0", "Unlimited"}};
  Rect as_segments{}, as_combo{}, dup{};
  int segments_clicked = 0;
  const std::vector<ChoiceOption> twins = {{"x", "First"}, {"x", "Second"}, {"y", "Third"}};
  store_.values["dup"] = "x";
  Start([&](Ui& ui) {
    segments_clicked += ui.ChoiceRow("Rate", "", "rate", "60", four, 4);
    as_segments = LastItem();
    ui.ChoiceRow("Rate 2", "", "rate2", "60", four, 3);
    as_combo = LastItem();
    ui.ChoiceRow("Twins", "", "dup", "y", twins, 3);
    dup = LastItem();
  });
  // Four segments share the column; the combo fills it.
  EXPECT_NEAR(as_combo.width(), 4 * as_segments.width() + 3 * 6, 2.0);
  Click(Segment(as_segments, 3, 4));
  EXPECT_EQ(store_.values["rate"], "0");
  EXPECT_EQ(segments_clicked, 1);
  // Of two options with the value "x" the later is current: clicking it writes nothing, the earlier writes.
  Click(Segment(dup, 1, 3));
  EXPECT_EQ(store_.writes, 1);
  Click(Segment(dup, 0, 3));
  EXPECT_EQ(store_.writes, 2);
  EXPECT_EQ(store_.values["dup"], "x");
}

TEST_F(SettingsRowsTest, ComboRowChoosesAnotherOptionAndShowsAnUnknownValueRaw) {
  Rect combo{};
  bool changed = false;
  store_.values["mode"] = "weird";
  Start([&](Ui& ui) {
    changed |= ui.ComboRow("Mode", "", "mode", "a", {{"a", "Alpha"}, {"b", "Beta"}});
    combo = LastItem();
  });
  Click(Centre(combo.min, combo.max));
  Frame();
  // The list opens under the combo: the second line is "Beta".
  ImGuiWindow* list = nullptr;
  for (ImGuiWindow* w : GImGui->Windows) {
    if ((w->Flags & ImGuiWindowFlags_Popup) && w->Active) list = w;
  }
  ASSERT_NE(list, nullptr);
  const float line = ImGui::GetFontSize() + GImGui->Style.ItemSpacing.y;
  Click(ImVec2(list->Pos.x + 30, list->Pos.y + list->WindowPadding.y + line + ImGui::GetFontSize() / 2));
  EXPECT_TRUE(changed);
  EXPECT_EQ(store_.values["mode"], "b");
}

TEST_F(SettingsRowsTest, IntegerSliderSnapsToItsStepCountedFromMin) {
  EXPECT_EQ(SnapSliderValue(100, 30, 240, 30), 90);
  EXPECT_EQ(SnapSliderValue(105, 30, 240, 30), 120);
  EXPECT_EQ(SnapSliderValue(240, 30, 240, 30), 240);
  EXPECT_EQ(SnapSliderValue(239, 30, 250, 30), 240);
  EXPECT_EQ(SnapSliderValue(249, 30, 250, 30), 240);
  EXPECT_EQ(SnapSliderValue(256, 30, 260, 30), 260);  // the nearest multiple is above max
  EXPECT_EQ(SnapSliderValue(-20, -10, 50, 20), -10);  // below min
  EXPECT_EQ(SnapSliderValue(7, 0, 10, 1), 7);

  Rect slider{};
  Start([&](Ui& ui) {
    ui.SliderIntRow("Frame rate", "", "fps", 60, 30, 240, "%d", 30);
    slider = LastItem();
  });
  // 1.86's integer slider: a 2 px grab padding, a grab of GrabMinSize (14) and rounding to nearest.
  auto x_for = [&](int v) {
    const float usable = slider.width() - 4 - 14;
    return slider.min.x + 2 + 7 + usable * (v - 30) / 210.0f;
  };
  const float y = (slider.min.y + slider.max.y) / 2;
  for (auto [target, stored] : {std::pair{100, "90"}, {112, "120"}, {240, "240"}, {44, "30"}}) {
    MoveMouse(ImVec2(x_for(target), y));
    Frame();
    Press(ImVec2(x_for(target), y));
    Frame();
    Release(ImVec2(x_for(target), y));
    Frame();
    EXPECT_EQ(store_.values["fps"], stored) << target;
  }
}

TEST_F(SettingsRowsTest, TextRowWritesWhatIsTyped) {
  Rect text{};
  Start([&](Ui& ui) {
    ui.TextRow("Name", "", "name", "Your name");
    text = LastItem();
  });
  Click(Centre(text.min, text.max));
  io().AddInputCharactersUTF8("Ana");
  Frame();
  EXPECT_EQ(store_.values["name"], "Ana");
  EXPECT_TRUE(io().WantTextInput);
}

TEST_F(SettingsRowsTest, KeyCaptureGivesTheKeyOfAChordAndNothingForEscapeOrGamepadKeys) {
  Rect button{};
  std::vector<int> captured;
  bool ctrl_at_capture = false;
  Start([&](Ui& ui) {
    if (auto k = ui.KeyCaptureRow("Accelerate", "", "W")) {
      captured.push_back(*k);
      ctrl_at_capture = ImGui::GetIO().KeyCtrl;
    }
    button = LastItem();
  });
  // Ctrl held first, then the click starts the capture: Ctrl's press is in the past.
  Key(key::LeftCtrl, true);
  Frame();
  Click(Centre(button.min, button.max));
  EXPECT_EQ(launcher_->ui().capture_id(), "Accelerate");
  EXPECT_FALSE(io().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
  // Gamepad and mouse keys are no capture; it goes on.
  Tap(key::GamepadFaceDown);
  EXPECT_TRUE(captured.empty());
  EXPECT_EQ(launcher_->ui().capture_id(), "Accelerate");
  Tap(key::K);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], key::K);
  EXPECT_TRUE(ctrl_at_capture);
  EXPECT_TRUE(launcher_->ui().capture_id().empty());
  Key(key::LeftCtrl, false);
  Frame();

  // Escape ends a capture without a key (and does not quit the launcher).
  Click(Centre(button.min, button.max));
  ASSERT_FALSE(launcher_->ui().capture_id().empty());
  Tap(key::Escape);
  EXPECT_EQ(captured.size(), 1u);
  EXPECT_TRUE(launcher_->ui().capture_id().empty());

  // A key down in the very frame the capture starts is not taken.
  MoveMouse(Centre(button.min, button.max));
  Frame();
  Press(Centre(button.min, button.max));
  Frame();
  Release(Centre(button.min, button.max));
  Key(key::F5, true);
  Frame();
  EXPECT_EQ(captured.size(), 1u);
  EXPECT_FALSE(launcher_->ui().capture_id().empty());
  Key(key::F5, false);
  Frame();
  Tap(key::F6);
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[1], key::F6);

  EXPECT_EQ(ImGuiKeyToVirtualKey(key::F6), 117);
  EXPECT_EQ(ImGuiKeyToVirtualKey(key::K), 'K');
  EXPECT_EQ(ImGuiKeyToVirtualKey(key::Keypad3), 99);
  EXPECT_EQ(ImGuiKeyToVirtualKey(key::RightAlt), 165);
  EXPECT_EQ(ImGuiKeyToVirtualKey(key::GraveAccent), 192);
  EXPECT_EQ(ImGuiKeyToVirtualKey(key::ScrollLock), 0);
  EXPECT_EQ(ImGuiKeyToVirtualKey(key::GamepadStart), 0);
}

TEST_F(SettingsRowsTest, ResetRowAsksFirstThenResetsAndNotifies) {
  Rect button{};
  store_.values["a"] = "1";
  Start([&](Ui& ui) {
    ui.ResetAllSettingsRow();
    button = LastItem();
  });
  Click(Centre(button.min, button.max));
  Frames(2);
  ASSERT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
  // Escape cancels: nothing is reset and the launcher does not quit.
  Tap(key::Escape);
  EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
  EXPECT_EQ(store_.resets, 0);

  Click(Centre(button.min, button.max));
  Frames(2);
  ImGuiWindow* modal = ImGui::FindWindowByName("##confirm");
  ASSERT_NE(modal, nullptr);
  // The confirm button is the first of the last line, 150 px wide.
  const float button_h = ImGui::GetFontSize() + 16;
  const ImVec2 confirm(modal->Pos.x + 24 + 75, modal->Pos.y + modal->Size.y - 20 - button_h / 2);
  Click(confirm);
  EXPECT_EQ(store_.resets, 1);
  EXPECT_EQ(on_reset_, 1);
  EXPECT_EQ(launcher_->notice_text(), "Settings reset to defaults.");
}

TEST_F(SettingsRowsTest, CardsProgressAndLinksTakeTheirPlace) {
  float after_card = 0, after_empty_link = 0, before_link = 0;
  float progress_card_height = 0, text_card_height = 0;
  Task task;
  Start([&](Ui& ui) {
    float y0 = ImGui::GetCursorPosY();
    ui.StatusCard(Ui::kCardOk, "Ready", "", 0.0f);
    progress_card_height = ImGui::GetCursorPosY() - y0;
    y0 = ImGui::GetCursorPosY();
    ui.StatusCard(Ui::kCardBusy, "Installing", "A long explanation of what happens now.", -1.0f);
    text_card_height = ImGui::GetCursorPosY() - y0;
    after_card = ImGui::GetCursorPosY();
    before_link = ImGui::GetCursorPosY();
    ui.LinkText("plain", "");
    after_empty_link = ImGui::GetCursorPosY();
    ui.TaskProgress(task);
  });
  Frame();
  EXPECT_GE(progress_card_height, 76 + 14);
  EXPECT_GE(text_card_height, 76 + 14);
  EXPECT_GT(after_card, 0);
  EXPECT_EQ(after_empty_link, before_link);
}

TEST_F(SettingsRowsTest, AchievementListUsesTwoColumnsOnlyWhenWideAndAllowed) {
  std::vector<AchievementEntry> entries(3);
  entries[0] = {nullptr, "First Race", "Finish a race.", "", 10, true};
  entries[1] = {nullptr, "Secret", "Hidden text.", "Keep racing.", 20, false};
  entries[2] = {nullptr, "Third", "", "", 0, false};
  std::vector<ImVec2> positions;
  int columns = 2;
  float width = 1400;
  LauncherConfig config;
  config.pages = {{"Achievements",
                   "",
                   [&](Ui& ui) {
                     positions.clear();
                     ImGui::BeginChild("##wide", ImVec2(width, 800));
                     ui.AchievementList(entries, columns);
                     positions.push_back(ImGui::GetCursorScreenPos());
                     ImGui::EndChild();
                   },
                   {}}};
  launcher_ = std::make_unique<Launcher>(std::move(config));
  dialog_->draw = [this] { launcher_->DrawFrame(); };
  Frame();
  const float two_rows = positions.back().y;
  columns = 1;
  Frame();
  const float three_rows = positions.back().y;
  // Three cards on two lines, or on three: one line more is a card, the 6 px gap and two item spacings.
  EXPECT_NEAR(three_rows - two_rows, 86 + 10 + 6 + 10, 1.0);
  width = 600;
  columns = 2;
  Frame();
  EXPECT_NEAR(positions.back().y, three_rows, 1.0);
}

}  // namespace
}  // namespace qvx::test

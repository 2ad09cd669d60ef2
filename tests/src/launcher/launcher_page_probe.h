#pragma once
// The launcher dialog with probes for page tests: the text a frame shows
// (ImGui's own text log of the launcher window, and the texts one by one as
// they pass the translator hook), widgets found by their ID labels under the
// mouse (ImGui's ID stack tool), so that a test clicks a row's button the way a
// player does, wherever the row sits on the page or in a popup, and what Save
// wrote to the settings file. Rows of controls can also be met in order by
// sweeping the mouse down the page, and combo lists opened, read and clicked.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qvx/launcher_frame.h"
#include "rex/cvar.h"
#include "tests/src/launcher/launcher_dialog_fixture.h"
#include "settings/text_translation.h"

namespace tbx::test {

// A widget the mouse met: the middle of the stretch a sweep crossed, with the
// page scrolled to `scroll`.
struct WidgetSpot {
  ImGuiID id = 0;
  ImVec2 centre;
  float scroll = 0;
};

class LauncherPageTest : public LauncherDialogTest {
 protected:
  void SetUp() override {
    LauncherDialogTest::SetUp();
    ImGuiIO& io = drawer_->GetIO();
    previous_set_clipboard_ = io.SetClipboardTextFn;
    previous_clipboard_user_ = io.ClipboardUserData;
    io.SetClipboardTextFn = [](void* user, const char* text) {
      static_cast<LauncherPageTest*>(user)->shown_text_ = text ? text : "";
    };
    io.ClipboardUserData = this;
    // Drawn before the launcher (registered first): keeps the stack tool
    // answering and opens the text log that the launcher window's end closes.
    dialog_->draw = [this] {
      ImGuiContext& g = *ImGui::GetCurrentContext();
      g.DebugStackTool.LastActiveFrame = g.FrameCount;
      if (capture_) ImGui::LogToClipboard();
    };
  }
  void TearDown() override {
    dialog_->draw = nullptr;
    ImGuiIO& io = drawer_->GetIO();
    io.SetClipboardTextFn = previous_set_clipboard_;
    io.ClipboardUserData = previous_clipboard_user_;
    LauncherDialogTest::TearDown();
  }

  void OpenWith(const LauncherPaths& paths) {
    if (launcher_ && drawer_->HasDialog(launcher_)) delete launcher_;
    launcher_ = new LauncherDialog(drawer_.get(), paths, settings_, Callbacks());
  }
  LauncherPaths DefaultPaths() const {
    LauncherPaths paths;
    paths.game_folder = game();
    paths.user_data_folder = dir_ / "user_data";
    paths.settings_file = dir_ / "user_data" / "settings.toml";
    paths.logs_folder = dir_ / "logs";
    return paths;
  }
  void ShowPage(const char* title) {
    const int page = launcher_->launcher().FindPage(title);
    ASSERT_GE(page, 0) << title;
    launcher_->launcher().SelectPage(page);
    Frame();
  }

  // Every text the launcher window drew in one frame (clipped or not).
  std::string ShownText() {
    shown_text_.clear();
    capture_ = true;
    Frame();
    capture_ = false;
    return shown_text_;
  }

  ImGuiWindow* PageBody() {
    for (ImGuiWindow* window : drawer_->context()->Windows) {
      if (window->Active && std::strstr(window->Name, "##page_body")) return window;
    }
    return nullptr;
  }

  // The ID labels, outermost first, of the widget under the mouse.
  std::vector<std::string> HoveredPath() {
    ImGuiContext& g = *drawer_->context();
    for (int i = 0; i < 80; ++i) {
      Frame();
      const ImGuiStackTool& tool = g.DebugStackTool;
      if (tool.QueryId != 0 && tool.Results.Size > 0 && tool.StackLevel >= tool.Results.Size) {
        std::vector<std::string> path;
        for (const ImGuiStackLevelInfo& level : tool.Results) {
          // Text labels come quoted.
          std::string desc = level.Desc;
          if (desc.size() >= 2 && desc.front() == '"' && desc.back() == '"') desc = desc.substr(1, desc.size() - 2);
          path.push_back(std::move(desc));
        }
        return path;
      }
    }
    return {};
  }

  // Scrolls the page body and moves the mouse down columns at the given
  // fractions of its width until a widget whose ID labels end with `tail` is
  // under the mouse; the mouse stays there.
  std::optional<ImVec2> FindWidget(const std::vector<std::string>& tail,
                                   const std::vector<float>& columns = {0.62f, 0.9f, 0.02f}) {
    ImGuiWindow* body = PageBody();
    if (!body) return std::nullopt;
    std::set<ImGuiID> seen;
    for (float scroll = 0.0f;; scroll += 0.7f * body->InnerRect.GetHeight()) {
      ImGui::SetScrollY(body, scroll);
      Frames(2);
      if (const std::optional<ImVec2> at = FindInArea(body->InnerRect, tail, columns, seen)) return at;
      if (scroll >= body->ScrollMax.y) break;
    }
    return std::nullopt;
  }
  // The same in the open popup (a combo's list, a confirmation).
  std::optional<ImVec2> FindPopupWidget(const std::vector<std::string>& tail,
                                        const std::vector<float>& columns = {0.5f, 0.15f, 0.85f}) {
    Frames(2);  // a new popup takes its place and size in the frames after it opens
    ImGuiWindow* popup = OpenPopupWindow();
    if (!popup) return std::nullopt;
    std::set<ImGuiID> seen;
    return FindInArea(popup->Rect(), tail, columns, seen);
  }
  ImGuiWindow* OpenPopupWindow() const {
    const ImGuiContext& g = *drawer_->context();
    return g.OpenPopupStack.Size > 0 ? g.OpenPopupStack.back().Window : nullptr;
  }

  // Finds the widget and clicks it; false (with a failure) when there is none.
  bool ClickWidget(const std::vector<std::string>& tail) { return ClickFound(FindWidget(tail), tail); }
  bool ClickPopupWidget(const std::vector<std::string>& tail) { return ClickFound(FindPopupWidget(tail), tail); }

  // The texts that went through the translator hook in one frame, in drawing
  // order, as the player reads them: each widget's own text, whole.
  std::vector<std::string> TranslatedTexts() {
    qvx::SetTranslator(&RecordTranslation);  // forwards to the launcher's own translation
    Translations().clear();
    RecordingTranslations() = true;
    Frame();
    RecordingTranslations() = false;
    return Translations();
  }
  int TimesTranslated(const std::string& text) {
    const std::vector<std::string> texts = TranslatedTexts();
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
  }

  // What the launcher's Save wrote to settings.toml for a key, as text.
  std::optional<std::string> SavedSetting(const std::string& key) const {
    try {
      const toml::table table = toml::parse_file((dir_ / "user_data" / "settings.toml").string());
      const toml::node* node = table.get(key);
      if (!node) return std::nullopt;
      if (const auto* text = node->as_string()) return text->get();
      if (const auto* flag = node->as_boolean()) return std::string(flag->get() ? "true" : "false");
      if (const auto* number = node->as_integer()) return std::to_string(number->get());
    } catch (const toml::parse_error&) {
    }
    return std::nullopt;
  }

  std::optional<ImVec2> FindInArea(const ImRect& area, const std::vector<std::string>& tail,
                                   const std::vector<float>& columns, std::set<ImGuiID>& seen) {
    for (const float column : columns) {
      const float x = area.Min.x + column * area.GetWidth();
      for (float y = area.Min.y + 2; y < area.Max.y - 2; y += 4) {
        MoveMouse(ImVec2(x, y));
        Frame();
        const ImGuiID id = drawer_->context()->HoveredId;
        if (id == 0 || !seen.insert(id).second) continue;
        const std::vector<std::string> path = HoveredPath();
        if (path.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), path.rbegin())) {
          return ImVec2(x, y);
        }
      }
    }
    return std::nullopt;
  }
  bool ClickFound(const std::optional<ImVec2>& at, const std::vector<std::string>& tail) {
    if (!at) {
      std::string text;
      for (const std::string& label : tail) text += "/" + label;
      ADD_FAILURE() << "no widget " << text;
      return false;
    }
    Click(*at);
    return true;
  }
  static std::vector<std::string>& Translations() {
    static std::vector<std::string> texts;
    return texts;
  }
  static bool& RecordingTranslations() {
    static bool on = false;
    return on;
  }
  static const char* RecordTranslation(const char* text) {
    const char* shown = TranslateText(text);
    if (RecordingTranslations() && shown) Translations().push_back(shown);
    return shown;
  }

  // --- Rows in order and combo lists ------------------------------------------

  void ScrollPage(float scroll) {
    ImGuiWindow* body = PageBody();
    if (body == nullptr || body->Scroll.y == scroll) return;
    ImGui::SetScrollY(body, scroll);
    Frames(2);
  }

  // The distinct widgets under the mouse moved from `from` to `to` in small
  // steps, in the order met.
  std::vector<WidgetSpot> Sweep(ImVec2 from, ImVec2 to) {
    const float scroll = PageBody() ? PageBody()->Scroll.y : 0.0f;
    std::vector<WidgetSpot> spots;
    ImVec2 first;
    ImVec2 last;
    const float length = std::max(std::abs(to.x - from.x), std::abs(to.y - from.y));
    const int steps = std::max(1, static_cast<int>(length / 3));
    for (int i = 0; i <= steps; ++i) {
      const float t = static_cast<float>(i) / steps;
      const ImVec2 p(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
      MoveMouse(p);
      Frame();
      const ImGuiID id = drawer_->context()->HoveredId;
      if (id != 0 && !spots.empty() && spots.back().id == id) {
        last = p;
      } else if (id != 0) {
        if (!spots.empty()) spots.back().centre = qvx::test::Centre(first, last);
        spots.push_back({id, p, scroll});
        first = last = p;
      }
    }
    if (!spots.empty()) spots.back().centre = qvx::test::Centre(first, last);
    return spots;
  }

  // The page's controls top to bottom, met at the left of the control column
  // (the first segment of a segmented row, the whole of a combo box); a page
  // taller than its area is swept at the top and again scrolled to the bottom.
  std::vector<WidgetSpot> PageControls() {
    ImGuiWindow* body = PageBody();
    if (body == nullptr) {
      ADD_FAILURE() << "no page is drawn";
      return {};
    }
    const float x = body->Pos.x + body->Size.x * 0.52f;
    const ImVec2 top(x, body->Pos.y + 1);
    const ImVec2 bottom(x, body->Pos.y + body->Size.y - 1);
    ScrollPage(0);
    std::vector<WidgetSpot> spots = Sweep(top, bottom);
    if (body->ScrollMax.y > 0) {
      ScrollPage(body->ScrollMax.y);
      for (const WidgetSpot& spot : Sweep(top, bottom)) {
        bool known = false;
        for (const WidgetSpot& seen : spots) known |= seen.id == spot.id;
        if (!known) spots.push_back(spot);
      }
    }
    return spots;
  }

  // Clicks a widget found by a sweep, with the page scrolled as it was then.
  void ClickAt(const WidgetSpot& spot) {
    ScrollPage(spot.scroll);
    Click(spot.centre);
  }

  // The segments of a segmented row, left to right.
  std::vector<WidgetSpot> Segments(const WidgetSpot& row) {
    ScrollPage(row.scroll);
    ImGuiWindow* body = PageBody();
    return Sweep(ImVec2(body->Pos.x + body->Size.x * 0.47f, row.centre.y),
                 ImVec2(body->InnerRect.Max.x - 1, row.centre.y));
  }

  // Opens a combo box and returns its items, top to bottom.
  std::vector<WidgetSpot> OpenCombo(const WidgetSpot& combo) {
    ClickAt(combo);
    Frame();
    ImGuiWindow* list = OpenPopupWindow();
    if (list == nullptr) {
      ADD_FAILURE() << "the combo box did not open";
      return {};
    }
    const float x = list->Pos.x + 20;
    return Sweep(ImVec2(x, list->Pos.y + 1), ImVec2(x, list->Pos.y + list->Size.y - 1));
  }

  // Opens a combo box and clicks its item at `index`.
  void ChooseInCombo(const WidgetSpot& combo, size_t index) {
    const std::vector<WidgetSpot> items = OpenCombo(combo);
    ASSERT_LT(index, items.size());
    ClickAt(items[index]);
    Frame();
  }

  // Closes an open list the way a player does.
  void CloseList() {
    if (OpenPopupWindow() == nullptr) return;
    Tap(rex::ui::key::Escape);
    Frame();
  }

  // ShownText as lines, without their indentation. With a combo list open the
  // text ends with the list's items (the list's window ends the log).
  std::vector<std::string> ShownLines() {
    std::vector<std::string> lines;
    std::istringstream stream(ShownText());
    for (std::string line; std::getline(stream, line);) {
      const size_t start = line.find_first_not_of(' ');
      if (start != std::string::npos) lines.push_back(line.substr(start));
    }
    return lines;
  }
  // The combo boxes' previews, top to bottom.
  std::vector<std::string> Previews() {
    std::vector<std::string> previews;
    for (const std::string& line : ShownLines()) {
      for (size_t at = line.find("{ "); at != std::string::npos; at = line.find("{ ", at + 1)) {
        const size_t end = line.find(" }", at);
        if (end != std::string::npos) previews.push_back(line.substr(at + 2, end - at - 2));
      }
    }
    return previews;
  }
  // The items of the open list: the lines shown after its combo box's preview.
  std::vector<std::string> ListedTexts() {
    const std::vector<std::string> lines = ShownLines();
    size_t preview = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("{ ") != std::string::npos) preview = i;
    }
    if (preview == lines.size()) return {};
    return {lines.begin() + static_cast<std::ptrdiff_t>(preview) + 1, lines.end()};
  }

  // The settings file as loaded holds these values.
  void Load(const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) ASSERT_TRUE(rex::cvar::SetFlagByName(key, value)) << key;
    settings_.Bind(dir_ / "user_data" / "settings.toml", dir_ / "tumbo_racers.toml");
  }

  bool capture_ = false;
  std::string shown_text_;
  void (*previous_set_clipboard_)(void*, const char*) = nullptr;
  void* previous_clipboard_user_ = nullptr;
};

}  // namespace tbx::test

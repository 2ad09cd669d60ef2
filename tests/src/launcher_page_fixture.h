#pragma once
// Drives one page of the launcher dialog the way a player does: finds the
// page's widgets by hovering down a column of the scrolling page body, scrolls
// them into view and clicks them; records the texts the page shows (every text
// passes through the translator hook); reads what Save wrote to settings.toml.

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qvx/launcher_frame.h"
#include "settings_at_start.h"
#include "tests/src/launcher_dialog_fixture.h"
#include "text_translation.h"

namespace tbx::test {

class LauncherPageTest : public LauncherDialogTest {
 protected:
  // A hoverable widget: its ImGui id and its centre in the page body's content.
  struct Widget {
    ImGuiID id = 0;
    float content_y = 0;
  };

  void TearDown() override {
    TranslationEnabled.store(false);
    LauncherDialogTest::TearDown();
  }

  // Opens the dialog on the page with this title and draws it once.
  void OpenPage(const char* title) {
    Open();
    qvx::SetTranslator(&RecordShown);
    const int page = launcher_->launcher().FindPage(title);
    ASSERT_GE(page, 0) << title;
    launcher_->launcher().SelectPage(page);
    Frame();
    Frame();
  }

  ImGuiWindow* PageBody() const {
    for (ImGuiWindow* window : drawer_->context()->Windows) {
      if (window->Active && std::strstr(window->Name, "/##page_body") != nullptr) return window;
    }
    return nullptr;
  }
  // An x inside the page body at this fraction of its width (the control column
  // is the right 54 %).
  float BodyX(float fraction) const {
    const ImGuiWindow* body = PageBody();
    return body ? body->InnerRect.Min.x + fraction * body->InnerRect.GetWidth() : 0;
  }

  void ScrollBody(float y) {
    ImGuiWindow* body = PageBody();
    ASSERT_NE(body, nullptr);
    ImGui::SetScrollY(body, y);  // clamped by ImGui to what the content allows
    Frame();
    Frame();
  }

  // Every widget met going down the whole page body at x, in order.
  std::vector<Widget> WidgetsAt(float x) {
    std::vector<Widget> found;
    ScrollBody(0);
    ImGuiWindow* body = PageBody();
    if (!body) return found;
    for (;;) {
      const float top = body->InnerRect.Min.y, bottom = body->InnerRect.Max.y;
      ImGuiID current = 0;
      float first = 0;
      auto close_run = [&](float last) {
        if (current == 0) return;
        const bool known = std::any_of(found.begin(), found.end(), [&](const Widget& w) { return w.id == current; });
        // A widget cut by the top or bottom edge is taken from the scroll that shows it whole.
        if (!known && first > top + 2 && last < bottom - 2) found.push_back({current, (first + last) / 2 - top + body->Scroll.y});
      };
      for (float y = top + 1; y < bottom; y += 3) {
        MoveMouse(ImVec2(x, y));
        Frame();
        const ImGuiID id = drawer_->context()->HoveredId;
        if (id != current) {
          close_run(y - 3);
          current = id;
          first = y;
        }
      }
      close_run(bottom);
      if (body->Scroll.y >= body->ScrollMax.y) break;
      ScrollBody(body->Scroll.y + 0.5f * (bottom - top));
    }
    MoveMouse(ImVec2(0, 0));
    std::sort(found.begin(), found.end(), [](const Widget& a, const Widget& b) { return a.content_y < b.content_y; });
    return found;
  }

  // Scrolls the widget into the middle of the body and returns its screen point.
  ImVec2 Reveal(const Widget& widget, float x) {
    ImGuiWindow* body = PageBody();
    const float height = body->InnerRect.GetHeight();
    ScrollBody(std::max(0.0f, widget.content_y - height / 2));
    return ImVec2(x, body->InnerRect.Min.y + widget.content_y - body->Scroll.y);
  }
  void ClickWidget(const Widget& widget, float x) { Click(Reveal(widget, x)); }

  // The open popup's window (a combo list or a confirmation), or null.
  ImGuiWindow* OpenPopup() const {
    const ImGuiContext& g = *drawer_->context();
    return g.OpenPopupStack.Size > 0 ? g.OpenPopupStack.back().Window : nullptr;
  }
  // The i-th widget met going down the open popup at this fraction of its width.
  std::optional<ImVec2> PopupWidget(int index, float fraction = 0.5f) {
    Frames(2);  // a new popup takes its place and size in the frames after it opens
    ImGuiWindow* popup = OpenPopup();
    if (!popup) return std::nullopt;
    const ImRect rect = popup->Rect();
    const float x = rect.Min.x + fraction * rect.GetWidth();
    ImGuiID current = 0;
    int seen = -1;
    for (float y = rect.Min.y + 1; y < rect.Max.y; y += 3) {
      MoveMouse(ImVec2(x, y));
      Frame();
      const ImGuiID id = drawer_->context()->HoveredId;
      if (id != 0 && id != current && ++seen == index) return ImVec2(x, y + 3);
      current = id;
    }
    return std::nullopt;
  }

  static ImVec2 SaveButton() { return ImVec2(1280 - 22 - 494 + 130 + 12 + 65, 720 - 78 + 39); }

  // What Save wrote for a key, as text.
  std::optional<std::string> Saved(const std::string& key) {
    try {
      const toml::table table = toml::parse_file((dir_ / "user_data" / "settings.toml").string());
      const toml::node* node = table.get(key);
      if (!node) return std::nullopt;
      if (const auto* s = node->as_string()) return s->get();
      if (const auto* b = node->as_boolean()) return std::string(b->get() ? "true" : "false");
      if (const auto* i = node->as_integer()) return std::to_string(i->get());
    } catch (const toml::parse_error&) {
    }
    return std::nullopt;
  }

  // The texts shown in the next frame, as the player reads them.
  // The texts shown in the next frame, in drawing order, as the player reads them.
  const std::vector<std::string>& ShownInFrame() {
    Shown().clear();
    Frame();
    return Shown();
  }
  // How often the next frame shows this text.
  int TimesShown(const std::string& text) {
    const std::vector<std::string>& shown = ShownInFrame();
    return static_cast<int>(std::count(shown.begin(), shown.end(), text));
  }
  bool ShowsText(const std::string& text) { return TimesShown(text) > 0; }

 private:
  static std::vector<std::string>& Shown() {
    static std::vector<std::string> texts;
    return texts;
  }
  static const char* RecordShown(const char* text) {
    const char* shown = TranslateText(text);
    if (shown) Shown().push_back(shown);
    return shown;
  }
};

}  // namespace tbx::test

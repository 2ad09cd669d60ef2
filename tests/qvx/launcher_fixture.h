#pragma once
// A headless window and ImGui drawer that draws one function per frame, with
// mouse and key input delivered the way the window delivers it.

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "qvx/settings_store.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/imgui_keys.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"

namespace qvx::test {

// A store in memory with the port's true and false words.
class MemoryStore : public SettingsStore {
 public:
  MemoryStore() {
    true_word = "true";
    false_word = "false";
  }
  std::string Get(std::string_view key, std::string_view fallback) const override {
    auto it = values.find(std::string(key));
    return it != values.end() && !it->second.empty() ? it->second : std::string(fallback);
  }
  void Set(std::string_view key, std::string value) override {
    values[std::string(key)] = std::move(value);
    ++writes;
  }
  bool Save() override {
    ++saves;
    return save_result;
  }
  void ResetToDefaults() override {
    values.clear();
    ++resets;
  }
  std::map<std::string, std::string> values;
  int writes = 0;
  int saves = 0;
  int resets = 0;
  bool save_result = true;
};

class FrameDialog : public rex::ui::ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  std::function<void()> draw;

 protected:
  void OnDraw(ImGuiIO&) override {
    if (draw) draw();
  }
};

class HeadlessFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<rex::ui::SDLWindowedAppContext>(rex::ui::SDLWindowedAppContext::Mode::kHeadless);
    ASSERT_TRUE(ctx_->Initialize());
    window_ = rex::ui::Window::Create(*ctx_, "launcher test", WindowWidth(), WindowHeight());
    ASSERT_TRUE(window_);
    ASSERT_TRUE(window_->Open());
    drawer_ = std::make_unique<rex::ui::ImGuiDrawer>(window_.get(), 64);
    drawer_->SetFixedDeltaTime(1.0f / 60.0f);
    dialog_ = new FrameDialog(drawer_.get());
    // Tests read ImGui state (time, popups) between frames.
    ImGui::SetCurrentContext(drawer_->context());
  }
  void TearDown() override {
    delete dialog_;
    drawer_.reset();
    window_.reset();
    ctx_.reset();
  }

  // The window's size; a test fixture may choose another.
  virtual uint32_t WindowWidth() const { return 1280; }
  virtual uint32_t WindowHeight() const { return 720; }

  ImGuiIO& io() { return drawer_->GetIO(); }
  void Frame() { drawer_->Draw(); }
  void Frames(int n) {
    for (int i = 0; i < n; ++i) Frame();
  }
  void MoveMouse(ImVec2 p) {
    rex::ui::MouseEvent e(window_.get(), rex::ui::MouseEvent::Button::kNone, int(p.x), int(p.y));
    window_->DeliverMouseMove(e);
  }
  void Press(ImVec2 p) {
    rex::ui::MouseEvent e(window_.get(), rex::ui::MouseEvent::Button::kLeft, int(p.x), int(p.y));
    window_->DeliverMouseDown(e);
  }
  void Release(ImVec2 p) {
    rex::ui::MouseEvent e(window_.get(), rex::ui::MouseEvent::Button::kLeft, int(p.x), int(p.y));
    window_->DeliverMouseUp(e);
  }
  // Hover, press and release over three frames, as a player's click arrives.
  void Click(ImVec2 p) {
    MoveMouse(p);
    Frame();
    Press(p);
    Frame();
    Release(p);
    Frame();
  }
  void Key(int key, bool down) { rex::ui::AddKeyEvent(io(), key, down); }
  // Key down for one frame, then up for one frame.
  void Tap(int key) {
    Key(key, true);
    Frame();
    Key(key, false);
    Frame();
  }

  std::unique_ptr<rex::ui::SDLWindowedAppContext> ctx_;
  std::unique_ptr<rex::ui::Window> window_;
  std::unique_ptr<rex::ui::ImGuiDrawer> drawer_;
  FrameDialog* dialog_ = nullptr;
};

inline ImVec2 Centre(ImVec2 a, ImVec2 b) { return ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2); }

}  // namespace qvx::test

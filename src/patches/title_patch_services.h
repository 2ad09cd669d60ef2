// Title-patch services the application uses: the main-menu hook line, the
// achievements-menu callback, the port's modal dialogs and the Escape routing.
#pragma once

#include <atomic>
#include <functional>

#include "rex/ui/imgui_dialog.h"
#include "rex/ui/window.h"

namespace rex {
class Runtime;
namespace system {
class AchievementManager;
}
namespace ui {
class ImmediateDrawer;
}
}  // namespace rex

namespace tbx {

void LogMainMenuHooks();
// While set, the title's achievements menu calls this instead of its own menu.
void SetAchievementsMenuCallback(std::function<void()> callback);
// The current callback (for the title's menu override).
std::function<void()> AchievementsMenuCallback();

// Base of the port's modal overlays: at most one open at a time.
class ModalDialog : public rex::ui::ImGuiDialog {
 public:
  explicit ModalDialog(rex::ui::ImGuiDrawer* drawer);
  ~ModalDialog() override;
  static ModalDialog* Current() { return current_.load(); }
  void RequestClose() { close_requested_.store(true); }
  bool close_requested() const { return close_requested_.load(); }
  // True when the dialog handles the cancel itself.
  virtual bool OnCancel() { return false; }

 protected:
  // Honours a close request; call first in OnDraw. True when the dialog closed.
  bool HandleCloseRequest();

 private:
  static std::atomic<ModalDialog*> current_;
  std::atomic<bool> close_requested_{false};
};

class AchievementsOverlay final : public ModalDialog {
 public:
  AchievementsOverlay(rex::ui::ImGuiDrawer* drawer, rex::ui::ImmediateDrawer* immediate, rex::Runtime* runtime,
                      rex::system::AchievementManager* manager, std::function<void()> on_close);
  ~AchievementsOverlay() override;

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  rex::system::AchievementManager* manager_;
  std::function<void()> on_close_;
};

// Escape on its window closes the open modal dialog.
class EscapeKey final : public rex::ui::WindowInputListener {
 public:
  explicit EscapeKey(rex::ui::Window* window) : window_(window) {}
  void OnKeyDown(rex::ui::KeyEvent& e) override;
  rex::ui::Window* window() const { return window_; }

 private:
  rex::ui::Window* window_;
};

}  // namespace tbx

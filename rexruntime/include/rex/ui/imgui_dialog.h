#pragma once
// A window drawn by the ImGui drawer every frame until it closes itself.

#include <imgui.h>

namespace rex::ui {

class ImGuiDrawer;

class ImGuiDialog {
 public:
  // Registers with the drawer; from the next frame on OnDraw runs once per frame.
  explicit ImGuiDialog(ImGuiDrawer* drawer);
  // Unregisters. Destroying an open dialog directly (not through Close) is allowed.
  virtual ~ImGuiDialog();
  ImGuiDialog(const ImGuiDialog&) = delete;
  ImGuiDialog& operator=(const ImGuiDialog&) = delete;

  ImGuiDrawer* imgui_drawer() const { return drawer_; }
  bool is_closing() const { return closing_; }

 protected:
  virtual void OnShow() {}
  virtual void OnClose() {}
  virtual void OnDraw(ImGuiIO& io) { (void)io; }

  // Calls OnClose at once; the drawer destroys the dialog after the current frame (never
  // inside a draw). Calling it again does nothing.
  void Close();
  ImGuiIO& GetIO();

 private:
  friend class ImGuiDrawer;
  ImGuiDrawer* drawer_;
  bool closing_ = false;
  bool shown_ = false;
};

}  // namespace rex::ui

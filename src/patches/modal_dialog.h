// The base of the port's modal overlays over the running title: one registered
// at a time, the cursor shown and ImGui navigation on while it is open, closed by
// B or Escape once every key pressed meanwhile is up (at most a second later), so
// that the closing key's release never reaches the title.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "qvx/gamepad_navigation.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/window.h"

namespace tbx {

class ModalDialog;

// The one registered modal overlay, null when none is open; read on any thread.
std::atomic<ModalDialog*>& ActiveModalDialog();

class ModalDialog : public rex::ui::ImGuiDialog {
 public:
  // Registers this overlay as the open one; creators check ActiveModalDialog first.
  explicit ModalDialog(rex::ui::ImGuiDrawer* drawer);
  ~ModalDialog() override;

  // Back or Escape was pressed: true when the overlay handled it and stays open
  // (an overlay that closes itself there calls RequestClose and returns true).
  virtual bool OnCancel();
  // Closes through the wait for released keys, as B and Escape do.
  void RequestClose() { close_requested_ = true; }
  bool close_requested() const { return close_requested_; }
  // Escape as the Escape listener sees it: that listener takes the key before
  // the drawer, so only it can tell that a close must wait for Escape's release.
  void SetEscapeHeld(bool held) { escape_held_ = held; }

 protected:
  void OnClose() override;
  void OnDraw(ImGuiIO& io) final;
  // The overlay's own window, each frame while no close is pending.
  virtual void DrawContent(ImGuiIO& io) = 0;

  bool close_requested_ = false;

 private:
  bool AnyHeldKey() const;

  GamepadNavigation navigation_;
  uint64_t held_keys_[3] = {};  // bit i: key 512 + i pressed while open and still down
  bool escape_held_ = false;    // Escape pressed while open and still down
  int32_t saved_navigation_flags_ = 0;
  int32_t saved_gamepad_flag_ = 0;
  bool flags_saved_ = false;
  double close_wait_start_ = -1.0;
};

// The game window's listener that turns Escape into a close request of the open
// overlay and tells it when Escape is up again (the app adds it with input
// priority 1000).
std::unique_ptr<rex::ui::WindowInputListener> CreateEscapeKey(rex::ui::Window* window);

}  // namespace tbx

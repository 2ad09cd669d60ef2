#include "patches/modal_dialog.h"

#include <imgui.h>

#include "shell/window_host.h"
#include "rex/ui/imgui_keys.h"

namespace tbx {

namespace {

constexpr int kNavigationBits = ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
constexpr int kGamepadBit = ImGuiBackendFlags_HasGamepad;
constexpr int kEscapeVirtualKey = 27;

class EscapeKey final : public rex::ui::WindowInputListener {
 public:
  explicit EscapeKey(rex::ui::Window* window) : window_(window) {}

  void OnKeyDown(rex::ui::KeyEvent& e) override {
    if (e.target() != window_ || e.virtual_key() != kEscapeVirtualKey) return;
    ModalDialog* dialog = ActiveModalDialog().load();
    if (dialog == nullptr) return;
    e.set_handled(true);
    if (e.is_repeat()) return;
    dialog->SetEscapeHeld(true);
    // A pending close is not asked about again: OnCancel runs once per request.
    if (dialog->close_requested()) return;
    if (!dialog->OnCancel()) dialog->RequestClose();
  }

  // Left to the other listeners too: the drawer and the title see every release.
  void OnKeyUp(rex::ui::KeyEvent& e) override {
    if (e.target() != window_ || e.virtual_key() != kEscapeVirtualKey) return;
    if (ModalDialog* dialog = ActiveModalDialog().load()) dialog->SetEscapeHeld(false);
  }

 private:
  rex::ui::Window* window_;
};

}  // namespace

std::atomic<ModalDialog*>& ActiveModalDialog() {
  static std::atomic<ModalDialog*> dialog{nullptr};
  return dialog;
}

ModalDialog::ModalDialog(rex::ui::ImGuiDrawer* drawer) : rex::ui::ImGuiDialog(drawer) {
  ActiveModalDialog().store(this, std::memory_order_release);
  SetModalCursor(true);
}

ModalDialog::~ModalDialog() {
  ModalDialog* self = this;
  // An older overlay going after a newer one registered leaves the newer one's cursor alone.
  if (ActiveModalDialog().compare_exchange_strong(self, nullptr)) SetModalCursor(false);
  navigation_.Close();
}

bool ModalDialog::OnCancel() { return false; }

bool ModalDialog::AnyHeldKey() const { return escape_held_ || (held_keys_[0] | held_keys_[1] | held_keys_[2]) != 0; }

void ModalDialog::OnDraw(ImGuiIO& io) {
  if (!flags_saved_) {
    saved_navigation_flags_ = io.ConfigFlags & kNavigationBits;
    saved_gamepad_flag_ = io.BackendFlags & kGamepadBit;
    flags_saved_ = true;
    io.ConfigFlags |= kNavigationBits;
  }
  navigation_.Feed(io, InputFocusActive().load());

  // ImGui 1.86's own key queries stop at 511: the key layer answers for 512-666.
  for (int k = rex::ui::key::NamedKeyBegin; k < rex::ui::key::NamedKeyEnd; ++k) {
    if (rex::ui::IsMouseKey(k)) continue;
    const int bit = k - rex::ui::key::NamedKeyBegin;
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (rex::ui::IsKeyPressed(k, false)) {
      held_keys_[bit / 64] |= mask;
    } else if (!rex::ui::IsKeyDown(k)) {
      held_keys_[bit / 64] &= ~mask;
    }
  }

  if (!close_requested_ && rex::ui::IsKeyPressed(rex::ui::key::GamepadFaceRight, false) && !OnCancel()) {
    close_requested_ = true;
  }
  if (!close_requested_) {
    DrawContent(io);
    return;
  }
  const double now = ImGui::GetTime();
  if (close_wait_start_ < 0.0) close_wait_start_ = now;
  if (AnyHeldKey() && now - close_wait_start_ < 1.0) return;
  Close();
}

void ModalDialog::OnClose() {
  ImGuiIO& io = GetIO();
  navigation_.ReleaseAll(io);
  // Only bits saved at the first frame go back; an overlay never drawn changes nothing.
  if (!flags_saved_) return;
  io.ConfigFlags = (io.ConfigFlags & ~kNavigationBits) | saved_navigation_flags_;
  io.BackendFlags = (io.BackendFlags & ~kGamepadBit) | saved_gamepad_flag_;
}

std::unique_ptr<rex::ui::WindowInputListener> CreateEscapeKey(rex::ui::Window* window) {
  return std::make_unique<EscapeKey>(window);
}

}  // namespace tbx

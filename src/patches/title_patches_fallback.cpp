// Least form of the title-patch services until that subsystem exists: the hook
// line, the menu callback holder, the modal base, a plain achievements list and
// the Escape routing.
#include <imgui.h>

#include <mutex>

#include "rex/kernel.h"
#include "rex/logging.h"
#include "patches/title_patch_services.h"
#include "app/window_host.h"

namespace tbx {

namespace {

std::mutex& MenuMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::function<void()>& MenuCallback() {
  static auto* callback = new std::function<void()>();
  return *callback;
}

}  // namespace

std::atomic<ModalDialog*> ModalDialog::current_{nullptr};

void LogMainMenuHooks() {
  static const rex::LogCategoryId core = rex::RegisterLogCategory("core");
  REX_LOG(core, info,
          "[MAIN-MENU] scaleform hooks linked memory_file=0x82BD99F8 open_file=0x82C22F28 text=0x82A46B68");
}

void SetAchievementsMenuCallback(std::function<void()> callback) {
  std::lock_guard lock(MenuMutex());
  MenuCallback() = std::move(callback);
}

std::function<void()> AchievementsMenuCallback() {
  std::lock_guard lock(MenuMutex());
  return MenuCallback();
}

ModalDialog::ModalDialog(rex::ui::ImGuiDrawer* drawer) : rex::ui::ImGuiDialog(drawer) {
  current_.store(this);
  SetModalCursor(true);
}

ModalDialog::~ModalDialog() {
  ModalDialog* self = this;
  current_.compare_exchange_strong(self, nullptr);
  SetModalCursor(false);
}

bool ModalDialog::HandleCloseRequest() {
  if (!close_requested_.load() || is_closing()) return false;
  Close();
  return true;
}

AchievementsOverlay::AchievementsOverlay(rex::ui::ImGuiDrawer* drawer, rex::ui::ImmediateDrawer* immediate,
                                         rex::Runtime* runtime, rex::system::AchievementManager* manager,
                                         std::function<void()> on_close)
    : ModalDialog(drawer), manager_(manager), on_close_(std::move(on_close)) {
  (void)immediate;
  (void)runtime;
}

AchievementsOverlay::~AchievementsOverlay() {
  if (on_close_) on_close_();
}

void AchievementsOverlay::OnDraw(ImGuiIO& io) {
  (void)io;
  if (HandleCloseRequest()) return;
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(480, 360), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Achievements", &open)) {
    if (manager_ != nullptr) {
      for (const rex::system::AchievementInfo& a : manager_->ListAchievements()) {
        ImGui::Text("%s %s", manager_->IsUnlocked(a.id) ? "[x]" : "[ ]", a.name.c_str());
      }
    }
  }
  ImGui::End();
  if (!open) Close();
}

void EscapeKey::OnKeyDown(rex::ui::KeyEvent& e) {
  if (e.target() != window_ || e.virtual_key() != 27) return;
  ModalDialog* dialog = ModalDialog::Current();
  if (dialog == nullptr) return;
  e.set_handled(true);
  if (e.is_repeat() || dialog->OnCancel()) return;
  dialog->RequestClose();
}

}  // namespace tbx

// Until the runtime's own dialogs and capture sink exist, the template's binds
// open nothing and no log capture is kept. Replaced by the runtime's dialogs.
#include "rexglue/template_dialogs.h"

#include "rex/ui/imgui_dialog.h"

namespace rex::template_dialogs {

std::shared_ptr<spdlog::sinks::sink> MakeLogCaptureSink() { return nullptr; }
std::unique_ptr<ui::ImGuiDialog> MakeDebugOverlay(ui::ImGuiDrawer*) { return nullptr; }
std::unique_ptr<ui::ImGuiDialog> MakeConsole(ui::ImGuiDrawer*, std::shared_ptr<spdlog::sinks::sink>) {
  return nullptr;
}
std::unique_ptr<ui::ImGuiDialog> MakeSettings(ui::ImGuiDrawer*, const std::filesystem::path&) { return nullptr; }
std::unique_ptr<ui::ImGuiDialog> MakeAchievementsOverlay(ui::ImGuiDrawer*, ui::ImmediateDrawer*, Runtime*,
                                                         system::AchievementManager*) {
  return nullptr;
}
std::unique_ptr<ui::ImGuiDialog> MakeAchievementToast(ui::ImGuiDrawer*, ui::ImmediateDrawer*, Runtime*) {
  return nullptr;
}
void NotifyToast(ui::ImGuiDialog&, const system::AchievementInfo&) {}

}  // namespace rex::template_dialogs

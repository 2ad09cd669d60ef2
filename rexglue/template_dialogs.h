// The SDK dialogs the template toggles with its binds, and its log capture sink.
#pragma once

#include <filesystem>
#include <memory>

#include <spdlog/sinks/sink.h>

namespace rex {
class Runtime;
namespace ui {
class ImGuiDialog;
class ImGuiDrawer;
class ImmediateDrawer;
}  // namespace ui
namespace system {
class AchievementManager;
struct AchievementInfo;
}  // namespace system

namespace template_dialogs {

std::shared_ptr<spdlog::sinks::sink> MakeLogCaptureSink();
std::unique_ptr<ui::ImGuiDialog> MakeDebugOverlay(ui::ImGuiDrawer* drawer);
std::unique_ptr<ui::ImGuiDialog> MakeConsole(ui::ImGuiDrawer* drawer, std::shared_ptr<spdlog::sinks::sink> capture);
std::unique_ptr<ui::ImGuiDialog> MakeSettings(ui::ImGuiDrawer* drawer, const std::filesystem::path& config_file);
std::unique_ptr<ui::ImGuiDialog> MakeAchievementsOverlay(ui::ImGuiDrawer* drawer, ui::ImmediateDrawer* immediate,
                                                         Runtime* runtime, system::AchievementManager* manager);
std::unique_ptr<ui::ImGuiDialog> MakeAchievementToast(ui::ImGuiDrawer* drawer, ui::ImmediateDrawer* immediate,
                                                      Runtime* runtime);
// Hands one achievement event to a toast made by MakeAchievementToast.
void NotifyToast(ui::ImGuiDialog& toast, const system::AchievementInfo& achievement);

}  // namespace template_dialogs
}  // namespace rex

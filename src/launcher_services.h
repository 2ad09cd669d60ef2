// Launcher services the application uses before and around the launcher dialog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app_settings_pending.h"
#include "launcher_handoff.h"

struct ImFontAtlas;

namespace rex::ui {
class ImGuiDrawer;
class ImmediateDrawer;
}  // namespace rex::ui

namespace qvx {
bool IsShiftHeld();
}

namespace tbx {

// Runs the game-file check; logs a warning when the status is above 1. 0 means ready.
int32_t CheckAndLogGameFiles(const std::filesystem::path& game_folder);
// Shapes the window about to be created for the launcher.
void PrepareLauncherWindow();
void LoadUiFonts(ImFontAtlas& atlas, float scale);
void RescaleUiFonts(rex::ui::ImGuiDrawer* drawer, rex::ui::ImmediateDrawer* immediate, float scale);
std::string ListControllerNames();

// The launcher: registers itself with the drawer and lives on its own until the
// player starts the game, relaunches or quits.
void OpenLauncherDialog(rex::ui::ImGuiDrawer* drawer, const LauncherPaths& paths, pending::GameSettings& settings,
                        const LauncherCallbacks& callbacks);

}  // namespace tbx

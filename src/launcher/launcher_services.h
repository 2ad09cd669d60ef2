// Launcher services the application uses before and around the launcher dialog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "launcher/launcher_handoff.h"
#include "title/game_manifest.h"

namespace rex::ui {
class ImGuiDrawer;
}  // namespace rex::ui

namespace tbx {

// Runs the game-file check; logs a warning when the folder is incomplete or of
// an unsupported version.
GameFilesStatus CheckAndLogGameFiles(const std::filesystem::path& game_folder);
// Shapes the window about to be created for the launcher.
void PrepareLauncherWindow();

// The launcher: registers itself with the drawer and lives on its own until the
// player starts the game, relaunches or quits.
void OpenLauncherDialog(rex::ui::ImGuiDrawer* drawer, const LauncherPaths& paths, class GameSettings& settings,
                        const LauncherCallbacks& callbacks);

}  // namespace tbx

// What the application hands the launcher: its folders and the callbacks through
// which the launcher starts the game, relaunches, quits and switches fullscreen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "settings/user_data_migration.h"

namespace rex::ui {
class ImmediateDrawer;
}

namespace tbx {

struct LauncherPaths {
  std::filesystem::path game_folder;
  std::filesystem::path user_data_folder;
  std::filesystem::path settings_file;
  std::filesystem::path logs_folder;
  std::filesystem::path current_log_file;
  UserDataStatus user_data_status = UserDataStatus::kPortable;
  rex::ui::ImmediateDrawer* immediate_drawer = nullptr;
};

struct LauncherCallbacks {
  std::function<void()> start_game;
  std::function<bool()> needs_restart;
  std::function<bool()> relaunch;
  std::function<void()> quit;
  std::function<void*()> native_window;
  std::function<bool()> is_fullscreen;
  std::function<void(bool)> set_fullscreen;
};

}  // namespace tbx

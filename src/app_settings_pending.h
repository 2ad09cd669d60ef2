// The game settings store, the settings applied at start, the user-data location
// and the startup diagnostics in the least form the application needs until the
// settings subsystem provides them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "platform.h"

namespace tbx::pending {

// Holds the two file locations and a snapshot, but no setting values of its own: reads go to the
// global flags, so a changed flag is visible at once.
class GameSettings {
 public:
  void Bind(const std::filesystem::path& settings_file, const std::filesystem::path& shipped_file);
  void RefreshFromFlags();
  // Call this before the player can edit settings; StartOnlySettingsChanged reports differences
  // from this moment only.
  void SnapshotStartOnlySettings(bool launcher_shown);
  bool StartOnlySettingsChanged() const;
  // The launcher's edits into the live settings, then the start settings.
  void ApplyLiveSettings();
  // Returns fallback when the flag's text is not a valid 32-bit integer.
  int32_t GetInt(const std::string& key, int32_t fallback) const;

 private:
  std::filesystem::path settings_file_;
  std::filesystem::path shipped_file_;
  // Flag name to its text at snapshot time.
  std::map<std::string, std::string> start_only_snapshot_;
};

// The sizes mean something only while valid is true; a default-constructed rectangle stands for
// "not computed".
struct GameWindowRect {
  bool valid = false;
  int32_t requested_width = 0, requested_height = 0;
  int32_t monitor_width = 0, monitor_height = 0;
  int32_t work_width = 0, work_height = 0;
  int32_t frame_width = 0, frame_height = 0;
  int32_t client_width = 0, client_height = 0;
  int32_t logical_width = 0, logical_height = 0;
  float dpi_scale = 1.0f;
  bool fitted = false;
};
GameWindowRect ComputeGameWindowRect();

void ApplyInternalRenderPath();
void ApplyLanguage();
void ApplyPlayerNames();
void ApplyGraphicsAdapter();

// The outcome of choosing the user data folder. Callers should use active_folder; the portable and
// legacy folders are the candidates it was chosen from.
struct UserDataLocation {
  int32_t status = 0;
  std::filesystem::path active_folder;
  std::filesystem::path portable_folder;
  std::filesystem::path legacy_folder;
  std::string detail;
};
UserDataLocation MigrateUserData(const std::filesystem::path& executable_folder,
                                 const std::filesystem::path& legacy_folder, bool user_data_root_set);
std::pair<bool, std::string> DescribeUserDataLocation(const UserDataLocation& location);

// Keeps three sizes apart: the one the settings ask for, the one chosen for the window, and the
// physical pixels of the open window, which stay 0 when there is none.
struct LaunchWindowInfo {
  int32_t requested_width = 0, requested_height = 0;
  int32_t window_width = 0, window_height = 0;
  int32_t output_width = 0, output_height = 0;
  bool fullscreen = false;
  std::string controllers;
};
void LogStartupDiagnostics(const GameSettings& settings, const MonitorInfo& monitor, int32_t monitor_index,
                           const std::filesystem::path& game_folder, const LaunchWindowInfo& window);

}  // namespace tbx::pending

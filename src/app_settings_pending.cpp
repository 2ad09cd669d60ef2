// Least forms, replaced when the settings subsystem's store, start settings,
// user-data move and diagnostics are in place.
#include "app_settings_pending.h"

#include "rex/cvar.h"
#include "rex/logging.h"
#include "settings.h"

namespace tbx::pending {

void GameSettings::Bind(const std::filesystem::path& settings_file, const std::filesystem::path& shipped_file) {
  settings_file_ = settings_file;
  shipped_file_ = shipped_file;
}

void GameSettings::RefreshFromFlags() {}

void GameSettings::SnapshotStartOnlySettings(bool launcher_shown) {
  (void)launcher_shown;
  // Clearing first makes a second snapshot replace the old one completely, including keys no
  // longer listed.
  start_only_snapshot_.clear();
  for (const std::string& key : StartOnlyKeys()) start_only_snapshot_[key] = rex::cvar::GetFlagByName(key);
}

// Compares the flags as text, so "1" and "01" count as a change although they mean the same
// number. Before any snapshot the map is empty and the answer is false.
bool GameSettings::StartOnlySettingsChanged() const {
  for (const auto& [key, value] : start_only_snapshot_) {
    if (rex::cvar::GetFlagByName(key) != value) return true;
  }
  return false;
}

void GameSettings::ApplyLiveSettings() {
  rex::cvar::SetFlagByName("native_2x_msaa", FLAGS_tbx_msaa_compatibility_storage_().load() ? "false" : "true");
  ApplyInternalRenderPath();
  ApplyLanguage();
  ApplyPlayerNames();
}

int32_t GameSettings::GetInt(const std::string& key, int32_t fallback) const {
  // Text that does not parse as a 32-bit integer yields the fallback, so a caller gets a usable
  // number even from an empty flag.
  return rex::cvar::ParseInt32Text(rex::cvar::GetFlagByName(key)).value_or(fallback);
}

// The default rectangle has valid set to false, which tells callers to ignore its sizes.
GameWindowRect ComputeGameWindowRect() { return {}; }
void ApplyInternalRenderPath() {}
void ApplyLanguage() {}
void ApplyPlayerNames() {}
void ApplyGraphicsAdapter() {}

UserDataLocation MigrateUserData(const std::filesystem::path& executable_folder,
                                 const std::filesystem::path& legacy_folder, bool user_data_root_set) {
  UserDataLocation location;
  location.status = user_data_root_set ? 6 : 4;
  // Nothing is moved: the folder passed in stays the active one, so a caller comparing the two
  // sees no change.
  location.active_folder = legacy_folder;
  location.portable_folder = executable_folder / "user_data";
  location.legacy_folder = legacy_folder;
  return location;
}

std::pair<bool, std::string> DescribeUserDataLocation(const UserDataLocation& location) {
  // The false marks the text as plain information rather than a warning.
  return {false, "User data: " + location.active_folder.string()};
}

void LogStartupDiagnostics(const GameSettings&, const MonitorInfo&, int32_t, const std::filesystem::path&,
                           const LaunchWindowInfo&) {}

}  // namespace tbx::pending

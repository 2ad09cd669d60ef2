// The running program's settings store: the launcher's copy of every
// launcher-owned key, saved into the player's settings file, reset to the
// shipped configuration and pushed into the registry when the game starts;
// and the game window's size fitted to its monitor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "qvx/settings_store.h"

namespace tbx {

class GameSettings : public qvx::SettingsStore {
 public:
  using Pairs = std::map<std::string, std::string, std::less<>>;

  GameSettings();
  ~GameSettings() override;

  std::string Get(std::string_view key, std::string_view fallback) const override;
  void Set(std::string_view key, std::string value) override;
  // Writes the keys that differ from what was loaded; nothing changed writes nothing.
  bool Save() override;
  // The shipped values into the launcher's copy; nothing is written.
  void ResetToDefaults() override;

  // Fills the store from the registry (and saves a corrected graphics card).
  void Bind(const std::filesystem::path& player_settings, const std::filesystem::path& shipped_configuration);
  // Takes in launcher-owned keys registered after Bind.
  void RefreshFromFlags();
  // Writes the given pairs at once, without touching the store.
  bool SaveNow(const Pairs& pairs);
  // The launcher's values into the registry, then the start-time settings.
  void ApplyLiveSettings();
  // Remembers the start-only keys as this process started with them.
  void SnapshotStartOnlySettings(bool launcher_shown);
  // Whether a start-only key now differs from the start: a restart is needed.
  bool StartOnlySettingsChanged() const;

  const std::filesystem::path& player_settings_path() const { return player_settings_path_; }
  const std::filesystem::path& shipped_configuration_path() const { return shipped_configuration_path_; }

 private:
  std::filesystem::path player_settings_path_;
  std::filesystem::path shipped_configuration_path_;
  Pairs baseline_;
  Pairs values_;
  Pairs start_only_snapshot_;
  std::set<std::string, std::less<>> unregistered_keys_;
};

// The launcher window's saved placement from its settings keys.
SavedPlacement ReadLauncherPlacement();

struct GameWindowRect {
  std::int32_t requested_width = 0;
  std::int32_t requested_height = 0;
  std::int32_t client_width = 0;
  std::int32_t client_height = 0;
  std::int32_t logical_width = 0;
  std::int32_t logical_height = 0;
  bool fitted = false;
  float monitor_scale = 1.0f;
  std::int32_t monitor_width = 0;
  std::int32_t monitor_height = 0;
  std::int32_t work_width = 0;
  std::int32_t work_height = 0;
  std::int32_t frame_width = 0;
  std::int32_t frame_height = 0;
  bool valid = false;
};

// Fits the requested window size into the chosen monitor's work area and
// writes the logical size back to window_width and window_height.
GameWindowRect ComputeGameWindowRect();

}  // namespace tbx

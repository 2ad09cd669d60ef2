/*
 * Keeps the launcher's settings as text in two maps: the values being edited, and the baseline
 * they had when last loaded or saved. Bind fills both from the flag registry, Set and
 * ResetToDefaults change only the values, and Save writes the difference to the player's file
 * before moving the baseline up. ApplyLiveSettings pushes the values into the registry but leaves
 * out start-only keys, whose changes are found by comparing with a snapshot. Two free functions
 * work on the registry without the store: one reads the launcher's placement, the other fits the
 * game window to its monitor.
 */
#include "settings/game_settings.h"

#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rex/cvar.h"
#include "settings/settings.h"
#include "settings/settings_at_start.h"
#include "settings/settings_log.h"

namespace fs = std::filesystem;

namespace tbx {

namespace {

bool IsStartOnlyKey(std::string_view key) {
  for (const std::string& k : StartOnlyKeys()) {
    if (k == key) return true;
  }
  return false;
}

bool IsRegistered(const std::string& key) { return rex::cvar::GetFlagInfo(key).has_value(); }

// Text without a leading number, the empty text included, gives 0; ComputeGameWindowRect relies on
// that to fall back to its default size.
int AtoiText(const std::string& text) { return std::atoi(text.c_str()); }

// The primary monitor's scale; 1 when there is none or it is not above 0.
float PrimaryScale(const std::vector<MonitorInfo>& monitors) {
  const MonitorInfo* primary = MonitorForSetting(monitors, 0);
  return primary != nullptr && primary->scale > 0 ? primary->scale : 1.0f;
}

// The default text of a key in the shipped configuration, else its registered default.
std::string ShippedDefault(const toml::table& table, const std::string& key) {
  if (const toml::node* node = table.get(key)) {
    if (const auto* s = node->as_string()) return s->get();
    if (const auto* i = node->as_integer()) return std::to_string(i->get());
    // Fixed notation with six decimals: 1.5 becomes "1.500000".
    if (const auto* f = node->as_floating_point()) {
      char text[64];
      std::snprintf(text, sizeof(text), "%f", f->get());
      return text;
    }
    if (const auto* b = node->as_boolean()) return b->get() ? "true" : "false";
  }
  // Reached for a missing key and also for a node of another type, such as an array or table.
  if (const auto info = rex::cvar::GetFlagInfo(key)) return info->default_text;
  return {};
}

bool WritePlayerSettings(const fs::path& path, const GameSettings::Pairs& pairs) {
  // The existing file is loaded first, so the pairs go on top of what it already holds.
  qvx::TextFileSettings file = CreatePlayerSettingsFile(path);
  for (const auto& [key, value] : pairs) file.Set(key, FormatSettingValue(key, value));
  return file.Save();
}

}  // namespace

GameSettings::GameSettings() {
  true_word = "true";
  false_word = "false";
}

GameSettings::~GameSettings() = default;

std::string GameSettings::Get(std::string_view key, std::string_view fallback) const {
  // An empty stored value counts as unset and yields the fallback, just like a missing key.
  const auto it = values_.find(key);
  if (it != values_.end() && !it->second.empty()) return it->second;
  return std::string(fallback);
}

void GameSettings::Set(std::string_view key, std::string value) {
  const auto it = values_.find(key);
  if (it != values_.end()) {
    it->second = std::move(value);
  } else {
    values_.emplace(std::string(key), std::move(value));
  }
}

void GameSettings::Bind(const fs::path& player_settings, const fs::path& shipped_configuration) {
  player_settings_path_ = player_settings;
  shipped_configuration_path_ = shipped_configuration;
  baseline_.clear();
  unregistered_keys_.clear();
  for (const std::string& key : LauncherOwnedKeys()) {
    baseline_[key] = rex::cvar::GetFlagByName(key);
    // Remembered so that RefreshFromFlags can fetch the value once the key is registered.
    if (!IsRegistered(key)) unregistered_keys_.insert(key);
  }
  values_ = baseline_;
  if (AdapterValueCorrected) {
    // Cleared before the write, so the correction is saved once even if that write fails.
    AdapterValueCorrected = false;
    SaveNow({{"tbx_graphics_adapter", baseline_["tbx_graphics_adapter"]}});
  }
}

void GameSettings::RefreshFromFlags() {
  for (auto it = unregistered_keys_.begin(); it != unregistered_keys_.end();) {
    if (!IsRegistered(*it)) {
      ++it;
      continue;
    }
    std::string& value = values_[*it];
    // A value set in the meantime is kept. An empty one takes the registry's text in both maps, so
    // Save does not see it as a player's change.
    if (value.empty()) {
      value = rex::cvar::GetFlagByName(*it);
      baseline_[*it] = value;
    }
    it = unregistered_keys_.erase(it);
  }
}

bool GameSettings::Save() {
  // An invalid name is replaced in the store itself, so the launcher's copy and the file agree
  // afterwards.
  for (const PlayerNameSlot& slot : PlayerNameSlots) {
    const auto it = values_.find(slot.settings_key);
    if (it == values_.end()) continue;
    if (!IsValidPlayerName(TrimNameSpaces(it->second))) it->second = slot.default_name;
  }

  Pairs changed;
  for (const auto& [key, value] : values_) {
    const auto base = baseline_.find(key);
    // A key without a baseline, such as one first added through Set, counts as changed.
    if (base == baseline_.end() || base->second != value) changed.emplace(key, value);
  }
  if (changed.empty()) return true;

  // All changed keys are checked before the file is opened, so one unregistered key stops the
  // whole save with nothing written.
  for (const auto& [key, value] : changed) {
    if (!IsRegistered(key)) {
      TBX_SETTINGS_LOG(err, "Cannot save {}: the setting is not registered", key);
      return false;
    }
  }
  if (!WritePlayerSettings(player_settings_path_, changed)) {
    TBX_SETTINGS_LOG(err, "Cannot write player settings to {}", player_settings_path_.string());
    return false;
  }
  // Moved up only after a successful write; after a failure the same keys still differ and the
  // next Save tries them again.
  baseline_ = values_;
  return true;
}

bool GameSettings::SaveNow(const Pairs& pairs) {
  if (WritePlayerSettings(player_settings_path_, pairs)) return true;
  TBX_SETTINGS_LOG(err, "Cannot write player settings to {}", player_settings_path_.string());
  return false;
}

void GameSettings::ResetToDefaults() {
  toml::table table;
  try {
    table = toml::parse_file(shipped_configuration_path_.string());
  } catch (const toml::parse_error& error) {
    TBX_SETTINGS_LOG(warn, "Cannot read {}: {}", shipped_configuration_path_.string(), error.description());
    // With an empty table, ShippedDefault gives every key its registered default.
    table = toml::table{};
  }
  for (const std::string& key : LauncherOwnedKeys()) values_[key] = ShippedDefault(table, key);
}

void GameSettings::ApplyLiveSettings() {
  for (const auto& [key, value] : values_) {
    if (IsStartOnlyKey(key)) continue;
    if (rex::cvar::GetFlagByName(key) != value) rex::cvar::SetFlagByName(key, value);
  }
  // The inverse of the compatibility key, read from its storage; it has to follow the loop, which
  // may just have changed that key.
  rex::cvar::SetFlagByName("native_2x_msaa", FLAGS_tbx_msaa_compatibility_storage_().load() ? "false" : "true");
  ApplyInternalRenderPath();
  ApplyLanguage();
  ApplyPlayerNames();
}

void GameSettings::SnapshotStartOnlySettings(bool launcher_shown) {
  const float scale = launcher_shown ? PrimaryScale(ListMonitors()) : 1.0f;
  start_only_snapshot_.clear();
  for (const std::string& key : StartOnlyKeys()) {
    std::string text = rex::cvar::GetFlagByName(key);
    // Undoes the division by the primary scale in ComputeGameWindowRect: at scale 1.25 a registry
    // width of 1024 is remembered as 1280.
    if (launcher_shown && (key == "window_width" || key == "window_height")) {
      text = std::to_string(std::lround(static_cast<double>(AtoiText(text)) * scale));
    }
    start_only_snapshot_[key] = std::move(text);
  }
}

bool GameSettings::StartOnlySettingsChanged() const {
  const auto normalise = [](const std::string& key, std::string text) {
    // Empty, "0" and "1" all become "1", so switching between them does not ask for a restart.
    if (key == "monitor") {
      const int n = AtoiText(text);
      text = std::to_string(n < 1 ? 1 : n);
    }
    return text;
  };
  for (const std::string& key : StartOnlyKeys()) {
    const auto it = start_only_snapshot_.find(key);
    // A key missing from the snapshot compares as empty text, so without a snapshot any non-empty
    // start-only value counts as a change.
    const std::string a = normalise(key, it == start_only_snapshot_.end() ? std::string() : it->second);
    const std::string b = normalise(key, Get(key, {}));
    if (a != b) return true;
  }
  return false;
}

SavedPlacement ReadLauncherPlacement() {
  // Read from the registry because the placement keys are not among the built-in launcher-owned
  // keys. The rectangle holds edges, not sizes: x 100 with width 800 gives a right edge of 900.
  const int x = AtoiText(rex::cvar::GetFlagByName("tbx_launcher_x"));
  const int y = AtoiText(rex::cvar::GetFlagByName("tbx_launcher_y"));
  const int width = AtoiText(rex::cvar::GetFlagByName("tbx_launcher_width"));
  const int height = AtoiText(rex::cvar::GetFlagByName("tbx_launcher_height"));
  SavedPlacement placement;
  placement.rect = {x, y, x + width, y + height};
  placement.maximised = rex::cvar::GetFlagByName("tbx_launcher_maximized") == "true";
  return placement;
}

GameWindowRect ComputeGameWindowRect() {
  GameWindowRect rect;
  std::int32_t W = AtoiText(rex::cvar::GetFlagByName("window_width"));
  std::int32_t H = AtoiText(rex::cvar::GetFlagByName("window_height"));
  // One unusable dimension replaces both, so the pair keeps a sensible shape.
  if (W <= 0 || H <= 0) {
    W = 1280;
    H = 720;
  }
  const int n = AtoiText(rex::cvar::GetFlagByName("monitor"));

  const std::vector<MonitorInfo> monitors = ListMonitors();
  // Both early returns leave valid false and the registry's window size untouched.
  if (monitors.empty()) return rect;
  const MonitorInfo* chosen = MonitorForSetting(monitors, n);
  if (chosen->width == 0) return rect;

  const WindowFrameSize frame = NormalWindowFrame(chosen->scale);
  const std::int32_t frame_width = frame.width;
  const std::int32_t frame_height = frame.height;
  const float primary_scale = PrimaryScale(monitors);

  // The largest client area that fits once the window frame is taken off the work area.
  const std::int64_t aw = static_cast<std::int64_t>(chosen->work_width) - frame_width;
  const std::int64_t ah = static_cast<std::int64_t>(chosen->work_height) - frame_height;
  std::int64_t w = W;
  std::int64_t h = H;
  // A request that already fits is left alone, and so is any request when the frame leaves no room
  // at all.
  if (aw >= 1 && ah >= 1 && (aw < W || ah < H)) {
    const auto uaw = static_cast<std::uint64_t>(aw);
    const auto uah = static_cast<std::uint64_t>(ah);
    // Compares aw/W with ah/H by cross-multiplying in 64 bits, without rounding; the smaller ratio
    // limits the size. For 1920x1080 in 1904x1001, 2056320 exceeds 1921920, so the height limits:
    // h is 1001 and w is 1921920 / 1080, cut to 1779.
    if (uaw * static_cast<std::uint64_t>(H) <= uah * static_cast<std::uint64_t>(W)) {
      w = aw;
      h = static_cast<std::int64_t>(uaw * static_cast<std::uint64_t>(H) / static_cast<std::uint64_t>(W));
    } else {
      h = ah;
      w = static_cast<std::int64_t>(uah * static_cast<std::uint64_t>(W) / static_cast<std::uint64_t>(H));
    }
    // Very flat or narrow requests can divide down to 0: 5000x10 fitted to a width of 100 gives a
    // height of 0.
    if (w < 1) w = 1;
    if (h < 1) h = 1;
  }
  // Divided by the primary monitor's scale, not the chosen one's: 1779x1001 at 1.25 becomes
  // 1423x801. Only the registry receives this size; the store and the file keep theirs.
  const auto lw = static_cast<std::int32_t>(std::lround(static_cast<double>(w) / primary_scale));
  const auto lh = static_cast<std::int32_t>(std::lround(static_cast<double>(h) / primary_scale));
  rex::cvar::SetFlagByName("window_width", std::to_string(lw));
  rex::cvar::SetFlagByName("window_height", std::to_string(lh));

  rect.requested_width = W;
  rect.requested_height = H;
  rect.client_width = static_cast<std::int32_t>(w);
  rect.client_height = static_cast<std::int32_t>(h);
  rect.logical_width = lw;
  rect.logical_height = lh;
  rect.fitted = w != W || h != H;
  rect.monitor_scale = chosen->scale;
  rect.monitor_width = chosen->width;
  rect.monitor_height = chosen->height;
  rect.work_width = chosen->work_width;
  rect.work_height = chosen->work_height;
  rect.frame_width = frame_width;
  rect.frame_height = frame_height;
  rect.valid = true;
  return rect;
}

}  // namespace tbx

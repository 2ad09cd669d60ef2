// The block of log lines that records, once per run before the title starts,
// the settings in force and the machine, display, game files, language,
// pacing, renderer and input; and its digest for crash reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/game_settings.h"
#include "platform/platform.h"

namespace tbx {

struct LaunchWindowInfo {
  std::int32_t requested_width = 0;
  std::int32_t requested_height = 0;
  std::int32_t window_width = 0;
  std::int32_t window_height = 0;
  std::int32_t output_width = 0;
  std::int32_t output_height = 0;
  bool fullscreen = false;
  std::string controllers;
};

struct StartupSummary {
  std::string display_mode;
  std::string window_size;
  std::string monitor;
  std::string vsync;
  std::string language;
  std::string skip_intro;
  std::string unlock_secret_characters;
  std::string unlock_race_tracks;
  std::string frame_rate;
  std::string frame_rate_in_title;
  std::string render_resolution_in_title;
  std::string frame_counter;
  std::string graphics_card;
  std::string render_resolution;
  std::string internal_render_resolution;
  std::string anti_aliasing;
  std::string multisampling;
  std::string texture_filtering;
  std::string os;
  std::string cpu;
  std::int32_t logical_processors = 0;
  std::string gpu_description;
  std::int32_t adapter_index = -1;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  bool adapter_found = false;
  std::int32_t monitor_index = 0;
  std::int32_t monitor_width = 0;
  std::int32_t monitor_height = 0;
  std::int32_t refresh_rate = 0;
  std::int32_t scale_percent = 100;
  bool fullscreen = false;
  std::int32_t window_width = 0;
  std::int32_t window_height = 0;
  std::int32_t output_width = 0;
  std::int32_t output_height = 0;
  std::uint32_t title_id = 0;
  std::string title_executable;
  std::uint64_t executable_size = 0;
  std::string executable_digest;
  std::string fingerprint;
  std::string game_files_status;
  std::string runtime_language;
  std::string package;
  std::int32_t user_language = 0;
  std::int32_t user_country = 0;
  std::string runtime_frame_rate;
  std::string present_mode;
  std::int32_t render_width = 0;
  std::int32_t render_height = 0;
  std::int32_t guest_width = 0;
  std::int32_t guest_height = 0;
  std::int32_t internal_percent = 100;
  std::int32_t host_quarters = 0;
  std::int32_t resolve_factor = 0;
  std::string msaa_mode;
  std::string runtime_anti_aliasing;
  std::string runtime_texture_filtering;
  std::string render_target_path;
  std::string keyboard_mode;
  std::string controllers;
  std::string language_code;  // for the crash digest
  bool online_enabled = false;
};

// Reads every value once: the store, the registry, the adapters and the game files.
StartupSummary BuildStartupSummary(const GameSettings& store, const MonitorInfo& monitor, std::int32_t monitor_index,
                                   const std::filesystem::path& game_folder, const LaunchWindowInfo& window);

// The log lines of a summary, in order.
std::vector<std::string> FormatSettingsSummary(const StartupSummary& summary);

// The seven texts handed to crash reports.
struct CrashDigest {
  std::string gpu;
  std::string selected_adapter;
  std::string display;
  std::string timing;
  std::string renderer;
  std::string language;
  std::string online;
};
CrashDigest BuildCrashDigest(const StartupSummary& summary);

// Logs the summary's lines and hands the digest to crash reports.
void LogStartupDiagnostics(const GameSettings& store, const MonitorInfo& monitor, std::int32_t monitor_index,
                           const std::filesystem::path& game_folder, const LaunchWindowInfo& window);

}  // namespace tbx

// The port's settings: its keys on the runtime's flag registry, the lists the
// launcher works from, and the player's settings file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qvx/settings_store.h"
#include "rex/cvar.h"

// --- Settings keys ----------------------------------------------------------
// Storage of each key (read directly by the program's own code; changed only
// by name through the registry). X(key, cell type, initial value, default text, description).
#define TBX_SETTINGS_KEYS(X)                                                                                           \
  X(tbx_launcher, BoolCell, true, "true",                                                                              \
    "Show the launcher before the game starts (hold Shift at start to force it)")                                      \
  X(tbx_skip_launcher, BoolCell, false, "false", "Skip the launcher once (set when the launcher restarts the game)")   \
  X(tbx_language, StringCell, "en-US", "en-US",                                                                        \
    "Game and launcher language: pt-BR, en-US, es-MX or es-ES (sets user_language and user_country at start)")         \
  X(tbx_skip_intro, BoolCell, false, "false", "Skip the startup logos and intro movies")                               \
  X(tbx_unlock_secret_characters, BoolCell, false, "false",                                                            \
    "Let every character be selected while on; the save is not changed")                                               \
  X(tbx_unlock_race_tracks, BoolCell, false, "false",                                                                  \
    "Let every race track be selected in a free race while on; the save is not changed")                               \
  X(tbx_show_fps, BoolCell, true, "true", "Show the frame rate in the window title")                                   \
  X(tbx_show_render_resolution, BoolCell, false, "false", "Show the render resolution in the window title")            \
  X(tbx_show_frame_counter, BoolCell, false, "false", "Show the frame counter in the corner (F2 toggles it)")          \
  X(tbx_msaa_compatibility, BoolCell, false, "false",                                                                  \
    "Draw the game's 2x MSAA render targets with 4x MSAA, for GPUs or drivers whose native 2x MSAA misrenders "        \
    "(sets native_2x_msaa)")                                                                                           \
  X(tbx_graphics_adapter, StringCell, "", "",                                                                          \
    "Graphics card: the index d3d12_adapter (Windows) or vulkan_device (Linux) takes, empty for the first usable "     \
    "card (applied at start)")                                                                                         \
  X(tbx_player_1_name, StringCell, "Player 1", "Player 1", "Name shown for local player 1; save data is not affected") \
  X(tbx_player_2_name, StringCell, "Player 2", "Player 2", "Name shown for local player 2; save data is not affected") \
  X(tbx_player_3_name, StringCell, "Player 3", "Player 3", "Name shown for local player 3; save data is not affected") \
  X(tbx_player_4_name, StringCell, "Player 4", "Player 4", "Name shown for local player 4; save data is not affected") \
  X(tbx_online_enabled, BoolCell, false, "false",                                                                      \
    "Online play: friends and rooms of 2 to 4 players over the internet")                                              \
  X(tbx_online_name, StringCell, "Player", "Player",                                                                   \
    "Name other players see during online play (letters, digits, - and _)")                                            \
  X(tbx_online_ping_display, BoolCell, false, "false",                                                                 \
    "Shows the round trip to the other players during online play (F3 toggles it)")                                    \
  X(tbx_online_connection_test, StringCell, "", "",                                                                    \
    "UDP configuration of the last connection test finished with Online play on, written by the launcher; empty: "     \
    "none since Online play was turned on")                                                                            \
  X(tbx_launcher_x, Int32Cell, 0, "0", "Launcher window left edge, written by the launcher")                           \
  X(tbx_launcher_y, Int32Cell, 0, "0", "Launcher window top edge, written by the launcher")                            \
  X(tbx_launcher_width, Int32Cell, 0, "0", "Launcher window restored width, written by the launcher")                  \
  X(tbx_launcher_height, Int32Cell, 0, "0", "Launcher window restored height, written by the launcher")                \
  X(tbx_launcher_maximized, BoolCell, false, "false", "Launcher window was maximized when closed")                     \
  X(tbx_launcher_fullscreen, BoolCell, false, "false",                                                                 \
    "Launcher was left in its own F11 fullscreen, written by the launcher")

#define TBX_DECLARE_SETTING_STORAGE(key, cell, initial, default_text, description) \
  rex::cvar::cell& FLAGS_##key##_storage_();
TBX_SETTINGS_KEYS(TBX_DECLARE_SETTING_STORAGE)
#undef TBX_DECLARE_SETTING_STORAGE

// The session log's switch; registered beside the keys above so that the
// launcher can save it from the start. Its text is "false" exactly when off.
rex::cvar::BoolCell& FLAGS_detailed_logging_storage_();

namespace tbx {

// The keys the launcher shows, saves and resets (54 names), and the keys that
// act only at start (5 names); complete once static initialisation is over.
const std::vector<std::string>& LauncherOwnedKeys();
const std::vector<std::string>& StartOnlyKeys();
// Appends a name to LauncherOwnedKeys (no duplicate check).
void AddLauncherKey(std::string name);
// Drops every name AddLauncherKey appended (tests, between them).
void ResetLauncherKeysForTesting();

// --- Player settings file ---------------------------------------------------

// Loads the player's settings.toml into the registry at start (after the
// shipped configuration). A missing file changes nothing; an invalid one is
// set aside as settings.toml.invalid and the shipped values stand.
void LoadPlayerSettings(const std::filesystem::path& path);

// The text settings file every save goes through: the folder is made, an
// invalid file is set aside, a missing file is started with its header.
qvx::TextFileSettings CreatePlayerSettingsFile(const std::filesystem::path& path);

// A value as it is written to the file: string keys as TOML basic strings
// (every character TOML requires escaped), every other key unchanged.
std::string FormatSettingValue(std::string_view key, const std::string& value);

// Where an invalid settings file is set aside: the path with ".invalid" appended.
std::filesystem::path InvalidCopyPath(const std::filesystem::path& path);

}  // namespace tbx

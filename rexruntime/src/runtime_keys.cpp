// The runtime's own settings keys, registered by the registry when it is first
// used. This is the one table of them: name, cell type, default text,
// category, description.
//
// | key                                            | type   | default  | category |
// |------------------------------------------------|--------|----------|----------|
// | game_data_root                                 | string | ""       | Storage  |
// | user_data_root                                 | string | ""       | Storage  |
// | update_data_root                               | string | ""       | Storage  |
// | cache_root                                     | string | ""       | Storage  |
// | metadata_root                                  | string | ""       | Storage  |
// | log_file                                       | string | ""       | Logging  |
// | log_level                                      | string | "info"   | Logging  |
// | log_verbose                                    | bool   | "false"  | Logging  |
// | fullscreen                                     | bool   | "false"  | Display  |
// | monitor                                        | int    | "0"      | Display  |
// | window_width                                   | int    | "1280"   | Display  |
// | window_height                                  | int    | "720"    | Display  |
// | rexcrt_heap_size_mb                            | uint   | "256"    | Kernel   |
// | resolution_scale                               | int    | "1"      | GPU      |
// | d3d12_allow_variable_refresh_rate_and_tearing  | bool   | "false"  | GPU      |
// | swap_post_effect                               | string | "none"   | GPU      |
// | anisotropic_override                           | int    | "-1"     | GPU      |
// | native_2x_msaa                                 | bool   | "true"   | GPU      |
// | render_target_path_d3d12                       | string | ""       | GPU      |
// | d3d12_adapter                                  | int    | "-1"     | GPU      |
// | tbx_internal_render_scale                      | int    | "100"    | GPU      |
// | mnk_mode                                       | bool   | "true"   | Input    |
// | keybind_* (24 keys, REX_KEYBIND_KEYS)          | string | per key  | Input    |
// | user_language                                  | int    | "1"      | User     |
// | user_country                                   | int    | "103"    | User     |
// | local_player_1_name … local_player_4_name      | string | "Player N" | User   |
#include "cvar_registry.h"

namespace {

using namespace rex::cvar;

// Cells are never destroyed: a late reader during exit still finds them.
#define REX_RUNTIME_KEYS(X)                                                                                \
  X(game_data_root, StringCell, "", "Storage", "Folder holding the game's files")                          \
  X(user_data_root, StringCell, "", "Storage", "Folder for saves and user data; empty for the default")    \
  X(update_data_root, StringCell, "", "Storage", "Folder holding title updates")                           \
  X(cache_root, StringCell, "", "Storage", "Folder for caches; empty for the user data's cache")           \
  X(metadata_root, StringCell, "", "Storage", "Folder holding title metadata")                             \
  X(log_file, StringCell, "", "Logging", "Log file; empty lets the runtime name one")                      \
  X(log_level, StringCell, "info", "Logging", "Log level: trace, debug, info, warn, error, critical")      \
  X(log_verbose, BoolCell, "false", "Logging", "Log everything (info becomes trace)")                      \
  X(fullscreen, BoolCell, "false", "Display", "Borderless fullscreen window")                              \
  X(monitor, Int32Cell, "0", "Display", "Monitor of the window (1-based; below 1 for the primary)")        \
  X(window_width, Int32Cell, "1280", "Display", "Window width")                                            \
  X(window_height, Int32Cell, "720", "Display", "Window height")                                           \
  X(rexcrt_heap_size_mb, UInt32Cell, "256", "Kernel", "Size of the title's C-runtime heap in MiB")         \
  X(resolution_scale, Int32Cell, "1", "GPU", "Render at this multiple of 1280x720")                        \
  X(d3d12_allow_variable_refresh_rate_and_tearing, BoolCell, "false", "GPU",                               \
    "Present without waiting for vertical sync (tearing allowed)")                                         \
  X(swap_post_effect, StringCell, "none", "GPU", "Post effect on present: none, fxaa, fxaa_extreme")       \
  X(anisotropic_override, Int32Cell, "-1", "GPU", "Anisotropic filtering: -1 game, 0 off, 2-5 2x-16x")     \
  X(native_2x_msaa, BoolCell, "true", "GPU", "Draw 2x MSAA render targets natively")                       \
  X(render_target_path_d3d12, StringCell, "", "GPU", "Render target path; empty for the default")          \
  X(d3d12_adapter, Int32Cell, "-1", "GPU", "Graphics adapter index; -1 automatic, -2 software")            \
  X(tbx_internal_render_scale, Int32Cell, "100", "GPU", "Internal render scale in percent: 100, 75 or 50") \
  X(mnk_mode, BoolCell, "true", "Input", "Keyboard controls for gameplay")                                 \
  X(user_language, Int32Cell, "1", "User", "Console language number")                                      \
  X(user_country, Int32Cell, "103", "User", "Console country number")                                      \
  X(local_player_1_name, StringCell, "Player 1", "User", "Name of local player 1")                         \
  X(local_player_2_name, StringCell, "Player 2", "User", "Name of local player 2")                         \
  X(local_player_3_name, StringCell, "Player 3", "User", "Name of local player 3")                         \
  X(local_player_4_name, StringCell, "Player 4", "User", "Name of local player 4")

template <typename Cell>
Cell* NewCell(const char* default_text) {
  auto* cell = new Cell();
  FlagEntry probe;
  BindCell(probe, *cell);
  probe.parse(default_text);
  return cell;
}

template <typename Cell>
void Add(rex::cvar::detail::Registry& registry, const char* name, Cell& cell, const char* default_text,
         const char* category, const char* description) {
  FlagEntry entry;
  entry.name = name;
  entry.category = category;
  entry.description = description;
  entry.default_text = default_text;
  BindCell(entry, cell);
  registry.Register(std::move(entry));
}

}  // namespace

#define REX_DEFINE_STORAGE(key, Cell, default_text, category, description) \
  rex::cvar::Cell& FLAGS_##key##_storage_() {                              \
    static rex::cvar::Cell* cell = NewCell<rex::cvar::Cell>(default_text); \
    return *cell;                                                          \
  }
REX_RUNTIME_KEYS(REX_DEFINE_STORAGE)
#undef REX_DEFINE_STORAGE

#define REX_DEFINE_KEYBIND_STORAGE(key, default_text)                                  \
  rex::cvar::StringCell& FLAGS_##key##_storage_() {                                    \
    static rex::cvar::StringCell* cell = NewCell<rex::cvar::StringCell>(default_text); \
    return *cell;                                                                      \
  }
REX_KEYBIND_KEYS(REX_DEFINE_KEYBIND_STORAGE)
#undef REX_DEFINE_KEYBIND_STORAGE

namespace rex::cvar::detail {

void RegisterRuntimeKeys(Registry& registry) {
#define REX_ADD_KEY(key, Cell, default_text, category, description) \
  Add(registry, #key, FLAGS_##key##_storage_(), default_text, category, description);
  REX_RUNTIME_KEYS(REX_ADD_KEY)
#undef REX_ADD_KEY
#define REX_ADD_KEYBIND(key, default_text) \
  Add(registry, #key, FLAGS_##key##_storage_(), default_text, "Input", "Keyboard binding (keys joined by ,)");
  REX_KEYBIND_KEYS(REX_ADD_KEYBIND)
#undef REX_ADD_KEYBIND
}

}  // namespace rex::cvar::detail

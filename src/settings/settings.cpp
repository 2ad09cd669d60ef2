/*
 * Owns the settings keys and the rules for the player's settings file. One macro list is expanded
 * twice, first into a storage accessor per key and then into its registration, which a single
 * SettingsKeys object performs during static initialisation and undoes at exit. That object also
 * holds the launcher-owned and start-only lists handed out by reference. Loading and saving both
 * check that the file is valid TOML and move a broken one aside before using it.
 */
#include "settings/settings.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <toml++/toml.h>

#include "rex/logging.h"
#include "settings/setting_flags.h"
#include "platform/core_log.h"

// --- Settings keys: storage ---------------------------------------------------
// Never destroyed: guest threads may still read a key while the process ends.
#define TBX_DEFINE_SETTING_STORAGE(key, cell, initial, default_text, description) \
  rex::cvar::cell& FLAGS_##key##_storage_() {                                     \
    static auto* storage = new rex::cvar::cell(initial);                          \
    return *storage;                                                              \
  }
// Each accessor makes its cell on the first call, so a key can be read from another unit's static
// initialiser whatever the order.
TBX_SETTINGS_KEYS(TBX_DEFINE_SETTING_STORAGE)
#undef TBX_DEFINE_SETTING_STORAGE

rex::cvar::BoolCell& FLAGS_detailed_logging_storage_() {
  // Starts true to agree with the default text "true" given at registration.
  static auto* storage = new rex::cvar::BoolCell(true);
  return *storage;
}

namespace tbx {
namespace {

// --- Settings keys: registration ------------------------------------------------

template <typename Cell>
SettingFlagSpec KeySpec(const char* name, Cell& cell, const char* default_text, const char* description) {
  // The spec is bound to the cell itself, so the cell has to outlive the registration; the storage
  // accessors never free theirs.
  SettingFlagSpec spec;
  spec.name = name;
  rex::cvar::BindCell(spec, cell);
  spec.category = "Tumbo Racers";
  spec.description = description;
  spec.on_change = [](std::string_view) {};
  // Every key made here is live for the registry, tbx_graphics_adapter included; that a key acts
  // only at start is recorded in the start_only list alone.
  spec.lifecycle = rex::cvar::Lifecycle::kLive;
  spec.default_text = default_text;
  return spec;
}

// Everything registration made; torn down at exit in reverse order: the lists,
// then the keys from the last registered back to the first (a refused key
// holds no name and is skipped).
struct SettingsKeys {
  std::vector<rex::cvar::FlagRegistrar> handles;
  std::vector<std::string> launcher_owned;
  size_t built_in_launcher_owned = 0;  // the names registration gave, before any AddLauncherKey
  std::vector<std::string> start_only;

  SettingsKeys();
  SettingsKeys(const SettingsKeys&) = delete;
  SettingsKeys& operator=(const SettingsKeys&) = delete;
  ~SettingsKeys() {
    start_only.clear();
    launcher_owned.clear();
    while (!handles.empty()) handles.pop_back();
  }
};

void Register(SettingsKeys& keys, SettingFlagSpec&& spec) {
  // A refused key still adds a handle, with an empty name, so the handles stay in registration
  // order.
  keys.handles.emplace_back(RegisterSettingFlag(std::move(spec)));
}

SettingsKeys::SettingsKeys() {
  SettingsKeys& k = *this;
#define TBX_REGISTER_SETTING(key, cell, initial, default_text, description) \
  Register(k, KeySpec(#key, FLAGS_##key##_storage_(), default_text, description));
  // The cells must exist before they are bound; calling each accessor here creates them on demand.
  TBX_SETTINGS_KEYS(TBX_REGISTER_SETTING)
#undef TBX_REGISTER_SETTING

  k.launcher_owned = {"tbx_launcher",
                      "fullscreen",
                      "window_width",
                      "window_height",
                      "monitor",
                      "d3d12_allow_variable_refresh_rate_and_tearing",
                      "tbx_graphics_adapter",
                      "resolution_scale",
                      "tbx_internal_render_scale",
                      "swap_post_effect",
                      "tbx_msaa_compatibility",
                      "anisotropic_override",
                      "tbx_frame_rate",
                      "tbx_skip_intro",
                      "tbx_unlock_secret_characters",
                      "tbx_unlock_race_tracks",
                      "tbx_show_fps",
                      "tbx_show_render_resolution",
                      "tbx_show_frame_counter",
                      "tbx_language",
                      "detailed_logging",
                      "mnk_mode",
                      "tbx_player_1_name",
                      "tbx_player_2_name",
                      "tbx_player_3_name",
                      "tbx_player_4_name",
                      "tbx_online_enabled",
                      "tbx_online_name",
                      "tbx_online_ping_display",
                      "tbx_online_connection_test"};
  // Key bindings are registered elsewhere, so only their names are listed; GameSettings::Bind
  // copes with names that have no flag yet.
  for (const char* bind : {"keybind_right_trigger",
                           "keybind_left_trigger",
                           "keybind_lstick_left",
                           "keybind_lstick_right",
                           "keybind_lstick_up",
                           "keybind_lstick_down",
                           "keybind_a",
                           "keybind_b",
                           "keybind_x",
                           "keybind_y",
                           "keybind_left_shoulder",
                           "keybind_right_shoulder",
                           "keybind_back",
                           "keybind_start",
                           "keybind_dpad_up",
                           "keybind_dpad_down",
                           "keybind_dpad_left",
                           "keybind_dpad_right",
                           "keybind_rstick_up",
                           "keybind_rstick_down",
                           "keybind_rstick_left",
                           "keybind_rstick_right",
                           "keybind_lstick_press",
                           "keybind_rstick_press"}) {
    k.launcher_owned.emplace_back(bind);
  }
  // 30 names above and 24 bindings make 54. ResetLauncherKeysForTesting cuts the list back to this
  // length, so a built-in name has to be added before this line.
  k.built_in_launcher_owned = k.launcher_owned.size();
  // Each of these is launcher-owned too; otherwise GameSettings would hold no value for it, and
  // the restart check would compare the snapshot with empty text.
  k.start_only = {"window_width", "window_height", "monitor", "d3d12_allow_variable_refresh_rate_and_tearing",
                  "tbx_graphics_adapter"};

  // The session log's switch: its own area reads it by name.
  Register(k, KeySpec("detailed_logging", FLAGS_detailed_logging_storage_(), "true",
                      "Keep logs for normal sessions (crash logs are always preserved)"));
  // Applies to the last handle, so it has to stay right after the registration of
  // detailed_logging.
  k.handles.back().allowed({"true", "false"});
}

SettingsKeys& RegisterSettingsKeys() {
  // Built on the first call from anywhere, so AddLauncherKey works from another unit's static
  // initialiser and finds the built-in names already in place.
  static SettingsKeys keys;
  return keys;
}

// The keys exist from static initialisation on.
[[maybe_unused]] const SettingsKeys& registered_at_start = RegisterSettingsKeys();

// --- Player settings file -------------------------------------------------------

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// TOML basic string: quote, backslash and every control character but none
// other escaped, so any text stays one valid line.
std::string TomlBasicString(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (const char ch : value) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass the control
    // character test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// The parser's reason when the text is not valid TOML; empty when it is.
std::string TomlError(std::string_view text) {
#if TOML_EXCEPTIONS
  // The library throws on bad input in this build mode; in the other it returns a result that
  // tests false. Both give the same reason text.
  try {
    (void)toml::parse(text);
    return {};
  } catch (const toml::parse_error& error) {
    return std::string(error.description()) + " at line " + std::to_string(error.source().begin.line);
  }
#else
  const toml::parse_result result = toml::parse(text);
  if (result) return {};
  return std::string(result.error().description()) + " at line " + std::to_string(result.error().source().begin.line);
#endif
}

// True only when the file was invalid and has been moved. A missing, unreadable or valid file
// gives false, and so does a failed move.
bool MoveAsideIfInvalid(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Closed before the rename below, since Windows can refuse to rename a file that is still open.
  in.close();
  std::string_view body(text);
  // The mark is skipped for this check only; the file keeps it.
  if (body.substr(0, kByteOrderMark.size()) == kByteOrderMark) body.remove_prefix(kByteOrderMark.size());

  const std::string reason = TomlError(body);
  if (reason.empty()) return false;

  const std::filesystem::path copy = InvalidCopyPath(path);
  // An earlier copy is dropped, so only the latest invalid file is kept. The rename overwrites
  // this call's error code, so its own outcome alone decides.
  std::filesystem::remove(copy, ec);
  std::filesystem::rename(path, copy, ec);
  if (ec) {
    REX_LOG(CoreLogCategory(), err, "{} is not valid TOML ({}) and could not be set aside: {}", path.string(), reason,
            ec.message());
    return false;
  }
  REX_LOG(CoreLogCategory(), warn, "{} is not valid TOML ({}); kept as {} and started a new one", path.string(), reason,
          copy.string());
  return true;
}

}  // namespace

// A reference to the live list: AddLauncherKey may reallocate it, so do not add names while
// iterating.
const std::vector<std::string>& LauncherOwnedKeys() { return RegisterSettingsKeys().launcher_owned; }

const std::vector<std::string>& StartOnlyKeys() { return RegisterSettingsKeys().start_only; }

void AddLauncherKey(std::string name) { RegisterSettingsKeys().launcher_owned.push_back(std::move(name)); }

void ResetLauncherKeysForTesting() {
  SettingsKeys& keys = RegisterSettingsKeys();
  keys.launcher_owned.resize(keys.built_in_launcher_owned);
}

void LoadPlayerSettings(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return;
  // Once moved aside there is nothing left to load, and the registry stays as it was.
  if (MoveAsideIfInvalid(path)) return;
  rex::cvar::LoadConfig(path);
  REX_LOG(CoreLogCategory(), info, "Player settings: {}", path.string());
}

// The caller gets the file loaded but not saved, and has to call Set and then Save, as
// WritePlayerSettings does.
qvx::TextFileSettings CreatePlayerSettingsFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // Has to come before the existence test, so that a file just moved aside counts as missing and a
  // new one is started.
  MoveAsideIfInvalid(path);
  ec.clear();
  if (!std::filesystem::exists(path, ec) || ec) {
    // The block's end closes the stream, so the header is on disk before Load reads the file.
    std::ofstream out(path);
    out << "# Tumbo Racers player settings, written by the launcher.\n"
        << "# Loaded after tumbo_racers.toml. Remove a line to use the shipped value.\n";
  }
  qvx::TextFileSettings file(path.string());
  file.Load();
  return file;
}

std::string FormatSettingValue(std::string_view key, const std::string& value) {
  const auto info = rex::cvar::GetFlagInfo(key);
  // For tbx_language, en-US is written as "en-US" with quotes, while a boolean's true stays bare.
  // An unregistered key has no known type and its value passes through unchanged.
  if (info && info->type == rex::cvar::FlagType::kString) return TomlBasicString(value);
  return value;
}

std::filesystem::path InvalidCopyPath(const std::filesystem::path& path) {
  return std::filesystem::path(path.native() + ".invalid");
}

}  // namespace tbx

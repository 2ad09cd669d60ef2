// Flag registry: every setting of the program is a named key that travels as
// text. Values live in storage cells that are safe to read from any thread.
//
// Layering of a key's value, lowest first: its default, the shipped
// configuration file, the player's file (loaded later), the command line.
// A value given on the command line survives every later LoadConfig.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rex::cvar {

// Type code of a key, as stored in FlagEntry::type.
enum class FlagType : int32_t {
  kBool = 0,
  kInt = 1,   // signed 32-bit
  kUInt = 2,  // unsigned 32-bit
  kString = 6,
};

// What a change of the key means for a running program. Informational: the
// registry accepts changes under either value; editors show restart hints.
enum class Lifecycle : int32_t {
  kRequiresRestart = 0,  // read once at start
  kLive = 1,             // followed while the program runs
};

// The record handed to RegisterFlag (by value).
struct FlagEntry {
  std::string name;
  FlagType type = FlagType::kString;
  std::string category;
  std::string description;
  // Text in; false rejects the text and leaves the value unchanged.
  std::function<bool(std::string_view)> parse;
  // Current value as text.
  std::function<std::string()> format;
  // Runs with the new text after an accepted set changed the value.
  std::function<void(std::string_view)> on_change;
  Lifecycle lifecycle = Lifecycle::kLive;
  // Bounds an editor may show; the registry does not enforce them.
  std::optional<double> min_value;
  std::optional<double> max_value;
  // Values an editor may offer; the parse callback stays the only judge.
  std::vector<std::string> allowed;
  // Runs after ResetToDefault put the default text back.
  std::function<void()> on_reset;
  std::string default_text;
  // Left out of editor listings.
  uint8_t hidden = 0;
  // Reserved bits, kept with the entry.
  uint32_t flags = 0;
};

// ---------------------------------------------------------------------------
// Storage cells. Bool and integer cells are atomics; a text cell keeps its
// string beside a mutex, so readers on guest threads never see a torn value.

template <typename T>
class AtomicCell {
 public:
  constexpr explicit AtomicCell(T initial = T{}) noexcept : value_(initial) {}
  AtomicCell(const AtomicCell&) = delete;
  AtomicCell& operator=(const AtomicCell&) = delete;

  T load() const noexcept { return value_.load(std::memory_order_acquire); }
  void store(T v) noexcept { value_.store(v, std::memory_order_release); }
  operator T() const noexcept { return load(); }
  AtomicCell& operator=(T v) noexcept {
    store(v);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

using BoolCell = AtomicCell<bool>;
using Int32Cell = AtomicCell<int32_t>;
using UInt32Cell = AtomicCell<uint32_t>;

class StringCell {
 public:
  explicit StringCell(std::string initial = {}) : value_(std::move(initial)) {}
  StringCell(const StringCell&) = delete;
  StringCell& operator=(const StringCell&) = delete;

  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return value_.empty();
  }
  operator std::string() const { return get(); }
  StringCell& operator=(std::string v) {
    set(std::move(v));
    return *this;
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// ---------------------------------------------------------------------------
// Text rules shared by every key of a type.

// "1", "yes" and "true" (exact, lower case) are true; every other text false.
bool ParseBoolText(std::string_view text) noexcept;
// Optional '-', then decimal digits up to the first other character (the rest
// is ignored). No digit, a '+', a leading blank or a value outside the range:
// none.
std::optional<int32_t> ParseInt32Text(std::string_view text) noexcept;
// Decimal digits up to the first other character; no sign accepted.
std::optional<uint32_t> ParseUInt32Text(std::string_view text) noexcept;
inline std::string FormatBoolText(bool v) { return v ? "true" : "false"; }

// Fill an entry's type, parse and format callbacks from a cell. The cell must
// outlive the registration.
void BindCell(FlagEntry& entry, BoolCell& cell);
void BindCell(FlagEntry& entry, Int32Cell& cell);
void BindCell(FlagEntry& entry, UInt32Cell& cell);
void BindCell(FlagEntry& entry, StringCell& cell);

// ---------------------------------------------------------------------------
// Registry operations. All are thread-safe.

// Takes "--name=value" flags ("--name" alone means "--name=true"; "--" ends
// the flags) and returns the other arguments in order, without the program
// path (argv[0]). A flag for a key not registered yet is kept and applied
// when that key registers.
std::vector<std::string> Init(int argc, const char* const* argv);
// Called once after Init: ends the command-line phase and reports flags that
// named no key. Reads no environment variable.
void ApplyEnvironment();

// The key's identifier, or none when the name is empty, already registered,
// or the entry lacks its parse or format callback.
std::optional<uint64_t> RegisterFlag(FlagEntry entry);
// Removes the key; false when it was not registered. Never throws.
bool UnregisterFlag(std::string_view name) noexcept;

// Current value as text; empty for an unknown key.
std::string GetFlagByName(std::string_view name);
// True when the key exists and its parse rule accepted the text.
bool SetFlagByName(std::string_view name, std::string_view text);
// As SetFlagByName, and the value then outranks every later LoadConfig.
bool SetFlagFromCommandLine(std::string_view name, std::string_view text);
// A copy of the registered entry, or none.
std::optional<FlagEntry> GetFlagInfo(std::string_view name);
// Puts the default text back (through the parse rule); false when unknown.
bool ResetToDefault(std::string_view name);
// Names of the registered keys, sorted.
std::vector<std::string> ListFlags();

// Sets every registered key the TOML file names: top-level keys and keys of
// top-level tables (the table name is a section and is ignored); the table
// "log_levels" belongs to logging. Keys set from the command line keep their
// value; unknown keys and rejected values are skipped. False when the file
// cannot be read or is not valid TOML (nothing is set then).
bool LoadConfig(const std::filesystem::path& path);

using ChangeCallback = std::function<void(std::string_view key, std::string_view new_text)>;
// Runs the callback after each accepted set that changed the key's text, on
// the setting thread and outside the registry's locks. Works for keys that
// register later too. Returns an id for UnregisterChangeCallback.
uint64_t RegisterChangeCallback(std::string_view name, ChangeCallback callback);
void UnregisterChangeCallback(uint64_t id) noexcept;

// Owns one key's registration: destroying it unregisters the key (release()
// gives that up). Edits reach the registered entry by name.
class FlagRegistrar {
 public:
  FlagRegistrar() = default;
  explicit FlagRegistrar(std::string name) : name_(std::move(name)) {}
  FlagRegistrar(FlagRegistrar&& other) noexcept : name_(std::exchange(other.name_, {})) {}
  FlagRegistrar& operator=(FlagRegistrar&& other) noexcept;
  FlagRegistrar(const FlagRegistrar&) = delete;
  FlagRegistrar& operator=(const FlagRegistrar&) = delete;
  ~FlagRegistrar();

  const std::string& name() const noexcept { return name_; }
  explicit operator bool() const noexcept { return !name_.empty(); }

  FlagRegistrar& lifecycle(Lifecycle value);
  FlagRegistrar& allowed(std::vector<std::string> values);
  // Applies an edit to the registered entry; false when no entry is held.
  // The edit must not change the name.
  bool apply_(const std::function<void(FlagEntry&)>& edit);
  // Stops owning the key (it stays registered); returns its name.
  std::string release() noexcept { return std::exchange(name_, {}); }

 private:
  std::string name_;
};

}  // namespace rex::cvar

// ---------------------------------------------------------------------------
// Storage of the runtime's own keys (one cell per key; the registry registers
// the keys itself before anything else can use it).
rex::cvar::StringCell& FLAGS_game_data_root_storage_();
rex::cvar::StringCell& FLAGS_user_data_root_storage_();
rex::cvar::StringCell& FLAGS_update_data_root_storage_();
rex::cvar::StringCell& FLAGS_cache_root_storage_();
rex::cvar::StringCell& FLAGS_metadata_root_storage_();
rex::cvar::StringCell& FLAGS_log_file_storage_();
rex::cvar::StringCell& FLAGS_log_level_storage_();
rex::cvar::BoolCell& FLAGS_log_verbose_storage_();
rex::cvar::BoolCell& FLAGS_fullscreen_storage_();
rex::cvar::Int32Cell& FLAGS_monitor_storage_();
rex::cvar::Int32Cell& FLAGS_window_width_storage_();
rex::cvar::Int32Cell& FLAGS_window_height_storage_();
rex::cvar::UInt32Cell& FLAGS_rexcrt_heap_size_mb_storage_();
rex::cvar::Int32Cell& FLAGS_resolution_scale_storage_();
rex::cvar::BoolCell& FLAGS_d3d12_allow_variable_refresh_rate_and_tearing_storage_();
rex::cvar::StringCell& FLAGS_swap_post_effect_storage_();
rex::cvar::Int32Cell& FLAGS_anisotropic_override_storage_();
rex::cvar::BoolCell& FLAGS_native_2x_msaa_storage_();
rex::cvar::StringCell& FLAGS_render_target_path_d3d12_storage_();
rex::cvar::Int32Cell& FLAGS_d3d12_adapter_storage_();
rex::cvar::BoolCell& FLAGS_mnk_mode_storage_();
rex::cvar::Int32Cell& FLAGS_user_language_storage_();
rex::cvar::Int32Cell& FLAGS_user_country_storage_();
rex::cvar::StringCell& FLAGS_local_player_1_name_storage_();
rex::cvar::StringCell& FLAGS_local_player_2_name_storage_();
rex::cvar::StringCell& FLAGS_local_player_3_name_storage_();
rex::cvar::StringCell& FLAGS_local_player_4_name_storage_();
rex::cvar::Int32Cell& FLAGS_tbx_internal_render_scale_storage_();

// The 24 keyboard bindings (text keys keybind_<input>), with their defaults.
#define REX_KEYBIND_KEYS(X)            \
  X(keybind_right_trigger, "W")        \
  X(keybind_left_trigger, "S")         \
  X(keybind_lstick_left, "A,Left")     \
  X(keybind_lstick_right, "D,Right")   \
  X(keybind_lstick_up, "Up")           \
  X(keybind_lstick_down, "Down")       \
  X(keybind_a, "Space")                \
  X(keybind_b, "E,Backspace")          \
  X(keybind_x, "Q")                    \
  X(keybind_y, "C")                    \
  X(keybind_left_shoulder, "Z")        \
  X(keybind_right_shoulder, "R")       \
  X(keybind_back, "Tab")               \
  X(keybind_start, "Return,P")         \
  X(keybind_dpad_up, "Shift+Up")       \
  X(keybind_dpad_down, "Shift+Down")   \
  X(keybind_dpad_left, "Shift+Left")   \
  X(keybind_dpad_right, "Shift+Right") \
  X(keybind_rstick_up, "I")            \
  X(keybind_rstick_down, "K")          \
  X(keybind_rstick_left, "J")          \
  X(keybind_rstick_right, "L")         \
  X(keybind_lstick_press, "V")         \
  X(keybind_rstick_press, "M")

#define REX_DECLARE_KEYBIND_STORAGE(key, default_text) rex::cvar::StringCell& FLAGS_##key##_storage_();
REX_KEYBIND_KEYS(REX_DECLARE_KEYBIND_STORAGE)
#undef REX_DECLARE_KEYBIND_STORAGE

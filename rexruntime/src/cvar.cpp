/*
 * Keeps named settings in one process-wide registry and feeds them from the command line, TOML
 * files and code, as text that each entry's own parse function turns into a value. These writes
 * meet in Registry::Set, which finds the slot under the registry lock, parses under the slot's own
 * lock and runs change callbacks with both released. A command-line value outranks config values,
 * and one whose key is not registered yet waits in a pending map until Register takes it.
 * FlagRegistrar ties a key's registration to an object's lifetime.
 */
#include "rex/cvar.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "cvar_registry.h"
#include "rex/logging.h"

namespace rex::cvar {
namespace detail {

Registry& Registry::Get() {
  static Registry* registry = [] {
    auto* r = new Registry();
    // Gets the object passed in, because a call to Get() from here would re-enter the static's own
    // initialisation.
    RegisterRuntimeKeys(*r);
    return r;
  }();
  return *registry;
}

// Hands out shared ownership, so the caller can go on using the slot once the lock is gone, even
// if Unregister erases it meanwhile.
std::shared_ptr<Registry::Slot> Registry::Find(std::string_view name) {
  std::shared_lock lock(mutex_);
  auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : it->second;
}

// Refuses an entry without a name, parse or format function, and a name already taken; in that
// case the earlier registration stays as it was.
std::optional<uint64_t> Registry::Register(FlagEntry entry) {
  if (entry.name.empty() || !entry.parse || !entry.format) return std::nullopt;
  std::string name = entry.name;
  uint64_t id = 0;
  std::optional<std::string> pending;
  {
    std::unique_lock lock(mutex_);
    if (slots_.count(name) != 0) return std::nullopt;
    auto slot = std::make_shared<Slot>();
    slot->entry = std::move(entry);
    slots_.emplace(name, std::move(slot));
    id = next_id_++;
    // The command line may have named this key before it existed. The text is taken out of the
    // map, so it is applied once.
    if (auto it = pending_.find(name); it != pending_.end()) {
      pending = std::move(it->second);
      pending_.erase(it);
    }
  }
  // Has to follow the locked block, since Set takes the same non-recursive mutex through Find. If
  // the value is refused, the key stays registered with the value it had.
  if (pending && Set(name, *pending, Origin::kCommandLine) == SetResult::kRejected) {
    std::fprintf(stderr, "Flag --%s refused the value \"%s\"\n", name.c_str(), pending->c_str());
  }
  return id;
}

// Drops only the map's reference; a call that already holds the slot finishes on it. Change
// callbacks for the name stay and work again if it is registered anew.
bool Registry::Unregister(std::string_view name) {
  std::unique_lock lock(mutex_);
  auto it = slots_.find(name);
  if (it == slots_.end()) return false;
  slots_.erase(it);
  return true;
}

// Compares the formatted value before and after parsing, so callbacks run only on a real change.
// For an int cell holding 5, the text "05" is accepted but notifies nobody.
SetResult Registry::Set(std::string_view name, std::string_view text, Origin origin) {
  auto slot = Find(name);
  if (!slot) return SetResult::kUnknown;
  std::string before;
  std::string after;
  std::function<void(std::string_view)> on_change;
  {
    std::lock_guard lock(slot->mutex);
    // Only config yields to the command line. Code may replace the value, but the mark stays set,
    // so config is still kept out until Reset.
    if (origin == Origin::kConfig && slot->from_command_line) return SetResult::kKeptCommandLine;
    before = slot->entry.format();
    if (!slot->entry.parse(text)) return SetResult::kRejected;
    after = slot->entry.format();
    // Reached only after a successful parse, so a refused command-line value does not shut out
    // config.
    if (origin == Origin::kCommandLine) slot->from_command_line = true;
    if (before != after) on_change = slot->entry.on_change;
  }
  // Runs with the slot unlocked, because a callback that reads or sets this same key would
  // otherwise deadlock. The entry's own on_change comes before the subscribers, and both get the
  // formatted value, not the text passed in.
  if (before != after) {
    if (on_change) on_change(after);
    Notify(std::string(name), after);
  }
  return SetResult::kAccepted;
}

std::optional<std::string> Registry::Get(std::string_view name) {
  auto slot = Find(name);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  return slot->entry.format();
}

// Copies the whole entry under its lock. For an entry made by BindCell, the copied parse and
// format functions still act on the live cell.
std::optional<FlagEntry> Registry::Info(std::string_view name) {
  auto slot = Find(name);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  return slot->entry;
}

// Goes back to the default by parsing its text again, and lifts the command-line mark so that
// config can set the key once more. on_reset runs even if the value was already the default, and
// before the change callbacks.
bool Registry::Reset(std::string_view name) {
  auto slot = Find(name);
  if (!slot) return false;
  std::string before;
  std::string after;
  std::function<void(std::string_view)> on_change;
  std::function<void()> on_reset;
  {
    std::lock_guard lock(slot->mutex);
    before = slot->entry.format();
    slot->entry.parse(slot->entry.default_text);
    after = slot->entry.format();
    slot->from_command_line = false;
    if (before != after) on_change = slot->entry.on_change;
    on_reset = slot->entry.on_reset;
  }
  if (on_reset) on_reset();
  if (before != after) {
    if (on_change) on_change(after);
    Notify(std::string(name), after);
  }
  return true;
}

// Runs the edit under the slot lock, so it must not call back into the registry for the same key.
bool Registry::Edit(std::string_view name, const std::function<void(FlagEntry&)>& edit) {
  auto slot = Find(name);
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  // The name is put back after the edit, since it must go on matching the key the slot is stored
  // under.
  std::string kept = slot->entry.name;
  edit(slot->entry);
  slot->entry.name = std::move(kept);
  return true;
}

std::vector<std::string> Registry::Names() {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  names.reserve(slots_.size());
  for (const auto& [name, slot] : slots_) names.push_back(name);
  return names;
}

// A flag given twice before its key exists keeps only the later text.
void Registry::KeepPending(std::string_view name, std::string_view text) {
  std::unique_lock lock(mutex_);
  pending_.insert_or_assign(std::string(name), std::string(text));
}

std::vector<std::string> Registry::PendingNames() {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, text] : pending_) names.push_back(name);
  return names;
}

// The name is not looked up, so a subscription may come before the key it watches.
uint64_t Registry::AddCallback(std::string_view name, ChangeCallback callback) {
  std::lock_guard lock(callback_mutex_);
  uint64_t id = next_callback_id_++;
  callbacks_.push_back({id, std::string(name), std::move(callback)});
  return id;
}

void Registry::RemoveCallback(uint64_t id) {
  std::lock_guard lock(callback_mutex_);
  std::erase_if(callbacks_, [id](const CallbackRecord& r) { return r.id == id; });
}

// Collects the matching callbacks under the lock and calls them after it, so a callback may add or
// remove subscriptions. One removed in the meantime can still receive this call.
void Registry::Notify(const std::string& name, const std::string& text) {
  std::vector<ChangeCallback> run;
  {
    std::lock_guard lock(callback_mutex_);
    for (const auto& r : callbacks_) {
      if (r.name == name && r.callback) run.push_back(r.callback);
    }
  }
  for (auto& callback : run) callback(name, text);
}

}  // namespace detail

namespace {

detail::Registry& Reg() { return detail::Registry::Get(); }

LogCategoryId CoreCategory() {
  static const LogCategoryId id = RegisterLogCategory("core");
  return id;
}

// A TOML value as the text a key's parse rule reads; none for arrays, tables
// and dates.
std::optional<std::string> TomlValueText(const toml::node& node) {
  // Each as_ call gives null unless the node has that very type, so the order of the tests does
  // not matter.
  if (auto s = node.as_string()) return s->get();
  if (auto b = node.as_boolean()) return FormatBoolText(b->get());
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto f = node.as_floating_point()) return fmt::format("{}", f->get());
  return std::nullopt;
}

// A numeric cell: a refused text leaves the value as it was.
template <typename T>
void BindNumber(FlagEntry& entry, AtomicCell<T>& cell, FlagType type,
                std::optional<T> (*parse)(std::string_view) noexcept) {
  entry.type = type;
  // Both functions hold the cell by reference, so it must outlive the entry and the copies made of
  // it.
  entry.parse = [&cell, parse](std::string_view t) {
    auto v = parse(t);
    if (v) cell.store(*v);
    return v.has_value();
  };
  entry.format = [&cell] { return std::to_string(cell.load()); };
}

}  // namespace

// The match is exact and case-sensitive; other text, "True" and "on" included, means false.
bool ParseBoolText(std::string_view text) noexcept { return text == "1" || text == "yes" || text == "true"; }

// Reads an optional minus and the digits behind it, and stops at the first other character.
// Without a digit, as in "-" or "+5", there is no value.
std::optional<int32_t> ParseInt32Text(std::string_view text) noexcept {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  size_t first_digit = i;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    // Past the range once either bound is exceeded; stop before overflowing.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
    ++i;
  }
  if (i == first_digit) return std::nullopt;
  if (negative) value = -value;
  // The loop lets 2147483648 through because its negation is the smallest int32. Without the minus
  // sign it is refused here, while 2147483649 is already refused in the loop.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// A sign stops the loop at index 0 and so gives no value. As each step starts from at most
// 4294967295, the next one reaches at most 42949672959, which is far from overflowing 64 bits.
std::optional<uint32_t> ParseUInt32Text(std::string_view text) noexcept {
  size_t i = 0;
  uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

void BindCell(FlagEntry& entry, BoolCell& cell) {
  entry.type = FlagType::kBool;
  entry.parse = [&cell](std::string_view t) {
    cell.store(ParseBoolText(t));
    // A bool never refuses a text, so an unrecognised one switches it off instead of being
    // reported.
    return true;
  };
  entry.format = [&cell] { return FormatBoolText(cell.load()); };
}

void BindCell(FlagEntry& entry, Int32Cell& cell) { BindNumber(entry, cell, FlagType::kInt, ParseInt32Text); }

void BindCell(FlagEntry& entry, UInt32Cell& cell) { BindNumber(entry, cell, FlagType::kUInt, ParseUInt32Text); }

void BindCell(FlagEntry& entry, StringCell& cell) {
  entry.type = FlagType::kString;
  // Any text is taken, the empty one too, so "--name=" clears a string.
  entry.parse = [&cell](std::string_view t) {
    cell.set(std::string(t));
    return true;
  };
  entry.format = [&cell] { return cell.get(); };
}

// Returns the arguments that are not flags, in order and without argv[0]. A value must be joined
// with '=': in "--width 640" the flag gets the text "true" and 640 is returned as an ordinary
// argument.
std::vector<std::string> Init(int argc, const char* const* argv) {
  std::vector<std::string> rest;
  bool flags_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (flags_done || arg.size() <= 2 || !arg.starts_with("--")) {
      // The first lone "--" is dropped and ends the flags; whatever follows is returned as it
      // stands, leading dashes included.
      if (!flags_done && arg == "--") {
        flags_done = true;
        continue;
      }
      rest.emplace_back(arg);
      continue;
    }
    std::string_view body = arg.substr(2);
    std::string_view name = body;
    std::string_view text = "true";
    // Only the first '=' splits, so "--a=b=c" gives a the text "b=c".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      text = body.substr(eq + 1);
    }
    if (name.empty()) {
      rest.emplace_back(arg);
      continue;
    }
    switch (Reg().Set(name, text, detail::Origin::kCommandLine)) {
      case detail::SetResult::kUnknown:
        // The key may be registered later, and Register then applies this text.
        Reg().KeepPending(name, text);
        break;
      case detail::SetResult::kRejected:
        std::fprintf(stderr, "Flag --%.*s refused the value \"%.*s\"\n", static_cast<int>(name.size()), name.data(),
                     static_cast<int>(text.size()), text.data());
        break;
      default:
        break;
    }
  }
  return rest;
}

// Reports the command-line flags that no key has claimed so far. Call it once the keys are
// registered: a later one would be reported as unknown, although its value stays pending and still
// takes effect.
void ApplyEnvironment() {
  for (const auto& name : Reg().PendingNames()) {
    std::fprintf(stderr, "Unknown flag --%s\n", name.c_str());
  }
}

std::optional<uint64_t> RegisterFlag(FlagEntry entry) { return Reg().Register(std::move(entry)); }

// Swallows exceptions because the FlagRegistrar destructor and its noexcept move assignment rely
// on it.
bool UnregisterFlag(std::string_view name) noexcept {
  try {
    return Reg().Unregister(name);
  } catch (...) {
    return false;
  }
}

// An unknown key and an empty value both give an empty string; GetFlagInfo tells them apart.
std::string GetFlagByName(std::string_view name) { return Reg().Get(name).value_or(std::string()); }

bool SetFlagByName(std::string_view name, std::string_view text) {
  return Reg().Set(name, text, detail::Origin::kCode) == detail::SetResult::kAccepted;
}

bool SetFlagFromCommandLine(std::string_view name, std::string_view text) {
  return Reg().Set(name, text, detail::Origin::kCommandLine) == detail::SetResult::kAccepted;
}

std::optional<FlagEntry> GetFlagInfo(std::string_view name) { return Reg().Info(name); }

bool ResetToDefault(std::string_view name) { return Reg().Reset(name); }

std::vector<std::string> ListFlags() { return Reg().Names(); }

// False means the file could not be opened or parsed, and then no value has been applied. Later
// trouble with a single value is logged and the rest still goes in.
bool LoadConfig(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    REX_LOG(CoreCategory(), warn, "Cannot read config {}", path.string());
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  toml::table root;
  try {
    root = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    REX_LOG(CoreCategory(), warn, "Config {} is not valid TOML ({} at line {})", path.string(), e.description(),
            e.source().begin.line);
    return false;
  }
  auto apply = [&](std::string_view key, const toml::node& node) {
    auto value = TomlValueText(node);
    if (!value) {
      REX_LOG(CoreCategory(), warn, "Config {}: {} has a value of an unsupported type", path.string(), key);
      return;
    }
    switch (Reg().Set(key, *value, detail::Origin::kConfig)) {
      case detail::SetResult::kUnknown:
        REX_LOG(CoreCategory(), debug, "Config {}: unknown key {}", path.string(), key);
        break;
      case detail::SetResult::kRejected:
        REX_LOG(CoreCategory(), warn, "Config {}: {} refused the value {}", path.string(), key, *value);
        break;
      // Includes kKeptCommandLine, so a value that loses to the command line is passed over
      // without a message.
      default:
        break;
    }
  };
  for (const auto& [key, node] : root) {
    // Section names are not part of the key: width under [video] sets "width", just as it would at
    // the top level. Only one level is opened, so a table inside a section is reported as an
    // unsupported type.
    if (const auto* section = node.as_table()) {
      if (key.str() == "log_levels") continue;
      for (const auto& [inner_key, inner] : *section) apply(inner_key.str(), inner);
    } else {
      apply(key.str(), node);
    }
  }
  return true;
}

uint64_t RegisterChangeCallback(std::string_view name, ChangeCallback callback) {
  return Reg().AddCallback(name, std::move(callback));
}

void UnregisterChangeCallback(uint64_t id) noexcept {
  try {
    Reg().RemoveCallback(id);
  } catch (...) {
  }
}

// Gives up the flag held so far, then takes the other's name and leaves it empty, so that only one
// of the two destructors unregisters the flag.
FlagRegistrar& FlagRegistrar::operator=(FlagRegistrar&& other) noexcept {
  if (this != &other) {
    if (!name_.empty()) UnregisterFlag(name_);
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

FlagRegistrar::~FlagRegistrar() {
  if (!name_.empty()) UnregisterFlag(name_);
}

FlagRegistrar& FlagRegistrar::lifecycle(Lifecycle value) {
  apply_([value](FlagEntry& e) { e.lifecycle = value; });
  return *this;
}

FlagRegistrar& FlagRegistrar::allowed(std::vector<std::string> values) {
  // Moving out of the captured list works because Edit runs the function at most once, before it
  // returns.
  apply_([&values](FlagEntry& e) { e.allowed = std::move(values); });
  return *this;
}

// An empty name means the registrar owns no flag. lifecycle() and allowed() ignore the result, so
// chained calls then change nothing.
bool FlagRegistrar::apply_(const std::function<void(FlagEntry&)>& edit) {
  if (name_.empty()) return false;
  return Reg().Edit(name_, edit);
}

}  // namespace rex::cvar

/*
 * Maps log categories to spdlog loggers that share a console sink, an optional rotating file and a
 * fan-out sink for later additions. Categories may register before logging starts; the early start
 * makes their loggers, and InitLogging then adds the file and levels to those same objects.
 * Callers fetch loggers through atomic pointers without a lock, while registration, start, level
 * changes and shutdown take the state's mutex. A separate atomic pointer lets the crash path flush
 * the file without waiting.
 */
#include "rex/logging.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <toml++/toml.h>

#include "rex/cvar.h"

namespace rex {
namespace {

constexpr size_t kMaxCategories = 256;
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%t] [%n] [%l] %v";

struct LoggingState {
  std::mutex mutex;  // registration, start and shutdown
  // Indexed by category id. The array has a fixed size, so entries do not move when categories are
  // added.
  std::array<LogCategoryEntry, kMaxCategories> entries;
  // Mirrors entries[i].logger for readers without the mutex. A slot is null until its logger is
  // made and again after shutdown.
  std::array<std::atomic<spdlog::logger*>, kMaxCategories> raw{};
  // Raised only after an entry is filled in, so a reader that sees n may read the first n names.
  std::atomic<size_t> count{0};

  // True between a start and a shutdown; while it is set, console and extra are non-null.
  bool active = false;
  std::shared_ptr<spdlog::sinks::sink> console;
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file;
  // AddSink's sinks hang here, so no logger's list changes while others log.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> extra;
  spdlog::level::level_enum level = spdlog::level::info;
  std::map<std::string, std::string> category_levels;
};

// Never destroyed: static destructors elsewhere may still log.
LoggingState& State() {
  static LoggingState* state = new LoggingState();
  return *state;
}

std::vector<spdlog::sink_ptr> SinkList(const LoggingState& s) {
  std::vector<spdlog::sink_ptr> sinks;
  if (s.file) sinks.push_back(s.file);
  sinks.push_back(s.console);
  sinks.push_back(s.extra);
  return sinks;
}

spdlog::level::level_enum CategoryLevel(const LoggingState& s, const std::string& name) {
  if (auto it = s.category_levels.find(name); it != s.category_levels.end()) {
    // An override that does not parse is ignored and the category falls back to the global level.
    if (auto level = ParseLogLevel(it->second)) return *level;
  }
  return s.level;
}

// Called with the state's mutex held.
void MakeLogger(LoggingState& s, size_t index) {
  auto sinks = SinkList(s);
  auto& entry = s.entries[index];
  entry.logger = std::make_shared<spdlog::logger>(entry.name, sinks.begin(), sinks.end());
  entry.logger->set_level(CategoryLevel(s, entry.name));
  // Each line at info and above is on disk before the next is taken: the
  // volume is small, and the lines just before a crash are the ones that matter.
  entry.logger->flush_on(spdlog::level::info);
  // Published last, so a thread that loads the pointer gets a logger with its sinks, level and
  // flush rule already set.
  s.raw[index].store(entry.logger.get(), std::memory_order_release);
}

void StartEarlyLocked(LoggingState& s) {
  if (s.active) return;
  s.console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s.console->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern));
  s.extra = std::make_shared<spdlog::sinks::dist_sink_mt>();
  s.active = true;
  // Categories registered before the start have only a name so far; they get their loggers here.
  size_t n = s.count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) MakeLogger(s, i);
}

std::string EffectiveLevelText() {
  std::string level = rex::cvar::GetFlagByName("log_level");
  // log_verbose only lifts the level "info": info with verbose gives trace, while debug or error
  // stays as it is.
  if (level == "info" && rex::cvar::GetFlagByName("log_verbose") == "true") level = "trace";
  return level;
}

}  // namespace

LogCategoryId RegisterLogCategory(std::string_view name) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  size_t n = s.count.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    // Registering a name again returns its existing id, so separate places can share a category.
    if (s.entries[i].name == name) return static_cast<LogCategoryId>(i);
  }
  if (n >= kMaxCategories) return kInvalidLogCategory;
  s.entries[n].name = std::string(name);
  // Before the start the category has only its name; StartEarlyLocked makes the logger later.
  if (s.active) MakeLogger(s, n);
  s.count.store(n + 1, std::memory_order_release);
  return static_cast<LogCategoryId>(n);
}

spdlog::logger* GetLoggerRaw(LogCategoryId id) {
  if (id >= kMaxCategories) return nullptr;
  return State().raw[id].load(std::memory_order_acquire);
}

std::span<LogCategoryEntry> GetAllCategories() {
  auto& s = State();
  // The span covers the categories present at the call. Later registrations need a new call, but
  // do not invalidate this one.
  return {s.entries.data(), s.count.load(std::memory_order_acquire)};
}

void InitLoggingEarly() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  StartEarlyLocked(s);
}

std::map<std::string, std::string> ParseCategoryLevelsFromConfig(const std::filesystem::path& config_path) {
  std::map<std::string, std::string> levels;
  std::error_code ec;
  // The error_code overload turns a missing or inaccessible file into an empty result instead of
  // an exception.
  if (!std::filesystem::is_regular_file(config_path, ec)) return levels;
  try {
    toml::table root = toml::parse_file(config_path.string());
    if (const auto* table = root["log_levels"].as_table()) {
      for (const auto& [key, node] : *table) {
        // Values that are not strings are skipped, and the text is not checked here; CategoryLevel
        // parses it on use.
        if (const auto* text = node.as_string()) levels.emplace(std::string(key.str()), text->get());
      }
    }
  } catch (const toml::parse_error&) {
    levels.clear();
  }
  return levels;
}

LogConfig BuildLogConfig(std::optional<std::string> log_file, std::string_view level,
                         std::map<std::string, std::string> category_levels) {
  LogConfig config;
  // An empty file name counts as none, which makes InitLogging build the path from log_dir and
  // app_name.
  if (log_file && !log_file->empty()) config.log_file = std::move(log_file);
  config.level = std::string(level);
  config.category_levels = std::move(category_levels);
  return config;
}

namespace {

// The session log's sink for the crash path, which may take no lock it could
// wait on for ever.
std::atomic<spdlog::sinks::base_sink<std::mutex>*> g_crash_file_sink{nullptr};

// Reaches the sink's own mutex and flush step, which spdlog keeps protected.
struct SinkAccess : spdlog::sinks::base_sink<std::mutex> {
  // Naming the member through SinkAccess satisfies the protected access check, yet the resulting
  // pointer belongs to base_sink and so works on a sink that is not a SinkAccess.
  static std::mutex& MutexOf(spdlog::sinks::base_sink<std::mutex>& sink) { return sink.*(&SinkAccess::mutex_); }
  // flush_ is virtual, so the call through the member pointer reaches the real sink's version. It
  // takes no lock: the caller must hold MutexOf(sink).
  static void Flush(spdlog::sinks::base_sink<std::mutex>& sink) { (sink.*(&SinkAccess::flush_))(); }
};

}  // namespace

bool InitLogging(const LogConfig& config) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  StartEarlyLocked(s);
  s.level = ParseLogLevel(config.level).value_or(spdlog::level::info);
  s.category_levels = config.category_levels;

  std::filesystem::path path;
  if (config.log_file) {
    // Going through u8string makes the path read the bytes as UTF-8 whatever the platform's narrow
    // encoding is.
    path = std::filesystem::path(std::u8string(config.log_file->begin(), config.log_file->end()));
  } else {
    std::string name = config.app_name.empty() ? std::string("rex") : config.app_name;
    path = std::filesystem::path(std::u8string(config.log_dir.begin(), config.log_dir.end())) / (name + ".log");
  }
  bool opened = true;
  try {
    std::error_code ec;
    // A failure here is not reported on its own: opening the file then fails and is reported
    // below.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // The final false means no rotation on opening, so a new session appends to the existing file
    // until the size limit is reached.
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), config.max_file_bytes,
                                                                       config.max_files, false);
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern));
    g_crash_file_sink.store(file.get(), std::memory_order_release);
    s.file = std::move(file);
  } catch (const spdlog::spdlog_ex& e) {
    // Without a file, logging goes on with the console and the extra sinks; the false result tells
    // the caller only that the file is missing.
    opened = false;
    s.file.reset();
    std::fprintf(stderr, "Cannot open the log file %s: %s\n", path.string().c_str(), e.what());
  }

  // Start-up: no other thread logs yet, so the lists may be rebuilt.
  auto sinks = SinkList(s);
  size_t n = s.count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    auto& logger = s.entries[i].logger;
    // The list is changed inside the existing logger, so pointers already obtained from
    // GetLoggerRaw stay valid.
    logger->sinks() = sinks;
    logger->set_level(CategoryLevel(s, s.entries[i].name));
  }
  return opened;
}

void RegisterLogLevelCallback() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Ignores the flag name and value it is given and works the level out from both flags, so the
    // order in which they change does not matter.
    auto apply = [](std::string_view, std::string_view) {
      auto level = ParseLogLevel(EffectiveLevelText()).value_or(spdlog::level::info);
      auto& s = State();
      std::lock_guard lock(s.mutex);
      s.level = level;
      size_t n = s.count.load(std::memory_order_acquire);
      for (size_t i = 0; i < n; ++i) {
        // CategoryLevel is asked again for each category, so one with its own override keeps it
        // when the global level changes.
        if (s.entries[i].logger) s.entries[i].logger->set_level(CategoryLevel(s, s.entries[i].name));
      }
    };
    rex::cvar::RegisterChangeCallback("log_level", apply);
    rex::cvar::RegisterChangeCallback("log_verbose", apply);
  });
}

void AddSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) return;
  auto& s = State();
  std::shared_ptr<spdlog::sinks::dist_sink_mt> extra;
  {
    std::lock_guard lock(s.mutex);
    StartEarlyLocked(s);
    // The shared_ptr copy keeps the fan-out sink alive after the lock is released; add_sink then
    // uses that sink's own mutex.
    extra = s.extra;
  }
  extra->add_sink(std::move(sink));
}

bool TryFlushLogFile() {
  spdlog::sinks::base_sink<std::mutex>* sink = g_crash_file_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return false;
  std::mutex& mutex = SinkAccess::MutexOf(*sink);
  // Gives up at once if another thread is inside the sink, since a thread stopped by the crash
  // might not release it.
  if (!mutex.try_lock()) return false;
  try {
    // An exception must not leave this function before the unlock, and a crash path has nowhere to
    // send it.
    SinkAccess::Flush(*sink);
  } catch (...) {
  }
  mutex.unlock();
  return true;
}

void FlushLogging() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  size_t n = s.count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    if (s.entries[i].logger) s.entries[i].logger->flush();
  }
  // Flushed directly as well, which covers a start with no category registered and therefore no
  // logger to do it.
  if (s.file) s.file->flush();
  if (s.extra) s.extra->flush();
}

void ShutdownLogging() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  size_t n = s.count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    if (s.entries[i].logger) s.entries[i].logger->flush();
    // The public pointer goes to null before the logger is released, so later GetLoggerRaw calls
    // return null.
    s.raw[i].store(nullptr, std::memory_order_release);
    s.entries[i].logger.reset();
  }
  // Cleared before the file sink is released, so a TryFlushLogFile call from here on returns false
  // instead of using a dead pointer.
  g_crash_file_sink.store(nullptr, std::memory_order_release);
  s.file.reset();
  s.extra.reset();
  s.console.reset();
  // Names and ids stay registered, so a later start makes new loggers under the same ids.
  s.active = false;
}

std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  // tolower needs a value in the unsigned char range; a plain char above 0x7F could be negative.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  using L = spdlog::level::level_enum;
  static const std::pair<const char*, L> kNames[] = {
      {"trace", L::trace}, {"debug", L::debug}, {"info", L::info},         {"warn", L::warn}, {"warning", L::warn},
      {"error", L::err},   {"err", L::err},     {"critical", L::critical}, {"off", L::off},
  };
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

namespace detail {

const char* QualifiedFunctionName(const char* pretty_function) {
  // Traced example: "void rex::(anonymous namespace)::Foo(int)" loses "(int)" in the first pass
  // and "void " in the second, leaving "rex::(anonymous namespace)::Foo".
  std::string_view text = pretty_function;
  // The parameter list opens at the first '(' outside template arguments that
  // is not part of "(anonymous namespace)".
  size_t open = std::string_view::npos;
  int angle = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0) {
      if (text.substr(i).starts_with("(anonymous namespace)")) {
        i += std::strlen("(anonymous namespace)") - 1;
        continue;
      }
      open = i;
      break;
    }
  }
  // With no parenthesis found, open is npos and the whole text is kept.
  std::string_view head = text.substr(0, open);
  // The return type ends at the last blank outside template arguments.
  size_t start = 0;
  angle = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    // In "std::map<int, int> a::Get" the blank after the comma is at depth 1 and skipped; the one
    // after '>' counts, giving "a::Get".
    if (c == ' ' && angle == 0 && !head.substr(0, i).ends_with("(anonymous")) start = i + 1;
  }
  std::string name(head.substr(start));
  // GCC writes "{anonymous}" where Clang writes "(anonymous namespace)"; both end up in the second
  // form. The replacement does not contain the search text, so the loop ends.
  for (size_t pos; (pos = name.find("{anonymous}")) != std::string::npos;) {
    name.replace(pos, std::strlen("{anonymous}"), "(anonymous namespace)");
  }
  // Kept for the program's life; each call site asks once.
  static std::mutex mutex;
  // A deque does not move its elements when it grows at the end, so pointers returned earlier stay
  // valid; a vector would move short strings and their characters.
  static auto* names = new std::deque<std::string>();
  std::lock_guard lock(mutex);
  return names->emplace_back(std::move(name)).c_str();
}

}  // namespace detail
}  // namespace rex

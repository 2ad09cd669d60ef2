// Logging facade over spdlog: one logger per category, all writing through
// the same sinks (the session log file, the console, and the sinks added with
// AddSink).
//
// Sink lists are built at start and taken apart at exit while no other thread
// logs; AddSink does not rewrite them (added sinks hang off one shared
// distribution sink), so it is safe while other threads log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace rex {

using LogCategoryId = uint16_t;
// Returned when no more categories fit; GetLoggerRaw gives none for it.
inline constexpr LogCategoryId kInvalidLogCategory = 0xFFFF;

struct LogCategoryEntry {
  std::string name;
  // None before logging starts and after ShutdownLogging. Its sink list may
  // be rewritten in place at the moments named above.
  std::shared_ptr<spdlog::logger> logger;
};

// The category's id; the same name always gives the same id. Thread-safe.
LogCategoryId RegisterLogCategory(std::string_view name);
// The category's logger, or null (the line is then skipped). Thread-safe.
spdlog::logger* GetLoggerRaw(LogCategoryId id);
// One entry per registered category, in registration order. The span stays
// valid; categories registered later extend it.
std::span<LogCategoryEntry> GetAllCategories();

// Console logging until InitLogging runs; called first in the entry point.
void InitLoggingEarly();

// Per-category levels from the configuration file's [log_levels] table
// (category = "level"); empty when the file is missing or not valid TOML.
std::map<std::string, std::string> ParseCategoryLevelsFromConfig(const std::filesystem::path& config_path);

struct LogConfig {
  std::optional<std::string> log_file;  // UTF-8; none: app_name.log in log_dir
  std::string level = "info";
  std::map<std::string, std::string> category_levels;
  std::string app_name;
  std::string log_dir;  // UTF-8
  size_t max_file_bytes = 64 * 1024 * 1024;
  size_t max_files = 3;
};

LogConfig BuildLogConfig(std::optional<std::string> log_file, std::string_view level,
                         std::map<std::string, std::string> category_levels);
// Opens the session log (appending) behind one shared rotating file sink that
// every category's logger writes; false when the file cannot be opened
// (console logging then goes on).
bool InitLogging(const LogConfig& config);
// Follows later changes of log_level and log_verbose; call once after
// InitLogging.
void RegisterLogLevelCallback();
// The sink receives every category's lines from now on.
void AddSink(std::shared_ptr<spdlog::sinks::sink> sink);
void FlushLogging();
// The crash path's flush of the session log file: takes no lock it would wait
// for (false, writing nothing, while another line is being written) and
// allocates nothing.
bool TryFlushLogFile();
// Drops the loggers and their sinks; the log file closes once nothing else
// holds its sink. Logging may be started again afterwards.
void ShutdownLogging();

// Level text to level: trace, debug, info, warn/warning, error/err, critical,
// off, any case; none for other texts.
std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view text);

namespace detail {

// Path of a source file relative to the project root ("src/settings/settings.cpp"). Evaluated where it is
// used: this header's own path, which gives the root, is the one the calling file was compiled with.
consteval const char* RelativeSourcePath(const char* file) {
  constexpr std::string_view self = __FILE__;
  constexpr std::string_view tail = "rexruntime/include/rex/logging.h";
  constexpr size_t root_length = self.ends_with(tail) ? self.size() - tail.size() : 0;
  std::string_view f = file;
  if (root_length > 0 && f.size() > root_length && f.substr(0, root_length) == self.substr(0, root_length)) {
    return file + root_length;
  }
  return file;
}

// "tbx::(anonymous namespace)::MoveAsideIfInvalid" from a pretty function
// signature; the result lives as long as the program.
const char* QualifiedFunctionName(const char* pretty_function);

}  // namespace detail
}  // namespace rex

// Logs on a category with the source location: REX_LOG(id, info, "x={}", x).
// The arguments are evaluated only when the logger exists and admits the level.
#define REX_LOG(category_id, level_name, ...)                                                                 \
  do {                                                                                                        \
    if (::spdlog::logger* rex_log_logger_ = ::rex::GetLoggerRaw(category_id);                                 \
        rex_log_logger_ != nullptr && rex_log_logger_->should_log(::spdlog::level::level_name)) {             \
      static const char* const rex_log_function_ = ::rex::detail::QualifiedFunctionName(__PRETTY_FUNCTION__); \
      rex_log_logger_->log(                                                                                   \
          ::spdlog::source_loc{::rex::detail::RelativeSourcePath(__FILE__), __LINE__, rex_log_function_},     \
          ::spdlog::level::level_name, __VA_ARGS__);                                                          \
    }                                                                                                         \
  } while (0)

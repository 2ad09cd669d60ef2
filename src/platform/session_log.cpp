/*
 * Controls what reaches the session's log file and what becomes of that file at exit. Sinks wrap
 * one another: a message passes the detail filter, then the exit-line filter, then the runtime's
 * rotating file sink, and lookups unwrap the chain to find that file sink again. For a relaunch,
 * the old process exports its log path and pid through the environment; the new one checks them
 * and waits for the old one to end. The exit handler reads the hand-over flag, so it leaves a log
 * alone once it has been passed on.
 */
#include "platform/session_log.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "rex/cvar.h"
#include "rex/logging.h"
#include "platform/core_log.h"

namespace tbx {
namespace {

constexpr const char* kCategories[] = {"core", "cpu", "apu", "gpu", "krnl", "sys", "fs"};

// A filter in front of another sink: formats nothing itself and passes
// flushes, patterns and formatters on to the sink it wraps.
class WrappingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WrappingSink(spdlog::sink_ptr wrapped) : wrapped_(std::move(wrapped)) {}
  const spdlog::sink_ptr& wrapped() const { return wrapped_; }

 protected:
  // base_sink calls these hooks with the wrapper's own mutex held, and the wrapped sink then takes
  // its own, so locks are taken from the outside in.
  void flush_() override { wrapped_->flush(); }
  void set_pattern_(const std::string& pattern) override { wrapped_->set_pattern(pattern); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
    wrapped_->set_formatter(std::move(formatter));
  }
  spdlog::sink_ptr wrapped_;
};

// Drops the template's plain "Execution complete" line: the application
// logs its own clean-exit line instead.
class ExitMessageSink final : public WrappingSink {
 public:
  using WrappingSink::WrappingSink;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Compares the whole payload, so the longer "Execution complete: clean exit" line still
    // passes.
    if (msg.logger_name == "core" && msg.payload == "Execution complete") return;
    wrapped_->log(msg);
  }
};

// Matched case-sensitively against the start of the message text: rewording one of these lines
// where it is logged removes it from quiet logs unless its prefix changes here too.
constexpr std::string_view kKeptInfoPrefixes[] = {
    "Tumbo Racers port ",
    "Build:",
    "Runtime ",
    "Language:",
    "User data:",
    "Player settings:",
    "Game files:",
    "DXGI adapter:",
    "Graphics card:",
    "Internal render resolution:",
    "Vulkan device:",
    "Vulkan instance API version",
    "SDL video driver:",
    "Launcher Display:",
    "Launcher Gameplay:",
    "Launcher Graphics:",
    "Windows crash reporting enabled for current log.",
    "Linux crash reporting enabled for current log.",
    "Execution complete: clean exit",
    "Window closing",
    "Title terminated",
    "Launcher closed",
    "Restarted in a new window",
};

// While detailed logging is off, keeps warnings and worse and a fixed list of
// summary lines. The switch is an atomic so that it can change while other
// threads log; the sink stays in the chain either way.
class MinimalLogSink final : public WrappingSink {
 public:
  using WrappingSink::WrappingSink;
  // Relaxed order is enough because the flag guards no other data; a message logged during the
  // switch may be judged by either state.
  void set_active(bool active) { active_.store(active, std::memory_order_relaxed); }
  bool active() const { return active_.load(std::memory_order_relaxed); }

  static bool Keeps(const spdlog::details::log_msg& msg) {
    if (msg.level >= spdlog::level::warn) return true;
    // Debug and trace messages are dropped even when their text starts with a kept prefix.
    if (msg.level != spdlog::level::info) return false;
    const std::string_view text(msg.payload.data(), msg.payload.size());
    for (std::string_view prefix : kKeptInfoPrefixes) {
      if (text.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (active() && !Keeps(msg)) return;
    wrapped_->log(msg);
  }

 private:
  std::atomic<bool> active_{false};
};

// Null until a chain is built and again after RestoreFileSinks; its innermost sink shows which
// file sink the chain was built for.
std::shared_ptr<MinimalLogSink> g_minimal;
bool g_handed_over = false;

// Peels wrappers until a sink of another kind is left; a bare sink comes back unchanged and null
// stays null, because the cast of null fails.
spdlog::sink_ptr Innermost(spdlog::sink_ptr sink) {
  for (;;) {
    if (auto wrapper = std::dynamic_pointer_cast<WrappingSink>(sink)) {
      sink = wrapper->wrapped();
    } else {
      return sink;
    }
  }
}

std::shared_ptr<RuntimeFileSink> FileSinkOf(spdlog::logger* logger) {
  if (!logger) return nullptr;
  for (const auto& sink : logger->sinks()) {
    if (auto file = std::dynamic_pointer_cast<RuntimeFileSink>(Innermost(sink))) return file;
  }
  return nullptr;
}

void RegisterCategories() {
  for (const char* name : kCategories) rex::RegisterLogCategory(name);
}

spdlog::logger* CoreLogger() { return rex::GetLoggerRaw(CoreLogCategory()); }

// Every category's logger once, then the "core" logger if no category had it.
template <typename Visit>
void ForEachLogger(Visit visit) {
  // Categories can share a logger, so loggers are told apart by address and visited once.
  std::vector<spdlog::logger*> seen;
  auto once = [&](spdlog::logger* logger) {
    if (logger == nullptr || std::find(seen.begin(), seen.end(), logger) != seen.end()) return;
    seen.push_back(logger);
    visit(logger);
  };
  for (const auto& entry : rex::GetAllCategories()) once(entry.logger.get());
  once(CoreLogger());
}

bool IsDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::filesystem::path WeaklyCanonical(const std::filesystem::path& path, std::error_code& ec) {
  return std::filesystem::weakly_canonical(path, ec);
}

// Waits for process `pid` to end, at most `limit`.
void WaitForProcessExit(pid_t pid, std::chrono::milliseconds limit) {
  // To kill(), zero and negative values mean process groups, so they are not waited for.
  if (pid <= 0) return;
  // A pidfd becomes readable when its process ends, so one poll sleeps until the exit or the
  // limit.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(limit.count()));
    close(fd);
    return;
  }
  if (errno == ESRCH) return;
  // Kernels without pidfd: poll the process's existence.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Signal 0 delivers nothing and only tests whether the pid can be signalled; any failure ends
  // the wait.
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void ConfigureSessionLogging() {
  // Comes first because the sink search and the replacement below both walk the registered
  // categories.
  RegisterCategories();
  const auto file = FindRuntimeFileSink();
  if (!file) {
    g_minimal.reset();
    return;
  }
  // The chain is built once per file sink; later calls only switch the filter.
  if (!g_minimal || Innermost(g_minimal) != file) {
    auto exit = std::make_shared<ExitMessageSink>(file);
    // A logger checks only the level of the sink in its own slot, and a wrapper's direct log()
    // call skips the wrapped sink's level check. The outer sinks therefore have to carry the
    // file's level themselves.
    exit->set_level(file->level());
    auto minimal = std::make_shared<MinimalLogSink>(exit);
    minimal->set_level(file->level());
    ReplaceLoggerSinks(file, minimal);
    g_minimal = minimal;
  }
  // Only the exact text "false" turns the filter on; any other value lets everything through.
  g_minimal->set_active(rex::cvar::GetFlagByName("detailed_logging") == "false");
}

void RestoreFileSinks() {
  // The search sees through wrappers, so giving the file sink as its own replacement strips the
  // chain from each slot.
  if (const auto file = FindRuntimeFileSink()) ReplaceLoggerSinks(file, file);
  g_minimal.reset();
}

std::shared_ptr<RuntimeFileSink> FindRuntimeFileSink() {
  std::shared_ptr<RuntimeFileSink> found;
  ForEachLogger([&](spdlog::logger* logger) {
    if (!found) found = FileSinkOf(logger);
  });
  return found;
}

void ReplaceLoggerSinks(const std::shared_ptr<RuntimeFileSink>& file, const spdlog::sink_ptr& replacement) {
  if (!file) return;
  ForEachLogger([&](spdlog::logger* logger) {
    for (auto& slot : logger->sinks()) {
      // Comparing the innermost sink also matches slots that already hold a chain, so a
      // replacement never nests one chain in another. Slots are assigned without a lock; no other
      // thread may log meanwhile.
      if (Innermost(slot) == file) slot = replacement;
    }
  });
}

// The `log_file` setting wins over the name of the first file sink found; the result is empty when
// there is neither.
std::filesystem::path ResolveCurrentLogFile() {
  const std::string configured = rex::cvar::GetFlagByName("log_file");
  if (!configured.empty()) return std::filesystem::path(configured);
  std::filesystem::path result;
  ForEachLogger([&](spdlog::logger* logger) {
    if (!result.empty()) return;
    if (auto file = FileSinkOf(logger)) result = file->filename();
  });
  return result;
}

// With prefix "tumbo_racers", "tumbo_racers_042.log" gives 42. Zero means "not a numbered log", so
// a file numbered 000 is ignored as well.
uint64_t LogFileNumber(const std::string& name, const std::string& prefix) {
  const std::string head = prefix + "_";
  const std::string tail = ".log";
  // Demands room for at least one digit, which also keeps head and tail from overlapping in the
  // substr below.
  if (name.size() < head.size() + tail.size() + 1) return 0;
  if (name.compare(0, head.size(), head) != 0) return 0;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return 0;
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  // Nine digits at most, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 9) return 0;
  uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
  }
  return value;
}

std::filesystem::path NextLogFileName(const std::filesystem::path& folder, const std::string& prefix) {
  if (!IsDirectory(folder)) return {};
  uint64_t highest = 0;
  // A folder that cannot be listed (or vanishes midway) still yields a name:
  // the highest number seen so far plus one.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    highest = std::max(highest, LogFileNumber(it->path().filename().string(), prefix));
  }
  char suffix[32];
  // Goes one past the highest number instead of filling gaps: files 001 and 007 give _008, an
  // empty folder gives _001. The padding is a minimum, so 1000 follows 999.
  std::snprintf(suffix, sizeof(suffix), "_%03llu.log", static_cast<unsigned long long>(highest + 1));
  return folder / (prefix + suffix);
}

// Newest means the highest number, not the latest file time. With logs 3, 5 and 7 and 7 as the
// current one, the result is 5; the current log is returned only when there is no other.
std::filesystem::path FindNewestLogFile(const std::filesystem::path& folder, const std::filesystem::path& current,
                                        const std::string& prefix) {
  std::filesystem::path kept;
  uint64_t kept_number = 0;
  std::filesystem::path current_match;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const uint64_t number = LogFileNumber(it->path().filename().string(), prefix);
    if (number == 0) continue;
    // Paths are compared as written, so `current` must be spelled with the same folder path as
    // `folder`.
    if (!current.empty() && it->path() == current) {
      current_match = it->path();
      continue;
    }
    if (number > kept_number) {
      kept = it->path();
      kept_number = number;
    }
  }
  if (!kept.empty()) return kept;
  return current_match;
}

bool LogHasCrashReport(const std::filesystem::path& path) {
  static constexpr std::string_view kMarker = "CRASH REPORT";
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string carry;
  char piece[4096];
  for (;;) {
    in.read(piece, sizeof(piece));
    const std::streamsize got = in.gcount();
    carry.append(piece, static_cast<size_t>(got));
    if (carry.size() >= kMarker.size() && carry.find(kMarker) != std::string::npos) return true;
    // Keeps the last 12 bytes, the marker's length, so a marker split between two pieces is still
    // found while memory use stays small.
    if (carry.size() > kMarker.size()) carry.erase(0, carry.size() - kMarker.size());
    if (got < static_cast<std::streamsize>(sizeof(piece))) return false;
  }
}

std::filesystem::path ResolveLogsFolder(const std::filesystem::path& executable_folder,
                                        const std::filesystem::path& user_data_folder,
                                        const std::filesystem::path& current_log, bool allow_fallback) {
  if (!current_log.empty()) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(current_log, ec);
    // Made absolute first, because a bare file name has an empty parent path.
    return (ec ? current_log : absolute).parent_path();
  }
  const auto candidate = executable_folder / "logs";
  // Without fallback the folder is returned as it is, neither created nor checked.
  if (!allow_fallback) return candidate;
  // A folder counts only when a log can be written into it: an ordinary
  // install keeps the program folder read-only.
  auto usable = [](const std::filesystem::path& folder) {
    std::error_code ec;
    // The error is ignored because the check that follows decides: an existing writable folder is
    // fine, however this call ended.
    std::filesystem::create_directories(folder, ec);
    return IsDirectory(folder) && ::access(folder.c_str(), W_OK) == 0;
  };
  if (usable(candidate)) return candidate;
  const auto fallback = user_data_folder / "logs";
  if (!usable(fallback)) {
    static std::atomic<bool> said{false};
    // The exchange lets one caller through, so the message appears once per process. The fallback
    // is returned even then.
    if (!said.exchange(true)) {
      std::fprintf(stderr, "No session log: neither %s nor %s can be written.\n", candidate.c_str(), fallback.c_str());
    }
  }
  return fallback;
}

void DeleteQuietSessionLog() {
  if (g_handed_over) return;
  if (rex::cvar::GetFlagByName("detailed_logging") != "false") return;
  // Resolved while the loggers still exist, since the name may come from the file sink.
  const auto log = ResolveCurrentLogFile();
  if (log.empty()) return;
  // Puts buffered lines into the file before it is searched for a crash report.
  rex::FlushLogging();
  std::error_code ec;
  (void)std::filesystem::status(log, ec);
  if (ec || LogHasCrashReport(log)) return;
  // Logging is taken down before the removal, so that the loggers no longer hold the file when it
  // is deleted.
  RestoreFileSinks();
  rex::ShutdownLogging();
  std::filesystem::remove(log, ec);
}

void FlushLogs() { rex::FlushLogging(); }

void SetSessionEnvironment() {
  const auto log = ResolveCurrentLogFile();
  if (log.empty()) return;
  // Brings the file up to date before another process can open it. The flag is set only after a
  // log was found, so without one nothing counts as handed over.
  rex::FlushLogging();
  g_handed_over = true;
  setenv("TBX_SESSION_LOG", log.c_str(), 1);
  setenv("TBX_SESSION_PARENT", std::to_string(getpid()).c_str(), 1);
}

void ClearSessionEnvironment() {
  // Gives the log back to this process, so the exit handler may delete it again.
  g_handed_over = false;
  unsetenv("TBX_SESSION_LOG");
  unsetenv("TBX_SESSION_PARENT");
}

bool SessionLogHandedOver() { return g_handed_over; }

std::optional<std::filesystem::path> WaitForParentSession(const std::vector<std::filesystem::path>& allowed_folders) {
  const char* log_value = std::getenv("TBX_SESSION_LOG");
  const char* parent_value = std::getenv("TBX_SESSION_PARENT");
  const std::string log_text = log_value != nullptr ? log_value : "";
  const std::string parent_text = parent_value != nullptr ? parent_value : "";
  // The values were copied above because unsetenv can invalidate getenv's pointers. Clearing them
  // keeps processes started later from inheriting a stale hand-over.
  unsetenv("TBX_SESSION_LOG");
  unsetenv("TBX_SESSION_PARENT");

  if (log_text.empty() || log_text.size() > 32767) return std::nullopt;
  unsigned long parent = 0;
  if (!parent_text.empty() && parent_text.size() <= 31) {
    char* end = nullptr;
    parent = std::strtoul(parent_text.c_str(), &end, 10);
    // Text without a leading number leaves the parent at 0: the log can still be accepted, but
    // there is no wait.
    if (end == parent_text.c_str()) parent = 0;
  }
  const std::filesystem::path log(log_text);
  if (LogFileNumber(log.filename().string(), kSessionLogPrefix) == 0) return std::nullopt;
  if (allowed_folders.empty()) return std::nullopt;

  std::error_code ec;
  // Canonical forms let the same folder match when it is spelled with links or "..".
  const auto folder = WeaklyCanonical(log.parent_path(), ec);
  if (ec) return std::nullopt;
  bool accepted = false;
  for (const auto& allowed : allowed_folders) {
    std::error_code allowed_ec;
    const auto canonical = WeaklyCanonical(allowed, allowed_ec);
    if (!allowed_ec && canonical == folder) accepted = true;
  }
  if (!accepted) return std::nullopt;

  // Waits at most 30 seconds; the log is returned even if the parent is still running by then.
  WaitForProcessExit(static_cast<pid_t>(parent), std::chrono::milliseconds(30000));
  return log;
}

bool SessionLogFilterActive() { return g_minimal && g_minimal->active(); }

// Walks each slot from the outside in and counts distinct filters, so one chain shared by several
// loggers counts as 1.
size_t SessionLogFilterCount() {
  std::vector<const MinimalLogSink*> filters;
  ForEachLogger([&](spdlog::logger* logger) {
    for (const auto& slot : logger->sinks()) {
      for (auto sink = slot;;) {
        auto wrapper = std::dynamic_pointer_cast<WrappingSink>(sink);
        if (!wrapper) break;
        if (auto minimal = std::dynamic_pointer_cast<MinimalLogSink>(wrapper);
            minimal && std::find(filters.begin(), filters.end(), minimal.get()) == filters.end()) {
          filters.push_back(minimal.get());
        }
        sink = wrapper->wrapped();
      }
    }
  });
  return filters.size();
}

}  // namespace tbx

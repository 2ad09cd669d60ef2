/*
 * Gives the rest of the program its Linux services: crash-report setup, font paths, checked path
 * text, the version string and a restart of the program. RelaunchSelf reads its program path and
 * arguments from /proc and passes them to RelaunchProgram, which sets the session environment
 * before it spawns the child and clears it again on failure. Path conversion accepts only valid
 * UTF-8 in both directions and throws otherwise.
 */
#include "platform.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "crash_report.h"
#include "rex/logging.h"
#include "session_log.h"

// Passed to posix_spawn, so the child also gets what SetSessionEnvironment adds.
extern char** environ;

namespace tbx {
namespace {

rex::LogCategoryId CoreCategory() {
  static const rex::LogCategoryId id = rex::RegisterLogCategory("core");
  return id;
}

// Decodes each sequence, not just its bit pattern: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9,
// which passes. Empty text is valid.
bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence would lie past the end: the text is cut off in the middle of a
    // character.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, and is refused as a second
    // spelling of a slash.
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

[[noreturn]] void ThrowConversionError(const std::string& text) {
  throw std::filesystem::filesystem_error("invalid UTF-8 in path text", std::filesystem::path(text),
                                          std::make_error_code(std::errc::illegal_byte_sequence));
}

}  // namespace

void InstallCrashReports() {
  auto log = ResolveCurrentLogFile();
  if (log.empty()) {
    REX_LOG(CoreCategory(), warn, "Crash reporting disabled: the current log file could not be resolved");
    return;
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(log, ec);
  // The handler opens the path only at the crash, when the working directory may have changed. If
  // no absolute form can be had, the path is used as it is.
  if (!ec) log = absolute;
  // Set before the handlers go in, so that even an early crash names the version.
  SetCrashVersion(ProgramVersionString().c_str());
  EnableCrashReports(PathToUtf8(log).c_str());
  REX_LOG(CoreCategory(), info, "Linux crash reporting enabled for current log.");
}

UiFontPaths FindUiFonts() {
  // Fixed paths, not tested for existence; the semibold face uses the bold file.
  const std::filesystem::path folder = "/usr/share/fonts/truetype/dejavu";
  return {folder / "DejaVuSans.ttf", folder / "DejaVuSans-Bold.ttf", folder / "DejaVuSans-Bold.ttf"};
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!IsValidUtf8(text)) ThrowConversionError(text);
  return text;
}

std::filesystem::path Utf8ToPath(const std::string& text) {
  if (!IsValidUtf8(text)) ThrowConversionError(text);
  return std::filesystem::path(text);
}

const std::string& ProgramVersionString() {
  static const std::string version = [] {
    constexpr int kMajor = 0, kMinor = 1, kPatch = 0;
    return std::to_string(kMajor) + "." + std::to_string(kMinor) + "." + std::to_string(kPatch);
  }();
  return version;
}

// The kernel ends each argument with a NUL, so an empty argument survives: "a", NUL, NUL, "b", NUL
// gives "a", "" and "b".
std::vector<std::string> OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\0', start);
    arguments.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

bool RelaunchProgram(const std::filesystem::path& program, std::vector<std::string> arguments,
                     const std::string& extra_argument) {
  // Must come before the spawn, which copies the environment; each failure below clears it again.
  SetSessionEnvironment();
  if (program.empty()) {
    ClearSessionEnvironment();
    return false;
  }
  if (arguments.empty()) arguments.push_back(program.string());
  arguments.push_back(extra_argument);
  std::vector<char*> argv;
  // argv points into the strings themselves, so `arguments` must not change from here until the
  // spawn.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // An argument vector, never a shell: the arguments reach the new process
  // exactly as this one got them.
  pid_t child = 0;
  // posix_spawn returns the error number itself and does not report it through errno.
  const int error = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    REX_LOG(CoreCategory(), err, "Relaunch failed ({})", static_cast<unsigned>(error));
    ClearSessionEnvironment();
    return false;
  }
  return true;
}

bool RelaunchSelf(const std::string& extra_argument) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) program.clear();  // refused below, after the hand-over is undone
  return RelaunchProgram(program, OwnCommandLine(), extra_argument);
}

}  // namespace tbx

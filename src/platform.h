// Platform services shared by the application, the settings and the
// launcher: crash-report install, UI fonts, monitors, window placement,
// relaunch, path text conversion and the program's version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tbx {

struct MonitorInfo {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t work_width = 0;
  int32_t work_height = 0;
  float scale = 1.0f;
  bool primary = false;
  uint32_t refresh_rate = 0;
};

struct UiFontPaths {
  std::filesystem::path regular;
  std::filesystem::path semibold;
  std::filesystem::path bold;
};

// Turns crash reports on for the current session log.
void InstallCrashReports();

UiFontPaths FindUiFonts();

// UTF-8 text of a path and back; invalid UTF-8 raises filesystem_error.
std::string PathToUtf8(const std::filesystem::path& path);
std::filesystem::path Utf8ToPath(const std::string& text);

// "0.1.0", built once.
const std::string& ProgramVersionString();

// Starts this program again with its own arguments plus `extra_argument`,
// handing the session log over. True when the new process was created.
bool RelaunchSelf(const std::string& extra_argument);
// The same for a given program and argument list (argv[0] first).
bool RelaunchProgram(const std::filesystem::path& program, std::vector<std::string> arguments,
                     const std::string& extra_argument);

// This process's arguments as it was started (argv[0] first).
std::vector<std::string> OwnCommandLine();

}  // namespace tbx

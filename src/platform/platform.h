// Platform services shared by the application, the settings and the
// launcher: crash-report install, UI fonts, monitors, window placement,
// relaunch, path text conversion and the program's version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rex::ui {
class Window;
}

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

// Screen rectangle (left, top, right, bottom).
struct ScreenRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct WindowPlacementSnapshot {
  ScreenRect rect;  // the window's outer rectangle
  bool maximised = false;
  bool minimised = false;
};

struct SavedPlacement {
  ScreenRect rect;
  bool maximised = false;
};

struct PlacementHookResult {
  ScreenRect shown_rect;  // the outer rectangle when the window was first shown
  bool maximised = false;
  SavedPlacement applied;
};

// One display as the system enumerates it: its monitor record and work area.
struct DisplayEnumeration {
  MonitorInfo monitor;
  ScreenRect work_area;
};

// The monitors of the runtime's display list (rex::ui::ListDisplays), primary
// first, the others in enumeration order.
std::vector<MonitorInfo> ListMonitors();
// Every monitor's work rectangle.
std::vector<ScreenRect> ListWorkAreas();

// The monitor a `monitor` setting names: the one at that 1-based position,
// else the first primary one, else the first; null for an empty list.
const MonitorInfo* MonitorForSetting(const std::vector<MonitorInfo>& monitors, int32_t monitor_setting);

// What the frame of a normal window adds to its client area on a monitor of
// the given DPI scale (0 or less counts as 1); 0 x 0 when it cannot be known.
struct WindowFrameSize {
  int32_t width = 0;
  int32_t height = 0;
};
WindowFrameSize NormalWindowFrame(float scale);

std::optional<WindowPlacementSnapshot> CaptureWindowPlacement(const rex::ui::Window* window);

// Places the first window shown after this call at `saved` (when `move`) and
// maximises it (when saved.maximised), once. Nothing when a hook is pending or
// neither applies.
void InstallPlacementHook(const SavedPlacement& saved, bool move);
std::optional<PlacementHookResult> TakePlacementHookResult();

// Warns when the window opened on another display than the `monitor`
// setting (1-based; anything else means the primary) names.
void CheckWindowDisplay(const rex::ui::Window* window, int monitor_setting);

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

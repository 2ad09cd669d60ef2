/*
 * Joins the program to the Linux desktop and process environment: displays, window placement,
 * crash reports, path text and relaunching. Display queries read the system's list anew each time,
 * and the placement check compares a window's position with the display that a setting selects.
 * Restoring a placement takes two steps around the window's first show: a hook is armed beforehand
 * and its result is collected afterwards, both through one shared record. Relaunching sets the
 * session environment before the child is spawned, because the child inherits it, and clears it
 * again on failure.
 */
#include "platform/platform.h"

#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <algorithm>

#include "platform/crash_report.h"
#include "rex/ui/displays.h"
#include "rex/ui/window.h"
#include "rex/logging.h"
#include "platform/session_log.h"
#include "platform/core_log.h"
#include "qvx/update/update_job.h"

extern char** environ;

namespace tbx {
namespace {

// Decodes one sequence at a time: the lead byte gives the number of continuation bytes, each of
// which adds six bits to the code point. Empty text is valid.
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
    // Rejects a sequence cut off by the end of the text, before its bytes are read: for E2 82
    // alone, 0 + 2 >= 2 fails it.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Indexed by the number of continuation bytes: C0 80 decodes to 0, below the two-byte minimum
    // 0x80, so it is refused.
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

[[noreturn]] void ThrowConversionError(const std::string& text) {
  throw std::filesystem::filesystem_error("invalid UTF-8 in path text", std::filesystem::path(text),
                                          std::make_error_code(std::errc::illegal_byte_sequence));
}

// The system's displays as this file's records.
std::vector<DisplayEnumeration> EnumerateDisplays() {
  std::vector<DisplayEnumeration> displays;
  for (const rex::ui::DisplayInfo& d : rex::ui::ListDisplays()) {
    DisplayEnumeration e;
    e.monitor.left = d.left;
    e.monitor.top = d.top;
    e.monitor.width = d.width;
    e.monitor.height = d.height;
    e.monitor.work_width = d.work_width;
    e.monitor.work_height = d.work_height;
    // A display that reports no usable scale counts as unscaled, so the stored scale is above
    // zero.
    e.monitor.scale = d.scale > 0.0f ? d.scale : 1.0f;
    e.monitor.primary = d.primary;
    // Rates below 2 are stored as 0, so they do not pass for a real refresh rate.
    e.monitor.refresh_rate = d.refresh_hz >= 2 ? d.refresh_hz : 0;
    // Right and bottom are exclusive edges, one past the last pixel.
    e.work_area = {d.work_left, d.work_top, d.work_left + d.work_width, d.work_top + d.work_height};
    displays.push_back(e);
  }
  return displays;
}

ScreenRect ToScreenRect(const rex::ui::WindowRect& r) { return {r.left, r.top, r.right, r.bottom}; }

// Placement hook state; used only on the UI thread.
struct PlacementHookState {
  bool pending = false;
  bool fired = false;
  bool move = false;
  bool maximise = false;
  SavedPlacement saved;
  PlacementHookResult result;
} g_hook;

// The monitor a window lies on: the one holding its centre, else the nearest.
std::optional<MonitorInfo> MonitorNearest(const std::vector<MonitorInfo>& monitors, const ScreenRect& window) {
  if (monitors.empty()) return std::nullopt;
  // The sum is made in 64 bits, since two large 32-bit coordinates could overflow.
  const int64_t cx = (static_cast<int64_t>(window.left) + window.right) / 2;
  const int64_t cy = (static_cast<int64_t>(window.top) + window.bottom) / 2;
  const MonitorInfo* best = nullptr;
  int64_t best_distance = 0;
  for (const MonitorInfo& m : monitors) {
    // Zero when the centre lies within the monitor's columns, otherwise the gap to its nearest
    // column. With left 0 and width 1920 the last column is 1919, so a centre at 2000 gives 81.
    const int64_t dx = std::max<int64_t>({0, m.left - cx, cx - (static_cast<int64_t>(m.left) + m.width - 1)});
    const int64_t dy = std::max<int64_t>({0, m.top - cy, cy - (static_cast<int64_t>(m.top) + m.height - 1)});
    const int64_t distance = dx * dx + dy * dy;
    // The strict comparison keeps the earlier monitor on a tie, so the list order decides.
    if (best == nullptr || distance < best_distance) {
      best = &m;
      best_distance = distance;
    }
  }
  return *best;
}

}  // namespace

std::vector<MonitorInfo> ListMonitors() {
  std::vector<MonitorInfo> monitors;
  for (const auto& d : EnumerateDisplays()) monitors.push_back(d.monitor);
  // Puts the primary display first and leaves the rest in system order, which fixes the numbers
  // MonitorForSetting counts by. ListWorkAreas does not reorder, so the same index in both lists
  // may mean different displays.
  std::stable_partition(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
  return monitors;
}

std::vector<ScreenRect> ListWorkAreas() {
  std::vector<ScreenRect> areas;
  for (const auto& d : EnumerateDisplays()) areas.push_back(d.work_area);
  return areas;
}

// Settings count from 1. With two monitors, 0, -1 or 3 fall back to the primary, then to the first
// entry; null comes back only for an empty list. The pointer refers into the caller's vector and
// lasts only as long as its elements stay in place.
const MonitorInfo* MonitorForSetting(const std::vector<MonitorInfo>& monitors, int32_t monitor_setting) {
  if (monitor_setting >= 1 && static_cast<size_t>(monitor_setting) <= monitors.size()) {
    return &monitors[static_cast<size_t>(monitor_setting - 1)];
  }
  const auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
  if (primary != monitors.end()) return &*primary;
  return monitors.empty() ? nullptr : &monitors.front();
}

WindowFrameSize NormalWindowFrame(float scale) {
  const float effective = scale > 0.0f ? scale : 1.0f;
  // 96 dpi is scale 1, so a scale of 1.25 asks for the frame at 120 dpi. If no frame size is
  // available, the default one is returned.
  const auto dpi = static_cast<uint32_t>(std::lround(effective * 96.0));
  WindowFrameSize size;
  if (const auto frame = rex::ui::GetWindowFrameSize(dpi)) {
    size.width = frame->width;
    size.height = frame->height;
  }
  return size;
}

std::optional<WindowPlacementSnapshot> CaptureWindowPlacement(const rex::ui::Window* window) {
  if (window == nullptr) return std::nullopt;
  const auto rect = window->GetOuterRect();
  if (!rect) return std::nullopt;
  WindowPlacementSnapshot snapshot;
  snapshot.rect = ToScreenRect(*rect);
  snapshot.minimised = window->IsMinimized();
  // A minimised window keeps its maximised state for when it is restored.
  snapshot.maximised = window->IsMaximized();
  return snapshot;
}

void InstallPlacementHook(const SavedPlacement& saved, bool move) {
  // An armed hook is not replaced: a second call before the window shows, or before the result is
  // taken, is ignored. Nothing is armed either when there is neither a move nor a maximise to do.
  if (g_hook.pending || !(move || saved.maximised)) return;
  g_hook.saved = saved;
  g_hook.move = move;
  g_hook.maximise = saved.maximised;
  g_hook.fired = false;
  g_hook.pending = true;
  // The callback captures nothing and reads the shared record when it runs, so the record is
  // filled in first.
  rex::ui::Window::SetBeforeFirstShowHook([](rex::ui::Window& window) {
    if (!g_hook.pending || g_hook.fired) return;
    g_hook.pending = false;
    const auto rect = window.GetOuterRect();
    // Taken before the move below, so it holds the rectangle the window had before the saved one
    // was applied.
    g_hook.result.shown_rect = rect ? ToScreenRect(*rect) : ScreenRect{};
    g_hook.result.maximised = false;
    g_hook.result.applied = g_hook.saved;
    g_hook.fired = true;
    if (g_hook.move) {
      const ScreenRect& r = g_hook.saved.rect;
      window.SetOuterRect({r.left, r.top, r.right, r.bottom});
    }
    // Maximising comes after the move, so it acts on a window already given its saved rectangle.
    if (g_hook.maximise) window.Maximize();
  });
}

// Also disarms a hook that never ran, so it cannot act on a later window. A result is handed out
// once; the next call returns nothing until another hook has fired.
std::optional<PlacementHookResult> TakePlacementHookResult() {
  if (g_hook.pending) {
    rex::ui::Window::SetBeforeFirstShowHook(nullptr);
    g_hook.pending = false;
  }
  if (!g_hook.fired) return std::nullopt;
  g_hook.fired = false;
  return g_hook.result;
}

void CheckWindowDisplay(const rex::ui::Window* window, int monitor_setting) {
  const auto monitors = ListMonitors();
  if (window == nullptr || monitors.empty()) return;
  // Not null here, because an empty list has already returned.
  const MonitorInfo* chosen = MonitorForSetting(monitors, monitor_setting);
  if (chosen->width == 0) return;
  const auto rect = window->GetOuterRect();
  if (!rect) return;
  const auto actual = MonitorNearest(monitors, ToScreenRect(*rect));
  if (!actual) return;
  // Displays are told apart by their top-left corner, so two that share a corner count as the same
  // one.
  if (actual->left == chosen->left && actual->top == chosen->top) return;
  REX_LOG(CoreLogCategory(), warn, "Window opened on the display at ({}, {}), but monitor setting {} names ({}, {})",
          actual->left, actual->top, monitor_setting, chosen->left, chosen->top);
}

namespace {

// On the crash path: another thread may be half-way through a line, so the
// flush is tried for a short while and then given up.
void FlushLogFileForCrash() {
  // At most 50 tries with 2 ms pauses, about 100 ms in all, so a lock held by a stopped thread
  // cannot hang the crash handler.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (rex::TryFlushLogFile()) return;
    timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

void InstallCrashReports() {
  auto log = ResolveCurrentLogFile();
  if (log.empty()) {
    REX_LOG(CoreLogCategory(), warn, "Crash reporting disabled: the current log file could not be resolved");
    return;
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(log, ec);
  // An absolute path keeps pointing at the same file if the working directory changes later. If it
  // cannot be formed, the path stays as resolved.
  if (!ec) log = absolute;
  // The version text and flush hook are set before reports are enabled, so a crash straight
  // afterwards finds both. The text lives in a function static, so its pointer stays valid.
  SetCrashVersion(ProgramVersionString().c_str());
  SetCrashFlushHook(FlushLogFileForCrash);
  EnableCrashReports(log.c_str());  // opened by its bytes, whatever their encoding
  REX_LOG(CoreLogCategory(), info, "Linux crash reporting enabled for current log.");
}

// The paths are fixed and not checked for existence, so callers must cope with a missing font.
UiFontPaths FindUiFonts() {
  const std::filesystem::path folder = "/usr/share/fonts/truetype/dejavu";
  return {folder / "DejaVuSans.ttf", folder / "DejaVuSans-Bold.ttf", folder / "DejaVuSans-Bold.ttf"};
}

// Path bytes on Linux may be in any encoding, so they are checked and otherwise returned
// unchanged. Invalid text throws instead of being altered, since an altered name would no longer
// match the file.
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
  // Built on the first call and kept for the life of the process, here as "0.1.0".
  static const std::string version = [] {
    constexpr int kMajor = 0, kMinor = 1, kPatch = 0;
    return std::to_string(kMajor) + "." + std::to_string(kMinor) + "." + std::to_string(kPatch);
  }();
  return version;
}

std::vector<std::string> OwnCommandLine() { return qvx::update::GetCommandLineUtf8(); }

// True means the child was started; it is not waited for, and the session environment stays set.
// The arguments are taken by value because posix_spawn wants pointers to writable strings.
bool RelaunchProgram(const std::filesystem::path& program, std::vector<std::string> arguments,
                     const std::string& extra_argument) {
  SetSessionEnvironment();
  if (program.empty()) {
    ClearSessionEnvironment();
    return false;
  }
  // An empty list still needs an argv[0], otherwise the extra argument would take that place.
  if (arguments.empty()) arguments.push_back(program.string());
  arguments.push_back(extra_argument);
  std::vector<char*> argv;
  // The pointers are collected only after the last push_back, which may move the strings and leave
  // earlier pointers dangling.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // An argument vector, never a shell: the arguments reach the new process
  // exactly as this one got them.
  pid_t child = 0;
  // posix_spawn returns the error number itself instead of setting errno.
  const int error = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    REX_LOG(CoreLogCategory(), err, "Relaunch failed ({})", static_cast<unsigned>(error));
    ClearSessionEnvironment();
    return false;
  }
  return true;
}

bool RelaunchSelf(const std::string& extra_argument) {
  std::error_code ec;
  // The link names the running executable whatever argv[0] says, and the error_code overload
  // reports failure without throwing.
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) program.clear();  // refused below, after the hand-over is undone
  return RelaunchProgram(program, OwnCommandLine(), extra_argument);
}

}  // namespace tbx

/*
 * Overrides the application template's hooks to take the program from folder selection to a
 * running game and back down. Folders and the log file are settled before logging runs; after that
 * the settings are loaded and the game files checked. OnPrePresentation then stores in
 * launcher_shown_ whether the launcher opens, and OnFinalizePaths acts on it, either returning the
 * paths at once or holding start-up until a launcher callback resumes it. OnPostSetup attaches
 * overlays, listeners and callbacks to the live runtime, and OnShutdown detaches those that point
 * back into this object. Exits that skip the orderly shutdown go through BeforeHardExit instead.
 */
#include "app/tumbo_racers_app.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/crash_report.h"
#include "pacing/debug_telemetry.h"
#include "pacing/frame_counter_overlay.h"
#include "pacing/frame_rate_setting.h"
#include "launcher/game_files.h"
#include "title/game_manifest.h"
#include "title/title_image.h"
#include "shell/hard_exit.h"
#include "launcher/launcher_services.h"
#include "menus/online_menu_driver.h"
#include "online/runtime/online_runtime.h"
#include "online/runtime/ping_overlay.h"
#include "race/online_game_hook.h"
#include "platform/platform.h"
#include "qvx/diagnostics.h"
#include "qvx/file_helpers.h"
#include "qvx/gamepad_navigation.h"
#include "qvx/ui_fonts.h"
#include "settings/settings_at_start.h"
#include "settings/startup_diagnostics.h"
#include "rex/cvar.h"
#include "rex/filesystem.h"
#include "rex/input/input_system.h"
#include "rex/kernel.h"
#include "rex/logging.h"
#include "rex/ui/binds.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/message_box.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"
#include "platform/session_log.h"
#include "settings/settings.h"
#include "platform/startup_banner.h"
#include "patches/achievements_menu.h"
#include "patches/modal_dialog.h"
#include "patches/main_menu_hooks.h"
#include "shell/window_host.h"
#include "platform/core_log.h"

namespace tbx {

namespace {

// The recompiled title is not part of this build: its function table is empty.
const rex::PPCFuncMapping kNoTitleFunctions[] = {{0, nullptr}};

}  // namespace

rex::PPCImageInfo TumboRacersApp::ProgramImage() {
  if (const rex::PPCImageInfo* linked = rex::LinkedTitleImage()) return *linked;
  // The fallback keeps the title's address ranges but maps no function in them. Its table has
  // static storage, so the pointer stays valid after this local image is gone.
  rex::PPCImageInfo image;
  image.code_base = kCodeBase;
  image.code_size = kCodeSize;
  image.image_base = kImageBase;
  image.image_size = kImageSize;
  image.func_mappings = kNoTitleFunctions;
  image.init_rexcrt_heap = false;
  image.post_setup = nullptr;
  return image;
}

namespace {

// Skip-once request of this start (tbx_skip_launcher, consumed at start).
bool g_skip_launcher_once = false;
// std::atexit runs a handler once per registration, so this flag keeps a repeated
// OnPostInitLogging from queuing the log deletion twice.
bool g_quiet_log_handler_registered = false;

// Escape routing: the listener and its window.
std::unique_ptr<rex::ui::WindowInputListener> g_escape_key;
// Not owned. It records the window the listener was added to, so that removal goes to that same
// window.
rex::ui::Window* g_escape_window = nullptr;

// Detaches the listener before destroying it, because the window would otherwise keep a dangling
// pointer. With no listener set it does nothing, so OnPostSetup can call it before the first
// installation and OnShutdown after any earlier removal.
void RemoveEscapeKey() {
  if (g_escape_key == nullptr) return;
  if (g_escape_window != nullptr) g_escape_window->RemoveInputListener(g_escape_key.get());
  g_escape_key.reset();
  g_escape_window = nullptr;
}

// Before a hard exit (window closing, Exit Game, a quit during an install): the
// online service hears that the window closes, then the telemetry summary.
void BeforeHardExit() {
  // The pause happens only when the online service reports true, and it blocks the calling thread
  // for its full length before the process ends.
  if (online::NotifyWindowClose()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  LogTelemetrySummary();
}

// The error_code overload makes a missing or inaccessible path come back as false instead of
// throwing.
bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string FormatSize(int32_t width, int32_t height) { return fmt::format("{}x{}", width, height); }

// Meant for the case where the gpu_plugin flag has already been found empty. A file that mentions
// the key therefore means its value was not taken over, while a file without the key never chose a
// plugin.
std::string MissingGpuPluginMessage(const std::filesystem::path& config_file) {
  const std::string name = config_file.filename().string();
  if (!IsRegularFile(config_file)) {
    return "The game's " + name +
           " was not found next to the program, so no graphics plugin was selected. Extract the whole game "
           "folder again.";
  }
  std::ifstream in(config_file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The key is searched as plain text, without parsing the file. "gpu_plugin" has 10 characters,
  // so shorter content cannot hold it: an empty file has size 0 and falls through to the last
  // message.
  if (content.size() >= 10 && content.find("gpu_plugin") != std::string::npos) {
    return name +
           " could not be applied (it is unreadable or contains an invalid value), so no graphics plugin was "
           "selected. Extract the whole game folder again.";
  }
  return name + " does not select a graphics plugin. Extract the whole game folder again.";
}

std::unique_ptr<rex::ReXApp> TumboRacersApp::Create(rex::ui::WindowedAppContext& context) {
  SetHardExitSteps(&BeforeHardExit);
  rex::PPCImageInfo image = ProgramImage();
  // The crash code receives the mapping table as raw 64-bit words, so the layout of PPCFuncMapping
  // matters here: changing its fields changes what that code reads.
  SetCrashGuestFunctionTable(reinterpret_cast<const uint64_t*>(image.func_mappings), &GuestFunctionNameForAddress);
  // The constructor is protected, which std::make_unique cannot reach, so the object is created
  // with new inside this member.
  return std::unique_ptr<rex::ReXApp>(new TumboRacersApp(context, image));
}

TumboRacersApp::TumboRacersApp(rex::ui::WindowedAppContext& context, const rex::PPCImageInfo& image)
    : rex::ReXApp(context, "tumbo_racers", "", image) {}

TumboRacersApp::~TumboRacersApp() = default;

// --- Before logging ---------------------------------------------------------

void TumboRacersApp::OnConfigurePaths(rex::PathConfig& paths) {
  // Kept for later steps: SetupPresentation names this file in its error message and
  // OnPrePresentation binds the settings store to it.
  config_file_ = paths.config_file_path;
  std::filesystem::path exe_folder = rex::filesystem::GetExecutableFolder();
  if (paths.game_data_root.empty()) paths.game_data_root = ResolveGameFolder(exe_folder);

  // The third argument tells the migration whether the user data folder was set explicitly through
  // the flag rather than left to the default.
  user_data_location_ = MigrateUserData(exe_folder, paths.user_data_root,
                                        !rex::cvar::GetFlagByName("user_data_root").empty(), DefaultUserDataFileOps());
  // When the migration settles on another folder, the cache follows it unless cache_root was set
  // explicitly. For example, an active folder of /data/tumbo gives /data/tumbo/cache.
  if (!user_data_location_.active_folder.empty() && user_data_location_.active_folder != paths.user_data_root) {
    paths.user_data_root = user_data_location_.active_folder;
    if (rex::cvar::GetFlagByName("cache_root").empty()) paths.cache_root = paths.user_data_root / "cache";
  }

  // Must come after the user data folder is final, since one of the two log folders searched lies
  // inside it. An inherited log fills log_file, so the block below picks no new name and this
  // process goes on in the parent's log.
  if (std::optional<std::filesystem::path> inherited =
          WaitForParentSession({exe_folder / "logs", paths.user_data_root / "logs"})) {
    rex::cvar::SetFlagFromCommandLine("log_file", PathToUtf8(*inherited));
    InstallCrashReports();
  }
  // A new log name is chosen only if neither the player nor a parent session supplied one. If no
  // name can be found, the flag simply stays empty.
  if (rex::cvar::GetFlagByName("log_file").empty()) {
    std::filesystem::path folder = ResolveLogsFolder(exe_folder, paths.user_data_root, {}, true);
    std::filesystem::path name = NextLogFileName(folder, kSessionLogPrefix);
    // Passed on as the file system's own bytes: the folder's name need not be UTF-8.
    if (!name.empty()) rex::cvar::SetFlagByName("log_file", name.native());
  }
}

// --- Once logging runs ------------------------------------------------------

void TumboRacersApp::OnPostInitLogging() {
  CaptureStartTime();
  InstallCrashReports();
  // The folder was chosen before logging existed, so its outcome was stored and can only be
  // reported now.
  auto [warning, text] = DescribeUserDataLocation(user_data_location_);
  if (warning) {
    REX_LOG(CoreLogCategory(), warn, "{}", text);
  } else {
    REX_LOG(CoreLogCategory(), info, "{}", text);
  }
  // The settings are loaded before the session log is configured, the same order the launcher's
  // start callback keeps when it applies edited settings.
  LoadPlayerSettings(user_data_root() / "settings.toml");
  ConfigureSessionLogging();
  if (!g_quiet_log_handler_registered) {
    // Set before registering, so later calls skip the block. The handler runs on a normal exit
    // only; the relaunch path ends with std::_Exit, which calls no atexit handlers.
    g_quiet_log_handler_registered = true;
    std::atexit(&DeleteQuietSessionLog);
  }

  BuildDescription description{"Tumbo Racers", ProgramVersionString(), "Release", "x86-64", "0.10.0", "OpenGL"};
  REX_LOG(CoreLogCategory(), info, "{}", FormatPortTitle(description));
  REX_LOG(CoreLogCategory(), info, "{}", FormatBuildLine(description));
  SetCrashBuildInfo("0.10.0", WindowsVersionText().c_str(), CpuBrandText().c_str());

  LogMainMenuHooks();
  LogOnlineGameHooks();

  // An interrupted install has to be rolled back before the check below, or the log would describe
  // the half-installed files.
  if (RestoreInterruptedInstall(game_data_root())) {
    REX_LOG(CoreLogCategory(), warn, "Restored the game files after an interrupted install");
  }
  REX_LOG(CoreLogCategory(), info, "{}", DescribeGameFiles(CheckGameFiles(game_data_root(), SupportedGameManifest())));
  // The title id is printed as eight upper-case hex digits with leading zeros, so an id of 0x12AB
  // would appear as 000012AB.
  REX_LOG(CoreLogCategory(), info,
          "Profile settings: <user data>/{:08X}/profile/User; achievements: <user data>/achievements/{:08X}.toml",
          kTitleId, kTitleId);
  ApplyGraphicsAdapter();
}

// --- Presentation -----------------------------------------------------------

bool TumboRacersApp::SetupPresentation() {
  // Without a plugin the template's own setup is not attempted. The player gets the reason in a
  // message box as well as in the log, because no window of the program can show it yet.
  if (rex::cvar::GetFlagByName("gpu_plugin").empty()) {
    std::string message = MissingGpuPluginMessage(config_file_);
    REX_LOG(CoreLogCategory(), err, "{}", message);
    rex::ShowSimpleMessageBox(rex::SimpleMessageBoxType::kError, message);
    return false;
  }
  if (rex::ReXApp::SetupPresentation()) {
    if (window()) window()->AddInputListener(&MouseFocusGate(), 2000);
    return true;
  }
  REX_LOG(CoreLogCategory(), warn, "Graphics unavailable; opening the launcher without graphics");
  GameCheckResult check = CheckGameFiles(game_data_root(), SupportedGameManifest());
  std::string unsupported = check.status == GameFilesStatus::kUnsupportedVersion ? "Unsupported version" : "";
  (void)unsupported;
  return false;
}

void TumboRacersApp::OnPrePresentation(std::unique_ptr<rex::system::IGraphicsSystem>& graphics_system) {
  (void)graphics_system;
  // Binding comes first because the snapshot further down and every later use of settings_ work on
  // this store.
  settings_.Bind(user_data_root() / "settings.toml", config_file_);
  // The request is read and then reset straight away, so it counts for this start only and later
  // readers of the flag see its default.
  g_skip_launcher_once = FLAGS_tbx_skip_launcher_storage_().load();
  rex::cvar::ResetToDefault("tbx_skip_launcher");
  const bool launcher_setting = FLAGS_tbx_launcher_storage_().load();
  const bool shift = qvx::IsShiftHeld();
  const GameFilesStatus status = CheckAndLogGameFiles(game_data_root());
  // Files that are not ready always bring up the launcher, even against a skip request. With ready
  // files, the setting on and a skip requested, this gives false || (true && !true), so the game
  // starts directly. Holding Shift stands in for the setting when that is off, but does not
  // override the skip.
  launcher_shown_ = status != GameFilesStatus::kReady || ((launcher_setting || shift) && !g_skip_launcher_once);
  if (launcher_shown_) PrepareLauncherWindow();
  // Needs the decision above, and has to run before the launcher can change anything, because
  // StartOnlySettingsChanged compares against these values.
  settings_.SnapshotStartOnlySettings(launcher_shown_);
  // Computed for a direct start only. After the launcher the rectangle stays invalid, and
  // LaunchModule falls back to the requested size.
  if (!launcher_shown_) game_window_rect_ = ComputeGameWindowRect();
}

// Returning paths lets start-up continue immediately; returning nullopt suspends it until the
// resume callback is called with the paths to use.
std::optional<rex::PathConfig> TumboRacersApp::OnFinalizePaths(const rex::PathConfig& paths,
                                                               rex::ResumeCallback resume) {
  if (window()) window()->SetTitle("Tumbo Racers Recompiled");
  settings_.RefreshFromFlags();
  if (!launcher_shown_) {
    // The two flags are opposites: compatibility on writes "false" to native_2x_msaa,
    // compatibility off writes "true".
    rex::cvar::SetFlagByName("native_2x_msaa", FLAGS_tbx_msaa_compatibility_storage_().load() ? "false" : "true");
    ApplyInternalRenderPath();
    ApplyLanguage();
    ApplyPlayerNames();
    return paths;
  }
  if (imgui_drawer()) {
    REX_LOG(CoreLogCategory(), info, "Launcher shown");
    // Ownership of resume moves into the callbacks here, so it must not be used afterwards in this
    // function.
    LauncherCallbacks callbacks = MakeLauncherCallbacks(std::move(resume), paths);
    std::filesystem::path exe_folder = rex::filesystem::GetExecutableFolder();
    LauncherPaths launcher_paths;
    launcher_paths.game_folder = paths.game_data_root;
    launcher_paths.user_data_folder = paths.user_data_root;
    launcher_paths.settings_file = paths.user_data_root / "settings.toml";
    launcher_paths.logs_folder = ResolveLogsFolder(exe_folder, paths.user_data_root, ResolveCurrentLogFile(), true);
    launcher_paths.current_log_file = ResolveCurrentLogFile();
    launcher_paths.user_data_status = user_data_location_.status;
    launcher_paths.immediate_drawer = immediate_drawer();
    OpenLauncherDialog(imgui_drawer(), launcher_paths, settings_, callbacks);
    return std::nullopt;
  }
  // Reached when the launcher was wanted but there is no drawer to show it with. The settings are
  // applied here, as the launcher's start callback would have done, and start-up goes on.
  settings_.ApplyLiveSettings();
  return paths;
}

// Each callback captures the application as a raw pointer, so none of them may be called after it
// is destroyed. Work that resumes or ends the program is deferred on the UI thread, which lets the
// launcher's own call return first.
LauncherCallbacks TumboRacersApp::MakeLauncherCallbacks(rex::ResumeCallback resume, rex::PathConfig paths) {
  LauncherCallbacks callbacks;
  TumboRacersApp* app = this;
  callbacks.start_game = [app, resume = std::move(resume), paths = std::move(paths)] {
    // The outer lambda is const, so resume and paths are copied into the deferred one rather than
    // moved. Settings and logging are brought up to date before resume, since resume carries on
    // with the start that relies on them.
    app->app_context().CallInUIThreadDeferred([app, resume, paths] {
      app->settings_.ApplyLiveSettings();
      ConfigureSessionLogging();
      resume(paths);
    });
  };
  callbacks.needs_restart = [app] { return app->settings_.StartOnlySettingsChanged(); };
  callbacks.relaunch = [app] {
    // If the new process cannot be started, this one stays open and the launcher is told false. On
    // success the new process gets the one-time skip flag, so with ready game files it goes
    // straight to the game.
    if (!RelaunchSelf("--tbx_skip_launcher=true")) return false;
    app->app_context().CallInUIThreadDeferred([] {
      REX_LOG(CoreLogCategory(), info, "Restarted in a new window; hard-exiting this process.");
      // std::_Exit runs no destructors or exit handlers and flushes no streams, so buffered log
      // lines would be lost without this flush.
      rex::FlushLogging();
      std::_Exit(0);
    });
    return true;
  };
  callbacks.quit = [app] {
    app->app_context().CallInUIThreadDeferred([app] { app->app_context().QuitFromUIThread(); });
  };
  callbacks.native_window = [app]() -> void* {
    return app->window() ? const_cast<void*>(static_cast<const void*>(app->window()->GetNativeHandle())) : nullptr;
  };
  callbacks.is_fullscreen = [app] { return app->window() ? app->window()->IsFullscreen() : false; };
  callbacks.set_fullscreen = [app](bool fullscreen) {
    if (app->window()) app->window()->SetFullscreen(fullscreen);
  };
  return callbacks;
}

void TumboRacersApp::OnSetupFonts(ImFontAtlas& atlas) {
  UiFontPaths paths = FindUiFonts();
  LoadUiFonts(&atlas, WindowDisplayScale(),
              UiFontFiles{PathToUtf8(paths.regular), PathToUtf8(paths.semibold), PathToUtf8(paths.bold)});
}

void TumboRacersApp::OnDisplayScaleChanged(float scale) { RescaleUiFonts(imgui_drawer(), immediate_drawer(), scale); }

void TumboRacersApp::OnFocusChanged(bool focused) { OnWindowFocus(focused, window(), imgui_drawer()); }

// --- Runtime in place -------------------------------------------------------

void TumboRacersApp::OnPostSetup() {
  REX_LOG(CoreLogCategory(), info, "Scheduling: {}", qvx::EnableFineTimerResolution());
  rex::ui::ImGuiDrawer* drawer = imgui_drawer();
  // The window host is installed even without a drawer, so the callback tests the captured pointer
  // itself instead of relying on the check below.
  InstallWindowHost(window(), &app_context(), [drawer] { return drawer != nullptr && drawer->WantCaptureMouse(); });
  CheckWindowDisplay(window(), FLAGS_monitor_storage_().load());
  // Without a drawer none of the overlays, the Escape listener or the achievements callback is set
  // up.
  if (drawer == nullptr) return;
  CreateFrameCounter(drawer);
  online::SetOnlineUserFolder(user_data_root());
  CreatePingDisplay(drawer);
  rex::ui::WindowedAppContext* context = &app_context();
  CreateOnlineMenuDriver(drawer,
                         [context](std::function<void()> fn) { context->CallInUIThreadDeferred(std::move(fn)); });
  CreateCursorSync(drawer);
  if (runtime() && runtime()->input_system()) {
    // The input system counts as active only while the window has focus and no modal dialog is
    // open, so keys pressed in a dialog do not also steer the game.
    runtime()->input_system()->SetActiveCallback(
        [] { return InputFocusActive().load() && ActiveModalDialog().load() == nullptr; });
  }
  // Clears a listener left by an earlier setup before a new one takes its place, otherwise the old
  // window would point at a destroyed object.
  RemoveEscapeKey();
  if (window()) {
    g_escape_key = CreateEscapeKey(window());
    g_escape_window = window();
    window()->AddInputListener(g_escape_key.get(), 1000);
  }
  TumboRacersApp* app = this;
  // The menu hook may fire outside the UI thread, so opening the overlay is handed over to it. The
  // callback holds this object's pointer, which is why OnShutdown replaces it with an empty one.
  SetAchievementsMenuCallback([app, context] { context->CallInUIThread([app] { app->OpenAchievements(); }); });
}

void TumboRacersApp::OnRegisterBinds(rex::ui::ImGuiDrawer* drawer) {
  (void)drawer;
  rex::ui::UnregisterBind("bind_debug_overlay");
  rex::ui::UnregisterBind("bind_console");
  rex::ui::UnregisterBind("bind_settings");
}

// Works as a toggle: an open overlay is asked to close, otherwise one is opened. It returns null
// because achievements_overlay_ tracks the dialog here, leaving the template nothing to own.
std::unique_ptr<rex::ui::ImGuiDialog> TumboRacersApp::CreateAchievementsOverlay() {
  if (achievements_overlay_ != nullptr) {
    achievements_overlay_->RequestClose();
  } else {
    OpenAchievements();
  }
  return nullptr;
}

void TumboRacersApp::OpenAchievements() {
  // Allows one overlay at a time and none on top of another modal dialog. The next check covers
  // the objects dereferenced or passed on below, so a request made too early is dropped quietly.
  if (achievements_overlay_ != nullptr || ActiveModalDialog().load() != nullptr) return;
  if (!runtime() || !runtime()->kernel_state() || !imgui_drawer() || !immediate_drawer()) return;
  REX_LOG(CoreLogCategory(), info, "[Achievement] overlay open");
  achievements_overlay_ = new AchievementsOverlay(imgui_drawer(), immediate_drawer(), runtime(),
                                                  runtime()->kernel_state()->achievement_manager(), [this] {
                                                    REX_LOG(CoreLogCategory(), info, "[Achievement] overlay closed");
                                                    // Clearing the member when the overlay closes keeps
                                                    // it from dangling and allows the overlay to be
                                                    // opened again.
                                                    achievements_overlay_ = nullptr;
                                                  });
}

void TumboRacersApp::LaunchModule() {
  const int32_t monitor_index = settings_.GetInt("monitor", FLAGS_monitor_storage_().load());
  LaunchWindowInfo info;
  info.requested_width = settings_.GetInt("window_width", FLAGS_window_width_storage_().load());
  info.requested_height = settings_.GetInt("window_height", FLAGS_window_height_storage_().load());
  if (game_window_rect_.valid) {
    info.window_width = game_window_rect_.client_width;
    info.window_height = game_window_rect_.client_height;
  } else {
    info.window_width = info.requested_width;
    info.window_height = info.requested_height;
  }
  rex::ui::Window* win = window();
  // Until the window is open the output size stays 0x0 in the diagnostics.
  if (win != nullptr && win->IsOpen()) {
    info.output_width = static_cast<int32_t>(win->GetActualPhysicalWidth());
    info.output_height = static_cast<int32_t>(win->GetActualPhysicalHeight());
  }
  info.fullscreen = win != nullptr && win->IsFullscreen();
  info.controllers = ListControllerNames();

  std::vector<MonitorInfo> monitors = ListMonitors();
  MonitorInfo monitor;
  if (!monitors.empty()) {
    // The setting counts from 1. With two monitors, 2 selects monitors[1], while 0 or 3 falls back
    // to the primary monitor, or to the first if none is marked primary. Testing for at least 1
    // first keeps a negative value from turning into a huge size_t.
    if (monitor_index >= 1 && static_cast<size_t>(monitor_index) <= monitors.size()) {
      monitor = monitors[monitor_index - 1];
    } else {
      auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
      monitor = primary != monitors.end() ? *primary : monitors.front();
    }
  }
  LogStartupDiagnostics(settings_, monitor, monitor_index, game_data_root(), info);

  if (game_window_rect_.valid && win != nullptr) {
    const GameWindowRect& r = game_window_rect_;
    // A scale of zero or less is treated as 1.0. A scale of 1.25 is logged as lround(125.0), that
    // is "dpi=125%".
    float scale = r.monitor_scale > 0.0f ? r.monitor_scale : 1.0f;
    int32_t window_w = win->IsOpen() ? static_cast<int32_t>(win->GetWidth()) : 0;
    int32_t window_h = win->IsOpen() ? static_cast<int32_t>(win->GetHeight()) : 0;
    REX_LOG(CoreLogCategory(), info, "{}",
            "Window: requested=" + FormatSize(r.requested_width, r.requested_height) +
                " | dpi=" + std::to_string(static_cast<int>(std::lround(scale * 100.0f))) + "%" + " | monitor=" +
                FormatSize(r.monitor_width, r.monitor_height) + " | work=" + FormatSize(r.work_width, r.work_height) +
                " | frame=" + FormatSize(r.frame_width, r.frame_height) +
                " | client=" + FormatSize(r.client_width, r.client_height) +
                " | logical=" + FormatSize(r.logical_width, r.logical_height) +
                " | fitted=" + (r.fitted ? "yes" : "no") + " | window=" + FormatSize(window_w, window_h) +
                " | pixels=" + FormatSize(info.output_width, info.output_height));
  }
  // Comes last so that the log already holds the start conditions when the game module begins to
  // run.
  rex::ReXApp::LaunchModule();
}

// --- Ending -----------------------------------------------------------------

void TumboRacersApp::OnShutdown() {
  // The input callback and the ones below are withdrawn while the objects they use still exist.
  if (runtime() && runtime()->input_system()) runtime()->input_system()->ClearActiveCallback();
  LogTelemetrySummary();
  SetAchievementsMenuCallback({});
  RemoveEscapeKey();
  if (achievements_overlay_ != nullptr) delete achievements_overlay_;  // its on-close clears the member
  UninstallWindowHost();
  REX_LOG(CoreLogCategory(), info, "{}", FormatCleanExitMessage(FormatDuration()));
}

void TumboRacersApp::OnClosing(rex::ui::UIEvent& e) {
  (void)e;
  // This path takes the hard exit, so the telemetry summary comes from BeforeHardExit rather than
  // from OnShutdown.
  HardExit("Window closing, hard-exiting process.");
}

}  // namespace tbx

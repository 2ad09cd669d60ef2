/*
 * Carries the application from command line to exit. RunApp reads the settings, builds the window
 * context and the app, and runs the message loop between OnInitialize and OnDestroy.
 * Initialisation settles paths and logging, then the window and overlays, then the runtime, and
 * finally queues the module launch on the UI thread; it can pause before the runtime until a
 * resume callback supplies the paths. A waiter thread follows the title's thread and asks the UI
 * thread to quit when it ends. closing_ tells that thread and the resume callback that the window
 * is already going.
 */
#include "rexglue/rex_app.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "rex/audio/audio_system.h"
#include "rex/cvar.h"
#include "rex/filesystem.h"
#include "rex/input/input_system.h"
#include "rex/kernel.h"
#include "rex/logging.h"
#include "rex/system/graphics_system.h"
#include "rex/thread.h"
#include "rex/ui/binds.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/message_box.h"
#include "rex/ui/presenter.h"
#include "rex/ui/windowed_app_context.h"
#include "rex/signal_stack.h"

namespace rex {

namespace {

LogCategoryId CoreCategory() {
  static const LogCategoryId id = RegisterLogCategory("core");
  return id;
}

// Must name the same binds that SetupOverlays registers: OnDestroy unregisters from this list, and
// a bind left behind would keep a callback with a dangling this.
constexpr const char* kTemplateBinds[] = {"bind_debug_overlay", "bind_console", "bind_settings", "bind_achievements"};

// The path text as UTF-8 (paths on this platform are bytes already).
std::string PathText(const std::filesystem::path& path) { return path.string(); }

void ReportError(const std::string& text) {
  REX_LOG(CoreCategory(), err, "{}", text);
  ShowSimpleMessageBox(SimpleMessageBoxType::kError, text);
}

// The error_code overloads make an unreadable path count as absent instead of throwing; Exists
// does the same.
bool IsDirectory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

bool Exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// gpu_plugin: the graphics plugin loaded at start.
cvar::StringCell& GpuPluginCell() {
  static auto* cell = new cvar::StringCell();  // outlives every static reader
  return *cell;
}

cvar::FlagRegistrar& GpuPluginRegistration() {
  static cvar::FlagRegistrar registrar = [] {
    cvar::FlagEntry entry;
    entry.name = "gpu_plugin";
    entry.type = cvar::FlagType::kString;
    entry.category = "GPU";
    entry.description = "GPU emulation plugin to load at startup (e.g. 'xenos'); empty disables GPU emulation";
    entry.parse = [](std::string_view text) {
      GpuPluginCell().set(std::string(text));
      return true;
    };
    entry.format = [] { return GpuPluginCell().get(); };
    entry.on_change = [](std::string_view) {};
    entry.lifecycle = cvar::Lifecycle::kLive;
    entry.default_text = "";
    // The name is copied first because entry is moved from on the next line. A refused
    // registration gives a registrar with an empty name.
    std::string name = entry.name;
    std::optional<uint64_t> index = cvar::RegisterFlag(std::move(entry));
    return cvar::FlagRegistrar(index ? name : std::string());
  }();
  return registrar;
}

// Runs the registration during static initialisation, so that the flag is known before RunApp
// hands the command line to cvar::Init.
[[maybe_unused]] const bool kGpuPluginRegistered = [] {
  GpuPluginRegistration().lifecycle(cvar::Lifecycle::kRequiresRestart);
  return true;
}();

}  // namespace

std::string GpuPluginSetting() { return cvar::GetFlagByName("gpu_plugin"); }

// Maps a guest path to the host: game:\data\a.xex loses its prefix, its backslashes turn into
// slashes, and the result is data/a.xex below game_data_root. At most one prefix is removed, and
// the match is case-sensitive.
std::filesystem::path HostEntryPath(const std::filesystem::path& game_data_root, std::string_view entry) {
  std::string relative(entry);
  for (std::string_view prefix : {std::string_view("game:\\"), std::string_view("d:\\")}) {
    if (relative.starts_with(prefix)) {
      relative.erase(0, prefix.size());
      break;
    }
  }
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return game_data_root / relative;
}

ReXApp::ReXApp(ui::WindowedAppContext& context, std::string name, std::string second_name, const PPCImageInfo& image)
    : ui::WindowedApp(context, std::move(name), std::move(second_name)), image_(image) {}

// Covers an app destroyed without OnDestroy; after OnDestroy the id is 0 and the thread is joined,
// so neither line acts. Destroying a std::thread that is still joinable would end the process.
ReXApp::~ReXApp() {
  if (fullscreen_callback_id_ != 0) cvar::UnregisterChangeCallback(fullscreen_callback_id_);
  if (module_exit_waiter_.joinable()) module_exit_waiter_.join();
}

// --- Initialisation ---------------------------------------------------------

bool ReXApp::OnInitialize() {
  if (!SetupEnvironment()) return false;
  if (!SetupPresentation()) return false;
  // No paths means the start is on hold, not failed: returning true lets the message loop run with
  // the window open, and the callback later continues with the same two steps as below.
  std::optional<PathConfig> paths = OnFinalizePaths(path_config_, MakeResumeCallback());
  if (!paths) return true;
  if (!ConstructRuntime(*paths)) return false;
  LaunchModule();
  return true;
}

std::optional<PathConfig> ReXApp::OnFinalizePaths(const PathConfig& paths, ResumeCallback resume) {
  (void)resume;
  // The default goes straight on with the paths it was given. An override that returns nullopt has
  // to keep resume and call it later.
  return paths;
}

ResumeCallback ReXApp::MakeResumeCallback() {
  return [this](PathConfig paths) {
    if (closing_.load()) return;
    // PLAY may be pressed twice before the first start has run: start once.
    if (runtime_started_) return;
    // ConstructRuntime sets runtime_started_ as soon as the runtime object exists, even if a later
    // step fails. A missing game folder is refused before that, but here any failure quits the
    // application.
    if (ConstructRuntime(paths)) {
      LaunchModule();
    } else {
      app_context().QuitFromUIThread();
    }
  };
}

bool ReXApp::SetupEnvironment() {
  const std::string& name = GetName();
  std::filesystem::path exe_folder = filesystem::GetExecutableFolder();
  auto setting_path = [](const char* key) { return std::filesystem::path(cvar::GetFlagByName(key)); };

  PathConfig paths;
  paths.game_data_root = setting_path("game_data_root");
  paths.user_data_root = setting_path("user_data_root");
  if (paths.user_data_root.empty()) paths.user_data_root = filesystem::GetUserFolder() / name;
  paths.update_data_root = setting_path("update_data_root");
  paths.cache_root = setting_path("cache_root");
  if (paths.cache_root.empty()) paths.cache_root = paths.user_data_root / "cache";
  paths.metadata_root = setting_path("metadata_root");
  paths.config_file_path = exe_folder / (name + ".toml");

  // The hook may change each path, the config file's included, so the members are filled and the
  // config is loaded only afterwards. The log settings are read after that load and therefore see
  // the file's values.
  OnConfigurePaths(paths);

  game_data_root_ = paths.game_data_root;
  user_data_root_ = paths.user_data_root;
  update_data_root_ = paths.update_data_root;
  cache_root_ = paths.cache_root;
  metadata_root_ = paths.metadata_root;
  config_file_path_ = paths.config_file_path;
  path_config_ = paths;

  const bool config_exists = Exists(config_file_path_);
  if (config_exists) cvar::LoadConfig(config_file_path_);

  std::string log_file = cvar::GetFlagByName("log_file");
  std::string level = cvar::GetFlagByName("log_level");
  // log_verbose only replaces the level info; with log_level set to warn, for example, the level
  // stays warn.
  if (cvar::ParseBoolText(cvar::GetFlagByName("log_verbose")) && level == "info") level = "trace";
  std::map<std::string, std::string> category_levels = ParseCategoryLevelsFromConfig(config_file_path_);
  LogConfig config = BuildLogConfig(log_file.empty() ? std::nullopt : std::optional<std::string>(log_file), level,
                                    std::move(category_levels));
  if (log_file.empty()) {
    config.app_name = name;
    config.log_dir = PathText(exe_folder / "logs");
  }
  InitLogging(config);
  RegisterLogLevelCallback();

  log_capture_ = std::make_shared<LogCaptureSink>();
  AddSink(log_capture_);

  OnPostInitLogging();

  // The load itself happened before logging was set up, so it is reported here.
  if (config_exists) REX_LOG(CoreCategory(), debug, "Loaded config: {}", PathText(config_file_path_));
  REX_LOG(CoreCategory(), debug, "{} starting", name);
  if (!game_data_root_.empty()) REX_LOG(CoreCategory(), debug, "  Game directory: {}", PathText(game_data_root_));
  if (!user_data_root_.empty()) REX_LOG(CoreCategory(), debug, "  User data:      {}", PathText(user_data_root_));
  if (!update_data_root_.empty()) {
    REX_LOG(CoreCategory(), debug, "  Update data:    {}", PathText(update_data_root_));
  }
  REX_LOG(CoreCategory(), debug, "  Cache root:     {}", PathText(cache_root_));
  if (!metadata_root_.empty()) REX_LOG(CoreCategory(), debug, "  Metadata root:  {}", PathText(metadata_root_));
  return true;
}

bool ReXApp::SetupPresentation() {
  // The plugin name and the factories are only stored here; ConstructRuntime later moves them into
  // the runtime's configuration.
  gpu_plugin_ = GpuPluginSetting();
  audio_system_factory_ = [](runtime::FunctionDispatcher* dispatcher) {
    return audio::sdl::SDLAudioSystem::Create(dispatcher);
  };
  input_system_factory_ = [](bool tool_mode) { return input::CreateDefaultInputSystem(tool_mode); };
  kernel_init_ = [](Runtime* runtime, system::KernelState* state) { kernel::InitializeKernel(runtime, state); };

  OnPrePresentation(graphics_system_);
  if (!app_context().CanShowWindows()) {
    // No display (DISPLAY unset or naming no server) and no headless run asked for.
    ReportError("Failed to create window");
    return false;
  }

  // A graphics system that is already set takes precedence over the plugin. With neither, the
  // start goes on and the overlays use the fallback drawer.
  if (!graphics_system_ && !gpu_plugin_.empty()) {
    graphics_system_ = system::LoadGpuPlugin(gpu_plugin_, "any");
    if (!graphics_system_) {
      ReportError(fmt::format("Failed to load GPU plugin '{}'. See log for details.", gpu_plugin_));
      return false;
    }
  }
  if (graphics_system_) {
    uint32_t status = graphics_system_->SetupPresentation(app_context());
    if (StatusFailed(status)) {
      REX_LOG(CoreCategory(), err, "Graphics presentation setup failed: {:08X}", status);
      return false;
    }
  }

  window_ = ui::Window::Create(app_context(), GetName(), 1280, 720);
  if (!window_) {
    ReportError("Failed to create window");
    return false;
  }
  window_->SetTitle(GetName() + " [rexglue-v0.10.0-Release]");
  window_->AddListener(this);
  window_->AddInputListener(this, 0);

  if (cvar::ParseBoolText(cvar::GetFlagByName("fullscreen"))) window_->SetFullscreen(true);
  // Only 1, yes and true turn fullscreen on; other text turns it off. The id is kept because the
  // callback holds this and must be unregistered before the app goes.
  fullscreen_callback_id_ =
      cvar::RegisterChangeCallback("fullscreen", [this](std::string_view, std::string_view value) {
        if (!window_) return;
        window_->SetFullscreen(value == "1" || value == "yes" || value == "true");
      });

  window_->Open();

  // Without a graphics system the overlays run on a drawer with no presenter. With one, the
  // immediate drawer gets its presenter before the overlays are built on it, and the window gets
  // the presenter last. A graphics system without a presenter leaves the app without overlays.
  if (!graphics_system_) {
    immediate_drawer_ = CreateFallbackDrawer();
    if (immediate_drawer_) SetupOverlays(nullptr, immediate_drawer_.get());
  } else if (ui::Presenter* presenter = graphics_system_->presenter()) {
    immediate_drawer_ = graphics_system_->CreateImmediateDrawer();
    if (immediate_drawer_) {
      immediate_drawer_->SetPresenter(presenter);
      SetupOverlays(presenter, immediate_drawer_.get());
    }
    window_->SetPresenter(presenter);
  }
  return true;
}

void ReXApp::SetupOverlays(ui::Presenter* presenter, ui::ImmediateDrawer* immediate_drawer) {
  // Frees an earlier drawer before the new one is built, so that two never exist at once.
  imgui_drawer_.reset();
  imgui_drawer_ = std::make_unique<ui::ImGuiDrawer>(
      window_.get(), 64, [this](ImFontAtlas& atlas) { OnSetupFonts(atlas); },
      [this](ImGuiStyle& imgui_style, ui::Style& style) { OnSetupStyle(imgui_style, style); });
  imgui_drawer_->SetPresenter(presenter);
  imgui_drawer_->SetImmediateDrawer(immediate_drawer);

  // The bind callbacks read imgui_drawer_ and the dialog slots when the key is pressed, so they
  // must be unregistered before those members are torn down.
  ui::RegisterBind("bind_debug_overlay", "F3", "Toggle debug overlay", [this] {
    ToggleDialog(debug_overlay_, [this] {
      return std::make_unique<ui::DebugOverlayDialog>(imgui_drawer_.get(), frame_stats_provider_);
    });
  });
  ui::RegisterBind("bind_console", "Backtick", "Toggle console overlay", [this] {
    ToggleDialog(console_, [this] { return std::make_unique<ui::ConsoleDialog>(imgui_drawer_.get(), log_capture_); });
  });
  ui::RegisterBind("bind_settings", "F4", "Toggle settings overlay", [this] {
    ToggleDialog(settings_dialog_,
                 [this] { return std::make_unique<ui::SettingsDialog>(imgui_drawer_.get(), config_file_path_); });
  });
  ui::RegisterBind("bind_achievements", "F7", "Toggle achievements overlay",
                   [this] { ToggleDialog(achievements_overlay_, [this] { return CreateAchievementsOverlay(); }); });
  OnRegisterBinds(imgui_drawer_.get());
}

void ReXApp::ToggleDialog(std::unique_ptr<ui::ImGuiDialog>& slot,
                          const std::function<std::unique_ptr<ui::ImGuiDialog>()>& make) {
  // An open dialog is destroyed, not hidden, so reopening starts with a fresh one. make may return
  // null, as the achievements overlay does before the runtime exists; the slot then stays empty
  // and the next press tries again.
  if (slot) {
    slot.reset();
    return;
  }
  slot = make();
}

std::unique_ptr<ui::ImGuiDialog> ReXApp::CreateAchievementsOverlay() {
  if (!runtime_ || !runtime_->kernel_state() || !imgui_drawer_ || !immediate_drawer_) return nullptr;
  return std::make_unique<ui::AchievementsOverlayDialog>(imgui_drawer_.get(), immediate_drawer_.get(), runtime_.get(),
                                                         runtime_->kernel_state()->achievement_manager());
}

std::unique_ptr<ui::AchievementNotificationDialog> ReXApp::CreateAchievementToast() {
  if (!imgui_drawer_ || !immediate_drawer_ || !runtime_) return nullptr;
  return std::make_unique<ui::AchievementToastDialog>(imgui_drawer_.get(), immediate_drawer_.get(), runtime_.get());
}

bool ReXApp::AnyTemplateDialogOpen() const {
  // The achievement toast is left out on purpose of input: only these four can make the input
  // callback in ConstructRuntime answer false.
  return debug_overlay_ || console_ || settings_dialog_ || achievements_overlay_;
}

// --- Runtime and module -----------------------------------------------------

bool ReXApp::ConstructRuntime(const PathConfig& paths) {
  if (paths.game_data_root.empty()) {
    ReportError("--game_data_root was not provided.");
    return false;
  }
  if (!IsDirectory(paths.game_data_root)) {
    ReportError(fmt::format("--game_data_root does not exist: {}", PathText(paths.game_data_root)));
    return false;
  }
  game_data_root_ = paths.game_data_root;
  user_data_root_ = paths.user_data_root;
  update_data_root_ = paths.update_data_root;
  cache_root_ = paths.cache_root;
  metadata_root_ = paths.metadata_root;

  runtime_ =
      std::make_unique<Runtime>(game_data_root_, user_data_root_, update_data_root_, cache_root_, metadata_root_);
  // Set before Setup, so that a second resume call cannot build another runtime over this one.
  runtime_started_ = true;
  runtime_->set_app_context(&app_context());
  if (window_) runtime_->set_display_window(window_.get());
  if (imgui_drawer_) runtime_->set_imgui_drawer(imgui_drawer_.get());

  RuntimeConfig config;
  config.graphics_system = std::move(graphics_system_);
  config.gpu_plugin = std::move(gpu_plugin_);
  config.audio_system_factory = std::move(audio_system_factory_);
  config.input_system_factory = std::move(input_system_factory_);
  config.kernel_init = std::move(kernel_init_);
  config.tool_mode = runtime_tool_mode_;
  // A moved-from object may still hold some valid value, so each member is put into a known empty
  // state.
  graphics_system_.reset();
  gpu_plugin_.clear();
  audio_system_factory_ = nullptr;
  input_system_factory_ = nullptr;
  kernel_init_ = nullptr;
  uint32_t status = runtime_->Setup(image_, std::move(config));
  if (StatusFailed(status)) {
    REX_LOG(CoreCategory(), err, "Runtime setup failed: {:08X}", status);
    return false;
  }
  // The input system is looked up only after Setup has run, and both it and the window are
  // optional here.
  if (window_ && runtime_->input_system()) runtime_->input_system()->AttachWindow(window_.get());
  if (image_.post_setup != nullptr) image_.post_setup(runtime_->kernel_state());
  if (imgui_drawer_ && runtime_->input_system()) {
    // Answers true while no template dialog is open. With one open, the answer is false only while
    // the drawer is capturing input, so an open overlay alone does not block the title.
    runtime_->input_system()->SetActiveCallback([this] {
      if (!AnyTemplateDialogOpen()) return true;
      return !imgui_drawer_->IsCapturingInput();
    });
  }

  std::string entry = "game:\\default.xex";
  OnSelectEntrypoint(entry);
  // Checked on the host after the hook has chosen the entry, so a missing file gets a message with
  // its real path instead of only a status code from the loader.
  std::filesystem::path host_entry = HostEntryPath(game_data_root_, entry);
  if (!Exists(host_entry)) {
    ReportError(fmt::format("Entrypoint XEX not found: {}", PathText(host_entry)));
    return false;
  }
  status = runtime_->LoadXexImage(entry);
  if (StatusFailed(status)) {
    ReportError(fmt::format("Failed to load XEX ({}): {:08X}", entry, status));
    return false;
  }
  OnPostLoadXex();
  if (image_.init_rexcrt_heap) {
    if (!kernel::crt::InitHeap(FLAGS_rexcrt_heap_size_mb_storage_().load(), runtime_->memory())) {
      REX_LOG(CoreCategory(), err, "Failed to initialize rexcrt heap");
      return false;
    }
  }
  OnPostSetup();
  return true;
}

void ReXApp::LaunchModule() {
  // Deferred, so the launch does not run inside OnInitialize or the resume callback but when the
  // UI thread works through its queue.
  app_context().CallInUIThreadDeferred([this] { RunLaunchStep(); });
}

void ReXApp::RunLaunchStep() {
  // One module launch per process.
  if (module_exit_waiter_.joinable() || !runtime_) return;
  // The toast and its registration are made once and kept; an id of 0 means not registered.
  if (!achievement_toast_) achievement_toast_ = CreateAchievementToast();
  if (achievement_callback_id_ == 0 && runtime_->kernel_state()) {
    // The callback holds a weak pointer so that it does not keep the toast alive. An unlock that
    // arrives after the toast is gone does nothing, and lock keeps it alive for the length of the
    // call.
    std::weak_ptr<ui::AchievementNotificationDialog> toast = achievement_toast_;
    achievement_callback_id_ = runtime_->kernel_state()->achievement_manager()->RegisterNotificationCallback(
        [toast](const system::AchievementInfo& achievement) {
          if (auto live = toast.lock()) live->OnAchievementUnlocked(achievement);
        });
  }
  OnPreLaunchModule();
  std::shared_ptr<system::XThread> thread = runtime_->PrepareModuleLaunch();
  if (!thread) {
    REX_LOG(CoreCategory(), err, "Failed to launch module");
    // A build without the recompiled title reaches this after PLAY: say so
    // before the window goes, not only in the log.
    if (runtime_->function_table().empty()) ReportError("The recompiled title is not part of this build.");
    app_context().QuitFromUIThread();
    return;
  }
  system::IGraphicsSystem* graphics = runtime_->graphics_system();
  // Shader storage is set up before the thread is resumed. It needs a cache folder and a title id
  // other than 0; without them the title starts without this step.
  if (graphics && !runtime_->cache_root().empty() && runtime_->kernel_state()) {
    uint32_t title_id = runtime_->kernel_state()->title_id();
    if (title_id != 0) {
      REX_LOG(CoreCategory(), info, "Initializing shader storage for title {:08X}...", title_id);
      graphics->InitializeShaderStorage(runtime_->cache_root(), title_id, true);
    }
  }
  OnModuleThreadCreated(*thread);
  thread->Resume();
  // The waiter owns a reference to the title's thread, and mutable lets it move that reference on.
  // The thread object stays joinable until OnDestroy joins it, which is what the guard at the top
  // of RunLaunchStep relies on.
  module_exit_waiter_ = std::thread([this, thread]() mutable {
    EnsureSignalStack();
    WaitForModuleExit(std::move(thread));
  });
}

void ReXApp::WaitForModuleExit(std::shared_ptr<system::XThread> thread) {
  thread->Wait(0, 0, 0, nullptr);
  OnModuleExit(*thread);
  REX_LOG(CoreCategory(), info, "Execution complete");
  // When the window is already closing, no further quit is requested. The queued lambda captures
  // the context alone, so it does not touch the app object.
  if (!closing_.load()) {
    ui::WindowedAppContext* context = &app_context();
    context->CallInUIThread([context] { context->QuitFromUIThread(); });
  }
  thread.reset();
}

// --- Window events ----------------------------------------------------------

void ReXApp::OnClosing(ui::UIEvent& e) {
  (void)e;
  REX_LOG(CoreCategory(), info, "Window closing, shutting down...");
  // Set before the title is terminated, so that the waiter thread, which wakes when the title's
  // thread ends, sees it and does not ask for a quit.
  closing_.store(true);
  if (runtime_ && runtime_->kernel_state()) runtime_->TerminateTitle();
  REX_LOG(CoreCategory(), info, "Title terminated; hard-exiting process.");
  // _Exit runs neither static destructors nor exit handlers, so buffered log lines have to be
  // written first. OnDestroy is not reached on this path.
  FlushLogging();
  std::_Exit(0);
}

float ReXApp::WindowDisplayScale() const {
  if (!window_) return 1.0f;
  uint32_t base = window_->GetBaseDpi();
  uint32_t dpi = window_->GetDpi();
  // An unknown DPI of 0 counts as the base, giving a scale of 1. Otherwise a DPI of 144 on a base
  // of 96 gives 1.5.
  if (dpi == 0) dpi = base;
  return static_cast<float>(dpi) / static_cast<float>(base);
}

void ReXApp::OnDpiChanged(ui::UIEvent& e) {
  (void)e;
  OnDisplayScaleChanged(WindowDisplayScale());
}

void ReXApp::OnResize(ui::UIEvent& e) {
  (void)e;
  if (!window_) return;
  uint32_t width = window_->GetActualPhysicalWidth();
  uint32_t height = window_->GetActualPhysicalHeight();
  OnWindowResized(width, height);
  uint64_t base = window_->GetBaseDpi();
  uint64_t dpi = window_->GetDpi();
  if (dpi == 0) dpi = base;
  // Converts physical to logical pixels, rounding up: 1921 at 144 DPI on a base of 96 gives
  // (184416 + 143) / 144 = 1281. The 64-bit operands keep the product from overflowing.
  OnLogicalSizeChanged((uint64_t{width} * base + dpi - 1) / dpi, (uint64_t{height} * base + dpi - 1) / dpi);
}

void ReXApp::OnGotFocus(ui::UIEvent& e) {
  (void)e;
  OnFocusChanged(true);
}

void ReXApp::OnLostFocus(ui::UIEvent& e) {
  (void)e;
  OnFocusChanged(false);
}

void ReXApp::OnKeyDown(ui::KeyEvent& e) { ui::ProcessKeyEvent(e); }

// --- Destruction ------------------------------------------------------------

void ReXApp::OnDestroy() {
  // Teardown runs from users to what they use: the hook while everything still exists, then the
  // binds, then the callback and dialogs, then the drawers they draw with. Dialogs hold a plain
  // pointer to imgui_drawer_, so they must go before it.
  OnShutdown();
  for (const char* name : kTemplateBinds) ui::UnregisterBind(name);
  if (achievement_callback_id_ != 0) {
    if (runtime_ && runtime_->kernel_state()) {
      runtime_->kernel_state()->achievement_manager()->UnregisterNotificationCallback(achievement_callback_id_);
    }
    achievement_callback_id_ = 0;
  }
  achievement_toast_.reset();
  achievements_overlay_.reset();
  settings_dialog_.reset();
  console_.reset();
  debug_overlay_.reset();
  if (imgui_drawer_) {
    imgui_drawer_->SetPresenter(nullptr);
    imgui_drawer_->SetImmediateDrawer(nullptr);
    imgui_drawer_.reset();
  }
  if (immediate_drawer_) {
    immediate_drawer_->SetPresenter(nullptr);
    immediate_drawer_.reset();
  }
  if (runtime_) {
    // The runtime outlives the drawer and the window here, so its plain pointers to them are
    // cleared first.
    runtime_->set_display_window(nullptr);
    runtime_->set_imgui_drawer(nullptr);
  }
  if (window_) window_->SetPresenter(nullptr);
  // The waiter uses the app and its context, so it must finish before the window and the runtime
  // go. This blocks until the title's thread has ended.
  if (module_exit_waiter_.joinable()) module_exit_waiter_.join();
  if (fullscreen_callback_id_ != 0) {
    cvar::UnregisterChangeCallback(fullscreen_callback_id_);
    fullscreen_callback_id_ = 0;
  }
  if (window_) {
    window_->RemoveInputListener(this);
    window_->RemoveListener(this);
    window_.reset();
  }
  runtime_.reset();
}

// --- Process entry ----------------------------------------------------------

int RunApp(int argc, char** argv, const AppFactory& factory) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  std::vector<char*> pointers;
  // The pointers refer to the strings' own storage, so arguments must be complete before they are
  // taken; adding another string could move them. The closing null is not part of the count.
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  std::vector<std::string> positional = cvar::Init(static_cast<int>(arguments.size()), pointers.data());
  cvar::ApplyEnvironment();
  InitLoggingEarly();

  auto context = std::make_unique<ui::SDLWindowedAppContext>();
  if (!context->Initialize()) return 1;

  std::unique_ptr<ReXApp> app = factory(*context);
  std::map<std::string, std::string> values;
  const std::vector<std::string>& names = app->GetPositionalOptions();
  // Values are paired with names by position: with one name and two values the second value is
  // ignored, and a name without a value gets no entry.
  for (size_t i = 0; i < std::min(names.size(), positional.size()); ++i) values[names[i]] = positional[i];
  app->SetPositionalOptionValues(std::move(values));

  int exit_code = 1;
  // The message loop is inside the block too. filesystem_error derives from std::exception, so its
  // handler has to come first to be reached.
  try {
    if (app->OnInitialize()) exit_code = context->RunMainMessageLoop();
  } catch (const std::filesystem::filesystem_error& e) {
    // A path that has to be shown or stored as text but whose bytes are not
    // UTF-8 (a folder named in another code page) ends the start here.
    exit_code = 1;
    if (e.code() == std::errc::illegal_byte_sequence) {
      ReportError(fmt::format("The path {} is not valid UTF-8 text; move the program to a folder whose name is.",
                              e.path1().native()));
    } else {
      ReportError(fmt::format("Start-up failed: {}", e.what()));
    }
  } catch (const std::exception& e) {
    exit_code = 1;
    ReportError(fmt::format("Start-up failed: {}", e.what()));
  }
  // Queued work, such as the launch step, may hold a pointer to the app, so it is dealt with while
  // the app still exists. The app refers to the context and is therefore destroyed before it.
  context->ExecutePendingFunctionsFromUIThread(false);
  app->OnDestroy();
  app.reset();
  context.reset();
  return exit_code;
}

}  // namespace rex

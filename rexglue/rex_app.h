// The application template: drives the runtime through environment set-up,
// presentation, path finalisation, runtime construction and module launch on the
// UI thread, calling hooks the application class fills in.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/sink.h>

#include "rex/log_capture_sink.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/overlay_dialogs.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/system/graphics_system.h"
#include "rex/input/input_system.h"
#include "rex/audio/audio_system.h"

#include "rex/ppc.h"
#include "rex/runtime.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app.h"

// Forward declarations suffice because the font and style hooks take these types by reference; an
// override that touches their members has to include the ImGui header itself.
struct ImFontAtlas;
struct ImGuiStyle;

namespace rex {

namespace ui {
class ImGuiDrawer;
class ImGuiDialog;
class ImmediateDrawer;
class Presenter;
class WindowedAppContext;
struct Style;
}  // namespace ui

// Game data, user data, update data, cache and metadata roots, then the
// configuration file.
struct PathConfig {
  std::filesystem::path game_data_root;
  std::filesystem::path user_data_root;
  std::filesystem::path update_data_root;
  std::filesystem::path cache_root;
  std::filesystem::path metadata_root;
  std::filesystem::path config_file_path;
};

using ResumeCallback = std::function<void(PathConfig)>;

// The listener methods are protected, so the window reaches them through its listener bases and
// not through ReXApp. OnClosed, OnMonitorUpdate and OnPaint only forward to a hook, which is where
// an application should put its own code: overriding OnPaint directly would cut off OnPaintEvent
// unless the override forwards the event too.
class ReXApp : public ui::WindowedApp, public ui::WindowListener, public ui::WindowInputListener {
 public:
  ReXApp(ui::WindowedAppContext& context, std::string name, std::string second_name, const PPCImageInfo& image);
  ~ReXApp() override;

  virtual bool OnInitialize();
  virtual void OnDestroy();

  // Accessors for the application class and tests.
  Runtime* runtime() const { return runtime_.get(); }
  // This and the two drawer accessors lend a raw pointer and keep ownership here. Each returns
  // null while its member is empty, so callers must check it and must not delete it.
  ui::Window* window() const { return window_.get(); }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_.get(); }
  ui::ImmediateDrawer* immediate_drawer() const { return immediate_drawer_.get(); }
  // The update and metadata roots have no accessor of their own, so outside callers read those two
  // through this structure.
  const PathConfig& path_config() const { return path_config_; }
  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  const std::filesystem::path& user_data_root() const { return user_data_root_; }
  const std::filesystem::path& cache_root() const { return cache_root_; }
  const std::filesystem::path& config_file_path() const { return config_file_path_; }
  const std::string& gpu_plugin_name() const { return gpu_plugin_; }
  bool closing() const { return closing_.load(); }
  // Returns a reference to the member; copy the shared_ptr to keep the sink alive beyond the
  // application object.
  const std::shared_ptr<LogCaptureSink>& log_capture_sink() const { return log_capture_; }

 protected:
  // Hooks (empty by default).
  virtual void OnPrePresentation(std::unique_ptr<system::IGraphicsSystem>& graphics_system) { (void)graphics_system; }
  // The string is passed by reference, so an override selects another module by rewriting it in
  // place; leaving it alone keeps the current choice.
  virtual void OnSelectEntrypoint(std::string& entry) { (void)entry; }
  virtual void OnPostSetup() {}
  virtual void OnRegisterBinds(ui::ImGuiDrawer* drawer) { (void)drawer; }
  virtual void OnShutdown() {}
  virtual void OnConfigurePaths(PathConfig& paths) { (void)paths; }
  // OnConfigurePaths edits its argument in place, but here the paths are const, so changes travel
  // back through the returned value or through the PathConfig given to resume.
  virtual std::optional<PathConfig> OnFinalizePaths(const PathConfig& paths, ResumeCallback resume);
  virtual void OnSetupFonts(ImFontAtlas& atlas) { (void)atlas; }
  virtual void OnSetupStyle(ImGuiStyle& imgui_style, ui::Style& style) {
    (void)imgui_style;
    (void)style;
  }
  virtual void OnPostInitLogging() {}
  virtual void OnPostLoadXex() {}
  virtual void OnPreLaunchModule() {}
  virtual void OnModuleThreadCreated(system::XThread& thread) { (void)thread; }
  virtual void OnModuleExit(system::XThread& thread) { (void)thread; }
  // An override gives up ownership of the drawer it returns. The default supplies none, so null
  // has to be handled as a normal result.
  virtual std::unique_ptr<ui::ImmediateDrawer> CreateFallbackDrawer() { return nullptr; }
  // Sizes are 64-bit here but 32-bit in OnWindowResized. Mark overrides with the override keyword,
  // since a mismatched width would otherwise declare a new function that is never called through
  // this class.
  virtual void OnLogicalSizeChanged(uint64_t width, uint64_t height) {
    (void)width;
    (void)height;
  }
  virtual void OnWindowResized(uint32_t width, uint32_t height) {
    (void)width;
    (void)height;
  }
  virtual bool OnWindowEvent(ui::UIEvent& e) {
    (void)e;
    return true;
  }
  virtual void OnFocusChanged(bool focused) { (void)focused; }
  virtual void OnDisplayScaleChanged(float scale) { (void)scale; }
  virtual void OnMonitorEvent(ui::UIEvent& e) { (void)e; }
  virtual void OnPaintEvent(ui::UIEvent& e) { (void)e; }
  virtual std::unique_ptr<ui::ImGuiDialog> CreateAchievementsOverlay();
  virtual std::unique_ptr<ui::AchievementNotificationDialog> CreateAchievementToast();

  // Steps.
  virtual bool SetupEnvironment();
  virtual bool ConstructRuntime(const PathConfig& paths);
  virtual bool SetupPresentation();
  virtual void LaunchModule();

  // Window listener.
  void OnClosing(ui::UIEvent& e) override;
  // The bool returned by OnWindowEvent is dropped here, so a hook cannot influence a close through
  // it.
  void OnClosed(ui::UIEvent& e) override { OnWindowEvent(e); }
  void OnMonitorUpdate(ui::UIEvent& e) override { OnMonitorEvent(e); }
  void OnPaint(ui::UIEvent& e) override { OnPaintEvent(e); }
  void OnDpiChanged(ui::UIEvent& e) override;
  void OnResize(ui::UIEvent& e) override;
  void OnGotFocus(ui::UIEvent& e) override;
  void OnLostFocus(ui::UIEvent& e) override;
  // Window input listener.
  void OnKeyDown(ui::KeyEvent& e) override;

  // Window DPI over base DPI (0 counts as base); 1 without a window.
  float WindowDisplayScale() const;

 private:
  void SetupOverlays(ui::Presenter* presenter, ui::ImmediateDrawer* immediate_drawer);
  ResumeCallback MakeResumeCallback();
  void RunLaunchStep();
  // Taking the shared_ptr by value keeps the thread object alive for the whole wait, even if every
  // other owner lets go of it.
  void WaitForModuleExit(std::shared_ptr<system::XThread> thread);
  bool AnyTemplateDialogOpen() const;
  // The slot is a reference to the owning member, so the method can fill or empty it directly.
  // Passing a factory means no dialog has to exist before the call, and the factory may yield
  // null. The achievement toast cannot be passed here because its member is a shared_ptr.
  void ToggleDialog(std::unique_ptr<ui::ImGuiDialog>& slot,
                    const std::function<std::unique_ptr<ui::ImGuiDialog>()>& make);

  // Held by value, so the structure passed to the constructor need not outlive it.
  PPCImageInfo image_;
  PathConfig path_config_;
  std::unique_ptr<system::IGraphicsSystem> graphics_system_;
  std::string gpu_plugin_;
  // audio::sdl::SDLAudioSystem::Create has exactly this shape and can be stored here directly.
  std::function<std::unique_ptr<audio::AudioSystem>(runtime::FunctionDispatcher*)> audio_system_factory_;
  // The bool corresponds to the tool_mode parameter of input::CreateDefaultInputSystem, which also
  // fits this signature.
  std::function<std::unique_ptr<input::InputSystem>(bool)> input_system_factory_;
  std::function<void(Runtime*, system::KernelState*)> kernel_init_;
  bool runtime_tool_mode_ = false;
  std::filesystem::path game_data_root_;
  std::filesystem::path user_data_root_;
  std::filesystem::path update_data_root_;
  std::filesystem::path cache_root_;
  std::filesystem::path metadata_root_;
  // Members are destroyed in reverse order of declaration: the dialogs go first, then the ImGui
  // drawer, the immediate drawer, the window and finally the runtime. Keep this order when adding
  // members, so that whatever is still held at destruction goes before the things it may point to.
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<ui::Window> window_;
  // Must be joined or detached before it is destroyed or assigned a new thread, because
  // std::thread calls std::terminate if it is still joinable then.
  std::thread module_exit_waiter_;
  // Atomic, so one thread can set it while another polls closing() without a lock.
  std::atomic<bool> closing_{false};
  std::unique_ptr<ui::ImmediateDrawer> immediate_drawer_;
  std::unique_ptr<ui::ImGuiDrawer> imgui_drawer_;
  std::shared_ptr<LogCaptureSink> log_capture_;
  std::unique_ptr<ui::ImGuiDialog> debug_overlay_;
  std::unique_ptr<ui::ImGuiDialog> console_;
  std::unique_ptr<ui::ImGuiDialog> settings_dialog_;
  std::unique_ptr<ui::ImGuiDialog> achievements_overlay_;
  // Shared, unlike the other dialogs, so that other code can hold a strong or weak reference to
  // it; the unique_ptr from CreateAchievementToast converts on assignment.
  std::shared_ptr<ui::AchievementNotificationDialog> achievement_toast_;
  std::function<ui::FrameStats()> frame_stats_provider_;  // none in this program
  uint64_t achievement_callback_id_ = 0;
  std::filesystem::path config_file_path_;
  uint64_t fullscreen_callback_id_ = 0;
  // A plain bool, unlike closing_, so it must not be written on one thread while another accesses
  // it without synchronisation.
  bool runtime_started_ = false;
};

// Builds the application object for the entry point.
using AppFactory = std::function<std::unique_ptr<ReXApp>(ui::WindowedAppContext& context)>;

// The process entry: flags, early logging, the windowed-app context, the
// application and its message loop. Returns the exit code.
int RunApp(int argc, char** argv, const AppFactory& factory);

// "game:\default.xex" and "d:\..." resolved below the game data root.
std::filesystem::path HostEntryPath(const std::filesystem::path& game_data_root, std::string_view entry);

// The `gpu_plugin` setting's current text.
std::string GpuPluginSetting();

}  // namespace rex

// The program's application class: the port's start-up (folders, session log,
// crash reports, the player's settings, the launcher decision) and shutdown on
// top of the application template.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "settings/game_settings.h"
#include "settings/user_data_migration.h"
#include "launcher/launcher_handoff.h"
#include "rexglue/rex_app.h"

namespace tbx {
class AchievementsOverlay;
}

namespace tbx {

class TumboRacersApp : public rex::ReXApp {
 public:
  static std::unique_ptr<rex::ReXApp> Create(rex::ui::WindowedAppContext& context);
  // The linked title's image description, else the empty one of this build.
  static rex::PPCImageInfo ProgramImage();
  ~TumboRacersApp() override;

  void OpenAchievements();

  bool launcher_shown() const { return launcher_shown_; }
  const UserDataLocation& user_data_location() const { return user_data_location_; }
  // The callbacks the launcher is given (built by OnFinalizePaths when it shows the launcher).
  LauncherCallbacks MakeLauncherCallbacks(rex::ResumeCallback resume, rex::PathConfig paths);

 protected:
  TumboRacersApp(rex::ui::WindowedAppContext& context, const rex::PPCImageInfo& image);

  void OnPrePresentation(std::unique_ptr<rex::system::IGraphicsSystem>& graphics_system) override;
  void OnPostSetup() override;
  void OnRegisterBinds(rex::ui::ImGuiDrawer* drawer) override;
  void OnShutdown() override;
  void OnConfigurePaths(rex::PathConfig& paths) override;
  std::optional<rex::PathConfig> OnFinalizePaths(const rex::PathConfig& paths, rex::ResumeCallback resume) override;
  void OnSetupFonts(ImFontAtlas& atlas) override;
  void OnPostInitLogging() override;
  void OnFocusChanged(bool focused) override;
  void OnDisplayScaleChanged(float scale) override;
  std::unique_ptr<rex::ui::ImGuiDialog> CreateAchievementsOverlay() override;
  bool SetupPresentation() override;
  void LaunchModule() override;
  void OnClosing(rex::ui::UIEvent& e) override;

 private:
  GameSettings settings_;
  AchievementsOverlay* achievements_overlay_ = nullptr;
  std::filesystem::path config_file_;
  UserDataLocation user_data_location_;
  bool launcher_shown_ = false;
  GameWindowRect game_window_rect_;
};

// "1280x720".
std::string FormatSize(int32_t width, int32_t height);

// The three texts SetupPresentation shows when gpu_plugin is empty, by the state
// of the shipped configuration file.
std::string MissingGpuPluginMessage(const std::filesystem::path& config_file);

}  // namespace tbx

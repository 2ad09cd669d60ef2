// The launcher screen: the window shown before the title starts. It owns the
// launcher frame with its eight pages, the install task, the launcher's own
// achievements reader, the Online page, the updater and the gamepad feed, keeps
// the window's placement and fullscreen state, and turns PLAY into starting the
// title in this window or relaunching the program.
//
// The class is shared by the files of the launcher (one per page, the window
// state and the achievements); the application reaches it only through
// OpenLauncherDialog (launcher_services.h).
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/game_settings.h"
#include "platform/graphics_adapters.h"
#include "launcher/game_install.h"
#include "launcher/launcher_handoff.h"
#include "title/game_manifest.h"
#include "launcher/launcher_window.h"
#include "menus/online_page.h"
#include "platform/platform.h"
#include "qvx/file_helpers.h"
#include "qvx/gamepad_navigation.h"
#include "qvx/launcher_frame.h"
#include "qvx/task.h"
#include "qvx/update/update_controller.h"
#include "rex/ui/imgui_dialog.h"
#include "rex/ui/immediate_drawer.h"

namespace tbx {

class LauncherAchievements;

// Shared between the dialog and the running install job; the dialog reads it only
// after the task has ended.
struct InstallOutcome {
  InstallCode code = InstallCode::kInstalled;
  std::string message;
  uint64_t bytes = 0;
  uint64_t files = 0;
  GameFilesStatus status_after = GameFilesStatus::kMissing;
  // Set by the job once it has run to its end; a job that threw leaves it false.
  bool completed = false;
};

// One open-file dialog for the disc image, shared between the dialog and the
// picker's worker; the dialog reads the answer only after the task has ended.
struct DiscImagePick {
  qvx::DialogCancel cancel;
  std::string image;
  bool not_shown = false;
  // Set once the dialog has given its answer; a worker that never ran leaves it false.
  bool answered = false;
};

// Title and detail shown for an install result code.
struct InstallResultText {
  std::string title;
  std::string detail;
};
// No code: the install job never reached its end.
InstallResultText DescribeInstallResult(std::optional<InstallCode> code);

// Closing the launcher: cancels a running install and waits at most `limit`
// for its worker. A worker still busy then (it ignores Cancel, or hangs in a
// read) ends the process with a log line saying why, instead of leaving a
// frozen window and a live process.
void StopInstallForQuit(qvx::Task& task, std::chrono::milliseconds limit);
inline constexpr std::chrono::milliseconds kInstallQuitWait{2000};
// How long closing the launcher waits for an open file picker it has ended.
inline constexpr std::chrono::milliseconds kFilePickerQuitWait{2000};

// Header picture from <program folder>/assets/launcher/header-art.png, or null.
std::unique_ptr<rex::ui::ImmediateTexture> LoadHeaderArt(rex::ui::ImmediateDrawer* drawer);
// Paints the header band: the gradient, then the picture against the right edge.
std::function<void(const qvx::HeaderContext&)> LauncherHeader(ImTextureID texture, float aspect);

class LauncherDialog final : public rex::ui::ImGuiDialog {
 public:
  LauncherDialog(rex::ui::ImGuiDrawer* drawer, LauncherPaths paths, GameSettings& settings,
                 LauncherCallbacks callbacks);
  ~LauncherDialog() override;

  void Finish(std::function<void()> next);
  qvx::LauncherConfig MakeConfig();

  // Pages, in the launcher's order.
  void DrawPlayPage(qvx::Ui& ui);
  void DrawDisplayPage(qvx::Ui& ui);
  void DrawGraphicsPage(qvx::Ui& ui);
  static void DrawGameplayPage(qvx::Ui& ui);
  void DrawAchievementsPage(qvx::Ui& ui);
  static void DrawControlsPage(qvx::Ui& ui);
  void DrawAboutPage(qvx::Ui& ui);

  // Play page and install flow. BrowseAndInstall opens the file picker on a
  // thread of its own; PollFilePicker takes its answer and starts the install.
  void BrowseAndInstall();
  void PollFilePicker();
  void PollInstall();
  qvx::PlayCheck PlayCheck();

  // Display page: the name of a `monitor` setting value.
  std::string MonitorLabel(int32_t position) const;
  // About page: the logs folder, created when missing.
  std::filesystem::path ReadyLogsFolder();

  // Window placement and fullscreen.
  void ApplyLauncherPlacement();
  void ToggleLauncherFullscreen();
  void SavePlacement(const LauncherWindowPlacement& placement);

  // Drops the launcher achievements (and their runtime) so the next draw of the
  // page reads them again.
  void DropLauncherAchievements();

  // Observers for the application and tests.
  qvx::Launcher& launcher() { return *launcher_; }
  GameSettings& settings() { return *settings_; }
  const LauncherPaths& paths() const { return paths_; }
  GameFilesStatus game_files_status() const { return game_files_status_; }
  bool install_running() const { return install_task_.state.load() == qvx::Task::kRunning; }
  // From the click until the frame that takes the picker's answer.
  bool file_picker_open() const { return disc_image_pick_ != nullptr; }
  bool finished() const { return finished_; }
  bool starting() const { return start_state_ == StartState::kStarting; }
  LauncherAchievements* launcher_achievements() const { return achievements_.get(); }
  OnlinePage& online_page() { return online_page_; }
  const std::string& last_install_title() const { return last_install_title_; }
  const std::string& last_install_detail() const { return last_install_detail_; }
  float install_progress() const { return install_task_.Progress(); }
  const rex::ui::ImmediateTexture* header_texture() const { return header_texture_.get(); }

 protected:
  void OnDraw(ImGuiIO& io) override;
  void OnClose() override;

 private:
  std::string RunInstallTask(qvx::Task& task, const std::shared_ptr<InstallOutcome>& outcome,
                             const std::filesystem::path& image, const std::filesystem::path& game_folder,
                             const std::filesystem::path& user_data_folder, const std::filesystem::path& logs_folder);
  void InstallFromImage(const std::string& image);
  // Ends an open file picker by its program's process id and waits for it
  // (at most kFilePickerQuitWait); its answer is dropped.
  void StopFilePicker();
  // Returns true when the frame ends here.
  bool RunStartStep(double now);
  void RestartForUpdate(const std::function<bool()>& controller_call);
  void ReleaseUpdateController();
  void WindowStateStep(double now);
  void FinalPlacementSave();
  void RestoreGameWindow();
  // Asks the window for fullscreen (true) or windowed mode and marks the
  // transition pending until the window reports it.
  void RequestFullscreenTransition(bool target);

  LauncherPaths paths_;
  LauncherCallbacks callbacks_;
  GameSettings* settings_ = nullptr;

  GameFilesStatus game_files_status_ = GameFilesStatus::kMissing;
  std::vector<MonitorInfo> monitors_;
  std::vector<GraphicsAdapterEntry> adapters_;
  std::unique_ptr<rex::ui::ImmediateTexture> header_texture_;
  std::unique_ptr<qvx::Launcher> launcher_;
  GamepadNavigation gamepad_navigation_;
  bool navigation_set_up_ = false;
  bool first_frame_logged_ = false;

  // Play was pressed: the settings are saved and the game starts after a short delay.
  enum class StartState { kIdle, kStarting };
  StartState start_state_ = StartState::kIdle;
  double start_time_ = 0.0;
  int saved_config_nav_bits_ = 0;      // ImGuiConfigFlags_NavEnableKeyboard | NavEnableGamepad
  int saved_backend_gamepad_bit_ = 0;  // ImGuiBackendFlags_HasGamepad

  bool finished_ = false;
  bool closing_for_update_ = false;
  std::unique_ptr<qvx::update::UpdateController> update_controller_;

  LauncherWindowState window_;

  bool leave_fullscreen_started_ = false;
  bool leave_fullscreen_done_ = false;
  double leave_fullscreen_start_ = 0.0;

  std::string last_install_title_;
  std::string last_install_detail_;
  std::shared_ptr<InstallOutcome> install_outcome_;
  qvx::Task install_task_;
  std::shared_ptr<DiscImagePick> disc_image_pick_;
  // Held by pointer: a picker that does not end when asked is left to run on
  // rather than hold up closing (its worker holds only the pick).
  std::unique_ptr<qvx::Task> file_picker_task_ = std::make_unique<qvx::Task>();

  OnlinePage online_page_;

  std::unique_ptr<LauncherAchievements> achievements_;
  bool achievements_read_attempted_ = false;
};

}  // namespace tbx

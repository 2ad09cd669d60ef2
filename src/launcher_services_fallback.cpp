// Least form of the launcher services until the launcher exists: the game-file
// check line, the launcher's window size and a launcher with Play and Quit.
#include <imgui.h>

#include <algorithm>

#include "game_files.h"
#include "game_settings.h"
#include "launcher_services.h"
#include "platform.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/ui/imgui_dialog.h"

namespace tbx {

namespace {

rex::LogCategoryId CoreCategory() {
  static const rex::LogCategoryId id = rex::RegisterLogCategory("core");
  return id;
}

class LauncherStandIn;
LauncherStandIn* g_open_launcher = nullptr;  // the drawer disposes of it once closed

class LauncherStandIn final : public rex::ui::ImGuiDialog {
 public:
  LauncherStandIn(rex::ui::ImGuiDrawer* drawer, LauncherCallbacks callbacks)
      : rex::ui::ImGuiDialog(drawer), callbacks_(std::move(callbacks)) {
    g_open_launcher = this;
  }
  ~LauncherStandIn() override {
    if (g_open_launcher == this) g_open_launcher = nullptr;
  }

 protected:
  void OnDraw(ImGuiIO& io) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("Tumbo Racers", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    if (ImGui::Button("Play")) {
      if (callbacks_.needs_restart && callbacks_.needs_restart()) {
        if (callbacks_.relaunch && callbacks_.relaunch()) Close();
      } else if (callbacks_.start_game) {
        callbacks_.start_game();
        Close();
      }
    }
    ImGui::SameLine();
    if (ImGui::Button("Quit") && callbacks_.quit) callbacks_.quit();
    ImGui::End();
  }

 private:
  LauncherCallbacks callbacks_;
};

}  // namespace

int32_t CheckAndLogGameFiles(const std::filesystem::path& game_folder) {
  GameCheckResult result = CheckGameFiles(game_folder, SupportedGameManifest());
  if (result.status > 1) REX_LOG(CoreCategory(), warn, "{}", DescribeGameFiles(result));
  return result.status;
}

void OpenLauncherDialog(rex::ui::ImGuiDrawer* drawer, const LauncherPaths& paths, GameSettings& settings,
                        const LauncherCallbacks& callbacks) {
  (void)paths;
  (void)settings;
  new LauncherStandIn(drawer, callbacks);  // closes and disposes of itself
}

}  // namespace tbx

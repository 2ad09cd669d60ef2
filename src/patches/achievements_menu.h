// The title's achievements menu entry opens the port's own achievements overlay:
// the override of the title's achievements-UI import call hands the request to
// the app's callback, and the overlay lists every achievement with its icon,
// gamerscore and unlock state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "patches/modal_dialog.h"
#include "rex/ppc.h"

namespace rex {
class Runtime;
namespace system {
class AchievementManager;
}
namespace ui {
class AchievementIconCache;
class ImmediateDrawer;
}  // namespace ui
}  // namespace rex

namespace tbx {

// While set, the title's achievements request runs this (on the title's thread;
// it only posts work to the UI thread) instead of the title's own UI.
void SetAchievementsMenuCallback(std::function<void()> callback);
// The override of the title's achievements-UI call.
void AchievementsMenuHook(rex::PPCContext& ctx, uint8_t* base);

class AchievementsOverlay final : public ModalDialog {
 public:
  // on_closed runs when the overlay goes (may be empty).
  AchievementsOverlay(rex::ui::ImGuiDrawer* drawer, rex::ui::ImmediateDrawer* immediate_drawer, rex::Runtime* runtime,
                      rex::system::AchievementManager* manager, std::function<void()> on_closed);
  ~AchievementsOverlay() override;

 protected:
  void DrawContent(ImGuiIO& io) override;

 private:
  rex::system::AchievementManager* manager_;
  std::unique_ptr<rex::ui::AchievementIconCache> icons_;
  std::function<void()> on_closed_;
  bool focused_once_ = false;
};

}  // namespace tbx

// Least form of the online game hooks and menus until they exist: no hooks are
// linked and no menu driver is created.
#include "online/runtime/online_services.h"
#include "rex/logging.h"
#include "platform/core_log.h"

namespace tbx {

void LogOnlineGameHooks() {
  const rex::LogCategoryId core = CoreLogCategory();
  REX_LOG(core, info, "[ONLINE-XBOX] hooks linked (none in this build)");
}

void CreateOnlineMenuDriver(rex::ui::ImGuiDrawer* drawer, UiPost post) {
  (void)drawer;
  (void)post;
}

}  // namespace tbx

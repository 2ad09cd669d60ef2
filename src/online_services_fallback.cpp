// Least form of the online services until online play exists: the folder is
// kept, the F3 bind toggles the setting, and there is never a session to leave.
#include <mutex>

#include "online_services.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/ui/binds.h"
#include "settings.h"

namespace tbx {

void CreatePingDisplay(rex::ui::ImGuiDrawer* drawer) {
  if (drawer == nullptr) return;
  rex::ui::RegisterBind("bind_tbx_ping_display", "F3", "Toggle ping display", [] {
    if (!FLAGS_tbx_online_enabled_storage_().load()) return;
    rex::cvar::SetFlagByName("tbx_online_ping_display",
                             FLAGS_tbx_online_ping_display_storage_().load() ? "false" : "true");
  });
}

void LogOnlineGameHooks() {
  static const rex::LogCategoryId core = rex::RegisterLogCategory("core");
  REX_LOG(core, info, "[ONLINE-XBOX] hooks linked (none in this build)");
}

void CreateOnlineMenuDriver(rex::ui::ImGuiDrawer* drawer, UiPost post) {
  (void)drawer;
  (void)post;
}

}  // namespace tbx

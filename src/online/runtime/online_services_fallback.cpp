// Least form of the online menus until they exist: no menu driver is created.
#include "online/runtime/online_services.h"

namespace tbx {

void CreateOnlineMenuDriver(rex::ui::ImGuiDrawer* drawer, UiPost post) {
  (void)drawer;
  (void)post;
}

}  // namespace tbx

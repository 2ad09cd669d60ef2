// The main-menu hook line the application logs at start. The modal overlays,
// Escape routing and achievements menu live in patches/modal_dialog.h and
// patches/achievements_menu.h.
#pragma once

namespace tbx {

void LogMainMenuHooks();

}  // namespace tbx

// Online services the application switches on and tells about the window's end.
#pragma once

#include <filesystem>
#include <functional>

#include "online/runtime/online_runtime.h"

namespace rex::ui {
class ImGuiDrawer;
}

namespace tbx {

// The ping overlay and its F3 bind.
void CreatePingDisplay(rex::ui::ImGuiDrawer* drawer);
void LogOnlineGameHooks();
using UiPost = std::function<void(std::function<void()>)>;
void CreateOnlineMenuDriver(rex::ui::ImGuiDrawer* drawer, UiPost post);
// Destroys the process's menu driver, as before the first CreateOnlineMenuDriver (tests, between them).
void ResetOnlineMenuDriverForTesting();

}  // namespace tbx

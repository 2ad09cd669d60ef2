// Online services the application switches on and tells about the window's end.
#pragma once

#include <filesystem>
#include <functional>

namespace rex::ui {
class ImGuiDrawer;
}

namespace tbx {

void SetOnlineUserFolder(const std::filesystem::path& folder);
// The ping overlay and its F3 bind.
void CreatePingDisplay(rex::ui::ImGuiDrawer* drawer);
// Leaves an online session; true when the player was in a room.
bool NotifyWindowClose();
void LogOnlineGameHooks();
using UiPost = std::function<void(std::function<void()>)>;
void CreateOnlineMenuDriver(rex::ui::ImGuiDrawer* drawer, UiPost post);

}  // namespace tbx

// What the title patches and the race hooks tell the online menus about the
// title's screens. The definitions in menu_tracker_fallback.cpp are weak
// stand-ins until the menu tracker exists.
#pragma once

#include <atomic>
#include <string_view>

namespace tbx {

// A package the title opened (its path as read from guest memory).
void NoteScreenOpened(std::string_view path);

// Raised each time the patched main menu asks for "TBX_ONLINE_MENU"; the
// online menu driver reads and clears it.
std::atomic<bool>& MainMenuShown();

}  // namespace tbx

// What the title patches and the race hooks tell the online menus about the
// title's screens. The definitions in menu_tracker_fallback.cpp are weak
// stand-ins until the menu tracker exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tbx {

// A package the title opened (its path as read from guest memory).
void NoteScreenOpened(std::string_view path);

// Raised each time the patched main menu asks for "TBX_ONLINE_MENU"; the
// online menu driver reads and clears it.
std::atomic<bool>& MainMenuShown();

// The title called a script method on a movie: the movie's key, the calling
// object and the method's name.
void NoteMovieCall(uint32_t movie_key, uint32_t object, std::string_view method);

// A movie's external call into the title with its first argument: a whole
// number (-1 arrives as 0xFFFFFFFF), or a text (empty when it is none).
void NoteExternalCall(std::string_view method, std::optional<uint32_t> value, std::string_view text);

// A travel starts: the tracker's screen part is cleared.
void ClearMenuScreen();

}  // namespace tbx

// Stand-ins until the online menus exist: screens are not tracked; the main-menu
// flag is kept so that its setter and reader already meet.
#include "menus/menu_tracker.h"

namespace tbx {

__attribute__((weak)) void NoteScreenOpened(std::string_view path) { (void)path; }

__attribute__((weak)) std::atomic<bool>& MainMenuShown() {
  static std::atomic<bool> shown{false};
  return shown;
}

__attribute__((weak)) void NoteMovieCall(uint32_t, uint32_t, std::string_view) {}

__attribute__((weak)) void NoteExternalCall(std::string_view, std::optional<uint32_t>, std::string_view) {}

__attribute__((weak)) void ClearMenuScreen() {}

}  // namespace tbx

// What the title's menus do, as the port's guest code sees it on the title's
// threads: the title patches report every package opened and the patched main
// menu's request for the online menu, the race hooks the movie calls and each
// travel. The online menus' tracker takes these reports; it registers itself
// at start, and until then they go nowhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tbx {

struct MenuReports {
  // A title package is being opened.
  void (*screen_opened)(std::string_view path) = nullptr;
  // The title called a movie method: the movie's key, the movie object, the method name.
  void (*movie_call)(uint32_t key, uint32_t object, std::string_view name) = nullptr;
  // One of the menus' external calls, with its first argument.
  void (*external_call)(std::string_view name, std::optional<uint32_t> value, std::string_view text) = nullptr;
  // A travel is starting: the screen on show goes away.
  void (*travel_starting)() = nullptr;
  // The patched main menu asked for "TBX_ONLINE_MENU".
  void (*main_menu_shown)() = nullptr;
};
void SetMenuReports(const MenuReports& reports);

void ReportScreenOpened(std::string_view path);
void ReportMovieCall(uint32_t key, uint32_t object, std::string_view name);
void ReportExternalCall(std::string_view name, std::optional<uint32_t> value, std::string_view text);
void ReportTravelStarting();
void ReportMainMenuShown();

}  // namespace tbx

#pragma once
// Shared between the UI sources of the runtime; not part of the public headers.

#include <cstdint>
#include <string_view>
#include <vector>

union SDL_Event;

namespace rex::ui {
class Window;
namespace internal {

std::vector<Window*>& LiveWindows();
Window* FindWindowBySdlId(uint32_t sdl_window_id);

// One row per key: SDL keycode, Windows virtual key, named ImGui key, bind name.
struct KeyRow {
  int sdl_keycode;
  int virtual_key;
  int named_key;
  const char* name;
};
const std::vector<KeyRow>& KeyTable();
int VirtualKeyFromSdlKeycode(int sdl_keycode);

bool IsControllerEvent(uint32_t type);
void DispatchControllerEvent(const SDL_Event& event);

// Whether SDL's video subsystem is up (a display is reachable).
bool VideoAvailable();

}  // namespace internal
}  // namespace rex::ui

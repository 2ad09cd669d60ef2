// Used until the window host defines it: the game window counts as focused.
// Weak, so the window host's definition wins.
#include <atomic>

namespace tbx {

__attribute__((weak)) std::atomic<bool>& InputFocusActive() {
  static std::atomic<bool> focused{true};
  return focused;
}

}  // namespace tbx

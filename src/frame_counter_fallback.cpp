// Used until the window host counts guest frames: no measurement yet, so the
// badge stays hidden. Weak, so the window host's reading wins.
#include "frame_counter_overlay.h"

namespace tbx {

__attribute__((weak)) FrameCounterValues ReadGuestFrameCounter() { return {}; }

}  // namespace tbx

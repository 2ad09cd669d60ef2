// Used until the online race integration defines it: no online work per engine
// tick. Weak, so that definition wins.
#include "pacing/online_pacing.h"

namespace tbx {

__attribute__((weak)) void OnlineEngineTick(rex::PPCContext&, uint8_t*) {}

}  // namespace tbx

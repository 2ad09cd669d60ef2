// Used until the online runtime defines these: no local-instance pacing and no
// online work per engine tick. Weak, so the online runtime's definitions win.
#include "online_pacing.h"

namespace tbx::online {

__attribute__((weak)) bool LocalInstancePacingActive() { return false; }

}  // namespace tbx::online

namespace tbx {

__attribute__((weak)) void OnlineEngineTick(rex::PPCContext&, uint8_t*) {}

}  // namespace tbx

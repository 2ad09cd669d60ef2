// The override of the title's VdSwap import slot: every frame the title
// presents waits for the limiter, then the kernel's swap alone is timed for the
// telemetry, and the window host counts the frame while it is installed.
#include "pacing/debug_telemetry.h"
#include "pacing/frame_rate_setting.h"
#include "rex/ppc.h"
#include "shell/window_host.h"
#include "title/guest_addresses.h"

namespace tbx {
namespace {

void VdSwapHook(rex::PPCContext& ctx, uint8_t* base) {
  LimitFrameRate();
  const int64_t start = SteadyNowNs();
  ForwardVdSwap(ctx, base);
  RecordSwap(static_cast<double>(SteadyNowNs() - start) / 1e6);
  if (WindowHostInstalled()) CountGuestFrame();
}

}  // namespace
}  // namespace tbx

REX_FUNCTION_OVERRIDE(tbx::kVdSwapImportSlot, tbx::VdSwapHook);

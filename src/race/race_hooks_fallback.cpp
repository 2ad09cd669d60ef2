// Stand-ins until race sync and the character-select bridge exist: race sync
// never drives the pads and no panels are found. Weak, so those definitions win.
#include "race/online_race_sync_guest.h"
#include "race/online_select_bridge.h"

namespace tbx {

__attribute__((weak)) bool TickRaceSync(rex::PPCContext&, uint8_t*, const RacePlan&, std::optional<uint32_t>,
                                        OnlineGuestState&) {
  return false;
}

__attribute__((weak)) std::optional<PanelFields> ScanSelectPanels(const RacePlan&, uint32_t, double) {
  return std::nullopt;
}

__attribute__((weak)) void ResetSelectBridge(bool) {}

__attribute__((weak)) void RunSelectBridge(const RacePlan&, const PanelFields&, uint32_t, double,
                                           OnlineGuestState&) {}

}  // namespace tbx

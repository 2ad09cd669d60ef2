// Stand-ins until the character-select bridge exists: no panels are found.
// Weak, so those definitions win.
#include "race/online_select_bridge.h"

namespace tbx {

__attribute__((weak)) std::optional<PanelFields> ScanSelectPanels(const RacePlan&, uint32_t, double) {
  return std::nullopt;
}

__attribute__((weak)) void ResetSelectBridge(bool) {}

__attribute__((weak)) void RunSelectBridge(const RacePlan&, const PanelFields&, uint32_t, double,
                                           OnlineGuestState&) {}

}  // namespace tbx

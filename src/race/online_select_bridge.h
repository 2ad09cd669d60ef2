// The character-select bridge, run by the online engine tick: it drives the
// other seats' character-select panels through virtual pads. Until it exists,
// race_hooks_fallback.cpp holds weak stand-ins that find no panels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "race/online_guest_state.h"

namespace tbx {

// Each controller's panel: state (0 not joined, 1 choosing, 2 confirmed) and character.
struct PanelFields {
  struct Panel {
    int32_t state = 0;
    int32_t character = 0;
  };
  std::array<Panel, 4> panels{};
  bool valid = false;
};

// Scans for the panel layout when due and reads the four panels' fields; empty
// when no layout is known or a panel cannot be read.
std::optional<PanelFields> ScanSelectPanels(const RacePlan& plan, uint32_t game_object, double now);

// Drops the pending presses and the own-panel-joined flag, and the driven
// flags too unless `keep_driven`.
void ResetSelectBridge(bool keep_driven);

// Writes the four pad overrides, the own pick and the pad slots from the panels.
void RunSelectBridge(const RacePlan& plan, const PanelFields& fields, uint32_t primary_pad, double now,
                     OnlineGuestState& state);

}  // namespace tbx

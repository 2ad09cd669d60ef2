// The character-select bridge, run by the online engine tick: it finds the
// title's four character-select panels, reads what each shows and drives the
// other seats' panels through virtual pads until they show those players'
// picks; the local player's controller is routed to the own seat's panel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "race/online_guest_state.h"

namespace tbx {

// Each controller's panel: its pick and character.
struct PanelFields {
  struct Panel {
    CharacterPick state = CharacterPick::None;
    int32_t character = 0;
  };
  std::array<Panel, 4> panels{};
  bool valid = false;
};

// The value 0-3 at panel + offset, when readable.
std::optional<uint32_t> ReadPanelPad(uint32_t panel, uint32_t offset);
// The four panels' fields by their pad values; valid only when every panel
// has a distinct pad, a state up to 2 and a character below 12.
PanelFields ReadPanelFields(const std::array<uint32_t, 4>& panels, uint32_t pad_offset, uint32_t state_offset,
                            uint32_t character_offset);
// "1,2,3", "none" for an empty list.
std::string JoinIntList(const std::vector<uint32_t>& values);

// Scans for the panel layout when due and reads the four panels' fields; empty
// when no layout is known or a panel cannot be read.
std::optional<PanelFields> ScanSelectPanels(const RacePlan& plan, uint32_t game_object, double now);

// Drops the pending presses and the own-panel-joined flag, and the driven
// flags too unless `keep_driven`.
void ResetSelectBridge(bool keep_driven);

// Writes the four pad overrides, the own pick and the pad slots from the panels.
void RunSelectBridge(const RacePlan& plan, const PanelFields& fields, uint32_t primary_pad, double now,
                     OnlineGuestState& state);

// Forgets the layout and the last scan (tests).
void ForgetSelectLayoutForTesting();

}  // namespace tbx

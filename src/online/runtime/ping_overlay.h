// The ping badge (F3 toggles it while online play is on). Its draw hook also
// runs the online runtime's per-frame work, shown or not.
#pragma once

#include <string>
#include <vector>

#include "online/online_service.h"

namespace rex::ui {
class ImGuiDrawer;
}

namespace tbx {

// The ping overlay on `drawer` and its F3 bind.
void CreatePingDisplay(rex::ui::ImGuiDrawer* drawer);

// "Ping: 23 / 41 ms" over the connected rows in order; "Ping: --" when none
// of them has a measurement.
std::string PingLabel(const std::vector<online::SnapshotPeer>& peers);
// 1 while the frame counter's badge occupies the top row, else 0.
int PingBadgeRow();
// Removes the overlay and its key binding (shutdown).
void DestroyPingDisplay();

}  // namespace tbx

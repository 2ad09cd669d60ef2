#pragma once

// The once-per-frame diagnostic step of online play: keeps the probes'
// connection word up to date and, with TBX_ONLINE_DEBUG=1, writes the
// connection, room, peer paths and the kart slots a race would use now, and
// twice a second the race roster probe.

#include <functional>
#include <string>
#include <vector>

#include "online/online_service.h"
#include "race/race_sync_messages.h"

namespace tbx {

// Called once per UI frame by the online runtime's pump.
void PumpOnlineGameDebug();

// The kart rows a race of the room's joined seats would use, for the own
// seat; empty without a room or when the seat table refuses the roster.
std::vector<SeatRow> BuildLobbySeatList(const online::Snapshot& snapshot);

// The status text: connection, room, peers and dry-run kart rows.
std::string DescribeOnlineStatus(const online::Snapshot& snapshot);
// "seat=S role=local|remote kart_slot=K cpu=no" per human row, joined by " | ".
std::string DescribeSeatRows(const std::vector<SeatRow>& rows);

// The pump's state and steps, with the clock, the online switch, the debug
// switch and the snapshot source given by the caller.
struct OnlineDebugPump {
  double next_status = 0.0;
  double next_roster = 0.0;
  std::string last_status;
  std::string last_seat;
  void Run(double now, bool online_enabled, bool debug, const std::function<online::Snapshot()>& snapshot);
};

}  // namespace tbx

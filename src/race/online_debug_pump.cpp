/*
 * Turns a snapshot of the online state into a packed status word for the probes and, with the
 * debug switch on, into log lines. A registration at process start hands the per-frame work to the
 * online runtime, which then drives the pump through PumpOnlineGameDebug. The pump limits itself
 * with two deadlines and logs a status or seat text only when it differs from the last one. Both
 * texts take their kart rows from the same seat table, built from the room's occupied seats.
 */
#include "race/online_debug_pump.h"

#include <cstdlib>
#include <cstring>

#include "online/peer_table.h"
#include "online/runtime/online_runtime.h"
#include "race/online_probe_guest.h"
#include "race/online_race_telemetry_guest.h"
#include "rex/logging.h"
#include "settings/settings.h"

namespace tbx {
namespace {

rex::LogCategoryId CoreCategory() {
  static const rex::LogCategoryId id = rex::RegisterLogCategory("core");
  return id;
}

constexpr double kStatusInterval = 1.0;
constexpr double kRosterInterval = 0.5;

// Exactly "1"; read once.
bool DebugSwitch() {
  static const bool on = [] {
    const char* value = std::getenv("TBX_ONLINE_DEBUG");
    return value && std::strcmp(value, "1") == 0;
  }();
  return on;
}

}  // namespace

std::vector<SeatRow> BuildLobbySeatList(const online::Snapshot& snapshot) {
  if (!snapshot.room) return {};
  RaceSyncRoster roster;
  roster.selector = 3;
  roster.kart_count = 8;
  for (const online::SeatView& seat : snapshot.room->seats) {
    // A seat outside 0 to 3 is dropped before the narrowing cast below, so -1 cannot turn into
    // 255.
    if (seat.state == online::SeatState::Empty || seat.seat < 0 || seat.seat > 3) continue;
    roster.entries.push_back({static_cast<uint8_t>(seat.seat), 0, 0});
  }
  return BuildSeatTable(roster, snapshot.own_seat);
}

std::string DescribeOnlineStatus(const online::Snapshot& snapshot) {
  std::string text = "connection=" + std::to_string(online::StatusNumber(snapshot.status));
  if (!snapshot.room) return text + " room=none";
  const online::RoomView& room = *snapshot.room;
  text += " room=" + std::to_string(room.players) + "/" + std::to_string(room.capacity) +
          " state=" + std::to_string(static_cast<int32_t>(room.state)) + " seat=" + std::to_string(snapshot.own_seat) +
          " paths_ready=" + (snapshot.network_ready ? "1" : "0") + " peers=";
  for (const online::SnapshotPeer& peer : snapshot.peers) {
    text += std::to_string(peer.seat) + ":" + online::PathStateName(peer.path) + (peer.connected ? "" : "(lost)") + ",";
  }
  const std::vector<SeatRow> rows = BuildLobbySeatList(snapshot);
  if (rows.empty()) return text + " karts=n/a";
  text += " dry_run_karts=";
  for (const SeatRow& row : rows) {
    // L is local, R remote and B neither; a human row adds its seat. Kart 2 driven locally from
    // seat 1 gives "2L1,", and kart 5 with no human gives "5B,".
    text += std::to_string(row.kart_index) + (row.local ? "L" : row.remote ? "R" : "B");
    if (row.human) text += std::to_string(row.seat);
    text += ",";
  }
  return text;
}

std::string DescribeSeatRows(const std::vector<SeatRow>& rows) {
  std::string text;
  for (const SeatRow& row : rows) {
    if (!row.human) continue;
    if (!text.empty()) text += " | ";
    text += "seat=" + std::to_string(row.seat) + " role=" + (row.local ? "local" : "remote") +
            " kart_slot=" + std::to_string(row.kart_index) + " cpu=no";
  }
  return text;
}

void OnlineDebugPump::Run(double now, bool online_enabled, bool debug,
                          const std::function<online::Snapshot()>& snapshot) {
  // The snapshot is fetched only inside this step, at most once a second and only with online play
  // on, which is why the caller passes a function and not a value.
  if (now >= next_status) {
    next_status = now + kStatusInterval;
    if (online_enabled) {
      const online::Snapshot s = snapshot();
      const uint32_t room_state = s.room ? static_cast<uint32_t>(s.room->state) & 0xFF : 0xFF;
      // Adding one turns an own seat of -1 into 0. Status 2 in room state 1 on seat 0 packs to
      // 0x010102; without a room the middle byte is 0xFF.
      const uint32_t seat = static_cast<uint32_t>(s.own_seat + 1) & 0xFF;
      online_probe::OnlineProbeState().exchange((static_cast<uint32_t>(online::StatusNumber(s.status)) & 0xFF) |
                                                room_state << 8 | seat << 16);
      if (debug) {
        const std::string status = DescribeOnlineStatus(s);
        if (status != last_status) {
          last_status = status;
          REX_LOG(CoreCategory(), info, "[ONLINE-GAME] {}", status);
        }
        const std::string seats = DescribeSeatRows(BuildLobbySeatList(s));
        if (seats != last_seat) {
          // An empty text is remembered but not written, so the same seats are logged again when
          // they come back.
          last_seat = seats;
          if (!seats.empty()) REX_LOG(CoreCategory(), info, "{} {}", "[ONLINE-RACE]", seats);
        }
      }
    }
  }
  if (debug && now >= next_roster) {
    next_roster = now + kRosterInterval;
    online_probe::LogRaceRoster(now);
  }
}

void PumpOnlineGameDebug() {
  static OnlineDebugPump pump;
  const bool debug = DebugSwitch();
  pump.Run(online::OnlineClockSeconds(), FLAGS_tbx_online_enabled_storage_().load(), debug,
           [] { return online::GetOnlineRuntime()->GetSnapshot(); });
}

namespace {

// The online runtime's pump runs the title side of online play each frame from
// the start of the process: the race telemetry, then this pump.
[[maybe_unused]] const bool g_title_frame_work_registered = [] {
  // Runs while the constant above is initialised, so nothing has to call a setup function.
  online::SetTitleFrameWork([](online::OnlineService& service, double now) {
    race_telemetry::TickRaceTelemetry(service, now);
    PumpOnlineGameDebug();
  });
  return true;
}();

}  // namespace

}  // namespace tbx

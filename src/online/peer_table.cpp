/*
 * Keeps one record per remote seat and decides whether that seat is reached directly or through
 * the relay. MergeRoom brings in who sits where and whether they are connected, and MergePeer adds
 * addresses and the relay offer. ChoosePaths then combines these with the probe results stored in
 * the records and settles a path. Both merges do nothing while room is empty, and own_seat must be
 * set before them, because seat 0 is the host and the filters depend on it.
 */
#include "online/peer_table.h"

#include <algorithm>

namespace tbx::online {

const char* PathStateName(PathState path) {
  switch (path) {
    case PathState::Pending:
      return "pending";
    case PathState::Probing:
      return "probing";
    case PathState::Direct:
      return "direct";
    case PathState::Relay:
      return "relay";
    case PathState::Failed:
      return "failed";
  }
  return "pending";
}

// The list stays sorted by seat: the search stops at the first equal or higher seat, which is the
// match or the place to insert. With seats 1 and 3 stored, For(2) inserts before 3. An insert can
// move the records, so references and pointers obtained earlier must not be used after it.
PeerState& PeerTable::For(int32_t seat) {
  auto it = std::find_if(peers.begin(), peers.end(), [&](const PeerState& p) { return p.seat >= seat; });
  if (it != peers.end() && it->seat == seat) return *it;
  PeerState fresh;
  fresh.seat = seat;
  return *peers.insert(it, fresh);
}

const PeerState* PeerTable::Find(int32_t seat) const {
  for (const PeerState& p : peers) {
    if (p.seat == seat) return &p;
  }
  return nullptr;
}

void PeerTable::MergeRoom(const std::vector<SeatView>& seats) {
  if (room.empty()) return;
  for (const SeatView& row : seats) {
    // The host keeps the guests' rows; for a guest only the row of seat 0 passes.
    if (row.seat == own_seat || (own_seat != 0 && row.seat != 0)) continue;
    if (row.state != SeatState::Connected && row.state != SeatState::Reconnecting) {
      // The whole record goes, path included, so whoever takes the seat next starts at Pending.
      std::erase_if(peers, [&](const PeerState& p) { return p.seat == row.seat; });
      continue;
    }
    PeerState& record = For(row.seat);
    // A different player in the same seat must not inherit addresses or probe results. An empty
    // player, as left by a peer message without one, counts as unknown and keeps the record.
    if (!record.player.empty() && record.player != row.player) {
      record = PeerState{};
      record.seat = row.seat;
    }
    record.player = row.player;
    record.name = row.name;
    record.connected = row.state == SeatState::Connected;
    record.reconnecting = row.state == SeatState::Reconnecting;
  }
}

void PeerTable::MergePeer(const PeerInfo& info) {
  if (room.empty() || info.room != room) return;
  if (info.seat == own_seat || info.seat < 0 || (own_seat != 0 && info.seat != 0)) return;
  PeerState& record = For(info.seat);
  bool moved =
      record.has_peer_info && (info.ip != record.peer.ip || info.port != record.peer.port ||
                               info.public_ip != record.peer.public_ip || info.public_port != record.peer.public_port);
  // Results gathered for old addresses or before a reconnect no longer apply, so path, probe flags
  // and deadline start over. The identity and host_transport are carried across.
  if (moved || record.reconnecting) {
    PeerState fresh;
    fresh.seat = record.seat;
    fresh.player = record.player;
    fresh.name = record.name;
    fresh.host_transport = record.host_transport;
    record = fresh;
  }
  record.connected = true;
  record.reconnecting = false;
  if (!info.player.empty()) record.player = info.player;
  if (!info.name.empty()) record.name = info.name;
  record.peer = info;
  record.has_peer_info = true;
  record.relay_offered = info.relay;
}

std::vector<PathChoice> PeerTable::ChoosePaths(double now) {
  std::vector<PathChoice> choices;
  for (PeerState& record : peers) {
    // A settled path is not looked at again until a merge resets or removes the record.
    if (record.path != PathState::Pending && record.path != PathState::Probing) continue;
    if (!record.connected) continue;
    if (link_lost && !record.direct_ok) continue;
    bool expired = record.path == PathState::Probing && now >= record.deadline;
    // Without peer info the peer's relay offer is unknown, so relay_usable alone decides.
    bool relay_ok = relay_usable && (record.relay_offered || !record.has_peer_info);
    PathChoice choice{record.seat, PathState::Pending, false};
    // The host prefers direct and takes the relay only after a failed punch or an expired probe.
    // While Probing with deadline 10, now 9.9 waits and now 10 gives Relay if relay_ok holds.
    if (own_seat == 0) {
      if (record.direct_ok) {
        choice = {record.seat, PathState::Direct, true};
      } else if (!expired && !record.punch_failed) {
        continue;
      } else if (relay_ok) {
        choice = {record.seat, PathState::Relay, true};
      } else if (record.punch_failed) {
        choice = {record.seat, PathState::Failed, false};
      } else {
        continue;
      }
    } else {
      // A guest follows host_transport when the relay is possible. Without the relay it goes
      // direct as soon as direct_ok is set, unless the host chose Relay, which then counts as
      // Failed.
      if (!relay_ok) {
        if (record.host_transport == TransportKind::Relay) {
          choice = {record.seat, PathState::Failed, false};
        } else if (record.direct_ok) {
          choice = {record.seat, PathState::Direct, false};
        } else if (!expired && !record.punch_failed) {
          continue;
        } else if (record.punch_failed) {
          choice = {record.seat, PathState::Failed, false};
        } else {
          continue;
        }
      } else if (record.host_transport == TransportKind::Relay) {
        choice = {record.seat, PathState::Relay, false};
      } else if (record.host_transport == TransportKind::Direct && record.direct_ok) {
        choice = {record.seat, PathState::Direct, false};
      } else if (record.host_transport == TransportKind::Direct && record.punch_failed) {
        choice = {record.seat, PathState::Failed, false};
      } else {
        continue;
      }
    }
    // Storing the choice is what keeps the next call from returning this seat again.
    record.path = choice.path;
    choices.push_back(choice);
  }
  return choices;
}

void PeerTable::Clear() {
  room.clear();
  own_seat = -1;
  relay_usable = false;
  link_lost = false;
  peers.clear();
}

}  // namespace tbx::online

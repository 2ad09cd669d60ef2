#pragma once

// One record per remote seat of the current room (a star: the host keeps the
// guests, a guest only the host) and the choice between the direct path and
// the relay.

#include <cstdint>
#include <string>
#include <vector>

#include "online/protocol/room_rule.h"
#include "online/protocol/server_messages.h"
#include "online/udp_transport.h"

namespace tbx::online {

enum class PathState : int32_t { Pending = 0, Probing = 1, Direct = 2, Relay = 3, Failed = 4 };

const char* PathStateName(PathState path);

struct PeerState {
  int32_t seat = 0;
  bool connected = false;
  bool reconnecting = false;
  std::string player;
  std::string name;
  bool has_peer_info = false;
  PeerInfo peer;
  bool relay_offered = false;
  PathState path = PathState::Pending;
  bool direct_ok = false;
  bool punch_failed = false;
  Endpoint direct_endpoint;
  TransportKind host_transport = TransportKind::None;
  double deadline = 0;
};

struct PathChoice {
  int32_t seat = 0;
  PathState path = PathState::Pending;
  bool announce = false;
};

class PeerTable {
 public:
  std::string room;
  int32_t own_seat = -1;
  bool relay_usable = false;
  bool link_lost = false;
  std::vector<PeerState> peers;

  PeerState& For(int32_t seat);
  const PeerState* Find(int32_t seat) const;
  void MergeRoom(const std::vector<SeatView>& seats);
  void MergePeer(const PeerInfo& info);
  std::vector<PathChoice> ChoosePaths(double now);
  void Clear();
};

}  // namespace tbx::online

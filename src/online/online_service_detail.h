#pragma once

// Small helpers the service's source files share; not part of its interface.

#include <cstdint>
#include <string>
#include <string_view>

#include "online/online_service.h"
#include "online/service_texts.h"

namespace tbx::online::service_detail {

// The user-language form of a fixed English text.
inline std::string Text(const char* english) { return TranslateText(english); }

inline std::string Bool(bool value) { return value ? "true" : "false"; }

inline bool IsUsable(const Identity& identity) {
  return identity.token.size() == 64 && identity.friend_code.size() == 9;
}

// Kinds whose answers act only on the room they were sent in.
inline bool IsRoomBound(RequestKind kind) {
  switch (kind) {
    case RequestKind::RoomUpdate:
    case RequestKind::RoomStart:
    case RequestKind::InviteSend:
    case RequestKind::MatchEndpoint:
    case RequestKind::MatchReady:
    case RequestKind::MatchPick:
    case RequestKind::MatchTransport:
    case RequestKind::RoomReopen:
      return true;
    default:
      return false;
  }
}

inline bool Occupied(const SeatView& seat) { return seat.state != SeatState::Empty; }

// The room's network is ready: at least one peer is connected and every
// connected peer has a direct or a relayed path.
inline bool EveryConnectedPeerHasAPath(const PeerTable& table) {
  bool any = false;
  for (const PeerState& p : table.peers) {
    if (!p.connected) continue;
    any = true;
    if (p.path != PathState::Direct && p.path != PathState::Relay) return false;
  }
  return any;
}

inline std::string BuildBare(std::string_view op, int32_t seq) { return WrapMessage(op, seq, ""); }

}  // namespace tbx::online::service_detail

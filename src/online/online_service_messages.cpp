// What the service does with each message, answer and peer report of the lobby.
#include "online/online_service.h"

#include <algorithm>
#include <cstdlib>

#include "online/game_socket.h"
#include "online/online_service_detail.h"
#include "online/protocol/text_bounds.h"
#include "online/service_texts.h"

namespace tbx::online {

using namespace service_detail;

// ---------------------------------------------------------------------------
// Message dispatch

namespace {

// One line when a list begins to drop what the service sends, none while it
// goes on dropping.
void NoteDropped(const OnlineService& service, bool dropped, bool& logged, const std::string& line) {
  if (!dropped) {
    logged = false;
  } else if (!logged) {
    logged = true;
    service.Log(line);
  }
}

const std::string kFriendsDroppedLine =
    "online friends dropped reason=full max=" + std::to_string(FriendList::kMaxFriends);
const std::string kRequestsDroppedLine =
    "online friend requests dropped reason=full max=" + std::to_string(kMaxFriendRequests);

}  // namespace

void OnlineService::UpsertFriend(const FriendInfo& info) {
  const bool kept = friends.Upsert(info);
  if (kept && friends.full()) return;  // still at the bound: the burst goes on
  NoteDropped(*this, !kept, friends_overflow_logged, kFriendsDroppedLine);
}

void OnlineService::AssignFriends(const std::vector<FriendInfo>& rows) {
  NoteDropped(*this, friends.Assign(rows) > 0, friends_overflow_logged, kFriendsDroppedLine);
}

void OnlineService::AssignRequests(const std::optional<std::vector<FriendRequest>>& incoming,
                                   const std::optional<std::vector<FriendRequest>>& outgoing) {
  bool dropped = false;
  auto keep = [&](const std::optional<std::vector<FriendRequest>>& rows, std::vector<FriendRequest>& kept) {
    if (!rows) return;
    const std::size_t count = std::min(rows->size(), kMaxFriendRequests);
    kept.assign(rows->begin(), rows->begin() + static_cast<std::ptrdiff_t>(count));
    dropped = dropped || count < rows->size();
  };
  keep(incoming, incoming_requests);
  keep(outgoing, outgoing_requests);
  NoteDropped(*this, dropped, requests_overflow_logged, kRequestsDroppedLine);
}

void OnlineService::KeepInvite(const Invite& invite) {
  std::erase_if(invites, [&](const Invite& i) { return i.id == invite.id; });
  if (invites.size() >= kMaxInvites) {
    invites.erase(invites.begin(), invites.end() - static_cast<std::ptrdiff_t>(kMaxInvites - 1));
  }
  invites.push_back(invite);
}

void OnlineService::ResolveSentInvite(const std::string& player, bool declined) {
  auto it = std::find_if(sent_invites.begin(), sent_invites.end(),
                         [&](const SentInvite& row) { return row.player == player; });
  if (it == sent_invites.end()) return;
  invite_result_serial += 1;
  invite_result_name = it->name;
  invite_result_declined = declined;
  std::erase_if(sent_invites, [&](const SentInvite& row) { return row.player == player; });
}

void OnlineService::OnMessage(const std::string& text, double t) {
  std::optional<ServerMessage> parsed = ParseServerMessage(text);
  if (!parsed) {
    Log("online error malformed server message");
    return;
  }
  const ServerMessage& m = *parsed;
  const bool room_matches = room && room->room == m.room_id;
  switch (m.kind) {
    case MessageKind::Response:
      OnResponse(m, t);
      break;
    case MessageKind::FriendRequest:
      Notify(m.request.name + Text(" wants to be your friend."));
      Refresh();
      break;
    case MessageKind::FriendAdded:
      Notify(m.friend_info.name + Text(" is now your friend."));
      UpsertFriend(m.friend_info);
      Refresh();
      break;
    case MessageKind::FriendRemoved:
      friends.Remove(m.player);
      Refresh();
      break;
    case MessageKind::FriendStatus:
      UpsertFriend(m.friend_info);
      break;
    case MessageKind::FriendOffline:
      if (FriendInfo* f = friends.Find(m.player)) {
        f->online = false;
        f->state = FriendState::None;
      }
      ResolveSentInvite(m.player, false);
      break;
    case MessageKind::RoomCreated:
      if (host_request && m.room && (!room || room->room != m.room->room)) OnSeated(m);
      break;
    case MessageKind::RoomUpdated:
      if (room && m.room && room->room == m.room->room) OnRoomView(*m.room);
      break;
    case MessageKind::RoomClosed:
      if (room_matches) EndSession(m.reason);
      break;
    case MessageKind::InviteReceived:
      if (m.invite) {
        KeepInvite(*m.invite);
        Notify(m.invite->host_name + Text(" invited you to a race."));
        LogOnline("invite received from=" + m.invite->host);
      }
      break;
    case MessageKind::InviteEnded: {
      std::erase_if(invites, [&](const Invite& i) { return i.id == m.invite_id; });
      LogOnline("invite ended reason=" + LoggedText(m.reason));
      auto it = std::find_if(sent_invites.begin(), sent_invites.end(),
                             [&](const SentInvite& row) { return row.invite == m.invite_id; });
      if (it == sent_invites.end()) break;
      if (m.reason == "expired" || m.reason == "accepted") {
        std::string id = it->invite;
        std::erase_if(sent_invites, [&](const SentInvite& row) { return row.invite == id; });
      } else {
        std::string player = it->player;
        ResolveSentInvite(player, m.reason == "declined");
      }
      break;
    }
    case MessageKind::MatchPeer:
      if (room && room->room == m.peer.room) OnPeer(m.peer);
      break;
    case MessageKind::MatchTransport:
      if (room_matches && m.transport_seat == 0) {
        if (own_seat != 0) peers.For(0).host_transport = m.transport;
        std::string name_of = m.transport == TransportKind::Direct  ? "direct"
                              : m.transport == TransportKind::Relay ? "relay"
                                                                    : "";
        Log("host transport=" + name_of);
      }
      break;
    case MessageKind::RelayClosed:
      if (room_matches) {
        Log("relay closed reason=" + LoggedText(m.reason));
        peers.relay_usable = false;
        peers.link_lost = false;
        for (PeerState& p : peers.peers) {
          if (p.path == PathState::Relay) p.path = PathState::Failed;
        }
        if (config.game_socket != nullptr) config.game_socket->EndRelay();
      }
      break;
  }
}

void OnlineService::OnPeer(const PeerInfo& info) {
  peers.MergePeer(info);
  const PeerState* record = peers.Find(info.seat);
  if (record != nullptr && record->path == PathState::Pending && info.seat >= 0 && info.seat < 4 &&
      punch_started[info.seat]) {
    if (config.game_socket != nullptr) {
      int seat = info.seat;
      config.game_socket->WithTransport([this, seat](Transport&) { rendezvous.ResetSeat(seat); });
    }
    punch_started[info.seat] = false;
  }
  Log("online peer seat=" + std::to_string(info.seat) + " same_network=" + Bool(info.same_network) +
      " relay=" + Bool(info.relay) + " candidates=" + std::to_string(info.candidates.size()));
}

void OnlineService::OnResponse(const ServerMessage& m, double t) {
  auto found = pending.find(m.seq);
  if (found == pending.end()) return;
  PendingRequest entry = found->second;
  pending.erase(found);
  if (IsRoomBound(entry.kind) && entry.room != CurrentRoomId()) return;
  const bool ok = m.code == "ok";
  const std::string& code = m.code;
  auto log_failed = [&] {
    if (!ok) Log("online request failed code=" + LoggedText(code));
  };

  switch (static_cast<RequestKind>(entry.kind)) {
    case RequestKind::Hello:
      if (ok) {
        OnGreeted(m, t);
      } else {
        Log("online sign-in refused code=" + LoggedText(code));
        bool fatal = IsFatalSignInCode(code);
        status = fatal ? 4 : 3;
        status_text = ServiceErrorText(code);
        if (channel) {
          channel->Close();
          channel.reset();
        }
        state = 0;
        reconnect_at = fatal ? t + 60 : t + reconnect_delay;
      }
      break;
    case RequestKind::FriendsList:
      if (ok && m.friends) {
        AssignFriends(*m.friends);
        friends_loaded = true;
      }
      break;
    case RequestKind::FriendsRequests:
      if (ok) AssignRequests(m.incoming, m.outgoing);
      break;
    case RequestKind::FriendsAdd:
      if (ok) {
        Notify(m.state == WireText(FriendAddState::Friends) ? Text("You are now friends.") : Text("Friend request sent."));
        Refresh();
      } else {
        Notify(ServiceErrorText(code));
      }
      break;
    case RequestKind::FriendsAccept:
    case RequestKind::FriendsDecline:
    case RequestKind::FriendsRemove:
      if (!ok) Notify(ServiceErrorText(code));
      Refresh();
      break;
    case RequestKind::RoomHost:
      if (ok && m.room) {
        if (!host_request) {
          SendRoomLeave(m.room->room);
        } else if (room && room->room == m.room->room) {
          OnRoomView(*m.room);
        } else {
          OnSeated(m);
        }
      } else {
        host_sent_at = t + 5;
        Notify(ServiceErrorText(ok ? "internal" : code));
        Log("online session host failed code=" + LoggedText(code));
        if (invite_send) SendFailed("host_rejected_" + code);
      }
      break;
    case RequestKind::RoomUpdate:
    case RequestKind::RoomStart:
      if (ok) {
        if (m.room) OnRoomView(*m.room);
      } else {
        Notify(ServiceErrorText(code));
      }
      break;
    case RequestKind::InviteSend:
      if (!invite_send || invite_send->player != entry.subject) break;
      if (ok) {
        sent_invites.push_back(SentInvite{m.invite_id, invite_send->player, invite_send->name, t + 60});
        LogInvite("sent friend=" + invite_send->player + " pending=" + std::to_string(sent_invites.size()));
        invite_send.reset();
      } else {
        LogOnline("invite failed friend=" + entry.subject + " code=" + LoggedText(code));
        Notify(ServiceErrorText(code));
        SendFailed(code);
      }
      break;
    case RequestKind::InviteAccept:
      if (invite_transition && *invite_transition == entry.subject) {
        invite_transition_active = false;
        if (ok && m.room) {
          OnSeated(m);
        } else {
          Notify(ServiceErrorText(ok ? "internal" : code));
          FailInviteTransition("join_rejected_" + code);
        }
      } else if (ok && m.room) {
        SendRoomLeave(m.room->room);
      }
      break;
    case RequestKind::RoomLeave:
    case RequestKind::InviteDecline:
    case RequestKind::MatchEndpoint:
    case RequestKind::MatchReady:
    case RequestKind::MatchPick:
      log_failed();
      break;
    case RequestKind::MatchResume:
      if (ok && m.room) {
        resume_room.clear();
        OnSeated(m);
        Log("online resumed seat=" + std::to_string(own_seat));
      } else {
        Log("online resume refused code=" + LoggedText(code));
        resume_room.clear();
        EndSession("connection_lost");
      }
      break;
    case RequestKind::MatchTransport:
      if (!ok) {
        Log("online transport report refused code=" + LoggedText(code));
        int seat = static_cast<int>(std::strtol(entry.subject.c_str(), nullptr, 10));
        for (PeerState& p : peers.peers) {
          if (p.seat == seat) {
            if (p.path == PathState::Relay) p.path = PathState::Failed;
            break;
          }
        }
        if (config.game_socket != nullptr) config.game_socket->SetSeatRoute(seat, 0);
      }
      break;
    case RequestKind::RaceReport:
      if (!ok) Log("online race report refused code=" + LoggedText(code));
      break;
    case RequestKind::RoomReopen:
      reopen_pending = false;
      if (ok) {
        if (m.room) OnRoomView(*m.room);
      } else {
        Log("online room reopen refused code=" + LoggedText(code));
        LeaveLocked("reopen_refused");
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// Greeting, seating, room views, leaving

void OnlineService::OnGreeted(const ServerMessage& m, double) {
  bool reconnection = status == 1 && !player_id.empty();
  state = 3;
  status = 2;
  status_text = Text("Online");
  // Signed in again: a notice that the connection was lost no longer holds.
  if (last_notice == Text("Connection lost")) last_notice.clear();
  reconnect_delay = 1.0;
  player_id = m.friend_code.empty() ? identity.friend_code : m.friend_code;
  signed_in_name = DisplayName();
  capabilities = m.capabilities ? *m.capabilities : ServiceCapabilities{};
  Log(std::string("online signed in") + (reconnection ? " (reconnected)" : "") + " name=" + signed_in_name +
      " relay_supported=" + Bool(capabilities.relay_supported) + " seat_routing=" + Bool(capabilities.seat_routing) +
      " worker_build=" + (capabilities.worker_build.empty() ? "-" : LoggedText(capabilities.worker_build)));
  Refresh();
  if (!resume_room.empty()) {
    std::string id = resume_room;
    SendRequest(RequestKind::MatchResume, [&](int32_t seq) { return BuildRoomRequest("match.resume", seq, id, ""); },
                "");
  } else if (!m.resume.empty()) {
    SendRoomLeave(m.resume);
    SendHost();
  } else {
    SendHost();
  }
}

void OnlineService::SendHost() {
  if (!host_request || state != 3 || room) return;
  host_sent_at = now + 60;
  std::vector<RoomRule> rules = *host_request;
  SendRequest(RequestKind::RoomHost, [&](int32_t seq) { return BuildRoomHost(seq, 4, rules); }, "");
}

void OnlineService::OnSeated(const ServerMessage& m) {
  if (!m.room) return;
  const bool same_session = !peers.room.empty() && peers.room == m.room->room && peers.own_seat == m.seat;
  room = *m.room;
  own_seat = m.seat;
  relay_token = m.relay_token;
  end_reason.clear();
  if (own_seat != 0) host_request.reset();
  invite_transition_active = false;
  bool consumed = false;
  if (invite_transition) {
    Log("invite transition consumed generation=" + std::to_string(invite_generation));
    invite_transition.reset();
    consumed = true;
  }
  const bool relay_usable = relay_token != 0 && config.relay_enabled && config.game_socket != nullptr &&
                            capabilities.relay_supported;
  if (!same_session) {
    session_generation += 1;
    peers.Clear();
    peers.room = room->room;
    peers.own_seat = own_seat;
    peers.relay_usable = relay_usable;
    seat_pings.clear();
    sent_invites.clear();
    establishment.fill(SeatWatch{});
    endpoint_stage = 0;
    stun_started = false;
    public_endpoint = Endpoint{};
    ready_sent = false;
    last_pick.reset();
    punch_started.fill(false);
    if (config.game_socket != nullptr) {
      uint64_t token = PunchTokenForRoom(room->room);
      int seat = own_seat;
      config.game_socket->WithTransport([this, token, seat](Transport&) { rendezvous.Begin(token, seat); });
    }
  } else {
    peers.relay_usable = relay_usable;
    peers.link_lost = false;
  }
  if (config.game_socket != nullptr) {
    std::weak_ptr<LobbyChannel> weak = channel;
    config.game_socket->BeginRelay(relay_token, [weak](std::vector<uint8_t>&& bytes) {
      std::shared_ptr<LobbyChannel> link = weak.lock();
      if (!link) return false;
      return link->SendBinary(std::move(bytes));
    });
  }
  endpoint_sent = false;
  RoomView stored = *room;
  OnRoomView(stored);
  Log("online seated seat=" + std::to_string(own_seat) + " capacity=" + std::to_string(room->capacity) +
      " relay=" + Bool(relay_usable));
  LogOnline("session joined seat=" + std::to_string(own_seat));
  if (consumed) {
    LogInvite("accepted friend=" + invite_host_name + " seat=" + std::to_string(own_seat));
    if (replaced_own_room) LogInvite("joined_inviter seat=" + std::to_string(own_seat));
    replaced_own_room = false;
  }
  if (invite_send && own_seat == 0) {
    LogInvite("host_create_ready seat=0");
    DispatchInvite();
  }
}

void OnlineService::OnRoomView(const RoomView& view) {
  if (!room || room->room != view.room) return;
  RoomView old = *room;
  room = view;
  peers.MergeRoom(view.seats);
  for (const SeatView& s : view.seats) {
    if (s.seat < 0 || static_cast<size_t>(s.seat) >= old.seats.size()) continue;
    const SeatView& o = old.seats[s.seat];
    if (s.ready != o.ready) LogOnline("peer seat=" + std::to_string(s.seat) + " ready=" + (s.ready ? "yes" : "no"));
    if (s.seat == own_seat) continue;
    if (Occupied(o) && !Occupied(s)) {
      LogLifecycle("remote_leave seat=" + std::to_string(s.seat));
      if (own_seat == 0) LogLifecycle("guest_left seat=" + std::to_string(s.seat));
      Notify(Text("Player left") + ": " + o.name);
      if (config.game_socket != nullptr) {
        int seat = s.seat;
        config.game_socket->SetSeatRoute(seat, 0);
        config.game_socket->WithTransport([this, seat](Transport&) { rendezvous.ResetSeat(seat); });
      }
      if (s.seat < 4) {
        punch_started[s.seat] = false;
        establishment[s.seat] = SeatWatch{};
      }
      seat_pings.erase(s.seat);
    } else if (!Occupied(o) && Occupied(s)) {
      Notify(s.name + Text(" joined."));
      if (own_seat == 0) LogInvite("accepted friend=" + s.player + " seat=" + std::to_string(s.seat));
      std::erase_if(sent_invites, [&](const SentInvite& row) { return row.player == s.player; });
    }
  }
  const bool was_open = old.state == RoomState::Open;
  const bool is_open = view.state == RoomState::Open;
  if (!was_open && is_open) {
    last_pick.reset();
  } else if (was_open && !is_open) {
    ready_sent = false;
    last_pick.reset();
    sent_invites.clear();
  }
  if (view.players >= view.capacity) sent_invites.clear();
}

bool OnlineService::LeaveLocked(const std::string& source) {
  host_request.reset();
  if (!room) return false;
  LogLifecycle("local_leave requested seat=" + std::to_string(own_seat) + " source=" + source);
  bool was_online = state == 3;
  SendRoomLeave(room->room);
  resume_room.clear();
  ClearRoom(false);
  return was_online;
}

void OnlineService::DispatchInvite() {
  if (!invite_send) return;
  std::string player = invite_send->player;
  LogOnline("invite send friend=" + player);
  SendRequest(RequestKind::InviteSend, [&](int32_t seq) { return BuildPlayerRequest("invite.send", seq, player); },
              player);
}


}  // namespace tbx::online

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

// True when a list begins to drop what the service sends (one line is due),
// false while it goes on dropping or once everything fits again.
bool BeginsDropping(bool dropped, bool& logged) {
  // For drops reported as true, true, false, true the answers are true, false, false, true: the
  // first drop sets the flag, the second finds it set, the round that fits clears it, and the next
  // drop counts as a new burst.
  if (!dropped) {
    logged = false;
    return false;
  }
  if (logged) return false;
  logged = true;
  return true;
}

const std::string kFriendsDroppedLine =
    "online friends dropped reason=full max=" + std::to_string(FriendList::kMaxFriends);
const std::string kRequestsDroppedLine =
    "online friend requests dropped reason=full max=" + std::to_string(kMaxFriendRequests);

}  // namespace

// An update to a friend already listed can be kept while the list is full. Clearing the overflow
// flag then would let status updates mixed with dropped newcomers write the same line over and
// over, so the flag is cleared only when the row was kept and room remains.
void OnlineService::UpsertFriend(const FriendInfo& info) {
  const bool kept = friends_.list.Upsert(info);
  if (kept && friends_.list.full()) return;  // still at the bound: the burst goes on
  if (BeginsDropping(!kept, friends_.list_overflow_logged)) Log(kFriendsDroppedLine);
}

// Shares its overflow flag with UpsertFriend, so a burst that starts in one and goes on in the
// other still gives a single line.
void OnlineService::AssignFriends(const std::vector<FriendInfo>& rows) {
  if (BeginsDropping(friends_.list.Assign(rows) > 0, friends_.list_overflow_logged)) Log(kFriendsDroppedLine);
}

// A list that is absent leaves the kept one as it was, while a list that is present but empty
// clears it. Both directions share one overflow flag, so a drop in either counts and one log line
// covers the pair.
void OnlineService::AssignRequests(const std::optional<std::vector<FriendRequest>>& incoming,
                                   const std::optional<std::vector<FriendRequest>>& outgoing) {
  bool dropped = false;
  auto keep = [&](const std::optional<std::vector<FriendRequest>>& rows, std::vector<FriendRequest>& kept) {
    if (!rows) return;
    // Rows past the bound are cut from the end: with two rows more than kMaxFriendRequests, the
    // first kMaxFriendRequests stay in their order and the call counts as a drop.
    const std::size_t count = std::min(rows->size(), kMaxFriendRequests);
    kept.assign(rows->begin(), rows->begin() + static_cast<std::ptrdiff_t>(count));
    dropped = dropped || count < rows->size();
  };
  keep(incoming, friends_.incoming_requests);
  keep(outgoing, friends_.outgoing_requests);
  if (BeginsDropping(dropped, friends_.requests_overflow_logged)) Log(kRequestsDroppedLine);
}

// Keeps the invites ordered by arrival, with one row per id. An id received again loses its old
// row first, so it moves to the back and does not cost another invite its place.
void OnlineService::KeepInvite(const Invite& invite) {
  std::erase_if(invitations_.invites, [&](const Invite& i) { return i.id == invite.id; });
  if (invitations_.invites.size() >= kMaxInvites) {
    // Everything but the newest kMaxInvites - 1 rows goes, which leaves exactly one place for the
    // row pushed below.
    invitations_.invites.erase(invitations_.invites.begin(),
                               invitations_.invites.end() - static_cast<std::ptrdiff_t>(kMaxInvites - 1));
  }
  invitations_.invites.push_back(invite);
}

// Publishes the outcome of an invite this player sent. The serial rises with each outcome, so two
// in a row with the same name and answer can still be told apart in the snapshot. Without a row
// for the player nothing changes, so a friend who goes offline uninvited raises no result.
void OnlineService::ResolveSentInvite(const std::string& player, bool declined) {
  auto it = std::find_if(invitations_.sent_invites.begin(), invitations_.sent_invites.end(),
                         [&](const SentInvite& row) { return row.player == player; });
  if (it == invitations_.sent_invites.end()) return;
  invitations_.invite_result_serial += 1;
  invitations_.invite_result_name = it->name;
  invitations_.invite_result_declined = declined;
  // All rows of the player go, not just the one found. The argument must therefore not refer to a
  // string inside sent_invites, since erasing moves or destroys those rows while the comparison
  // still reads it.
  std::erase_if(invitations_.sent_invites, [&](const SentInvite& row) { return row.player == player; });
}

void OnlineService::OnMessage(const std::string& text, double t) {
  std::optional<ServerMessage> parsed = ParseServerMessage(text);
  if (!parsed) {
    Log("online error malformed server message");
    return;
  }
  const ServerMessage& m = *parsed;
  // False without a room. Messages that carry a room id are held against it, so news of a room
  // already left cannot end or alter the present one.
  const bool room_matches = session_.room && session_.room->room == m.room_id;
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
      friends_.list.Remove(m.player);
      Refresh();
      break;
    case MessageKind::FriendStatus:
      UpsertFriend(m.friend_info);
      break;
    case MessageKind::FriendOffline:
      if (FriendInfo* f = friends_.list.Find(m.player)) {
        f->online = false;
        f->state = FriendState::None;
      }
      ResolveSentInvite(m.player, false);
      break;
    case MessageKind::RoomCreated:
      // The service may announce a new room both here and in the answer to RoomHost. Whichever
      // comes first seats the player: an announcement for the room already held is ignored here,
      // and a later answer for it is treated as a plain room view in OnResponse.
      if (session_.host_request && m.room && (!session_.room || session_.room->room != m.room->room)) OnSeated(m);
      break;
    case MessageKind::RoomUpdated:
      if (session_.room && m.room && session_.room->room == m.room->room) OnRoomView(*m.room);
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
      std::erase_if(invitations_.invites, [&](const Invite& i) { return i.id == m.invite_id; });
      LogOnline("invite ended reason=" + LoggedText(m.reason));
      auto it = std::find_if(invitations_.sent_invites.begin(), invitations_.sent_invites.end(),
                             [&](const SentInvite& row) { return row.invite == m.invite_id; });
      if (it == invitations_.sent_invites.end()) break;
      // An invite that expired or was accepted goes quietly. Every other reason is published
      // through ResolveSentInvite, and only "declined" is marked as declined there.
      if (m.reason == "expired" || m.reason == "accepted") {
        std::string id = it->invite;
        std::erase_if(invitations_.sent_invites, [&](const SentInvite& row) { return row.invite == id; });
      } else {
        // Copied out because ResolveSentInvite erases the row that holds this string.
        std::string player = it->player;
        ResolveSentInvite(player, m.reason == "declined");
      }
      break;
    }
    case MessageKind::MatchPeer:
      if (session_.room && session_.room->room == m.peer.room) OnPeer(m.peer);
      break;
    case MessageKind::MatchTransport:
      if (room_matches && m.transport_seat == 0) {
        // Only a guest records how seat 0 is reached; the host is seat 0 itself and has no peer
        // entry to mark.
        if (session_.own_seat != 0) network_.peers.For(0).host_transport = m.transport;
        std::string name_of = m.transport == TransportKind::Direct  ? "direct"
                              : m.transport == TransportKind::Relay ? "relay"
                                                                    : "";
        Log("host transport=" + name_of);
      }
      break;
    case MessageKind::RelayClosed:
      if (room_matches) {
        Log("relay closed reason=" + LoggedText(m.reason));
        // The relay is gone for the whole room, so it is ruled out for later choices as well as
        // for peers using it now. Peers on a direct path keep it, and the room itself stays open.
        network_.peers.relay_usable = false;
        network_.peers.link_lost = false;
        for (PeerState& p : network_.peers.peers) {
          if (p.path == PathState::Relay) p.path = PathState::Failed;
        }
        if (config_.game_socket != nullptr) config_.game_socket->EndRelay();
      }
      break;
  }
}

// Merges a peer report and, if that leaves the seat's path pending although punching had begun,
// starts the seat over. Resetting the rendezvous together with punch_started keeps the two in
// step: clearing just one would leave old progress behind or a seat marked as already started.
void OnlineService::OnPeer(const PeerInfo& info) {
  network_.peers.MergePeer(info);
  const PeerState* record = network_.peers.Find(info.seat);
  if (record != nullptr && record->path == PathState::Pending && info.seat >= 0 && info.seat < 4 &&
      network_.punch_started[info.seat]) {
    if (config_.game_socket != nullptr) {
      int seat = info.seat;
      config_.game_socket->WithTransport([this, seat](Transport&) { network_.rendezvous.ResetSeat(seat); });
    }
    network_.punch_started[info.seat] = false;
  }
  Log("online peer seat=" + std::to_string(info.seat) + " same_network=" + Bool(info.same_network) +
      " relay=" + Bool(info.relay) + " candidates=" + std::to_string(info.candidates.size()));
}

// Pairs an answer with its request by sequence number; an answer with an unknown number is
// ignored. The entry is copied and erased before anything is handled, so each request is answered
// at most once and handlers may add new requests to the map.
void OnlineService::OnResponse(const ServerMessage& m, double t) {
  auto found = connection_.pending.find(m.seq);
  if (found == connection_.pending.end()) return;
  PendingRequest entry = found->second;
  connection_.pending.erase(found);
  // A room-bound request remembers the room it was sent for. If the player has since left or
  // changed rooms, the answer is dropped here, so an old refusal cannot touch the new session.
  if (IsRoomBound(entry.kind) && entry.room != CurrentRoomId()) return;
  const bool ok = m.code == "ok";
  const std::string& code = m.code;
  auto log_failed = [&] {
    if (!ok) Log("online request failed code=" + LoggedText(code));
  };

  switch (entry.kind) {
    case RequestKind::Hello:
      if (ok) {
        OnGreeted(m, t);
      } else {
        Log("online sign-in refused code=" + LoggedText(code));
        bool fatal = IsFatalSignInCode(code);
        connection_.status = fatal ? ServiceStatus::Error : ServiceStatus::Unreachable;
        connection_.status_text = ServiceErrorText(code);
        if (connection_.channel) {
          connection_.channel->Close();
          connection_.channel.reset();
        }
        connection_.state = LinkState::Offline;
        // A fatal code waits 60 before the next attempt, other refusals the current reconnect
        // delay: at t = 100 with a delay of 1 that gives 160 against 101. The channel is closed
        // first, so the next attempt starts from an offline state.
        connection_.reconnect_at = fatal ? t + 60 : t + connection_.reconnect_delay;
      }
      break;
    case RequestKind::FriendsList:
      if (ok && m.friends) {
        AssignFriends(*m.friends);
        friends_.loaded = true;
      }
      break;
    case RequestKind::FriendsRequests:
      if (ok) AssignRequests(m.incoming, m.outgoing);
      break;
    case RequestKind::FriendsAdd:
      if (ok) {
        Notify(m.state == WireText(FriendAddState::Friends) ? Text("You are now friends.")
                                                            : Text("Friend request sent."));
        Refresh();
      } else {
        Notify(ServiceErrorText(code));
      }
      break;
    case RequestKind::FriendsAccept:
    case RequestKind::FriendsDecline:
    case RequestKind::FriendsRemove:
      if (!ok) Notify(ServiceErrorText(code));
      // Refreshes on failure too, because the public methods take the row out of the local lists
      // before the service has agreed.
      Refresh();
      break;
    case RequestKind::RoomHost:
      if (ok && m.room) {
        // The wish to host may have been withdrawn while the request was under way, by leaving or
        // by accepting an invite. The room then exists without anyone wanting it, so it is left at
        // once.
        if (!session_.host_request) {
          SendRoomLeave(m.room->room);
        } else if (session_.room && session_.room->room == m.room->room) {
          OnRoomView(*m.room);
        } else {
          OnSeated(m);
        }
      } else {
        // Holds a time ahead of now rather than the moment of sending. SendHost sets it 60 ahead;
        // a refusal brings it back to 5 ahead.
        session_.host_sent_at = t + 5;
        Notify(ServiceErrorText(ok ? "internal" : code));
        Log("online session host failed code=" + LoggedText(code));
        if (invitations_.invite_send) SendFailed("host_rejected_" + code);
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
      // The queued invite may have been dropped or replaced since the request left. The subject
      // carries the player it was for, so an answer for someone else neither records nor fails the
      // present one.
      if (!invitations_.invite_send || invitations_.invite_send->player != entry.subject) break;
      if (ok) {
        invitations_.sent_invites.push_back(
            SentInvite{m.invite_id, invitations_.invite_send->player, invitations_.invite_send->name, t + 60});
        LogInvite("sent friend=" + invitations_.invite_send->player +
                  " pending=" + std::to_string(invitations_.sent_invites.size()));
        invitations_.invite_send.reset();
      } else {
        LogOnline("invite failed friend=" + entry.subject + " code=" + LoggedText(code));
        Notify(ServiceErrorText(code));
        SendFailed(code);
      }
      break;
    case RequestKind::InviteAccept:
      // Only the answer to the invite now being accepted may seat the player. A late success for
      // an abandoned one has still taken a seat, which is given back in the other branch.
      if (invitations_.invite_transition && *invitations_.invite_transition == entry.subject) {
        invitations_.invite_transition_active = false;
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
        session_.resume_room.clear();
        OnSeated(m);
        Log("online resumed seat=" + std::to_string(session_.own_seat));
      } else {
        Log("online resume refused code=" + LoggedText(code));
        session_.resume_room.clear();
        EndSession("connection_lost");
      }
      break;
    case RequestKind::MatchTransport:
      if (!ok) {
        Log("online transport report refused code=" + LoggedText(code));
        // The subject holds the seat number as text. The refused seat loses its relay path and its
        // route in the game socket, while the other seats keep theirs.
        int seat = static_cast<int>(std::strtol(entry.subject.c_str(), nullptr, 10));
        for (PeerState& p : network_.peers.peers) {
          if (p.seat == seat) {
            if (p.path == PathState::Relay) p.path = PathState::Failed;
            break;
          }
        }
        if (config_.game_socket != nullptr) config_.game_socket->SetSeatRoute(seat, 0);
      }
      break;
    case RequestKind::RaceReport:
      if (!ok) Log("online race report refused code=" + LoggedText(code));
      break;
    case RequestKind::RoomReopen:
      session_.reopen_pending = false;
      if (ok) {
        if (m.room) OnRoomView(*m.room);
      } else {
        Log("online room reopen refused code=" + LoggedText(code));
        // The host cannot stay in a room that refused to open again, so a refusal ends in a full
        // leave instead of a return to the race state.
        LeaveLocked("reopen_refused");
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// Greeting, seating, room views, leaving

void OnlineService::OnGreeted(const ServerMessage& m, double) {
  // Must be read before the lines below, which overwrite both the status and the player id it
  // depends on.
  bool reconnection = connection_.status == ServiceStatus::Connecting && !connection_.player_id.empty();
  connection_.state = LinkState::Online;
  connection_.status = ServiceStatus::Online;
  connection_.status_text = Text("Online");
  // Signed in again: a notice that the connection was lost no longer holds.
  if (notices_.last == Text("Connection lost")) notices_.last.clear();
  connection_.reconnect_delay = 1.0;
  connection_.player_id = m.friend_code.empty() ? connection_.identity.friend_code : m.friend_code;
  connection_.signed_in_name = DisplayName();
  connection_.capabilities = m.capabilities ? *m.capabilities : ServiceCapabilities{};
  Log(std::string("online signed in") + (reconnection ? " (reconnected)" : "") + " name=" + connection_.signed_in_name +
      " relay_supported=" + Bool(connection_.capabilities.relay_supported) +
      " seat_routing=" + Bool(connection_.capabilities.seat_routing) + " worker_build=" +
      (connection_.capabilities.worker_build.empty() ? "-" : LoggedText(connection_.capabilities.worker_build)));
  Refresh();
  // One of three ways on after sign-in. A session held locally is resumed, and hosting waits for
  // that outcome. If only the service remembers a room, it is left before a new one is requested.
  // Otherwise a pending wish to host is sent.
  if (!session_.resume_room.empty()) {
    std::string id = session_.resume_room;
    SendRequest(
        RequestKind::MatchResume, [&](int32_t seq) { return BuildRoomRequest("match.resume", seq, id, ""); }, "");
  } else if (!m.resume.empty()) {
    SendRoomLeave(m.resume);
    SendHost();
  } else {
    SendHost();
  }
}

void OnlineService::SendHost() {
  // Safe to call at each sign-in: without a wish to host, a connection or with a room already
  // held, it does nothing.
  if (!session_.host_request || !Online() || session_.room) return;
  session_.host_sent_at = now_ + 60;
  std::vector<RoomRule> rules = *session_.host_request;
  SendRequest(
      RequestKind::RoomHost, [&](int32_t seq) { return BuildRoomHost(seq, 4, rules); }, "");
}

// Enters a room after hosting, accepting an invite or resuming. The order matters: session and
// invite state first, then the peer table and rendezvous, then the relay, then the room view, and
// last a queued invite, which needs the finished room.
void OnlineService::OnSeated(const ServerMessage& m) {
  if (!m.room) return;
  // The peer table remembers its own room and seat. Coming back to the same pair keeps the known
  // paths and generation; a different room, or another seat in the same room, starts everything
  // afresh.
  const bool same_session =
      !network_.peers.room.empty() && network_.peers.room == m.room->room && network_.peers.own_seat == m.seat;
  session_.room = *m.room;
  session_.own_seat = m.seat;
  session_.relay_token = m.relay_token;
  session_.end_reason.clear();
  // A guest must not go on wanting to host, or SendHost would ask for a room of its own once this
  // one is gone.
  if (session_.own_seat != 0) session_.host_request.reset();
  invitations_.invite_transition_active = false;
  bool consumed = false;
  if (invitations_.invite_transition) {
    Log("invite transition consumed generation=" + std::to_string(invitations_.invite_generation));
    invitations_.invite_transition.reset();
    consumed = true;
  }
  const bool relay_usable = session_.relay_token != 0 && config_.relay_enabled && config_.game_socket != nullptr &&
                            connection_.capabilities.relay_supported;
  if (!same_session) {
    session_.generation += 1;
    network_.peers.Clear();
    network_.peers.room = session_.room->room;
    network_.peers.own_seat = session_.own_seat;
    network_.peers.relay_usable = relay_usable;
    session_.seat_pings.clear();
    invitations_.sent_invites.clear();
    network_.establishment.fill(SeatWatch{});
    network_.endpoint_stage = EndpointStage::Idle;
    network_.stun_started = false;
    network_.public_endpoint = Endpoint{};
    network_.ready_sent = false;
    network_.last_pick.reset();
    network_.punch_started.fill(false);
    if (config_.game_socket != nullptr) {
      uint64_t token = PunchTokenForRoom(session_.room->room);
      int seat = session_.own_seat;
      config_.game_socket->WithTransport([this, token, seat](Transport&) { network_.rendezvous.Begin(token, seat); });
    }
  } else {
    network_.peers.relay_usable = relay_usable;
    network_.peers.link_lost = false;
  }
  if (config_.game_socket != nullptr) {
    // The relay callback holds the channel weakly, so it neither keeps a closed connection alive
    // nor sends on it: once the channel is gone it returns false. Beginning again at each seating
    // binds the relay to the current channel, even for a resumed session.
    std::weak_ptr<LobbyChannel> weak = connection_.channel;
    config_.game_socket->BeginRelay(session_.relay_token, [weak](std::vector<uint8_t>&& bytes) {
      std::shared_ptr<LobbyChannel> link = weak.lock();
      if (!link) return false;
      return link->SendBinary(std::move(bytes));
    });
  }
  network_.endpoint_sent = false;
  // The room was stored above, so OnRoomView compares the view with itself: it merges the seats
  // into the peer table but reports no joins, leaves or state changes. The copy keeps its argument
  // apart from the member it assigns to.
  RoomView stored = *session_.room;
  OnRoomView(stored);
  Log("online seated seat=" + std::to_string(session_.own_seat) +
      " capacity=" + std::to_string(session_.room->capacity) + " relay=" + Bool(relay_usable));
  LogOnline("session joined seat=" + std::to_string(session_.own_seat));
  if (consumed) {
    LogInvite("accepted friend=" + invitations_.invite_host_name + " seat=" + std::to_string(session_.own_seat));
    if (invitations_.replaced_own_room) LogInvite("joined_inviter seat=" + std::to_string(session_.own_seat));
    invitations_.replaced_own_room = false;
  }
  if (invitations_.invite_send && session_.own_seat == 0) {
    LogInvite("host_create_ready seat=0");
    DispatchInvite();
  }
}

// Compares the new view with the stored one, seat by seat, and turns the differences into notices,
// log lines and cleanup. Views of another room are ignored.
void OnlineService::OnRoomView(const RoomView& view) {
  if (!session_.room || session_.room->room != view.room) return;
  RoomView old = *session_.room;
  session_.room = view;
  network_.peers.MergeRoom(view.seats);
  for (const SeatView& s : view.seats) {
    // The seat number is also the index into the old rows, so numbers outside the old list are
    // skipped before the lookup.
    if (s.seat < 0 || static_cast<size_t>(s.seat) >= old.seats.size()) continue;
    const SeatView& o = old.seats[s.seat];
    if (s.ready != o.ready) LogOnline("peer seat=" + std::to_string(s.seat) + " ready=" + (s.ready ? "yes" : "no"));
    if (s.seat == session_.own_seat) continue;
    if (Occupied(o) && !Occupied(s)) {
      LogLifecycle("remote_leave seat=" + std::to_string(s.seat));
      if (session_.own_seat == 0) LogLifecycle("guest_left seat=" + std::to_string(s.seat));
      // The name comes from the old row, as the new one describes an empty seat. Route,
      // rendezvous, punch state and ping are dropped with the player, so whoever takes the seat
      // next does not inherit them.
      Notify(Text("Player left") + ": " + o.name);
      if (config_.game_socket != nullptr) {
        int seat = s.seat;
        config_.game_socket->SetSeatRoute(seat, 0);
        config_.game_socket->WithTransport([this, seat](Transport&) { network_.rendezvous.ResetSeat(seat); });
      }
      if (s.seat < 4) {
        network_.punch_started[s.seat] = false;
        network_.establishment[s.seat] = SeatWatch{};
      }
      session_.seat_pings.erase(s.seat);
    } else if (!Occupied(o) && Occupied(s)) {
      Notify(s.name + Text(" joined."));
      if (session_.own_seat == 0) LogInvite("accepted friend=" + s.player + " seat=" + std::to_string(s.seat));
      std::erase_if(invitations_.sent_invites, [&](const SentInvite& row) { return row.player == s.player; });
    }
  }
  const bool was_open = old.state == RoomState::Open;
  const bool is_open = view.state == RoomState::Open;
  // The last pick is forgotten on opening and on closing, since SendPick skips a repeat and would
  // otherwise hold back the same choice in the next race. Closing also voids the invites still
  // out.
  if (!was_open && is_open) {
    network_.last_pick.reset();
  } else if (was_open && !is_open) {
    network_.ready_sent = false;
    network_.last_pick.reset();
    invitations_.sent_invites.clear();
  }
  if (view.players >= view.capacity) invitations_.sent_invites.clear();
}

// Expects the caller to hold the mutex, as Leave and WatchdogLeave do. The wish to host goes even
// without a room, so a room granted later is given back in OnResponse. The result tells whether
// the service was online when a room was left, and is false without a room.
bool OnlineService::LeaveLocked(const std::string& source) {
  session_.host_request.reset();
  if (!session_.room) return false;
  LogLifecycle("local_leave requested seat=" + std::to_string(session_.own_seat) + " source=" + source);
  bool was_online = Online();
  // Sent before ClearRoom, while the room id is still at hand.
  SendRoomLeave(session_.room->room);
  session_.resume_room.clear();
  ClearRoom(false);
  return was_online;
}

// Leaves the queued invite in place until the answer comes, which blocks a second InviteFriend
// meanwhile. The player is also the request's subject, by which OnResponse recognises the answer.
void OnlineService::DispatchInvite() {
  if (!invitations_.invite_send) return;
  std::string player = invitations_.invite_send->player;
  LogOnline("invite send friend=" + player);
  SendRequest(
      RequestKind::InviteSend, [&](int32_t seq) { return BuildPlayerRequest("invite.send", seq, player); }, player);
}

}  // namespace tbx::online

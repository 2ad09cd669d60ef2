// The service's public operations (friends, invitations, races, reports), its
// snapshot for the UI and the connection test.
#include "online/online_service.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "online/game_socket.h"
#include "online/online_service_detail.h"
#include "online/service_texts.h"
#include "rex/signal_stack.h"

namespace tbx::online {

using namespace service_detail;

// ---------------------------------------------------------------------------
// Snapshot

Snapshot OnlineService::GetSnapshot() {
  std::lock_guard lock(mutex);
  Snapshot s;
  s.status = status;
  s.status_text = status_text;
  s.player_id = player_id;
  s.friends_loaded = friends_loaded;
  s.friends = friends.rows();
  s.incoming_requests = incoming_requests;
  s.outgoing_requests = outgoing_requests;
  s.invites = invites;
  s.sent_invites = sent_invites;
  s.invite_result_serial = invite_result_serial;
  s.invite_result_name = invite_result_name;
  s.invite_result_declined = invite_result_declined;
  s.hosting_requested = host_request.has_value();
  s.invite_waiting_for_room = invite_send.has_value() && !room;
  s.queued_invite_player = invite_send ? invite_send->player : std::string();
  s.invite_transition_active = invite_transition_active;
  s.invite_generation = invite_generation;
  s.room = room;
  s.own_seat = own_seat;
  s.session_generation = session_generation;
  s.link_interrupted = room.has_value() && state != 3;
  s.end_reason = end_reason;
  s.last_notice = last_notice;
  s.test_running = test_running;
  s.test_report = test_report;
  s.test_serial = test_serial;
  bool any_connected = false;
  bool ready = true;
  for (const PeerState& p : peers.peers) {
    SnapshotPeer row;
    row.seat = p.seat;
    row.name = p.name;
    row.connected = p.connected && !p.reconnecting;
    row.path = static_cast<int32_t>(p.path);
    auto ping = seat_pings.find(p.seat);
    if (ping != seat_pings.end()) row.ping_ms = ping->second;
    s.peers.push_back(row);
    if (p.connected) {
      if (p.path != PathState::Direct && p.path != PathState::Relay) ready = false;
      any_connected = true;
    }
  }
  s.network_ready = ready && any_connected;
  return s;
}

std::vector<std::string> OnlineService::TakeNotices() {
  std::lock_guard lock(mutex);
  std::vector<std::string> taken = std::move(notices);
  notices.clear();
  return taken;
}

// ---------------------------------------------------------------------------
// Public operations

FriendRequestResult OnlineService::AddFriend(const std::string& code) {
  std::lock_guard lock(mutex);
  std::string normalized = NormalizeFriendCode(code);
  if (state != 3) {
    Notify(Text("Not connected to the online service."));
    return FriendRequestResult::NotConnected;
  }
  if (normalized.empty()) {
    Notify(ServiceErrorText("bad_request"));
    return FriendRequestResult::InvalidCode;
  }
  if (normalized == player_id) {
    Notify(Text("That is your own friend code."));
    return FriendRequestResult::OwnCode;
  }
  if (friends.Contains(normalized)) {
    Notify(Text("Already friends."));
    return FriendRequestResult::AlreadyFriends;
  }
  if (std::any_of(outgoing_requests.begin(), outgoing_requests.end(),
                  [&](const FriendRequest& r) { return r.player == normalized; })) {
    Notify(Text("Friend request already pending."));
    return FriendRequestResult::AlreadyPending;
  }
  SendRequest(RequestKind::FriendsAdd, [&](int32_t seq) { return BuildAddFriend(seq, normalized); }, normalized);
  return FriendRequestResult::Sent;
}

void OnlineService::AcceptFriend(const std::string& player) {
  std::lock_guard lock(mutex);
  std::erase_if(incoming_requests, [&](const FriendRequest& r) { return r.player == player; });
  SendRequest(RequestKind::FriendsAccept,
              [&](int32_t seq) { return BuildPlayerRequest("friends.accept", seq, player); }, "");
}

void OnlineService::DeclineFriend(const std::string& player) {
  std::lock_guard lock(mutex);
  std::erase_if(incoming_requests, [&](const FriendRequest& r) { return r.player == player; });
  std::erase_if(outgoing_requests, [&](const FriendRequest& r) { return r.player == player; });
  SendRequest(RequestKind::FriendsDecline,
              [&](int32_t seq) { return BuildPlayerRequest("friends.decline", seq, player); }, "");
}

void OnlineService::RemoveFriend(const std::string& player) {
  std::lock_guard lock(mutex);
  friends.Remove(player);
  SendRequest(RequestKind::FriendsRemove,
              [&](int32_t seq) { return BuildPlayerRequest("friends.remove", seq, player); }, "");
}

bool OnlineService::InviteFriend(const std::string& player, const std::optional<std::vector<RoomRule>>& rules) {
  std::lock_guard lock(mutex);
  if (state != 3 || invite_transition_active || invite_send) return false;
  if (std::any_of(sent_invites.begin(), sent_invites.end(), [&](const SentInvite& r) { return r.player == player; })) {
    return false;
  }
  if (room) {
    if (room->state != RoomState::Open || own_seat != 0 ||
        room->players + static_cast<int32_t>(sent_invites.size()) >= room->capacity) {
      return false;
    }
  } else if (!rules) {
    return false;
  }
  const FriendInfo* listed = friends.Find(player);
  std::string friend_name = listed != nullptr ? listed->name : std::string();
  invite_send = QueuedInvite{player, friend_name, now + 15};
  LogInvite("send_requested friend=" + player);
  if (room) {
    DispatchInvite();
  } else {
    LogInvite("host_create_begin");
    if (!host_request) {
      host_request = *rules;
      LogOnline("session host requested");
      SendHost();
    }
  }
  return true;
}

bool OnlineService::AcceptInvite(const std::string& invite_id) {
  std::lock_guard lock(mutex);
  auto it = std::find_if(invites.begin(), invites.end(), [&](const Invite& i) { return i.id == invite_id; });
  if (it == invites.end() || state != 3 || invite_transition_active) return false;
  const bool own_room = room.has_value();
  if (own_room && (own_seat != 0 || room->state != RoomState::Open || room->players > 1)) return false;
  invite_transition = invite_id;
  invite_host_name = it->host_name;
  invite_generation += 1;
  invite_transition_active = true;
  invite_transition_deadline = now + 10;
  invites.erase(it);
  LogOnline("invite accepted generation=" + std::to_string(invite_generation));
  invite_send.reset();
  host_request.reset();
  if (own_room) {
    LogInvite("role_replace old_seat=" + std::to_string(own_seat) + " new_role=guest");
    SendRoomLeave(room->room);
    resume_room.clear();
    ClearRoom(false);
    replaced_own_room = true;
    LogInvite("old_room_cleared");
  }
  SendRequest(RequestKind::InviteAccept, [&](int32_t seq) { return BuildInviteAccept(seq, invite_id); }, invite_id);
  return true;
}

void OnlineService::DeclineInvite(const std::string& invite_id) {
  std::lock_guard lock(mutex);
  std::erase_if(invites, [&](const Invite& i) { return i.id == invite_id; });
  LogOnline("invite declined");
  SendRequest(RequestKind::InviteDecline, [&](int32_t seq) { return BuildInviteDecline(seq, invite_id); }, "");
}

bool OnlineService::PublishRace(const std::vector<RoomRule>& rules) {
  std::lock_guard lock(mutex);
  if (state != 3 || !room || own_seat != 0 || room->state != RoomState::Open) return false;
  bool any = false;
  for (const PeerState& p : peers.peers) {
    if (!p.connected) continue;
    any = true;
    if (p.path != PathState::Direct && p.path != PathState::Relay) return false;
  }
  if (!any) return false;
  host_request = rules;
  std::string id = room->room;
  SendRequest(RequestKind::RoomUpdate, [&](int32_t seq) { return BuildRoomUpdate(seq, id, rules); }, "");
  SendRequest(RequestKind::RoomStart, [&](int32_t seq) { return BuildRoomRequest("room.start", seq, id, ""); }, "");
  return true;
}

bool OnlineService::ReopenRoom(const std::vector<RoomRule>& rules) {
  std::lock_guard lock(mutex);
  if (state != 3 || !room || own_seat != 0 || room->state != RoomState::Racing || !capabilities.room_reopen ||
      reopen_pending) {
    return false;
  }
  reopen_pending = true;
  host_request = rules;
  std::string id = room->room;
  SendRequest(RequestKind::RoomReopen, [&](int32_t seq) { return BuildRoomReopen(seq, id, rules); }, "");
  return true;
}

void OnlineService::SendPick(PickState pick, int32_t character) {
  std::lock_guard lock(mutex);
  if (state != 3 || !room) return;
  LastPick wanted{pick, character};
  if (last_pick && *last_pick == wanted) return;
  if (!channel) return;  // not sent: the pick is tried again on the next call
  last_pick = wanted;
  std::string id = room->room;
  SendRequest(RequestKind::MatchPick, [&](int32_t seq) { return BuildMatchPick(seq, id, pick, character); }, "");
}

void OnlineService::WatchdogLeave(const std::string& reason) {
  std::lock_guard lock(mutex);
  LeaveLocked("watchdog");
  end_reason = reason;
}

RaceReportContext OnlineService::RaceContext() {
  std::lock_guard lock(mutex);
  RaceReportContext context;
  context.reporting = state == 3 && capabilities.race_telemetry;
  if (room && room->state != RoomState::Open) {
    context.room = room->room;
    context.seat = own_seat;
  }
  return context;
}

bool OnlineService::ReportRaceStart(const RaceStartFields& fields) {
  std::lock_guard lock(mutex);
  if (state != 3 || !capabilities.race_telemetry) return false;
  SendRequest(RequestKind::RaceReport, [&](int32_t seq) { return BuildRaceStart(seq, fields); }, "");
  return true;
}

bool OnlineService::ReportRaceComplete(const RaceCompleteFields& fields) {
  std::lock_guard lock(mutex);
  if (state != 3 || !capabilities.race_telemetry) return false;
  SendRequest(RequestKind::RaceReport, [&](int32_t seq) { return BuildRaceComplete(seq, fields); }, "");
  return true;
}

SignedInPlayer OnlineService::SignedInIdentity() {
  std::lock_guard lock(mutex);
  SignedInPlayer player;
  player.signed_in = state == 3;
  if (player.signed_in) {
    player.player_id = player_id;
    player.name = signed_in_name;
  }
  return player;
}

void OnlineService::SetSeatPing(int32_t seat, std::optional<uint32_t> round_trip_ms) {
  std::lock_guard lock(mutex);
  if (round_trip_ms) {
    seat_pings[seat] = *round_trip_ms;
  } else {
    seat_pings.erase(seat);
  }
}

std::vector<ConnectedPeer> OnlineService::ConnectedPeers() {
  std::lock_guard lock(mutex);
  std::vector<ConnectedPeer> rows;
  for (const PeerState& p : peers.peers) {
    if (!p.connected || (p.path != PathState::Direct && p.path != PathState::Relay)) continue;
    ConnectedPeer row;
    row.seat = p.seat;
    row.name = p.name;
    row.relay = p.path == PathState::Relay;
    row.endpoint = row.relay ? VirtualSeatAddress(p.seat) : p.direct_endpoint;
    rows.push_back(row);
  }
  return rows;
}


void OnlineService::StartConnectionTest() {
  std::lock_guard lock(mutex);
  if (!enabled || test_running) return;
  test_report.reset();
  EnsureIdentity();
  test_running = true;
  test = std::make_shared<TestState>();
  ConnectionTestRequest request;
  request.lobby_address = config.lobby_address;
  request.identity = identity;
  request.name = DisplayName();
  request.image_id = config.image_id;
  request.build = config.build;
  request.stun_servers = config.stun_servers;
  request.upnp_enabled = config.upnp_enabled;
  request.udp_ports = config.udp_ports;
  auto job = std::make_unique<ConnectionTestJob>();
  job->state = test;
  job->test = config.connection_test;
  job->request = std::move(request);
  if (config.run_inline) {
    job->Run();
    return;
  }
  std::thread([job = std::move(job)]() mutable {
    rex::EnsureSignalStack();
    job->Run();
    job.reset();
  }).detach();
}

void ConnectionTestJob::Run() {
  std::optional<ConnectionReport> report;
  std::string error;
  try {
    report = test(request);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  std::lock_guard lock(state->mutex);
  state->report = std::move(report);
  state->error = error;
  state->done = true;
}

}  // namespace tbx::online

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
  // The whole snapshot is copied under one lock, so its parts belong to the same moment and the UI
  // can read it afterwards without holding the mutex.
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.status = connection_.status;
  s.status_text = connection_.status_text;
  s.player_id = connection_.player_id;
  s.friends_loaded = friends_.loaded;
  s.friends = friends_.list.rows();
  s.incoming_requests = friends_.incoming_requests;
  s.outgoing_requests = friends_.outgoing_requests;
  s.invites = invitations_.invites;
  s.sent_invites = invitations_.sent_invites;
  s.invite_result_serial = invitations_.invite_result_serial;
  s.invite_result_name = invitations_.invite_result_name;
  s.invite_result_declined = invitations_.invite_result_declined;
  s.hosting_requested = session_.host_request.has_value();
  // Tells an invite still waiting for its room from one already sent and awaiting an answer;
  // queued_invite_player is filled in both cases.
  s.invite_waiting_for_room = invitations_.invite_send.has_value() && !session_.room;
  s.queued_invite_player = invitations_.invite_send ? invitations_.invite_send->player : std::string();
  s.invite_transition_active = invitations_.invite_transition_active;
  s.invite_generation = invitations_.invite_generation;
  s.room = session_.room;
  s.own_seat = session_.own_seat;
  s.session_generation = session_.generation;
  // A room is held but the connection is not online. Without a room, being offline is not reported
  // as an interruption.
  s.link_interrupted = session_.room.has_value() && !Online();
  s.end_reason = session_.end_reason;
  s.last_notice = notices_.last;
  s.test_running = test_.running;
  s.test_report = test_.report;
  s.test_serial = test_.serial;
  for (const PeerState& p : network_.peers.peers) {
    SnapshotPeer row;
    row.seat = p.seat;
    row.name = p.name;
    // A peer that is reconnecting keeps its row but shows as not connected.
    row.connected = p.connected && !p.reconnecting;
    row.path = p.path;
    auto ping = session_.seat_pings.find(p.seat);
    if (ping != session_.seat_pings.end()) row.ping_ms = ping->second;
    s.peers.push_back(row);
  }
  s.network_ready = EveryConnectedPeerHasAPath(network_.peers);
  return s;
}

std::vector<std::string> OnlineService::TakeNotices() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> taken = std::move(notices_.queued);
  // A moved-from vector is valid but its content is unspecified, so it is cleared to make sure no
  // notice is handed out twice.
  notices_.queued.clear();
  return taken;
}

// ---------------------------------------------------------------------------
// Public operations

FriendRequestResult OnlineService::AddFriend(const std::string& code) {
  // The checks run from general to specific, and each refusal both notifies the player and names
  // its cause in the result. The later comparisons use the normalized code, so another spelling of
  // a known friend's code is still recognised.
  std::lock_guard lock(mutex_);
  std::string normalized = NormalizeFriendCode(code);
  if (!Online()) {
    Notify(Text("Not connected to the online service."));
    return FriendRequestResult::NotConnected;
  }
  if (normalized.empty()) {
    Notify(ServiceErrorText("bad_request"));
    return FriendRequestResult::InvalidCode;
  }
  if (normalized == connection_.player_id) {
    Notify(Text("That is your own friend code."));
    return FriendRequestResult::OwnCode;
  }
  if (friends_.list.Contains(normalized)) {
    Notify(Text("Already friends."));
    return FriendRequestResult::AlreadyFriends;
  }
  if (std::any_of(friends_.outgoing_requests.begin(), friends_.outgoing_requests.end(),
                  [&](const FriendRequest& r) { return r.player == normalized; })) {
    Notify(Text("Friend request already pending."));
    return FriendRequestResult::AlreadyPending;
  }
  SendRequest(
      RequestKind::FriendsAdd, [&](int32_t seq) { return BuildAddFriend(seq, normalized); }, normalized);
  // Means only that the request was passed on. The service's own verdict reaches the player as a
  // notice from OnResponse.
  return FriendRequestResult::Sent;
}

void OnlineService::AcceptFriend(const std::string& player) {
  std::lock_guard lock(mutex_);
  // The row disappears at once, without waiting for the service. OnResponse refreshes after
  // success and failure alike, so the local guess does not have to stand.
  std::erase_if(friends_.incoming_requests, [&](const FriendRequest& r) { return r.player == player; });
  SendRequest(
      RequestKind::FriendsAccept, [&](int32_t seq) { return BuildPlayerRequest("friends.accept", seq, player); }, "");
}

void OnlineService::DeclineFriend(const std::string& player) {
  std::lock_guard lock(mutex_);
  std::erase_if(friends_.incoming_requests, [&](const FriendRequest& r) { return r.player == player; });
  // Covers both directions: the same call turns down a request received and withdraws one that was
  // sent.
  std::erase_if(friends_.outgoing_requests, [&](const FriendRequest& r) { return r.player == player; });
  SendRequest(
      RequestKind::FriendsDecline, [&](int32_t seq) { return BuildPlayerRequest("friends.decline", seq, player); }, "");
}

void OnlineService::RemoveFriend(const std::string& player) {
  std::lock_guard lock(mutex_);
  friends_.list.Remove(player);
  SendRequest(
      RequestKind::FriendsRemove, [&](int32_t seq) { return BuildPlayerRequest("friends.remove", seq, player); }, "");
}

// Queues one invite at a time. With an open room of one's own it is sent at once; without a room,
// rules are required, a room is requested and OnSeated sends the invite when the host takes seat
// 0. True means queued, not delivered.
bool OnlineService::InviteFriend(const std::string& player, const std::optional<std::vector<RoomRule>>& rules) {
  std::lock_guard lock(mutex_);
  if (!Online() || invitations_.invite_transition_active || invitations_.invite_send) return false;
  if (std::any_of(invitations_.sent_invites.begin(), invitations_.sent_invites.end(),
                  [&](const SentInvite& r) { return r.player == player; })) {
    return false;
  }
  if (session_.room) {
    if (session_.room->state != RoomState::Open || session_.own_seat != 0 ||
        session_.room->players + static_cast<int32_t>(invitations_.sent_invites.size()) >= session_.room->capacity) {
      return false;
    }
  } else if (!rules) {
    return false;
  }
  const FriendInfo* listed = friends_.list.Find(player);
  std::string friend_name = listed != nullptr ? listed->name : std::string();
  invitations_.invite_send = QueuedInvite{player, friend_name, now_ + 15};
  LogInvite("send_requested friend=" + player);
  if (session_.room) {
    DispatchInvite();
  } else {
    LogInvite("host_create_begin");
    // If a room is already wanted, the invite just waits for it; a second request would ask for a
    // second room, and the earlier rules stay in force.
    if (!session_.host_request) {
      session_.host_request = *rules;
      LogOnline("session host requested");
      SendHost();
    }
  }
  return true;
}

// Moves the player from idle, or from an empty room of their own, towards the inviter's room.
// Guests, hosts with company and hosts whose race has begun are refused, since the switch would
// abandon a session in use.
bool OnlineService::AcceptInvite(const std::string& invite_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(invitations_.invites.begin(), invitations_.invites.end(),
                         [&](const Invite& i) { return i.id == invite_id; });
  if (it == invitations_.invites.end() || !Online() || invitations_.invite_transition_active) return false;
  const bool own_room = session_.room.has_value();
  if (own_room && (session_.own_seat != 0 || session_.room->state != RoomState::Open || session_.room->players > 1)) {
    return false;
  }
  invitations_.invite_transition = invite_id;
  // Read before the invite is erased below, which makes the iterator invalid. OnSeated logs this
  // name once the seat is granted.
  invitations_.invite_host_name = it->host_name;
  invitations_.invite_generation += 1;
  invitations_.invite_transition_active = true;
  invitations_.invite_transition_deadline = now_ + 10;
  invitations_.invites.erase(it);
  LogOnline("invite accepted generation=" + std::to_string(invitations_.invite_generation));
  // Both wishes are dropped before the old room is left. A room still being created then finds no
  // wish to host when its answer comes, and is given back instead of replacing the inviter's.
  invitations_.invite_send.reset();
  session_.host_request.reset();
  if (own_room) {
    LogInvite("role_replace old_seat=" + std::to_string(session_.own_seat) + " new_role=guest");
    SendRoomLeave(session_.room->room);
    session_.resume_room.clear();
    ClearRoom(false);
    invitations_.replaced_own_room = true;
    LogInvite("old_room_cleared");
  }
  // The invite id is also the subject, so OnResponse can tell this acceptance from an earlier one
  // that was given up.
  SendRequest(
      RequestKind::InviteAccept, [&](int32_t seq) { return BuildInviteAccept(seq, invite_id); }, invite_id);
  return true;
}

void OnlineService::DeclineInvite(const std::string& invite_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(invitations_.invites, [&](const Invite& i) { return i.id == invite_id; });
  LogOnline("invite declined");
  SendRequest(
      RequestKind::InviteDecline, [&](int32_t seq) { return BuildInviteDecline(seq, invite_id); }, "");
}

// Starts the race as host of an open room, and only once every connected peer has a path. True
// means both requests were issued; the room changes state later, through the service's answers.
bool OnlineService::PublishRace(const std::vector<RoomRule>& rules) {
  std::lock_guard lock(mutex_);
  if (!Online() || !session_.room || session_.own_seat != 0 || session_.room->state != RoomState::Open) return false;
  if (!EveryConnectedPeerHasAPath(network_.peers)) return false;
  session_.host_request = rules;
  std::string id = session_.room->room;
  // The rules go before the start, so that the race begins with the rules given here.
  SendRequest(
      RequestKind::RoomUpdate, [&](int32_t seq) { return BuildRoomUpdate(seq, id, rules); }, "");
  SendRequest(
      RequestKind::RoomStart, [&](int32_t seq) { return BuildRoomRequest("room.start", seq, id, ""); }, "");
  return true;
}

bool OnlineService::ReopenRoom(const std::vector<RoomRule>& rules) {
  std::lock_guard lock(mutex_);
  if (!Online() || !session_.room || session_.own_seat != 0 || session_.room->state != RoomState::Racing ||
      !connection_.capabilities.room_reopen || session_.reopen_pending) {
    return false;
  }
  // Blocks a second reopen until the first is answered. OnResponse clears it in both outcomes, and
  // a refusal also leaves the room.
  session_.reopen_pending = true;
  session_.host_request = rules;
  std::string id = session_.room->room;
  SendRequest(
      RequestKind::RoomReopen, [&](int32_t seq) { return BuildRoomReopen(seq, id, rules); }, "");
  return true;
}

// May be called repeatedly with the same choice: only a change of pick or character is sent.
// OnRoomView forgets the last one when the room opens or closes, so an unchanged choice goes out
// again for the next race.
void OnlineService::SendPick(PickState pick, int32_t character) {
  std::lock_guard lock(mutex_);
  if (!Online() || !session_.room) return;
  LastPick wanted{pick, character};
  if (network_.last_pick && *network_.last_pick == wanted) return;
  if (!connection_.channel) return;  // not sent: the pick is tried again on the next call
  network_.last_pick = wanted;
  std::string id = session_.room->room;
  SendRequest(
      RequestKind::MatchPick, [&](int32_t seq) { return BuildMatchPick(seq, id, pick, character); }, "");
}

bool OnlineService::Leave(const std::string& source) {
  std::lock_guard lock(mutex_);
  return LeaveLocked(source);
}

void OnlineService::WatchdogLeave(const std::string& reason) {
  std::lock_guard lock(mutex_);
  LeaveLocked("watchdog");
  // Set after the leave, so this reason is the one that stands whatever the leave did to the
  // field.
  session_.end_reason = reason;
}

RaceReportContext OnlineService::RaceContext() {
  std::lock_guard lock(mutex_);
  RaceReportContext context;
  context.reporting = Online() && connection_.capabilities.race_telemetry;
  // An open room has no race to report on, so room and seat then keep their default values.
  if (session_.room && session_.room->state != RoomState::Open) {
    context.room = session_.room->room;
    context.seat = session_.own_seat;
  }
  return context;
}

// True means the report was issued, not that the service took it; a refusal is only logged.
// Without the telemetry capability nothing is sent.
bool OnlineService::ReportRaceStart(const RaceStartFields& fields) {
  std::lock_guard lock(mutex_);
  if (!Online() || !connection_.capabilities.race_telemetry) return false;
  SendRequest(
      RequestKind::RaceReport, [&](int32_t seq) { return BuildRaceStart(seq, fields); }, "");
  return true;
}

bool OnlineService::ReportRaceComplete(const RaceCompleteFields& fields) {
  std::lock_guard lock(mutex_);
  if (!Online() || !connection_.capabilities.race_telemetry) return false;
  SendRequest(
      RequestKind::RaceReport, [&](int32_t seq) { return BuildRaceComplete(seq, fields); }, "");
  return true;
}

SignedInPlayer OnlineService::SignedInIdentity() {
  std::lock_guard lock(mutex_);
  SignedInPlayer player;
  player.signed_in = Online();
  if (player.signed_in) {
    player.player_id = connection_.player_id;
    player.name = connection_.signed_in_name;
  }
  return player;
}

void OnlineService::SetSeatPing(int32_t seat, std::optional<uint32_t> round_trip_ms) {
  std::lock_guard lock(mutex_);
  // No value removes the ping, so the snapshot row goes without one instead of showing an old
  // figure.
  if (round_trip_ms) {
    session_.seat_pings[seat] = *round_trip_ms;
  } else {
    session_.seat_pings.erase(seat);
  }
}

std::vector<ConnectedPeer> OnlineService::ConnectedPeers() {
  std::lock_guard lock(mutex_);
  std::vector<ConnectedPeer> rows;
  for (const PeerState& p : network_.peers.peers) {
    // Only peers that can be reached now are listed; one whose path is pending or failed is left
    // out even while it is connected.
    if (!p.connected || (p.path != PathState::Direct && p.path != PathState::Relay)) continue;
    ConnectedPeer row;
    row.seat = p.seat;
    row.name = p.name;
    row.relay = p.path == PathState::Relay;
    // A relayed peer is addressed by a virtual address made from its seat, a direct one by its
    // real endpoint. Callers can therefore use the endpoint the same way in both cases.
    row.endpoint = row.relay ? VirtualSeatAddress(p.seat) : p.direct_endpoint;
    rows.push_back(row);
  }
  return rows;
}

// Starts at most one test at a time, and clears the old report first so it cannot pass for the new
// result. Neither way of running it resets the running flag here.
void OnlineService::StartConnectionTest() {
  std::lock_guard lock(mutex_);
  if (!connection_.enabled || test_.running) return;
  test_.report.reset();
  EnsureIdentity();
  test_.running = true;
  test_.worker = std::make_shared<TestState>();
  ConnectionTestRequest request;
  request.lobby_address = config_.lobby_address;
  request.identity = connection_.identity;
  request.name = DisplayName();
  request.image_id = config_.image_id;
  request.build = config_.build;
  request.stun_servers = config_.stun_servers;
  request.upnp_enabled = config_.upnp_enabled;
  request.udp_ports = config_.udp_ports;
  auto job = std::make_unique<ConnectionTestJob>();
  // The job shares only this state block and carries its own request. The detached thread
  // therefore never touches the service and may outlive it.
  job->state = test_.worker;
  job->test = config_.connection_test;
  job->request = std::move(request);
  // Run inline, the test finishes before this method returns and while its mutex is still held.
  if (config_.run_inline) {
    job->Run();
    return;
  }
  std::thread([job = std::move(job)]() mutable {
    rex::EnsureSignalStack();
    job->Run();
    job.reset();
  }).detach();
}

// The test runs without a lock, so a slow one does not hold up whoever looks at the state.
// Exceptions become text, because one leaving a thread's function would end the program; the
// report then stays empty.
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
  // Report, error and done change under one lock, so a reader that takes it and sees done also
  // sees the finished result.
  std::lock_guard lock(state->mutex);
  state->report = std::move(report);
  state->error = error;
  state->done = true;
}

}  // namespace tbx::online

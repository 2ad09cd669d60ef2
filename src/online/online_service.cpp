/*
 * Keeps the player signed in to the lobby and carries the state of friends, invitations and the
 * current room. Pump drives it: it polls the channel, passes events to OnEvent, runs the socket's
 * setup steps and applies the timeouts, while SendRequest records what it sends in pending by
 * sequence number. A lost link goes through OnDisconnected, which keeps the room for a resume,
 * whereas EndSession and ClearRoom drop it. ApplySettings and Pump take mutex_; the helpers they
 * call expect it to be held already.
 */
#include "online/online_service.h"

#include <algorithm>

#include "online/game_socket.h"
#include "online/online_service_detail.h"
#include "online/protocol/text_bounds.h"
#include "online/service_texts.h"

namespace tbx::online {

using namespace service_detail;

bool IsFatalSignInCode(const std::string& code) {
  return code == "proto" || code == "bad_game" || code == "bad_image" || code == "unauthorized";
}

OnlineService::OnlineService(ServiceConfig cfg)
    : config_(std::move(cfg)), network_([this](const std::string& line) {
        if (config_.log_sink) config_.log_sink(line);
      }) {
  // From here on the rendezvous sees each direct datagram first, under the socket's lock, so it
  // must stay alive until the tap is removed.
  if (config_.game_socket != nullptr) config_.game_socket->SetTap(&network_.rendezvous);
}

OnlineService::~OnlineService() {
  if (config_.game_socket != nullptr) {
    // SetTap waits for the socket's lock, so no datagram is still inside the rendezvous when it
    // returns. The socket itself must outlive the service.
    config_.game_socket->SetTap(nullptr);
    config_.game_socket->EndRelay();
  }
}

// ---------------------------------------------------------------------------
// Logging, notices, small helpers

void OnlineService::Log(const std::string& text) const {
  if (config_.log_sink) config_.log_sink(text);
}
void OnlineService::LogOnline(const std::string& text) const { Log("[ONLINE] " + text); }
void OnlineService::LogInvite(const std::string& text) const { Log("[ONLINE-INVITE] " + text); }
void OnlineService::LogLifecycle(const std::string& text) const { Log("[ONLINE-LIFECYCLE] " + text); }

void OnlineService::Notify(const std::string& text) {
  notices_.queued.push_back(text);
  notices_.last = text;
}

std::string OnlineService::CurrentRoomId() const { return session_.room ? session_.room->room : std::string(); }

std::string OnlineService::DisplayName() const {
  std::string n = SanitizePlayerName(connection_.name);
  // Cut to 14 so that the result stays within 16: a name of 16 letters keeps its first 14 and
  // gains "-2".
  if (connection_.identity.temporary) return n.substr(0, 14) + "-2";
  return n;
}

bool OnlineService::EnsureIdentity() {
  if (!connection_.identity_resolved) {
    // Set before the provider is asked and kept on failure too, so an unusable identity is
    // remembered and not logged at each attempt.
    connection_.identity_resolved = true;
    connection_.identity = config_.identity_provider ? config_.identity_provider() : Identity{};
    if (!IsUsable(connection_.identity)) Log("online identity unavailable " + connection_.identity.error);
  }
  return IsUsable(connection_.identity);
}

LinkState OnlineService::ConnectionState() {
  std::lock_guard lock(mutex_);
  return connection_.state;
}

std::function<void(const std::string&)> OnlineService::LogSink() {
  std::lock_guard lock(mutex_);
  return config_.log_sink;
}

// Sends only in the Greeting and Online states; otherwise the request is dropped silently and uses
// no sequence number, so callers that must know check first, as ReportReadiness does. The builder
// gets the number under which the pending row was stored, together with the room at the time of
// sending.
void OnlineService::SendRequest(RequestKind kind, const std::function<std::string(int32_t)>& builder,
                                const std::string& subject) {
  if (!connection_.channel || (connection_.state != LinkState::Greeting && connection_.state != LinkState::Online)) {
    return;
  }
  int32_t seq = connection_.next_seq++;
  connection_.pending[seq] = PendingRequest{kind, subject, now_, CurrentRoomId()};
  connection_.channel->SendText(builder(seq));
}

void OnlineService::SendRoomLeave(const std::string& room_id) {
  SendRequest(
      RequestKind::RoomLeave, [&](int32_t seq) { return BuildRoomRequest("room.leave", seq, room_id, ""); }, "");
}

void OnlineService::Refresh() {
  if (!Online()) return;
  connection_.refresh_at = now_ + 30;
  SendRequest(
      RequestKind::FriendsList, [](int32_t seq) { return BuildBare("friends.list", seq); }, "");
  SendRequest(
      RequestKind::FriendsRequests, [](int32_t seq) { return BuildBare("friends.requests", seq); }, "");
}

void OnlineService::FailInviteTransition(const std::string& reason) {
  if (invitations_.invite_transition) {
    Log("invite transition failed generation=" + std::to_string(invitations_.invite_generation) +
        " reason=" + LoggedText(reason));
    invitations_.invite_transition.reset();
  }
  invitations_.replaced_own_room = false;
}

// Ends the invitation being sent and publishes the outcome; the new serial tells it from an
// earlier result with the same name. Without a room the host request goes too, so PumpHosting does
// not open a room for an invitation that has failed.
void OnlineService::SendFailed(const std::string& reason) {
  if (!invitations_.invite_send) return;
  LogInvite("send_failed friend=" + invitations_.invite_send->player + " reason=" + LoggedText(reason));
  invitations_.invite_result_serial += 1;
  invitations_.invite_result_name = invitations_.invite_send->name;
  invitations_.invite_result_declined = false;
  invitations_.invite_send.reset();
  if (!session_.room) session_.host_request.reset();
}

// ---------------------------------------------------------------------------
// Settings, connection and the pump

void OnlineService::ApplySettings(const OnlineSettings& settings) {
  std::lock_guard lock(mutex_);
  bool was_enabled = connection_.enabled;
  std::string old_name = connection_.name;
  connection_.enabled = settings.enabled;
  connection_.name = SanitizePlayerName(settings.name);
  // Each change restarts the 1.5 s that Pump waits before signing in again, so a name still being
  // edited does not reconnect at each letter.
  if (connection_.name != old_name) connection_.name_changed_at = now_;
  if (!(was_enabled && !connection_.enabled)) return;

  if (Online() && connection_.channel) {
    if (session_.room) {
      int32_t seq = connection_.next_seq++;
      // Sent directly rather than through SendRequest: pending is cleared below, and closing_seq
      // takes its place in recognizing the answer.
      connection_.channel->SendText(BuildRoomRequest("match.leave", seq, session_.room->room, ""));
      // The leave must still reach the service: the channel is retired, not
      // closed, until the service has answered the leave (so it was written),
      // the link ended, or two seconds passed. Any other message on the way
      // does not prove that the leave went out.
      if (connection_.closing_channel) connection_.closing_channel->Close();
      connection_.closing_channel = std::move(connection_.channel);
      connection_.closing_seq = seq;
      connection_.closing_deadline = now_ + 2;
    }
  }
  // Null if it was just moved to closing_channel, so only a channel without a room to leave is
  // closed at once.
  if (connection_.channel) {
    connection_.channel->Close();
    connection_.channel.reset();
  }
  connection_.state = LinkState::Offline;
  connection_.pending.clear();
  // Dropped before ClearRoom, which would otherwise report it as failed with room_closed.
  invitations_.invite_send.reset();
  ClearRoom(false);
  session_.resume_room.clear();
  friends_.list.Clear();
  friends_.incoming_requests.clear();
  friends_.outgoing_requests.clear();
  friends_.list_overflow_logged = false;
  friends_.requests_overflow_logged = false;
  invitations_.invites.clear();
  session_.host_request.reset();
  invitations_.invite_transition.reset();
  invitations_.invite_transition_active = false;
  connection_.player_id.clear();
  friends_.loaded = false;
  connection_.status = ServiceStatus::Off;
  connection_.status_text.clear();
  notices_.last.clear();
  notices_.queued.clear();
  test_.report.reset();
  test_.running = false;
  test_.worker.reset();  // a running test's result is dropped
  connection_.reconnect_at = 0;
  connection_.reconnect_delay = 1.0;
}

void OnlineService::Connect(double t) {
  if (!EnsureIdentity()) {
    connection_.status = ServiceStatus::Error;
    connection_.status_text = Text("Online identity is unavailable.");
    connection_.reconnect_at = t + 60;
    return;
  }
  std::shared_ptr<LobbyChannel> fresh;
  // Without a factory the channel stays null, and the state is Connecting until the 15 s deadline
  // in Pump turns it into a disconnect.
  if (config_.channel_factory) fresh = config_.channel_factory(config_.lobby_address);
  connection_.channel = std::move(fresh);
  connection_.state = LinkState::Connecting;
  connection_.hello_deadline = t + 15;
  if (connection_.status != ServiceStatus::Connecting) {
    connection_.status = ServiceStatus::Connecting;
    connection_.status_text = Text("Connecting");
  }
}

// Advances everything to time t, in seconds, which the helpers read as now_. Events are handled
// before the socket work and the link deadlines, so a message already polled can still prevent a
// timeout. The steps after the Online check need a signed-in link.
void OnlineService::Pump(double t) {
  std::lock_guard lock(mutex_);
  now_ = t;
  // Shared by both channels; what is left over waits in the channel's queue.
  int texts_left = kMaxTextsPerPump;

  // Runs before the enabled check, because switching the service off is what retires a channel.
  if (connection_.closing_channel) {
    if (t >= connection_.closing_deadline) {
      connection_.closing_channel->Close();
      connection_.closing_channel.reset();
    } else {
      ChannelEvent event;
      while (connection_.closing_channel && texts_left > 0 && connection_.closing_channel->Poll(event)) {
        bool flushed = event.kind == ChannelEventKind::Closed;
        if (event.kind == ChannelEventKind::Text) {
          --texts_left;
          std::optional<ServerMessage> answer = ParseServerMessage(event.text);
          flushed = answer && answer->kind == MessageKind::Response && answer->seq == connection_.closing_seq;
        }
        if (!flushed) continue;
        connection_.closing_channel->Close();
        connection_.closing_channel.reset();
      }
    }
  }

  if (!connection_.enabled) return;

  if (test_.worker) {
    std::optional<ConnectionReport> report;
    std::string error;
    bool done = false;
    {
      std::lock_guard test_lock(test_.worker->mutex);
      done = test_.worker->done;
      if (done) {
        report = std::move(test_.worker->report);
        error = test_.worker->error;
      }
    }
    if (done) {
      test_.worker.reset();
      test_.running = false;
      if (report) {
        test_.report = std::move(report);
        test_.serial += 1;
        for (const std::string& line : test_.report->lines) Log("online connection test " + line);
        Log("online connection test " + test_.report->summary);
      } else {
        Log("online connection test stopped without a report: " + error);
      }
    }
  }

  if (config_.lobby_address.empty()) {
    connection_.status = ServiceStatus::Error;
    connection_.status_text = Text("Unable to connect");
    return;
  }
  if (connection_.state == LinkState::Offline && !connection_.channel && t >= connection_.reconnect_at) Connect(t);

  ChannelEvent event;
  while (connection_.channel && texts_left > 0) {
    // A second reference keeps the channel alive while OnEvent runs, which may reset
    // connection_.channel on a disconnect; the loop condition then sees null and stops.
    std::shared_ptr<LobbyChannel> current = connection_.channel;
    if (!current->Poll(event)) break;
    if (event.kind == ChannelEventKind::Text) --texts_left;
    OnEvent(event);
  }

  if (session_.room && config_.game_socket != nullptr && config_.game_socket->IsBound()) {
    PumpSocket(*config_.game_socket, t);
  }
  if (config_.game_socket != nullptr && Online() && session_.room) WatchEstablishment();

  // Each phase has its own 15 s: Connect starts the clock, and the Opened event restarts it for
  // the greeting.
  if ((connection_.state == LinkState::Connecting || connection_.state == LinkState::Greeting) &&
      t > connection_.hello_deadline) {
    OnDisconnected("timeout", t);
  }

  if (session_.room && !Online() && t >= session_.resume_deadline) {
    // Past the deadline the room survives only if it has peers and all of them are on direct
    // paths, which do not need the lobby; one relayed or undecided peer ends the session.
    bool all_direct =
        !network_.peers.peers.empty() && std::all_of(network_.peers.peers.begin(), network_.peers.peers.end(),
                                                     [](const PeerState& p) { return p.path == PathState::Direct; });
    if (!all_direct) {
      session_.resume_room.clear();
      EndSession("connection_lost");
    }
  }

  if (invitations_.invite_transition_active && t >= invitations_.invite_transition_deadline) {
    invitations_.invite_transition_active = false;
    FailInviteTransition("timeout");
    Notify(Text("Unable to connect"));
  }
  if (invitations_.invite_send && t >= invitations_.invite_send->deadline) SendFailed("timeout");
  std::erase_if(invitations_.sent_invites, [&](const SentInvite& row) { return row.expires_at <= t; });

  if (!Online()) return;
  if (t >= connection_.refresh_at) Refresh();
  PumpHosting();

  // Waits until no room is held and the name has rested for 1.5 s. The channel is replaced without
  // OnDisconnected, so there is no "Connection lost" notice and no growing reconnect delay.
  if (DisplayName() != connection_.signed_in_name && !session_.room && t - connection_.name_changed_at >= 1.5) {
    Log("online name changed, signing in again");
    if (connection_.channel) {
      connection_.channel->Close();
      connection_.channel.reset();
    }
    connection_.state = LinkState::Offline;
    connection_.pending.clear();
    Connect(t);
  }
}

// Acts on a host request when there is no room yet, or when the room is Open and this player holds
// seat 0. A host_sent_at in the future holds back repeats: sending for an existing room at t = 100
// sets it to 160.
void OnlineService::PumpHosting() {
  if (!session_.host_request || invitations_.invite_transition_active || session_.host_sent_at > now_) return;
  if (!session_.room) {
    SendHost();
  } else if (session_.room->state == RoomState::Open && session_.own_seat == 0) {
    session_.host_sent_at = now_ + 60;
    std::vector<RoomRule> rules = *session_.host_request;
    SendRequest(
        RequestKind::RoomHost, [&](int32_t seq) { return BuildRoomHost(seq, 4, rules); }, "");
  }
}

void OnlineService::OnEvent(const ChannelEvent& event) {
  switch (event.kind) {
    case ChannelEventKind::Opened: {
      Log("online service connected");
      // SendRequest drops everything before Greeting, so the state must change before the hello is
      // sent.
      connection_.state = LinkState::Greeting;
      connection_.hello_deadline = now_ + 15;
      HelloFields fields;
      fields.image = config_.image_id;
      fields.build = config_.build;
      fields.player = connection_.identity.friend_code;
      fields.token = connection_.identity.token;
      fields.name = DisplayName();
      fields.version = config_.version;
      fields.platform = config_.platform;
      fields.presence = true;
      fields.relay = config_.relay_enabled && config_.game_socket != nullptr;
      SendRequest(
          RequestKind::Hello, [&](int32_t seq) { return BuildHello(seq, fields); }, "");
      break;
    }
    case ChannelEventKind::Text:
      OnMessage(event.text, now_);
      break;
    case ChannelEventKind::Binary:
      if (config_.game_socket != nullptr) {
        config_.game_socket->AcceptRelayFrame(reinterpret_cast<const uint8_t*>(event.text.data()), event.text.size());
      }
      break;
    case ChannelEventKind::Closed:
      OnDisconnected(event.text.empty() ? "closed" : event.text, now_);
      break;
    default:
      break;
  }
}

// Follows each connected seat from Begun to Ready or Failed and logs the changes. A seat begun at
// t = 100 and still without a path fails at 115. One that was Ready and goes back to probing
// starts over, while a seat already Failed is not reported again.
void OnlineService::WatchEstablishment() {
  // A copy, because LeaveFailed clears the peer list during the loop.
  std::vector<PeerState> copies = network_.peers.peers;
  for (const PeerState& copy : copies) {
    if (!copy.connected || copy.seat < 0 || copy.seat > 3) continue;
    SeatWatch& w = network_.establishment[copy.seat];
    std::string reason;
    if (copy.path == PathState::Direct || copy.path == PathState::Relay) {
      if (w.phase == EstablishmentPhase::Begun) {
        w.phase = EstablishmentPhase::Ready;
        w.ready_at = now_;
        Log("network establishment ready seat=" + std::to_string(copy.seat) + " transport=" + PathStateName(copy.path));
      }
      continue;
    }
    if (copy.path == PathState::Failed) {
      reason = "no_path";
    } else {
      if (w.phase == EstablishmentPhase::Idle || w.phase == EstablishmentPhase::Ready) {
        w = SeatWatch{};
        w.phase = EstablishmentPhase::Begun;
        w.begun_at = now_;
        Log("network establishment begin seat=" + std::to_string(copy.seat));
      }
      if (w.phase == EstablishmentPhase::Begun && now_ >= w.begun_at + 15) {
        network_.peers.For(copy.seat).path = PathState::Failed;
        reason = "timeout";
      } else {
        continue;
      }
    }
    if (w.phase == EstablishmentPhase::Idle || w.phase == EstablishmentPhase::Failed) continue;
    w.phase = EstablishmentPhase::Failed;
    w.failed_at = now_;
    w.reason = reason;
    Log("network establishment failed seat=" + std::to_string(copy.seat) + " reason=" + reason);
    // The host keeps the room and is told which player failed. A guest leaves it, and the loop
    // must stop there because the remaining copies belong to a cleared room.
    if (network_.peers.own_seat == 0) {
      Notify(Text("Unable to connect") + ": " + copy.name);
    } else {
      LeaveFailed(reason);
      break;
    }
  }
}

void OnlineService::LeaveFailed(const std::string& reason) {
  Log("online paths failed reason=" + reason);
  // Sent while the room is still set, because ClearRoom would leave no id to send.
  SendRoomLeave(CurrentRoomId());
  session_.resume_room.clear();
  Notify(Text("Unable to connect"));
  ClearRoom(false);
  // Set after ClearRoom(false), which empties end_reason.
  session_.end_reason = "no_path";
}

void OnlineService::OnDisconnected(const std::string& reason, double t) {
  Log("online service disconnected reason=" + reason);
  if (connection_.channel) {
    connection_.channel->Close();
    connection_.channel.reset();
  }
  connection_.pending.clear();
  const LinkState old_state = connection_.state;
  connection_.state = LinkState::Offline;
  invitations_.invites.clear();
  invitations_.invite_transition_active = false;
  FailInviteTransition("service_disconnected");
  if (invitations_.invite_send) SendFailed("service_disconnected");
  friends_.list.MarkAllOffline();
  if (session_.room) {
    // Only the first loss starts the 30 s; failed reconnects find resume_room set and do not
    // extend it.
    if (session_.resume_room.empty()) session_.resume_deadline = t + 30;
    session_.resume_room = session_.room->room;
    if (config_.game_socket != nullptr) config_.game_socket->EndRelay();
    network_.peers.relay_usable = false;
    network_.peers.link_lost = true;
    for (PeerState& p : network_.peers.peers) {
      if (p.path == PathState::Relay) {
        // Relayed peers lost their path with the link and must choose again; direct ones keep
        // theirs.
        p.path = PathState::Probing;
        p.deadline = 0;
      }
    }
    // Makes the endpoint go out again after reconnecting, without a new lookup if the stage is
    // Finished.
    network_.endpoint_sent = false;
    // A resumed seat must report its readiness and pick again.
    network_.ready_sent = false;
    network_.last_pick.reset();
  }
  if (old_state == LinkState::Online) Notify(Text("Connection lost"));
  if (!connection_.player_id.empty()) {
    connection_.status = ServiceStatus::Connecting;
    connection_.status_text = Text("Reconnecting");
  } else {
    connection_.status = ServiceStatus::Unreachable;
    connection_.status_text = ServiceErrorText("unreachable");
  }
  connection_.reconnect_at = t + connection_.reconnect_delay;
  // Doubles up to 20 s: from 1 the waits are 1, 2, 4, 8, 16, then 20.
  connection_.reconnect_delay = std::min(connection_.reconnect_delay * 2, 20.0);
}

void OnlineService::EndSession(const std::string& reason) {
  bool host_left = reason == "host_left" || reason == "cancelled" || reason == "disconnect";
  if (host_left) {
    Notify(Text("The host left the race."));
  } else if (reason == "expired") {
    Notify(Text("The race expired."));
  } else {
    Notify(Text("Connection lost"));
  }
  Log("online room closed reason=" + LoggedText(reason));
  if (host_left) LogLifecycle("host_left seat=0 reason=" + reason);
  // Dropped so that PumpHosting does not open a new room in place of the one that ended.
  session_.host_request.reset();
  ClearRoom(true);
  session_.end_reason = reason;
}

void OnlineService::ClearRoom(bool keep_end_reason) {
  // Must run while the room is still set, or SendFailed would drop the host request as well.
  if (session_.room && invitations_.invite_send) SendFailed("room_closed");
  session_.reopen_pending = false;
  if (session_.room) {
    session_.generation += 1;
    LogLifecycle("cleanup room=" + session_.room->room + " session_generation=" + std::to_string(session_.generation));
  }
  if (!keep_end_reason) session_.end_reason.clear();
  if (config_.game_socket != nullptr) {
    config_.game_socket->EndRelay();
    // The tap may be using the rendezvous on another thread, so it is reset under the socket's
    // lock.
    config_.game_socket->WithTransport([this](Transport&) { network_.rendezvous.Reset(); });
  }
  session_.room.reset();
  session_.own_seat = -1;
  session_.relay_token = 0;
  network_.peers.Clear();
  session_.seat_pings.clear();
  network_.punch_started.fill(false);
  network_.endpoint_sent = false;
  network_.ready_sent = false;
  network_.last_pick.reset();
  network_.establishment.fill(SeatWatch{});
  invitations_.sent_invites.clear();
  network_.endpoint_stage = EndpointStage::Idle;
  network_.stun_started = false;
  network_.public_endpoint = Endpoint{};
}

}  // namespace tbx::online

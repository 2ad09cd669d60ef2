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
    : config(std::move(cfg)), rendezvous([this](const std::string& line) {
        if (config.log_sink) config.log_sink(line);
      }) {
  if (config.game_socket != nullptr) config.game_socket->SetTap(&rendezvous);
}

OnlineService::~OnlineService() {
  if (config.game_socket != nullptr) {
    config.game_socket->SetTap(nullptr);
    config.game_socket->EndRelay();
  }
}

// ---------------------------------------------------------------------------
// Logging, notices, small helpers

void OnlineService::Log(const std::string& text) const {
  if (config.log_sink) config.log_sink(text);
}
void OnlineService::LogOnline(const std::string& text) const { Log("[ONLINE] " + text); }
void OnlineService::LogInvite(const std::string& text) const { Log("[ONLINE-INVITE] " + text); }
void OnlineService::LogLifecycle(const std::string& text) const { Log("[ONLINE-LIFECYCLE] " + text); }

void OnlineService::Notify(const std::string& text) {
  notices.push_back(text);
  last_notice = text;
}

std::string OnlineService::CurrentRoomId() const { return room ? room->room : std::string(); }

std::string OnlineService::DisplayName() const {
  std::string n = SanitizePlayerName(name);
  if (identity.temporary) return n.substr(0, 14) + "-2";
  return n;
}

bool OnlineService::EnsureIdentity() {
  if (!identity_resolved) {
    identity_resolved = true;
    identity = config.identity_provider ? config.identity_provider() : Identity{};
    if (!IsUsable(identity)) Log("online identity unavailable " + identity.error);
  }
  return IsUsable(identity);
}

int32_t OnlineService::ConnectionState() {
  std::lock_guard lock(mutex);
  return state;
}

void OnlineService::SendRequest(RequestKind kind, const std::function<std::string(int32_t)>& builder,
                                const std::string& subject) {
  if (!channel || (state != 2 && state != 3)) return;
  int32_t seq = next_seq++;
  pending[seq] = PendingRequest{static_cast<int32_t>(kind), subject, now, CurrentRoomId()};
  channel->SendText(builder(seq));
}

void OnlineService::SendRoomLeave(const std::string& room_id) {
  SendRequest(RequestKind::RoomLeave,
              [&](int32_t seq) { return BuildRoomRequest("room.leave", seq, room_id, ""); }, "");
}

void OnlineService::Refresh() {
  if (state != 3) return;
  refresh_at = now + 30;
  SendRequest(RequestKind::FriendsList, [](int32_t seq) { return BuildBare("friends.list", seq); }, "");
  SendRequest(RequestKind::FriendsRequests, [](int32_t seq) { return BuildBare("friends.requests", seq); }, "");
}

void OnlineService::FailInviteTransition(const std::string& reason) {
  if (invite_transition) {
    Log("invite transition failed generation=" + std::to_string(invite_generation) +
        " reason=" + LoggedText(reason));
    invite_transition.reset();
  }
  replaced_own_room = false;
}

void OnlineService::SendFailed(const std::string& reason) {
  if (!invite_send) return;
  LogInvite("send_failed friend=" + invite_send->player + " reason=" + LoggedText(reason));
  invite_result_serial += 1;
  invite_result_name = invite_send->name;
  invite_result_declined = false;
  invite_send.reset();
  if (!room) host_request.reset();
}

// ---------------------------------------------------------------------------
// Settings, connection and the pump

void OnlineService::ApplySettings(const OnlineSettings& settings) {
  std::lock_guard lock(mutex);
  bool was_enabled = enabled;
  std::string old_name = name;
  enabled = settings.enabled;
  name = SanitizePlayerName(settings.name);
  if (name != old_name) name_changed_at = now;
  if (!(was_enabled && !enabled)) return;

  if (state == 3 && channel) {
    if (room) {
      int32_t seq = next_seq++;
      channel->SendText(BuildRoomRequest("match.leave", seq, room->room, ""));
      // The leave must still reach the service: the channel is retired, not
      // closed, until the service has answered the leave (so it was written),
      // the link ended, or two seconds passed. Any other message on the way
      // does not prove that the leave went out.
      if (closing_channel) closing_channel->Close();
      closing_channel = std::move(channel);
      closing_seq = seq;
      closing_deadline = now + 2;
    }
  }
  if (channel) {
    channel->Close();
    channel.reset();
  }
  state = 0;
  pending.clear();
  invite_send.reset();
  ClearRoom(false);
  resume_room.clear();
  friends.Clear();
  incoming_requests.clear();
  outgoing_requests.clear();
  friends_overflow_logged = false;
  requests_overflow_logged = false;
  invites.clear();
  host_request.reset();
  invite_transition.reset();
  invite_transition_active = false;
  player_id.clear();
  friends_loaded = false;
  status = 0;
  status_text.clear();
  last_notice.clear();
  notices.clear();
  test_report.reset();
  test_running = false;
  test.reset();  // a running test's result is dropped
  reconnect_at = 0;
  reconnect_delay = 1.0;
}

void OnlineService::Connect(double t) {
  if (!EnsureIdentity()) {
    status = 4;
    status_text = Text("Online identity is unavailable.");
    reconnect_at = t + 60;
    return;
  }
  std::shared_ptr<LobbyChannel> fresh;
  if (config.channel_factory) fresh = config.channel_factory(config.lobby_address);
  channel = std::move(fresh);
  state = 1;
  hello_deadline = t + 15;
  if (status != 1) {
    status = 1;
    status_text = Text("Connecting");
  }
}

void OnlineService::Pump(double t) {
  std::lock_guard lock(mutex);
  now = t;
  // Shared by both channels; what is left over waits in the channel's queue.
  int texts_left = kMaxTextsPerPump;

  if (closing_channel) {
    if (t >= closing_deadline) {
      closing_channel->Close();
      closing_channel.reset();
    } else {
      ChannelEvent event;
      while (closing_channel && texts_left > 0 && closing_channel->Poll(event)) {
        bool flushed = event.kind == 3;
        if (event.kind == 1) {
          --texts_left;
          std::optional<ServerMessage> answer = ParseServerMessage(event.text);
          flushed = answer && answer->kind == MessageKind::Response && answer->seq == closing_seq;
        }
        if (!flushed) continue;
        closing_channel->Close();
        closing_channel.reset();
      }
    }
  }

  if (!enabled) return;

  if (test) {
    std::optional<ConnectionReport> report;
    std::string error;
    bool done = false;
    {
      std::lock_guard test_lock(test->mutex);
      done = test->done;
      if (done) {
        report = std::move(test->report);
        error = test->error;
      }
    }
    if (done) {
      test.reset();
      test_running = false;
      if (report) {
        test_report = std::move(report);
        test_serial += 1;
        for (const std::string& line : test_report->lines) Log("online connection test " + line);
        Log("online connection test " + test_report->summary);
      } else {
        Log("online connection test stopped without a report: " + error);
      }
    }
  }

  if (config.lobby_address.empty()) {
    status = 4;
    status_text = Text("Unable to connect");
    return;
  }
  if (state == 0 && !channel && t >= reconnect_at) Connect(t);

  ChannelEvent event;
  while (channel && texts_left > 0) {
    std::shared_ptr<LobbyChannel> current = channel;
    if (!current->Poll(event)) break;
    if (event.kind == 1) --texts_left;
    OnEvent(event);
  }

  if (room && config.game_socket != nullptr && config.game_socket->IsBound()) PumpSocket(*config.game_socket, t);
  if (config.game_socket != nullptr && state == 3 && room) WatchEstablishment();

  if ((state == 1 || state == 2) && t > hello_deadline) OnDisconnected("timeout", t);

  if (room && state != 3 && t >= resume_deadline) {
    bool all_direct = !peers.peers.empty() &&
                      std::all_of(peers.peers.begin(), peers.peers.end(),
                                  [](const PeerState& p) { return p.path == PathState::Direct; });
    if (!all_direct) {
      resume_room.clear();
      EndSession("connection_lost");
    }
  }

  if (invite_transition_active && t >= invite_transition_deadline) {
    invite_transition_active = false;
    FailInviteTransition("timeout");
    Notify(Text("Unable to connect"));
  }
  if (invite_send && t >= invite_send->deadline) SendFailed("timeout");
  std::erase_if(sent_invites, [&](const SentInvite& row) { return row.expires_at <= t; });

  if (state != 3) return;
  if (t >= refresh_at) Refresh();
  PumpHosting();

  if (DisplayName() != signed_in_name && !room && t - name_changed_at >= 1.5) {
    Log("online name changed, signing in again");
    if (channel) {
      channel->Close();
      channel.reset();
    }
    state = 0;
    pending.clear();
    Connect(t);
  }
}

void OnlineService::PumpHosting() {
  if (!host_request || invite_transition_active || host_sent_at > now) return;
  if (!room) {
    SendHost();
  } else if (room->state == RoomState::Open && own_seat == 0) {
    host_sent_at = now + 60;
    std::vector<RoomRule> rules = *host_request;
    SendRequest(RequestKind::RoomHost, [&](int32_t seq) { return BuildRoomHost(seq, 4, rules); }, "");
  }
}

void OnlineService::OnEvent(const ChannelEvent& event) {
  switch (event.kind) {
    case 0: {
      Log("online service connected");
      state = 2;
      hello_deadline = now + 15;
      HelloFields fields;
      fields.image = config.image_id;
      fields.build = config.build;
      fields.player = identity.friend_code;
      fields.token = identity.token;
      fields.name = DisplayName();
      fields.version = config.version;
      fields.platform = config.platform;
      fields.presence = true;
      fields.relay = config.relay_enabled && config.game_socket != nullptr;
      SendRequest(RequestKind::Hello, [&](int32_t seq) { return BuildHello(seq, fields); }, "");
      break;
    }
    case 1:
      OnMessage(event.text, now);
      break;
    case 2:
      if (config.game_socket != nullptr) {
        config.game_socket->AcceptRelayFrame(reinterpret_cast<const uint8_t*>(event.text.data()), event.text.size());
      }
      break;
    case 3:
      OnDisconnected(event.text.empty() ? "closed" : event.text, now);
      break;
    default:
      break;
  }
}

void OnlineService::WatchEstablishment() {
  std::vector<PeerState> copies = peers.peers;
  for (const PeerState& copy : copies) {
    if (!copy.connected || copy.seat < 0 || copy.seat > 3) continue;
    SeatWatch& w = establishment[copy.seat];
    std::string reason;
    if (copy.path == PathState::Direct || copy.path == PathState::Relay) {
      if (w.phase == 1) {
        w.phase = 2;
        w.ready_at = now;
        Log("network establishment ready seat=" + std::to_string(copy.seat) +
            " transport=" + PathStateName(copy.path));
      }
      continue;
    }
    if (copy.path == PathState::Failed) {
      reason = "no_path";
    } else {
      if (w.phase == 0 || w.phase == 2) {
        w = SeatWatch{};
        w.phase = 1;
        w.begun_at = now;
        Log("network establishment begin seat=" + std::to_string(copy.seat));
      }
      if (w.phase == 1 && now >= w.begun_at + 15) {
        peers.For(copy.seat).path = PathState::Failed;
        reason = "timeout";
      } else {
        continue;
      }
    }
    if (w.phase == 0 || w.phase == 3) continue;
    w.phase = 3;
    w.failed_at = now;
    w.reason = reason;
    Log("network establishment failed seat=" + std::to_string(copy.seat) + " reason=" + reason);
    if (peers.own_seat == 0) {
      Notify(Text("Unable to connect") + ": " + copy.name);
    } else {
      LeaveFailed(reason);
      break;
    }
  }
}

void OnlineService::LeaveFailed(const std::string& reason) {
  Log("online paths failed reason=" + reason);
  SendRoomLeave(CurrentRoomId());
  resume_room.clear();
  Notify(Text("Unable to connect"));
  ClearRoom(false);
  end_reason = "no_path";
}

void OnlineService::OnDisconnected(const std::string& reason, double t) {
  Log("online service disconnected reason=" + reason);
  if (channel) {
    channel->Close();
    channel.reset();
  }
  pending.clear();
  int32_t old_state = state;
  state = 0;
  invites.clear();
  invite_transition_active = false;
  FailInviteTransition("service_disconnected");
  if (invite_send) SendFailed("service_disconnected");
  friends.MarkAllOffline();
  if (room) {
    if (resume_room.empty()) resume_deadline = t + 30;
    resume_room = room->room;
    if (config.game_socket != nullptr) config.game_socket->EndRelay();
    peers.relay_usable = false;
    peers.link_lost = true;
    for (PeerState& p : peers.peers) {
      if (p.path == PathState::Relay) {
        p.path = PathState::Probing;
        p.deadline = 0;
      }
    }
    endpoint_sent = false;
    // A resumed seat must report its readiness and pick again.
    ready_sent = false;
    last_pick.reset();
  }
  if (old_state == 3) Notify(Text("Connection lost"));
  if (!player_id.empty()) {
    status = 1;
    status_text = Text("Reconnecting");
  } else {
    status = 3;
    status_text = ServiceErrorText("unreachable");
  }
  reconnect_at = t + reconnect_delay;
  reconnect_delay = std::min(reconnect_delay * 2, 20.0);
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
  host_request.reset();
  ClearRoom(true);
  end_reason = reason;
}

void OnlineService::ClearRoom(bool keep_end_reason) {
  if (room && invite_send) SendFailed("room_closed");
  reopen_pending = false;
  if (room) {
    session_generation += 1;
    LogLifecycle("cleanup room=" + room->room + " session_generation=" + std::to_string(session_generation));
  }
  if (!keep_end_reason) end_reason.clear();
  if (config.game_socket != nullptr) {
    config.game_socket->EndRelay();
    config.game_socket->WithTransport([this](Transport&) { rendezvous.Reset(); });
  }
  room.reset();
  own_seat = -1;
  relay_token = 0;
  peers.Clear();
  seat_pings.clear();
  punch_started.fill(false);
  endpoint_sent = false;
  ready_sent = false;
  last_pick.reset();
  establishment.fill(SeatWatch{});
  sent_invites.clear();
  endpoint_stage = 0;
  stun_started = false;
  public_endpoint = Endpoint{};
}


}  // namespace tbx::online

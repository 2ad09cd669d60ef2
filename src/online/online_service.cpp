#include "online/online_service.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include "online/game_socket.h"
#include "online/service_texts.h"
#include "settings/text_translation.h"
#include "rex/signal_stack.h"

namespace tbx::online {

namespace {

// The user-language form of a fixed English text.
std::string Text(const char* english) { return tbx::TranslateText(std::string(english)); }

std::string Bool(bool value) { return value ? "true" : "false"; }

bool IsUsable(const Identity& identity) {
  return identity.token.size() == 64 && identity.friend_code.size() == 9;
}

// Kinds whose answers act only on the room they were sent in.
bool IsRoomBound(int32_t kind) {
  switch (static_cast<RequestKind>(kind)) {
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

bool Occupied(const SeatView& seat) { return seat.state != SeatState::Empty; }

std::string BuildBare(std::string_view op, int32_t seq) { return WrapMessage(op, seq, ""); }

}  // namespace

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
    Log("invite transition failed generation=" + std::to_string(invite_generation) + " reason=" + reason);
    invite_transition.reset();
  }
  replaced_own_room = false;
}

void OnlineService::SendFailed(const std::string& reason) {
  if (!invite_send) return;
  LogInvite("send_failed friend=" + invite_send->player + " reason=" + reason);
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
  friends.clear();
  incoming_requests.clear();
  outgoing_requests.clear();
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

  if (closing_channel) {
    if (t >= closing_deadline) {
      closing_channel->Close();
      closing_channel.reset();
    } else {
      ChannelEvent event;
      while (closing_channel && closing_channel->Poll(event)) {
        bool flushed = event.kind == 3;
        if (event.kind == 1) {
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
  while (channel) {
    std::shared_ptr<LobbyChannel> current = channel;
    if (!current->Poll(event)) break;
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
  for (FriendInfo& f : friends) {
    f.online = false;
    f.state = FriendState::None;
  }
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
  Log("online room closed reason=" + reason);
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

// ---------------------------------------------------------------------------
// Message dispatch

void OnlineService::UpsertFriend(const FriendInfo& info) {
  for (FriendInfo& f : friends) {
    if (f.player == info.player) {
      f = info;
      return;
    }
  }
  friends.push_back(info);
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
      std::erase_if(friends, [&](const FriendInfo& f) { return f.player == m.player; });
      Refresh();
      break;
    case MessageKind::FriendStatus:
      UpsertFriend(m.friend_info);
      break;
    case MessageKind::FriendOffline:
      for (FriendInfo& f : friends) {
        if (f.player == m.player) {
          f.online = false;
          f.state = FriendState::None;
        }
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
        std::erase_if(invites, [&](const Invite& i) { return i.id == m.invite->id; });
        invites.push_back(*m.invite);
        Notify(m.invite->host_name + Text(" invited you to a race."));
        LogOnline("invite received from=" + m.invite->host);
      }
      break;
    case MessageKind::InviteEnded: {
      std::erase_if(invites, [&](const Invite& i) { return i.id == m.invite_id; });
      LogOnline("invite ended reason=" + m.reason);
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
        Log("relay closed reason=" + m.reason);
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
    if (!ok) Log("online request failed code=" + code);
  };

  switch (static_cast<RequestKind>(entry.kind)) {
    case RequestKind::Hello:
      if (ok) {
        OnGreeted(m, t);
      } else {
        Log("online sign-in refused code=" + code);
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
        friends = *m.friends;
        friends_loaded = true;
      }
      break;
    case RequestKind::FriendsRequests:
      if (ok) {
        if (m.incoming) incoming_requests = *m.incoming;
        if (m.outgoing) outgoing_requests = *m.outgoing;
      }
      break;
    case RequestKind::FriendsAdd:
      if (ok) {
        Notify(m.state == "friends" ? Text("You are now friends.") : Text("Friend request sent."));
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
        Log("online session host failed code=" + code);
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
        LogOnline("invite failed friend=" + entry.subject + " code=" + code);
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
        Log("online resume refused code=" + code);
        resume_room.clear();
        EndSession("connection_lost");
      }
      break;
    case RequestKind::MatchTransport:
      if (!ok) {
        Log("online transport report refused code=" + code);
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
      if (!ok) Log("online race report refused code=" + code);
      break;
    case RequestKind::RoomReopen:
      reopen_pending = false;
      if (ok) {
        if (m.room) OnRoomView(*m.room);
      } else {
        Log("online room reopen refused code=" + code);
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
  reconnect_delay = 1.0;
  player_id = m.friend_code.empty() ? identity.friend_code : m.friend_code;
  signed_in_name = DisplayName();
  capabilities = m.capabilities ? *m.capabilities : ServiceCapabilities{};
  Log(std::string("online signed in") + (reconnection ? " (reconnected)" : "") + " name=" + signed_in_name +
      " relay_supported=" + Bool(capabilities.relay_supported) + " seat_routing=" + Bool(capabilities.seat_routing) +
      " worker_build=" + (capabilities.worker_build.empty() ? "-" : capabilities.worker_build));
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

// ---------------------------------------------------------------------------
// Snapshot

Snapshot OnlineService::GetSnapshot() {
  std::lock_guard lock(mutex);
  Snapshot s;
  s.status = status;
  s.status_text = status_text;
  s.player_id = player_id;
  s.friends_loaded = friends_loaded;
  s.friends = friends;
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
  if (std::any_of(friends.begin(), friends.end(), [&](const FriendInfo& f) { return f.player == normalized; })) {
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
  std::erase_if(friends, [&](const FriendInfo& f) { return f.player == player; });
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
  std::string friend_name;
  for (const FriendInfo& f : friends) {
    if (f.player == player) {
      friend_name = f.name;
      break;
    }
  }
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

}  // namespace tbx::online

namespace tbx::online {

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

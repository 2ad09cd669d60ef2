// Match operations (endpoints and peers, ready, picks, transports, resume, race reports).

#include "lobby/lobby.h"

#include "lobby/message_fields.h"

namespace tbx::lobby {

void Lobby::PushPeer(Room& room, int to, int about) {
  Seat& dest = room.seats[to];
  const Seat& far = room.seats[about];
  if (dest.state != SeatState::Connected || !dest.link || !far.endpoint || far.state == SeatState::Empty) return;
  const Endpoint& e = *far.endpoint;
  online::PeerInfo m;
  m.room = room.id;
  m.seat = about;
  m.player = far.player;
  m.name = far.name;
  m.ip = e.observed_ip;
  m.port = e.port;
  m.lan = e.lan;
  m.candidates = e.candidates;
  m.relay = e.relay;
  bool public_ok = options_.caps.public_endpoints && !e.public_ip.empty() && e.public_port > 0;
  if (public_ok) {
    m.public_ip = e.public_ip;
    m.public_port = e.public_port;
  }
  m.same_network = dest.endpoint ? dest.endpoint->observed_ip == e.observed_ip : (dest.link->address == e.observed_ip);
  if (test_ && test_->mangle_candidates()) {
    // Loopback addresses at the discard port, where no game socket listens, so that both ends
    // fall back to the relay and no punch leaves the machine.
    m.ip = "127.0.0.2";
    m.port = 9;
    m.lan.clear();
    m.candidates = {{"127.0.0.3", 9, "host"}};
    m.public_ip.clear();
    m.public_port = 0;
    m.same_network = false;
  }
  SendRaw(dest.link, online::WriteMatchPeer(m));
}

void Lobby::PushPeers(Room& room, int seat) {
  if (seat == 0) {
    for (int g = 1; g < room.capacity; ++g) {
      if (room.seats[g].state != SeatState::Connected) continue;
      PushPeer(room, g, 0);
      PushPeer(room, 0, g);
    }
  } else if (room.seats[0].endpoint) {
    PushPeer(room, seat, 0);
    PushPeer(room, 0, seat);
  }
}

Lobby::Answer Lobby::MatchEndpoint(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  Endpoint e;
  e.observed_ip = r.link->address;
  if (!IntIn(r.body, "port", 1, 65535, &e.port)) return {"bad_request"};
  // These texts go to the other seats as they stand: one with control characters is refused.
  if (const Json* lan = Member(r.body, "lan"); lan && lan->is_array()) {
    for (const auto& v : *lan) {
      if (!v.is_string()) continue;
      const std::string& text = v.get_ref<const std::string&>();
      if (!IsPlainText(text)) return {"bad_request"};
      if (text.size() <= 64 && e.lan.size() < 8) e.lan.push_back(text);
    }
  }
  e.public_ip = Str(r.body, "public_ip");
  if (!IsPlainText(e.public_ip)) return {"bad_request"};
  e.public_ip = e.public_ip.substr(0, 64);
  if (!IntIn(r.body, "public_port", 1, 65535, &e.public_port)) e.public_port = 0;
  if (const Json* list = Member(r.body, "candidates"); list && list->is_array()) {
    for (const auto& c : *list) {
      if (!c.is_object()) continue;
      std::string ip = Str(c, "ip"), kind = Str(c, "kind");
      if (!IsPlainText(ip) || !IsPlainText(kind)) return {"bad_request"};
      int port;
      if (e.candidates.size() >= 16 || ip.empty() || ip.size() > 64 || kind.size() > 16 ||
          !IntIn(c, "port", 1, 65535, &port))
        continue;
      e.candidates.push_back({ip, static_cast<uint16_t>(port), kind});
    }
  }
  e.relay = Bool(r.body, "relay", false);
  room->seats[seat].endpoint = std::move(e);
  std::string room_id = room->id;
  after_.push_back([this, room_id, seat] {
    auto it = rooms_.find(room_id);
    if (it != rooms_.end()) PushPeers(*it->second, seat);
  });
  return {};
}

Lobby::Answer Lobby::MatchReady(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  const Json* ready = Member(r.body, "ready");
  if (!ready || !ready->is_boolean()) return {"bad_request"};
  room->seats[seat].ready = ready->get<bool>();
  room->updated = UnixMs();
  PushRoomUpdated(*room);
  return {};
}

Lobby::Answer Lobby::MatchPick(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  int pick, character;
  if (!IntIn(r.body, "pick", 0, 2, &pick) || !IntIn(r.body, "character", 0, 11, &character)) return {"bad_request"};
  room->seats[seat].pick = pick;
  room->seats[seat].character = pick == 0 ? 0 : character;
  room->updated = UnixMs();
  PushRoomUpdated(*room);
  return {};
}

Lobby::Answer Lobby::MatchTransport(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  if (seat != 0) return {"not_host"};
  int target;
  if (!IntIn(r.body, "seat", 1, room->capacity - 1, &target) || room->seats[target].state == SeatState::Empty) return {"bad_request"};
  std::string transport = Str(r.body, "transport");
  std::optional<TransportKind> kind = online::FromWireText<TransportKind>(transport);
  if (!kind || *kind == TransportKind::None) return {"bad_request"};
  if (*kind == TransportKind::Relay && !options_.caps.relay_supported) return {"relay_unavailable"};
  Seat& s = room->seats[target];
  s.transport = *kind;
  room->updated = UnixMs();
  if (s.state == SeatState::Connected && s.link) SendRaw(s.link, online::WriteMatchTransport({room->id, 0, *kind}));
  PushRoomUpdated(*room);
  return {};
}

Lobby::Answer Lobby::MatchResume(Request& r) {
  Player& me = *r.link->player;
  std::string id = Str(r.body, "room");
  auto it = rooms_.find(id);
  if (id.empty() || it == rooms_.end() || me.room != it->second.get()) return {"not_found"};
  Room& room = *it->second;
  int index = me.seat;
  Seat& s = room.seats[index];
  s.state = SeatState::Connected;
  s.link = r.link;
  s.grace_deadline_ms = 0;
  s.platform = r.link->platform;
  s.version = r.link->version;
  room.updated = UnixMs();
  room.touched_ms = Now();
  Reroute(room);
  Log("seat resumed room=" + room.id.substr(0, 8) + " seat=" + std::to_string(index));
  PushRoomUpdated(room, &me);
  Room* rp = &room;
  Player* pp = &me;
  after_.push_back([this, id, rp, pp, index] {
    if (!rooms_.count(id) || pp->room != rp) return;
    if (index != 0) PushPeer(*rp, index, 0);
    PushFriendStatus(*pp);
  });
  return Seated(room, index);
}

Lobby::Answer Lobby::RaceReport(Request& r) {
  // Reports are kept in the log only; nothing in the lobby trusts them.
  if (options_.caps.race_telemetry) {
    int64_t race = 0, players = 0, duration = 0;
    Int(r.body, "race", &race);
    Int(r.body, "players", &players);
    Int(r.body, "duration_ms", &duration);
    Log(r.op + " player=" + r.link->player->code + " race=" + std::to_string(race) +
        (r.op == "race.start" ? " players=" + std::to_string(players) : " duration_ms=" + std::to_string(duration)));
  }
  return {};
}

}  // namespace tbx::lobby

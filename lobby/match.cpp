// Match operations (endpoints and peers, ready, picks, transports, resume, race reports).

#include "lobby/lobby.h"

#include "online/protocol/service_requests.h"

namespace tbx::lobby {

// Tells the player in seat `to` how to reach the one in seat `about`. Nothing is sent unless the
// receiver is connected and the other seat has given its endpoint, so callers need not check
// either. The seat described need not be connected, only taken.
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
  // With the capability off, or with only one half of the pair given, both public fields keep
  // their defaults.
  bool public_ok = options_.caps.public_endpoints && !e.public_ip.empty() && e.public_port > 0;
  if (public_ok) {
    m.public_ip = e.public_ip;
    m.public_port = e.public_port;
  }
  // Two players behind one router are seen from the same address. A receiver that has sent no
  // endpoint yet is compared by its link's address instead.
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

// Peers are announced between seat 0 and each guest, never between two guests. A guest whose
// endpoint comes before seat 0's causes no message; seat 0's own endpoint later runs the loop,
// which announces both ways for each connected guest.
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
  std::optional<online::EndpointFields> read = online::ReadEndpoint(r.body);
  if (!read) return {"bad_request"};
  Endpoint e;
  // The address is the one the link was seen from; the port and the other addresses are the
  // client's own word.
  e.observed_ip = r.link->address;
  e.port = read->port;
  e.lan = std::move(read->lan);
  e.public_ip = std::move(read->public_ip);
  e.public_port = read->public_port;
  for (auto& c : read->candidates) e.candidates.push_back({std::move(c.ip), c.port, std::move(c.kind)});
  e.relay = read->relay;
  room->seats[seat].endpoint = std::move(e);
  std::string room_id = room->id;
  // The peers must hear of it after this answer. The room may be closed by then, so the closure
  // keeps its id and looks it up again instead of holding a pointer.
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
  std::optional<bool> ready = online::ReadReady(r.body);
  if (!ready) return {"bad_request"};
  room->seats[seat].ready = *ready;
  room->updated = UnixMs();
  PushRoomUpdated(*room);
  return {};
}

Lobby::Answer Lobby::MatchPick(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  std::optional<online::PickRequest> pick = online::ReadPick(r.body);
  if (!pick) return {"bad_request"};
  room->seats[seat].pick = pick->pick;
  // Pick 0 clears the character whatever the message says: pick 0 with character 3 is stored as 0
  // and 0.
  room->seats[seat].character = pick->pick == 0 ? 0 : pick->character;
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
  // The limit is the last seat index, 3 in a room of four, because the seat read here indexes
  // `seats` directly.
  std::optional<online::TransportRequest> request = online::ReadTransport(r.body, room->capacity - 1);
  if (!request || room->seats[request->seat].state == SeatState::Empty) return {"bad_request"};
  TransportKind kind = request->transport;
  if (kind == TransportKind::Relay && !options_.caps.relay_supported) return {"relay_unavailable"};
  Seat& s = room->seats[request->seat];
  s.transport = kind;
  room->updated = UnixMs();
  // A seat without a connected link still gets its transport recorded; only the direct message is
  // skipped.
  if (s.state == SeatState::Connected && s.link) SendRaw(s.link, online::WriteMatchTransport({room->id, 0, kind}));
  PushRoomUpdated(*room);
  return {};
}

// Takes back the seat the player still holds, on whichever link asks. The room named must be the
// one the player is recorded in, and the seat number comes from that record, not from the message.
Lobby::Answer Lobby::MatchResume(Request& r) {
  Player& me = *r.link->player;
  std::string id = online::ReadRoomId(r.body);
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
  // Routes are built from the seats' links, so this must follow the new s.link; before it, frames
  // would still go by the old link.
  Reroute(room);
  Log("seat resumed room=" + room.id.substr(0, 8) + " seat=" + std::to_string(index));
  PushRoomUpdated(room, &me);
  Room* rp = &room;
  Player* pp = &me;
  // Runs after the answer, and does nothing if the room has closed or the player has left it. A
  // returning guest is sent seat 0's endpoint again; seat 0 is sent no peers here.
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
    online::RaceReportRequest report = online::ReadRaceReport(r.body);
    Log(r.op + " player=" + r.link->player->code + " race=" + std::to_string(report.race) +
        (r.op == "race.start" ? " players=" + std::to_string(report.players)
                              : " duration_ms=" + std::to_string(report.duration_ms)));
  }
  // With telemetry off the report is not even read, yet the sender gets the same "ok".
  return {};
}

}  // namespace tbx::lobby

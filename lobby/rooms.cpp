// Rooms and seats, and the invitations that seat players in them.

#include "lobby/lobby.h"

#include "lobby/address_prefix.h"
#include "online/protocol/service_requests.h"

namespace tbx::lobby {

namespace {

// The list comes out sorted by rule name, whatever order the client sent.
std::vector<online::RoomRule> RuleList(const std::map<std::string, int>& rules) {
  std::vector<online::RoomRule> list;
  list.reserve(rules.size());
  for (const auto& [name, value] : rules) list.push_back({name, value});
  return list;
}

// When a name appears twice, the later value wins.
std::map<std::string, int> RuleMap(const std::vector<online::RoomRule>& rules) {
  std::map<std::string, int> map;
  for (const auto& rule : rules) map[rule.name] = rule.value;
  return map;
}

}  // namespace

online::RoomView Lobby::RoomView(const Room& room) const {
  online::RoomView view;
  view.room = room.id;
  view.host = room.host;
  view.host_name = room.host_name;
  view.capacity = room.capacity;
  view.state = room.state;
  view.image = room.image;
  view.build = room.build;
  view.rules = RuleList(room.rules);
  view.created = room.created;
  view.updated = room.updated;
  view.seats.reserve(room.seats.size());
  for (size_t i = 0; i < room.seats.size(); ++i) {
    const Seat& s = room.seats[i];
    // A seat that is reconnecting still counts as a player; only empty ones do not.
    if (s.state != SeatState::Empty) ++view.players;
    view.seats.push_back({static_cast<int32_t>(i), s.player, s.name, s.state, s.ready, s.platform, s.version,
                          s.transport, s.pick, s.character});
  }
  return view;
}

Lobby::Answer Lobby::WithRoom(const Room& room) const {
  return {"ok", online::AnswerMembers(online::RoomAnswer{RoomView(room)})};
}

// A seating answer: the room, the seat and that seat's relay token (0 while the relay is off).
Lobby::Answer Lobby::Seated(const Room& room, int seat) const {
  uint32_t token = options_.caps.relay_supported ? room.seats[seat].relay_token : 0u;
  return {"ok", online::AnswerMembers(online::SeatedRoom{RoomView(room), seat, token})};
}

// Friends see the members' new state once the answer being built has gone out.
void Lobby::PushMembersStatusAfter(const Room& room) {
  // Codes are copied rather than pointers: by the time the callback runs the room may be closed or
  // a player forgotten, so each is looked up again.
  std::vector<std::string> members;
  for (const auto& s : room.seats)
    if (s.state != SeatState::Empty) members.push_back(s.player);
  after_.push_back([this, members] {
    for (const auto& code : members)
      if (Player* m = Online(code)) PushFriendStatus(*m);
  });
}

// The view is written once and shared; the seat index and relay token are added for each receiver,
// so no member is sent another's token. `except` is the player whose own answer already carries
// the room. A reconnecting seat gets nothing.
void Lobby::PushRoomUpdated(Room& room, const Player* except) {
  std::string view = online::WriteRoomView(RoomView(room));
  for (size_t i = 0; i < room.seats.size(); ++i) {
    Seat& s = room.seats[i];
    if (s.state != SeatState::Connected || !s.link) continue;
    if (except && s.player == except->code) continue;
    SendRaw(s.link, online::WriteRoomUpdated(view, static_cast<int32_t>(i),
                                             options_.caps.relay_supported ? s.relay_token : 0u));
  }
}

// Puts a player who is in no room into an empty seat. Every field of an earlier occupant that
// matters is overwritten except relay_token, which was drawn when the room was made or the seat
// last freed. Reroute comes last because it reads p.room and p.seat.
void Lobby::SeatPlayer(Room& room, int index, Player& p, Link* link) {
  Seat& s = room.seats[index];
  s.player = p.code;
  s.name = p.name;
  s.platform = link->platform;
  s.version = link->version;
  s.state = SeatState::Connected;
  s.ready = false;
  s.transport = TransportKind::None;
  s.pick = s.character = 0;
  s.link = link;
  s.endpoint.reset();
  s.grace_deadline_ms = 0;
  p.room = &room;
  p.seat = index;
  room.updated = UnixMs();
  room.touched_ms = Now();
  Reroute(room);
}

// Finds the room named in the request, but only if the player sits in it; a room of others gets
// the same "not_found" as one that does not exist. Success also counts as use of the room and puts
// off its expiry. The link must be signed in.
Room* Lobby::MemberRoom(Request& r, int* seat, Answer* error) {
  Player& p = *r.link->player;
  std::string id = online::ReadRoomId(r.body);
  auto it = rooms_.find(id);
  if (id.empty() || it == rooms_.end() || p.room != it->second.get()) {
    *error = Answer{"not_found"};
    return nullptr;
  }
  *seat = p.seat;
  it->second->touched_ms = Now();
  return it->second.get();
}

Lobby::Answer Lobby::RoomHost(Request& r) {
  Player& p = *r.link->player;
  if (p.room) {
    // The client sends room.host again every minute: the host's open room is the answer, and the room is
    // in use (a host waiting alone for its friends must not see it expire).
    if (p.seat == 0 && p.room->state == RoomState::Open && p.room->seats[0].link == r.link) {
      p.room->touched_ms = Now();
      return Seated(*p.room, 0);
    }
    return {"busy"};
  }
  std::optional<online::RoomHostRequest> request = online::ReadRoomHost(r.body);
  if (!request) return {"bad_request"};
  // Without four-player rooms a larger request is not refused, it simply becomes a room for two.
  int capacity = options_.caps.four_player_rooms ? request->capacity : 2;
  if (static_cast<int>(rooms_.size()) >= options_.limits.max_rooms) return {"limit"};
  // One party with many addresses must not take every room: rooms are counted by the host's network.
  std::string prefix = AddressPrefix(r.link->address);
  if (auto it = rooms_per_prefix_.find(prefix);
      it != rooms_per_prefix_.end() && it->second >= options_.limits.rooms_per_prefix)
    return {"limit"};

  auto room = std::make_unique<Room>();
  room->id = RandomHex(16);
  room->host = p.code;
  room->host_name = p.name;
  room->capacity = capacity;
  room->image = r.link->image;
  room->build = r.link->build;
  room->rules = RuleMap(request->rules);
  room->seats.resize(capacity);
  // Every seat has its token before anyone sits there, since SeatPlayer does not draw one.
  for (auto& s : room->seats) s.relay_token = RandomToken();
  room->created = UnixMs();
  // CloseRoom takes this count back through room->prefix, so the prefix is kept with the room and
  // does not depend on the host's later links.
  ++rooms_per_prefix_[prefix];
  room->prefix = std::move(prefix);
  // Taken before the move into rooms_: the pointer changes hands but the Room stays where it is,
  // so the reference remains good.
  Room& ref = *room;
  rooms_.emplace(room->id, std::move(room));
  SeatPlayer(ref, 0, p, r.link);
  Log("room hosted host=" + p.code + " capacity=" + std::to_string(capacity));
  Player* pp = &p;
  after_.push_back([this, pp] { PushFriendStatus(*pp); });
  return Seated(ref, 0);
}

Lobby::Answer Lobby::RoomUpdate(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  if (seat != 0) return {"not_host"};
  if (room->state != RoomState::Open) return {"room_not_open"};
  std::optional<std::vector<online::RoomRule>> rules = online::ReadRoomRules(r.body);
  if (!rules) return {"bad_request"};
  // The new list replaces the whole set; a rule missing from the request is gone.
  room->rules = RuleMap(*rules);
  room->updated = UnixMs();
  PushRoomUpdated(*room, r.link->player);
  return WithRoom(*room);
}

// Takes an open room to racing. A repeated start while it races is answered with the room again
// and pushes nothing, so a client may safely ask twice.
Lobby::Answer Lobby::RoomStart(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  if (seat != 0) return {"not_host"};
  if (room->state == RoomState::Open) {
    int connected = 0;
    // Only connected seats count: with a minimum of 2, a host whose single guest is reconnecting
    // gets "need_players".
    for (const auto& s : room->seats) connected += s.state == SeatState::Connected;
    if (connected < options_.caps.min_players) return {"need_players"};
    room->state = RoomState::Racing;
    room->updated = UnixMs();
    Log("room racing room=" + room->id.substr(0, 8) + " players=" + std::to_string(connected));
    PushRoomUpdated(*room, r.link->player);
    PushMembersStatusAfter(*room);
  } else if (room->state != RoomState::Racing) {
    return {"room_not_open"};
  }
  return WithRoom(*room);
}

// Takes a racing room back to open for another race, with new rules. Unlike RoomStart it does not
// accept a repeat: a room already open gets "room_not_open". The rules are read before anything
// changes, so a bad request leaves the race as it was.
Lobby::Answer Lobby::RoomReopen(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  if (!options_.caps.room_reopen) return {"bad_request"};
  if (seat != 0) return {"not_host"};
  if (room->state != RoomState::Racing) return {"room_not_open"};
  std::optional<std::vector<online::RoomRule>> rules = online::ReadRoomRules(r.body);
  if (!rules) return {"bad_request"};
  room->rules = RuleMap(*rules);
  room->state = RoomState::Open;
  for (auto& s : room->seats) s.pick = s.character = 0;  // picks are sent again; ready stays
  room->updated = UnixMs();
  PushRoomUpdated(*room, r.link->player);
  PushMembersStatusAfter(*room);
  return WithRoom(*room);
}

// Empties a guest's seat, or closes the room when the seat is the host's, as no other member takes
// over. The caller must not use `room` after index 0.
void Lobby::FreeSeat(Room& room, int index, const char* reason) {
  if (index == 0) {
    CloseRoom(room, reason);
    return;
  }
  Seat& s = room.seats[index];
  // Copied now, because resetting the seat wipes it and the player is looked up at the end.
  std::string code = s.player;
  uint32_t token = RandomToken();
  s = Seat{};
  s.relay_token = token;  // the next occupant gets a token of its own
  room.updated = UnixMs();
  room.touched_ms = Now();
  // Must follow the reset, so that the old link loses its route and the others no longer reach
  // this seat.
  Reroute(room);
  Log(std::string("seat freed room=") + room.id.substr(0, 8) + " seat=" + std::to_string(index) + " reason=" + reason);
  PushRoomUpdated(room);
  if (Player* p = Online(code)) {
    // Cleared before the push, so friends see the player outside the room, and before
    // ForgetPlayerIfIdle, which keeps anyone still in a room. That call may destroy the player, so
    // it stays last.
    p->room = nullptr;
    p->seat = -1;
    PushFriendStatus(*p);
    ForgetPlayerIfIdle(p);
  }
}

// Ends the room's invitations, tells the members, then removes routes, count and room, and only
// then frees the players. The id and the member codes are copied first because they are needed
// after the room is destroyed.
void Lobby::CloseRoom(Room& room, const std::string& reason) {
  std::string id = room.id;
  // Collected first, since EndInvite erases from invites_ and would break a loop over it.
  std::vector<std::string> open;
  for (const auto& [invite, row] : invites_)
    if (row.room == id) open.push_back(invite);
  for (const auto& invite : open) EndInvite(invite, "cancelled", true, reason != "host_left");
  std::vector<std::string> members;
  for (size_t i = 0; i < room.seats.size(); ++i) {
    Seat& s = room.seats[i];
    if (s.state == SeatState::Empty) continue;
    members.push_back(s.player);
    // A host who leaves learns it from the answer to its own request; for other reasons it is told
    // like the rest.
    bool leaving_host = i == 0 && reason == "host_left";
    if (s.state == SeatState::Connected && s.link && !leaving_host)
      SendRaw(s.link, online::WriteRoomClosed({id, reason}));
  }
  Log("room closed room=" + id.substr(0, 8) + " reason=" + reason);
  // Routes live apart from the room, so erasing the room alone would leave its links forwarding to
  // each other.
  Unroute(id);
  // Undoes the count made in RoomHost; an entry that reaches zero is removed, so the map holds
  // only networks with open rooms.
  if (auto it = rooms_per_prefix_.find(room.prefix); it != rooms_per_prefix_.end() && --it->second <= 0)
    rooms_per_prefix_.erase(it);
  rooms_.erase(id);  // `room` is gone from here on
  for (const auto& code : members) {
    Player* p = Online(code);
    if (!p) continue;
    // The pointer still refers to the erased room, so it is cleared before this player's status is
    // pushed.
    p->room = nullptr;
    p->seat = -1;
    PushFriendStatus(*p);
    ForgetPlayerIfIdle(p);
  }
}

Lobby::Answer Lobby::RoomLeave(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  // CloseRoom compares against "host_left" to decide who is told, so the two spellings must stay
  // the same.
  FreeSeat(*room, seat, seat == 0 ? "host_left" : "left");
  return {};
}

// Removes the invitation before telling anyone, working from a copy of the row. An id that is no
// longer there does nothing, so ending one twice sends no second message.
void Lobby::EndInvite(const std::string& id, const std::string& reason, bool tell_target, bool tell_host) {
  auto it = invites_.find(id);
  if (it == invites_.end()) return;
  Invite row = it->second;
  invites_.erase(it);
  // Room ids go to members only: the invitee, who never joined, is told without it.
  if (tell_target) SendToPlayer(row.target, online::WriteInviteEnded({row.id, std::nullopt, reason}));
  if (tell_host) SendToPlayer(row.host, online::WriteInviteEnded({row.id, row.room, reason}));
}

// An invitation comes from a friendship: it ends with it, either way round.
void Lobby::EndInvitesBetween(const std::string& a, const std::string& b) {
  std::vector<std::string> open;
  for (const auto& [id, row] : invites_)
    if ((row.host == a && row.target == b) || (row.host == b && row.target == a)) open.push_back(id);
  for (const auto& id : open) EndInvite(id, "cancelled", true, true);
}

// What an invitation needs of the host's room; checked again once the friendship is read, since the
// room may have changed meanwhile.
Lobby::Answer Lobby::InviteRoomCheck(const Player* me, const std::string& target) const {
  // `me` is null when the link is no longer signed in by the time the friendship has been read. An
  // Answer left at its default has the code "ok", which is how the callers see a pass.
  if (!me || !me->room || me->seat != 0) return {"room_not_open"};
  const Room& room = *me->room;
  if (room.state != RoomState::Open) return {"room_not_open"};
  int free_seats = 0;
  // A reconnecting member keeps its seat, so that seat is not free. Open invitations reserve
  // nothing: more can be out than there are seats.
  for (const auto& s : room.seats) free_seats += s.state == SeatState::Empty;
  if (free_seats == 0) return {"room_full"};
  if (target.empty() || target == me->code) return {"bad_request"};
  return {};
}

Lobby::Answer Lobby::InviteSend(Request& r) {
  std::string target = online::ReadPlayer(r.body);
  if (Answer refused = InviteRoomCheck(r.link->player, target); refused.code != "ok") return refused;
  // Shared because the storage step writes it and the answer step reads it, both after this
  // function may have returned.
  auto friends = std::make_shared<bool>(false);
  return Later(
      r,
      [me = r.link->player->code, target, friends](Storage& s) {
        return s.AreFriends(me, target, friends.get()) ? Outcome::kept : Outcome::failed;
      },
      [this, target, friends](Link* link, bool kept, const std::string& error) -> Answer {
        if (!link) return {};
        // This second check is also what lets InviteFriend follow link->player and its room
        // without testing them.
        if (Answer refused = InviteRoomCheck(link->player, target); refused.code != "ok") return refused;
        if (!kept) return StorageFailed("invite.send", error);
        return InviteFriend(link, target, *friends);
      });
}

// Runs only after InviteRoomCheck has passed for the same link, so the sender is signed in and
// hosts an open room with a free seat.
Lobby::Answer Lobby::InviteFriend(Link* link, const std::string& target, bool friends) {
  if (!friends) return {"not_friends"};
  Player& me = *link->player;
  Room& room = *me.room;
  Player* other = Online(target);
  // A player whose links all signed in without presence has no main link to receive the invitation
  // and counts as offline.
  if (!other || !other->main) return {"offline"};
  if (other->room) return {"busy"};
  int open = 0;
  // Counts invitations still open, not those ever sent: at a limit of 16 the 17th is refused until
  // one ends. Two to the same friend count as two.
  for (const auto& [id, row] : invites_) open += row.room == room.id;
  if (open >= options_.limits.max_invites_per_room) return {"limit"};

  Invite row;
  row.id = RandomHex(16);
  row.room = room.id;
  row.host = me.code;
  row.target = target;
  // The same lifetime on two clocks: deadline_ms follows Now(), while expires is Unix time and
  // goes out to both clients.
  row.deadline_ms = Now() + options_.timers.invite_ttl_ms;
  row.expires = UnixMs() + options_.timers.invite_ttl_ms;
  invites_[row.id] = row;
  room.touched_ms = Now();
  int players = 0;
  for (const auto& s : room.seats) players += s.state != SeatState::Empty;
  SendRaw(other->main,
          online::WriteInviteReceived({row.id, me.code, me.name, players, room.capacity, RuleList(room.rules),
                                       room.image, room.build, link->platform, link->version, row.expires}));
  return {"ok", online::AnswerMembers(online::InviteSentAnswer{row.id, row.expires})};
}

// Seats the invited player. Someone else's invitation looks the same as an unknown one. The
// refusals for a busy player, a room not open, another version or a full room leave the invitation
// in place, so it can be accepted later if it is still open.
Lobby::Answer Lobby::InviteAccept(Request& r) {
  Player& me = *r.link->player;
  std::string id = online::ReadInviteId(r.body);
  auto it = invites_.find(id);
  if (it == invites_.end() || it->second.target != me.code) return {"not_found"};
  auto room_it = rooms_.find(it->second.room);
  if (room_it == rooms_.end()) {
    invites_.erase(it);
    return {"not_found"};
  }
  Room& room = *room_it->second;
  if (me.room) return {"busy"};
  if (room.state != RoomState::Open) return {"room_not_open"};
  if (r.link->image != room.image || r.link->build != room.build) return {"version_mismatch"};
  int index = -1;
  // Seat 0 is the host's, so the search starts at 1 and takes the lowest empty seat: with 0 and 1
  // taken, the guest gets 2.
  for (size_t i = 1; i < room.seats.size() && index < 0; ++i)
    if (room.seats[i].state == SeatState::Empty) index = static_cast<int>(i);
  if (index < 0) return {"room_full"};
  SeatPlayer(room, index, me, r.link);
  // Copied before the erase, which makes the iterator invalid.
  std::string host = it->second.host;
  invites_.erase(it);
  Log("invite accepted room=" + room.id.substr(0, 8) + " seat=" + std::to_string(index));
  SendToPlayer(host, online::WriteInviteEnded({id, room.id, "accepted"}));
  PushRoomUpdated(room, &me);
  Room* rp = &room;
  Player* pp = &me;
  std::string room_id = room.id;
  // The room may close before this runs, so its id is looked up before `rp` is followed; a player
  // who has moved on is skipped too.
  after_.push_back([this, room_id, rp, pp, index] {
    if (!rooms_.count(room_id) || pp->room != rp) return;
    PushPeer(*rp, index, 0);  // a late joiner learns the host's endpoint at once
    PushFriendStatus(*pp);
  });
  return Seated(room, index);
}

Lobby::Answer Lobby::InviteDecline(Request& r) {
  Player& me = *r.link->player;
  std::string id = online::ReadInviteId(r.body);
  auto it = invites_.find(id);
  if (it == invites_.end() || it->second.target != me.code) return {"not_found"};
  // Only the host is told; the invitee has its answer, and the room itself does not change.
  EndInvite(id, "declined", false, true);
  return {};
}

}  // namespace tbx::lobby

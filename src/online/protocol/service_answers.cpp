/*
 * Turns the service's answer and event records into JSON text. An answer takes two steps: the
 * AnswerMembers overload for the record's type fills a SortedObject, then WriteAnswer joins those
 * members with the request's seq and code. An event takes one: its writer gathers the members and
 * hands them to Event, which adds the name and returns the text. Nested objects and arrays are
 * written to text first and put into the outer object with Raw. Nothing is kept between calls.
 */
#include "online/protocol/service_answers.h"

namespace tbx::online {

namespace {

// Takes the members by value so that callers can move theirs in. The name is added last, but key
// order decides its place: for a removed friend "ev" still stands before "player".
std::string Event(std::string_view name, SortedObject members) {
  members.String("ev", name);
  return members.Text();
}

std::string RequestRows(const std::vector<FriendRequest>& rows) {
  std::vector<std::string> items;
  items.reserve(rows.size());
  for (const auto& row : rows)
    items.push_back(SortedObject().String("player", row.player).String("name", row.name).Text());
  return JsonArray(items);
}

// Shared by the seating answer and the room.created and room.updated events, so that they carry
// the same members. The view must be a finished JSON object, since Raw does not quote it. The
// relay token belongs to one seat, so the result is meant for that seat's player alone.
SortedObject SeatedMembers(std::string view, int32_t seat, uint32_t relay_token) {
  SortedObject members;
  members.Raw("room", std::move(view)).Int("seat", seat).Uint("relay_token", relay_token);
  return members;
}

// Holds no relay token: that stays outside the view, in SeatedMembers, which is what lets one view
// text go to several seats.
std::string WriteSeat(const SeatView& s) {
  return SortedObject()
      .Int("seat", s.seat)
      .String("player", s.player)
      .String("name", s.name)
      .String("state", WireText(s.state))
      .Bool("ready", s.ready)
      .String("platform", s.platform)
      .String("version", s.version)
      .String("transport", WireText(s.transport))
      .Int("pick", s.pick)
      .Int("character", s.character)
      .Text();
}

}  // namespace

// Rule names become the keys, so the order of the vector does not show in the text: laps 3
// followed by items 1 is written as {"items":1,"laps":3}.
std::string WriteRules(const std::vector<RoomRule>& rules) {
  SortedObject object;
  for (const auto& rule : rules) object.Int(rule.name, rule.value);
  return object.Text();
}

// Seats and rules go in with Raw because they are JSON already; String would turn them into quoted
// text. Nothing here depends on the receiver, so a caller may write the view once and reuse it.
std::string WriteRoomView(const RoomView& view) {
  std::vector<std::string> seats;
  seats.reserve(view.seats.size());
  for (const auto& seat : view.seats) seats.push_back(WriteSeat(seat));
  return SortedObject()
      .String("room", view.room)
      .String("host", view.host)
      .String("host_name", view.host_name)
      .Int("capacity", view.capacity)
      .Int("players", view.players)
      .String("state", WireText(view.state))
      .String("image", view.image)
      .Int("build", view.build)
      .Raw("rules", WriteRules(view.rules))
      .Raw("seats", JsonArray(seats))
      .Int("created", view.created)
      .Int("updated", view.updated)
      .Text();
}

// The compatible flag is copied from the record; no build or image is compared here, so the caller
// must have set it for the player who will receive this text.
std::string WriteFriendInfo(const FriendInfo& f) {
  return SortedObject()
      .String("player", f.player)
      .String("name", f.name)
      .Bool("online", f.online)
      .String("state", WireText(f.state))
      .String("platform", f.platform)
      .String("version", f.version)
      .String("image", f.image)
      .Int("build", f.build)
      .Bool("compatible", f.compatible)
      .Text();
}

// Each member is listed by hand, so a field added to ServiceCapabilities reaches the program only
// once it has a line here.
std::string WriteCapabilities(const ServiceCapabilities& c) {
  return SortedObject()
      .Int("protocol_version", c.protocol_version)
      .String("worker_build", c.worker_build)
      .Bool("public_endpoints", c.public_endpoints)
      .Bool("relay_supported", c.relay_supported)
      .Int("relay_max_payload", c.relay_max_payload)
      .Int("min_players", c.min_players)
      .Int("max_players", c.max_players)
      .Bool("four_player_rooms", c.four_player_rooms)
      .Bool("seat_routing", c.seat_routing)
      .Bool("race_telemetry", c.race_telemetry)
      .Bool("room_reopen", c.room_reopen)
      .Text();
}

// Returns members rather than text because WriteAnswer still has to add its own two to the same
// object. An empty resume is written as "" and not left out.
SortedObject AnswerMembers(const HelloAnswer& a) {
  SortedObject members;
  members.String("friend_code", a.friend_code)
      .Raw("capabilities", WriteCapabilities(a.capabilities))
      .String("resume", a.resume)
      .Int("time", a.time);
  return members;
}

// The list sits under a key of its own, which leaves room for "re" and "code" beside it.
SortedObject AnswerMembers(const FriendListAnswer& a) {
  std::vector<std::string> rows;
  rows.reserve(a.friends.size());
  for (const auto& f : a.friends) rows.push_back(WriteFriendInfo(f));
  SortedObject members;
  members.Raw("friends", JsonArray(rows));
  return members;
}

SortedObject AnswerMembers(const FriendRequestsAnswer& a) {
  SortedObject members;
  members.Raw("incoming", RequestRows(a.incoming)).Raw("outgoing", RequestRows(a.outgoing));
  return members;
}

SortedObject AnswerMembers(const FriendAddAnswer& a) {
  SortedObject members;
  members.String("state", WireText(a.state));
  return members;
}

// Unlike the SeatedRoom overload, this one tells the receiver neither a seat nor a relay token.
SortedObject AnswerMembers(const RoomAnswer& a) {
  SortedObject members;
  members.Raw("room", WriteRoomView(a.room));
  return members;
}

SortedObject AnswerMembers(const SeatedRoom& a) { return SeatedMembers(WriteRoomView(a.room), a.seat, a.relay_token); }

SortedObject AnswerMembers(const InviteSentAnswer& a) {
  SortedObject members;
  members.String("invite", a.invite).Int("expires", a.expires);
  return members;
}

std::string WriteAnswer(int64_t seq, std::string_view code, const SortedObject& members) {
  SortedObject answer;
  // "re" and "code" belong to the envelope, so no record may use them as member names. With the
  // default empty members, seq 7 and code "bad_request" give {"code":"bad_request","re":7}.
  answer.Merge(members).Int("re", seq).String("code", code.empty() ? std::string_view("internal") : code);
  return answer.Text();
}

std::string WriteFriendRequest(const FriendRequest& request) {
  SortedObject members;
  members.String("player", request.player).String("name", request.name);
  return Event("friend.request", std::move(members));
}

std::string WriteFriendAdded(const FriendInfo& info) {
  SortedObject members;
  members.Raw("friend", WriteFriendInfo(info));
  return Event("friend.added", std::move(members));
}

// Carries the same members as friend.added; only the event name tells the two apart.
std::string WriteFriendStatus(const FriendInfo& info) {
  SortedObject members;
  members.Raw("friend", WriteFriendInfo(info));
  return Event("friend.status", std::move(members));
}

std::string WriteFriendRemoved(std::string_view player) {
  SortedObject members;
  members.String("player", player);
  return Event("friend.removed", std::move(members));
}

// Sends the player alone, where friend.status sends the whole record.
std::string WriteFriendOffline(std::string_view player) {
  SortedObject members;
  members.String("player", player);
  return Event("friend.offline", std::move(members));
}

std::string WriteRoomCreated(const SeatedRoom& event) {
  return Event("room.created", SeatedMembers(WriteRoomView(event.room), event.seat, event.relay_token));
}

// Writes the view anew on each call. To tell a whole room, write it once and use the overload that
// takes the text.
std::string WriteRoomUpdated(const SeatedRoom& event) {
  return Event("room.updated", SeatedMembers(WriteRoomView(event.room), event.seat, event.relay_token));
}

// The view is copied into the members, so the caller's text stays intact for the next seat: four
// seats need one WriteRoomView and four calls here, each with its own seat and token.
std::string WriteRoomUpdated(const std::string& view, int32_t seat, uint32_t relay_token) {
  return Event("room.updated", SeatedMembers(view, seat, relay_token));
}

std::string WriteRoomClosed(const RoomEnded& event) {
  SortedObject members;
  members.String("room", event.room).String("reason", event.reason);
  return Event("room.closed", std::move(members));
}

std::string WriteRelayClosed(const RoomEnded& event) {
  SortedObject members;
  members.String("room", event.room).String("reason", event.reason);
  return Event("relay.closed", std::move(members));
}

// The invite is an object nested under "invite", whereas invite.ended holds a plain string under
// the same key.
std::string WriteInviteReceived(const Invite& i) {
  std::string invite = SortedObject()
                           .String("id", i.id)
                           .String("host", i.host)
                           .String("host_name", i.host_name)
                           .Int("players", i.players)
                           .Int("capacity", i.capacity)
                           .Raw("rules", WriteRules(i.rules))
                           .String("image", i.image)
                           .Int("build", i.build)
                           .String("platform", i.platform)
                           .String("version", i.version)
                           .Int("expires", i.expires)
                           .Text();
  SortedObject members;
  members.Raw("invite", std::move(invite));
  return Event("invite.received", std::move(members));
}

std::string WriteInviteEnded(const InviteEnded& event) {
  SortedObject members;
  members.String("invite", event.invite).String("reason", event.reason);
  // With no room the key is left out altogether, not written as an empty string.
  if (event.room) members.String("room", *event.room);
  return Event("invite.ended", std::move(members));
}

// Candidates are written as objects first and joined by JsonArray, while the lan entries are plain
// strings that still need quoting, hence JsonStringArray.
std::string WriteMatchPeer(const PeerInfo& p) {
  std::vector<std::string> candidates;
  candidates.reserve(p.candidates.size());
  for (const auto& c : p.candidates)
    candidates.push_back(SortedObject().String("ip", c.ip).Int("port", c.port).String("kind", c.kind).Text());
  SortedObject members;
  members.String("room", p.room)
      .Int("seat", p.seat)
      .String("player", p.player)
      .String("name", p.name)
      .String("ip", p.ip)
      .Int("port", p.port)
      .Raw("lan", JsonStringArray(p.lan))
      .Raw("candidates", JsonArray(candidates))
      .Bool("relay", p.relay)
      .String("public_ip", p.public_ip)
      .Int("public_port", p.public_port)
      .Bool("same_network", p.same_network);
  return Event("match.peer", std::move(members));
}

// The transport goes out as its wire text, such as "relay", so the enum's numbers do not show in
// the message.
std::string WriteMatchTransport(const TransportChosen& event) {
  SortedObject members;
  members.String("room", event.room).Int("seat", event.seat).String("transport", WireText(event.transport));
  return Event("match.transport", std::move(members));
}

}  // namespace tbx::online

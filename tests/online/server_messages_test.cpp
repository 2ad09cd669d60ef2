/*
 * Pins down how JSON text from the service becomes a ServerMessage, and which texts give no
 * message. RoomJson supplies a valid room that the cases vary, and Parse sends the text through
 * ParseServerMessage, so the tests look at the finished record. Faults fall into two groups: a
 * missing required member, an unusable room or an overlong id loses the whole message, while a bad
 * optional member is dropped or falls back to a default. Some tests call the smaller parsers
 * directly, also with a null pointer. The tests share no state and can run in any order.
 */
#include "online/protocol/server_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace tbx::online {
namespace {

// A valid room object with `capacity` seats; `seats` replaces the seat list when given.
std::string RoomJson(int capacity = 2, const std::string& seats = "", const std::string& extra = "") {
  // An empty `seats` means "build the default list", so a caller who wants a room with no seats
  // has to pass "[]". Capacity 2 builds [{"seat":0},{"seat":1}].
  std::string list = seats;
  if (list.empty()) {
    list = "[";
    // The std::string in the middle turns the sum into string concatenation; two bare literals
    // could not be added.
    for (int i = 0; i < capacity; ++i) list += (i ? "," : "") + std::string(R"({"seat":)") + std::to_string(i) + "}";
    list += "]";
  }
  // The rules stand as b, then a, so that a test can see the parser sort them by name. `extra`
  // goes in before the closing brace and therefore has to bring its own leading comma.
  return R"({"room":"r1","host":"h","host_name":"Host","capacity":)" + std::to_string(capacity) +
         R"(,"players":1,"state":"open","image":"img","build":1,"rules":{"b":2,"a":1},"seats":)" + list +
         R"(,"created":10,"updated":11)" + extra + "}";
}

std::optional<ServerMessage> Parse(const std::string& text) { return ParseServerMessage(text); }

// Comparing the whole record with a default one proves that nothing but seq and code was touched.
// Seats start at -1 because 0 is a real seat, and the friend list starts unset, which differs from
// an empty list.
TEST(ServerMessagesTest, PlainResponseHasDefaults) {
  auto m = Parse(R"({"re":5,"code":"ok"})");
  ASSERT_TRUE(m);
  ServerMessage expected;
  expected.seq = 5;
  expected.code = "ok";
  EXPECT_EQ(*m, expected);
  EXPECT_EQ(m->seat, -1);
  EXPECT_EQ(m->peer.seat, -1);
  EXPECT_EQ(m->transport_seat, -1);
  EXPECT_FALSE(m->friends);
}

// `accepted` says whether a record comes back at all; what the record then holds is left to the
// later tests.
struct AcceptCase {
  std::string text;
  bool accepted;
};

// The border between a message that is refused whole and one that is read with gaps. Moving a case
// from one side to the other changes what the program does with everything else in that message.
TEST(ServerMessagesTest, WhatIsRejected) {
  const std::string room3 = RoomJson(3);
  // For a response the presence of "re" counts and not its type, so "5" and null pass, and an
  // unknown "ev" beside it does no harm. The code has to be a string that is not empty. In a room,
  // the capacity must be an integer from 2 to 4 that equals the number of seats, and a seat's
  // number must equal its position; a missing number counts as 0, which is why {} passes in first
  // place but [1,0,2] fails. Peer events need a seat from 0 to 3 and a port from 1 to 65535.
  const AcceptCase cases[] = {
      {R"({"re":"5","code":"ok"})", true},
      {R"({"re":null,"code":"ok"})", true},
      {R"({"re":5})", false},
      {R"({"re":5,"code":""})", false},
      {R"({"re":5,"code":7})", false},
      {R"({"re":5,"code":"ok","ev":"bogus"})", true},
      {R"({"ev":"room.closed","room":"r1"})", true},
      {R"({"ev":"room.closed"})", false},
      {R"({"ev":"Room.closed","room":"r1"})", false},
      {R"({"ev":5,"room":"r1"})", false},
      {R"({"room":"r1"})", false},
      {R"([{"re":1,"code":"ok"}])", false},
      {R"({"re":1,"code":"ok","code":"ok"})", false},
      {R"({"re":1,"code":"ok"} x)", false},
      {"pong", false},
      {"", false},
      {R"({"re":1,"code":"ok","room":"r1"})", true},
      {R"({"re":1,"code":"ok","room":)" + RoomJson(2) + "}", true},
      {R"({"re":1,"code":"ok","room":)" + RoomJson(5) + "}", false},
      {R"({"re":1,"code":"ok","room":)" + RoomJson(1, "[{}]") + "}", false},
      {R"({"re":1,"code":"ok","room":)" + RoomJson(4, R"([{"seat":0},{"seat":1},{"seat":2}])") + "}", false},
      {R"({"re":1,"code":"ok","room":{"room":"","state":"open","capacity":2,"seats":[{},{"seat":1}]}})", false},
      {R"({"re":1,"code":"ok","room":{"room":"r","state":"paused","capacity":2,"seats":[{},{"seat":1}]}})", false},
      {R"({"re":1,"code":"ok","room":{"room":"r","capacity":2,"seats":[{},{"seat":1}]}})", false},
      {R"({"re":1,"code":"ok","room":{"room":"r","state":"open","capacity":2,"seats":{}}})", false},
      {R"({"re":1,"code":"ok","room":{"room":"r","state":"open","capacity":2.0,"seats":[{},{"seat":1}]}})", false},
      {R"({"re":1,"code":"ok","room":{"room":"r","state":"open","capacity":2,"seats":[{},{"seat":1}]}})", true},
      {R"({"re":1,"code":"ok","room":{"room":"r","state":"closed","capacity":2,"seats":[{},7]}})", false},
      {R"({"re":1,"code":"ok","room":)" + RoomJson(3, R"([{"seat":1},{"seat":0},{"seat":2}])") + "}", false},
      {R"({"ev":"room.updated","room":)" + room3 + "}", true},
      {R"({"ev":"room.created","room":"r1"})", false},
      {R"({"ev":"friend.request","player":"p","name":"n"})", true},
      {R"({"ev":"friend.request","name":"n"})", false},
      {R"({"ev":"friend.added","friend":{"player":"p"}})", true},
      {R"({"ev":"friend.added","friend":{"name":"n"}})", false},
      {R"({"ev":"friend.status"})", false},
      {R"({"ev":"friend.removed","player":"p"})", true},
      {R"({"ev":"friend.offline","player":""})", false},
      {R"({"ev":"invite.received","invite":{"id":"i","host":"h"}})", true},
      {R"({"ev":"invite.received","invite":{"id":"i"}})", false},
      {R"({"ev":"invite.ended","invite":"i"})", true},
      {R"({"ev":"invite.ended","room":"r"})", false},
      {R"({"ev":"relay.closed","room":"r"})", true},
      {R"({"ev":"relay.closed","reason":"x"})", false},
      {R"({"ev":"match.transport","room":"r","transport":"relay"})", true},
      {R"({"ev":"match.transport","room":"r","transport":"udp"})", false},
      {R"({"ev":"match.transport","room":"r","transport":1})", false},
      {R"({"ev":"match.transport","transport":"direct"})", false},
      {R"({"ev":"match.peer","room":"r","seat":1,"port":5000})", true},
      {R"({"ev":"match.peer","room":"r","seat":"1","port":5000})", true},
      {R"({"ev":"match.peer","room":"r","seat":-1,"port":5000})", false},
      {R"({"ev":"match.peer","room":"r","seat":4,"port":5000})", false},
      {R"({"ev":"match.peer","room":"r","port":5000})", false},
      {R"({"ev":"match.peer","room":"r","seat":1,"port":0})", false},
      {R"({"ev":"match.peer","room":"r","seat":1,"port":70000})", false},
      {R"({"ev":"match.peer","room":"r","seat":1})", false},
      {R"({"ev":"match.peer","room":"","seat":1,"port":5000})", false},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the text is
  // printed to identify the row.
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text).has_value(), c.accepted) << c.text;
  }
}

// One answer that carries many optional members at once, to show that they are read independently.
// The numbers sit where a narrower type would fail: 1500000000000 needs 64 bits, and 4294967295 is
// the largest unsigned 32-bit value.
TEST(ServerMessagesTest, ResponseWithAllPayloads) {
  const std::string text =
      R"({"re":7,"code":"ok","friend_code":"ABCD-EFGH","state":"requested","invite":"i9",)"
      R"("expires":1500000000000,"resume":"r0","time":-5,)"
      R"("friends":[{"player":"p1","name":"One","online":true,"state":"in_game","platform":"Linux",)"
      R"("version":"0.1.0","image":"img","build":3,"compatible":false},{"player":"p2"}],)"
      R"("incoming":[{"player":"p3","name":"Three"}],"outgoing":[],)"
      R"("capabilities":{"protocol_version":1,"worker_build":"w1","public_endpoints":true,)"
      R"("relay_supported":true,"relay_max_payload":1472,"min_players":0,"max_players":8,)"
      R"("four_player_rooms":true,"seat_routing":true,"race_telemetry":true,"room_reopen":true},)"
      R"("room":)" +
      RoomJson(2) + R"(,"seat":1,"relay_token":4294967295})";
  auto m = Parse(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, MessageKind::Response);
  EXPECT_EQ(m->seq, 7);
  EXPECT_EQ(m->friend_code, "ABCD-EFGH");
  EXPECT_EQ(m->state, "requested");
  EXPECT_EQ(m->invite_id, "i9");
  EXPECT_EQ(m->expires, 1500000000000);
  EXPECT_EQ(m->resume, "r0");
  EXPECT_EQ(m->time, -5);
  ASSERT_TRUE(m->friends);
  ASSERT_EQ(m->friends->size(), 2u);
  EXPECT_EQ((*m->friends)[0], (FriendInfo{"p1", "One", true, FriendState::InGame, "Linux", "0.1.0", "img", 3, false}));
  // The second row gives just the player. The other members take their defaults, and `compatible`
  // is the one flag whose default is true.
  EXPECT_EQ((*m->friends)[1], (FriendInfo{"p2", "", false, FriendState::None, "", "", "", 0, true}));
  EXPECT_EQ(m->incoming, (std::vector<FriendRequest>{{"p3", "Three"}}));
  // The list was sent as [], so it is set and empty. An absent or malformed list would be unset
  // instead.
  ASSERT_TRUE(m->outgoing);
  EXPECT_TRUE(m->outgoing->empty());
  // The text says min_players 0, yet 2 is expected, because a minimum that low is replaced. The
  // maximum of 8 is kept as sent, although rooms themselves stop at 4 seats.
  ServiceCapabilities caps{true, 1, "w1", true, true, 1472, 2, 8, true, true, true, true};
  EXPECT_EQ(m->capabilities, caps);
  ASSERT_TRUE(m->room);
  EXPECT_EQ(m->room->room, "r1");
  // Sent as b, then a; the parser returns rules ordered by name, so records compare equal whatever
  // order the sender used.
  EXPECT_EQ(m->room->rules, (std::vector<RoomRule>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(m->room->created, 10);
  EXPECT_EQ(m->room->updated, 11);
  EXPECT_EQ(m->seat, 1);
  EXPECT_EQ(m->relay_token, 4294967295u);
  // A response reads no event fields.
  EXPECT_EQ(m->room_id, "");
  EXPECT_EQ(m->peer, PeerInfo{});
}

// Optional members of the wrong shape do not cost the message: the answer still parses, and the
// member is left unset or at 0.
TEST(ServerMessagesTest, LenientPayloadFields) {
  // Lists: one bad friend row drops the whole list, one bad request drops that list.
  auto m = Parse(R"({"re":1,"code":"ok","friends":[{"player":"p"},{"name":"x"}],"incoming":[{"player":"p"},7],)"
                 R"("outgoing":{"player":"p"},"capabilities":[1],"expires":1.5e12,"time":"3"})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->friends);
  EXPECT_FALSE(m->incoming);
  EXPECT_FALSE(m->outgoing);
  EXPECT_FALSE(m->capabilities);
  // 1.5e12 is a whole number in value, but it is written with a fraction and an exponent, so it
  // does not count as an integer and reads as 0. The quoted "3" for the time ends the same way.
  EXPECT_EQ(m->expires, 0);
  EXPECT_EQ(m->time, 0);

  // Bounds that make no sense are replaced one by one: -2 becomes the minimum 2 and 0 becomes the
  // maximum 4.
  auto empty_caps = Parse(R"({"re":1,"code":"ok","capabilities":{"min_players":-2,"max_players":0}})");
  ASSERT_TRUE(empty_caps && empty_caps->capabilities);
  // `received` tells capabilities that were sent, even with few members, from a default record
  // that nobody filled in.
  EXPECT_TRUE(empty_caps->capabilities->received);
  EXPECT_EQ(empty_caps->capabilities->min_players, 2);
  EXPECT_EQ(empty_caps->capabilities->max_players, 4);
  EXPECT_FALSE(ServiceCapabilities{}.received);

  // The int32 rule keeps the low 32 bits.
  auto wrapped = Parse(R"({"re":4294967298,"code":"ok"})");
  ASSERT_TRUE(wrapped);
  // 4294967298 is 2^32 + 2, so 2 is left. An out-of-range "re" is not a reason to refuse the
  // message.
  EXPECT_EQ(wrapped->seq, 2);
}

// Seat and relay token stand beside the room object, not inside it, and are read together with it.
// They fail differently: a missing seat is -1 but a present one of the wrong type is 0, while an
// unusable token is 0 in both cases.
TEST(ServerMessagesTest, RelayTokenAndSeatRules) {
  struct Case {
    const char* members;
    int32_t seat;
    uint32_t token;
  };
  // The token does not follow the low-32-bits rule: -1 would wrap to 4294967295, yet 0 is
  // expected. 12.5 is not shortened to 12, and 1.0 is no valid seat.
  const Case cases[] = {
      {R"(,"relay_token":4294967295,"seat":2)", 2, 4294967295u},
      {R"(,"relay_token":0)", -1, 0},
      {R"(,"relay_token":-1,"seat":"2")", 0, 0},
      {R"(,"relay_token":4294967296,"seat":null)", 0, 0},
      {R"(,"relay_token":12.5,"seat":1.0)", 0, 0},
      {R"(,"relay_token":1)", -1, 1},
  };
  for (const auto& c : cases) {
    // A response and a room event have to apply the same rules, so each row runs through both.
    for (const std::string head : {R"({"re":1,"code":"ok","room":)", R"({"ev":"room.created","room":)"}) {
      const std::string text = head + RoomJson(2) + c.members + "}";
      auto m = Parse(text);
      ASSERT_TRUE(m) << text;
      EXPECT_EQ(m->seat, c.seat) << text;
      EXPECT_EQ(m->relay_token, c.token) << text;
    }
  }
  // Without a room object the two stay at their defaults.
  auto m = Parse(R"({"re":1,"code":"ok","room":"r1","seat":2,"relay_token":5})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->room);
  EXPECT_EQ(m->seat, -1);
  EXPECT_EQ(m->relay_token, 0u);
}

// A seat with odd details does not cost the room. Unknown words for state and transport fall back
// to Empty and None, and a bad pick is cleared, while the seat itself stays in the list.
TEST(ServerMessagesTest, RoomViewSeats) {
  // Seat 0 is fully valid, with character 11 as the highest one. The others each break something:
  // pick 3 is too high, character 12 is too high, and 2.0 is not an integer. Seats 2 and 3 also
  // carry a state and a transport that are unknown or not text.
  const std::string seats =
      R"([{"seat":0,"player":"h","name":"Host","state":"connected","ready":true,"platform":"Linux","version":"0.1.0",)"
      R"("transport":"relay","pick":1,"character":11},)"
      R"({"seat":1,"state":"reconnecting","transport":"direct","pick":3,"character":2},)"
      R"({"seat":2,"state":"gone","transport":"udp","pick":2,"character":12},)"
      R"({"seat":3,"state":1,"transport":2,"pick":2.0,"character":1}])";
  auto value = json::ParseText(RoomJson(4, seats));
  ASSERT_TRUE(value);
  auto view = ParseRoomView(&*value);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->seats.size(), 4u);
  EXPECT_EQ(view->seats[0],
            (SeatView{0, "h", "Host", SeatState::Connected, true, "Linux", "0.1.0", TransportKind::Relay, 1, 11}));
  EXPECT_EQ(view->seats[1].state, SeatState::Reconnecting);
  EXPECT_EQ(view->seats[1].transport, TransportKind::Direct);
  EXPECT_EQ(view->seats[1].pick, 0);
  // Pick and character stand or fall together: character 2 would be fine alone, but the pick of 3
  // beside it clears both.
  EXPECT_EQ(view->seats[1].character, 0);
  EXPECT_EQ(view->seats[2].state, SeatState::Empty);
  EXPECT_EQ(view->seats[2].transport, TransportKind::None);
  EXPECT_EQ(view->seats[2].pick, 0);
  EXPECT_EQ(view->seats[3].seat, 3);
  EXPECT_EQ(view->seats[3].state, SeatState::Empty);
  EXPECT_EQ(view->seats[3].pick, 0);
  EXPECT_EQ(view->seats[3].character, 0);

  // The lower edge of the character range: -1 clears the pick, while 0 is a real character and
  // keeps it. The first seat has no number, which is allowed because its position is 0.
  auto negative = json::ParseText(RoomJson(2, R"([{"pick":2,"character":-1},{"seat":1,"pick":2,"character":0}])"));
  auto v2 = ParseRoomView(&*negative);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->seats[0].pick, 0);
  EXPECT_EQ(v2->seats[1].pick, 2);
  EXPECT_EQ(v2->seats[1].character, 0);

  for (const char* state : {"open", "starting", "racing", "closed"}) {
    std::string text = RoomJson(2);
    // The 6 is the length of "open" with its two quotes. Searching with the quotes keeps the match
    // to a complete JSON string.
    text.replace(text.find("\"open\""), 6, std::string("\"") + state + "\"");
    auto v = json::ParseText(text);
    auto room = ParseRoomView(&*v);
    ASSERT_TRUE(room) << state;
  }
  // A null pointer stands for an absent member, so callers can pass a lookup result without
  // testing it first.
  EXPECT_FALSE(ParseRoomView(nullptr));
}

TEST(ServerMessagesTest, FriendRows) {
  // Text that does not parse is passed on as null. The parsed tree ends with the lambda, so the
  // returned row must not refer to it.
  auto row = [](const std::string& text) {
    auto value = json::ParseText(text);
    return ParseFriend(value ? &*value : nullptr);
  };
  // The state counts only for a friend who is online: "hosting" with online false gives None. An
  // unknown word such as "away" gives None as well.
  EXPECT_EQ(row(R"({"player":"p","online":false,"state":"hosting"})")->state, FriendState::None);
  EXPECT_EQ(row(R"({"player":"p","online":true,"state":"away"})")->state, FriendState::None);
  EXPECT_EQ(row(R"({"player":"p","online":true,"state":"hosting"})")->state, FriendState::Hosting);
  EXPECT_EQ(row(R"({"player":"p","online":true,"state":"connecting"})")->state, FriendState::Connecting);
  EXPECT_EQ(row(R"({"player":"p","online":true,"state":"online"})")->state, FriendState::Online);
  // Flags must be real JSON booleans. The number 1 is not true, so this friend is offline.
  EXPECT_EQ(row(R"({"player":"p","online":1,"state":"online"})")->online, false);
  EXPECT_TRUE(row(R"({"player":"p"})")->compatible);
  // Just a literal false clears `compatible`; a missing member or the number 0 leaves it true.
  EXPECT_TRUE(row(R"({"player":"p","compatible":0})")->compatible);
  EXPECT_FALSE(row(R"({"player":"p","compatible":false})")->compatible);
  EXPECT_FALSE(row(R"({"player":""})"));
  EXPECT_FALSE(row(R"(["p"])"));
  EXPECT_FALSE(ParseFriend(nullptr));
}

// Where each kind of event puts its data. The same JSON name can feed different fields, so the
// empty fields are checked as well as the filled ones.
TEST(ServerMessagesTest, Events) {
  auto request = Parse(R"({"ev":"friend.request","player":"p","name":"n","friend":{"player":"x"}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, MessageKind::FriendRequest);
  EXPECT_EQ(request->request, (FriendRequest{"p", "n"}));
  // For this event the player goes into `request`. The general `player` field stays empty, and the
  // stray "friend" object is not read.
  EXPECT_EQ(request->player, "");
  EXPECT_EQ(request->friend_info, FriendInfo{});

  auto status = Parse(R"({"ev":"friend.status","friend":{"player":"p","online":true,"state":"hosting"}})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, MessageKind::FriendStatus);
  EXPECT_EQ(status->friend_info.state, FriendState::Hosting);

  auto offline = Parse(R"({"ev":"friend.offline","player":"p"})");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->kind, MessageKind::FriendOffline);
  EXPECT_EQ(offline->player, "p");

  auto closed = Parse(R"({"ev":"room.closed","room":"r1","reason":"host_left"})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, MessageKind::RoomClosed);
  EXPECT_EQ(closed->room_id, "r1");
  EXPECT_EQ(closed->reason, "host_left");
  // Here "room" is a plain id and lands in `room_id`; the room record is left for events that
  // carry a full object.
  EXPECT_FALSE(closed->room);

  auto invite = Parse(R"({"ev":"invite.received","invite":{"id":"i","host":"h","host_name":"H","players":1,)"
                      R"("rules":{"z":1,"y":"no"},"image":"img","build":2,"platform":"Linux","version":"v",)"
                      R"("expires":99}})");
  ASSERT_TRUE(invite && invite->invite);
  EXPECT_EQ(invite->kind, MessageKind::InviteReceived);
  // The rule "y" is dropped because its value is text, while "z" survives. The 0 stands for a
  // number that the text leaves out.
  EXPECT_EQ(*invite->invite, (Invite{"i", "h", "H", 1, 0, {{"z", 1}}, "img", 2, "Linux", "v", 99}));

  auto ended = Parse(R"({"ev":"invite.ended","invite":"i","room":"r","reason":"declined"})");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, MessageKind::InviteEnded);
  EXPECT_EQ(ended->invite_id, "i");
  EXPECT_EQ(ended->room_id, "r");
  EXPECT_EQ(ended->reason, "declined");

  auto transport = Parse(R"({"ev":"match.transport","room":"r","transport":"relay"})");
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->kind, MessageKind::MatchTransport);
  EXPECT_EQ(transport->transport, TransportKind::Relay);
  EXPECT_EQ(transport->transport_seat, -1);
  auto transport2 = Parse(R"({"ev":"match.transport","room":"r","transport":"direct","seat":"x"})");
  ASSERT_TRUE(transport2);
  // The seat of a transport event is optional. Absent, it stays -1 as above; present but not an
  // integer, it becomes 0.
  EXPECT_EQ(transport2->transport_seat, 0);

  auto relay_closed = Parse(R"({"ev":"relay.closed","room":"r","reason":"overload"})");
  ASSERT_TRUE(relay_closed);
  EXPECT_EQ(relay_closed->kind, MessageKind::RelayClosed);
  EXPECT_EQ(relay_closed->reason, "overload");
}

// List entries are judged one at a time here, unlike the friend lists, where one bad row drops the
// list.
TEST(ServerMessagesTest, MatchPeer) {
  auto m =
      Parse(R"({"ev":"match.peer","room":"r","seat":2,"player":"p","name":"n","ip":"198.51.100.7","port":7101,)"
            R"("lan":["192.168.1.9",5,"10.0.0.3"],"public_ip":"198.51.100.7","public_port":40000,)"
            R"("candidates":[{"ip":"192.168.1.9","port":7101,"kind":"host"},{"ip":"","port":1},{"ip":"x","port":0},)"
            R"({"ip":"y","port":70000},"z",{"ip":"198.51.100.7","port":40000,"kind":5}],)"
            R"("same_network":true,"relay":true})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, MessageKind::MatchPeer);
  // Two of the six candidates survive: an empty ip, port 0, port 70000 and the bare "z" are
  // skipped. A kind of the wrong type merely becomes empty. The 5 in the lan list disappears
  // without disturbing the order of the rest.
  PeerInfo expected{"r",
                    2,
                    "p",
                    "n",
                    "198.51.100.7",
                    7101,
                    {"192.168.1.9", "10.0.0.3"},
                    "198.51.100.7",
                    40000,
                    {{"192.168.1.9", 7101, "host"}, {"198.51.100.7", 40000, ""}},
                    true,
                    true};
  EXPECT_EQ(m->peer, expected);

  // A public port is useless without its address, so 5000 is reset to 0. The quoted seat counts as
  // present and reads as 0, and an object in place of the candidate list gives an empty list.
  auto no_public_ip = Parse(R"({"ev":"match.peer","room":"r","seat":"1","port":5,"public_port":5000,"candidates":{}})");
  ASSERT_TRUE(no_public_ip);
  EXPECT_EQ(no_public_ip->peer.seat, 0);
  EXPECT_EQ(no_public_ip->peer.public_port, 0);
  EXPECT_TRUE(no_public_ip->peer.candidates.empty());
  EXPECT_TRUE(no_public_ip->peer.lan.empty());
}

// A hostile service: an id of more than 64 bytes refuses the whole message,
// wherever it stands.
TEST(ServerMessagesTest, IdsPastTheirBoundRefuseTheMessage) {
  // Both sides of the limit run over the same texts, which shows that the length alone causes the
  // refusal.
  for (const size_t length : {64u, 65u}) {
    const std::string id(length, 'i');
    const bool accepted = length == 64;
    const std::string seats = R"([{"seat":0,"player":")" + id + R"("},{"seat":1}])";
    // In the friend and request lists an overlong id is stricter than a missing one: a row without
    // a player merely drops its list, but 65 bytes in a row lose the message.
    const std::string texts[] = {
        R"({"ev":"friend.status","friend":{"player":")" + id + R"("}})",
        R"({"ev":"friend.request","player":")" + id + R"("})",
        R"({"ev":"friend.removed","player":")" + id + R"("})",
        R"({"ev":"room.closed","room":")" + id + R"("})",
        R"({"ev":"room.updated","room":)" + RoomJson(2, seats) + "}",
        R"({"ev":"invite.received","invite":{"id":")" + id + R"(","host":"h"}})",
        R"({"ev":"invite.received","invite":{"id":"i","host":")" + id + R"("}})",
        R"({"ev":"invite.ended","invite":")" + id + R"("})",
        R"({"ev":"match.peer","room":"r","seat":1,"port":5,"player":")" + id + R"("})",
        R"({"re":1,"code":"ok","friend_code":")" + id + R"("})",
        R"({"re":1,"code":"ok","resume":")" + id + R"("})",
        R"({"re":1,"code":"ok","friends":[{"player":"p"},{"player":")" + id + R"("}]})",
        R"({"re":1,"code":"ok","incoming":[{"player":")" + id + R"("}]})",
    };
    for (const std::string& text : texts) EXPECT_EQ(Parse(text).has_value(), accepted) << text;
  }
  // The row parser enforces the limit itself, so a direct caller is covered too.
  const auto value = json::ParseText(R"({"player":")" + std::string(65, 'p') + R"("})");
  EXPECT_FALSE(ParseFriend(&*value));
}

// Other texts are kept to 256 bytes, names to 16, cut where a character ends
// ("\u20ac" takes three bytes).
TEST(ServerMessagesTest, KeptTextsAreCutAtACharacter) {
  const std::string ascii(300, 'v');
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  auto row = Parse(R"({"ev":"friend.status","friend":{"player":"p","name":")" + euros + R"(","version":")" + euros +
                   R"(","platform":")" + ascii + R"("}})");
  ASSERT_TRUE(row);
  // Sixteen bytes hold five three-byte characters, 15 bytes in all; a sixth would end at 18. In
  // the same way 256 bytes hold 85 of them, which is 255. ASCII text fills the limit exactly.
  EXPECT_EQ(row->friend_info.name, euros.substr(0, 15));
  EXPECT_EQ(row->friend_info.version, euros.substr(0, 255));
  EXPECT_EQ(row->friend_info.platform, ascii.substr(0, 256));

  // Length alone does not refuse a text that is not an id: two megabytes of code are accepted and
  // shortened to 256 bytes.
  auto refused = Parse(R"({"re":1,"code":")" + std::string(2 * 1024 * 1024, 'x') + R"("})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, std::string(256, 'x'));

  auto invite = Parse(R"({"ev":"invite.received","invite":{"id":"i","host":"h","host_name":")" + ascii +
                      R"(","rules":{")" + ascii + R"(":1}}})");
  ASSERT_TRUE(invite && invite->invite);
  EXPECT_EQ(invite->invite->host_name, ascii.substr(0, 16));
  // The names of rules are cut as well, since they come from the text just like the values.
  EXPECT_EQ(invite->invite->rules, (std::vector<RoomRule>{{ascii.substr(0, 256), 1}}));

  auto peer = Parse(R"({"ev":"match.peer","room":"r","seat":1,"port":5,"name":")" + ascii + R"(","lan":[")" + euros +
                    R"("],"reason":")" + ascii + R"("})");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->peer.name, ascii.substr(0, 16));
  EXPECT_EQ(peer->peer.lan, std::vector<std::string>{euros.substr(0, 255)});

  auto closed = Parse(R"({"ev":"room.closed","room":"r","reason":")" + euros + R"("})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, euros.substr(0, 255));
}

// The building blocks on their own. Words are compared with their case, and a null pointer or a
// value of the wrong type gives an empty result rather than a failure.
TEST(ServerMessagesTest, SmallReaders) {
  EXPECT_EQ(ParseTransportKind("direct"), TransportKind::Direct);
  EXPECT_EQ(ParseTransportKind("relay"), TransportKind::Relay);
  EXPECT_EQ(ParseTransportKind("Relay"), TransportKind::None);
  EXPECT_EQ(ParseTransportKind(""), TransportKind::None);
  EXPECT_EQ(ReadJsonString(nullptr), "");
  auto number = json::ParseText("5");
  EXPECT_EQ(ReadJsonString(&*number), "");
  EXPECT_TRUE(ReadStringArray(&*number).empty());
  EXPECT_FALSE(ParseRequestList(&*number));
  auto empty = json::ParseText("[]");
  // An empty array is a valid list with nothing in it, while the number above is no list, so the
  // two results must stay distinct.
  ASSERT_TRUE(ParseRequestList(&*empty));
  EXPECT_TRUE(ParseRequestList(&*empty)->empty());
  EXPECT_FALSE(ParseInvite(nullptr));
}

}  // namespace
}  // namespace tbx::online

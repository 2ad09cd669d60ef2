// Both halves of the lobby protocol against each other: what the service writes the program reads back
// into an equal record, what the program writes the service reads back, for every message kind of the
// protocol's lists; the service's texts are the ones nlohmann-json wrote before (members in key order,
// the same escapes, invalid UTF-8 replaced); and the service's readers refuse hostile members.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "online/protocol/client_messages.h"
#include "online/protocol/identity.h"
#include "online/protocol/json_writer.h"
#include "online/protocol/server_messages.h"
#include "online/protocol/service_answers.h"
#include "online/protocol/service_requests.h"

namespace tbx::online {
namespace {

using Json = nlohmann::json;

// Compact output with UTF-8 left unescaped. The `replace` handler matters: by default
// nlohmann-json throws on invalid UTF-8, and the string test feeds it exactly that.
std::string ReferenceDump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The service's texts are exactly what nlohmann-json makes of them: member order, numbers, escapes.
void ExpectServiceForm(const std::string& text) {
  // Without exceptions a bad text comes back as a discarded value, which the next check reports.
  // An ASSERT leaves this helper but not the test that called it.
  Json parsed = Json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  // nlohmann-json keeps object members sorted and unique, so a text with members out of order or
  // written twice comes back different and fails here.
  EXPECT_EQ(ReferenceDump(parsed), text);
}

// Runs the program's own writer against nlohmann-json as the reference, so the expected escapes
// need not be spelled out by hand.
TEST(ServiceProtocolTest, StringsAreWrittenAsTheServiceAlwaysWroteThem) {
  // Two strings are built with a length so that a zero byte stays in them. In the first, 12 counts
  // eleven written bytes plus the literal's closing zero. The broken sequences differ in how many
  // bytes are replaced together, and in whether the byte that breaks them is then read as a
  // character of its own.
  const std::vector<std::string> texts = {
      "",
      "plain text",
      std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f", 12),
      std::string("nul\0inside", 10),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8f\x81",  // two, three and four byte characters
      "\xff",                                       // a byte that starts nothing
      "\x80\x80",                                   // continuation bytes alone
      "\xc0\xaf",                                   // overlong
      "\xe0\x80\xaf",                               // overlong, three bytes
      "\xed\xa0\x80",                               // a surrogate
      "\xf4\x90\x80\x80",                           // past U+10FFFF
      "\xf5\x80",                                   // no such lead byte
      "cut \xe2\x82",                               // cut short at the end
      "cut \xf0\x9f\x8f",                           // cut short at the end, four bytes
      "\xe2\x82x",                                  // cut short by an ASCII byte, read again
      "\xe2\xe2\x82\xac",                           // cut short by a lead byte that starts a character
      "\xc3\xa9\xc3",                               // a good character, then one cut short
  };
  for (const std::string& text : texts) {
    std::string written;
    AppendJsonString(written, text, JsonStrings::Utf8);
    EXPECT_EQ(written, ReferenceDump(Json(text))) << testing::PrintToString(text);
  }
  // The program's requests keep their bytes (the form its builders have always written).
  EXPECT_EQ(JsonQuote("\b\xff"), "\"\\u0008\xff\"");
}

TEST(ServiceProtocolTest, ObjectsAreWrittenInKeyOrderWithIntegersAsIntegers) {
  SortedObject object;
  // The smallest 64-bit integer is written as a subtraction because its digits alone do not fit a
  // signed literal. The unsigned maximum checks that large values do not turn negative.
  object.String("zeta", "z").Int("alpha", -9223372036854775807LL - 1).Uint("Beta", 18446744073709551615ULL);
  object.Bool("_", false).Raw("mid", "[1,2]").String("\xc3\xa9", "e").Int("alpha", 7);  // alpha set again
  // The order is by byte value: capitals, then the underscore, then small letters, and é last
  // because its first byte is c3. Setting alpha again replaced its value and did not add a second
  // member.
  EXPECT_EQ(object.Text(), R"({"Beta":18446744073709551615,"_":false,"alpha":7,"mid":[1,2],"zeta":"z","é":"e"})");
  ExpectServiceForm(object.Text());
  // An answer without a code would be refused by the program's parser, so an empty one is written
  // as "internal".
  EXPECT_EQ(WriteAnswer(3, ""), R"({"code":"internal","re":3})");
}

// --- The service's texts, read by the program ---

RoomView SampleRoom(RoomState state, int32_t capacity) {
  // Builds a room that the parser returns unchanged. Its ids stay under 64 bytes, its name under
  // 16, and there are as many seats as the capacity says; otherwise the comparison would fail for
  // reasons that have nothing to do with the writer.
  RoomView view;
  view.room = std::string(32, 'a');
  view.host = "ABCD-EFGH";
  view.host_name = "Host";
  view.capacity = capacity;
  view.state = state;
  view.image = "tbx-usa-0123abcd";
  view.build = 7;
  // Listed in name order, because that is how the parser returns them. The last value is the
  // smallest 32-bit integer, the edge of the range.
  view.rules = {{"cc", 150}, {"laps", 3}, {"neg", -2147483647 - 1}};
  view.created = 1'700'000'000'000;
  view.updated = 1'700'000'000'500;
  for (int32_t i = 0; i < capacity; ++i) {
    SeatView seat;
    // The number has to equal the position, or the room would be refused when it is read back.
    seat.seat = i;
    if (i == 0) {
      // The host takes seat 0 with the highest valid character. The player count is raised here,
      // so it agrees with the seats that are filled.
      seat = {0, "ABCD-EFGH", "Host", SeatState::Connected, true, "linux", "1.2.0", TransportKind::None, 1, 11};
      ++view.players;
    }
    view.seats.push_back(seat);
  }
  return view;
}

// Pairs a text from the service's writers with the record that the program's parser must make of
// it.
struct ServiceCase {
  std::string text;
  ServerMessage expected;
};

// Leaves the kind at its default, which is Response. The cases below set just the fields that
// their answer carries, so a stray value in another field shows up as a difference.
ServerMessage Answer(int32_t seq, std::string code) {
  ServerMessage m;
  m.seq = seq;
  m.code = std::move(code);
  return m;
}

ServerMessage Event(MessageKind kind) {
  ServerMessage m;
  m.kind = kind;
  return m;
}

// `compatible` is false here because true is the default: if the member were lost on the way, the
// record would differ.
FriendInfo OnlineFriend(FriendState state) {
  return {"WXYZ-2345", "Friend", true, state, "win", "1.0", "tbx-usa-0123abcd", 3, false};
}

// Builds at least one case for each message kind, with the states and optional parts varied. The
// expected record is filled field by field next to the writer call, so a value written under the
// wrong name cannot match.
std::vector<ServiceCase> ServiceCases() {
  std::vector<ServiceCase> cases;
  // Takes the record by value, so a block may add `m`, change one field and add it again without
  // disturbing the earlier case.
  auto add = [&](std::string text, ServerMessage expected) { cases.push_back({std::move(text), std::move(expected)}); };

  // Answers.
  add(WriteAnswer(1, "not_found"), Answer(1, "not_found"));
  // The player bounds 2 and 4 are ones that the parser keeps. One flag is false, so that flags
  // which are not carried over can be noticed.
  ServiceCapabilities caps{true, 1, "tbx-lobby-1", true, true, 1472, 2, 4, true, true, false, true};
  for (std::string resume : {std::string(), std::string(32, 'f')}) {
    ServerMessage m = Answer(2, "ok");
    m.friend_code = "ABCD-EFGH";
    m.capabilities = caps;
    m.resume = resume;
    m.time = 1'700'000'000'123;
    add(WriteAnswer(2, "ok", AnswerMembers(HelloAnswer{"ABCD-EFGH", caps, resume, m.time})), m);
  }
  for (FriendState state : AllStates<FriendState>()) {
    // None goes with an offline friend, since the parser gives an offline row no other state. The
    // details are then empty and `compatible` has its default.
    FriendInfo f = state == FriendState::None
                       ? FriendInfo{"WXYZ-2345", "Away", false, FriendState::None, "", "", "", 0, true}
                       : OnlineFriend(state);
    ServerMessage m = Answer(3, "ok");
    m.friends = std::vector<FriendInfo>{f};
    add(WriteAnswer(3, "ok", AnswerMembers(FriendListAnswer{{f}})), m);
  }
  {
    ServerMessage m = Answer(4, "ok");
    // Set but empty: the writer must send an empty list, because a missing member would leave the
    // field unset and the records would differ.
    m.friends = std::vector<FriendInfo>{};
    add(WriteAnswer(4, "ok", AnswerMembers(FriendListAnswer{})), m);
  }
  // One pair is empty and the other has lists of different length, so a writer that swapped
  // incoming and outgoing would be caught.
  for (const auto& lists : {std::pair{std::vector<FriendRequest>{}, std::vector<FriendRequest>{}},
                            std::pair{std::vector<FriendRequest>{{"AAAA-BBBB", "In"}},
                                      std::vector<FriendRequest>{{"CCCC-DDDD", "Out"}, {"EEEE-FFFF", "Out2"}}}}) {
    ServerMessage m = Answer(5, "ok");
    m.incoming = lists.first;
    m.outgoing = lists.second;
    add(WriteAnswer(5, "ok", AnswerMembers(FriendRequestsAnswer{lists.first, lists.second})), m);
  }
  for (FriendAddState state : AllStates<FriendAddState>()) {
    ServerMessage m = Answer(6, "ok");
    m.state = std::string(WireText(state));
    add(WriteAnswer(6, "ok", AnswerMembers(FriendAddAnswer{state})), m);
  }
  for (RoomState state : AllStates<RoomState>()) {
    // The largest and the smallest capacity both occur. This answer carries no seat or token, so
    // they stay at -1 and 0 in the expected record.
    RoomView view = SampleRoom(state, state == RoomState::Open ? 4 : 2);
    ServerMessage m = Answer(7, "ok");
    m.room = view;
    add(WriteAnswer(7, "ok", AnswerMembers(RoomAnswer{view})), m);
  }
  {
    ServerMessage m = Answer(8, "ok");
    m.room = SampleRoom(RoomState::Open, 3);
    m.seat = 2;
    // The largest token must survive as an unsigned number; read as signed it would be out of
    // range and become 0.
    m.relay_token = 4294967295u;
    add(WriteAnswer(8, "ok", AnswerMembers(SeatedRoom{*m.room, 2, 4294967295u})), m);
    m.relay_token = 0;  // the relay is off
    add(WriteAnswer(8, "ok", AnswerMembers(SeatedRoom{*m.room, 2, 0})), m);
  }
  {
    ServerMessage m = Answer(9, "ok");
    m.invite_id = std::string(32, 'b');
    m.expires = 1'700'000'060'000;
    add(WriteAnswer(9, "ok", AnswerMembers(InviteSentAnswer{m.invite_id, m.expires})), m);
  }

  // Events.
  {
    ServerMessage m = Event(MessageKind::FriendRequest);
    m.request = {"AAAA-BBBB", "Asker"};
    add(WriteFriendRequest(m.request), m);
  }
  for (FriendState state : AllStates<FriendState>()) {
    if (state == FriendState::None) continue;  // these events come from online players
    ServerMessage added = Event(MessageKind::FriendAdded);
    added.friend_info = OnlineFriend(state);
    add(WriteFriendAdded(added.friend_info), added);
    ServerMessage status = Event(MessageKind::FriendStatus);
    status.friend_info = OnlineFriend(state);
    add(WriteFriendStatus(status.friend_info), status);
  }
  {
    ServerMessage removed = Event(MessageKind::FriendRemoved);
    // Both events fill the same field, so the kind is all that tells the two records apart.
    removed.player = "AAAA-BBBB";
    add(WriteFriendRemoved("AAAA-BBBB"), removed);
    ServerMessage offline = Event(MessageKind::FriendOffline);
    offline.player = "AAAA-BBBB";
    add(WriteFriendOffline("AAAA-BBBB"), offline);
  }
  // Every seat state and transport in a room event.
  for (SeatState seat_state : AllStates<SeatState>()) {
    for (TransportKind transport : AllStates<TransportKind>()) {
      RoomView view = SampleRoom(RoomState::Racing, 2);
      // The whole seat is replaced, its number included, which must stay 1 to match its position.
      // An empty seat has no player id. Pick and character are 0, so the parser has nothing to
      // correct.
      view.seats[1] = {
          1, seat_state == SeatState::Empty ? "" : "WXYZ-2345", "Guest", seat_state, false, "", "", transport, 0, 0};
      ServerMessage m = Event(MessageKind::RoomUpdated);
      m.room = view;
      m.seat = 1;
      m.relay_token = 77;
      add(WriteRoomUpdated(SeatedRoom{view, 1, 77}), m);
      // One overload takes the room as text written beforehand, the other takes the record. Both
      // must give the same bytes, or the result would depend on which one the caller chose.
      EXPECT_EQ(WriteRoomUpdated(WriteRoomView(view), 1, 77), WriteRoomUpdated(SeatedRoom{view, 1, 77}));
    }
  }
  {
    ServerMessage m = Event(MessageKind::RoomCreated);
    m.room = SampleRoom(RoomState::Open, 4);
    m.seat = 0;
    m.relay_token = 5;
    add(WriteRoomCreated(SeatedRoom{*m.room, 0, 5}), m);
  }
  // The reason is carried as plain text, so the program reads back exactly the word that was sent.
  for (const char* reason : {"host_left", "cancelled", "disconnect", "expired"}) {
    ServerMessage m = Event(MessageKind::RoomClosed);
    m.room_id = std::string(32, 'a');
    m.reason = reason;
    add(WriteRoomClosed({m.room_id, reason}), m);
  }
  {
    ServerMessage m = Event(MessageKind::RelayClosed);
    m.room_id = std::string(32, 'a');
    m.reason = "overload";
    add(WriteRelayClosed({m.room_id, "overload"}), m);
  }
  for (const std::vector<RoomRule>& rules : {std::vector<RoomRule>{}, std::vector<RoomRule>{{"laps", 5}}}) {
    Invite invite{std::string(32, 'c'), "ABCD-EFGH", "Host", 1, 4, rules, "tbx-usa-0123abcd", 7, "linux", "1.2.0",
                  1'700'000'060'000};
    ServerMessage m = Event(MessageKind::InviteReceived);
    m.invite = invite;
    add(WriteInviteReceived(invite), m);
  }
  // The room is optional in this event. Left out, it reads back as an empty id, hence
  // value_or("").
  for (const std::optional<std::string>& room : {std::optional<std::string>(), std::optional(std::string(32, 'a'))}) {
    ServerMessage m = Event(MessageKind::InviteEnded);
    m.invite_id = std::string(32, 'c');
    m.room_id = room.value_or("");
    m.reason = "declined";
    add(WriteInviteEnded({m.invite_id, room, "declined"}), m);
  }
  // Address, port and candidates are set together, because the parser clears a public port that
  // has no address. The two flags at the end take opposite values, so swapping them would show.
  for (bool with_public : {false, true}) {
    PeerInfo peer;
    peer.room = std::string(32, 'a');
    peer.seat = 0;
    peer.player = "ABCD-EFGH";
    peer.name = "Host";
    peer.ip = "203.0.113.5";
    peer.port = 40000;
    peer.lan =
        with_public ? std::vector<std::string>{"192.168.1.4:40000", "10.0.0.2:40000"} : std::vector<std::string>{};
    if (with_public) {
      peer.public_ip = "198.51.100.7";
      peer.public_port = 50000;
      peer.candidates = {{"192.168.1.4", 40000, "host"}, {"198.51.100.7", 50000, "srflx"}};
    }
    peer.same_network = with_public;
    peer.relay = !with_public;
    ServerMessage m = Event(MessageKind::MatchPeer);
    m.peer = peer;
    add(WriteMatchPeer(peer), m);
  }
  // None is left out on purpose: the parser refuses a transport event that names neither direct
  // nor relay. Seat 0 is given openly, since a lost member would read as -1.
  for (TransportKind transport : {TransportKind::Direct, TransportKind::Relay}) {
    ServerMessage m = Event(MessageKind::MatchTransport);
    m.room_id = std::string(32, 'a');
    m.transport_seat = 0;
    m.transport = transport;
    add(WriteMatchTransport({m.room_id, 0, transport}), m);
  }
  return cases;
}

// Checks three things per case: the exact form of the text, that it parses, and that the record is
// equal. At the end the covered kinds are compared with the service's own list.
TEST(ServiceProtocolTest, EveryServiceMessageReadsBackIntoAnEqualRecord) {
  const std::vector<ServiceCase> cases = ServiceCases();
  std::set<MessageKind> covered;
  for (const ServiceCase& c : cases) {
    // Adds the text to the failure messages of this round, also to those raised inside the helper.
    SCOPED_TRACE(c.text);
    covered.insert(c.expected.kind);
    ExpectServiceForm(c.text);
    std::optional<ServerMessage> read = ParseServerMessage(c.text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.expected);
  }
  std::set<MessageKind> listed = {MessageKind::Response};
  for (const EventName& event : ServiceEvents()) listed.insert(event.kind);
  // Equality works both ways: an event added to the list without a case fails here, and so does a
  // case whose kind is not listed.
  EXPECT_EQ(covered, listed);
}

// --- The program's requests, read by the service ---

json::Value Body(const std::string& text) {
  // A text that is not an object is reported, and an empty value is returned in place of reading
  // an unset optional, so the test can go on.
  std::optional<json::Value> body = json::ParseText(text);
  EXPECT_TRUE(body && body->IsObject()) << text;
  return body.value_or(json::Value{});
}

// The opposite direction: the program's builders write, the service's readers read. The friend
// code is derived from the token because the hello check refuses a player that does not belong to
// its token.
TEST(ServiceProtocolTest, EveryClientOperationReadsBackIntoAnEqualRecord) {
  const std::string token(64, 'a');
  const std::string code = FriendCodeFromToken(token);
  const std::string room(32, 'a'), invite(32, 'c');
  const std::vector<RoomRule> rules = {{"cc", 150}, {"laps", 3}};
  std::set<std::string> covered;
  // Each text with the op and seq the service must find in it.
  auto envelope = [&](const std::string& text, std::string_view op, int32_t seq) {
    // Returns the body so that the call can stand inside the reader under test, and notes the op
    // for the comparison at the end of the test.
    json::Value body = Body(text);
    ClientEnvelope read = ReadEnvelope(body);
    EXPECT_EQ(read.op, op) << text;
    EXPECT_EQ(read.seq, seq) << text;
    covered.insert(read.op);
    return body;
  };

  for (bool presence : {true, false}) {
    // Version and platform are empty in the round without presence. The last two flags are
    // opposites, so a mix-up between them would not go unnoticed.
    HelloFields hello{"tbx-usa-0123abcd",      9,        code,     token, "Racer_1", presence ? "1.2.0" : "",
                      presence ? "linux" : "", presence, !presence};
    HelloRequest read = ReadHello(envelope(BuildHello(1, hello), "hello", 1));
    EXPECT_EQ(read, (HelloRequest{kLobbyProtocolVersion, std::string(kLobbyGameName), hello}));
    // The image check is replaced by one that accepts everything, so the rest of the hello
    // decides. An empty refusal means that the hello is accepted.
    EXPECT_EQ(HelloRefusal(read, [](std::string_view) { return true; }), "");
  }
  envelope(WrapMessage("friends.list", 2, ""), "friends.list", 2);
  envelope(WrapMessage("friends.requests", 3, ""), "friends.requests", 3);
  EXPECT_EQ(ReadFriendCode(envelope(BuildAddFriend(4, code), "friends.add", 4)), code);
  for (const char* op : {"friends.accept", "friends.decline", "friends.remove", "invite.send"})
    EXPECT_EQ(ReadPlayer(envelope(BuildPlayerRequest(op, 5, code), op, 5)), code);
  // The full range of capacities, each without rules and with them. No rules must read as an empty
  // list and not as a refusal.
  for (int32_t capacity : {2, 3, 4}) {
    for (const auto& list : {std::vector<RoomRule>{}, rules}) {
      std::optional<RoomHostRequest> read = ReadRoomHost(envelope(BuildRoomHost(6, capacity, list), "room.host", 6));
      EXPECT_EQ(read, (RoomHostRequest{capacity, list}));
    }
  }
  for (const auto& list : {std::vector<RoomRule>{}, rules}) {
    json::Value update = envelope(BuildRoomUpdate(7, room, list), "room.update", 7);
    EXPECT_EQ(ReadRoomId(update), room);
    EXPECT_EQ(ReadRoomRules(update), list);
    json::Value reopen = envelope(BuildRoomReopen(8, room, list), "room.reopen", 8);
    EXPECT_EQ(ReadRoomId(reopen), room);
    EXPECT_EQ(ReadRoomRules(reopen), list);
  }
  for (const char* op : {"room.start", "room.leave", "match.leave", "match.resume"})
    EXPECT_EQ(ReadRoomId(envelope(BuildRoomRequest(op, 9, room, ""), op, 9)), room);
  EXPECT_EQ(ReadInviteId(envelope(BuildInviteAccept(10, invite), "invite.accept", 10)), invite);
  EXPECT_EQ(ReadInviteId(envelope(BuildInviteDecline(11, invite), "invite.decline", 11)), invite);
  // First just the port and the relay flag, then the complete set, so that the optional members
  // are shown to be truly optional.
  for (bool full : {false, true}) {
    EndpointFields e;
    e.port = 40000;
    e.relay = full;
    if (full) {
      e.lan = {"192.168.1.4:40000"};
      e.public_ip = "198.51.100.7";
      e.public_port = 50000;
      e.candidates = {{"192.168.1.4", 40000, "host"}, {"198.51.100.7", 50000, "srflx"}};
    }
    json::Value body = envelope(BuildMatchEndpoint(12, room, e), "match.endpoint", 12);
    EXPECT_EQ(ReadRoomId(body), room);
    EXPECT_EQ(ReadEndpoint(body), e);
  }
  for (bool ready : {false, true})
    EXPECT_EQ(ReadReady(envelope(BuildMatchReady(13, room, ready), "match.ready", 13)), ready);
  // Covers no pick at all, the highest character, and the highest pick; one step beyond either of
  // the last two is refused in the next test.
  for (auto pick : {PickRequest{0, 0}, PickRequest{1, 11}, PickRequest{2, 5}})
    EXPECT_EQ(ReadPick(envelope(BuildMatchPick(14, room, pick.pick, pick.character), "match.pick", 14)), pick);
  // The 3 given to the reader is the highest seat it accepts, as in a room of four.
  for (TransportKind kind : {TransportKind::Direct, TransportKind::Relay})
    EXPECT_EQ(ReadTransport(envelope(BuildMatchTransport(15, room, 3, kind), "match.transport", 15), 3),
              (TransportRequest{3, kind}));
  {
    RaceStartFields start{42, room, "grand_prix", 3, 7, {1, 2, 3}};
    // Start and completion are read into one kind of record. The number that a message does not
    // carry is 0: the start has no 91000, and the completion has no 3.
    EXPECT_EQ(ReadRaceReport(envelope(BuildRaceStart(16, start), "race.start", 16)), (RaceReportRequest{42, 3, 0}));
    RaceCompleteFields complete{42, "", 91'000, {2, 1}};
    EXPECT_EQ(ReadRaceReport(envelope(BuildRaceComplete(17, complete), "race.complete", 17)),
              (RaceReportRequest{42, 0, 91'000}));
  }

  std::set<std::string> listed(ClientOperations().begin(), ClientOperations().end());
  // An operation added to the list needs a text above, and a misspelled op in this test would show
  // here too.
  EXPECT_EQ(covered, listed);
}

// The service's readers are strict where the program's parser is lenient: a wrong type or a value
// out of range refuses the request and is not replaced by a default. The last part shows the
// exceptions.
TEST(ServiceProtocolTest, HostileRequestsAreRefused) {
  struct Case {
    const char* text;
    // A plain function pointer is enough because the lambdas below capture nothing; one with a
    // capture would not convert.
    bool (*refused)(const json::Value&);
  };
  auto host = [](const json::Value& b) { return !ReadRoomHost(b).has_value(); };
  auto rules = [](const json::Value& b) { return !ReadRoomRules(b).has_value(); };
  auto endpoint = [](const json::Value& b) { return !ReadEndpoint(b).has_value(); };
  auto ready = [](const json::Value& b) { return !ReadReady(b).has_value(); };
  auto pick = [](const json::Value& b) { return !ReadPick(b).has_value(); };
  // With 3 as the highest seat, 1 to 3 are valid. Seat 0 is refused, and so is 4.
  auto transport = [](const json::Value& b) { return !ReadTransport(b, 3).has_value(); };
  auto code = [](const json::Value& b) { return !ReadFriendCode(b).has_value(); };
  const Case cases[] = {
      {R"({"capacity":5})", host},
      {R"({"capacity":1})", host},
      {R"({"capacity":"4"})", host},
      {R"({"capacity":4.0})", host},
      {R"({"capacity":null})", host},
      {R"({"rules":[]})", host},
      {R"({"rules":{"laps":2147483648}})", rules},
      {R"({"rules":{"laps":1.5}})", rules},
      {R"({"rules":{"":1}})", rules},
      {R"({"rules":{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":1}})", rules},  // 33 bytes
      {R"({"rules":{"la\u0007ps":1}})", rules},
      {R"({"rules":{"\u202eevil":1}})", rules},
      {R"({"rules":"laps"})", rules},
      {R"({})", endpoint},
      {R"({"port":0})", endpoint},
      {R"({"port":65536})", endpoint},
      {R"({"port":"40000"})", endpoint},
      {R"({"port":40000,"lan":["a\nb"]})", endpoint},
      {R"({"port":40000,"public_ip":"1.2.3.4\u0000"})", endpoint},
      {R"({"port":40000,"candidates":[{"ip":"1.2.3.4","port":1,"kind":"ho\u200est"}]})", endpoint},
      {R"({})", ready},
      {R"({"ready":1})", ready},
      {R"({"pick":3,"character":0})", pick},
      {R"({"pick":1,"character":12})", pick},
      {R"({"pick":1})", pick},
      {R"({"pick":-1,"character":0})", pick},
      {R"({"seat":0,"transport":"direct"})", transport},
      {R"({"seat":4,"transport":"direct"})", transport},
      {R"({"seat":1,"transport":"none"})", transport},
      {R"({"seat":1,"transport":"Relay"})", transport},
      {R"({"seat":1})", transport},
      {R"({"code":"abcd-efgh"})", code},
      {R"({"code":"ABCDEFGH"})", code},
      {R"({"code":7})", code},
      {R"({})", code},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.refused(Body(c.text))) << c.text;

  // What is kept or dropped rather than refused, as the service always did.
  std::optional<EndpointFields> e = ReadEndpoint(Body(
      R"({"port":1,"lan":[5,"ok"],"public_port":70000,"candidates":[7,{"ip":"","port":1,"kind":"host"},{"ip":"a","port":1,"kind":"host"}]})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->lan, std::vector<std::string>{"ok"});
  EXPECT_EQ(e->public_port, 0);
  EXPECT_EQ(e->candidates, (std::vector<EndpointCandidate>{{"a", 1, "host"}}));
  EXPECT_EQ(ReadTransport(Body(R"({"seat":2,"transport":"relay"})"), 1), std::nullopt);  // a two-seat room
  EXPECT_EQ(ReadEnvelope(Body(R"({"op":1,"seq":9223372036854775808})")).op, "");
  // The number is 2^63, one past the signed 64-bit range. The sequence is then missing while the
  // op is still read, and 1.0 is treated alike.
  EXPECT_EQ(ReadEnvelope(Body(R"({"op":"x","seq":9223372036854775808})")).seq, std::nullopt);
  EXPECT_EQ(ReadEnvelope(Body(R"({"op":"x","seq":1.0})")).seq, std::nullopt);

  // The hello's refusals, each in its turn.
  const std::string token(64, 'a');
  // A hello that passes each check. The cases change one or two members of it, so the refusal can
  // be traced to that change.
  const Json base = {{"proto", 1},
                     {"game", "tumbo-racers-pc"},
                     {"image", "tbx-usa-0123abcd"},
                     {"player", FriendCodeFromToken(token)},
                     {"token", token}};
  auto hello = [&](const Json& change) {
    // Replaces members that exist and adds those that do not. The result is written out and parsed
    // again, so the reader gets it through the same JSON parser as the other tests.
    Json body = base;
    body.update(change);
    return ReadHello(Body(body.dump()));
  };
  auto known = [](std::string_view image) { return image == "tbx-usa-0123abcd"; };
  struct HelloCase {
    Json change;
    std::string_view refusal;
  };
  // Json::object() is needed in the first row because empty braces would make a null, which update
  // does not take. The row with two faults fixes the order: the protocol is checked before the
  // game. A token in capitals is refused, and AAAA-AAAA is well formed but does not belong to the
  // token.
  const HelloCase hellos[] = {
      {Json::object(), ""},
      {{{"proto", 2}}, "proto"},
      {{{"proto", "1"}}, "proto"},
      {{{"proto", nullptr}}, "proto"},
      {{{"proto", 2}, {"game", "other"}}, "proto"},  // the first refusal wins
      {{{"game", "other"}}, "bad_game"},
      {{{"image", "tbx-usa-ffffffff"}}, "bad_image"},
      {{{"token", std::string(64, 'A')}}, "unauthorized"},
      {{{"token", 5}}, "unauthorized"},
      {{{"player", "AAAA-AAAA"}}, "unauthorized"},
  };
  for (const HelloCase& c : hellos) EXPECT_EQ(HelloRefusal(hello(c.change), known), c.refusal) << c.change.dump();
  // Names, versions and platforms as the service keeps them.
  HelloRequest odd = hello({{"name", "<b>x</b>"},
                            {"version", "1.0\x01\xc3\xa9"},
                            {"platform", 7},
                            {"build", 99999999999LL},
                            {"presence", "no"}});
  EXPECT_EQ(odd.fields.name, "bxb");
  EXPECT_EQ(odd.fields.version, "1.0");
  EXPECT_EQ(odd.fields.platform, "");
  // 99999999999 is held at the largest 32-bit value; wrapping it round would give an unrelated
  // number.
  EXPECT_EQ(odd.fields.build, INT32_MAX);
  // The text "no" is not a boolean, so it does not switch presence off. The relay member is
  // missing here and reads as false.
  EXPECT_TRUE(odd.fields.presence);
  EXPECT_FALSE(odd.fields.relay);
}

}  // namespace
}  // namespace tbx::online

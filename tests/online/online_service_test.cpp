// The online service driven through a scripted lobby channel with explicit
// clock values.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "online/protocol/json_reader.h"
#include "online/online_service.h"
#include "online/service_config.h"
#include "tests/fixtures/scripted_channel.h"

namespace tbx::online {
namespace {

// Checks the parsing of overrides, sign-in, back-off, friends, invitations, seats and the
// connection test, then the path choices of PeerTable on their own. OnlineServiceTest joins a
// service to a Script: a test queues events there, Pump handles them at a chosen time, and the
// results show in the sent texts, the log or the snapshot. Answers copy the number of a request
// already sent, so that request has to be pumped out first. Time is an argument of Pump, so a wait
// of 60 seconds costs the test nothing.
const std::string kToken = std::string(64, 'a');

Identity TestIdentity() { return IdentityFromToken(kToken); }

// Gives an empty string for unparsable text or an op that is missing or not a string, so such a
// text matches no real op name.
std::string Op(const std::string& text) {
  auto value = json::ParseText(text, nullptr);
  if (!value) return "";
  const json::Value* op = value->Find("op");
  return op && op->IsString() ? op->text : "";
}

// Gives -1 when there is no usable number; Answer relies on real numbers being above 0.
int Seq(const std::string& text) {
  auto value = json::ParseText(text, nullptr);
  const json::Value* seq = value ? value->Find("seq") : nullptr;
  return seq && seq->IsInteger() ? static_cast<int>(seq->integer) : -1;
}

// Builds the name from the first two characters of the code, so CCCC-DDDD is called NCC, the name
// the join and leave notices are checked for. An empty player gets an empty name.
std::string Seat(int seat, const std::string& player, const std::string& state, bool ready = false) {
  return "{\"seat\":" + std::to_string(seat) + ",\"player\":\"" + player + "\",\"name\":\"" +
         (player.empty() ? "" : "N" + player.substr(0, 2)) + "\",\"state\":\"" + state +
         "\",\"ready\":" + (ready ? "true" : "false") + "}";
}

// The capacity is the number of seats passed, but players is taken as given, so the caller has to
// keep it in step with the connected seats. The host stays HOST-0001 whoever sits at seat 0.
std::string RoomJson(const std::string& id, int players, const std::vector<std::string>& seats,
                     const std::string& state = "open") {
  std::string out = "{\"room\":\"" + id +
                    "\",\"host\":\"HOST-0001\",\"host_name\":\"Host\",\"capacity\":" + std::to_string(seats.size()) +
                    ",\"players\":" + std::to_string(players) + ",\"state\":\"" + state + "\",\"seats\":[";
  // The comma goes before every seat but the first, which keeps the array valid JSON.
  for (size_t i = 0; i < seats.size(); ++i) out += (i ? "," : "") + seats[i];
  return out + "]}";
}

// Members are destroyed in reverse order, the service first, so the log and the script it writes
// to outlive it.
class OnlineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  // Starts over with a new script and service, so the opened and closed counts begin at 0 again.
  // The log is kept, so a later Logged can also match a line from before the call.
  void Make(std::function<Identity()> provider = TestIdentity) {
    script = std::make_shared<Script>();
    ServiceConfig config;
    config.lobby_address = "ws://127.0.0.1:1";
    config.image_id = "tbx-usa-01234567";
    config.version = "0.1.0";
    config.identity_provider = std::move(provider);
    config.log_sink = [this](const std::string& line) { log.push_back(line); };
    auto s = script;
    // Captures the script by value: a service keeps the script it was made with even after Make
    // has replaced the member. opened goes up once for each channel the service asks for.
    config.channel_factory = [s](const std::string&) {
      ++s->opened;
      return std::make_unique<ScriptedChannel>(s);
    };
    service = std::make_unique<OnlineService>(std::move(config));
  }

  void Enable(const std::string& player_name = "Ann") { service->ApplySettings({true, player_name}); }

  // Just queues the event; it has no effect until a later Pump polls the channel.
  void Event(ChannelEventKind kind, std::string text = "") { script->events.push_back({kind, std::move(text)}); }

  // The body starts with a comma because it continues the object after the number. The ASSERT
  // leaves just this helper, so after a missing request the calling test goes on without an answer
  // queued.
  void Answer(const std::string& op, const std::string& body) {
    int seq = LastSeq(op);
    ASSERT_GT(seq, 0) << "no " << op << " was sent";
    Event(ChannelEventKind::Text, "{\"re\":" + std::to_string(seq) + body + "}");
  }

  // Searches backwards, so after a reconnection the number belongs to the newest hello and not to
  // the first one.
  int LastSeq(const std::string& op) const {
    for (auto it = script->sent.rbegin(); it != script->sent.rend(); ++it) {
      if (Op(*it) == op) return Seq(*it);
    }
    return -1;
  }

  std::vector<std::string> Ops() const {
    std::vector<std::string> ops;
    for (const auto& text : script->sent) ops.push_back(Op(text));
    return ops;
  }

  // Adds the comparison itself, which counts 1 when the op matches and 0 when not.
  int Count(const std::string& op) const {
    int n = 0;
    for (const auto& text : script->sent) n += Op(text) == op;
    return n;
  }

  bool Logged(const std::string& line) const {
    for (const auto& l : log) {
      if (l == line) return true;
    }
    return false;
  }

  // Enabled, opened, greeted at time t.
  void SignIn(double t = 0, const std::string& capabilities = "") {
    Enable();
    service->Pump(t);
    Event(ChannelEventKind::Opened);
    service->Pump(t);
    Answer("hello", ",\"code\":\"ok\",\"friend_code\":\"AAAA-BBBB\"" + capabilities);
    service->Pump(t);
  }

  std::shared_ptr<Script> script;
  std::vector<std::string> log;
  std::unique_ptr<OnlineService> service;
};

// A usable port replaces the whole default list with that one port. Values outside 1024 to 65535
// and text without a leading number fall back to the ten defaults, while a leading space or
// trailing letters are accepted: "7200abc" gives 7200.
TEST(OnlineServiceConfigTest, PortAndUpnpOverrides) {
  const std::vector<uint16_t> defaults = DefaultGamePorts();
  ASSERT_EQ(defaults.size(), 10u);
  EXPECT_EQ(defaults.front(), 7101);
  EXPECT_EQ(defaults.back(), 7110);
  struct Row {
    const char* value;
    std::vector<uint16_t> ports;
  } rows[] = {
      {nullptr, defaults}, {"", defaults},     {"1023", defaults}, {"70000", defaults}, {"-5", defaults},
      {"1024", {1024}},    {"65535", {65535}}, {" 8000", {8000}},  {"7200abc", {7200}}, {"letters", defaults},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(GamePortsFor(row.value), row.ports) << (row.value ? row.value : "(unset)");
  }
  // Of these values just the exact text "0" switches it off; "00" and "false" leave it on, and "1"
  // switches it on even when the default is false.
  EXPECT_FALSE(UpnpEnabledFor("0", true));
  EXPECT_TRUE(UpnpEnabledFor("00", true));
  EXPECT_TRUE(UpnpEnabledFor("false", true));
  EXPECT_TRUE(UpnpEnabledFor("1", false));
  EXPECT_TRUE(UpnpEnabledFor("", true));
  EXPECT_TRUE(UpnpEnabledFor(nullptr, true));
  // The first eight hex digits go into the id in lower case: ABCDEF01 becomes abcdef01.
  EXPECT_EQ(ImageIdFor("ABCDEF0123456789"), "tbx-usa-abcdef01");
}

TEST_F(OnlineServiceTest, SignInSendsHelloAndAsksForFriends) {
  Enable();
  service->Pump(0);
  EXPECT_EQ(script->opened, 1);
  EXPECT_EQ(service->GetSnapshot().status, ServiceStatus::Connecting);
  EXPECT_EQ(service->GetSnapshot().status_text, "Connecting");
  // Dialling alone sends nothing; hello waits for the Opened event.
  EXPECT_TRUE(script->sent.empty());
  Event(ChannelEventKind::Opened);
  service->Pump(0.1);
  ASSERT_EQ(Ops(), std::vector<std::string>{"hello"});
  EXPECT_EQ(Seq(script->sent[0]), 1);
  Answer("hello", ",\"code\":\"ok\",\"friend_code\":\"AAAA-BBBB\"");
  service->Pump(0.2);
  Snapshot snap = service->GetSnapshot();
  EXPECT_EQ(snap.status, ServiceStatus::Online);
  EXPECT_EQ(snap.status_text, "Online");
  EXPECT_EQ(snap.player_id, "AAAA-BBBB");
  EXPECT_EQ(Ops(), (std::vector<std::string>{"hello", "friends.list", "friends.requests"}));
  EXPECT_TRUE(Logged("online signed in name=Ann relay_supported=false seat_routing=false worker_build=-"));
  // The token identifies the player, so it must not turn up in a log line.
  for (const auto& line : log) EXPECT_EQ(line.find(kToken), std::string::npos) << line;

  Answer("friends.list", ",\"code\":\"ok\",\"friends\":[{\"player\":\"CCCC-DDDD\",\"name\":\"Bo\",\"online\":true}]");
  Answer("friends.requests", ",\"code\":\"ok\",\"incoming\":[{\"player\":\"EEEE-FFFF\",\"name\":\"Cy\"}]");
  // The same answer twice: the second has no pending entry any more.
  Answer("friends.list", ",\"code\":\"ok\",\"friends\":[]");
  service->Pump(0.3);
  snap = service->GetSnapshot();
  EXPECT_TRUE(snap.friends_loaded);
  // Bo is still listed, so the repeated answer with an empty list was ignored instead of clearing
  // the friends.
  ASSERT_EQ(snap.friends.size(), 1u);
  EXPECT_EQ(snap.friends[0].name, "Bo");
  ASSERT_EQ(snap.incoming_requests.size(), 1u);
}

TEST_F(OnlineServiceTest, BackOffBeforeAndAfterSignIn) {
  Enable();
  // Refused connections before any sign-in: unreachable, 1, 2, 4, 8, 16, 20, 20 seconds apart.
  double t = 0;
  // The delay doubles up to a cap: after 16 the next would be 32, but 20 is used. The attempts
  // start at 0, 1, 3, 7, 15, 31 and 51, and the sign-in further down at 71.
  const double expected[] = {1, 2, 4, 8, 16, 20, 20};
  for (double delay : expected) {
    service->Pump(t);
    int opened = script->opened;
    Event(ChannelEventKind::Closed, "refused");
    service->Pump(t);
    EXPECT_EQ(service->GetSnapshot().status, ServiceStatus::Unreachable);
    EXPECT_EQ(service->GetSnapshot().status_text, "Unable to connect");
    // Pumping 0.01 s before the delay is over must not dial; the pump at the top of the next round
    // lands on the due time.
    service->Pump(t + delay - 0.01);
    EXPECT_EQ(script->opened, opened) << "too early after " << delay;
    t += delay;
  }
  // Connections refused before the first sign-in show in the status but leave no notice.
  EXPECT_TRUE(service->GetSnapshot().last_notice.empty());

  // A greeting resets the delay; a later loss shows Reconnecting and a notice.
  service->Pump(t);
  Event(ChannelEventKind::Opened);
  service->Pump(t);
  Answer("hello", ",\"code\":\"ok\",\"friend_code\":\"AAAA-BBBB\"");
  service->Pump(t);
  EXPECT_EQ(service->GetSnapshot().status, ServiceStatus::Online);
  Event(ChannelEventKind::Closed, "");
  service->Pump(t);
  EXPECT_EQ(service->GetSnapshot().status, ServiceStatus::Connecting);
  EXPECT_EQ(service->GetSnapshot().status_text, "Reconnecting");
  EXPECT_EQ(service->GetSnapshot().last_notice, "Connection lost");
  // A Closed event without a text is logged with the reason "closed".
  EXPECT_TRUE(Logged("online service disconnected reason=closed"));
  int opened = script->opened;
  // The wait is back to 1 s instead of 20: nothing is dialled at 71.99, and the next channel opens
  // at 72.
  service->Pump(t + 0.99);
  EXPECT_EQ(script->opened, opened);
  service->Pump(t + 1.0);
  EXPECT_EQ(script->opened, opened + 1);
  Event(ChannelEventKind::Opened);
  service->Pump(t + 1.0);
  Answer("hello", ",\"code\":\"ok\",\"friend_code\":\"AAAA-BBBB\"");
  service->Pump(t + 1.0);
  EXPECT_TRUE(
      Logged("online signed in (reconnected) name=Ann relay_supported=false seat_routing=false worker_build=-"));
}

// "Connection lost" stays the last notice only until the link is signed in
// again; a notice about something else outlasts the sign-in.
TEST_F(OnlineServiceTest, ALostConnectionNoticeGoesOnceSignedInAgain) {
  SignIn();
  // The redial comes 1 s after the loss both times, because the greeting in between has reset the
  // back-off.
  auto lose_and_greet_again = [&](double t, bool add_friend_meanwhile) {
    Event(ChannelEventKind::Closed, "");
    service->Pump(t);
    EXPECT_EQ(service->GetSnapshot().last_notice, "Connection lost");
    if (add_friend_meanwhile) {
      // Adding a friend while offline fails and puts its own notice over "Connection lost", which
      // the sign-in then has to leave alone.
      EXPECT_EQ(service->AddFriend("CCCC-DDDD"), FriendRequestResult::NotConnected);
    }
    service->Pump(t + 1.0);
    Event(ChannelEventKind::Opened);
    service->Pump(t + 1.0);
    Answer("hello", ",\"code\":\"ok\",\"friend_code\":\"AAAA-BBBB\"");
    service->Pump(t + 1.0);
    EXPECT_EQ(service->GetSnapshot().status, ServiceStatus::Online);
  };
  lose_and_greet_again(10, false);
  EXPECT_EQ(service->GetSnapshot().last_notice, "");
  lose_and_greet_again(20, true);
  EXPECT_EQ(service->GetSnapshot().last_notice, "Not connected to the online service.");
}

TEST_F(OnlineServiceTest, RefusedSignInWaitsByCode) {
  struct Row {
    const char* code;
    ServiceStatus status;
    double wait;
  } rows[] = {{"unauthorized", ServiceStatus::Error, 60},
              {"bad_image", ServiceStatus::Error, 60},
              {"limit", ServiceStatus::Unreachable, 1}};
  for (const Row& row : rows) {
    // A new script for each row lets the closed and opened counts below be checked as absolute
    // numbers.
    Make();
    Enable();
    service->Pump(100);
    Event(ChannelEventKind::Opened);
    service->Pump(100);
    Answer("hello", std::string(",\"code\":\"") + row.code + "\"");
    service->Pump(100);
    EXPECT_EQ(service->GetSnapshot().status, row.status) << row.code;
    // The script queued no Closed event here; the service shuts the refused channel itself.
    EXPECT_EQ(script->closed, 1);
    EXPECT_TRUE(Logged(std::string("online sign-in refused code=") + row.code));
    service->Pump(100 + row.wait - 0.01);
    EXPECT_EQ(script->opened, 1) << row.code;
    service->Pump(100 + row.wait);
    EXPECT_EQ(script->opened, 2) << row.code;
  }
}

TEST_F(OnlineServiceTest, UnusableIdentityAndSignInTimeout) {
  // With an empty identity the service reports an error without asking for a channel.
  Make([] { return Identity{}; });
  Enable();
  service->Pump(0);
  EXPECT_EQ(script->opened, 0);
  EXPECT_EQ(service->GetSnapshot().status, ServiceStatus::Error);
  EXPECT_EQ(service->GetSnapshot().status_text, "Online identity is unavailable.");

  Make();
  Enable();
  service->Pump(0);
  // The limit is exclusive: at exactly 15 s the attempt still stands, at 15.01 it is given up.
  service->Pump(15);
  EXPECT_EQ(script->closed, 0);
  service->Pump(15.01);
  EXPECT_TRUE(Logged("online service disconnected reason=timeout"));
}

// The first link uses 1 for hello, 2 for friends.list and 3 for friends.requests, so the second
// hello is 4. Starting again at 1 would let one number stand for two requests.
TEST_F(OnlineServiceTest, SequenceNumbersContinueAcrossReconnections) {
  SignIn(0);
  EXPECT_EQ(LastSeq("friends.requests"), 3);
  Event(ChannelEventKind::Closed, "gone");
  service->Pump(1);
  service->Pump(2);
  Event(ChannelEventKind::Opened);
  service->Pump(2);
  EXPECT_EQ(LastSeq("hello"), 4);
}

TEST_F(OnlineServiceTest, AddFriendChecks) {
  // The connection is checked before the code, so even garbage gives NotConnected while signed
  // out.
  EXPECT_EQ(service->AddFriend("garbage"), FriendRequestResult::NotConnected);
  EXPECT_EQ(service->GetSnapshot().last_notice, "Not connected to the online service.");
  SignIn(0);
  Answer("friends.list", ",\"code\":\"ok\",\"friends\":[{\"player\":\"CCCC-DDDD\",\"name\":\"Bo\"}]");
  Answer("friends.requests", ",\"code\":\"ok\",\"outgoing\":[{\"player\":\"EEEE-FFFF\",\"name\":\"Cy\"}]");
  service->Pump(0);
  size_t sent = script->sent.size();
  EXPECT_EQ(service->AddFriend("not a code"), FriendRequestResult::InvalidCode);
  // Codes are compared after normalising: aaaabbbb without dash or capitals is still the player's
  // own AAAA-BBBB.
  EXPECT_EQ(service->AddFriend("aaaabbbb"), FriendRequestResult::OwnCode);
  EXPECT_EQ(service->GetSnapshot().last_notice, "That is your own friend code.");
  EXPECT_EQ(service->AddFriend("CCCC-DDDD"), FriendRequestResult::AlreadyFriends);
  EXPECT_EQ(service->AddFriend("eeee-ffff"), FriendRequestResult::AlreadyPending);
  EXPECT_EQ(service->GetSnapshot().last_notice, "Friend request already pending.");
  // The refusals above are decided from the local lists, so none of them sends a message.
  EXPECT_EQ(script->sent.size(), sent);
  EXPECT_EQ(service->AddFriend("GGGG-HHHH"), FriendRequestResult::Sent);
  EXPECT_EQ(Op(script->sent.back()), "friends.add");
  // The service may answer a request with "friends" straight away; the notice says so and the
  // requests are asked for again.
  Answer("friends.add", ",\"code\":\"ok\",\"state\":\"friends\"");
  service->Pump(0);
  EXPECT_EQ(service->GetSnapshot().last_notice, "You are now friends.");
  EXPECT_EQ(Op(script->sent.back()), "friends.requests");  // refreshed

  // Declining a player present in both lists removes both rows, one request.
  Event(ChannelEventKind::Text, "{\"ev\":\"friend.request\",\"player\":\"EEEE-FFFF\",\"name\":\"Cy\"}");
  service->Pump(0);
  EXPECT_EQ(service->GetSnapshot().last_notice, "Cy wants to be your friend.");
  int declines = Count("friends.decline");
  service->DeclineFriend("EEEE-FFFF");
  EXPECT_TRUE(service->GetSnapshot().outgoing_requests.empty());
  EXPECT_EQ(Count("friends.decline"), declines + 1);
}

TEST_F(OnlineServiceTest, FriendEvents) {
  SignIn(0);
  Event(ChannelEventKind::Text,
        "{\"ev\":\"friend.added\",\"friend\":{\"player\":\"CCCC-DDDD\",\"name\":\"Bo\",\"online\":true,"
        "\"state\":\"online\"}}");
  // The second event changes the row friend.added made; the list stays at one friend and the
  // notice stays that of the addition.
  Event(ChannelEventKind::Text,
        "{\"ev\":\"friend.status\",\"friend\":{\"player\":\"CCCC-DDDD\",\"name\":\"Bo\",\"online\":true,"
        "\"state\":\"hosting\"}}");
  service->Pump(0);
  Snapshot snap = service->GetSnapshot();
  ASSERT_EQ(snap.friends.size(), 1u);
  EXPECT_EQ(snap.friends[0].state, FriendState::Hosting);
  EXPECT_EQ(snap.last_notice, "Bo is now your friend.");
  Event(ChannelEventKind::Text, "{\"ev\":\"friend.offline\",\"player\":\"CCCC-DDDD\"}");
  // A malformed text is logged and skipped; the offline event queued before it still takes effect.
  Event(ChannelEventKind::Text, "not json");
  service->Pump(0);
  snap = service->GetSnapshot();
  EXPECT_FALSE(snap.friends[0].online);
  EXPECT_TRUE(Logged("online error malformed server message"));
  Event(ChannelEventKind::Text, "{\"ev\":\"friend.removed\",\"player\":\"CCCC-DDDD\"}");
  service->Pump(0);
  EXPECT_TRUE(service->GetSnapshot().friends.empty());
  // TakeNotices hands the notices over and empties the queue. The status, offline and removal
  // events added none, so there is one.
  std::vector<std::string> notices = service->TakeNotices();
  EXPECT_EQ(notices, std::vector<std::string>{"Bo is now your friend."});
  EXPECT_TRUE(service->TakeNotices().empty());
}

// Pads the number to eight digits after an F: 996 gives F00000996. Numbers with more than eight
// digits would make the padding length wrap around, so i has to stay below 100,000,000.
std::string FloodCode(int i) {
  std::string digits = std::to_string(i);
  return "F" + std::string(8 - digits.size(), '0') + digits;
}

// A status event for a player who is not listed yet adds a row, so the flood tests fill the friend
// list with these.
std::string StatusEvent(const std::string& player, const std::string& state = "online") {
  return "{\"ev\":\"friend.status\",\"friend\":{\"player\":\"" + player + "\",\"name\":\"Flood\",\"online\":true," +
         "\"state\":\"" + state + "\",\"platform\":\"Linux\",\"version\":\"0.1.0\"}}";
}

// Lists count codes from first on, with no names: PlayerRows(5000, 1200) covers 5000 to 6199.
std::string PlayerRows(int first, int count) {
  std::string rows;
  for (int i = first; i < first + count; ++i) {
    rows += (rows.empty() ? "{\"player\":\"" : ",{\"player\":\"") + FloodCode(i) + "\"}";
  }
  return "[" + rows + "]";
}

// Reduces rows to their codes so that one comparison checks both the members and their order. It
// works for any row type with a string-like player field.
template <typename Row>
std::vector<std::string> Players(const std::vector<Row>& rows) {
  std::vector<std::string> players;
  for (const Row& row : rows) players.push_back(row.player);
  return players;
}

// A burst waits in the channel: one frame's pump handles 256 texts, the next
// frames the rest.
TEST_F(OnlineServiceTest, PumpHandlesAtMost256TextsAFrame) {
  SignIn(0);
  for (int i = 0; i < 600; ++i) Event(ChannelEventKind::Text, StatusEvent(FloodCode(i)));
  service->Pump(1);
  // Of 600 texts 344 are left after the first pump and 88 after the second; the third empties the
  // queue.
  EXPECT_EQ(script->events.size(), 600u - 256u);
  EXPECT_EQ(service->GetSnapshot().friends.size(), 256u);
  service->Pump(1.02);
  service->Pump(1.04);
  EXPECT_TRUE(script->events.empty());
  EXPECT_EQ(service->GetSnapshot().friends.size(), 600u);
}

// Friends stay in the order the service lists them, a new one at the end; at
// most 1,000 are kept and a burst past that is logged once.
TEST_F(OnlineServiceTest, FriendListKeepsItsOrderAndBound) {
  SignIn(0);
  // A code listed twice keeps its first place and its last row.
  Answer("friends.list",
         ",\"code\":\"ok\",\"friends\":[{\"player\":\"CCCC-CCCC\"},{\"player\":\"AAAA-AAAA\"},"
         "{\"player\":\"BBBB-BBBB\"},{\"player\":\"AAAA-AAAA\",\"name\":\"Al\"}]");
  service->Pump(0);
  // AAAA-AAAA came second and fourth: it keeps second place but takes the name Al from its last
  // row.
  EXPECT_EQ(Players(service->GetSnapshot().friends), (std::vector<std::string>{"CCCC-CCCC", "AAAA-AAAA", "BBBB-BBBB"}));
  EXPECT_EQ(service->GetSnapshot().friends[1].name, "Al");
  // The status events change A and B where they stand, the removal closes the gap at the front and
  // the unknown D goes to the end.
  Event(ChannelEventKind::Text, StatusEvent("AAAA-AAAA", "hosting"));
  Event(ChannelEventKind::Text, "{\"ev\":\"friend.removed\",\"player\":\"CCCC-CCCC\"}");
  Event(ChannelEventKind::Text, StatusEvent("BBBB-BBBB", "in_game"));
  Event(ChannelEventKind::Text, StatusEvent("DDDD-DDDD"));
  service->Pump(0);
  Snapshot snap = service->GetSnapshot();
  EXPECT_EQ(Players(snap.friends), (std::vector<std::string>{"AAAA-AAAA", "BBBB-BBBB", "DDDD-DDDD"}));
  EXPECT_EQ(snap.friends[0].state, FriendState::Hosting);
  EXPECT_EQ(snap.friends[1].state, FriendState::InGame);

  // Three friends are already listed, so 997 of these find room: FloodCode(0) to FloodCode(996).
  // The other 503 are dropped and share one log line.
  for (int i = 0; i < 1500; ++i) Event(ChannelEventKind::Text, StatusEvent(FloodCode(i)));
  Event(ChannelEventKind::Text, StatusEvent("AAAA-AAAA", "in_game"));  // a listed friend still changes
  // 1,501 texts at 256 a pump take six pumps; the limit of ten stops a queue that does not drain
  // from looping for ever.
  for (int frame = 0; frame < 10 && !script->events.empty(); ++frame) service->Pump(0);
  snap = service->GetSnapshot();
  ASSERT_EQ(snap.friends.size(), 1000u);
  EXPECT_EQ(snap.friends[0].state, FriendState::InGame);
  EXPECT_EQ(snap.friends.back().player, FloodCode(996));
  const std::string dropped = "online friends dropped reason=full max=1000";
  EXPECT_EQ(std::count(log.begin(), log.end(), dropped), 1);

  // A list answer past the bound keeps its first 1,000 rows, in its order.
  Answer("friends.list", ",\"code\":\"ok\",\"friends\":" + PlayerRows(5000, 1200));
  service->Pump(0);
  snap = service->GetSnapshot();
  ASSERT_EQ(snap.friends.size(), 1000u);
  EXPECT_EQ(snap.friends.front().player, FloodCode(5000));
  EXPECT_EQ(snap.friends.back().player, FloodCode(5999));
  EXPECT_EQ(std::count(log.begin(), log.end(), dropped), 1);  // the list stayed full: the same burst
}

TEST_F(OnlineServiceTest, FriendRequestsKeepAtMost1000EachWay) {
  SignIn(0);
  // The two directions are bounded separately: 1,200 incoming rows and 1,001 outgoing ones both
  // end at 1,000. The outgoing list is a single row over the bound.
  Answer("friends.requests",
         ",\"code\":\"ok\",\"incoming\":" + PlayerRows(0, 1200) + ",\"outgoing\":" + PlayerRows(2000, 1001));
  service->Pump(0);
  Snapshot snap = service->GetSnapshot();
  ASSERT_EQ(snap.incoming_requests.size(), 1000u);
  ASSERT_EQ(snap.outgoing_requests.size(), 1000u);
  EXPECT_EQ(snap.incoming_requests.back().player, FloodCode(999));
  EXPECT_EQ(snap.outgoing_requests.front().player, FloodCode(2000));
  EXPECT_TRUE(Logged("online friend requests dropped reason=full max=1000"));
}

// 1,000 invitations with 10 KB host names: the newest 64 are kept, their names
// cut to a name's 16 bytes.
TEST_F(OnlineServiceTest, InvitationsAreBounded) {
  SignIn(0);
  const std::string host_name(10000, 'h');
  for (int i = 0; i < 1000; ++i) {
    Event(ChannelEventKind::Text, "{\"ev\":\"invite.received\",\"invite\":{\"id\":\"inv-" + std::to_string(i) +
                                      "\",\"host\":\"HOST-0001\",\"host_name\":\"" + host_name + "\"}}");
  }
  // By now inv-936 to inv-999 are kept. The repeat moves inv-940 from the middle to the end
  // without adding a row, so inv-936 stays first and inv-999 becomes the last but one.
  Event(ChannelEventKind::Text,
        "{\"ev\":\"invite.received\",\"invite\":{\"id\":\"inv-940\",\"host\":\"HOST-0001\"}}");  // again
  for (int frame = 0; frame < 10 && !script->events.empty(); ++frame) service->Pump(0);
  Snapshot snap = service->GetSnapshot();
  ASSERT_EQ(snap.invites.size(), 64u);
  EXPECT_EQ(snap.invites.front().id, "inv-936");
  EXPECT_EQ(snap.invites[62].id, "inv-999");
  EXPECT_EQ(snap.invites.back().id, "inv-940");
  // Checked on inv-999 because the repeated inv-940 came without a host name.
  EXPECT_EQ(snap.invites[62].host_name, std::string(16, 'h'));
}

// Texts of the service reach the log as their first 128 bytes at most: a
// refused sign-in with a 2 MB code, an invitation's end with a long reason.
TEST_F(OnlineServiceTest, ServiceTextsAreLoggedShort) {
  Enable();
  service->Pump(0);
  Event(ChannelEventKind::Opened);
  service->Pump(0);
  // The code is shortened separately for each use: 128 characters reach the log, 256 the status
  // text shown to the player.
  Answer("hello", ",\"code\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"");
  service->Pump(0);
  EXPECT_TRUE(Logged("online sign-in refused code=" + std::string(128, 'x')));
  EXPECT_EQ(service->GetSnapshot().status_text,
            "The online service refused the request (" + std::string(256, 'x') + ").");

  service->Pump(5);
  Event(ChannelEventKind::Opened);
  service->Pump(5);
  Answer("hello", ",\"code\":\"ok\",\"friend_code\":\"AAAA-BBBB\"");
  // Queued behind the hello answer and read in the same pump, so the sign-in is handled before the
  // invitation's end.
  Event(ChannelEventKind::Text,
        "{\"ev\":\"invite.ended\",\"invite\":\"I1\",\"reason\":\"" + std::string(1000, 'r') + "\"}");
  service->Pump(5);
  EXPECT_TRUE(Logged("[ONLINE] invite ended reason=" + std::string(128, 'r')));
  // The longest prefix here has 29 characters, so a shortened line comes to 157 and fits well
  // inside 200.
  for (const std::string& line : log) EXPECT_LE(line.size(), 200u) << line.substr(0, 80);
}

// Host side: invite without a room hosts first, then sends the invite.
TEST_F(OnlineServiceTest, InviteHostsThenSendsInvite) {
  SignIn(0);
  // Without a room the invitation needs rules to host one with; nullopt is refused before anything
  // is sent.
  EXPECT_FALSE(service->InviteFriend("CCCC-DDDD", std::nullopt));
  ASSERT_TRUE(service->InviteFriend("CCCC-DDDD", std::vector<RoomRule>{{"laps", 3}}));
  // A second invitation is refused while the first still waits for its room, so one room.host goes
  // out.
  EXPECT_FALSE(service->InviteFriend("EEEE-FFFF", std::vector<RoomRule>{{"laps", 3}}));
  EXPECT_EQ(Count("room.host"), 1);
  EXPECT_TRUE(service->GetSnapshot().invite_waiting_for_room);
  Answer("room.host", ",\"code\":\"ok\",\"seat\":0,\"relay_token\":7,\"room\":" +
                          RoomJson("R1", 1, {Seat(0, "AAAA-BBBB", "connected"), Seat(1, "", "empty")}));
  // This pump reads the room.host answer and sends the waiting invitation at once, which makes
  // invite.send the newest text.
  service->Pump(1);
  Snapshot snap = service->GetSnapshot();
  ASSERT_TRUE(snap.room);
  EXPECT_EQ(snap.own_seat, 0);
  EXPECT_EQ(snap.session_generation, 1);
  EXPECT_EQ(Op(script->sent.back()), "invite.send");
  EXPECT_TRUE(Logged("[ONLINE-INVITE] host_create_ready seat=0"));
  Answer("invite.send", ",\"code\":\"ok\",\"invite\":\"I1\"");
  service->Pump(1);
  snap = service->GetSnapshot();
  ASSERT_EQ(snap.sent_invites.size(), 1u);
  EXPECT_EQ(snap.sent_invites[0].player, "CCCC-DDDD");
  // The friend joins: the open invitation is answered.
  Event(ChannelEventKind::Text,
        "{\"ev\":\"room.updated\",\"room\":" +
            RoomJson("R1", 2, {Seat(0, "AAAA-BBBB", "connected"), Seat(1, "CCCC-DDDD", "connected")}) + "}");
  service->Pump(1);
  snap = service->GetSnapshot();
  EXPECT_TRUE(snap.sent_invites.empty());
  EXPECT_EQ(snap.last_notice, "NCC joined.");
  ASSERT_EQ(snap.peers.size(), 1u);
  EXPECT_EQ(snap.peers[0].seat, 1);
  EXPECT_TRUE(snap.peers[0].connected);
  // A connected seat is not yet a network path, so the network is not ready.
  EXPECT_FALSE(snap.network_ready);
  // The friend leaves.
  Event(ChannelEventKind::Text, "{\"ev\":\"room.updated\",\"room\":" +
                                    RoomJson("R1", 1, {Seat(0, "AAAA-BBBB", "connected"), Seat(1, "", "empty")}) + "}");
  service->Pump(1);
  EXPECT_EQ(service->GetSnapshot().last_notice, "Player left: NCC");
  EXPECT_TRUE(Logged("[ONLINE-LIFECYCLE] guest_left seat=1"));
  EXPECT_TRUE(service->GetSnapshot().peers.empty());
}

// Guest side: an invitation is accepted and seats the player at seat 1.
TEST_F(OnlineServiceTest, AcceptInviteSeatsGuest) {
  SignIn(0);
  // An id that was not received cannot be accepted; the same id works once the event has been
  // pumped.
  EXPECT_FALSE(service->AcceptInvite("I1"));
  Event(ChannelEventKind::Text,
        "{\"ev\":\"invite.received\",\"invite\":{\"id\":\"I1\",\"host\":\"HOST-0001\",\"host_name\":\"Host\"}}");
  Event(ChannelEventKind::Text,
        "{\"ev\":\"invite.received\",\"invite\":{\"id\":\"I1\",\"host\":\"HOST-0001\",\"host_name\":\"Host\"}}");
  service->Pump(0);
  // The same invitation arrived twice but makes one row.
  EXPECT_EQ(service->GetSnapshot().invites.size(), 1u);
  EXPECT_EQ(service->GetSnapshot().last_notice, "Host invited you to a race.");
  ASSERT_TRUE(service->AcceptInvite("I1"));
  // A second accept is refused while the first is still waiting for its answer.
  EXPECT_FALSE(service->AcceptInvite("I1"));
  EXPECT_TRUE(service->GetSnapshot().invite_transition_active);
  Answer("invite.accept",
         ",\"code\":\"ok\",\"seat\":1,\"relay_token\":9,\"room\":" +
             RoomJson("R9", 2, {Seat(0, "HOST-0001", "connected"), Seat(1, "AAAA-BBBB", "connected")}));
  service->Pump(1);
  Snapshot snap = service->GetSnapshot();
  ASSERT_TRUE(snap.room);
  EXPECT_EQ(snap.room->seats.size(), 2u);
  EXPECT_EQ(snap.own_seat, 1);
  EXPECT_FALSE(snap.invite_transition_active);
  ASSERT_EQ(snap.peers.size(), 1u);
  // A guest's peer is the host at seat 0, not its own seat.
  EXPECT_EQ(snap.peers[0].seat, 0);
  EXPECT_TRUE(Logged("[ONLINE-INVITE] accepted friend=Host seat=1"));
}

TEST_F(OnlineServiceTest, InviteAcceptTimesOut) {
  SignIn(0);
  Event(ChannelEventKind::Text,
        "{\"ev\":\"invite.received\",\"invite\":{\"id\":\"I1\",\"host\":\"HOST-0001\",\"host_name\":\"Host\"}}");
  service->Pump(0);
  ASSERT_TRUE(service->AcceptInvite("I1"));
  // The accept was made at 0 and is left unanswered. It still stands at 9.9 and ends at exactly
  // 10.
  service->Pump(9.9);
  EXPECT_TRUE(service->GetSnapshot().invite_transition_active);
  service->Pump(10);
  EXPECT_FALSE(service->GetSnapshot().invite_transition_active);
  EXPECT_EQ(service->GetSnapshot().last_notice, "Unable to connect");
  EXPECT_TRUE(Logged("invite transition failed generation=1 reason=timeout"));
}

// Adds a player already seated at seat 1 of room R9, for tests of what happens to a seat
// afterwards.
class SeatedTest : public OnlineServiceTest {
 protected:
  // Goes through a real invitation at a single clock value, so later waits count from t. The
  // ASSERTs leave just this helper, not the calling test.
  void Seat1(double t) {
    SignIn(t);
    Event(ChannelEventKind::Text,
          "{\"ev\":\"invite.received\",\"invite\":{\"id\":\"I1\",\"host\":\"HOST-0001\",\"host_name\":\"Host\"}}");
    service->Pump(t);
    ASSERT_TRUE(service->AcceptInvite("I1"));
    Answer("invite.accept", ",\"code\":\"ok\",\"seat\":1,\"relay_token\":9,\"room\":" + Room());
    service->Pump(t);
    ASSERT_EQ(service->GetSnapshot().own_seat, 1);
  }
  static std::string Room() {
    return RoomJson("R9", 2, {Seat(0, "HOST-0001", "connected"), Seat(1, "AAAA-BBBB", "connected")});
  }
};

TEST_F(SeatedTest, LinkDropResumesSameSeat) {
  Seat1(0);
  service->SendPick(1, 5);
  // Repeating the last pick sends nothing, so one match.pick is counted.
  service->SendPick(1, 5);
  EXPECT_EQ(Count("match.pick"), 1);
  Event(ChannelEventKind::Closed, "dropped");
  service->Pump(1);
  Snapshot snap = service->GetSnapshot();
  // Losing the link does not end the session: the room stays and is marked as interrupted.
  EXPECT_TRUE(snap.link_interrupted);
  EXPECT_EQ(snap.status, ServiceStatus::Connecting);
  ASSERT_TRUE(snap.room);
  // While the link is down the pick cannot go out; it is not counted as sent.
  service->SendPick(2, 5);
  EXPECT_EQ(Count("match.pick"), 1);
  service->Pump(2);
  Event(ChannelEventKind::Opened);
  service->Pump(2);
  // The resume field names the room the service still holds. It answers with match.resume, where
  // room.leave or room.host would give the seat up.
  Answer("hello", ",\"code\":\"ok\",\"friend_code\":\"AAAA-BBBB\",\"resume\":\"R9\"");
  service->Pump(2);
  EXPECT_EQ(Count("match.resume"), 1);
  EXPECT_EQ(Count("room.leave"), 0);
  EXPECT_EQ(Count("room.host"), 0);
  Answer("match.resume", ",\"code\":\"ok\",\"seat\":1,\"relay_token\":9,\"room\":" + Room());
  service->Pump(3);
  snap = service->GetSnapshot();
  EXPECT_FALSE(snap.link_interrupted);
  EXPECT_EQ(snap.own_seat, 1);
  // The generation stays 1 because the resumed seat continues the same session.
  EXPECT_EQ(snap.session_generation, 1);
  EXPECT_TRUE(Logged("online resumed seat=1"));
  // The same pick as before the drop is sent again on the resumed seat.
  service->SendPick(1, 5);
  EXPECT_EQ(Count("match.pick"), 2);
}

TEST_F(SeatedTest, LongDropEndsWithConnectionLost) {
  Seat1(0);
  Event(ChannelEventKind::Closed, "dropped");
  service->Pump(1);
  // Reconnection attempts keep failing.
  for (double t = 2; t < 31; t += 1) {
    Event(ChannelEventKind::Closed, "refused");
    service->Pump(t);
  }
  EXPECT_TRUE(service->GetSnapshot().room);
  service->Pump(31);
  Snapshot snap = service->GetSnapshot();
  EXPECT_FALSE(snap.room);
  EXPECT_EQ(snap.end_reason, "connection_lost");
}

TEST_F(SeatedTest, SwitchingOffSendsLeaveBeforeTheLinkShuts) {
  Seat1(0);
  service->ApplySettings({false, "Ann"});
  ASSERT_EQ(Op(script->sent.back()), "match.leave");
  // Remembered so that the answer below can name exactly this leave; that answer closes the link,
  // the friend event does not.
  int leave_seq = Seq(script->sent.back());
  // The room is gone for the player at once, although the link stays up for the leave.
  EXPECT_FALSE(service->GetSnapshot().room);
  EXPECT_EQ(script->closed, 0);
  // Something else arriving first does not prove the leave went out.
  Event(ChannelEventKind::Text, "{\"ev\":\"friend.offline\",\"player\":\"CCCC-DDDD\"}");
  service->Pump(0.5);
  EXPECT_EQ(script->closed, 0);
  Event(ChannelEventKind::Text, "{\"re\":" + std::to_string(leave_seq) + ",\"code\":\"ok\"}");
  service->Pump(0.6);
  EXPECT_EQ(script->closed, 1);
}

TEST_F(SeatedTest, RetiredLinkClosesAfterTwoSeconds) {
  Seat1(0);
  service->ApplySettings({false, "Ann"});
  // No answer to the leave comes here. The clock last stood at 0, so the link is kept at 1.9 and
  // shut at 2.0.
  service->Pump(1.9);
  EXPECT_EQ(script->closed, 0);
  service->Pump(2.0);
  EXPECT_EQ(script->closed, 1);
  // With online play off the closed link is not dialled again.
  EXPECT_EQ(script->opened, 1);
}

TEST_F(SeatedTest, RoomClosedAndLateAnswers) {
  Seat1(0);
  service->SendPick(1, 2);
  // Taken while the room is still there, so the refusal below answers a request from the session
  // that has ended.
  int pick_seq = LastSeq("match.pick");
  Event(ChannelEventKind::Text, "{\"ev\":\"room.closed\",\"room\":\"R9\",\"reason\":\"host_left\"}");
  service->Pump(1);
  Snapshot snap = service->GetSnapshot();
  EXPECT_FALSE(snap.room);
  EXPECT_EQ(snap.end_reason, "host_left");
  EXPECT_EQ(snap.last_notice, "The host left the race.");
  // A refused pick for the old room is dropped silently.
  Event(ChannelEventKind::Text, "{\"re\":" + std::to_string(pick_seq) + ",\"code\":\"bad_request\"}");
  service->Pump(1);
  EXPECT_FALSE(Logged("online request failed code=bad_request"));
}

TEST_F(SeatedTest, NameChangeWaitsForTheRoom) {
  Seat1(0);
  service->ApplySettings({true, "Bea"});
  // Signing in again would cost the seat, so the new name is held back while the player is in the
  // room.
  service->Pump(5);
  EXPECT_EQ(script->opened, 1);
  service->Leave("menu");
  // Leaving frees the name change: the next pump dials again at the same clock value, with no
  // back-off wait.
  service->Pump(5);
  EXPECT_EQ(script->opened, 2);
  EXPECT_TRUE(Logged("online name changed, signing in again"));
}

TEST_F(OnlineServiceTest, ConnectionTestReportReachesTheSnapshot) {
  std::vector<ConnectionTestRequest> requests;
  int calls = 0;
  // Make() renews the script, then the service is replaced by one that has a test body but no
  // scripted channel.
  auto make = [&](std::function<ConnectionReport(const ConnectionTestRequest&)> body) {
    Make();
    // Rebuild with the scripted test body run on this thread.
    ServiceConfig config;
    config.lobby_address = "ws://127.0.0.1:1";
    config.image_id = "tbx-usa-01234567";
    config.stun_servers = "127.0.0.1:3478";
    config.upnp_enabled = false;
    config.udp_ports = {7200};
    config.identity_provider = TestIdentity;
    config.log_sink = [this](const std::string& line) { log.push_back(line); };
    config.connection_test = std::move(body);
    // Makes the body run inside StartConnectionTest, so the call count can be checked straight
    // after it.
    config.run_inline = true;
    service = std::make_unique<OnlineService>(std::move(config));
  };
  make([&](const ConnectionTestRequest& request) {
    requests.push_back(request);
    ++calls;
    ConnectionReport report;
    report.summary = "Online play is ready.";
    report.lines = {"udp port 7200 ok"};
    return report;
  });
  service->StartConnectionTest();
  EXPECT_EQ(calls, 0);  // online play is off
  Enable();
  service->StartConnectionTest();
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(requests[0].identity.token, kToken);
  EXPECT_EQ(requests[0].name, "Ann");
  EXPECT_EQ(requests[0].udp_ports, std::vector<uint16_t>{7200});
  EXPECT_FALSE(requests[0].upnp_enabled);
  EXPECT_EQ(requests[0].stun_servers, "127.0.0.1:3478");
  // The body has already returned, but its result is taken over by the next Pump; until then the
  // test counts as running.
  EXPECT_TRUE(service->GetSnapshot().test_running);
  service->StartConnectionTest();  // one at a time
  EXPECT_EQ(calls, 1);
  service->Pump(0);
  Snapshot snap = service->GetSnapshot();
  EXPECT_FALSE(snap.test_running);
  EXPECT_EQ(snap.test_serial, 1);
  ASSERT_TRUE(snap.test_report);
  EXPECT_EQ(snap.test_report->summary, "Online play is ready.");
  // The report's lines and its summary are logged separately behind the same prefix.
  EXPECT_TRUE(Logged("online connection test udp port 7200 ok"));
  EXPECT_TRUE(Logged("online connection test Online play is ready."));

  // An exception from the body must not escape. It ends the test with a log line, no report, and a
  // serial still at the new service's 0.
  make([](const ConnectionTestRequest&) -> ConnectionReport { throw std::runtime_error("no memory"); });
  Enable();
  service->StartConnectionTest();
  service->Pump(0);
  snap = service->GetSnapshot();
  EXPECT_FALSE(snap.test_running);
  EXPECT_FALSE(snap.test_report);
  EXPECT_EQ(snap.test_serial, 0);
  EXPECT_TRUE(Logged("online connection test stopped without a report: no memory"));
}

TEST_F(OnlineServiceTest, ConnectionTestOnAWorkerThread) {
  ServiceConfig config;
  config.lobby_address = "ws://127.0.0.1:1";
  config.identity_provider = TestIdentity;
  // run_inline is left unset here, so the body runs on another thread and its result arrives at a
  // time the test cannot fix.
  config.connection_test = [](const ConnectionTestRequest&) {
    ConnectionReport report;
    report.summary = "done";
    return report;
  };
  service = std::make_unique<OnlineService>(std::move(config));
  Enable();
  service->StartConnectionTest();
  // Pumps at most 500 times, 10 ms apart, so about 5 s. The pump has to be in the loop because it
  // is what takes the report over.
  for (int i = 0; i < 500 && service->GetSnapshot().test_running; ++i) {
    service->Pump(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(service->GetSnapshot().test_report);
  EXPECT_EQ(service->GetSnapshot().test_report->summary, "done");
}

// Gives the timing test a suite name of its own, by which gtest filters can pick it or leave it
// out.
class OnlineServiceFloodTimingTest : public OnlineServiceTest {};

// 100,000 status events of as many codes, as a hostile lobby sent them: no
// frame's pump takes longer than 50 ms.
TEST_F(OnlineServiceFloodTimingTest, StatusFloodKeepsEveryPumpShort) {
  SignIn(0);
  for (int i = 0; i < 100000; ++i) Event(ChannelEventKind::Text, StatusEvent(FloodCode(i)));
  double slowest_ms = 0;
  double t = 1;
  // 100,000 texts at 256 a pump need 391 frames, well under the limit of 1,000.
  for (int frame = 0; frame < 1000 && !script->events.empty(); ++frame, t += 1.0 / 60) {
    const auto start = std::chrono::steady_clock::now();
    service->Pump(t);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    // Keeps the worst pump, not the average, because a single long one is a visible stall.
    slowest_ms = std::max(slowest_ms, took.count());
    (void)service->GetSnapshot();  // as the frame's draw does
  }
  EXPECT_TRUE(script->events.empty());
  EXPECT_LT(slowest_ms, 50.0);
  // The friend bound holds under the flood as well: 1,000 of the 100,000 codes are kept.
  EXPECT_EQ(service->GetSnapshot().friends.size(), 1000u);
}

TEST(PeerTableTest, ChoosesPathsOnHostAndGuest) {
  struct Row {
    int own_seat;
    bool relay_usable;
    bool direct_ok;
    bool punch_failed;
    bool probing_expired;
    TransportKind host_transport;
    PathState expected;
    bool announce;
  } rows[] = {
      {0, true, true, false, false, TransportKind::None, PathState::Direct, true},
      {0, true, false, false, false, TransportKind::None, PathState::Probing, false},
      {0, true, false, false, true, TransportKind::None, PathState::Relay, true},
      {0, false, false, true, false, TransportKind::None, PathState::Failed, false},
      {0, false, false, false, true, TransportKind::None, PathState::Probing, false},
      {1, true, false, false, false, TransportKind::Relay, PathState::Relay, false},
      {1, true, true, false, false, TransportKind::Direct, PathState::Direct, false},
      {1, true, false, true, false, TransportKind::Direct, PathState::Failed, false},
      {1, true, true, false, false, TransportKind::None, PathState::Probing, false},
      {1, false, false, false, false, TransportKind::Relay, PathState::Failed, false},
      {1, false, true, false, false, TransportKind::None, PathState::Direct, false},
  };
  for (const Row& row : rows) {
    PeerTable table;
    table.room = "R";
    table.own_seat = row.own_seat;
    table.relay_usable = row.relay_usable;
    // A host's peer sits at another seat, here 2; a guest's peer is the host at 0.
    PeerState& peer = table.For(row.own_seat == 0 ? 2 : 0);
    peer.connected = true;
    peer.path = PathState::Probing;
    // The paths are chosen at time 10, so a deadline of 5 has passed and one of 50 has not.
    peer.deadline = row.probing_expired ? 5 : 50;
    peer.direct_ok = row.direct_ok;
    peer.punch_failed = row.punch_failed;
    peer.host_transport = row.host_transport;
    std::vector<PathChoice> choices = table.ChoosePaths(10);
    EXPECT_EQ(table.peers[0].path, row.expected)
        << "row own_seat=" << row.own_seat << " expected " << PathStateName(row.expected);
    // A choice is reported just when the path leaves Probing, so a row that keeps probing must
    // give none.
    if (row.expected != PathState::Probing) {
      ASSERT_EQ(choices.size(), 1u);
      EXPECT_EQ(choices[0].announce, row.announce);
    } else {
      EXPECT_TRUE(choices.empty());
    }
  }
}

TEST(PeerTableTest, MergesKeepTheStarAndResetOnMove) {
  PeerTable table;
  table.room = "R";
  table.own_seat = 1;
  auto connected = [](int32_t seat, const char* player, const char* name) {
    SeatView view;
    view.seat = seat;
    view.player = player;
    view.name = name;
    view.state = SeatState::Connected;
    return view;
  };
  // Seen from seat 1 just the host becomes a peer: the player's own seat and the other guest at
  // seat 2 are left out, as guests link to the host alone.
  table.MergeRoom({connected(0, "H", "Host"), connected(1, "ME", "Me"), connected(2, "X", "Other")});
  ASSERT_EQ(table.peers.size(), 1u);
  EXPECT_EQ(table.peers[0].seat, 0);
  PeerInfo info;
  info.room = "R";
  info.seat = 0;
  info.ip = "127.0.0.1";
  info.port = 7101;
  table.MergePeer(info);
  // Set by hand to stand for a path already found, so that the reset below can be seen.
  table.peers[0].path = PathState::Direct;
  // The peer's port changes from 7101 to 7102, so the path found for the old endpoint no longer
  // counts and goes back to Pending.
  info.port = 7102;
  table.MergePeer(info);
  EXPECT_EQ(table.peers[0].path, PathState::Pending);
  // An event for another room is ignored: the port stays 7102 and does not become 9.
  info.room = "other";
  info.port = 9;
  table.MergePeer(info);
  EXPECT_EQ(table.peers[0].peer.port, 7102);
}

}  // namespace
}  // namespace tbx::online

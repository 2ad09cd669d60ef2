// tbx-lobby as a process on loopback, driven by WebSocket clients.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "lobby_harness.h"

namespace tbx::lobby::test {
namespace {

// Runs the real lobby process with chosen switches, signs players in over WebSocket and checks
// both the answers to their requests and the events pushed to the others. Request gives the answer
// to one operation, with its result in "code"; pushes are picked out by event name through
// IsEvent, and RoomUpdateWhere builds on it to wait for a room in a given state. Tests on the room
// fixture must call Start first, which launches the process and seats a host and a guest. IsEvent
// checks for an object before value(), which throws on any other kind of Json.
bool IsEvent(const Json& j, const char* name) { return j.is_object() && j.value("ev", "") == name; }

// Takes the room object itself, not the event around it. Gives 1 for "connected", 2 for
// "reconnecting" and 0 for any other state, "empty" among them. The view is const, so its keys and
// the seat index must exist: indexing does not add them.
int SeatState(const Json& view, int seat, std::string* player = nullptr) {
  const Json& s = view["seats"][seat];
  if (player) *player = s["player"];
  std::string state = s["state"];
  return state == "connected" ? 1 : state == "reconnecting" ? 2 : 0;
}

// Room views the service pushes until one satisfies pred.
std::optional<Json> RoomUpdateWhere(Player& p, const std::function<bool(const Json&)>& pred,
                                    std::chrono::milliseconds timeout = 5s) {
  // The event name is tested first, so pred only runs on messages that carry a room. pred sees
  // that room alone, but the result is the whole event, which is why callers read (*view)["room"].
  return p.link.TakeJson([&](const Json& j) { return IsEvent(j, "room.updated") && pred(j["room"]); }, timeout);
}

// Walks one room through its whole life in order: friendship, hosting, invitation, endpoints,
// relay, race and reopening. Later steps use the seats, tokens and counters left by earlier ones,
// so a step put in between can change what the later checks expect.
TEST(LobbyFlowIntegrationTest, FriendsHostInviteSeatPeersAndRelay) {
  // The relay counters near the end are read through lobby.Admin, which the process serves only
  // with --test-admin.
  LobbyProcess lobby({"--db", ":memory:", "--test-admin"});
  ASSERT_TRUE(lobby.running());
  EXPECT_EQ(lobby.first_line(), "listening on 127.0.0.1:" + std::to_string(lobby.port()));

  HttpAnswer health = HttpGet(lobby.port(), "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"service":"tbx-lobby","protocol":1})");

  // The space and the exclamation mark are there to be removed: the room view below must show
  // "HostAnn".
  Player host("Host Ann!"), guest("Guest");
  ASSERT_TRUE(host.Connect(lobby.port()));
  ASSERT_TRUE(guest.Connect(lobby.port()));
  Json hello = host.Hello();
  ASSERT_EQ(hello["code"], "ok") << hello;
  EXPECT_EQ(hello["friend_code"], host.code);
  EXPECT_EQ(hello["resume"], "");
  EXPECT_TRUE(hello["time"].is_number_integer());
  const Json& caps = hello["capabilities"];
  EXPECT_EQ(caps["protocol_version"], 1);
  EXPECT_EQ(caps["relay_supported"], true);
  EXPECT_EQ(caps["relay_max_payload"], 1472);
  EXPECT_EQ(caps["min_players"], 2);
  EXPECT_EQ(caps["max_players"], 4);
  ASSERT_EQ(guest.Hello()["code"], "ok");

  // Friends: request, accept.
  ASSERT_NO_FATAL_FAILURE(MakeFriends(host, guest));
  Json list = host.Request("friends.list");
  ASSERT_EQ(list["code"], "ok");
  ASSERT_EQ(list["friends"].size(), 1u);
  EXPECT_EQ(list["friends"][0]["player"], guest.code);
  EXPECT_EQ(list["friends"][0]["name"], "Guest");
  EXPECT_EQ(list["friends"][0]["online"], true);
  EXPECT_EQ(list["friends"][0]["state"], "online");
  EXPECT_EQ(list["friends"][0]["compatible"], true);
  // Accepting must also clear the request itself, so neither list may still hold it on the guest's
  // side.
  Json requests = guest.Request("friends.requests");
  EXPECT_EQ(requests["incoming"], Json::array());
  EXPECT_EQ(requests["outgoing"], Json::array());

  // Host a room.
  Json hosted = host.Request("room.host", {{"capacity", 4}, {"rules", {{"laps", 3}, {"cc", 150}}}});
  ASSERT_EQ(hosted["code"], "ok") << hosted;
  // view refers into hosted, so hosted must not be assigned again while view is in use.
  const Json& view = hosted["room"];
  std::string room = view["room"];
  EXPECT_GE(room.size(), 32u);  // at least 128 random bits in hex
  EXPECT_EQ(view["host"], host.code);
  EXPECT_EQ(view["host_name"], "HostAnn");  // sanitised
  EXPECT_EQ(view["capacity"], 4);
  EXPECT_EQ(view["players"], 1);
  EXPECT_EQ(view["state"], "open");
  EXPECT_EQ(view["rules"], Json({{"cc", 150}, {"laps", 3}}));
  ASSERT_EQ(view["seats"].size(), 4u);
  // Empty seats are listed too and a seat's number equals its place in the array. SeatState and
  // the seats[1] lookups below rely on that.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(view["seats"][i]["seat"], i);
  EXPECT_EQ(hosted["seat"], 0);
  uint32_t host_token = hosted["relay_token"];
  EXPECT_NE(host_token, 0u);
  // The client sends room.host again every minute: the same room comes back.
  EXPECT_EQ(host.Request("room.host", {{"capacity", 4}})["room"]["room"], room);
  // friend.status tells the guest that the host is hosting.
  EXPECT_TRUE(guest.link.Sees(
      [](const Json& j) { return IsEvent(j, "friend.status") && j["friend"]["state"] == "hosting"; }, 3s));

  // Invite; the guest accepts and is seated.
  Json sent = host.Request("invite.send", {{"player", guest.code}});
  ASSERT_EQ(sent["code"], "ok") << sent;
  auto received = guest.Event("invite.received");
  ASSERT_TRUE(received);
  const Json& invite = (*received)["invite"];
  // The host's answer and the guest's event carry the same id, so either side can tell which
  // invitation a later invite.ended is about.
  EXPECT_EQ(invite["id"], sent["invite"]);
  EXPECT_EQ(invite["host"], host.code);
  EXPECT_EQ(invite["players"], 1);
  EXPECT_EQ(invite["capacity"], 4);
  EXPECT_EQ(invite["image"], "tbx-usa-0123abcd");
  EXPECT_FALSE(invite.contains("room"));  // room ids go to members only
  Json accepted = guest.Request("invite.accept", {{"invite", invite["id"]}});
  ASSERT_EQ(accepted["code"], "ok") << accepted;
  EXPECT_EQ(accepted["seat"], 1);
  uint32_t guest_token = accepted["relay_token"];
  EXPECT_NE(guest_token, 0u);
  // The tokens have to differ, or the frame below that carries the host's token over the guest's
  // link would be a valid one.
  EXPECT_NE(guest_token, host_token);
  EXPECT_EQ(accepted["room"]["players"], 2);
  std::string seated;
  EXPECT_EQ(SeatState(accepted["room"], 1, &seated), 1);
  EXPECT_EQ(seated, guest.code);
  auto ended = host.Event("invite.ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["reason"], "accepted");
  // Taking the seat must also reach the host as a pushed view, since only the guest had the answer
  // to invite.accept.
  auto host_view = RoomUpdateWhere(host, [](const Json& r) { return r["players"] == 2; });
  ASSERT_TRUE(host_view);

  // Endpoints: each side gets match.peer about the other.
  Json ep = host.Request("match.endpoint", {{"room", room},
                                            {"port", 7101},
                                            {"lan", {"192.168.1.5"}},
                                            {"candidates", {{{"ip", "192.168.1.5"}, {"port", 7101}, {"kind", "host"}}}},
                                            {"relay", true}});
  ASSERT_EQ(ep["code"], "ok");
  auto guest_peer = guest.Event("match.peer");
  ASSERT_TRUE(guest_peer) << "a seated guest learns the host's endpoint";
  EXPECT_EQ((*guest_peer)["seat"], 0);
  EXPECT_EQ((*guest_peer)["port"], 7101);
  EXPECT_EQ((*guest_peer)["ip"], "127.0.0.1");
  EXPECT_EQ((*guest_peer)["relay"], true);
  ASSERT_EQ(guest.Request("match.endpoint", {{"room", room},
                                             {"port", 7102},
                                             {"lan", Json::array()},
                                             {"candidates", Json::array()},
                                             {"relay", true}})["code"],
            "ok");
  auto host_peer = host.Event("match.peer");
  ASSERT_TRUE(host_peer);
  // The guest gave port 7102 and no addresses, and the host learns it under seat 1 with the
  // guest's friend code.
  EXPECT_EQ((*host_peer)["seat"], 1);
  EXPECT_EQ((*host_peer)["player"], guest.code);
  EXPECT_EQ((*host_peer)["port"], 7102);
  EXPECT_EQ((*host_peer)["same_network"], true);
  EXPECT_TRUE(guest.Event("match.peer"));  // pushed again once both ends are known

  // Relay: guest -> host, the seat byte becomes the sender's seat, the session the receiver's token.
  std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  ASSERT_TRUE(guest.link.SendBinary(Frame(guest_token, 7, 0, payload)));
  auto at_host = host.link.Binary();
  ASSERT_TRUE(at_host);
  // Sent as (guest_token, 7, seat 0), received as (host_token, 7, seat 1): the number 7 and the
  // five payload bytes pass unchanged.
  EXPECT_EQ(*at_host, Frame(host_token, 7, 1, payload));
  // The other way round the host addresses seat 1, and the guest sees seat 0 as the sender under
  // its own token.
  ASSERT_TRUE(host.link.SendBinary(Frame(host_token, 9, 1, payload)));
  auto at_guest = guest.link.Binary();
  ASSERT_TRUE(at_guest);
  EXPECT_EQ(*at_guest, Frame(guest_token, 9, 0, payload));

  // Frames that break the rules are dropped and counted.
  std::vector<std::vector<uint8_t>> bad = {
      Frame(host_token, 1, 0, payload),     // the host's token from the guest's link
      Frame(guest_token, 1, 1, payload),    // to its own seat
      Frame(guest_token, 1, 2, payload),    // a guest to another guest's seat (empty anyway)
      Frame(guest_token, 1, 255, payload),  // the format allows 255, the relay never
      {'T', 'B', 1, 1, 0, 0},               // short
  };
  // A complete frame with one byte added at the end, so its size no longer fits. It brings the
  // list to six bad frames.
  auto wrong_length = Frame(guest_token, 1, 0, payload);
  wrong_length.push_back(0);
  bad.push_back(wrong_length);
  for (const auto& f : bad) ASSERT_TRUE(guest.link.SendBinary(f));
  // Besides showing that nothing gets through, the wait gives the service time to work through the
  // bad frames before the counters are read.
  EXPECT_FALSE(host.link.Binary(300ms));
  Json state = lobby.Admin({{"cmd", "state"}});
  // Two frames were relayed, numbers 7 and 9. The six bad ones must count as dropped only, so any
  // valid frame added above changes this figure.
  EXPECT_EQ(state["counters"]["frames_relayed"], 2);
  EXPECT_EQ(state["counters"]["frames_dropped"], bad.size());

  // Ready, pick and transport reach the room views; the guest hears the host's transport.
  ASSERT_EQ(guest.Request("match.ready", {{"room", room}, {"ready", true}})["code"], "ok");
  EXPECT_TRUE(RoomUpdateWhere(host, [](const Json& r) { return r["seats"][1]["ready"] == true; }));
  ASSERT_EQ(guest.Request("match.pick", {{"room", room}, {"pick", 1}, {"character", 11}})["code"], "ok");
  EXPECT_TRUE(RoomUpdateWhere(host, [](const Json& r) { return r["seats"][1]["character"] == 11; }));
  // The guest may not report a transport even for its own seat; the same request is taken from the
  // host right after.
  EXPECT_EQ(guest.Request("match.transport", {{"room", room}, {"seat", 1}, {"transport", "relay"}})["code"],
            "not_host");
  ASSERT_EQ(host.Request("match.transport", {{"room", room}, {"seat", 1}, {"transport", "relay"}})["code"], "ok");
  auto transport = guest.Event("match.transport");
  ASSERT_TRUE(transport);
  // The host's request named the guest's seat 1, but the guest is told seat 0: from its side the
  // transport is the one to the host.
  EXPECT_EQ((*transport)["seat"], 0);
  EXPECT_EQ((*transport)["transport"], "relay");

  // Host-only operations check the host.
  EXPECT_EQ(guest.Request("room.update", {{"room", room}, {"rules", Json::object()}})["code"], "not_host");
  EXPECT_EQ(guest.Request("room.start", {{"room", room}})["code"], "not_host");
  Json started = host.Request("room.start", {{"room", room}});
  ASSERT_EQ(started["code"], "ok");
  EXPECT_EQ(started["room"]["state"], "racing");
  EXPECT_TRUE(RoomUpdateWhere(guest, [](const Json& r) { return r["state"] == "racing"; }));
  EXPECT_EQ(host.Request("race.start", {{"room", room}, {"race", 1}, {"competition", "cup"}, {"players", 2}})["code"],
            "ok");
  Json reopened = host.Request("room.reopen", {{"room", room}, {"rules", {{"laps", 5}}}});
  ASSERT_EQ(reopened["code"], "ok");
  EXPECT_EQ(reopened["room"]["state"], "open");
  // The guest picked 1 and set itself ready before the race. Reopening resets the first and leaves
  // the second, so both must have been set for these two checks to mean anything.
  EXPECT_EQ(reopened["room"]["seats"][1]["pick"], 0);      // picks are cleared
  EXPECT_EQ(reopened["room"]["seats"][1]["ready"], true);  // ready is kept

  // A room id that is not the sender's is refused; a stranger never learns it.
  Player stranger("Stranger");
  ASSERT_TRUE(stranger.Connect(lobby.port()));
  ASSERT_EQ(stranger.Hello()["code"], "ok");
  // The room exists, yet the stranger gets not_found and not not_host, so the answer does not tell
  // that the id is a real one.
  EXPECT_EQ(stranger.Request("room.leave", {{"room", room}})["code"], "not_found");
  EXPECT_EQ(stranger.Request("match.resume", {{"room", room}})["code"], "not_found");
  // The token is right, but it belongs to the guest's seat and this link does not hold that seat,
  // so knowing a token is not enough to send.
  ASSERT_TRUE(stranger.link.SendBinary(Frame(guest_token, 1, 0, payload)));
  EXPECT_FALSE(host.link.Binary(200ms));
}

// Bursts of frames from several rooms cross the service's I/O threads; every frame arrives whole, once and
// in order, beside texts, a long text and control frames on the same links.
TEST(LobbyRelayIntegrationTest, BurstsArriveWholeAndInOrderAcrossIoThreads) {
  // Three pairs on four I/O threads, so that sender and receiver can be served by different
  // threads. The test control is needed for the long text and for the final count.
  LobbyProcess lobby({"--db", ":memory:", "--test-admin", "--io-threads", "4"});
  ASSERT_TRUE(lobby.running());
  std::vector<SeatedPair> pairs(3);
  for (auto& pair : pairs) ASSERT_NO_FATAL_FAILURE(SeatPair(lobby.port(), &pair));
  constexpr uint32_t kFrames = 300;
  auto payload_of = [](uint32_t i) {  // 1 to 1472 bytes: short and two-byte frame lengths both
    // Frame 1 has 98 bytes, frame 15 has 1456 and frame 16 wraps round to 81. The fill byte is the
    // low byte of i, so a payload swapped with a neighbour's shows in both size and content.
    return std::vector<uint8_t>(1 + (i * 97) % 1472, static_cast<uint8_t>(i));
  };
  std::string long_text(60000, 'x');
  // Everything is sent before anything is read, so the service has to hold bursts for receivers
  // while frames run both ways in three rooms.
  for (uint32_t i = 1; i <= kFrames; ++i) {
    for (auto& pair : pairs) {
      ASSERT_TRUE(pair.guest->link.SendBinary(Frame(pair.guest_token, i, 0, payload_of(i))));
      ASSERT_TRUE(
          pair.host->link.SendBinary(Frame(pair.host_token, i, static_cast<uint8_t>(pair.guest_seat), payload_of(i))));
    }
    // Halfway, after frame 150, a text, a WebSocket ping and a 60,000-byte text go in between
    // frames still on their way, where a mix-up of partial writes would show.
    if (i == kFrames / 2) {
      ASSERT_TRUE(pairs[0].guest->link.SendText("ping"));
      ASSERT_TRUE(pairs[1].host->link.SendPing());
      ASSERT_EQ(lobby.Admin({{"cmd", "send"}, {"player", pairs[2].host->code}, {"text", long_text}})["code"], "ok");
    }
  }
  for (auto& pair : pairs) {
    for (uint32_t i = 1; i <= kFrames; ++i) {
      // Reading strictly from frame 1 to 300 and comparing whole frames catches loss, repetition
      // and reordering at once; the number in the message is the first frame that is off.
      auto at_host = pair.host->link.Binary();
      ASSERT_TRUE(at_host) << "frame " << i;
      ASSERT_EQ(*at_host, Frame(pair.host_token, i, static_cast<uint8_t>(pair.guest_seat), payload_of(i)))
          << "frame " << i;
      auto at_guest = pair.guest->link.Binary();
      ASSERT_TRUE(at_guest) << "frame " << i;
      ASSERT_EQ(*at_guest, Frame(pair.guest_token, i, 0, payload_of(i))) << "frame " << i;
    }
    // All 300 were taken above, so another binary message here would be a duplicate or a frame
    // from another room.
    EXPECT_FALSE(pair.host->link.Binary(50ms));
  }
  // The texts are looked for only now, after the frames. This relies on Binary() leaving text
  // messages for later calls to take.
  EXPECT_TRUE(pairs[0].guest->link.Take([](const Message& m) { return !m.binary && m.data == "pong"; }));
  EXPECT_TRUE(pairs[1].host->link.PongsSeen(1));
  EXPECT_TRUE(pairs[2].host->link.Take([&](const Message& m) { return !m.binary && m.data == long_text; }));
  // Two directions, 300 frames and three pairs make 1,800.
  EXPECT_EQ(lobby.Admin({{"cmd", "state"}})["counters"]["frames_relayed"], 2 * kFrames * pairs.size());
  // A zero wait looks only at what has already arrived: the burst must not have made the service
  // close the relay.
  EXPECT_FALSE(pairs[0].host->link.Event("relay.closed", 0ms));
}

// Gives a test its own lobby process with a host and a guest already seated in one room. The
// process is not started in SetUp, because tests pass their own time limits through Start.
class LobbyRoomIntegrationTest : public ::testing::Test {
 protected:
  // Call it once at the start of a test, inside ASSERT_NO_FATAL_FAILURE: a failed ASSERT only
  // returns from Start, and the test would go on without a lobby or a seated pair. Extra switches
  // go after the common ones.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--db", ":memory:", "--test-admin"};
    args.insert(args.end(), extra.begin(), extra.end());
    lobby_ = std::make_unique<LobbyProcess>(args);
    ASSERT_TRUE(lobby_->running());
    ASSERT_NO_FATAL_FAILURE(SeatPair(lobby_->port(), &pair_));
  }
  // Null until Start has run. Declared before pair_, so it is destroyed after it: the players go
  // first, while the process still runs.
  std::unique_ptr<LobbyProcess> lobby_;
  SeatedPair pair_;
};

TEST_F(LobbyRoomIntegrationTest, GuestLeavingFreesTheSeat) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(pair_.guest->Request("room.leave", {{"room", pair_.room}})["code"], "ok");
  auto view = RoomUpdateWhere(*pair_.host, [](const Json& r) { return r["players"] == 1; });
  ASSERT_TRUE(view);
  // The seat stays in the view after the guest has gone, as an entry with no player, so the seat
  // count does not change.
  EXPECT_EQ(SeatState((*view)["room"], 1), 0);
  EXPECT_EQ((*view)["room"]["seats"][1]["player"], "");
  // The freed guest may be invited again.
  Json sent = pair_.host->Request("invite.send", {{"player", pair_.guest->code}});
  EXPECT_EQ(sent["code"], "ok") << sent;
}

TEST_F(LobbyRoomIntegrationTest, LostGuestIsHeldThenFreed) {
  ASSERT_NO_FATAL_FAILURE(Start({"--grace", "0.5"}));
  // Abort drops the link without a room.leave, which is what makes the service hold the seat for
  // the grace and not free it at once.
  pair_.guest->link.Abort();
  auto held = RoomUpdateWhere(*pair_.host, [](const Json& r) { return r["seats"][1]["state"] == "reconnecting"; });
  ASSERT_TRUE(held);
  // A held seat still counts as a player, so the room shows 2 until the half second of grace is
  // over and 1 after that.
  EXPECT_EQ((*held)["room"]["players"], 2);
  auto freed = RoomUpdateWhere(*pair_.host, [](const Json& r) { return r["seats"][1]["state"] == "empty"; });
  ASSERT_TRUE(freed);
  EXPECT_EQ((*freed)["room"]["players"], 1);
}

TEST_F(LobbyRoomIntegrationTest, SilentGuestTimesOutAndIsFreed) {
  // The guest is dropped after about 1 s of silence and its seat freed 0.2 s later, well within
  // the 8 s the loop below allows.
  ASSERT_NO_FATAL_FAILURE(Start({"--grace", "0.2", "--idle-timeout", "1"}));
  // The host keeps its link alive; the guest says nothing.
  auto deadline = std::chrono::steady_clock::now() + 8s;
  bool freed = false;
  // Each pass sends a ping for the host and then waits 300 ms at most, so the host stays well
  // under the idle timeout of 1 s while only the guest falls silent.
  while (!freed && std::chrono::steady_clock::now() < deadline) {
    pair_.host->link.SendText("ping");
    freed = RoomUpdateWhere(
                *pair_.host, [](const Json& r) { return r["seats"][1]["state"] == "empty"; }, 300ms)
                .has_value();
  }
  EXPECT_TRUE(freed);
  // No message can satisfy this predicate, so the call ends only when the link does or after 2 s.
  // That gives the close time to arrive before closed() is checked.
  EXPECT_TRUE(pair_.guest->link.Take([](const Message&) { return false; }, 2s) == std::nullopt);
  EXPECT_TRUE(pair_.guest->link.closed());
}

TEST_F(LobbyRoomIntegrationTest, LostGuestResumesItsSeat) {
  // The long grace keeps the seat held however slowly the new link is made.
  ASSERT_NO_FATAL_FAILURE(Start({"--grace", "30"}));
  pair_.guest->link.Abort();
  ASSERT_TRUE(RoomUpdateWhere(*pair_.host, [](const Json& r) { return r["seats"][1]["state"] == "reconnecting"; }));
  // The token is the player's identity, so a new Player with the same one is the same guest on
  // another link.
  Player again("Guest", pair_.guest->token);
  ASSERT_TRUE(again.Connect(lobby_->port()));
  Json hello = again.Hello();
  ASSERT_EQ(hello["code"], "ok");
  // The sign-in answer names the room whose seat is held, which is how a client that lost its
  // state knows what to resume.
  EXPECT_EQ(hello["resume"], pair_.room);
  Json resumed = again.Request("match.resume", {{"room", pair_.room}});
  ASSERT_EQ(resumed["code"], "ok") << resumed;
  EXPECT_EQ(resumed["seat"], pair_.guest_seat);
  // The seat keeps its token through a resume, so neither side has to learn a new one.
  EXPECT_EQ(resumed["relay_token"], pair_.guest_token);
  ASSERT_TRUE(RoomUpdateWhere(*pair_.host, [](const Json& r) { return r["seats"][1]["state"] == "connected"; }));
  // Frames flow on the new link.
  ASSERT_TRUE(again.link.SendBinary(Frame(pair_.guest_token, 1, 0, {9})));
  auto frame = pair_.host->link.Binary();
  ASSERT_TRUE(frame);
  // Byte 12 of a frame is the seat byte. The guest sent 0 there, the host's seat, and the relay
  // put the sender's seat in its place.
  EXPECT_EQ((*frame)[12], pair_.guest_seat);
}

TEST_F(LobbyRoomIntegrationTest, HostLeavingClosesTheRoomForTheGuest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(pair_.host->Request("room.leave", {{"room", pair_.room}})["code"], "ok");
  auto closed = pair_.guest->Event("room.closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["room"], pair_.room);
  EXPECT_EQ((*closed)["reason"], "host_left");
  // Once the room has closed, its id is unknown even to someone who was seated in it a moment ago.
  EXPECT_EQ(pair_.guest->Request("match.ready", {{"room", pair_.room}, {"ready", true}})["code"], "not_found");
}

TEST_F(LobbyRoomIntegrationTest, LostHostClosesTheRoomAfterTheGrace) {
  ASSERT_NO_FATAL_FAILURE(Start({"--grace", "0.3"}));
  pair_.host->link.Abort();
  auto closed = pair_.guest->Event("room.closed");
  ASSERT_TRUE(closed);
  // The reason tells the two endings apart: "disconnect" when the host's grace runs out,
  // "host_left" when it leaves by itself.
  EXPECT_EQ((*closed)["reason"], "disconnect");
}

TEST_F(LobbyRoomIntegrationTest, InvitationErrorsAndExpiry) {
  // All invitations in this test live 0.4 s, so the later steps that decline or cancel one must
  // follow its sending without delay, or it ends as expired instead.
  ASSERT_NO_FATAL_FAILURE(Start({"--invite-ttl", "0.4"}));
  Player& host = *pair_.host;
  Player stranger("Stranger"), third("Third");
  ASSERT_TRUE(stranger.Connect(lobby_->port()));
  ASSERT_TRUE(third.Connect(lobby_->port()));
  ASSERT_EQ(stranger.Hello()["code"], "ok");
  // The stranger is signed in, so the refusal is about the missing friendship and not about being
  // offline.
  EXPECT_EQ(host.Request("invite.send", {{"player", stranger.code}})["code"], "not_friends");
  EXPECT_EQ(host.Request("invite.send", {{"player", pair_.guest->code}})["code"], "busy");           // already seated
  EXPECT_EQ(pair_.guest->Request("invite.send", {{"player", host.code}})["code"], "room_not_open");  // not the host
  ASSERT_EQ(third.Hello()["code"], "ok");
  ASSERT_NO_FATAL_FAILURE(MakeFriends(host, third));
  Json sent = host.Request("invite.send", {{"player", third.code}});
  ASSERT_EQ(sent["code"], "ok");
  auto received = third.Event("invite.received");
  ASSERT_TRUE(received);
  auto ended_third = third.Event("invite.ended");
  ASSERT_TRUE(ended_third);
  EXPECT_EQ((*ended_third)["reason"], "expired");
  EXPECT_FALSE(ended_third->contains("room")) << "room ids go to members only";
  // Matching on the reason as well passes over an invite.ended that came for another cause.
  auto ended_host =
      host.link.TakeJson([](const Json& j) { return IsEvent(j, "invite.ended") && j["reason"] == "expired"; });
  ASSERT_TRUE(ended_host);
  // The host is a member and gets the room id with the event; the invitee's copy of the same event
  // must leave it out.
  EXPECT_EQ((*ended_host)["room"], pair_.room);
  // An invitation that has run out is gone, so accepting it late gives not_found and no seat.
  EXPECT_EQ(third.Request("invite.accept", {{"invite", (*received)["invite"]["id"]}})["code"], "not_found");

  // Declined: the host hears it.
  sent = host.Request("invite.send", {{"player", third.code}});
  ASSERT_EQ(sent["code"], "ok");
  received = third.Event("invite.received");
  ASSERT_TRUE(received);
  ASSERT_EQ(third.Request("invite.decline", {{"invite", (*received)["invite"]["id"]}})["code"], "ok");
  EXPECT_TRUE(
      host.link.Sees([](const Json& j) { return IsEvent(j, "invite.ended") && j["reason"] == "declined"; }, 3s));

  // A room that closes cancels its invitations.
  sent = host.Request("invite.send", {{"player", third.code}});
  ASSERT_EQ(sent["code"], "ok");
  ASSERT_TRUE(third.Event("invite.received"));
  ASSERT_EQ(host.Request("room.leave", {{"room", pair_.room}})["code"], "ok");
  // Leaving closes the host's room. The invitee has to hear "cancelled", so the room must close
  // before the 0.4 s are over.
  auto cancelled =
      third.link.TakeJson([](const Json& j) { return IsEvent(j, "invite.ended") && j["reason"] == "cancelled"; }, 3s);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->contains("room"));
}

TEST_F(LobbyRoomIntegrationTest, StartNeedsPlayersAndVersionMustMatch) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Player solo("Solo"), other("Other");
  ASSERT_TRUE(solo.Connect(lobby_->port()));
  ASSERT_TRUE(other.Connect(lobby_->port()));
  ASSERT_EQ(solo.Hello()["code"], "ok");
  // The other players sign in with the harness's usual image; this one differs, which is what the
  // accept below is refused for.
  ASSERT_EQ(other.Hello({{"image", "tbx-usa-ffffffff"}})["code"], "ok");
  ASSERT_NO_FATAL_FAILURE(MakeFriends(solo, other));
  Json hosted = solo.Request("room.host", {{"capacity", 2}});
  ASSERT_EQ(hosted["code"], "ok");
  std::string room = hosted["room"]["room"];
  EXPECT_EQ(hosted["room"]["seats"].size(), 2u);
  // The host alone is one player, below the minimum of 2 given in the capabilities.
  EXPECT_EQ(solo.Request("room.start", {{"room", room}})["code"], "need_players");
  // Sending succeeds although the images differ: the mismatch is found only when the invitation is
  // accepted.
  ASSERT_EQ(solo.Request("invite.send", {{"player", other.code}})["code"], "ok");
  auto received = other.Event("invite.received");
  ASSERT_TRUE(received);
  EXPECT_EQ(other.Request("invite.accept", {{"invite", (*received)["invite"]["id"]}})["code"], "version_mismatch");
  // A capacity of 9 is above the maximum of 4, but it is not looked at here, because the room
  // already open is given back as it is.
  EXPECT_EQ(solo.Request("room.host", {{"capacity", 9}})["code"], "ok");            // the open room comes back
  EXPECT_EQ(pair_.guest->Request("room.host", {{"capacity", 4}})["code"], "busy");  // seated elsewhere
}

// The client sends room.host again every minute while its host waits: that is the room in use.
TEST(LobbyRoomTimingTest, HostResendingRoomHostKeepsItsRoom) {
  // Rooms expire after 3 s without use and the loop below runs for 5 s, so a room.host that did
  // not count as use would show up as a new room id.
  LobbyProcess lobby({"--db", ":memory:", "--room-idle", "3"});
  ASSERT_TRUE(lobby.running());
  Player host("Host");
  ASSERT_TRUE(host.Connect(lobby.port()));
  ASSERT_EQ(host.Hello()["code"], "ok");
  Json hosted = host.Request("room.host", {{"capacity", 4}});
  ASSERT_EQ(hosted["code"], "ok");
  std::string room = hosted["room"]["room"];
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(1s);
    Json again = host.Request("room.host", {{"capacity", 4}});
    ASSERT_EQ(again["code"], "ok");
    ASSERT_EQ(again["room"]["room"], room) << "a new room: the first one expired";
  }
  // No wait is needed: a close would already have arrived during the loop.
  EXPECT_FALSE(host.link.Sees([](const Json& j) { return IsEvent(j, "room.closed"); }, 0ms));
}

// Removing a friend, either way round, ends the invitations between the two; others stay.
TEST(LobbyInviteIntegrationTest, RemovingAFriendCancelsTheInvitationsBetweenThem) {
  LobbyProcess lobby({"--db", ":memory:"});
  ASSERT_TRUE(lobby.running());
  // Both rounds use one process but new players, so the second starts without friendships or
  // invitations left from the first.
  for (bool host_removes : {true, false}) {
    SCOPED_TRACE(host_removes ? "the host removes" : "the invitee removes");
    Player host("Host"), guest("Guest"), third("Third");
    for (Player* p : {&host, &guest, &third}) {
      ASSERT_TRUE(p->Connect(lobby.port()));
      ASSERT_EQ(p->Hello()["code"], "ok");
    }
    ASSERT_NO_FATAL_FAILURE(MakeFriends(host, guest));
    ASSERT_NO_FATAL_FAILURE(MakeFriends(host, third));
    Json hosted = host.Request("room.host", {{"capacity", 4}});
    ASSERT_EQ(hosted["code"], "ok");
    std::string room = hosted["room"]["room"];
    std::string to_guest = host.Request("invite.send", {{"player", guest.code}})["invite"];
    // The second invitation is the control: it comes from the same host and room and must outlive
    // the end of the other friendship.
    std::string to_third = host.Request("invite.send", {{"player", third.code}})["invite"];
    ASSERT_TRUE(guest.Event("invite.received"));
    ASSERT_TRUE(third.Event("invite.received"));

    // Whoever removes the other, the checks below stay the same: both guest and host hear of the
    // cancelled invitation, and only the host is given the room.
    Player& remover = host_removes ? host : guest;
    Player& removed = host_removes ? guest : host;
    ASSERT_EQ(remover.Request("friends.remove", {{"player", removed.code}})["code"], "ok");
    auto at_guest = guest.Event("invite.ended");
    ASSERT_TRUE(at_guest);
    EXPECT_EQ((*at_guest)["invite"], to_guest);
    EXPECT_EQ((*at_guest)["reason"], "cancelled");
    EXPECT_FALSE(at_guest->contains("room")) << "room ids go to members only";
    auto at_host = host.Event("invite.ended");
    ASSERT_TRUE(at_host);
    EXPECT_EQ((*at_host)["invite"], to_guest);
    EXPECT_EQ((*at_host)["room"], room);
    EXPECT_EQ((*at_host)["reason"], "cancelled");
    EXPECT_EQ(guest.Request("invite.accept", {{"invite", to_guest}})["code"], "not_found");
    // Shows that only the invitation between the two was ended, and that the room itself is still
    // open.
    EXPECT_EQ(third.Request("invite.accept", {{"invite", to_third}})["code"], "ok");
  }
}

TEST(LobbyPersistenceIntegrationTest, FriendsSurviveARestart) {
  // The process id keeps test runs at the same time from sharing a file. A leftover file of that
  // name is removed first, so the friendship can only come from this run.
  auto db = std::filesystem::temp_directory_path() / ("tbx-lobby-" + std::to_string(getpid()) + ".sqlite");
  std::filesystem::remove(db);
  // Declared outside the block so that their tokens and codes outlive the first process.
  Player a("Alpha"), b("Beta");
  {
    // The block ends the first process before the second opens the same file, so the friendship
    // has to come from disk.
    LobbyProcess lobby({"--db", db.string()});
    ASSERT_TRUE(lobby.running());
    ASSERT_TRUE(a.Connect(lobby.port()));
    ASSERT_TRUE(b.Connect(lobby.port()));
    ASSERT_EQ(a.Hello()["code"], "ok");
    ASSERT_EQ(b.Hello()["code"], "ok");
    ASSERT_NO_FATAL_FAILURE(MakeFriends(a, b));
    // SIGTERM must lead to an orderly exit with status 0. WIFEXITED is checked first because
    // WEXITSTATUS has a meaning only for a process that was not ended by a signal.
    int status = lobby.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  LobbyProcess lobby({"--db", db.string()});
  ASSERT_TRUE(lobby.running());
  // The tokens from before the restart must give the same friend codes, as the list is compared
  // with b.code and a.code.
  Player a2("Alpha", a.token), b2("Beta", b.token);
  ASSERT_TRUE(a2.Connect(lobby.port()));
  ASSERT_TRUE(b2.Connect(lobby.port()));
  ASSERT_EQ(a2.Hello()["code"], "ok");
  ASSERT_EQ(b2.Hello()["code"], "ok");
  Json list = a2.Request("friends.list");
  ASSERT_EQ(list["friends"].size(), 1u);
  EXPECT_EQ(list["friends"][0]["player"], b.code);
  EXPECT_EQ(list["friends"][0]["name"], "Beta");
  EXPECT_EQ(list["friends"][0]["online"], true);
  EXPECT_EQ(b2.Request("friends.list")["friends"][0]["player"], a.code);
  // The process is stopped before the files go. The -wal and -shm files are the ones SQLite keeps
  // beside a database in write-ahead mode.
  lobby.Stop();
  std::filesystem::remove(db);
  std::filesystem::remove(db.string() + "-wal");
  std::filesystem::remove(db.string() + "-shm");
}

TEST(LobbySignInIntegrationTest, HelloRefusals) {
  LobbyProcess lobby({"--db", ":memory:"});
  ASSERT_TRUE(lobby.running());
  Player someone("Someone");
  // Used to show that a token in upper case is refused and not folded to lower case.
  std::string upper = someone.token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Holds what to change in an otherwise valid hello and the code expected for it. Types count as
  // well as values: the text "1" is no protocol number and the number 12 is no token.
  struct Case {
    Json extra;
    const char* code;
  } cases[] = {
      {{{"proto", 2}}, "proto"},
      {{{"proto", "1"}}, "proto"},
      {{{"game", "other-game"}}, "bad_game"},
      {{{"image", "tbx-usa-XYZ"}}, "bad_image"},
      {{{"token", upper}}, "unauthorized"},
      {{{"token", someone.token.substr(1)}}, "unauthorized"},
      {{{"player", "ABCD-EFGH"}}, "unauthorized"},  // a claimed code that the token does not give
      {{{"token", 12}}, "unauthorized"},
  };
  // A new player and link for each case, so that a refusal cannot come from the case before it.
  for (const auto& c : cases) {
    Player p("P");
    ASSERT_TRUE(p.Connect(lobby.port()));
    Json answer = p.Hello(c.extra);
    EXPECT_EQ(answer["code"], c.code) << c.extra;
    // A refused sign-in must not give away the friend code that goes with a token.
    EXPECT_FALSE(answer.contains("friend_code"));
    // Nothing else works on a link that was refused.
    EXPECT_EQ(p.Request("friends.list")["code"], "unauthorized");
  }
  // Operations before hello.
  Player early("Early");
  ASSERT_TRUE(early.Connect(lobby.port()));
  // The refusal leaves the link open, and the same link signs in right after.
  EXPECT_EQ(early.Request("room.host", {{"capacity", 4}})["code"], "unauthorized");
  // A bad name becomes "Player".
  EXPECT_EQ(early.Hello({{"name", "\xc3\xa9\xc3\xa9 !!"}})["code"], "ok");
  EXPECT_EQ(early.Request("friends.requests")["code"], "ok");
  Player friend_of("Friend");
  ASSERT_TRUE(friend_of.Connect(lobby.port()));
  ASSERT_EQ(friend_of.Hello()["code"], "ok");
  ASSERT_NO_FATAL_FAILURE(MakeFriends(friend_of, early));
  // Names are seen through a friend's list, so the two have to be friends before the replaced name
  // can be checked.
  EXPECT_EQ(friend_of.Request("friends.list")["friends"][0]["name"], "Player");
  // The connection test's link (presence false) neither kicks the main link nor shows presence.
  Player probe("Early", early.token);
  ASSERT_TRUE(probe.Connect(lobby.port()));
  ASSERT_EQ(probe.Hello({{"presence", false}, {"relay", false}, {"version", ""}, {"platform", ""}})["code"], "ok");
  // The probe uses the same token as the link already signed in. Neither its arrival nor, further
  // down, its departure may reach the friend as a change of presence.
  EXPECT_FALSE(friend_of.link.Sees(
      [](const Json& j) { return IsEvent(j, "friend.status") || IsEvent(j, "friend.offline"); }, 300ms));
  EXPECT_EQ(early.Request("friends.list")["code"], "ok");
  probe.link.Close();
  EXPECT_FALSE(friend_of.link.Sees([](const Json& j) { return IsEvent(j, "friend.offline"); }, 300ms));
  EXPECT_EQ(early.Request("friends.list")["code"], "ok");
  // The main link going away is a friend.offline.
  early.link.Close();
  // The counterpart to the silent checks above: this shows that the friend does hear of offline
  // events, so their absence there means something.
  EXPECT_TRUE(friend_of.link.Sees(
      [&](const Json& j) { return IsEvent(j, "friend.offline") && j["player"] == early.code; }, 3s));
}

TEST(LobbySignInIntegrationTest, FriendRequestsAddDeclineRemove) {
  LobbyProcess lobby({"--db", ":memory:"});
  ASSERT_TRUE(lobby.running());
  Player a("A"), b("B");
  ASSERT_TRUE(a.Connect(lobby.port()));
  ASSERT_TRUE(b.Connect(lobby.port()));
  ASSERT_EQ(a.Hello()["code"], "ok");
  ASSERT_EQ(b.Hello()["code"], "ok");
  EXPECT_EQ(a.Request("friends.add", {{"code", a.code}})["code"], "bad_request");
  EXPECT_EQ(a.Request("friends.add", {{"code", "not a code"}})["code"], "bad_request");
  // This one is well formed but belongs to nobody, hence not_found, while one's own code and
  // unreadable text are a bad_request.
  EXPECT_EQ(a.Request("friends.add", {{"code", "ZZZZ-ZZZZ"}})["code"], "not_found");
  EXPECT_EQ(a.Request("friends.accept", {{"player", b.code}})["code"], "not_found");
  ASSERT_EQ(a.Request("friends.add", {{"code", b.code}})["state"], "requested");
  Json requests = a.Request("friends.requests");
  ASSERT_EQ(requests["outgoing"].size(), 1u);
  EXPECT_EQ(requests["outgoing"][0]["player"], b.code);
  ASSERT_EQ(b.Request("friends.requests")["incoming"][0]["name"], "A");
  // Declining only clears the request. It does not bar the sender, whose next friends.add is taken
  // as "requested" again.
  ASSERT_EQ(b.Request("friends.decline", {{"player", a.code}})["code"], "ok");
  EXPECT_EQ(b.Request("friends.requests")["incoming"], Json::array());
  // Both asking makes friends at once.
  ASSERT_EQ(a.Request("friends.add", {{"code", b.code}})["state"], "requested");
  // With a request from the other side still open, asking back counts as accepting it, so the
  // state goes straight to "friends".
  Json both = b.Request("friends.add", {{"code", a.code}});
  EXPECT_EQ(both["state"], "friends");
  EXPECT_TRUE(a.link.Sees([](const Json& j) { return IsEvent(j, "friend.added"); }, 3s));
  EXPECT_EQ(b.Request("friends.remove", {{"player", a.code}})["code"], "ok");
  auto removed = a.Event("friend.removed");
  ASSERT_TRUE(removed);
  // The event names the other side of the friendship, here the one who did the removing.
  EXPECT_EQ((*removed)["player"], b.code);
  EXPECT_EQ(b.Request("friends.remove", {{"player", a.code}})["code"], "not_friends");
}

// The connection test's link (presence false) signs in and pings; anything more would act in the main
// link's place (a match.resume would take its seat), so it is refused.
TEST(LobbySignInIntegrationTest, ConnectionTestLinkMaySignInAndPingOnly) {
  LobbyProcess lobby({"--db", ":memory:"});
  ASSERT_TRUE(lobby.running());
  SeatedPair pair;
  ASSERT_NO_FATAL_FAILURE(SeatPair(lobby.port(), &pair));
  Player& host = *pair.host;
  const std::string& guest = pair.guest->code;
  // Signs in with the host's token, so anything wrongly carried out on this link would act on the
  // host's seat, room and friends.
  Player probe("Host", host.token);
  ASSERT_TRUE(probe.Connect(lobby.port()));
  ASSERT_EQ(probe.Hello({{"presence", false}, {"relay", false}, {"version", ""}, {"platform", ""}})["code"], "ok");
  ASSERT_TRUE(probe.link.SendText("ping"));
  EXPECT_TRUE(probe.link.Take([](const Message& m) { return m.data == "pong"; }));
  // The bodies name the real room and friend, so that the refusal comes from the kind of link and
  // not from a bad argument. A second hello is refused as well, so the link cannot turn itself
  // into a main one.
  const std::pair<const char*, Json> refused[] = {
      {"match.resume", {{"room", pair.room}}},
      {"room.host", {{"capacity", 4}}},
      {"room.update", {{"room", pair.room}, {"rules", Json::object()}}},
      {"room.start", {{"room", pair.room}}},
      {"room.leave", {{"room", pair.room}}},
      {"invite.send", {{"player", guest}}},
      {"match.endpoint", {{"room", pair.room}, {"port", 7101}}},
      {"match.ready", {{"room", pair.room}, {"ready", true}}},
      {"match.transport", {{"room", pair.room}, {"seat", 1}, {"transport", "relay"}}},
      {"race.start", {{"room", pair.room}, {"race", 1}}},
      {"friends.list", Json::object()},
      {"friends.requests", Json::object()},
      {"friends.add", {{"code", guest}}},
      {"friends.remove", {{"player", guest}}},
      {"hello", Json::object()},
  };
  for (const auto& [op, body] : refused) EXPECT_EQ(probe.Request(op, body)["code"], "bad_request") << op;
  // The main link still holds the seat and hears the room.
  ASSERT_EQ(pair.guest->Request("match.ready", {{"room", pair.room}, {"ready", true}})["code"], "ok");
  EXPECT_TRUE(RoomUpdateWhere(host, [](const Json& r) { return r["seats"][1]["ready"] == true; }));
  // Had friends.remove or room.leave in the table been carried out before being refused, the
  // friend or the room would be gone now.
  EXPECT_EQ(host.Request("friends.list")["friends"].size(), 1u);
  EXPECT_EQ(host.Request("room.host", {{"capacity", 4}})["room"]["room"], pair.room);
}

TEST(LobbyTransportIntegrationTest, PingLimitsOversizeAndSignals) {
  LobbyProcess lobby({"--db", ":memory:", "--links-per-address", "3", "--max-message", "4096"});
  ASSERT_TRUE(lobby.running());
  WsClient a, b, c, d;
  ASSERT_TRUE(a.Connect(lobby.port()));
  ASSERT_TRUE(b.Connect(lobby.port()));
  ASSERT_TRUE(c.Connect(lobby.port()));
  int status = 0;
  // The first three links fill the allowance for this address, so the fourth is turned away with
  // an HTTP status before it becomes a WebSocket.
  EXPECT_FALSE(d.Connect(lobby.port(), &status));
  EXPECT_EQ(status, 429);
  ASSERT_TRUE(a.SendText("ping"));
  auto pong = a.Take([](const Message& m) { return !m.binary && m.data == "pong"; });
  EXPECT_TRUE(pong);
  // Malformed texts: dropped, or bad_request when the seq can be read.
  ASSERT_TRUE(a.SendText("{not json"));
  ASSERT_TRUE(a.SendText("[1,2,3]"));
  ASSERT_TRUE(a.SendText(R"({"op":"nonsense","seq":5})"));
  // The operation is unknown, but the seq could be read, so the answer refers back to it with re
  // 5. The two texts before it have no seq to answer to.
  auto unknown = a.TakeJson([](const Json& j) { return j.value("re", 0) == 5; });
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["code"], "bad_request");
  // 1.0 equals 1 as a number but is not an integer in JSON, and the protocol check wants the
  // integer.
  ASSERT_TRUE(a.SendText(R"({"op":"hello","seq":6,"proto":1.0})"));
  auto typed = a.TakeJson([](const Json& j) { return j.value("re", 0) == 6; });
  ASSERT_TRUE(typed);
  EXPECT_EQ((*typed)["code"], "proto");
  ASSERT_TRUE(a.SendText(std::string(3000, '[')));  // nested too deep, under the size limit
  // An oversize message ends that link only.
  ASSERT_TRUE(b.SendText(std::string(5000, 'x')));
  // Nothing can match, so this waits for the link to end. The 5,000 bytes are above the 4,096
  // given on the command line, while the 3,000 brackets before were under it.
  EXPECT_FALSE(b.Take([](const Message&) { return false; }, 2s));
  EXPECT_TRUE(b.closed());
  ASSERT_TRUE(c.SendText("ping"));
  EXPECT_TRUE(c.Take([](const Message& m) { return m.data == "pong"; }));
  // Also shows that the malformed and deeply nested texts did not cost this link its connection.
  ASSERT_TRUE(a.SendText("ping"));
  EXPECT_TRUE(a.Take([](const Message& m) { return m.data == "pong"; }));
  // The freed place can be taken again.
  WsClient e;
  // The service may notice the end of the dropped link a little later, so connecting is tried up
  // to 50 times, 20 ms apart, about a second in all.
  for (int i = 0; i < 50 && !e.Connect(lobby.port()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(e.closed());
  // Plain GETs other than /health, and the test control without --test-admin, are not found.
  EXPECT_EQ(HttpGet(lobby.port(), "/").status, 404);
  EXPECT_EQ(HttpPost(lobby.port(), "/admin", R"({"cmd":"state"})").status, 404);

  int exit_status = lobby.Stop(SIGINT);
  ASSERT_TRUE(WIFEXITED(exit_status));
  EXPECT_EQ(WEXITSTATUS(exit_status), 0);
  // Stopping the service must end the links still open, so the wait is for the close to reach the
  // client.
  EXPECT_TRUE(a.Take([](const Message&) { return false; }, 2s) == std::nullopt);
  EXPECT_TRUE(a.closed());
}

TEST(LobbyTransportIntegrationTest, BadCommandLinesAreRefused) {
  // One bad switch or combination per entry: test control on an address open to the network, a
  // time that is no number, a seed without --test-admin, values below their range and an unknown
  // switch.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--listen", "0.0.0.0:0", "--test-admin"}, std::vector<std::string>{"--grace", "soon"},
        std::vector<std::string>{"--seed", "3"}, std::vector<std::string>{"--io-threads", "0"},
        std::vector<std::string>{"--forget-after-days", "-1"}, std::vector<std::string>{"--bogus"}}) {
    LobbyProcess lobby(args);
    EXPECT_FALSE(lobby.running()) << args[0];
  }
}

TEST(LobbyAdminIntegrationTest, RefuseDropAndTranscriptWithoutToken) {
  LobbyProcess lobby({"--db", ":memory:", "--test-admin", "--seed", "7"});
  ASSERT_TRUE(lobby.running());
  Player p("Watched");
  ASSERT_TRUE(p.Connect(lobby.port()));
  // The refusal is used up by one request: the first hello gets "limit" and the second, on the
  // same link, goes through.
  ASSERT_EQ(lobby.Admin({{"cmd", "refuse"}, {"op", "hello"}, {"code", "limit"}})["code"], "ok");
  EXPECT_EQ(p.Hello()["code"], "limit");
  ASSERT_EQ(p.Hello()["code"], "ok");
  ASSERT_EQ(lobby.Admin({{"cmd", "never"}, {"op", "friends.list"}})["code"], "ok");
  // "no_answer" is what Request reports when nothing comes in time. The wait is cut to 500 ms
  // because silence is the expected result.
  EXPECT_EQ(p.Request("friends.list", Json::object(), 500ms)["code"], "no_answer");
  // The text holds the key "re" twice and must arrive byte for byte. It is compared as raw text,
  // since parsing would keep only one of the two.
  ASSERT_EQ(lobby.Admin({{"cmd", "send"}, {"player", p.code}, {"text", "{\"re\":1,\"re\":2}"}})["code"], "ok");
  EXPECT_TRUE(p.link.Take([](const Message& m) { return m.data == "{\"re\":1,\"re\":2}"; }));
  Json transcript = lobby.Admin({{"cmd", "transcript"}, {"player", p.code}});
  ASSERT_EQ(transcript["code"], "ok");
  // Searching the whole transcript as one text covers all its fields. The hello has to be in it,
  // with "<token>" where the real token was, and the process log must not hold the token either.
  std::string all = transcript.dump();
  EXPECT_NE(all.find("hello"), std::string::npos);
  EXPECT_NE(all.find("<token>"), std::string::npos);
  EXPECT_EQ(all.find(p.token), std::string::npos);
  EXPECT_EQ(lobby.Log().find(p.token), std::string::npos);
  ASSERT_EQ(lobby.Admin({{"cmd", "drop"}, {"player", p.code}})["dropped"], 1);
  EXPECT_FALSE(p.link.Take([](const Message&) { return false; }, 2s));
  EXPECT_TRUE(p.link.closed());
  // A WebSocket upgrade succeeds only with status 101, so even a 200 must count as a failed
  // connection and be reported as the status.
  ASSERT_EQ(lobby.Admin({{"cmd", "refuse_upgrades"}, {"seconds", 30}, {"status", 200}})["code"], "ok");
  WsClient refused;
  int status = 0;
  EXPECT_FALSE(refused.Connect(lobby.port(), &status));
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace tbx::lobby::test

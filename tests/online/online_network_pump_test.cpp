// Two services with their own game sockets on loopback; the test plays the
// lobby service: it seats both, relays their endpoints as match.peer events
// and lets the network pump find the direct path.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "online/game_socket.h"
#include "online/protocol/json_reader.h"
#include "online/online_service.h"
#include "tests/fixtures/online_service_access.h"

namespace tbx::online {
namespace {

// Runs real services on real loopback sockets while the test scripts what a lobby would say. A
// Player owns a Lane, a socket and a service; through a LaneChannel the service takes events from
// the Lane and leaves its messages there. A test queues an event, pumps the service with an
// explicit clock value, then checks the sent texts, the log and the snapshot. An answer needs the
// number of a request already sent, so sign-in runs as pump, Opened, pump, hello answer, pump. One
// test finds a direct path and sends a datagram over it, the other times a restarted lookup.
struct Lane {
  std::deque<ChannelEvent> events;
  std::vector<std::string> sent;
};

// Shares the Lane by shared_ptr, so the test can queue events and read the sent texts whatever the
// service does with its channel.
class LaneChannel : public LobbyChannel {
 public:
  explicit LaneChannel(std::shared_ptr<Lane> lane) : lane_(std::move(lane)) {}
  bool Poll(ChannelEvent& event) override {
    if (lane_->events.empty()) return false;
    event = lane_->events.front();
    lane_->events.pop_front();
    return true;
  }
  void SendText(const std::string& text) override { lane_->sent.push_back(text); }
  bool SendBinary(std::vector<uint8_t>) override { return false; }
  void Close() override {}

 private:
  std::shared_ptr<Lane> lane_;
};

// Returns a field as text so that strings, integers and booleans compare alike: ready:true gives
// "true", seq:3 gives "3". Unparsable text, a missing key and other kinds of value give an empty
// string.
std::string Field(const std::string& text, const char* key) {
  auto value = json::ParseText(text, nullptr);
  const json::Value* v = value ? value->Find(key) : nullptr;
  if (!v) return "";
  if (v->IsString()) return v->text;
  if (v->IsInteger()) return std::to_string(v->integer);
  return v->IsBool() ? (v->boolean ? "true" : "false") : "";
}

// Has to stay at one address: the config points at socket and the log sink captures this. The
// socket is declared before the service, so it is destroyed after it.
struct Player {
  std::shared_ptr<Lane> lane = std::make_shared<Lane>();
  OnlineGameSocket socket;
  std::unique_ptr<OnlineService> service;
  std::vector<std::string> log;

  Player(const std::string& token_char, uint16_t port) {
    // port + 1 is an int, so the casts are needed inside the braces, where narrowing is an error.
    // The host offers 47101 to 47103, clear of the guest's 47111 to 47113.
    EXPECT_TRUE(socket.Bind({port, static_cast<uint16_t>(port + 1), static_cast<uint16_t>(port + 2)}, true));
    ServiceConfig config;
    config.lobby_address = "ws://127.0.0.1:1";
    // One character repeated 64 times gives the two players different tokens.
    config.identity_provider = [token_char] { return IdentityFromToken(std::string(64, token_char[0])); };
    config.log_sink = [this](const std::string& line) { log.push_back(line); };
    auto lane_ref = lane;
    // The address is ignored, so nothing dials it; a channel made again later would use the same
    // Lane.
    config.channel_factory = [lane_ref](const std::string&) { return std::make_unique<LaneChannel>(lane_ref); };
    config.game_socket = &socket;
    config.lan_addresses = {"127.0.0.1"};
    config.stun_servers = "off";
    config.run_inline = true;
    service = std::make_unique<OnlineService>(std::move(config));
    // The name becomes Pa or Pb, matching the names Room() puts on the seats.
    service->ApplySettings({true, "P" + token_char});
  }
  // Searches from the newest text back, so a repeated op yields its latest number. Returns -1 if
  // the op was not sent; a matching text without a seq would make std::stoi throw.
  int LastSeq(const std::string& op) {
    for (auto it = lane->sent.rbegin(); it != lane->sent.rend(); ++it) {
      if (Field(*it, "op") == op) return std::stoi(Field(*it, "seq"));
    }
    return -1;
  }
  // The result points into lane->sent, whose growth can move its strings, so use it before the
  // service is pumped again.
  const std::string* Last(const std::string& op) {
    for (auto it = lane->sent.rbegin(); it != lane->sent.rend(); ++it) {
      if (Field(*it, "op") == op) return &*it;
    }
    return nullptr;
  }
  // The body continues the JSON object after the number and so starts with a comma: 1 and
  // ,"code":"ok" give {"re":1,"code":"ok"}. Without an earlier op of that name the answer carries
  // -1.
  void Answer(const std::string& op, const std::string& body) {
    lane->events.push_back({ChannelEventKind::Text, "{\"re\":" + std::to_string(LastSeq(op)) + body + "}"});
  }
  bool Logged(const std::string& line) const {
    for (const auto& l : log) {
      if (l == line) return true;
    }
    return false;
  }
};

// The room of two seats; an empty `guest` leaves seat 1 empty.
std::string Room(const std::string& state = "open", const std::string& guest = "GUEST") {
  return "{\"room\":\"ROOM1\",\"host\":\"H\",\"host_name\":\"Pa\",\"capacity\":2,\"players\":" +
         std::string(guest.empty() ? "1" : "2") + ",\"state\":\"" + state +
         "\",\"seats\":[{\"seat\":0,\"player\":\"HOST\",\"name\":\"Pa\",\"state\":\"connected\"},"
         "{\"seat\":1,\"player\":\"" +
         guest + "\",\"name\":\"" + (guest.empty() ? "" : "Pb") + "\",\"state\":\"" +
         (guest.empty() ? "empty" : "connected") + "\"}]}";
}

int Count(const std::vector<std::string>& texts, const std::string& op) {
  return static_cast<int>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& text) { return Field(text, "op") == op; }));
}

TEST(OnlineNetworkPumpIntegrationTest, LoopbackPeersFindTheDirectPath) {
  Player host("a", 47101);
  Player guest("b", 47111);
  double t = 0;
  for (Player* p : {&host, &guest}) {
    p->service->Pump(t);
    p->lane->events.push_back({ChannelEventKind::Opened, ""});
    p->service->Pump(t);
    // With no relay on offer, a ready network has to come from the direct path.
    p->Answer("hello", ",\"code\":\"ok\",\"capabilities\":{\"relay_supported\":false}");
    p->service->Pump(t);
  }
  host.lane->events.push_back({ChannelEventKind::Text, "{\"ev\":\"room.created\",\"room\":" + Room() + ",\"seat\":0}"});
  // The host request is set before the pump that reads room.created, so the service meets the
  // event with a request open, without a room.host exchange.
  OnlineServiceTestAccess::Edit(
      *host.service, [](OnlineServiceTestAccess::Records& s) { s.session.host_request = std::vector<RoomRule>{}; });
  // The guest is seated by the same shortcut, told seat 1 instead of 0; no invitation is played
  // through.
  guest.lane->events.push_back(
      {ChannelEventKind::Text, "{\"ev\":\"room.created\",\"room\":" + Room() + ",\"seat\":1}"});
  OnlineServiceTestAccess::Edit(
      *guest.service, [](OnlineServiceTestAccess::Records& s) { s.session.host_request = std::vector<RoomRule>{}; });
  host.service->Pump(t);
  guest.service->Pump(t);
  ASSERT_EQ(host.service->GetSnapshot().own_seat, 0);
  ASSERT_EQ(guest.service->GetSnapshot().own_seat, 1);

  // Both advertise at once (STUN off): public false, one host candidate.
  const std::string* advert = host.Last("match.endpoint");
  ASSERT_NE(advert, nullptr);
  EXPECT_TRUE(host.Logged("online endpoint advertised public=false port=47101"));
  ASSERT_NE(guest.Last("match.endpoint"), nullptr);

  auto peer_event = [](int seat, const std::string& name, uint16_t port) {
    return "{\"ev\":\"match.peer\",\"room\":\"ROOM1\",\"seat\":" + std::to_string(seat) +
           ",\"player\":\"X\",\"name\":\"" + name + "\",\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"lan\":[\"127.0.0.1\"],\"candidates\":[{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"kind\":\"host\"}]}";
  };
  // The endpoints are crossed: the host learns the guest's port for seat 1, the guest learns the
  // host's port for seat 0.
  host.lane->events.push_back({ChannelEventKind::Text, peer_event(1, "Pb", guest.socket.BoundPort())});
  guest.lane->events.push_back({ChannelEventKind::Text, peer_event(0, "Pa", host.socket.BoundPort())});

  bool direct = false;
  // Up to 300 rounds of 0.02 s give the services 6 s on their clock, while the sleeps leave at
  // least 1.5 s of real time for datagrams to travel.
  for (int i = 0; i < 300 && !direct; ++i) {
    t += 0.02;
    // The host pumps first, so a transport it announces can be forwarded and read by the guest in
    // the same round.
    host.service->Pump(t);
    // The guest follows the host's announcement.
    if (const std::string* report = host.Last("match.transport"); report != nullptr && guest.lane->sent.size() < 1000) {
      static bool relayed = false;
      if (!relayed) {
        relayed = true;
        guest.lane->events.push_back(
            {ChannelEventKind::Text, "{\"ev\":\"match.transport\",\"room\":\"ROOM1\",\"seat\":0,\"transport\":\"" +
                                         Field(*report, "transport") + "\"}"});
      }
    }
    guest.service->Pump(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto hs = host.service->GetSnapshot();
    auto gs = guest.service->GetSnapshot();
    // Both sides have to be ready in the same round; one alone keeps the loop going.
    direct = hs.network_ready && gs.network_ready;
  }
  ASSERT_TRUE(direct);
  Snapshot hs = host.service->GetSnapshot();
  ASSERT_EQ(hs.peers.size(), 1u);
  EXPECT_EQ(hs.peers[0].path, PathState::Direct);
  EXPECT_TRUE(host.Logged("online path seat=1 path=direct"));
  EXPECT_TRUE(host.Logged("[ONLINE] peer seat=1 transport=direct"));
  ASSERT_NE(host.Last("match.transport"), nullptr);
  EXPECT_EQ(Field(*host.Last("match.transport"), "transport"), "direct");
  ASSERT_NE(host.Last("match.ready"), nullptr);
  EXPECT_EQ(Field(*host.Last("match.ready"), "ready"), "true");

  // Game datagrams go to the peer's direct endpoint.
  std::vector<ConnectedPeer> peers = host.service->ConnectedPeers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_FALSE(peers[0].relay);
  const uint8_t payload[] = {'r', 'a', 'c', 'e'};
  // Sends straight through the game socket to the endpoint the service reports, which tests that
  // endpoint itself.
  ASSERT_TRUE(host.socket.Send(peers[0].endpoint, payload, sizeof payload));
  uint8_t buffer[64];
  Endpoint from;
  int got = 0;
  // Receive gives 0 while nothing has arrived, so this polls for about a second. Another result
  // ends the loop and must then be the 4 bytes sent.
  for (int i = 0; i < 200 && got == 0; ++i) {
    got = guest.socket.Receive(buffer, sizeof buffer, &from);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(got, 4);
  EXPECT_EQ(from.port, host.socket.BoundPort());
}

// A peer still waiting for its path 20 s or more after the lookup (here a
// guest who takes the seat another left) starts the lookup over: it waits
// while the next pump looks up and advertises again. Sooner, punching toward
// it starts at once.
TEST(OnlineNetworkPumpIntegrationTest, APeerWaitingTwentySecondsAfterTheLookupStartsItOver) {
  // The lookup happens at clock 0, so 10 and 25 lie on either side of the 20 s limit.
  struct Case {
    double after;
    bool again;
  } cases[] = {{10, false}, {25, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    Player host("a", 47131);
    double t = 0;
    host.service->Pump(t);
    host.lane->events.push_back({ChannelEventKind::Opened, ""});
    host.service->Pump(t);
    host.Answer("hello", ",\"code\":\"ok\",\"capabilities\":{\"relay_supported\":false}");
    host.service->Pump(t);
    OnlineServiceTestAccess::Edit(
        *host.service, [](OnlineServiceTestAccess::Records& s) { s.session.host_request = std::vector<RoomRule>{}; });
    host.lane->events.push_back(
        {ChannelEventKind::Text, "{\"ev\":\"room.created\",\"room\":" + Room() + ",\"seat\":0}"});
    host.service->Pump(t);
    ASSERT_EQ(Count(host.lane->sent, "match.endpoint"), 1);
    ASSERT_EQ(host.service->GetSnapshot().peers.at(0).path, PathState::Probing);

    t = c.after;
    // Both updates are read in one pump and in this order: seat 1 empties, then OTHER takes it, so
    // the host sees a departure and an arrival.
    host.lane->events.push_back(
        {ChannelEventKind::Text, "{\"ev\":\"room.updated\",\"room\":" + Room("open", "") + "}"});
    host.lane->events.push_back(
        {ChannelEventKind::Text, "{\"ev\":\"room.updated\",\"room\":" + Room("open", "OTHER") + "}"});
    host.service->Pump(t);
    // Neither case has advertised again yet; they differ in the path, Pending at 25 s and Probing
    // at 10 s.
    EXPECT_EQ(Count(host.lane->sent, "match.endpoint"), 1);
    EXPECT_EQ(host.service->GetSnapshot().peers.at(0).path, c.again ? PathState::Pending : PathState::Probing);

    // One frame later the 25 s case has sent its second match.endpoint and probes again, while the
    // 10 s case still has just its first.
    host.service->Pump(t + 0.02);
    EXPECT_EQ(Count(host.lane->sent, "match.endpoint"), c.again ? 2 : 1);
    EXPECT_EQ(host.service->GetSnapshot().peers.at(0).path, PathState::Probing);
  }
}

}  // namespace
}  // namespace tbx::online

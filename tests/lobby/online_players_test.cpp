// Online play end to end: every player is a process of its own (the player
// program runs the program's online service on its own game socket) against
// tbx-lobby on loopback, with STUN from the test's responders and UPnP off.
// Sign-in, friends, invitation and seating; the direct path and the relay;
// a dropped link that comes back and one that comes back too late; the
// connection test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lobby_harness.h"
#include "player_process.h"
#include "online/protocol/identity.h"
#include "online/service_texts.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/netns_lab.h"
#include "tests/fixtures/stun_responder.h"

// Drives separate player processes through text commands and checks the JSON snapshots, logs and
// lobby counters they give back. The fixture's steps build on each other: the lobby comes first
// because its address goes into the players' environment, then the players start, get seated in
// one room and wait for a path. Faults are switched on through the lobby's admin commands, and the
// tests then watch how both sides report them. The connection tests reuse that fixture with one
// player, while the last test builds its own network namespaces and needs no fixture.
extern char** environ;

namespace tbx::lobby::test {
namespace {

// A TCP port of loopback where nobody listens.
uint16_t ClosedTcpPort() {
  // The socket is bound with port 0, so the kernel picks a free port, and getsockname reads back
  // which one. It never listens, so a TCP connection to that port is refused instead of hanging.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order, while callers print it as a number.
  return ntohs(sa.sin_port);
}

// Status 2 is the signed-in state. Serves both as a predicate for WaitFor and as a direct check on
// a snapshot.
bool SignedIn(const Json& s) { return s["status"] == 2; }

// Two players on one lobby with STUN from two responders; the host invites the guest.
class OnlinePlayersIntegrationTest : public ::testing::Test {
 protected:
  // Extra arguments follow the defaults, as {"--grace", "1"} does in the grace test. The ASSERT
  // leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as
  // well; the same goes for the other helpers that assert.
  void StartLobby(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--test-admin", "--db", ":memory:"};
    args.insert(args.end(), extra.begin(), extra.end());
    lobby_ = std::make_unique<LobbyProcess>(args);
    ASSERT_TRUE(lobby_->running()) << lobby_->first_line();
  }
  // Reads the lobby's address, so StartLobby must have succeeded before.
  std::map<std::string, std::string> Environment() {
    return PlayerEnvironment(lobby_->address(), stun_a_.endpoint().port, stun_b_.endpoint().port);
  }
  // Starts both processes before checking either. Being running does not mean being signed in;
  // tests that go on to seat the players do that in SignInBefriendAndSeat.
  void StartPlayers() {
    host_ = std::make_unique<PlayerProcess>("Ann", Environment());
    guest_ = std::make_unique<PlayerProcess>("Bob", Environment());
    ASSERT_TRUE(host_->running() && guest_->running());
  }
  void TearDown() override {
    // The logs are printed before the resets below, while the process objects that hold them still
    // exist. A test may have stopped early or started only one player, hence the null checks.
    if (HasFailure()) {
      if (host_) std::cerr << host_->LogText();
      if (guest_) std::cerr << guest_->LogText();
      if (lobby_) std::cerr << lobby_->Log();
    }
    // Players end here, while the lobby and the STUN responders are still up; those go later, with
    // the fixture object.
    host_.reset();
    guest_.reset();
  }

  // Leaves the room's id in room_, which the resume test compares with the room the guest comes
  // back to.
  void SignInBefriendAndSeat() { SeatPlayers(*host_, *guest_, &room_); }
  // Path 2 is the direct one and 3 the relay, as the peer tables and log lines checked after each
  // wait show.
  void WaitForPaths(int path) { WaitForPeerPaths(*host_, *guest_, path); }

  // A datagram from the host to the guest and one back; each side's sender as the other sees it.
  void RoundTrip(std::string* host_seen_by_guest, std::string* guest_seen_by_host) {
    // The number after "send" is the seat of the receiver: the guest sits on 1 and the host on 0.
    Json sent = host_->Command("send 1 from-host");
    ASSERT_EQ(sent["sent"], true) << sent;
    *host_seen_by_guest = guest_->ReceiveText("from-host");
    // An empty sender means that the text did not arrive.
    ASSERT_FALSE(host_seen_by_guest->empty());
    sent = guest_->Command("send 0 from-guest");
    ASSERT_EQ(sent["sent"], true) << sent;
    *guest_seen_by_host = host_->ReceiveText("from-guest");
    ASSERT_FALSE(guest_seen_by_host->empty());
  }

  Json PeersOf(PlayerProcess& p) { return p.Command("peers")["peers"]; }

  // Declared before the processes, so they are destroyed after them and can answer for as long as
  // a player runs.
  tbx::test::StunResponder stun_a_{tbx::test::StunResponder::Mode::kNormal};
  tbx::test::StunResponder stun_b_{tbx::test::StunResponder::Mode::kNormal};
  std::unique_ptr<LobbyProcess> lobby_;
  std::unique_ptr<PlayerProcess> host_, guest_;
  std::string room_;
};

TEST_F(OnlinePlayersIntegrationTest, FriendsInviteSeatAndDirectDatagrams) {
  ASSERT_NO_FATAL_FAILURE(StartLobby());
  ASSERT_NO_FATAL_FAILURE(StartPlayers());
  ASSERT_NO_FATAL_FAILURE(SignInBefriendAndSeat());
  ASSERT_NO_FATAL_FAILURE(WaitForPaths(2));

  // With two players in the room, each table holds just the other one, so index 0 is the peer.
  Json host_peers = PeersOf(*host_), guest_peers = PeersOf(*guest_);
  ASSERT_EQ(host_peers.size(), 1u);
  ASSERT_EQ(guest_peers.size(), 1u);
  EXPECT_EQ(host_peers[0]["relay"], false);
  EXPECT_EQ(guest_peers[0]["relay"], false);
  std::string from_host, from_guest;
  ASSERT_NO_FATAL_FAILURE(RoundTrip(&from_host, &from_guest));
  // Each side hears the other from the endpoint its peer table holds.
  EXPECT_EQ(from_host, guest_peers[0]["endpoint"]);
  EXPECT_EQ(from_guest, host_peers[0]["endpoint"]);
  // rfind with start position 0 can only match at the beginning, so this checks the prefix and
  // leaves the port open.
  EXPECT_EQ(from_host.rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(host_->Logged("online path seat=1 path=direct"));
  // The datagrams arriving is not proof enough of a direct path; a zero count shows that the lobby
  // carried none of them.
  EXPECT_EQ(lobby_->Admin({{"cmd", "state"}})["counters"]["frames_relayed"], 0);
}

TEST_F(OnlinePlayersIntegrationTest, UnusableCandidatesFallBackToTheRelay) {
  ASSERT_NO_FATAL_FAILURE(StartLobby());
  // Set before the players exist, so that it already applies when they exchange their candidates.
  ASSERT_EQ(lobby_->Admin({{"cmd", "mangle_candidates"}, {"on", true}})["code"], "ok");
  ASSERT_NO_FATAL_FAILURE(StartPlayers());
  ASSERT_NO_FATAL_FAILURE(SignInBefriendAndSeat());
  ASSERT_NO_FATAL_FAILURE(WaitForPaths(3));

  Json host_peers = PeersOf(*host_), guest_peers = PeersOf(*guest_);
  ASSERT_EQ(host_peers.size(), 1u);
  ASSERT_EQ(guest_peers.size(), 1u);
  EXPECT_EQ(host_peers[0]["relay"], true);
  EXPECT_EQ(host_peers[0]["endpoint"], "127.0.0.17:1");  // the guest's seat address
  EXPECT_EQ(guest_peers[0]["endpoint"], "127.0.0.16:1");
  std::string from_host, from_guest;
  ASSERT_NO_FATAL_FAILURE(RoundTrip(&from_host, &from_guest));
  EXPECT_EQ(from_host, "127.0.0.16:1");
  EXPECT_EQ(from_guest, "127.0.0.17:1");
  // One frame for each direction of the round trip is the minimum; other relayed traffic may add
  // to it.
  EXPECT_GE(lobby_->Admin({{"cmd", "state"}})["counters"]["frames_relayed"].get<int>(), 2);
  EXPECT_TRUE(host_->Logged("online path seat=1 path=relay"));
}

TEST_F(OnlinePlayersIntegrationTest, GuestLinkDownFiveSecondsComesBackOnTheSameSeat) {
  ASSERT_NO_FATAL_FAILURE(StartLobby());
  ASSERT_NO_FATAL_FAILURE(StartPlayers());
  ASSERT_NO_FATAL_FAILURE(SignInBefriendAndSeat());
  ASSERT_NO_FATAL_FAILURE(WaitForPaths(2));

  // The refusal has to be in place before the drop, or the guest could reconnect at once. Retries
  // after 1 s and 3 s both fall within the 5 s, so only a later one gets through.
  ASSERT_EQ(lobby_->Admin({{"cmd", "refuse_upgrades"}, {"seconds", 5}, {"status", 429}})["code"], "ok");
  ASSERT_EQ(lobby_->Admin({{"cmd", "drop"}, {"player", guest_->code()}})["dropped"], 1);
  auto start = std::chrono::steady_clock::now();
  Json g;
  // The interruption must be seen first; otherwise a drop that the guest never noticed could pass
  // for a recovery.
  ASSERT_TRUE(guest_->WaitFor([](const Json& s) { return s["link_interrupted"] == true; }, 5s, &g)) << g;
  ASSERT_TRUE(guest_->WaitForLog("online resumed seat=1", 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);  // not before the lobby took it back
  // A fresh snapshot is needed, since g still holds the interrupted state.
  g = guest_->Snapshot();
  EXPECT_TRUE(SignedIn(g));
  EXPECT_EQ(g["link_interrupted"], false);
  EXPECT_EQ(g["room"]["room"], room_);
  EXPECT_EQ(g["own_seat"], 1);
  Json h;
  // The host learns of the return over its own link, possibly a little later than the guest, so
  // its state is polled.
  ASSERT_TRUE(host_->WaitFor(
      [&](const Json& s) {
        // The room is null for a player outside one, so its type is tested before the seats are
        // read.
        return s["room"].is_object() && s["room"]["seats"][1]["player"] == guest_->code() &&
               s["room"]["seats"][1]["state"] == 1;  // connected
      },
      5s, &h))
      << h;
  EXPECT_EQ(guest_->Snapshot()["end_reason"], "");
}

TEST_F(OnlinePlayersIntegrationTest, GuestLinkDownPastTheGraceEndsWithConnectionLost) {
  // The grace of 1 is shorter than the 2.5 s of refused upgrades below, so the seat is given up
  // before the guest's link can return.
  ASSERT_NO_FATAL_FAILURE(StartLobby({"--grace", "1"}));
  ASSERT_NO_FATAL_FAILURE(StartPlayers());
  ASSERT_NO_FATAL_FAILURE(SignInBefriendAndSeat());
  ASSERT_NO_FATAL_FAILURE(WaitForPaths(2));

  // The guest's first retries (after 1 s and 3 s) find the door shut until the seat is gone.
  ASSERT_EQ(lobby_->Admin({{"cmd", "refuse_upgrades"}, {"seconds", 2.5}, {"status", 429}})["code"], "ok");
  ASSERT_EQ(lobby_->Admin({{"cmd", "drop"}, {"player", guest_->code()}})["dropped"], 1);
  Json g;
  ASSERT_TRUE(guest_->WaitFor([](const Json& s) { return s["end_reason"] == "connection_lost"; }, 15s, &g)) << g;
  // Out of a room, the snapshot has a null room and seat -1.
  EXPECT_TRUE(g["room"].is_null());
  EXPECT_EQ(g["own_seat"], -1);
  EXPECT_TRUE(guest_->WaitFor(SignedIn, 5s));  // still signed in, just out of the room
  // Shows that the guest did reach the lobby again and asked for its seat, and that the session
  // ended on the answer and not merely on a timeout.
  EXPECT_TRUE(guest_->Logged("online resume refused code=not_found"));
  Json h;
  // The room outlives the guest: the host stays in it and seat 1 has an empty player.
  ASSERT_TRUE(host_->WaitFor(
      [](const Json& s) { return s["room"].is_object() && s["room"]["seats"][1]["player"] == ""; }, 5s, &h))
      << h;
}

// Runs one connection test on the player and returns its report.
Json RunConnectionTestOf(PlayerProcess& player) {
  // The serial goes up by one with each finished test. Reading it before the command keeps the
  // report of an earlier run from being taken for the new one, which matters where one player runs
  // three tests in a row.
  int serial = player.Snapshot()["test_serial"].get<int>();
  player.Command("test");
  Json s;
  // EXPECT is used because ASSERT cannot leave a function that returns a value. After a timeout
  // the report comes from the last snapshot seen.
  EXPECT_TRUE(player.WaitFor([&](const Json& x) { return x["test_serial"] == serial + 1; }, 25s, &s)) << s;
  return s["report"];
}
// Compares whole lines, so a line that merely contains the text does not count.
bool HasLine(const Json& report, const std::string& line) {
  return std::find(report["lines"].begin(), report["lines"].end(), line) != report["lines"].end();
}
Json Item(const Json& report, const std::string& title) {
  for (const Json& i : report["items"]) {
    if (i["title"] == title) return i;
  }
  // A null value stands for a missing item, which lets a test check that an item is absent by
  // comparing with Json().
  return Json();
}

// The connection test of a signed-in player against the same lobby and the STUN responders.
class OnlineConnectionTestIntegrationTest : public OnlinePlayersIntegrationTest {};

TEST_F(OnlineConnectionTestIntegrationTest, HealthyNetworkThenRefusedSignInThenBusyPort) {
  ASSERT_NO_FATAL_FAILURE(StartLobby());
  auto env = Environment();
  // Taken from the same map that the player gets, so the port expected in the report is the one it
  // was told to use.
  const std::string port = env["TBX_ONLINE_PORT"];
  host_ = std::make_unique<PlayerProcess>("Ann", env);
  ASSERT_TRUE(host_->WaitFor(SignedIn));

  Json report = RunConnectionTestOf(*host_);
  ASSERT_TRUE(report.is_object());
  ASSERT_FALSE(report["lines"].empty());
  const std::string first = report["lines"][0];
  EXPECT_TRUE(std::regex_match(
      first, std::regex("service " + std::regex_replace(lobby_->address(), std::regex("[.:/]"), "\\$&") +
                        ": health ok; sign-in ok in [0-9]+ ms; relay supported")))
      << first;
  EXPECT_TRUE(HasLine(report, "UDP socket bound local=0.0.0.0:" + port)) << report;
  // The report masks all but the first part of the address and keeps the port. Nothing translates
  // ports on loopback, so both responders see the local port, which gives the same line twice.
  const std::string mapped = "STUN 127.0.0.1: 127.x.x.x:" + port;
  EXPECT_EQ(std::count(report["lines"].begin(), report["lines"].end(), mapped), 2) << report;
  EXPECT_TRUE(HasLine(report, "NAT: keeps the local port"));
  EXPECT_TRUE(HasLine(report, "UPnP: turned off"));
  EXPECT_TRUE(HasLine(report, "peer: direct UDP is only proven by a session's punch; without it the path is relayed"));
  EXPECT_TRUE(HasLine(report, "relay: available"));
  EXPECT_TRUE(HasLine(report, "router: no UPnP mapping"));
  Json service = Item(report, "Online service");
  EXPECT_EQ(service["status"], 0);
  // The latency differs from run to run, so the expected text is built from the report's own
  // number.
  EXPECT_EQ(service["text"], "Connected · " + std::to_string(report["latency_ms"].get<int>()) + " ms");
  EXPECT_GE(report["latency_ms"].get<int>(), 0);
  Json direct = Item(report, "Direct connections");
  EXPECT_EQ(direct["status"], 0);
  EXPECT_EQ(direct["text"], "UDP endpoint available on UDP port " + port +
                                ". Direct peer connectivity will be verified when joining a race.");
  EXPECT_EQ(Item(report, "Relay")["status"], 0);
  EXPECT_EQ(report["summary"], "Ready for online play");
  EXPECT_EQ(report["ready"], true);
  EXPECT_TRUE(host_->Logged("online connection test Ready for online play"));
  EXPECT_TRUE(host_->Logged("online connection test " + first));

  // The lobby refuses the test's sign-in.
  ASSERT_EQ(lobby_->Admin({{"cmd", "refuse"}, {"op", "hello"}, {"code", "bad_image"}})["code"], "ok");
  report = RunConnectionTestOf(*host_);
  // Health still passes because the refusal covers only the hello. The relay item is then left out
  // and the latency is -1, as no sign-in completed.
  EXPECT_EQ(report["lines"][0], "service " + lobby_->address() + ": health ok; sign-in: code bad_image");
  service = Item(report, "Online service");
  EXPECT_EQ(service["status"], 2);
  EXPECT_EQ(service["text"], online::ServiceErrorText("bad_image"));
  EXPECT_EQ(Item(report, "Relay"), Json());
  EXPECT_EQ(report["latency_ms"], -1);
  EXPECT_EQ(report["summary"], "Not ready: the online service did not accept this game");

  // Another program holds the game port.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  // This bind succeeds only if the player released the port after the previous run. The zeroed
  // address means all interfaces, so the holder clashes with the player's own bind to 0.0.0.0.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  report = RunConnectionTestOf(*host_);
  ::close(holder);
  EXPECT_TRUE(HasLine(report, "cannot open UDP port " + port + " (error " + std::to_string(EADDRINUSE) + ")"))
      << report;
  // With the port set through TBX_ONLINE_PORT, the report names the failure and no neighbouring
  // port; the namespace test sets no port and gets the next free one.
  direct = Item(report, "Direct connections");
  EXPECT_EQ(direct["status"], 2);
  EXPECT_EQ(direct["text"], "Cannot open UDP port " + port +
                                ". Another program may already be using it, or network security may be blocking it.");
  EXPECT_TRUE(HasLine(report, "UPnP: turned off"));
  EXPECT_TRUE(HasLine(report, "relay: needs the UDP port"));
  // The service itself still answers, so the result is "Limited" and not "Not ready".
  EXPECT_EQ(report["summary"], "Limited: the multiplayer UDP port could not be opened");
}

TEST_F(OnlineConnectionTestIntegrationTest, UnreachableServiceAndSilentStun) {
  // These count requests but never answer, and take the place of the fixture's normal responders.
  // The environment is written out by hand because Environment() needs a running lobby.
  tbx::test::StunResponder silent_a(tbx::test::StunResponder::Mode::kSilent);
  tbx::test::StunResponder silent_b(tbx::test::StunResponder::Mode::kSilent);
  const std::string lobby = "ws://127.0.0.1:" + std::to_string(ClosedTcpPort()) + "/";
  const std::string port = std::to_string(FreeUdpPort());
  host_ = std::make_unique<PlayerProcess>(
      "Ann",
      std::map<std::string, std::string>{{"TBX_LOBBY", lobby},
                                         {"TBX_STUN", "127.0.0.1:" + std::to_string(silent_a.endpoint().port) +
                                                          ",127.0.0.1:" + std::to_string(silent_b.endpoint().port)},
                                         {"TBX_UPNP", "0"},
                                         {"TBX_ONLINE_PORT", port}});
  ASSERT_TRUE(host_->running());
  // No wait for sign-in here: it cannot happen without a lobby, and the test has to run all the
  // same.
  Json report = RunConnectionTestOf(*host_);
  ASSERT_TRUE(report.is_object());
  const std::string first = report["lines"][0];
  // Only the prefix is fixed; the rest is the error text of the failed connection.
  EXPECT_EQ(first.rfind("service " + lobby + ": health: ", 0), 0u) << first;
  EXPECT_EQ(std::count(report["lines"].begin(), report["lines"].end(), "STUN 127.0.0.1: no answer"), 2) << report;
  EXPECT_TRUE(HasLine(report, "relay: not offered by the service"));
  Json service = Item(report, "Online service");
  EXPECT_EQ(service["status"], 2);
  EXPECT_EQ(service["text"], "Cannot reach the online service. Check your internet connection.");
  Json direct = Item(report, "Direct connections");
  EXPECT_EQ(direct["status"], 2);
  EXPECT_EQ(direct["text"], "May be blocked by your network or firewall on UDP port " + port + ".");
  // UDP fails too, but the unreachable service is what the summary names.
  EXPECT_EQ(report["summary"], "Not ready: cannot reach the online service");
  EXPECT_EQ(report["ready"], false);
  // Both responders were asked, so "no answer" means silence and not a request that was never
  // sent.
  EXPECT_EQ(silent_a.requests() >= 1 && silent_b.requests() >= 1, true);
}

// Inside a namespace of its own, whose default route leads to a fake gateway: the
// lobby, the STUN responders and the player live in the client namespace, and the
// connection test maps its port through UPnP.
TEST(OnlineConnectionTestNetnsTest, UpnpMappingThroughTheGateway) {
  if (std::string why = tbx::test::NetnsLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  tbx::test::NetnsLab lab;
  const std::string client = lab.Add("cl"), gateway = lab.Add("gw");
  ASSERT_FALSE(client.empty() || gateway.empty());
  ASSERT_TRUE(lab.Link(client, "vc", "10.213.9.2/24", gateway, "vg", "10.213.9.1/24"));
  // The default route makes the gateway the client's router, which is where the UPnP mapping has
  // to be requested.
  ASSERT_TRUE(tbx::test::NetnsLab::Ip({"-n", client, "route", "add", "default", "via", "10.213.9.1"}));

  struct Case {
    const char* external;
    const char* router_line;
  } cases[] = {
      {"203.0.113.77", "router: UPnP mapping made"},
      {"100.64.1.2",
       "router: UPnP mapping made, but the router's own address is not public (double NAT or carrier-grade NAT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.external);
    // A socket stays in the network namespace it was created in, so each object that opens sockets
    // or starts a process is constructed inside RunIn.
    auto gw = tbx::test::NetnsLab::RunIn(gateway, [] {
      return std::make_unique<tbx::test::FakeGateway>(0x0AD50901u, true);  // 10.213.9.1
    });
    gw->SetExternalAddress(c.external);
    using tbx::test::StunResponder;
    auto stun = [] { return std::make_unique<StunResponder>(StunResponder::Mode::kNormal); };
    auto stun_a = tbx::test::NetnsLab::RunIn(client, stun);
    auto stun_b = tbx::test::NetnsLab::RunIn(client, stun);
    auto lobby = tbx::test::NetnsLab::RunIn(client, [] {
      return std::make_unique<LobbyProcess>(std::vector<std::string>{"--db", ":memory:"});
    });
    ASSERT_TRUE(lobby->running());
    // The namespace is empty; the player's game socket takes the game's first port, as the program's does.
    std::map<std::string, std::string> env = {{"TBX_LOBBY", lobby->address()},
                                              {"TBX_STUN", "127.0.0.1:" + std::to_string(stun_a->endpoint().port) +
                                                               ",127.0.0.1:" + std::to_string(stun_b->endpoint().port)},
                                              {"TBX_UPNP", "1"}};
    // The game socket occupies 7101, so the connection test has to move on to 7102, the port
    // expected in the lines below.
    auto player = tbx::test::NetnsLab::RunIn(client, [&] { return std::make_unique<PlayerProcess>("Ann", env, 7101); });
    ASSERT_TRUE(player->running());
    ASSERT_TRUE(player->WaitFor(SignedIn));
    const Json report = RunConnectionTestOf(*player);
    auto has = [&](const std::string& line) { return HasLine(report, line); };
    EXPECT_TRUE(has("UDP socket bound local=0.0.0.0:7102 (port 7101 was in use)")) << report;
    const std::string masked = std::to_string(std::stoi(c.external)) + ".x.x.x";
    EXPECT_TRUE(has("UPnP port 7102: the router accepts port mappings; router address " + masked)) << report;
    EXPECT_EQ(
        Item(report, "Direct connections")["text"],
        "UDP endpoint available on UDP port 7102. Direct peer connectivity will be verified when joining a race.");
    // STUN sees loopback here, never the router's address.
    EXPECT_TRUE(has("the router's address is not the public address STUN sees (127.x.x.x)"));
    EXPECT_TRUE(has(c.router_line));
    // The same in both cases: a router address that is not public adds a line to the report but
    // does not make the player unready.
    EXPECT_EQ(report["summary"], "Ready for online play");
    bool deleted = false;
    // The mapping exists only for the test, so a delete must appear somewhere among the gateway's
    // recorded calls.
    for (const auto& call : gw->Calls()) deleted |= call.action == "DeletePortMapping";
    EXPECT_TRUE(deleted) << "the test mapping is removed again";
    // There is no fixture TearDown here, so the logs are printed while this case's processes still
    // exist.
    if (HasFailure()) std::cerr << player->LogText() << lobby->Log();
  }
}

}  // namespace
}  // namespace tbx::lobby::test

/*
 * Tests the connection check at two levels: building a report from given findings, and full runs
 * against servers on the local machine. The report tests fill a TestFindings by hand and compare
 * items, summary, ready flag and lines. The integration tests start a server with Serve, take a
 * request from Request, adjust it and pass it to RunConnectionTest. Serve has to come before
 * Request, because the request copies the running server's address. Texts are compared literally,
 * so a change of wording in the report needs the same change here.
 */
#include "online/connection_test.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "online/protocol/identity.h"
#include "tests/fixtures/stun_responder.h"
#include "tests/fixtures/websocket_test_server.h"

namespace tbx::online {
namespace {

// Compares whole lines, so a line that merely contains the text does not count. Used where a
// line's position is not part of the test.
bool HasLine(const ConnectionReport& r, const std::string& line) {
  for (const auto& l : r.lines) {
    if (l == line) return true;
  }
  return false;
}

// A signed-in service with a bound port. The STUN, router and relay fields keep their defaults, so
// used unchanged it stands for a network where no STUN server answered.
TestFindings Healthy() {
  TestFindings f;
  f.identity_ok = true;
  f.service_ok = true;
  f.latency_ms = 84;
  f.udp_port = 7101;
  return f;
}

TEST(ConnectionReportTest, PortListsAndMaskedAddresses) {
  // Up to three ports are spelled out in the order given, without sorting. The four-port row is
  // shortened to its first and last entries by position, which is why it reads 9000-8000.
  const struct {
    std::vector<uint16_t> ports;
    const char* text;
  } cases[] = {{{}, ""},
               {{7101}, "7101"},
               {{7101, 7105}, "7101 or 7105"},
               {{7101, 7105, 7103}, "7101, 7105 or 7103"},
               {{9000, 7101, 7102, 8000}, "9000-8000"}};
  for (const auto& c : cases) EXPECT_EQ(JoinPortList(c.ports), c.text);
  // The address is in host byte order and the top byte is the part kept: 0xCB is 203.
  EXPECT_EQ(MaskAddress(0xCB007105u), "203.x.x.x");
  EXPECT_EQ(MaskAddress(0), "0.x.x.x");
}

TEST(ConnectionReportTest, ItemsAndSummaryByFindings) {
  // Ends the text of the rows where a UDP endpoint was found, since a STUN answer does not prove
  // that a peer can get through.
  const std::string verify = " Direct peer connectivity will be verified when joining a race.";
  struct Case {
    const char* name;
    TestFindings f;
    // The expected items in report order. Their number is compared too, so leaving out the Relay
    // or Router configuration item is a check that it is absent.
    std::vector<ReportItem> items;
    const char* summary;
  };
  std::vector<Case> cases;
  {
    TestFindings f = Healthy();
    f.stun_first = f.stun_second = f.stun_consistent = true;
    f.relay_offered = true;
    cases.push_back({"everything works",
                     f,
                     {{ReportStatus::Good, "Online service", "Connected · 84 ms"},
                      {ReportStatus::Good, "Direct connections", "UDP endpoint available on UDP port 7101." + verify},
                      {ReportStatus::Good, "Relay",
                       "Available. A race that cannot connect directly connects through the online service."}},
                     "Ready for online play"});
  }
  {
    TestFindings f = Healthy();
    // With STUN off the direct check is a Warning, not a Problem, because nothing was tried. No
    // relay is offered, so the Relay item is absent.
    f.stun_off = true;
    cases.push_back({"STUN off, no relay",
                     f,
                     {{ReportStatus::Good, "Online service", "Connected · 84 ms"},
                      {ReportStatus::Warning, "Direct connections", "Not checked."}},
                     "Limited: some players may not be able to connect to you"});
  }
  {
    TestFindings f = Healthy();
    // Two answers with stun_consistent left false are what makes this a symmetric NAT. The public
    // mapping on the router still turns the direct item Good.
    f.stun_first = f.stun_second = true;
    f.router = RouterMapping::PublicAddress;
    cases.push_back({"symmetric NAT with a public mapping",
                     f,
                     {{ReportStatus::Good, "Online service", "Connected · 84 ms"},
                      {ReportStatus::Good, "Direct connections",
                       "UDP endpoint available through your router on UDP port 7101." + verify}},
                     "Ready for online play"});
  }
  {
    TestFindings f = Healthy();
    f.stun_first = f.stun_second = true;
    // The mapping exists but leads nowhere public, which adds the Router configuration item. The
    // offered relay keeps the summary at ready despite the two warnings.
    f.router = RouterMapping::BehindAnotherNat;
    f.relay_offered = true;
    cases.push_back(
        {"symmetric NAT behind another router, relay available",
         f,
         {{ReportStatus::Good, "Online service", "Connected · 84 ms"},
          {ReportStatus::Warning, "Direct connections", "Your router may stop some players from connecting to you."},
          {ReportStatus::Warning, "Router configuration",
           "Another router is in front of yours (often your provider's), so it cannot be opened automatically."},
          {ReportStatus::Good, "Relay",
           "Available. A race that cannot connect directly connects through the online service."}},
         "Ready for online play"});
  }
  {
    TestFindings f = Healthy();
    // One answer shows that UDP works but leaves nothing to compare ports with, so the NAT type
    // stays open and the report is not marked ready.
    f.stun_first = true;
    cases.push_back({"one STUN answer",
                     f,
                     {{ReportStatus::Good, "Online service", "Connected · 84 ms"},
                      {ReportStatus::Warning, "Direct connections",
                       "UDP endpoint available on UDP port 7101, but your network's NAT type could not be confirmed "
                       "(only one STUN server answered)." +
                           verify}},
                     "Probably ready: your network's NAT type could not be fully tested"});
  }
  {
    TestFindings f = Healthy();
    // The port was bound but neither server answered, so this is a Problem, unlike the Warning
    // given when STUN is off.
    cases.push_back({"no STUN answer",
                     f,
                     {{ReportStatus::Good, "Online service", "Connected · 84 ms"},
                      {ReportStatus::Problem, "Direct connections",
                       "May be blocked by your network or firewall on UDP port 7101."}},
                     "Limited: direct connections may be blocked by your network"});
  }
  {
    TestFindings f = Healthy();
    // Port 0 means that no socket could be bound, and failed_ports is put into the message as it
    // stands. The relay is offered here, yet no Relay item is expected and the summary stays
    // limited.
    f.udp_port = 0;
    f.failed_ports = "7101-7110";
    f.relay_offered = true;
    cases.push_back({"all ports busy",
                     f,
                     {{ReportStatus::Good, "Online service", "Connected · 84 ms"},
                      {ReportStatus::Problem, "Direct connections",
                       "Cannot open UDP port 7101-7110. Another program may already be using it, or network security "
                       "may be blocking it."}},
                     "Limited: the multiplayer UDP port could not be opened"});
  }
  {
    // Starts from empty findings instead of Healthy so that identity_ok and service_ok are false.
    // The direct check still gets its own Good item.
    TestFindings f;
    f.stun_first = f.stun_second = f.stun_consistent = true;
    f.udp_port = 7101;
    cases.push_back({"no identity",
                     f,
                     {{ReportStatus::Problem, "Online service", "Your online identity could not be created."},
                      {ReportStatus::Good, "Direct connections", "UDP endpoint available on UDP port 7101." + verify}},
                     "Not ready: cannot reach the online service"});
  }
  {
    TestFindings f = Healthy();
    f.service_ok = false;
    f.latency_ms = -1;
    // The message becomes the text of the service item. The summary says the service did not
    // accept the game, unlike the previous case, where it could not be reached.
    f.service_message = "The online service did not accept this game.";
    f.stun_off = true;
    cases.push_back({"refused sign-in",
                     f,
                     {{ReportStatus::Problem, "Online service", "The online service did not accept this game."},
                      {ReportStatus::Warning, "Direct connections", "Not checked."}},
                     "Not ready: the online service did not accept this game"});
  }
  for (const Case& c : cases) {
    const ConnectionReport r = AssembleConnectionReport(c.f, {});
    // Stops the test on a different count, as the loop below uses one index for both lists.
    ASSERT_EQ(r.items.size(), c.items.size()) << c.name;
    for (size_t i = 0; i < r.items.size(); ++i) {
      EXPECT_EQ(r.items[i].status, c.items[i].status) << c.name << " item " << i;
      EXPECT_EQ(r.items[i].title, c.items[i].title) << c.name << " item " << i;
      EXPECT_EQ(r.items[i].text, c.items[i].text) << c.name << " item " << i;
    }
    EXPECT_EQ(r.summary, c.summary) << c.name;
    // Ready goes with this one summary; the "Probably ready" and "Limited" cases must leave the
    // flag false.
    EXPECT_EQ(r.ready, std::string(c.summary) == "Ready for online play") << c.name;
  }
}

TEST(ConnectionReportTest, ClosingLines) {
  TestFindings f = Healthy();
  f.stun_first = f.stun_second = true;
  f.router = RouterMapping::BehindAnotherNat;
  // Lines passed in stay at the front, and the closing lines follow in the order NAT, peer, relay,
  // router.
  ConnectionReport r = AssembleConnectionReport(f, {"earlier line"});
  const std::vector<std::string> expected = {
      "earlier line", "NAT: another public port per destination (symmetric NAT)",
      "peer: direct UDP is only proven by a session's punch; there is no relay", "relay: not offered by the service",
      "router: UPnP mapping made, but the router's own address is not public (double NAT or carrier-grade NAT)"};
  EXPECT_EQ(r.lines, expected);
  EXPECT_EQ(r.latency_ms, 84);

  f = Healthy();
  f.stun_first = true;
  // Offering the relay changes two lines: the relay line itself and the end of the peer line,
  // which now names the relay as the fallback.
  f.relay_offered = true;
  f.router = RouterMapping::PublicAddress;
  r = AssembleConnectionReport(f, {});
  const std::vector<std::string> one = {
      "NAT: type unknown, only one STUN server answered",
      "peer: direct UDP is only proven by a session's punch; without it the path is relayed", "relay: available",
      "router: UPnP mapping made"};
  EXPECT_EQ(r.lines, one);
}

// A lobby stand-in: the health answer and a scripted answer to the hello.
class ConnectionTestIntegrationTest : public ::testing::Test {
 protected:
  void Serve(unsigned health_status, std::string health_body, std::string answer) {
    test::WebSocketTestServer::Options options;
    // Health is asked for over plain HTTP on the same server that takes the WebSocket. The strings
    // are captured by value because the handler is called after Serve has returned.
    options.http = [=](const std::string& target) -> std::pair<unsigned, std::string> {
      if (target == "/health") return {health_status, health_body};
      return {404, ""};
    };
    server_ = std::make_unique<test::WebSocketTestServer>(options, [this, answer](test::WsConnection& c) {
      std::string hello;
      bool binary = false;
      // A client that leaves before sending its hello ends the handler, and last_hello_ keeps its
      // old value.
      if (!c.Read(&hello, &binary)) return;
      last_hello_ = hello;
      if (answer == "close") {
        c.CloseNormal();
        return;
      }
      c.WriteText(answer);
      std::string rest;
      // Reads on until the client goes away, so that the server does not hang up right after its
      // answer.
      while (c.Read(&rest, &binary)) {
      }
    });
  }
  // Turns STUN and UPnP off and lists no ports, so a test has to switch on the network parts it
  // wants. Without a running server the address falls back to a fixed loopback port.
  ConnectionTestRequest Request() {
    ConnectionTestRequest r;
    r.lobby_address = server_ ? server_->Url("") : "ws://127.0.0.1:9";
    r.identity = IdentityFromToken(std::string(64, 'a'));
    r.name = "Tester";
    r.image_id = "tbx-usa-0123abcd";
    r.stun_servers = "off";
    r.upnp_enabled = false;
    r.udp_ports = {};
    return r;
  }
  std::unique_ptr<test::WebSocketTestServer> server_;
  std::string last_hello_;
};

TEST_F(ConnectionTestIntegrationTest, HealthySignInWithStunAndUpnp) {
  // The unknown key in the health body must be ignored. relay_supported in the sign-in answer is
  // what leads to the relay lines checked below.
  Serve(200, R"({"protocol":1,"service":"tbx-lobby","extra":true})",
        R"({"re":1,"code":"ok","friend_code":"x","capabilities":{"relay_supported":true}})");
  test::StunResponder stun_a(test::StunResponder::Mode::kNormal);
  test::StunResponder stun_b(test::StunResponder::Mode::kNormal);
  ConnectionTestRequest request = Request();
  request.stun_servers =
      "127.0.0.1:" + std::to_string(stun_a.endpoint().port) + ",127.0.0.1:" + std::to_string(stun_b.endpoint().port);
  request.upnp_enabled = true;
  std::atomic<int> mapped_port{0};
  // Stands in for the router: it notes the requested port and reports a mapping at 203.0.113.7.
  // The local STUN responders see a 127 address instead, which brings out the line about the two
  // addresses not matching.
  request.map_port = [&](uint16_t port) {
    mapped_port = port;
    net::upnp::Status st;
    st.result = net::upnp::MappingResult::Mapped;
    st.external_address = 0xCB007107u;  // 203.0.113.7
    st.message = "mapping accepted";
    return st;
  };
  // Hold the first port so that the test moves on to the second.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroed, so the bind asks for port 0 and the system picks a free one; getsockname then tells
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t busy = ntohs(a.sin_port);
  // A port that was free a moment ago for the test to take.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  socklen_t blen = sizeof(b);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&b), sizeof(b)), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&b), &blen), 0);
  ::close(probe);
  // Tried in this order. The first is still held by holder, while the second became free when
  // probe was closed, so one bind fails and the next succeeds.
  request.udp_ports = {busy, ntohs(b.sin_port)};

  const ConnectionReport r = RunConnectionTest(request);
  ::close(holder);

  ASSERT_FALSE(r.lines.empty());
  // rfind from position 0 tests for a prefix. The measured milliseconds differ from run to run, so
  // the rest of the line is searched separately.
  EXPECT_EQ(r.lines[0].rfind("service " + request.lobby_address + ": health ok; sign-in ok in ", 0), 0u) << r.lines[0];
  EXPECT_NE(r.lines[0].find(" ms; relay supported"), std::string::npos);
  EXPECT_NE(last_hello_.find("\"presence\":false"), std::string::npos) << last_hello_;
  EXPECT_TRUE(HasLine(r, "NAT: keeps the local port"));
  EXPECT_TRUE(HasLine(r, "relay: available"));
  EXPECT_TRUE(HasLine(r, "router: UPnP mapping made"));
  EXPECT_TRUE(HasLine(r, "the router's address is not the public address STUN sees (127.x.x.x)"));
  // Guards the loop: without the flag, a report lacking the bound line would skip the inner check
  // and pass.
  bool bound_line = false;
  for (const auto& line : r.lines) {
    if (line.rfind("UDP socket bound local=0.0.0.0:", 0) == 0) {
      bound_line = true;
      EXPECT_NE(line.find(" (port " + std::to_string(busy) + " was in use)"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(bound_line);
  EXPECT_NE(mapped_port.load(), 0);
  EXPECT_EQ(r.summary, "Ready for online play");
  EXPECT_TRUE(r.ready);
  EXPECT_GE(r.latency_ms, 0);
  ASSERT_GE(r.items.size(), 3u);
  // Names the second port, which shows that the report uses the port actually bound and not the
  // first one asked for.
  EXPECT_EQ(r.items[1].text, "UDP endpoint available on UDP port " + std::to_string(request.udp_ports[1]) +
                                 ". Direct peer connectivity will be verified when joining a race.");
}

TEST_F(ConnectionTestIntegrationTest, ServiceFailuresGiveTheirLines) {
  // The rows fail at later and later stages: HTTP status, protocol number, unreadable body,
  // refusal code, wrong reply, closed connection. In the rows that fail on health the answer is
  // left empty. A protocol of 1.0 is not an integer and is read as 0.
  const struct {
    unsigned status;
    const char* body;
    const char* answer;
    const char* detail;
    const char* summary;
  } cases[] = {
      {503, "", "", "health: HTTP 503", "Not ready: cannot reach the online service"},
      {200, R"({"service":"tbx-lobby","protocol":2})", "", "health: service protocol 2, game 1",
       "Not ready: the online service did not accept this game"},
      {200, R"({"service":"tbx-lobby","protocol":1.0})", "", "health: service protocol 0, game 1",
       "Not ready: the online service did not accept this game"},
      {200, "<html>captive portal</html>", "", "health: body not recognised",
       "Not ready: the online service did not accept this game"},
      {200, R"({"service":"tbx-lobby","protocol":1})", R"({"re":1,"code":"bad_image"})",
       "health ok; sign-in: code bad_image", "Not ready: the online service did not accept this game"},
      {200, R"({"service":"tbx-lobby","protocol":1})", R"({"ev":"presence"})",
       "health ok; sign-in: reply not recognised", "Not ready: the online service did not accept this game"},
      {200, R"({"service":"tbx-lobby","protocol":1})", "close",
       "health ok; websocket: ", "Not ready: cannot reach the online service"},
  };
  for (const auto& c : cases) {
    Serve(c.status, c.body, c.answer);
    const ConnectionReport r = RunConnectionTest(Request());
    ASSERT_FALSE(r.lines.empty());
    const std::string expected = "service " + server_->Url("") + ": " + c.detail;
    // Only the start is compared, because the text after "websocket: " is not fixed by the table.
    EXPECT_EQ(r.lines[0].rfind(expected, 0), 0u) << r.lines[0];
    EXPECT_EQ(r.summary, c.summary) << c.detail;
    EXPECT_EQ(r.latency_ms, -1);
    // Drops the old server before the next row builds one; otherwise it would live until the new
    // one had been constructed.
    server_.reset();
  }
}

TEST_F(ConnectionTestIntegrationTest, NoIdentityStillChecksTheNetwork) {
  // No Serve call here, so no lobby is running; the missing identity decides the first line and
  // the network checks must still follow.
  ConnectionTestRequest request = Request();
  request.identity = Identity{};
  request.identity.error = "the identity file cannot be written";
  // Port 0 leaves the choice to the system, so the bound line can be matched just by its prefix.
  request.udp_ports = {0};
  const ConnectionReport r = RunConnectionTest(request);
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "no online identity: the identity file cannot be written");
  EXPECT_EQ(r.lines[1].rfind("UDP socket bound local=0.0.0.0:", 0), 0u);
  EXPECT_TRUE(HasLine(r, "UPnP: turned off"));
  EXPECT_EQ(r.items[0].text, "Your online identity could not be created.");
  EXPECT_EQ(r.summary, "Not ready: cannot reach the online service");
}

}  // namespace
}  // namespace tbx::online

#include "online/websocket_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/fixtures/loopback_sockets.h"
#include "tests/fixtures/test_ca.h"
#include "tests/fixtures/websocket_test_server.h"

namespace tbx::online {
namespace {

using test::WebSocketTestServer;
using test::WsConnection;
using namespace std::chrono_literals;

TEST(ServiceAddressTest, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    bool secure;
    std::string host;
    uint16_t port;
    std::string path;
    std::string error;
  };
  // The tests compare these texts in full, so any change of wording in the parser has to be made
  // here too.
  const std::string kScheme = "the online service address must start with ws:// or wss://";
  const std::string kNoHost = "the online service address has no host";
  const std::string kPort = "the online service address has an invalid port";
  const std::string kHost = "the online service address has an invalid host";
  // The port defaults to 80 for ws and 443 for wss, and the query stays part of the path. Ports 0
  // and 65536 lie just outside the accepted range, and an empty port is an error, not a request
  // for the default. "a:b:80" is reported as a bad host, not a bad port, and so is a bracketed
  // IPv6 address. The scheme must be lower case.
  Case cases[] = {
      {"ws://game", true, false, "game", 80, "/", ""},
      {"wss://game", true, true, "game", 443, "/", ""},
      {"wss://game:8443/lobby?x=1", true, true, "game", 8443, "/lobby?x=1", ""},
      {"wss://game:65535", true, true, "game", 65535, "/", ""},
      {"wss://game:0", false, false, "", 0, "", kPort},
      {"wss://game:65536", false, false, "", 0, "", kPort},
      {"wss://game:", false, false, "", 0, "", kPort},
      {"wss://game:80x", false, false, "", 0, "", kPort},
      {"wss://:443/", false, false, "", 0, "", kNoHost},
      {"wss:///lobby", false, false, "", 0, "", kNoHost},
      {"wss://my_game", false, false, "", 0, "", kHost},
      {"wss://[::1]:443", false, false, "", 0, "", kHost},
      {"WSS://game", false, false, "", 0, "", kScheme},
      {"http://game", false, false, "", 0, "", kScheme},
      {"ws:/", false, false, "", 0, "", kScheme},
      {"ws://", false, false, "", 0, "", kNoHost},
      {"wss://a:b:80", false, false, "", 0, "", kHost},
  };
  for (const auto& c : cases) {
    ServiceAddress a;
    std::string error;
    // Stops on a wrong verdict, because the checks below read either the parsed fields or the
    // error text depending on it.
    ASSERT_EQ(ParseServiceAddress(c.text, &a, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.secure, c.secure) << c.text;
      EXPECT_EQ(a.host, c.host) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
      EXPECT_EQ(a.path, c.path) << c.text;
    } else {
      // Only the text is compared for refused addresses; the other columns of those rows are
      // fillers.
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
  // Both outputs may be null when the address is refused.
  EXPECT_FALSE(ParseServiceAddress("x", nullptr, nullptr));
}

TEST(ServiceAddressTest, ErrorTexts) {
  // The timeout text and the fallback for unknown codes start with the caller's description of the
  // step. The other codes here have a fixed sentence, which is why "x" does not show up in their
  // results.
  EXPECT_EQ(DescribeWinHttpError("connecting to the online service", 12002),
            "connecting to the online service: timed out");
  EXPECT_EQ(DescribeWinHttpError("x", 12007), "the online service's host name does not resolve");
  EXPECT_EQ(DescribeWinHttpError("x", 12029), "the online service refused the connection or is not running");
  EXPECT_EQ(DescribeWinHttpError("x", 12030), "the connection to the online service was reset");
  EXPECT_EQ(DescribeWinHttpError("x", 12175), "the online service's TLS certificate was not accepted");
  // The largest 32-bit value must be printed unsigned, not as -1.
  EXPECT_EQ(DescribeWinHttpError("contacting the online service", 4294967295u),
            "contacting the online service failed (error 4294967295)");
}

TEST(WebSocketClientTest, PlainWebSocketOnlyToALoopbackHost) {
  for (const char* host : {"127.0.0.1", "127.9.8.7", "localhost", "LocalHost"}) EXPECT_TRUE(IsLoopbackHost(host));
  for (const char* host : {"game.example", "10.0.0.1", "128.0.0.1", "localhost.example", "0.0.0.0"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  // Texts a resolver would look up as names, or read in another base.
  for (const char* host : {"127.0.0.08", "127.0.0.010", "0127.0.0.1", "127.1", "127.0.1", "0x7f000001", "2130706433",
                           "127.0.0.1.", "127.0.0.256", "127.0.0.+1", "127..0.1", "", "127.0.0.1x"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  // The same odd spellings must be turned down by ConnectWebSocket itself. Otherwise a resolver
  // could read 127.1 or the hexadecimal form in its own way and the unencrypted link would go
  // wherever that leads.
  for (const char* address : {"ws://127.0.0.08:7100/", "ws://127.1/", "ws://0x7f000001/"}) {
    std::string refused;
    EXPECT_EQ(ConnectWebSocket(address, 500, &refused), nullptr) << address;
    EXPECT_EQ(refused, "the online service address must use wss:// for a host that is not a loopback address")
        << address;
  }
  std::string error;
  EXPECT_EQ(ConnectWebSocket("ws://192.0.2.1:7100/", 500, &error), nullptr);
  EXPECT_EQ(error, "the online service address must use wss:// for a host that is not a loopback address");
  error.clear();
  EXPECT_EQ(ConnectWebSocket("ftp://x", 500, &error), nullptr);
  EXPECT_EQ(error, "the online service address must start with ws:// or wss://");
  // The error pointer is optional.
  EXPECT_EQ(ConnectWebSocket("ftp://x", 500, nullptr), nullptr);
}

// Returns binary messages unchanged, and text with the request target and user agent appended, so
// a client test can see what the server received during the upgrade. It ends when a read or a
// write fails, for example after the client has gone.
void Echo(WsConnection& c) {
  std::string m;
  bool binary = false;
  while (c.Read(&m, &binary)) {
    if (binary ? !c.WriteBinary(m) : !c.WriteText(m + "|" + c.target() + "|" + c.user_agent())) return;
  }
}

TEST(WebSocketClientIntegrationTest, TextAndBinaryRoundTripOverPlainLoopback) {
  WebSocketTestServer server({}, Echo);
  std::string error;
  auto ws = ConnectWebSocket(server.Url("/lobby?v=1"), 3000, &error);
  ASSERT_NE(ws, nullptr) << error;
  ASSERT_TRUE(ws->SendText("hello"));
  std::string m;
  // Starts as true so that the check below passes only if Receive really writes false for a text
  // message.
  bool binary = true;
  ASSERT_TRUE(ws->Receive(m, binary));
  EXPECT_FALSE(binary);
  EXPECT_EQ(m, "hello|/lobby?v=1|VEVIV");
  const uint8_t bytes[] = {0, 1, 2, 255};
  ASSERT_TRUE(ws->SendBinary(bytes, sizeof bytes));
  ASSERT_TRUE(ws->Receive(m, binary));
  EXPECT_TRUE(binary);
  // The explicit length is needed because the data starts with a zero byte; without it the string
  // would be empty.
  EXPECT_EQ(m, std::string("\0\1\2\xff", 4));
  // The name localhost is loopback too.
  auto named = ConnectWebSocket("ws://localhost:" + std::to_string(server.port()) + "/", 3000, &error);
  ASSERT_NE(named, nullptr) << error;
  ASSERT_TRUE(named->SendText("named"));
  ASSERT_TRUE(named->Receive(m, binary));
  EXPECT_EQ(m, "named|/|VEVIV");
}

TEST(WebSocketClientIntegrationTest, SecureLinkChecksCertificateAndHostName) {
  test::TestCa ca;
  // Has to come before the first secure connection, which relies on this authority being trusted.
  // The second authority below is deliberately not registered.
  ca.TrustInThisProcess();
  auto good = ca.Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  // Issued by the trusted authority but for another name, so only the host name check can reject
  // it.
  auto other = ca.Issue("other.invalid", {"DNS:other.invalid"});
  test::TestCa stranger;
  // Carries the right names but comes from the unregistered authority, so only the issuer check
  // can reject it.
  auto untrusted = stranger.Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});

  {
    WebSocketTestServer server({.certificate = &good}, Echo);
    std::string error;
    auto ws = ConnectWebSocket(server.Url("/"), 3000, &error);
    ASSERT_NE(ws, nullptr) << error;
    ASSERT_TRUE(ws->SendText("tls"));
    std::string m;
    bool binary;
    ASSERT_TRUE(ws->Receive(m, binary));
    EXPECT_EQ(m, "tls|/|VEVIV");
    HttpResponse r;
    WebSocketTestServer health(
        {.certificate = &good,
         .http = [](const std::string& t) { return std::make_pair(200u, "{\"ok\":true,\"path\":\"" + t + "\"}"); }},
        Echo);
    // The path in the service address is dropped in favour of the one passed separately: the
    // server's answer repeats "/health", not "/ignored".
    ASSERT_TRUE(HttpGetOnlineService("wss://127.0.0.1:" + std::to_string(health.port()) + "/ignored", "/health", 3000,
                                     &r, &error))
        << error;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{\"ok\":true,\"path\":\"/health\"}");
  }
  // Both defects must stop the WebSocket and the plain GET alike, and with the same text.
  for (const auto* cert : {&other, &untrusted}) {
    WebSocketTestServer server({.certificate = cert}, Echo);
    std::string error;
    EXPECT_EQ(ConnectWebSocket(server.Url("/"), 3000, &error), nullptr);
    EXPECT_EQ(error, "the online service's TLS certificate was not accepted");
    HttpResponse r;
    EXPECT_FALSE(HttpGetOnlineService(server.Url("/"), "/health", 3000, &r, &error));
    EXPECT_EQ(error, "the online service's TLS certificate was not accepted");
  }
}

// The server answers the upgrade with an ordinary HTTP status. 429 has a sentence of its own,
// while other statuses are quoted by number, and even 200 is a failure since no WebSocket results.
TEST(WebSocketClientIntegrationTest, UpgradeAnsweredWithoutAWebSocket) {
  struct Case {
    unsigned status;
    std::string error;
  } cases[] = {{200, "the online service answered HTTP 200 instead of a WebSocket"},
               {429, "the online service has too many connections from this address"},
               {503, "the online service answered HTTP 503 instead of a WebSocket"}};
  for (const auto& c : cases) {
    WebSocketTestServer server({.upgrade_status = c.status}, Echo);
    std::string error;
    EXPECT_EQ(ConnectWebSocket(server.Url("/"), 3000, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

TEST(WebSocketClientIntegrationTest, RefusedAndSilentServers) {
  std::string error;
  std::string refused = "ws://127.0.0.1:" + std::to_string(test::UnusedLoopbackTcpPort()) + "/";
  EXPECT_EQ(ConnectWebSocket(refused, 3000, &error), nullptr);
  EXPECT_EQ(error, "the online service refused the connection or is not running");
  HttpResponse r;
  EXPECT_FALSE(HttpGetOnlineService(refused, "/health", 3000, &r, &error));
  EXPECT_EQ(error, "the online service refused the connection or is not running");

  // Listens but never answers: the kernel completes the TCP handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Nothing ever calls accept; the backlog of 4 leaves room for the two connections made below.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string silent = "ws://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
  auto start = std::chrono::steady_clock::now();
  // The TCP connection succeeds, so the 300 ms must also limit the wait for the upgrade answer.
  EXPECT_EQ(ConnectWebSocket(silent, 300, &error), nullptr);
  EXPECT_EQ(error, "connecting to the online service: timed out");
  EXPECT_FALSE(HttpGetOnlineService(silent, "/health", 300, &r, &error));
  EXPECT_EQ(error, "contacting the online service: timed out");
  // Two waits of 300 ms make about 0.6 s, which leaves ample room on a slow machine and still
  // catches a timeout that is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(fd);
}

TEST(WebSocketClientIntegrationTest, MessageOfFourMiBArrivesAndOneByteMoreFails) {
  // After both messages the handler keeps reading until the client leaves. If it returned at once,
  // the second Receive could fail because the connection ended and not because of the size.
  WebSocketTestServer server({}, [](WsConnection& c) {
    c.WriteBinary(std::string(kMaxWebSocketMessage, 'a'));
    c.WriteText(std::string(kMaxWebSocketMessage + 1, 'b'));
    std::string m;
    while (c.Read(&m, nullptr)) {
    }
  });
  std::string error;
  auto ws = ConnectWebSocket(server.Url("/"), 3000, &error);
  ASSERT_NE(ws, nullptr) << error;
  std::string m;
  bool binary = false;
  ASSERT_TRUE(ws->Receive(m, binary));
  EXPECT_TRUE(binary);
  EXPECT_EQ(m.size(), kMaxWebSocketMessage);
  EXPECT_FALSE(ws->Receive(m, binary));
  // The oversized message must not leave a partial text behind, nor the content of the previous
  // message.
  EXPECT_TRUE(m.empty());
}

TEST(WebSocketClientIntegrationTest, CloseFromAnotherThreadEndsABlockedReceive) {
  WebSocketTestServer server({}, [](WsConnection& c) {
    std::string m;
    while (c.Read(&m, nullptr)) {
    }
  });
  auto ws = ConnectWebSocket(server.Url("/"), 3000, nullptr);
  ASSERT_NE(ws, nullptr);
  auto receive = std::async(std::launch::async, [&] {
    std::string m;
    bool binary;
    return ws->Receive(m, binary);
  });
  // Still waiting after 200 ms shows that Receive is blocked, so the Close below has something to
  // interrupt.
  EXPECT_EQ(receive.wait_for(200ms), std::future_status::timeout) << "nothing arrives: it blocks";
  auto closed_at = std::chrono::steady_clock::now();
  ws->Close();
  ASSERT_EQ(receive.wait_for(2s), std::future_status::ready);
  // Close has to wake the receiver itself; the server sends nothing that could do so.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 500ms);
  EXPECT_FALSE(receive.get());
  // A second Close is allowed, and after it sending and receiving fail by returning false instead
  // of blocking.
  ws->Close();
  EXPECT_FALSE(ws->SendText("x"));
  const uint8_t b = 1;
  EXPECT_FALSE(ws->SendBinary(&b, 1));
  std::string m;
  bool binary;
  EXPECT_FALSE(ws->Receive(m, binary));
}

TEST(WebSocketClientIntegrationTest, CloseFrameFromTheServerEndsReceive) {
  // The text is sent before the close frame, so the client must still deliver it; only the next
  // Receive reports the end.
  WebSocketTestServer server({}, [](WsConnection& c) {
    c.WriteText("bye");
    c.CloseNormal();
  });
  auto ws = ConnectWebSocket(server.Url("/"), 3000, nullptr);
  ASSERT_NE(ws, nullptr);
  std::string m;
  bool binary;
  ASSERT_TRUE(ws->Receive(m, binary));
  EXPECT_EQ(m, "bye");
  EXPECT_FALSE(ws->Receive(m, binary));
}

TEST(WebSocketClientIntegrationTest, HealthGetReturnsAnyStatusAndCutsALongBody) {
  WebSocketTestServer server({.http =
                                  [](const std::string& target) {
                                    if (target == "/big") return std::make_pair(200u, std::string(100000, 'x'));
                                    return std::make_pair(404u, std::string("{\"error\":\"nope\"}"));
                                  }},
                             Echo);
  HttpResponse r;
  std::string error;
  // True means that an answer arrived, whatever its status, so callers have to look at status
  // themselves.
  ASSERT_TRUE(HttpGetOnlineService(server.Url("/elsewhere"), "/health", 3000, &r, &error)) << error;
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "{\"error\":\"nope\"}");
  ASSERT_TRUE(HttpGetOnlineService(server.Url("/"), "/big", 3000, &r, &error)) << error;
  EXPECT_EQ(r.status, 200u);
  // The 100000 byte body is cut near 16 KiB. The accepted sizes run from 16384 to 18431, which is
  // 16383 plus one more piece of 2048 bytes, so the exact length depends on how the data arrives.
  EXPECT_GT(r.body.size(), 16383u);
  EXPECT_LE(r.body.size(), 18431u);
}

}  // namespace
}  // namespace tbx::online

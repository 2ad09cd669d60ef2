/*
 * Runs the lobby link against a local WebSocket server and checks what comes out of Poll and what
 * the service receives. Each test scripts the service in a handler, opens a link to it, and then
 * reads events in order: Opened first if the connection succeeds, then messages, then Closed if
 * the link ends without a call to Close. Gates and atomics carry results between the handlers and
 * the test body. Several checks depend on real time, and the last test alone takes about 45
 * seconds.
 */
#include "online/lobby_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "online/websocket_client.h"
#include "tests/fixtures/websocket_test_server.h"

namespace tbx::online {
namespace {

using test::WebSocketTestServer;
using test::WsConnection;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until an event arrives or the time is up.
bool NextEvent(LobbyChannel& link, ChannelEvent& e, std::chrono::milliseconds within = 5s) {
  // Also used to prove silence: a false result means that no event came for the whole period, so
  // such calls pass a short limit.
  auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (link.Poll(e)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A signal that stays set: opening it before anyone waits is not lost, because Wait checks the
// flag under the mutex. The mutex also makes everything the opener wrote earlier visible to the
// thread that waited.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = 10s) {
    std::unique_lock l(m);
    return cv.wait_for(l, d, [&] { return open; });
  }
};

TEST(LobbyLinkIntegrationTest, TextsQueuedBeforeOpenGoFirstInOrderThenEventsKeepTheirOrder) {
  std::vector<std::string> first;
  Gate got_three;
  WebSocketTestServer server({}, [&](WsConnection& c) {
    std::string m;
    // A plain vector is enough, as the test body reads it only after the gate has been opened.
    for (int i = 0; i < 3 && c.Read(&m, nullptr); ++i) first.push_back(m);
    got_three.Open();
    c.WriteText("welcome");
    c.WriteText("pong");
    c.WriteBinary(std::string("\x01\x02", 2));
    c.WriteText("ping");
    // Keeps the handler running until the client leaves, so that its return does not end the
    // connection while events are still awaited.
    while (c.Read(&m, nullptr)) {
    }
  });
  auto link = OpenLobbyLink(server.Url("/"));
  // Texts may be queued before the link is open, but binary data is refused until then and again
  // after Close.
  EXPECT_FALSE(link->SendBinary({1, 2, 3})) << "not open yet";
  link->SendText("hello");
  link->SendText("second");
  link->SendText("third");
  ChannelEvent e;
  ASSERT_TRUE(NextEvent(*link, e));
  EXPECT_EQ(e.kind, ChannelEventKind::Opened);
  EXPECT_EQ(e.text, "");
  ASSERT_TRUE(got_three.Wait());
  EXPECT_EQ(first, (std::vector<std::string>{"hello", "second", "third"}));
  ASSERT_TRUE(NextEvent(*link, e));
  EXPECT_EQ(e.kind, ChannelEventKind::Text);
  EXPECT_EQ(e.text, "welcome");
  ASSERT_TRUE(NextEvent(*link, e)) << "the pong is dropped, the binary follows";
  EXPECT_EQ(e.kind, ChannelEventKind::Binary);
  EXPECT_EQ(e.text, std::string("\x01\x02", 2));
  ASSERT_TRUE(NextEvent(*link, e));
  EXPECT_EQ(e.kind, ChannelEventKind::Text);
  EXPECT_EQ(e.text, "ping") << "a ping from the service is an ordinary text";
  EXPECT_TRUE(link->SendBinary({1, 2, 3}));
  link->Close();
  EXPECT_FALSE(link->SendBinary({1}));
  EXPECT_FALSE(NextEvent(*link, e, 300ms)) << "no closed event after Close";
}

TEST(LobbyLinkIntegrationTest, FourMiBMessageArrivesAndOneByteMoreEndsTheLink) {
  WebSocketTestServer server({}, [](WsConnection& c) {
    // The limit is inclusive: a message of exactly this size is delivered, while one byte more
    // ends the link and is never handed to Poll.
    c.WriteBinary(std::string(kMaxWebSocketMessage, 'x'));
    c.WriteText(std::string(kMaxWebSocketMessage + 1, 'y'));
    std::string m;
    while (c.Read(&m, nullptr)) {
    }
  });
  auto link = OpenLobbyLink(server.Url("/"));
  ChannelEvent e;
  ASSERT_TRUE(NextEvent(*link, e));
  EXPECT_EQ(e.kind, ChannelEventKind::Opened);
  ASSERT_TRUE(NextEvent(*link, e));
  EXPECT_EQ(e.kind, ChannelEventKind::Binary);
  EXPECT_EQ(e.text.size(), kMaxWebSocketMessage);
  ASSERT_TRUE(NextEvent(*link, e));
  EXPECT_EQ(e.kind, ChannelEventKind::Closed);
  EXPECT_EQ(e.text, "closed");
  EXPECT_FALSE(link->SendBinary({1})) << "ended";
  EXPECT_FALSE(NextEvent(*link, e, 200ms));
}

TEST(LobbyLinkIntegrationTest, ServiceClosingGivesClosedAndFailedConnectionsGiveTheirReason) {
  {
    WebSocketTestServer server({}, [](WsConnection& c) { c.CloseNormal(); });
    auto link = OpenLobbyLink(server.Url("/"));
    ChannelEvent e;
    ASSERT_TRUE(NextEvent(*link, e));
    EXPECT_EQ(e.kind, ChannelEventKind::Opened);
    ASSERT_TRUE(NextEvent(*link, e));
    EXPECT_EQ(e.kind, ChannelEventKind::Closed);
    EXPECT_EQ(e.text, "closed");
  }
  {
    // A bad address does not fail at the call. The link is still returned, and the reason arrives
    // as a Closed event without an Opened one before it.
    auto link = OpenLobbyLink("http://nope");
    ChannelEvent e;
    ASSERT_TRUE(NextEvent(*link, e));
    EXPECT_EQ(e.kind, ChannelEventKind::Closed);
    EXPECT_EQ(e.text, "the online service address must start with ws:// or wss://");
  }
  {
    WebSocketTestServer server({.upgrade_status = 429}, [](WsConnection&) {});
    auto link = OpenLobbyLink(server.Url("/"));
    ChannelEvent e;
    ASSERT_TRUE(NextEvent(*link, e));
    EXPECT_EQ(e.kind, ChannelEventKind::Closed);
    EXPECT_EQ(e.text, "the online service has too many connections from this address");
  }
}

TEST(LobbyLinkIntegrationTest, CloseWhileConnectingReturnsAtOnceAndTheLateSocketIsClosed) {
  Gate client_gone;
  WebSocketTestServer server({.handshake_delay_ms = 300}, [&](WsConnection& c) {
    std::string m;
    while (c.Read(&m, nullptr)) {
    }
    client_gone.Open();
  });
  auto link = OpenLobbyLink(server.Url("/"));
  link->SendText("never sent");
  // Lets the connection attempt begin, so that Close falls inside the 300 ms handshake delay.
  // About 250 ms of it remain, and the 50 ms bound below proves that Close does not wait for them.
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  link->Close();
  EXPECT_LT(Clock::now() - start, 50ms);
  ASSERT_TRUE(client_gone.Wait()) << "the socket made after Close is closed at once";
  ChannelEvent e;
  EXPECT_FALSE(NextEvent(*link, e, 300ms));
  start = Clock::now();
  // Destroying the link must not block either.
  link.reset();
  EXPECT_LT(Clock::now() - start, 50ms);
}

TEST(LobbyLinkIntegrationTest, BinaryQueueRefusesBeyond512UntilTheWriterSends) {
  Gate start_reading;
  std::atomic<int> received{0};
  WebSocketTestServer server({}, [&](WsConnection& c) {
    start_reading.Wait();
    std::string m;
    while (c.Read(&m, nullptr)) ++received;
  });
  auto link = OpenLobbyLink(server.Url("/"));
  ChannelEvent e;
  ASSERT_TRUE(NextEvent(*link, e));
  ASSERT_EQ(e.kind, ChannelEventKind::Opened);
  // The service does not read: the writer blocks once the socket buffers are full.
  std::vector<uint8_t> chunk(16 * 1024, 7);
  int accepted = 0;
  // Chunks of 16 KiB fill the socket buffers quickly, after which accepted data piles up in the
  // queue: 512 of them are 8 MiB. The cap of 5000 ends the loop if the queue never refuses.
  while (accepted < 5000 && link->SendBinary(chunk)) {
    ++accepted;
    // Gives the writer time to move chunks to the socket. Even 5000 chunks add only 78 pauses,
    // about 1.6 seconds, well within the 10 seconds the handler waits at its gate.
    if (accepted % 64 == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_LT(accepted, 5000) << "the queue must refuse at some point";
  EXPECT_GE(accepted, 512);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(link->SendBinary(chunk)) << "still 512 waiting";
  start_reading.Open();
  auto end = Clock::now() + 30s;
  bool again = false;
  while (!again && Clock::now() < end) {
    // The loop stops at the first success, so exactly one more message is accepted, hence the
    // accepted + 1 below.
    again = link->SendBinary({1});
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(again) << "room again once the writer has sent some";
  end = Clock::now() + 30s;
  while (received < accepted + 1 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received.load(), accepted + 1) << "nothing accepted is lost while the link stands";
}

TEST(LobbyLinkTimingTest, SilentServiceGetsPingsAndTimesOutWhileAPongingOneStays) {
  std::mutex m;
  std::vector<int64_t> ping_times;
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  };
  WebSocketTestServer silent({}, [&](WsConnection& c) {
    std::string msg;
    while (c.Read(&msg, nullptr)) {
      // The handler and the test body both use ping_times, so each access takes the lock.
      std::lock_guard l(m);
      if (msg == "ping") ping_times.push_back(now_ms());
    }
  });
  WebSocketTestServer ponging({}, [](WsConnection& c) {
    std::string msg;
    while (c.Read(&msg, nullptr)) {
      if (msg == "ping") c.WriteText("pong");
    }
  });
  auto quiet = OpenLobbyLink(silent.Url("/"));
  auto alive = OpenLobbyLink(ponging.Url("/"));
  ChannelEvent e;
  ASSERT_TRUE(NextEvent(*quiet, e));
  ASSERT_EQ(e.kind, ChannelEventKind::Opened);
  int64_t opened = now_ms();
  ASSERT_TRUE(NextEvent(*alive, e));
  ASSERT_EQ(e.kind, ChannelEventKind::Opened);
  // Waits a little past the 45 second limit. The pings at 20 and 40 seconds are the link's own and
  // do not count as signs of life, so the silent service still times out before a third one is
  // due.
  ASSERT_TRUE(NextEvent(*quiet, e, 48s));
  int64_t ended = now_ms() - opened;
  EXPECT_EQ(e.kind, ChannelEventKind::Closed);
  EXPECT_EQ(e.text, "timeout");
  // The start is stamped only after Poll has delivered Opened, so the measured time can come out
  // slightly short; 20 ms are allowed for that.
  EXPECT_GE(ended, 45001 - 20);
  EXPECT_LE(ended, 45250 + 400);
  {
    std::lock_guard l(m);
    ASSERT_EQ(ping_times.size(), 2u);
    EXPECT_NEAR(ping_times[0] - opened, 20000, 400);
    EXPECT_NEAR(ping_times[1] - opened, 40000, 400);
  }
  // This link has been open just as long. Had its pongs not reset the silence timer, a Closed
  // event would be waiting here.
  EXPECT_FALSE(alive->Poll(e)) << "pongs count as traffic and never reach Poll";
}

}  // namespace
}  // namespace tbx::online

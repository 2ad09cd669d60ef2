/*
 * Tests relay frames and the game socket that carries both relayed and plain UDP traffic. The
 * frame tests check layout and parsing; the relay fixture replaces the connection to the service
 * with a callback that records frames; the remaining tests send real datagrams over loopback.
 * Relayed payloads enter through AcceptRelayFrame, plain ones through Drain or straight from the
 * socket, and Receive hands out both. BeginRelay must come before SetSeatRoute, because earlier
 * routes are ignored and a new begin clears them.
 */
#include "online/game_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "online/protocol/relay_frame.h"

namespace tbx::online {
namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// Builds a frame with sequence 1 and a uniform payload. The seat is the second argument here but
// the third in BuildRelayFrame, after the sequence.
std::vector<uint8_t> Frame(uint32_t session, uint8_t seat, size_t length, uint8_t fill = 0xAB) {
  std::vector<uint8_t> payload(length, fill);
  return BuildRelayFrame(session, 1, seat, payload.data(), payload.size());
}

TEST(RelayFrameTest, MaximumPayloadFramesTo1488BytesAndParsesBack) {
  std::vector<uint8_t> payload(1472);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  auto frame = BuildRelayFrame(0x01020304u, 0xA0B0C0D0u, 2, payload.data(), payload.size());
  ASSERT_EQ(frame.size(), 1488u);
  // Numbers are big-endian: session at byte 4, sequence at 8, seat at 12 and length at 14, where
  // 0x05C0 is 1472. The 16 header bytes and the payload make 1488.
  const uint8_t header[] = {'T', 'B', 1, 1, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 2, 0, 0x05, 0xC0};
  EXPECT_TRUE(std::equal(std::begin(header), std::end(header), frame.begin()));
  // Starts as a fault so that the check for Ok proves the parser wrote it.
  RelayFault reason = RelayFault::Short;
  auto parsed = ParseRelayFrame(frame.data(), frame.size(), &reason);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(reason, RelayFault::Ok);
  EXPECT_EQ(parsed->session, 0x01020304u);
  EXPECT_EQ(parsed->sequence, 0xA0B0C0D0u);
  EXPECT_EQ(parsed->seat, 2);
  EXPECT_EQ(parsed->payload, payload);
  // A payload of 0 or 1473 bytes gives an empty vector, which is how the builder reports a size it
  // refuses.
  EXPECT_TRUE(BuildRelayFrame(1, 1, 0, payload.data(), 0).empty());
  payload.push_back(0);
  EXPECT_TRUE(BuildRelayFrame(1, 1, 0, payload.data(), 1473).empty());
}

TEST(RelayFrameTest, ParseReportsTheFirstFailingCheck) {
  auto good = Frame(7, 1, 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    RelayFault reason;
  };
  auto with = [&](size_t at, uint8_t v) {
    auto f = good;
    f[at] = v;
    return f;
  };
  // Changes the length field and leaves the four payload bytes alone, so 5 passes the range check
  // and then disagrees with the real size.
  auto length = [&](uint16_t n) {
    auto f = good;
    f[14] = uint8_t(n >> 8);
    f[15] = uint8_t(n);
    return f;
  };
  auto seat255 = with(12, 255);
  // The rows change one thing in a valid 20-byte frame. The short one keeps 15 bytes, one less
  // than the header.
  Case cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 15), RelayFault::Short},
      {"magic", with(1, 'X'), RelayFault::Magic},
      {"version", with(2, 2), RelayFault::Version},
      {"kind", with(3, 2), RelayFault::Kind},
      {"seat", with(12, 4), RelayFault::Seat},
      {"zero length", length(0), RelayFault::Length},
      {"long length", length(1473), RelayFault::Length},
      {"size mismatch", length(5), RelayFault::Size},
      {"extra byte",
       [&] {
         auto f = good;
         f.push_back(0);
         return f;
       }(),
       RelayFault::Size},
  };
  for (const auto& c : cases) {
    RelayFault reason = RelayFault::Ok;
    EXPECT_FALSE(ParseRelayFrame(c.bytes.data(), c.bytes.size(), &reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
  RelayFault reason = RelayFault::Short;
  EXPECT_TRUE(ParseRelayFrame(seat255.data(), seat255.size(), &reason)) << "255 passes the format check";
  // The reason pointer is optional.
  EXPECT_TRUE(ParseRelayFrame(good.data(), good.size(), nullptr));
}

class GameSocketRelayTest : public ::testing::Test {
 protected:
  void BeginWithRecorder(uint32_t session) {
    // The frame is recorded before accept is returned, so a refused frame is counted in sent as
    // well.
    socket.BeginRelay(session, [this](std::vector<uint8_t>&& f) {
      sent.push_back(std::move(f));
      return accept;
    });
  }
  uint32_t SequenceOf(const std::vector<uint8_t>& f) {
    return (uint32_t(f[8]) << 24) | (uint32_t(f[9]) << 16) | (uint32_t(f[10]) << 8) | f[11];
  }
  OnlineGameSocket socket;
  std::vector<std::vector<uint8_t>> sent;
  bool accept = true;
};

TEST_F(GameSocketRelayTest, RelayedSendsFrameAndRefusedSizesUseUpASequenceNumber) {
  BeginWithRecorder(0x55);
  socket.SetSeatRoute(1, 1);
  std::vector<uint8_t> payload(1473, 9);
  ASSERT_TRUE(socket.Send(VirtualSeatAddress(1), payload.data(), 1472));
  EXPECT_FALSE(socket.Send(VirtualSeatAddress(1), payload.data(), 1473));
  EXPECT_FALSE(socket.Send(VirtualSeatAddress(1), payload.data(), 0));
  ASSERT_TRUE(socket.Send(VirtualSeatAddress(1), payload.data(), 10));
  // The two refused sizes never reach the callback but still take numbers 2 and 3, so the second
  // recorded frame carries 4.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 1488u);
  EXPECT_EQ(SequenceOf(sent[0]), 1u);
  EXPECT_EQ(SequenceOf(sent[1]), 4u);
  EXPECT_EQ(sent[1][12], 1) << "destination seat";

  EXPECT_FALSE(socket.Send(VirtualSeatAddress(2), payload.data(), 10)) << "seat 2 is routed direct";

  socket.EndRelay();
  BeginWithRecorder(0x56);
  socket.SetSeatRoute(1, 1);
  ASSERT_TRUE(socket.Send(VirtualSeatAddress(1), payload.data(), 10));
  EXPECT_EQ(SequenceOf(sent.back()), 1u) << "a new relay session starts at 1";
}

TEST_F(GameSocketRelayTest, RoutesNeedARelaySessionAndAValidSeat) {
  uint8_t b[4] = {1, 2, 3, 4};
  socket.SetSeatRoute(2, 1);  // before BeginRelay: ignored
  BeginWithRecorder(9);
  EXPECT_FALSE(socket.Send(VirtualSeatAddress(2), b, 4));
  // Seats run from 0 to 3; 4 and -1 are ignored without disturbing the valid route set next.
  socket.SetSeatRoute(4, 1);
  socket.SetSeatRoute(-1, 1);
  socket.SetSeatRoute(2, 1);
  EXPECT_TRUE(socket.Send(VirtualSeatAddress(2), b, 4));
  // The session number is the same as before, so it is the call itself that clears the routes.
  BeginWithRecorder(9);
  EXPECT_FALSE(socket.Send(VirtualSeatAddress(2), b, 4)) << "BeginRelay resets the routes";
}

TEST_F(GameSocketRelayTest, RefusedFrameStopsTheRelayUntilItBeginsAgain) {
  BeginWithRecorder(3);
  socket.SetSeatRoute(0, 1);
  uint8_t b[4] = {1, 2, 3, 4};
  // One refusal stops both directions: later sends fail without reaching the callback, and
  // incoming frames are turned away. EndRelay clears the error.
  accept = false;
  EXPECT_FALSE(socket.Send(VirtualSeatAddress(0), b, 4));
  EXPECT_EQ(socket.LastError(), "send_refused");
  accept = true;
  EXPECT_FALSE(socket.Send(VirtualSeatAddress(0), b, 4));
  EXPECT_EQ(sent.size(), 1u) << "the sender is not called again";
  auto incoming = Frame(3, 0, 4);
  EXPECT_FALSE(socket.AcceptRelayFrame(incoming.data(), incoming.size()));
  socket.EndRelay();
  EXPECT_EQ(socket.LastError(), "");
}

TEST_F(GameSocketRelayTest, IncomingFramesForAnotherSessionOrSeatAreDropped) {
  auto frame = Frame(5, 2, 20);
  EXPECT_FALSE(socket.AcceptRelayFrame(frame.data(), frame.size())) << "relay off";
  BeginWithRecorder(5);
  auto other_session = Frame(6, 2, 20);
  auto seat255 = Frame(5, 255, 20);
  auto broken = Frame(5, 2, 20);
  // The header still announces 20 payload bytes, so the frame fails on its size.
  broken.pop_back();
  EXPECT_FALSE(socket.AcceptRelayFrame(other_session.data(), other_session.size()));
  // Seat 255 passes ParseRelayFrame, as tested above, but it names no seat that could be the
  // source, so the socket refuses it.
  EXPECT_FALSE(socket.AcceptRelayFrame(seat255.data(), seat255.size()));
  EXPECT_FALSE(socket.AcceptRelayFrame(broken.data(), broken.size()));
  uint8_t buf[64];
  Endpoint from;
  EXPECT_EQ(socket.Receive(buf, sizeof buf, &from), 0);

  ASSERT_TRUE(socket.AcceptRelayFrame(frame.data(), frame.size()));
  EXPECT_EQ(socket.Receive(buf, 8, &from), 8) << "a short buffer cuts the payload";
  EXPECT_EQ(from, (Endpoint{0x7F000012u, 1}));
  EXPECT_EQ(socket.Receive(buf, sizeof buf, &from), 0) << "the rest is gone";
}

TEST_F(GameSocketRelayTest, RelayQueueKeepsTheNewest256) {
  BeginWithRecorder(5);
  for (int i = 0; i < 257; ++i) {
    auto f = Frame(5, 1, 1, uint8_t(i));
    // Accepting still succeeds when the queue is full; the oldest entry makes room. The fill of
    // the last frame wraps from 256 to 0, so reading 1 first shows that the front entry was
    // dropped.
    ASSERT_TRUE(socket.AcceptRelayFrame(f.data(), f.size()));
  }
  uint8_t buf[4];
  Endpoint from;
  ASSERT_EQ(socket.Receive(buf, sizeof buf, &from), 1);
  EXPECT_EQ(buf[0], 1) << "frame 0 was pushed out";
}

class CountingTap : public DatagramTap {
 public:
  // Returning true consumes the datagram, so it does not reach the caller of Receive. seen counts
  // consumed and passed ones alike.
  bool OnDatagram(const Endpoint&, const uint8_t* data, size_t size, Transport&) override {
    ++seen;
    return size > 0 && data[0] == 0xEE;
  }
  int seen = 0;
};

TEST(GameSocketTest, BindTakesTheFirstFreePortAndStaysBound) {
  UdpTransport taken;
  ASSERT_TRUE(taken.Open(0, true));
  UdpTransport probe;
  ASSERT_TRUE(probe.Open(0, true));
  uint16_t free_port = probe.Port();
  // Closed so that the socket under test can take the port; taken stays open and keeps its own
  // port occupied.
  probe.Close();
  OnlineGameSocket s;
  EXPECT_FALSE(s.Bind({}, true));
  ASSERT_TRUE(s.Bind({taken.Port(), free_port}, true));
  EXPECT_EQ(s.BoundPort(), free_port);
  // Once bound, a further Bind succeeds without trying its list, so even an occupied port gives
  // true and the bound port stays the same.
  EXPECT_TRUE(s.Bind({taken.Port()}, true)) << "already bound";
  EXPECT_EQ(s.BoundPort(), free_port);
}

TEST(GameSocketTest, DrainOffersTheTapFirstAndQueuesTheNewest64) {
  OnlineGameSocket s;
  ASSERT_TRUE(s.Bind({0}, true));
  CountingTap tap;
  s.SetTap(&tap);
  UdpTransport peer;
  ASSERT_TRUE(peer.Open(0, true));
  Endpoint to{kLoopback, s.BoundPort()};
  uint8_t consumed = 0xEE;
  peer.Send(to, &consumed, 1);
  // The values 0 to 64 are not 0xEE, so the tap lets them pass. With the consumed one it sees 66;
  // 65 go to a queue of 64, and value 0 is lost.
  for (int i = 0; i < 65; ++i) {
    uint8_t b = uint8_t(i);
    ASSERT_TRUE(peer.Send(to, &b, 1));
  }
  // Gives the datagrams time to arrive, since Drain takes what is waiting at that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  s.Drain();
  EXPECT_EQ(tap.seen, 66);
  uint8_t buf[8];
  Endpoint from;
  ASSERT_EQ(s.Receive(buf, sizeof buf, &from), 1);
  EXPECT_EQ(buf[0], 1) << "the first unconsumed datagram was pushed out";
  EXPECT_EQ(from, (Endpoint{kLoopback, peer.Port()}));
  // Starts at 1 for the datagram already read above.
  int left = 1;
  while (s.Receive(buf, sizeof buf, &from) > 0) ++left;
  EXPECT_EQ(left, 64);
}

TEST(GameSocketTest, ReceiveHandsOutRelayedThenQueuedThenWaitingAndSkipsConsumed) {
  OnlineGameSocket s;
  ASSERT_TRUE(s.Bind({0}, true));
  CountingTap tap;
  s.SetTap(&tap);
  UdpTransport peer;
  ASSERT_TRUE(peer.Open(0, true));
  Endpoint to{kLoopback, s.BoundPort()};
  uint8_t queued = 0x10, punch = 0xEE, live = 0x20;
  peer.Send(to, &queued, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Moves the first datagram into the queue. The next two are sent after it and stay in the
  // system's socket buffer, so all three sources of Receive hold something.
  s.Drain();
  peer.Send(to, &punch, 1);
  peer.Send(to, &live, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.BeginRelay(8, [](std::vector<uint8_t>&&) { return true; });
  auto f = Frame(8, 3, 2, 0x30);
  ASSERT_TRUE(s.AcceptRelayFrame(f.data(), f.size()));

  uint8_t buf[8];
  Endpoint from;
  ASSERT_EQ(s.Receive(buf, sizeof buf, &from), 2);
  EXPECT_EQ(buf[0], 0x30);
  EXPECT_EQ(from, VirtualSeatAddress(3));
  ASSERT_EQ(s.Receive(buf, sizeof buf, &from), 1);
  EXPECT_EQ(buf[0], 0x10);
  ASSERT_EQ(s.Receive(buf, sizeof buf, &from), 1);
  EXPECT_EQ(buf[0], 0x20) << "the consumed punch never reaches the caller";
  EXPECT_EQ(s.Receive(buf, sizeof buf, &from), 0);
}

TEST(GameSocketTest, ReceiveReadsAtMost64DatagramsPerCallCountingConsumedOnes) {
  OnlineGameSocket s;
  ASSERT_TRUE(s.Bind({0}, true));
  CountingTap tap;
  s.SetTap(&tap);
  UdpTransport peer;
  ASSERT_TRUE(peer.Open(0, true));
  Endpoint to{kLoopback, s.BoundPort()};
  uint8_t punch = 0xEE, live = 0x20;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(peer.Send(to, &punch, 1));
  ASSERT_TRUE(peer.Send(to, &live, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  uint8_t buf[8];
  Endpoint from;
  // Zero does not mean that nothing is waiting: the limit of 64 was reached. The second call
  // consumes the other 36 and then returns the live one, which makes 64 + 37 = 101 seen.
  EXPECT_EQ(s.Receive(buf, sizeof buf, &from), 0) << "64 consumed datagrams end the call";
  EXPECT_EQ(tap.seen, 64);
  ASSERT_EQ(s.Receive(buf, sizeof buf, &from), 1);
  EXPECT_EQ(buf[0], 0x20);
  EXPECT_EQ(tap.seen, 101);
  EXPECT_EQ(s.Receive(buf, sizeof buf, &from), 0);
}

TEST(GameSocketTest, NonVirtualAddressesAreOrdinaryUdpSends) {
  OnlineGameSocket s;
  ASSERT_TRUE(s.Bind({0}, true));
  s.BeginRelay(8, [](std::vector<uint8_t>&&) { return true; });
  s.SetSeatRoute(0, 1);
  uint8_t b = 1;
  // 127.0.0.20:1 and 127.0.0.16:2 are real destinations.
  EXPECT_TRUE(s.Send({0x7F000014u, 1}, &b, 1));
  EXPECT_TRUE(s.Send({0x7F000010u, 2}, &b, 1));
  EXPECT_EQ(VirtualSeatOf({0x7F000014u, 1}), -1);
  EXPECT_EQ(VirtualSeatOf({0x7F000013u, 1}), 3);
  EXPECT_FALSE(s.Send({0x7F000010u, 2}, &b, 0));
  int calls = 0;
  const uint16_t own = s.BoundPort();
  // The callback has run by the time WithTransport returns, which makes capturing locals by
  // reference valid here. An empty function throws std::bad_function_call.
  s.WithTransport([&](Transport& t) {
    ++calls;
    EXPECT_TRUE(t.Send({kLoopback, own}, &b, 1));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(s.WithTransport(nullptr), std::bad_function_call);
}

}  // namespace
}  // namespace tbx::online

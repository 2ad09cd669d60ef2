/*
 * Exercises UdpTransport with real sockets on loopback, then the address helpers beside it. The
 * transports open on port 0 and read the assigned port back through Port(), so the tests need no
 * fixed port number. Receive does not block and returns 0 when it has nothing to hand out, so
 * expected datagrams are awaited through ReceiveWithin. Addresses are 32-bit numbers with the
 * first part of the dotted form in the highest byte.
 */
#include "online/udp_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tbx::online {
namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// Polls every 2 ms until a datagram arrives or the time runs out. A result of 0 means that nothing
// came in time.
int ReceiveWithin(UdpTransport& t, uint8_t* buf, size_t cap, Endpoint* from, int ms = 1000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    int got = t.Receive(buf, cap, from);
    if (got > 0) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

TEST(UdpTransportTest, OpenOnPortZeroReportsTheEphemeralPortAndExchangesDatagrams) {
  UdpTransport a, b;
  ASSERT_TRUE(a.Open(0, true));
  ASSERT_TRUE(b.Open(0, true));
  EXPECT_NE(a.Port(), 0);
  EXPECT_NE(a.Port(), b.Port());

  const uint8_t msg[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(a.Send({kLoopback, b.Port()}, msg, sizeof msg));
  uint8_t buf[64];
  Endpoint from;
  ASSERT_EQ(ReceiveWithin(b, buf, sizeof buf, &from), 5);
  EXPECT_EQ(from, (Endpoint{kLoopback, a.Port()}));
  EXPECT_EQ(buf[4], 5);
  EXPECT_EQ(b.Receive(buf, sizeof buf, &from), 0) << "nothing waiting, no block";
}

TEST(UdpTransportTest, ReopenClosesTheOldSocketAndBusyPortFailsClosed) {
  UdpTransport a;
  ASSERT_TRUE(a.Open(0, true));
  uint16_t first = a.Port();
  ASSERT_TRUE(a.Open(0, true));
  uint16_t second = a.Port();
  UdpTransport c;
  // The bind would fail if the reopened transport still held its first socket.
  EXPECT_TRUE(c.Open(first, true)) << "the first port was released by the reopen";

  UdpTransport busy;
  // The port is still held by a, so this open must fail and leave no half-open state behind: not
  // open, and port 0.
  EXPECT_FALSE(busy.Open(second, true));
  EXPECT_FALSE(busy.IsOpen());
  EXPECT_EQ(busy.Port(), 0);

  a.Close();
  // The second call checks that closing a closed transport does nothing.
  a.Close();
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(a.Port(), 0);
}

TEST(UdpTransportTest, ZeroSizesAndClosedTransportDoNothing) {
  UdpTransport t;
  uint8_t buf[8] = {};
  // A marker value: if it is unchanged at the end, the empty receives did not write to the
  // sender's endpoint.
  Endpoint from{9, 9};
  EXPECT_FALSE(t.Send({kLoopback, 9}, buf, 4));
  EXPECT_EQ(t.Receive(buf, sizeof buf, &from), 0);
  ASSERT_TRUE(t.Open(0, true));
  EXPECT_FALSE(t.Send({kLoopback, t.Port()}, buf, 0));
  EXPECT_EQ(t.Receive(buf, 0, &from), 0);
  EXPECT_EQ(from, (Endpoint{9, 9}));
}

TEST(UdpTransportTest, OversizedDatagramIsDroppedWholeAndTheNextOneArrives) {
  UdpTransport a, b;
  ASSERT_TRUE(a.Open(0, true));
  ASSERT_TRUE(b.Open(0, true));
  std::vector<uint8_t> big(100, 7), small(10, 3);
  ASSERT_TRUE(a.Send({kLoopback, b.Port()}, big.data(), big.size()));
  ASSERT_TRUE(a.Send({kLoopback, b.Port()}, small.data(), small.size()));
  // Lets both datagrams queue up first. On an empty socket the next Receive would also return 0,
  // and the test would pass without meeting the large one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint8_t buf[50];
  Endpoint from{};
  // This call uses up the 100-byte datagram that does not fit into 50 bytes. It returns 0 without
  // going on to the small one, which is left for the next call.
  EXPECT_EQ(b.Receive(buf, sizeof buf, &from), 0) << "a cut datagram must not be handed out";
  EXPECT_EQ(from, Endpoint{});
  EXPECT_EQ(ReceiveWithin(b, buf, sizeof buf, &from), 10);
  EXPECT_EQ(buf[0], 3);
}

TEST(UdpTransportTest, PeerThatStoppedListeningGivesNothingNotAnError) {
  UdpTransport a;
  ASSERT_TRUE(a.Open(0, true));
  uint16_t gone;
  {
    // The inner scope closes b, which leaves a port number that nobody listens on.
    UdpTransport b;
    ASSERT_TRUE(b.Open(0, true));
    gone = b.Port();
  }
  const uint8_t msg[] = {1};
  // The system may answer with "port unreachable" and report it as an error on a later call to
  // this socket. Receive must turn that into 0 and keep the socket usable.
  a.Send({kLoopback, gone}, msg, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint8_t buf[8];
  Endpoint from;
  EXPECT_EQ(a.Receive(buf, sizeof buf, &from), 0);
  // Still usable afterwards.
  UdpTransport c;
  ASSERT_TRUE(c.Open(0, true));
  ASSERT_TRUE(c.Send({kLoopback, a.Port()}, msg, 1));
  EXPECT_EQ(ReceiveWithin(a, buf, sizeof buf, &from), 1);
}

TEST(UdpTransportTest, ResolveAndFormat) {
  EXPECT_EQ(ResolveIPv4("10.1.2.3"), 0x0A010203u);
  // Failure and the all-zero address share the result 0, so a caller cannot tell them apart.
  EXPECT_EQ(ResolveIPv4(""), 0u);
  EXPECT_EQ(ResolveIPv4("0.0.0.0"), 0u);
  EXPECT_EQ(ResolveIPv4("localhost"), kLoopback);
  EXPECT_EQ(ParseDottedQuad("10.1.2.3x"), 0u);
  EXPECT_EQ(ParseDottedQuad("10.1.2.300"), 0u);
  EXPECT_EQ(FormatIPv4(0), "0.0.0.0");
  EXPECT_EQ(FormatIPv4(kLoopback), "127.0.0.1");
  EXPECT_EQ(FormatEndpoint({0x0A000005u, 7101}), "10.0.0.5:7101");
  EXPECT_TRUE(EnsureWinsock());
}

TEST(UdpTransportTest, LocalAddressListStartsWithLoopbackAndAddsOnlyAPrivateRouteAddress) {
  auto list = LocalIPv4Address();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], "127.0.0.1");
  ASSERT_LE(list.size(), 2u);
  // Whether a second entry exists depends on the network of the machine, so both sizes pass. If
  // there is one, it must be the route address and private.
  uint32_t toward = LocalIPv4Toward();
  if (list.size() == 2) {
    EXPECT_EQ(list[1], FormatIPv4(toward));
    EXPECT_TRUE(IsPrivateIPv4(toward));
  }
}

TEST(UdpTransportTest, PrivateRanges) {
  // The cases sit on both sides of the range edges: 0xAC10 and 0xAC1F are inside and 0xAC20 is
  // out, 0xC0A8 is inside and 0xC0A7 is out. Loopback and link-local (0xA9FE) count as private,
  // but the shared carrier range at 0x6440 does not.
  struct Case {
    uint32_t address;
    bool is_private;
  } cases[] = {{0x0A000001u, true},  {0x7F000001u, true}, {0xAC100001u, true}, {0xAC1F0001u, true},
               {0xAC200001u, false}, {0xC0A80114u, true}, {0xA9FE0304u, true}, {0x64400102u, false},
               {0xCB007105u, false}, {0xC0A70001u, false}};
  for (const auto& c : cases) EXPECT_EQ(IsPrivateIPv4(c.address), c.is_private) << FormatIPv4(c.address);
}

}  // namespace
}  // namespace tbx::online

/*
 * Checks STUN handling in two layers. The first tests work on bytes alone: Address, Xor and
 * Response assemble messages by hand, and the parser must accept the good ones and refuse those
 * with a single field spoiled. The later tests run QueryStunMappedEndpoint on a real loopback
 * socket against a responder whose mode decides how it answers, and measure the resend times and
 * the deadline.
 */
#include "online/stun_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/fixtures/loopback_sockets.h"
#include "tests/fixtures/stun_responder.h"

namespace tbx::online {
namespace {

const uint8_t kId[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Holds the bare value; Response adds the length field and the padding.
struct Attr {
  uint16_t type;
  std::vector<uint8_t> value;
};

// Lays out an address attribute's value: a zero byte, the family, then port and address with the
// high byte first. The address is four bytes long even for family 2, so that case must be refused
// by its family.
std::vector<uint8_t> Address(uint8_t family, uint16_t port, uint32_t addr) {
  return {0,
          family,
          uint8_t(port >> 8),
          uint8_t(port),
          uint8_t(addr >> 24),
          uint8_t(addr >> 16),
          uint8_t(addr >> 8),
          uint8_t(addr)};
}

// Wraps the attributes in a 20-byte header that carries kId. length_delta falsifies only the
// length in the header; the body keeps its real size.
std::vector<uint8_t> Response(const std::vector<Attr>& attrs, uint16_t type = 0x0101, int length_delta = 0) {
  std::vector<uint8_t> body;
  for (const auto& a : attrs) {
    body.push_back(uint8_t(a.type >> 8));
    body.push_back(uint8_t(a.type));
    // The length field counts the value without padding: 'a', 'b', 'c' is written as length 3 and
    // followed by one zero byte, so the next attribute starts on a multiple of four.
    body.push_back(uint8_t(a.value.size() >> 8));
    body.push_back(uint8_t(a.value.size()));
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4) body.push_back(0);
  }
  // One address attribute makes a body of 4 + 8 = 12 bytes, so a delta of -6 announces 6. The
  // unsigned sum wraps back to the right value.
  size_t length = body.size() + length_delta;
  std::vector<uint8_t> m = {
      uint8_t(type >> 8), uint8_t(type), uint8_t(length >> 8), uint8_t(length), 0x21, 0x12, 0xA4, 0x42};
  m.insert(m.end(), kId, kId + 12);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Masks the port with the upper half of the magic cookie and the address with all of it. Port 7101
// (0x1BBD) goes out as 0x3AAF, and 0xCB007105 as 0xEA12D547.
std::vector<uint8_t> Xor(uint16_t port, uint32_t addr, uint8_t family = 1) {
  return Address(family, port ^ 0x2112, addr ^ 0x2112A442u);
}

TEST(StunClientTest, RequestForm) {
  auto r = BuildStunBindingRequest(kId);
  // Type 1, length 0, then the magic cookie: a binding request without attributes.
  const uint8_t head[] = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_EQ(std::memcmp(r.data(), head, 8), 0);
  EXPECT_EQ(std::memcmp(r.data() + 8, kId, 12), 0);
  StunTransactionId a, b;
  ASSERT_TRUE(DrawStunTransactionId(&a));
  ASSERT_TRUE(DrawStunTransactionId(&b));
  EXPECT_NE(a, b);
}

TEST(StunClientTest, ResponseReaderTable) {
  const uint32_t addr = 0xCB007105u;
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    bool ok;
    Endpoint expect;
  };
  // The header still says 12, so the parser has to stop there and not read the three extra bytes
  // as an attribute.
  auto trailing = Response({{0x0020, Xor(7101, addr)}});
  trailing.insert(trailing.end(), {9, 9, 9});
  // Byte 23 is the low byte of the first attribute's length, after the 20-byte header and the two
  // type bytes. It changes from 8 to 12 while only 8 bytes follow.
  auto overrun = Response({{0x0020, Xor(7101, addr)}});
  overrun[23] = 12;  // attribute claims more than the message holds
  // Byte 19 is the last of the transaction id, so the comparison must cover all twelve bytes.
  auto other_id = Response({{0x0020, Xor(7101, addr)}});
  other_id[19] ^= 1;
  // The top two bits of a STUN message are zero, which tells it apart from other traffic on the
  // same port.
  auto high_bits = Response({{0x0020, Xor(7101, addr)}});
  high_bits[0] |= 0x40;
  // A masked address beats a plain one, and within one type the last wins. The zero port is masked
  // too and travels as 0x2112, so it can be refused only after unmasking. The 19-byte message is
  // one byte short of a header.
  Case cases[] = {
      {"xor after mapped wins",
       Response({{0x0001, Address(1, 1, 0x01010101)}, {0x0020, Xor(7101, addr)}}),
       true,
       {addr, 7101}},
      {"mapped only is used unchanged", Response({{0x0001, Address(1, 7102, addr)}}), true, {addr, 7102}},
      {"unknown attribute skipped", Response({{0x8022, {'a', 'b', 'c'}}, {0x0020, Xor(9, addr)}}), true, {addr, 9}},
      {"later of one type replaces", Response({{0x0020, Xor(1, addr)}, {0x0020, Xor(2, addr)}}), true, {addr, 2}},
      {"bytes after the message ignored", trailing, true, {addr, 7101}},
      {"ipv6 family only", Response({{0x0020, Xor(7101, addr, 2)}}), false, {}},
      {"zero port", Response({{0x0020, Xor(0, addr)}}), false, {}},
      {"zero address", Response({{0x0001, Address(1, 5, 0)}}), false, {}},
      {"error response", Response({{0x0020, Xor(7101, addr)}}, 0x0111), false, {}},
      {"other transaction", other_id, false, {}},
      {"top bits set", high_bits, false, {}},
      {"length 6", Response({{0x0020, Xor(7101, addr)}}, 0x0101, -6), false, {}},
      {"attribute overruns", overrun, false, {}},
      {"no attributes", Response({}), false, {}},
      {"short", std::vector<uint8_t>(19, 0), false, {}},
  };
  for (const auto& c : cases) {
    Endpoint got{};
    EXPECT_EQ(ParseStunBindingResponse(c.message.data(), c.message.size(), kId, &got), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got, c.expect) << c.name;
    }
  }
}

TEST(StunClientTest, ServerListText) {
  // Only a lower-case "off" gives an empty list by keyword; "OFF" is taken as a host name. Entries
  // without a host are dropped. The last colon starts the port, and a port of 0, above 65535 or
  // without digits becomes 3478, while "3479x" keeps its leading digits.
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, uint16_t>> expect;
  } cases[] = {
      {"  off\t", {}},
      {"OFF", {{"OFF", 3478}}},
      {"", {}},
      {"a,,b:0", {{"a", 3478}, {"b", 3478}}},
      {":5000", {}},
      {"h:70000", {{"h", 3478}}},
      {"10.0.0.1:5:6", {{"10.0.0.1:5", 6}}},
      {" stun.a:19302 , 127.0.0.1: 3479x", {{"stun.a", 19302}, {"127.0.0.1", 3479}}},
      {"h:x", {{"h", 3478}}},
  };
  for (const auto& c : cases) {
    auto got = ParseStunServers(c.text);
    ASSERT_EQ(got.size(), c.expect.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].host, c.expect[i].first) << c.text;
      EXPECT_EQ(got[i].port, c.expect[i].second) << c.text;
    }
  }
}

TEST(StunClientIntegrationTest, QueryReturnsTheMappedEndpoint) {
  test::StunResponder server(test::StunResponder::Mode::kNormal);
  uint16_t port;
  int fd = test::BoundLoopbackUdpSocket(&port);
  Endpoint mapped;
  EXPECT_TRUE(QueryStunMappedEndpoint(fd, server.endpoint(), 2500, &mapped));
  // Nothing translates addresses on loopback, so the mapped endpoint is the socket's own.
  EXPECT_EQ(mapped, (Endpoint{0x7F000001u, port}));
  ::close(fd);
}

// A process with many files open hands the query a socket number past what an fd_set holds.
TEST(StunClientIntegrationTest, QueryWorksOnASocketNumberPast1024) {
  constexpr int kHigh = 1500;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Descriptors must be below the soft limit, so number 1500 needs a limit of at least 1501. The
  // soft limit can be raised only as far as the hard one.
  if (files.rlim_cur <= kHigh) {
    if (files.rlim_max <= kHigh) GTEST_SKIP() << "the file limit is too low for socket number " << kHigh;
    rlimit raised = files;
    raised.rlim_cur = kHigh + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  test::StunResponder server(test::StunResponder::Mode::kNormal);
  uint16_t port;
  int low = test::BoundLoopbackUdpSocket(&port);
  // Both numbers refer to one socket, so the bound port survives closing the low one.
  int fd = ::dup2(low, kHigh);
  ASSERT_EQ(fd, kHigh);
  ::close(low);
  Endpoint mapped;
  EXPECT_TRUE(QueryStunMappedEndpoint(fd, server.endpoint(), 2500, &mapped));
  EXPECT_EQ(mapped, (Endpoint{0x7F000001u, port}));
  ::close(fd);
  // The limit belongs to the process, so later tests would inherit the raised value.
  setrlimit(RLIMIT_NOFILE, &files);
}

TEST(StunClientIntegrationTest, WrongTransactionAndErrorAnswersAreDiscardedUntilTheDeadline) {
  for (auto mode : {test::StunResponder::Mode::kWrongTransaction, test::StunResponder::Mode::kErrorAnswer}) {
    test::StunResponder server(mode);
    uint16_t port;
    int fd = test::BoundLoopbackUdpSocket(&port);
    Endpoint mapped{};
    int64_t start = test::SteadyNowMs();
    EXPECT_FALSE(QueryStunMappedEndpoint(fd, server.endpoint(), 600, &mapped));
    EXPECT_GE(test::SteadyNowMs() - start, 590);
    // The third request would be due at 750 ms, after the 600 ms deadline. A discarded answer
    // neither ends the wait nor triggers an early resend.
    EXPECT_EQ(server.requests(), 2) << "at 0 and 250 ms";
    EXPECT_EQ(mapped, Endpoint{});
    ::close(fd);
  }
}

TEST(StunClientTimingTest, SilentServerGetsFourRequestsAndTheQueryEndsAt2500Ms) {
  test::StunResponder server(test::StunResponder::Mode::kSilent);
  uint16_t port;
  int fd = test::BoundLoopbackUdpSocket(&port);
  Endpoint mapped;
  int64_t start = test::SteadyNowMs();
  EXPECT_FALSE(QueryStunMappedEndpoint(fd, server.endpoint(), 2500, &mapped));
  int64_t took = test::SteadyNowMs() - start;
  EXPECT_GE(took, 2490);
  // The upper bound is looser than the lower one because a loaded machine may wake the query late.
  EXPECT_LT(took, 3200);
  auto times = server.RequestTimes();
  ASSERT_EQ(times.size(), 4u);
  // The gaps double: 250, 500, 1000. Another doubling would put a fifth request at 3750 ms, past
  // the 2500 ms deadline.
  const int64_t expect[] = {0, 250, 750, 1750};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(times[i] - start, expect[i], 120) << i;
  ::close(fd);
}

}  // namespace
}  // namespace tbx::online

/*
 * Checks how Rendezvous punches a UDP path to the other seats of a room and learns its own public
 * endpoint over STUN, and how punch candidates are built from peer data. Most tests use no socket:
 * they feed datagrams to OnDatagram and invented millisecond times to StartSeat, StartStun and
 * Pump, then read the recorded sends, the log lines and the public state. The integration and
 * namespace tests attach the same object to a real socket as its tap, and drain and pump it in a
 * loop. Begin must come before StartSeat, while a STUN lookup needs no Begin.
 */
#include "online/rendezvous.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "online/game_socket.h"
#include "tests/fixtures/netns_lab.h"
#include "tests/fixtures/stun_responder.h"

namespace tbx::online {
namespace {

using namespace std::chrono_literals;
// Addresses are held as numbers with the first octet in the high byte, so 0x7F000001 is 127.0.0.1.
constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint64_t kToken = 0x1122334455667788ull;

struct Sent {
  Endpoint to;
  std::vector<uint8_t> bytes;
};

// Keeps its own copy of each datagram in send order, since the caller's buffer may be gone when a
// test looks. Send reports success and Receive reports nothing waiting, so input reaches the
// rendezvous only through OnDatagram.
class RecordingTransport : public Transport {
 public:
  bool Send(const Endpoint& to, const uint8_t* data, size_t size) override {
    sent.push_back({to, std::vector<uint8_t>(data, data + size)});
    return true;
  }
  int Receive(uint8_t*, size_t, Endpoint*) override { return 0; }
  std::vector<Sent> sent;
};

struct Logged {
  std::vector<std::string> lines;
  // The returned function captures this object's address, so the Logged must outlive the
  // Rendezvous that holds the sink and must not be moved. The tests declare it first for that
  // reason.
  Rendezvous::Log sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    // Searching backwards from position 0 can match only at the start of the line, so this adds 1
    // for a line that begins with the prefix and 0 otherwise.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// Type 1 is a probe and type 2 a reply. The seat is that of the sender, counted from zero. The
// vector form lets tests change, shorten or lengthen the bytes.
std::vector<uint8_t> Packet(uint8_t type, int sender_seat, uint64_t token) {
  auto p = BuildPunchPacket(type, sender_seat, token);
  return {p.begin(), p.end()};
}

// StartSeat, StartStun and Pump compare times with each other, so the socket tests take all of
// them from this one steady clock, which never jumps back.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(RendezvousTest, PunchTokenAndPacketForm) {
  EXPECT_EQ(PunchTokenForRoom(""), 0xcbf29ce484222325ull);
  // This is the 64-bit FNV-1a hash of "a". Both ends compute the token from the room text alone,
  // so a changed hash would stop them from accepting each other's packets.
  EXPECT_EQ(PunchTokenForRoom("a"), 0xaf63dc4c8601ec8cull);
  auto p = BuildPunchPacket(1, 2, 0x0102030405060708ull);
  // The 14 bytes are a four-byte mark, the type, the sender's seat plus one (seat 2 becomes 3) and
  // the token with its high byte first.
  const uint8_t expect[] = {'T', 'B', 'P', 'N', 1, 3, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(std::equal(p.begin(), p.end(), std::begin(expect)));
  EXPECT_EQ(MaskEndpoint({0xCB007105u, 7101}), "203.x.x.x:7101");
}

TEST(RendezvousTest, DatagramsThatAreNotPunchOrStunAreLeftAlone) {
  Logged log;
  Rendezvous r(log.sink());
  r.Begin(kToken, 0);
  RecordingTransport t;
  Endpoint from{kLoopback, 5000};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool consumed;
  };
  auto good = Packet(1, 1, kToken);
  // Changes one byte of a valid probe, so a case fails for that byte alone. Offset 4 holds the
  // type and offset 5 the sender's seat plus one.
  auto with = [&](size_t at, uint8_t v) {
    auto p = good;
    p[at] = v;
    return p;
  };
  // A bare 20-byte STUN header with the magic cookie in bytes 4 to 7. It is consumed as STUN even
  // though no lookup is running.
  std::vector<uint8_t> stun_like(20, 0);
  stun_like[0] = 0x01;
  stun_like[4] = 0x21, stun_like[5] = 0x12, stun_like[6] = 0xA4, stun_like[7] = 0x42;
  std::vector<uint8_t> race(40, 0x55);
  std::vector<uint8_t> short_one(good.begin(), good.end() - 1);
  auto long_one = good;
  long_one.push_back(0);
  // False leaves a datagram for the race code, true swallows it. A wrong length means it is not a
  // punch packet at all, while one of 14 bytes with the mark is swallowed even when its contents
  // are refused. Sender bytes 1 to 4 stand for seats 0 to 3, so 0 and 5 are out of range.
  Case cases[] = {
      {"13 bytes", short_one, false},
      {"15 bytes", long_one, false},
      {"race sync", race, false},
      {"type 3", with(4, 3), true},
      {"other room", Packet(1, 1, kToken + 1), true},
      {"token 0", Packet(1, 1, 0), true},
      {"sender byte 0", with(5, 0), true},
      {"sender byte 5", with(5, 5), true},
      {"own seat", Packet(1, 0, kToken), true},
      {"stun without a server", stun_like, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.OnDatagram(from, c.bytes.data(), c.bytes.size(), t), c.consumed) << c.name;
  }
  // A refused packet must leave no trace: no reply, no log line and no heard endpoint, or a stray
  // packet from another room could disturb a seat.
  EXPECT_TRUE(t.sent.empty()) << "nothing answered";
  EXPECT_TRUE(log.lines.empty());
  for (const auto& s : r.seats) {
    EXPECT_EQ(s.state, PunchState::Idle);
    EXPECT_TRUE(s.heard.empty());
  }
}

TEST(RendezvousTest, StartSeatNeedsATokenAndAnotherValidSeat) {
  Logged log;
  Rendezvous r(log.sink());
  RecordingTransport t;
  std::vector<PunchCandidate> c{{kCandidateLan, {kLoopback, 7102}}};
  r.StartSeat(1, c, 0, t);  // before Begin
  r.Begin(kToken, 2);
  // The own seat 2, then one past the last seat, then a negative one. The calls are ignored
  // without even a log line.
  r.StartSeat(2, c, 0, t);
  r.StartSeat(4, c, 0, t);
  r.StartSeat(-1, c, 0, t);
  EXPECT_TRUE(t.sent.empty());
  EXPECT_TRUE(log.lines.empty());
  // With nothing to probe, the seat fails at once instead of waiting out the time limit.
  r.StartSeat(1, {}, 0, t);
  EXPECT_EQ(r.seats[1].state, PunchState::Failed);
  EXPECT_EQ(log.lines.back(), "udp rendezvous failed seat=1 reason=no_candidates");
}

TEST(RendezvousTest, SeatFailsAfterTenSecondsOfProbesEveryHundredMs) {
  Logged log;
  Rendezvous r(log.sink());
  RecordingTransport t;
  r.Begin(kToken, 0);
  std::vector<PunchCandidate> c{{kCandidateLan, {kLoopback, 7102}},
                                {kCandidateStun, {0xCB007105u, 7102}},
                                {kCandidateObserved, {0xCB007105u, 7102}},  // same endpoint: dropped
                                {kCandidateObserved, {0xCB007106u, 9}}};
  r.StartSeat(1, c, 1000, t);
  ASSERT_EQ(r.seats[1].candidates.size(), 3u);
  EXPECT_EQ(r.seats[1].candidates[1].kind, kCandidateStun);
  // Time starts at 1000, so the ten-second limit falls at 11000 and the loop runs a little past
  // it. One batch per 100 ms gives about 10000 / 100 = 100 batches, with one either way allowed
  // for the edges.
  for (int64_t now = 1000; now <= 11100; now += 10) r.Pump(now, t);
  EXPECT_EQ(r.seats[1].state, PunchState::Failed);
  // A batch sends one probe to each of the three candidates, so a remainder would mean that some
  // batch was incomplete.
  size_t batches = t.sent.size() / 3;
  EXPECT_EQ(t.sent.size() % 3, 0u);
  EXPECT_GE(batches, 99u);
  EXPECT_LE(batches, 101u);
  // A candidate's send is logged only the first time, so about 300 probes leave just three lines.
  EXPECT_EQ(log.Count("udp punch tx seat=1 "), 3);
  EXPECT_EQ(log.lines[0], "udp punch tx seat=1 endpoint=127.x.x.x:7102 type=lan");
  EXPECT_EQ(log.lines[1], "udp punch tx seat=1 endpoint=203.x.x.x:7102 type=stun");
  EXPECT_EQ(log.lines[2], "udp punch tx seat=1 endpoint=203.x.x.x:9 type=observed");
  EXPECT_EQ(log.lines.back(), "udp rendezvous failed seat=1 reason=punch_timeout candidates=3 peer_heard=false");
}

TEST(RendezvousTest, ProbesAreAnsweredAndHeardAndTheFirstReplySelects) {
  Logged log;
  Rendezvous r(log.sink());
  RecordingTransport t;
  r.Begin(kToken, 0);
  Endpoint a{kLoopback, 6001}, b{kLoopback, 6002}, stranger{0x0A000009u, 6003};
  auto probe = Packet(1, 1, kToken);
  auto reply = Packet(2, 1, kToken);

  // Seat 1 idle: the probe is answered and heard, nothing else changes.
  ASSERT_TRUE(r.OnDatagram(a, probe.data(), probe.size(), t));
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].to, a);
  // The reply is type 2 and carries the answering side's own seat 0, not the seat that sent the
  // probe.
  EXPECT_EQ(t.sent[0].bytes, Packet(2, 0, kToken));
  EXPECT_EQ(r.seats[1].state, PunchState::Idle);
  EXPECT_EQ(r.seats[1].heard, std::vector<Endpoint>{a});
  EXPECT_EQ(log.lines.back(), "udp punch rx seat=1 endpoint=127.x.x.x:6001");

  r.StartSeat(1, {{kCandidateLan, a}}, 0, t);
  // A probe from a new endpoint while punching adds one peer candidate.
  r.OnDatagram(b, probe.data(), probe.size(), t);
  // Repeats the same probe to show that neither the candidate nor the log line is added twice.
  r.OnDatagram(b, probe.data(), probe.size(), t);
  ASSERT_EQ(r.seats[1].candidates.size(), 2u);
  EXPECT_EQ(r.seats[1].candidates[1].kind, kCandidatePeer);
  EXPECT_EQ(log.Count("peer candidate received seat=1 type=peer"), 1);
  EXPECT_EQ(log.Count("udp punch rx seat=1 endpoint=127.x.x.x:6002"), 1);

  // A reply from an endpoint that is no candidate selects it as kind peer.
  r.OnDatagram(stranger, reply.data(), reply.size(), t);
  EXPECT_EQ(r.seats[1].state, PunchState::Selected);
  EXPECT_EQ(r.seats[1].selected, (PunchCandidate{kCandidatePeer, stranger}));
  EXPECT_EQ(log.lines.back(), "udp candidate selected seat=1 endpoint=10.x.x.x:6003 type=peer");
  // Endpoint a is a listed candidate, yet it comes too late, because the first reply has already
  // settled the path.
  r.OnDatagram(a, reply.data(), reply.size(), t);
  EXPECT_EQ(r.seats[1].selected.endpoint, stranger) << "a later reply never replaces the selection";
  size_t before = t.sent.size();
  r.OnDatagram(a, probe.data(), probe.size(), t);
  EXPECT_EQ(t.sent.size(), before + 1) << "a selected seat's probe is still answered";
  EXPECT_EQ(r.seats[1].state, PunchState::Selected);
  // The three are a, b and the stranger. A reply marks its sender as heard just as a probe does,
  // and repeats add nothing.
  EXPECT_EQ(r.seats[1].heard.size(), 3u);
}

TEST(RendezvousTest, ReplyFromAKnownCandidateKeepsItsKind) {
  // Built without a log sink, so logging has to be optional.
  Rendezvous r;
  RecordingTransport t;
  r.Begin(kToken, 1);
  Endpoint upnp{0xCB007105u, 7000};
  // The reply will come from the second entry, so the selection must look up the matching
  // candidate and keep its UPnP kind instead of marking it as a peer.
  r.StartSeat(0, {{kCandidateLan, {kLoopback, 1}}, {kCandidateUpnp, upnp}}, 0, t);
  auto reply = Packet(2, 0, kToken);
  r.OnDatagram(upnp, reply.data(), reply.size(), t);
  EXPECT_EQ(r.seats[0].selected, (PunchCandidate{kCandidateUpnp, upnp}));
}

TEST(RendezvousTest, AFloodOfProbesFromManyAddressesKeepsTheFirstSixteen) {
  Logged log;
  Rendezvous r(log.sink());
  RecordingTransport t;
  r.Begin(kToken, 0);
  std::vector<PunchCandidate> offered;
  // Twenty different addresses, four more than the limit of sixteen, so the last four must be
  // dropped.
  for (uint16_t i = 0; i < 20; ++i) offered.push_back({kCandidateStun, {0xCB007100u + i, 7000}});
  r.StartSeat(1, offered, 0, t);
  ASSERT_EQ(r.seats[1].candidates.size(), kMaxSeatEndpoints);
  EXPECT_EQ(r.seats[1].candidates.back().endpoint, offered[kMaxSeatEndpoints - 1].endpoint);

  r.StartSeat(2, {{kCandidateLan, {kLoopback, 1}}}, 0, t);
  auto probe = Packet(1, 2, kToken);
  // Each round uses a new source address. Without a limit, the heard and candidate lists would
  // grow to 300 entries and later batches would send to all of them.
  for (uint16_t i = 0; i < 300; ++i) {
    size_t before = t.sent.size();
    ASSERT_TRUE(r.OnDatagram({0x0A000000u + i, 9000}, probe.data(), probe.size(), t));
    EXPECT_EQ(t.sent.size(), before + 1) << "every probe is still answered";
  }
  ASSERT_EQ(r.seats[2].heard.size(), kMaxSeatEndpoints);
  EXPECT_EQ(r.seats[2].heard.front(), (Endpoint{0x0A000000u, 9000}));
  ASSERT_EQ(r.seats[2].candidates.size(), kMaxSeatEndpoints);
  // Index 0 is the LAN candidate given to StartSeat, so the first prober sits at index 1. That
  // leaves room for 15 peers, which is why the log count below is one less than the limit.
  EXPECT_EQ(r.seats[2].candidates[1].endpoint, (Endpoint{0x0A000000u, 9000}));
  EXPECT_EQ(log.Count("peer candidate received seat=2"), int(kMaxSeatEndpoints) - 1);
  // The next batch goes to those sixteen only.
  t.sent.clear();
  r.Pump(kPunchIntervalMs, t);
  // Seats 1 and 2 are both punching with full lists, so one batch is 2 * 16 = 32 probes.
  EXPECT_EQ(t.sent.size(), 2 * kMaxSeatEndpoints);
}

TEST(RendezvousTest, StunLookupSendsBatchesAndFailsAt2500Ms) {
  Logged log;
  Rendezvous r(log.sink());
  RecordingTransport t;
  // One server has no address and the other no port, so neither is usable and the lookup fails
  // without sending.
  r.StartStun({{0, 3478}, {kLoopback, 0}}, 7101, 0, t);
  EXPECT_EQ(r.stun_state, StunState::Failed);
  EXPECT_EQ(log.lines.back(), "stun mapped endpoint=none reason=no_server local_port=7101");

  Endpoint server{kLoopback, 3478};
  std::vector<int64_t> times;
  r.StartStun({server}, 7101, 0, t);
  size_t seen = 0;
  // Steps a pretend clock by 10 ms and notes when new requests appear. The batch sent by StartStun
  // itself is noted as time 0.
  for (int64_t now = 0; now <= 2600; now += 10) {
    r.Pump(now, t);
    while (seen < t.sent.size()) {
      times.push_back(now);
      EXPECT_EQ(t.sent[seen].bytes.size(), 20u);
      ++seen;
    }
  }
  // The gaps double: 250, 500, then 1000 ms. The last request still has 750 ms to be answered
  // before the lookup fails at 2500.
  EXPECT_EQ(times, (std::vector<int64_t>{0, 250, 750, 1750}));
  EXPECT_EQ(r.stun_state, StunState::Failed);
  EXPECT_EQ(log.lines.back(), "stun mapped endpoint=none reason=no_answer local_port=7101");
}

// Runs the rendezvous of each socket as its tap, pumping both until done.
struct Peer {
  OnlineGameSocket socket;
  Logged log;
  // Built from log, so log must stay declared above it.
  Rendezvous rendezvous{log.sink()};
  explicit Peer(uint16_t port = 0) {
    EXPECT_TRUE(socket.Bind({port}, false));
    socket.SetTap(&rendezvous);
  }
  // Members are destroyed in reverse order, so the rendezvous goes before the socket. Clearing the
  // tap first keeps the socket from pointing at a dead object.
  ~Peer() { socket.SetTap(nullptr); }
  // Passes the socket's own transport along with the rendezvous, so probes and STUN requests leave
  // from the game port, which is the port the other side has to reach.
  void Run(const std::function<void(Rendezvous&, Transport&)>& fn) {
    socket.WithTransport([&](Transport& t) { fn(rendezvous, t); });
  }
  // Drains before pumping, so a reply already waiting reaches the tap before Pump judges the time
  // limits.
  void Tick() {
    socket.Drain();
    Run([](Rendezvous& r, Transport& t) { r.Pump(NowMs(), t); });
  }
  PunchState State(int seat) {
    PunchState s = PunchState::Idle;
    Run([&](Rendezvous& r, Transport&) { s = r.seats[seat].state; });
    return s;
  }
};

TEST(RendezvousIntegrationTest, TwoGameSocketsOnLoopbackPunchAPathQuickly) {
  // Both use port 0, which lets the system pick free ports. The real numbers are known only after
  // binding, through BoundPort.
  Peer host, guest;
  uint64_t token = PunchTokenForRoom("room-1");
  host.Run([&](Rendezvous& r, Transport&) { r.Begin(token, 0); });
  guest.Run([&](Rendezvous& r, Transport&) { r.Begin(token, 1); });
  // The host knows a dead candidate first, then the guest's real port.
  Endpoint guest_ep{kLoopback, guest.socket.BoundPort()}, host_ep{kLoopback, host.socket.BoundPort()};
  auto start = std::chrono::steady_clock::now();
  host.Run([&](Rendezvous& r, Transport& t) {
    r.StartSeat(1, {{kCandidateStun, {0x7F000002u, 9}}, {kCandidateLan, guest_ep}}, NowMs(), t);
  });
  guest.Run([&](Rendezvous& r, Transport& t) { r.StartSeat(0, {{kCandidateLan, host_ep}}, NowMs(), t); });
  while ((host.State(1) != PunchState::Selected || guest.State(0) != PunchState::Selected) &&
         std::chrono::steady_clock::now() - start < 5s) {
    host.Tick();
    guest.Tick();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "well under the 10 s limit";
  host.Run([&](Rendezvous& r, Transport&) {
    EXPECT_EQ(r.seats[1].state, PunchState::Selected);
    EXPECT_EQ(r.seats[1].selected, (PunchCandidate{kCandidateLan, guest_ep}));
  });
  guest.Run([&](Rendezvous& r, Transport&) {
    EXPECT_EQ(r.seats[0].state, PunchState::Selected);
    EXPECT_EQ(r.seats[0].selected.endpoint, host_ep);
  });
  // Punch packets never reach the race code.
  uint8_t buf[64];
  Endpoint from;
  // Zero means that nothing was left for the game to read: the tap took the probes and replies out
  // of the stream.
  EXPECT_EQ(host.socket.Receive(buf, sizeof buf, &from), 0);
  EXPECT_EQ(guest.socket.Receive(buf, sizeof buf, &from), 0);
}

TEST(RendezvousIntegrationTest, StunThroughTheGameSocketMapsTheSocketsOwnEndpoint) {
  test::StunResponder server(test::StunResponder::Mode::kNormal);
  Peer p;
  const uint16_t own_port = p.socket.BoundPort();
  p.Run([&](Rendezvous& r, Transport& t) { r.StartStun({server.endpoint()}, own_port, NowMs(), t); });
  auto start = std::chrono::steady_clock::now();
  // Starts as Querying so that the loop runs at least once. Its 3 s bound lies beyond the lookup's
  // own limit of 2500 ms, so a lost answer ends as Failed, not as a hang.
  StunState state = StunState::Querying;
  while (state == StunState::Querying && std::chrono::steady_clock::now() - start < 3s) {
    p.Tick();
    p.Run([&](Rendezvous& r, Transport&) { state = r.stun_state; });
    std::this_thread::sleep_for(5ms);
  }
  p.Run([&](Rendezvous& r, Transport&) {
    EXPECT_EQ(r.stun_state, StunState::Mapped);
    // No address translation happens on loopback, so the server sees exactly the port the socket
    // is bound to.
    EXPECT_EQ(r.mapped, (Endpoint{kLoopback, own_port}));
  });
  EXPECT_EQ(p.log.lines.back(),
            "stun mapped endpoint=127.x.x.x:" + std::to_string(own_port) + " local_port=" + std::to_string(own_port));
  uint8_t buf[64];
  Endpoint from;
  EXPECT_EQ(p.socket.Receive(buf, sizeof buf, &from), 0) << "the answer was consumed";
}

// Builds a STUN binding success response with the request's transaction id and one
// XOR-MAPPED-ADDRESS attribute. The length 0x0C is 12: four bytes of attribute header and eight of
// value.
std::vector<uint8_t> StunAnswer(const StunTransactionId& id, Endpoint mapped) {
  std::vector<uint8_t> m = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
  m.insert(m.end(), id.begin(), id.end());
  uint16_t xport = mapped.port ^ 0x2112;
  uint32_t xaddr = mapped.address ^ 0x2112A442u;
  m.insert(m.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(xport >> 8), uint8_t(xport), uint8_t(xaddr >> 24),
                     uint8_t(xaddr >> 16), uint8_t(xaddr >> 8), uint8_t(xaddr)});
  return m;
}

TEST(RendezvousTest, FirstStunAnswerMapsTheSecondIsComparedAndLaterOnesOnlyMark) {
  Logged log;
  Rendezvous r(log.sink());
  RecordingTransport t;
  Endpoint s1{kLoopback, 3478}, s2{kLoopback, 3479}, s3{kLoopback, 3480};
  r.StartStun({s1, s2, s3}, 7101, 0, t);
  ASSERT_EQ(r.stun_servers.size(), 3u);
  EXPECT_EQ(t.sent.size(), 3u) << "the first batch goes out at once";
  Endpoint mine{0xCB007105u, 40000}, other{0xCB007105u, 40001};
  // Answers are matched by transaction id, so each is built from the id of its own server. The
  // second server answers first here, to show that arrival order decides the mapping, not list
  // order.
  auto a2 = StunAnswer(r.stun_servers[1].transaction_id, mine);
  auto a1 = StunAnswer(r.stun_servers[0].transaction_id, other);
  auto a3 = StunAnswer(r.stun_servers[2].transaction_id, mine);
  EXPECT_TRUE(r.OnDatagram({0x0A000001u, 1}, a2.data(), a2.size(), t)) << "the sender is not compared";
  EXPECT_EQ(r.stun_state, StunState::Mapped);
  EXPECT_EQ(r.mapped, mine);
  EXPECT_EQ(log.lines.back(), "stun mapped endpoint=203.x.x.x:40000 local_port=7101");
  // This answer reports port 40001 where the first reported 40000, so the two do not agree.
  EXPECT_TRUE(r.OnDatagram(s1, a1.data(), a1.size(), t));
  EXPECT_EQ(log.lines.back(), "stun second endpoint agrees=false");
  EXPECT_EQ(r.mapped, mine) << "the first answer's endpoint stays";
  size_t lines = log.lines.size();
  EXPECT_TRUE(r.OnDatagram(s3, a3.data(), a3.size(), t));
  EXPECT_TRUE(r.OnDatagram(s2, a2.data(), a2.size(), t)) << "a repeated answer is consumed too";
  EXPECT_EQ(log.lines.size(), lines) << "a third answer is not logged";
  for (const auto& s : r.stun_servers) EXPECT_TRUE(s.answered);
  // At 300 ms the second batch, due at 250, would already have gone out if a server were still
  // unanswered.
  r.Pump(300, t);
  EXPECT_EQ(t.sent.size(), 3u) << "answered servers get no more requests";

  // An answer after a failed lookup only marks its server.
  r.StartStun({s1}, 7101, 0, t);
  r.Pump(2500, t);
  ASSERT_EQ(r.stun_state, StunState::Failed);
  auto late = StunAnswer(r.stun_servers[0].transaction_id, mine);
  EXPECT_TRUE(r.OnDatagram(s1, late.data(), late.size(), t));
  EXPECT_EQ(r.stun_state, StunState::Failed);
  EXPECT_TRUE(r.stun_servers[0].answered);
  // The new lookup cleared the endpoint mapped by the earlier one, and the late answer must not
  // fill it in again.
  EXPECT_EQ(r.mapped, Endpoint{});
}

TEST(PunchCandidatesTest, ClassifyAndParseAddresses) {
  struct Case {
    const char* text;
    int form;
    uint32_t address;
  } cases[] = {
      {"  10.0.0.1\t", 1, 0x0A000001u},
      {"[10.0.0.1]:99", 1, 0x0A000001u},
      {"::FFFF:10.0.0.1", 2, 0x0A000001u},
      {"10.0.0.1:99", 3, 0x0A000001u},
      {"fe80::1", 4, 0},
      {"game.example", 5, 0},
      {"[]", 5, 0},
      {"[10.0.0.1", 5, 0},
      {"", 0, 0},
      {" \t ", 0, 0},
      {"localhost", 1, 0x7F000001u},
      {"[::ffff:1.2.3.4]", 2, 0x01020304u},
      {"1.2.3.4:x:y", 4, 0},
  };
  for (const auto& c : cases) {
    // A value that no case expects, so the check also proves that the address is set to 0 for the
    // forms that carry none.
    uint32_t a = 77;
    EXPECT_EQ(ClassifyHostAddress(c.text, &a), c.form) << c.text;
    EXPECT_EQ(a, c.address) << c.text;
  }
  // A literal needs four parts of one to three digits, none above 255, and blanks are not trimmed
  // here. "localhost" is accepted as well.
  struct Literal {
    const char* text;
    bool ok;
  } literals[] = {{"1.2.3", false},          {"1.2.3.4.", false}, {"1.2.3.256", false},  {" 1.2.3.4", false},
                  {"001.002.003.004", true}, {"1.2.3.4", true},   {"1.2.3.0004", false}, {"localhost", true}};
  for (const auto& l : literals) {
    uint32_t a = 0;
    EXPECT_EQ(ParseIpv4Literal(l.text, strlen(l.text), &a), l.ok) << l.text;
  }
  uint32_t a = 0;
  ASSERT_TRUE(ParseIpv4Literal("010.0.0.1", 9, &a));
  // The leading zero does not make the part octal: "010" reads as 10, not 8.
  EXPECT_EQ(a, 0x0A000001u);
}

TEST(PunchCandidatesTest, CandidateListsFollowThePeersNetwork) {
  PeerInfo far;
  far.ip = "198.51.100.7";
  far.port = 7101;
  far.public_ip = "198.51.100.7";
  far.public_port = 7101;
  // The last argument is our own public address, 203.0.113.5. The peer's differs, so no LAN entry
  // appears, and its public and observed endpoints are the same, so only the STUN entry stays.
  auto list = BuildPunchCandidates(far, {"127.0.0.1", "192.168.1.5"}, 0xCB007105u);
  EXPECT_EQ(list, (std::vector<PunchCandidate>{{kCandidateStun, {0xC6336407u, 7101}}}));

  PeerInfo same_pc;
  same_pc.ip = "203.0.113.5";
  same_pc.port = 7102;
  same_pc.lan = {"127.0.0.1", "192.168.1.20"};
  same_pc.same_network = true;
  // The "host" entries for port 7102 repeat the lan list and are dropped, the one on port 7200 is
  // new, and "bad host" is no address. The same_network flag alone admits LAN entries, since our
  // public address is passed as 0.
  same_pc.candidates = {{"192.168.1.20", 7102, "host"}, {"127.0.0.1", 7102, "host"},    {"10.1.1.1", 7200, "host"},
                        {"203.0.113.5", 7300, "upnp"},  {"203.0.113.5", 7301, "srflx"}, {"bad host", 7302, "upnp"}};
  list = BuildPunchCandidates(same_pc, {"127.0.0.1", "192.168.1.20"}, 0);
  EXPECT_EQ(list, (std::vector<PunchCandidate>{{kCandidateLan, {kLoopback, 7102}},
                                               {kCandidateLan, {0xC0A80114u, 7102}},
                                               {kCandidateLan, {0x0A010101u, 7200}},
                                               {kCandidateUpnp, {0xCB007105u, 7300}},
                                               {kCandidateStun, {0xCB007105u, 7301}},
                                               {kCandidateObserved, {0xCB007105u, 7102}}}));

  // Behind the same public address: LAN first, then the public entry.
  PeerInfo behind_us = far;
  // Now the public address equals ours, which admits the LAN entry although same_network is not
  // set. The LAN entry uses the peer's port 7101, not its public port 7105.
  behind_us.public_ip = "203.0.113.5";
  behind_us.public_port = 7105;
  behind_us.lan = {"192.168.1.30"};
  list = BuildPunchCandidates(behind_us, {"127.0.0.1", "192.168.1.5"}, 0xCB007105u);
  EXPECT_EQ(list, (std::vector<PunchCandidate>{{kCandidateLan, {0xC0A8011Eu, 7101}},
                                               {kCandidateStun, {0xCB007105u, 7105}},
                                               {kCandidateObserved, {0xC6336407u, 7101}}}));

  // No public port, other network: advertised and observed only.
  PeerInfo bare;
  // A host name is not resolved, so it gives no observed candidate, and the LAN address is left
  // out because nothing places the peer on our network. The list ends up empty.
  bare.ip = "host.example";
  bare.port = 7101;
  bare.lan = {"192.168.1.30"};
  EXPECT_TRUE(BuildPunchCandidates(bare, {}, 0).empty());
}

TEST(RendezvousNetnsTest, WithUdpDroppedBetweenTwoNamespacesTheSeatTimesOut) {
  std::string why = test::NetnsLab::Unavailable();
  // The text gives the reason why namespaces cannot be used here. The test is then skipped, not
  // failed.
  if (!why.empty()) GTEST_SKIP() << why;
  test::NetnsLab lab;
  std::string a = lab.Add("a"), b = lab.Add("b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_TRUE(lab.Link(a, "va", "10.213.7.1/24", b, "vb", "10.213.7.2/24"));
  // Every UDP datagram between the two is dropped; nothing else is there to reach.
  ASSERT_TRUE(test::NetnsLab::Ip({"-n", a, "rule", "add", "to", "10.213.7.2", "ipproto", "udp", "blackhole"}));
  // Both directions need a rule. If one stayed open, a probe would get through and the log would
  // end in peer_heard=true.
  ASSERT_TRUE(test::NetnsLab::Ip({"-n", b, "rule", "add", "to", "10.213.7.1", "ipproto", "udp", "blackhole"}));

  // On Linux a socket stays in the namespace where it was created, so only the construction has to
  // run inside. Both can bind port 7101 because the namespaces have separate ports.
  auto host = test::NetnsLab::RunIn(a, [] { return std::make_unique<Peer>(7101); });
  auto guest = test::NetnsLab::RunIn(b, [] { return std::make_unique<Peer>(7101); });
  ASSERT_TRUE(host && guest);
  uint64_t token = PunchTokenForRoom("netns-room");
  host->Run([&](Rendezvous& r, Transport& t) {
    r.Begin(token, 0);
    r.StartSeat(1, {{kCandidateLan, {0x0AD50702u, 7101}}}, NowMs(), t);
  });
  guest->Run([&](Rendezvous& r, Transport& t) {
    r.Begin(token, 1);
    r.StartSeat(0, {{kCandidateLan, {0x0AD50701u, 7101}}}, NowMs(), t);
  });
  // Read after both StartSeat calls, so the measured time can fall slightly short of ten seconds.
  // The check below therefore accepts 9900 ms, and the 13 s loop bound leaves room for a slow
  // machine.
  auto start = std::chrono::steady_clock::now();
  while ((host->State(1) == PunchState::Punching || guest->State(0) == PunchState::Punching) &&
         std::chrono::steady_clock::now() - start < 13s) {
    host->Tick();
    guest->Tick();
    std::this_thread::sleep_for(10ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9900ms);
  EXPECT_EQ(host->State(1), PunchState::Failed);
  EXPECT_EQ(guest->State(0), PunchState::Failed);
  EXPECT_EQ(host->log.lines.back(), "udp rendezvous failed seat=1 reason=punch_timeout candidates=1 peer_heard=false");
  EXPECT_EQ(guest->log.lines.back(), "udp rendezvous failed seat=0 reason=punch_timeout candidates=1 peer_heard=false");
  host.reset();
  guest.reset();
}

}  // namespace
}  // namespace tbx::online

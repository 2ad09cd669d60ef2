// The race sync tick of one role against a scripted peer: acceptance windows,
// the sender table, generations, bounded reads, the sending rates and the
// logged lines.

#include <gtest/gtest.h>

#include "tests/src/race/race_sync_peer.h"

namespace race_sync_test {
namespace {

using RaceSyncTickTest = RaceSyncFixture;

// A start needs both a ready race and a pad. The early refusals must leave no state and log no
// stop, since a stop line belongs to a race that had started.
TEST_F(RaceSyncTickTest, NothingRunsWithoutARaceOrAPadAndTheStopClearsTheLink) {
  tbx::RacePlan plan = Plan(1);
  EXPECT_FALSE(Tick(plan, std::nullopt)) << "no pad, no state";
  EXPECT_EQ(sync->State(), nullptr);
  tbx::RacePlan not_ready = plan;
  not_ready.race_ready = 0;
  EXPECT_FALSE(Tick(not_ready));
  EXPECT_TRUE(LinesWith("gameplay stopped").empty()) << "nothing ran";

  ASSERT_TRUE(Tick(plan, 2u));
  EXPECT_EQ(S().own_pad(), 2);
  EXPECT_EQ(LinesWith("[ONLINE-RACE] gameplay started").at(0),
            "[ONLINE-RACE] gameplay started generation=1 seat=1 own_pad=2");
  EXPECT_EQ(Link().running, 1);
  EXPECT_EQ(Link().waiting, 1) << "loaded, the host has not begun";
  // The same plan that was ignored before the start now ends the race: the state goes, one stop
  // line is logged and the link flags are cleared.
  EXPECT_FALSE(Tick(not_ready));
  EXPECT_EQ(sync->State(), nullptr);
  EXPECT_EQ(LinesWith("gameplay stopped").size(), 1u);
  EXPECT_EQ(Link().running, 0);
  EXPECT_EQ(Link().waiting, 0);
}

// A valid datagram ends in one of three ways: accepted, counted as dropped when its sequence is
// not newer, or counted as rejected when the window, sender, seat or generation is wrong.
TEST_F(RaceSyncTickTest, HostInputWindowAndSenderTable) {
  tbx::RacePlan plan = Plan(0);
  ASSERT_TRUE(Tick(plan));
  // Rows build on each other, so the counters are running totals and the order matters. After 1,
  // sequence 3001 is exactly 3,000 ahead and passes; 6002 is 3,001 past that and is rejected. A
  // rejected frame does not move the window, so 3002 is still accepted at the end.
  struct Case {
    const char* name;
    tbx::online::Endpoint from;
    tbx::RaceInputFrame frame;
    uint32_t sequence_after;
    uint64_t rejected;
    uint64_t dropped;
  } cases[] = {
      {"accepted", kGuest, Input(1), 1, 0, 0},
      {"repeat", kGuest, Input(1), 1, 0, 1},
      {"3,000 ahead", kGuest, Input(3001), 3001, 0, 1},
      {"3,001 ahead", kGuest, Input(6002), 3001, 1, 1},
      {"unknown sender", kStranger, Input(3002), 3001, 2, 1},
      {"relay address without an entry", {0x7F000011, 1}, Input(3002), 3001, 3, 1},
      {"frame seat differs", kGuest, Input(3002, 0, 2), 3001, 4, 1},
      {"other generation", kGuest, Input(3002, 0, 1, 2), 3001, 5, 1},
      {"next", kGuest, Input(3002), 3002, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Push(c.from, c.frame);
    now += 0.016;
    ASSERT_TRUE(Tick(plan));
    EXPECT_EQ(S().input_of(1)->sequence, c.sequence_after);
    EXPECT_EQ(S().counters().rejected, c.rejected);
    EXPECT_EQ(S().counters().dropped_old, c.dropped);
  }
  EXPECT_EQ(S().counters().packets_received, 9u) << "every valid datagram is counted as received";
  // The header is right but the length is not. A datagram that fails to parse raises the rejected
  // count without counting as received.
  peer.waiting.push_back({kGuest, {'Z', 'R', 2, 8, 0}});
  now += 0.016;
  Tick(plan);
  EXPECT_EQ(S().counters().rejected, 6u);
  EXPECT_EQ(S().counters().packets_received, 9u);
  // Three inputs have been accepted by now, but the line is logged for the first one alone.
  EXPECT_EQ(LinesWith("gameplay input_rx seat=1").size(), 1u);

  // A relayed seat's entry holds its virtual address: then that address is the seat.
  plan.peers[0] = {1, 0x7F000011, 1};
  // With the entry changed, the virtual address speaks for seat 1 and the direct address no longer
  // does. The later frame, 3004, is rejected although its sequence would fit.
  peer.Push({0x7F000011, 1}, Input(3003));
  peer.Push(kGuest, Input(3004));
  now += 0.016;
  Tick(plan);
  EXPECT_EQ(S().input_of(1)->sequence, 3003u);
  EXPECT_EQ(S().counters().rejected, 7u);
}

TEST_F(RaceSyncTickTest, HostWithOnlyItselfRejectsEveryInput) {
  tbx::RacePlan plan = Plan(0);
  // The peer entry still names the guest. Only the human count has changed, so a matching address
  // is not enough to be heard.
  plan.race.humans = 1;
  ASSERT_TRUE(Tick(plan));
  peer.Push(kGuest, Input(1));
  now += 0.016;
  Tick(plan);
  EXPECT_EQ(S().counters().rejected, 1u);
  EXPECT_EQ(S().input_of(1)->sequence, 0u);
}

// The guest's window is twice the host's: from 1, sequence 6001 is 6,000 ahead and passes, while
// 12002 is 6,001 past that and is rejected. As with the host's cases, the totals carry over from
// row to row.
TEST_F(RaceSyncTickTest, GuestSnapshotWindowSendersAndInputsSeenAsTraffic) {
  tbx::RacePlan plan = Plan(1);
  ASSERT_TRUE(Tick(plan));
  struct Case {
    const char* name;
    tbx::online::Endpoint from;
    tbx::RaceSnapshot snapshot;
    uint32_t last_after;
    uint64_t rejected;
    uint64_t dropped;
  } cases[] = {
      {"accepted", kHost, Snapshot(1, 1000), 1, 0, 0},
      {"repeat", kHost, Snapshot(1, 1000), 1, 0, 1},
      {"6,000 ahead", kHost, Snapshot(6001, 1050), 6001, 0, 1},
      {"6,001 ahead", kHost, Snapshot(12002, 1100), 6001, 1, 1},
      {"unknown sender", kStranger, Snapshot(6002, 1100), 6001, 2, 1},
      {"relay address of seat 2", {0x7F000012, 1}, Snapshot(6002, 1100), 6001, 3, 1},
      {"other generation", kHost, Snapshot(6002, 1100, 2), 6001, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Push(c.from, c.snapshot);
    now += 0.016;
    ASSERT_TRUE(Tick(plan));
    EXPECT_EQ(S().last_snapshot(), c.last_after);
    EXPECT_EQ(S().counters().rejected, c.rejected);
    EXPECT_EQ(S().counters().dropped_old, c.dropped);
  }
  tbx::RaceSnapshot too_many_karts = Snapshot(6002, 1100);
  // Index 4 is within the codec's limit of 7, so the datagram parses and counts as received. The
  // check against this race's four karts is what rejects it.
  too_many_karts.karts[3].index = 4;
  peer.Push(kHost, too_many_karts);
  // Even from the host, an input frame raises the received count and nothing else.
  peer.Push(kHost, Input(9, 0, 0));
  now += 0.016;
  Tick(plan);
  EXPECT_EQ(S().counters().rejected, 5u) << "a kart beyond the race";
  EXPECT_EQ(S().counters().packets_received, 9u);
  EXPECT_EQ(S().counters().dropped_old, 1u) << "an input frame on a guest counts as traffic only";
  // The begun flag arrives with the snapshots. Two were accepted, but the start is logged once.
  EXPECT_TRUE(S().race_begun());
  EXPECT_EQ(LinesWith("race_begin received").size(), 1u);
}

// A new generation in the plan rebuilds the state within one tick, without a stop in between. The
// pad may be absent at that point because the running race already has one; a first start would
// refuse.
TEST_F(RaceSyncTickTest, NewGenerationStartsAgainAndKeepsTheOwnPadWithoutOne) {
  ASSERT_TRUE(Tick(Plan(1), 3u));
  peer.Push(kHost, Snapshot(40, 1000));
  now += 0.016;
  Tick(Plan(1), 3u);
  ASSERT_EQ(S().last_snapshot(), 40u);

  now += 0.016;
  ASSERT_TRUE(Tick(Plan(1, 2), std::nullopt));
  EXPECT_EQ(S().generation(), 2u);
  EXPECT_EQ(S().own_pad(), 3) << "the rebuild keeps the race's pad";
  EXPECT_EQ(LinesWith("gameplay started").back(), "[ONLINE-RACE] gameplay started generation=2 seat=1 own_pad=3");
  // Sequence 1 would be old after 40. It is accepted because the rebuild also restarts the window,
  // and the counters start again with it.
  peer.Push(kHost, Snapshot(1, 2000, 2));
  now += 0.016;
  Tick(Plan(1, 2), std::nullopt);
  EXPECT_EQ(S().last_snapshot(), 1u);
  EXPECT_EQ(S().counters().rejected, 0u);
}

// The limit bounds the work of one tick, and what is left stays queued in order. The 200 datagrams
// are taken as 64, 64, 64 and 8, so the totals are 64, 128, 192 and 200.
TEST_F(RaceSyncTickTest, ATickReads64DatagramsTheRestWait) {
  tbx::RacePlan plan = Plan(0);
  ASSERT_TRUE(Tick(plan));
  for (uint32_t i = 1; i <= 200; ++i) peer.Push(kGuest, Input(i));
  const int reads_before = peer.reads;
  for (int tick = 0; tick < 4; ++tick) {
    now += 0.016;
    Tick(plan);
    EXPECT_EQ(S().counters().packets_received, std::min<uint64_t>(64u * (tick + 1), 200u)) << tick;
  }
  // The failed read that ends the last tick is not counted by the peer, so this matches the number
  // of datagrams exactly.
  EXPECT_EQ(peer.reads - reads_before, 200);
  EXPECT_EQ(S().input_of(1)->sequence, 200u);
}

// 600 ticks of 1/60 s make ten seconds: about 300 inputs at 30 a second, or 200 snapshots at 20 a
// second. The margin of two allows for rounding in the summed clock and for the message sent at
// the start.
TEST_F(RaceSyncTickTest, At60HzAGuestSends30InputsAndAHost20SnapshotsASecond) {
  for (int32_t seat : {1, 0}) {
    SCOPED_TRACE(seat);
    peer.sent.clear();
    // Both roles share the peer and the clock, so each starts with an empty sent list and a new
    // sync. Without that, the second role would inherit the first one's state and send times.
    sync = std::make_unique<tbx::RaceSync>([this] { return now; }, &peer);
    now = 200.0;
    const tbx::RacePlan plan = Plan(seat);
    for (int i = 0; i < 600; ++i) {
      Tick(plan);
      now += 1.0 / 60.0;
    }
    if (seat == 1) {
      EXPECT_NEAR(peer.SentOf<tbx::RaceInputFrame>().size(), 300u, 2u);
    } else {
      const auto snaps = peer.SentOf<tbx::RaceSnapshot>();
      EXPECT_NEAR(snaps.size(), 200u, 2u);
      ASSERT_FALSE(snaps.empty());
      EXPECT_EQ(snaps[0].karts.size(), 4u);
      EXPECT_EQ(snaps[0].sequence, 1u);
      // This covers everything the host sent, whatever its type.
      for (const auto& d : peer.sent) EXPECT_EQ(d.peer, kGuest);
    }
  }
  // Ticks slower than the interval: one message per tick, no backlog.
  peer.sent.clear();
  sync = std::make_unique<tbx::RaceSync>([this] { return now; }, &peer);
  // Each step of 0.2 s spans six input intervals. Catching up would send about 60 frames; ten
  // ticks must send ten.
  for (int i = 0; i < 10; ++i) {
    Tick(Plan(1));
    now += 0.2;
  }
  EXPECT_EQ(peer.SentOf<tbx::RaceInputFrame>().size(), 10u);
}

// Follows one guest through a first tick, an acknowledged input, a one-second report and a stale
// link. The steps are tied to the clock, so changing one of them changes the ages and round trips
// expected later.
TEST_F(RaceSyncTickTest, RoundTripsAndGoldenLines) {
  tbx::RacePlan plan = Plan(1);
  fake_title::SetRacePhase(2);
  guest.captured_pad.buttons = 0x1000 | 0x0010 | 0x0400;  // A, START, guide
  ASSERT_TRUE(Tick(plan));
  const auto frames = peer.SentOf<tbx::RaceInputFrame>();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].buttons, 0x1000) << "START stays local, the guide bits would be refused";
  EXPECT_TRUE(frames[0].active);
  // 1/32 s is exact in binary, so the round trip is 31.25 ms and is reported as 31.
  now += 0.03125;
  tbx::RaceSnapshot snap = Snapshot(1, 5000);
  // Slot 1 is the guest's own seat: the host confirms input 1, sent in the first tick. The
  // resulting round trip is stored under seat 0, the peer it was measured to.
  snap.acked_input[1] = 1;
  peer.Push(kHost, snap);
  Tick(plan);
  EXPECT_EQ(Link().round_trip_ms[0], 31u);
  EXPECT_FALSE(Link().round_trip_ms[1].has_value());
  now += 1.0;
  Tick(plan);
  const auto net = LinesWith("[ONLINE-NET]");
  // Two reports of two lines each, one summary and one for the peer. The first tick reports at
  // once, the tick 31 ms later does not, and the tick a second after that does.
  ASSERT_EQ(net.size(), 4u);
  // The report comes after the sending step, so the first input is already in it: one packet of 30
  // bytes.
  EXPECT_EQ(net[0],
            "[ONLINE-NET] gameplay tx_packets=1 rx_packets=0 tx_bytes=30 rx_bytes=0 dropped_old=0 rejected=0 "
            "own_snaps=0 race_state=2 begun=no");
  // With nothing heard yet, the age stands at minus one second and the round trip at -1.
  EXPECT_EQ(net[1],
            "[ONLINE-NET] peer seat=0 transport=direct last_input_seq=0 last_snapshot_seq=0 age_ms=-1000 rtt_ms=-1");
  EXPECT_EQ(net[3],
            "[ONLINE-NET] peer seat=0 transport=direct last_input_seq=0 last_snapshot_seq=1 age_ms=1000 rtt_ms=31");
  EXPECT_NE(net[2].find("rx_packets=1 "), std::string::npos);
  EXPECT_NE(net[2].find(" begun=yes"), std::string::npos);
  // The snapshot is now 2.5 s old. The round trip is withdrawn, while the time since the host was
  // heard keeps growing.
  now += 1.5;
  Tick(plan);
  EXPECT_FALSE(Link().round_trip_ms[0].has_value()) << "older than 2 s";
  EXPECT_NEAR(Link().seconds_since_host, 2.5, 1e-9);

  const auto race = LinesWith("[ONLINE-RACE]");
  const std::vector<std::string> expected = {"[ONLINE-RACE] gameplay started generation=1 seat=1 own_pad=0",
                                             "[ONLINE-RACE] waiting_for_host",
                                             "[ONLINE-RACE] gameplay input_tx seat=1",
                                             "[ONLINE-RACE] gameplay snapshot_rx",
                                             "[ONLINE-RACE] race_begin received",
                                             "[ONLINE-RACE] remote seat=0 state_applied"};
  // The whole list is compared, so order and number both count: four ticks log each of these
  // events once.
  EXPECT_EQ(race, expected);
}

// The peer's virtual address alone makes the transport read as relay; the plan is otherwise the
// same as for a direct guest.
TEST_F(RaceSyncTickTest, HostLinesAndRelayTransport) {
  tbx::RacePlan plan = Plan(0);
  plan.peers[0] = {1, 0x7F000011, 1};
  ASSERT_TRUE(Tick(plan));
  const auto net = LinesWith("[ONLINE-NET] peer");
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0],
            "[ONLINE-NET] peer seat=1 transport=relay last_input_seq=0 last_snapshot_seq=0 age_ms=-1000 rtt_ms=-1");
  EXPECT_EQ(LinesWith("snapshot_tx").at(0), "[ONLINE-RACE] gameplay snapshot_tx seats=0,1");
  // Snapshots go to the address in the plan's entry, so the relayed peer gets them at its virtual
  // address.
  EXPECT_EQ(peer.sent.at(0).peer, (tbx::online::Endpoint{0x7F000011, 1}));
  tbx::RaceInputFrame f = Input(1);
  // Acknowledges the snapshot sent in the first tick. The frame arrives 20 ms later, which gives
  // the round trip stored under the guest's seat.
  f.acked_snapshot = 1;
  now += 0.020;
  peer.Push({0x7F000011, 1}, f);
  Tick(plan);
  EXPECT_EQ(Link().round_trip_ms[1], 20u);
  // These two link fields describe a guest's view of its host, so they stay at zero in the host
  // role.
  EXPECT_EQ(Link().running, 0);
  EXPECT_EQ(Link().seconds_since_host, 0.0);
}

}  // namespace
}  // namespace race_sync_test

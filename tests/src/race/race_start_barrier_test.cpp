// The race-start barrier and the pad decisions of both roles, and the four
// pad records they become.

#include <gtest/gtest.h>

#include "race/online_race_sync_guest.h"
#include "tests/src/race/race_sync_peer.h"

namespace tbx {
namespace {

constexpr uint16_t kStart = 0x0010, kBack = 0x0020, kA = 0x1000, kB = 0x2000;

// A host (seat 0, pad 0) with guests at seats 1 and 2 on pads 1 and 2.
RaceSyncState Host(int guests = 2) {
  RaceSyncState s;
  s.own_seat = 0;
  s.is_host = true;
  s.seat_count = 1 + guests;
  s.seats = {0, 1, 2, -1};
  s.own_pad = 0;
  s.pad_of_seat = PadsOfSeats(s.seats, s.seat_count, 0, 0);
  s.start_time = 100.0;
  return s;
}

RaceSyncState Guest() {
  RaceSyncState s;
  s.own_seat = 1;
  s.seat_count = 2;
  s.seats = {0, 1, -1, -1};
  s.own_pad = 0;
  s.pad_of_seat = PadsOfSeats(s.seats, s.seat_count, 1, 0);
  s.start_time = 100.0;
  return s;
}

TEST(RaceStartBarrierTest, PadsOfSeatsSkipTheOwnPad) {
  EXPECT_EQ(PadsOfSeats({0, 2, 3, 1}, 4, 1, 1), (std::array<int32_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(PadsOfSeats({3, 0, 2, -1}, 3, 3, 1), (std::array<int32_t, 4>{0, -1, 2, 1}));
  EXPECT_EQ(PadsOfSeats({0, 1, -1, -1}, 2, 1, 0), (std::array<int32_t, 4>{1, 0, -1, -1}));
}

TEST(RaceStartBarrierTest, HostHoldsAAndStartUntilAllAreActiveOr20Seconds) {
  RaceSyncState s = Host();
  s.inputs[1].active = true;  // the second guest never became active
  struct Case {
    double now;
    uint16_t suppress;
  } cases[] = {{100.0, kA | kStart}, {119.9, kA | kStart}, {120.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    const PadDecisions d = HostPadDecisions(s, 0, c.now);
    EXPECT_EQ(d.suppress, c.suppress);
    EXPECT_FALSE(d.waiting);
    const auto pads = PadOverridesFor(d, 0, false, false);
    EXPECT_EQ(pads[0].and_mask, static_cast<uint16_t>(~(c.suppress | kBack)));
  }
  s.inputs[2].active = true;
  EXPECT_EQ(HostPadDecisions(s, 0, 101.0).suppress, 0) << "everyone has loaded";
}

TEST(RaceStartBarrierTest, HostBeginsOnPhaseOneAndDrivesFreshInputs) {
  RaceSyncState s = Host(1);
  s.inputs[1] = InputRecord{7, static_cast<uint16_t>(kA | kStart | kBack | 0x0001), 10, 200, -5, 6, 7, -8, 100.0, false};
  PadDecisions before = HostPadDecisions(s, 0, 100.1);
  EXPECT_TRUE(before.virtual_set[1]);
  EXPECT_EQ(before.virtual_pads[1].buttons, 0) << "neutral before the race begins";
  EXPECT_EQ(before.suppress, kA | kStart);

  PadDecisions d = HostPadDecisions(s, 1, 100.25);
  EXPECT_TRUE(s.race_begun);
  EXPECT_EQ(s.events, (std::vector<std::string>{"race_begin host_confirmed", "race_begin broadcast"}));
  EXPECT_EQ(d.suppress, 0);
  EXPECT_EQ(d.virtual_pads[1].buttons, kA | 0x0001) << "remote START and BACK never reach the title";
  EXPECT_EQ(d.virtual_pads[1].right_trigger, 200);
  EXPECT_EQ(d.virtual_pads[1].right_y, -8);
  const PadDecisions stale = HostPadDecisions(s, 2, 100.26);
  EXPECT_TRUE(stale.virtual_set[1]);
  EXPECT_EQ(stale.virtual_pads[1].buttons, 0) << "0.26 s old";
  EXPECT_EQ(stale.virtual_pads[1].right_trigger, 0);
  EXPECT_EQ(s.events.size(), 2u) << "begun once";

  const PadDecisions post = HostPadDecisions(s, 3, 100.1);
  EXPECT_TRUE(post.post_race);
  EXPECT_EQ(post.virtual_pads[1].buttons, 0);
  EXPECT_EQ(s.events.back(), "post_race host");
}

TEST(RaceStartBarrierTest, GuestDecisions) {
  struct Case {
    const char* name;
    int32_t local_phase;
    int32_t host_phase;
    bool begun;
    double now;
    uint16_t suppress;
    uint16_t press;
    bool waiting;
  } cases[] = {
      {"unknown phase", -1, -1, false, 100.0, kA | kStart | kBack, 0, false},
      {"loaded, host not begun", 0, 0, false, 100.0, kA | kStart | kBack, 0, true},
      {"host begun, even tenth", 0, 1, true, 100.0, kA | kStart | kBack, kA | kStart, false},
      {"host begun, odd tenth", 0, 1, true, 100.15, kA | kStart | kBack, 0, false},
      {"host begun, next even tenth", 0, 1, true, 100.25, kA | kStart | kBack, kA | kStart, false},
      {"countdown", 1, 1, true, 100.0, kStart | kBack, 0, false},
      {"countdown before the begun flag", 1, 0, false, 100.0, kStart | kBack, 0, true},
      {"host post race first", 2, 3, true, 100.0, kA | kB | kStart | kBack, 0, true},
      {"own post race", 4, 2, true, 100.0, kA | kB | kStart | kBack, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaceSyncState s = Guest();
    s.host_phase = c.host_phase;
    s.race_begun = c.begun;
    const PadDecisions d = GuestPadDecisions(s, c.local_phase, c.now);
    EXPECT_EQ(d.suppress, c.suppress);
    EXPECT_EQ(d.press, c.press);
    EXPECT_EQ(d.waiting, c.waiting);
    EXPECT_TRUE(d.virtual_set[1]) << "the host's pad";
    EXPECT_FALSE(d.virtual_set[0]);
  }
}

TEST(RaceStartBarrierTest, DecisionsToRecords) {
  PadDecisions d;
  d.suppress = kA | kStart;
  d.press = kA;
  d.virtual_set[2] = true;
  d.virtual_pads[2] = PadState{0x0003, 1, 2, 3, 4, 5, 6};

  const auto guest = PadOverridesFor(d, 1, true, false);
  EXPECT_EQ(guest[1].capture, 1);
  EXPECT_EQ(guest[1].edge_mask, kStart);
  EXPECT_EQ(guest[1].and_mask, static_cast<uint16_t>(~(kA | kStart)));
  EXPECT_EQ(guest[1].or_buttons, kA);
  EXPECT_EQ(guest[1].is_virtual, 0);
  EXPECT_EQ(guest[2].is_virtual, 1);
  EXPECT_EQ(guest[2].buttons, 0x0003);
  EXPECT_EQ(guest[2].pad.right_y, 6);
  EXPECT_EQ(guest[2].and_mask, 0xFFFF);
  EXPECT_EQ(guest[2].merge_mask, 0);
  for (int k : {0, 3}) {
    EXPECT_EQ(guest[k].is_virtual, 0);
    EXPECT_EQ(guest[k].and_mask, 0);
    EXPECT_EQ(guest[k].capture, 0);
  }
  for (const PadOverride& p : guest) {
    EXPECT_EQ(p.user_redirect, -1);
    EXPECT_EQ(p.b_edge, 0);
  }

  const auto host = PadOverridesFor(d, 1, false, false);
  EXPECT_EQ(host[1].edge_mask, kBack);
  EXPECT_EQ(host[1].and_mask, static_cast<uint16_t>(~(kA | kStart | kBack)));
  d.post_race = true;
  const auto after = PadOverridesFor(d, 1, false, false);
  EXPECT_EQ(after[1].edge_mask, kStart | kBack);
  EXPECT_EQ(after[1].and_mask, static_cast<uint16_t>(~(kA | kStart | kBack)));
  EXPECT_EQ(after[2].merge_mask, kA | kB) << "the host's A and B act for the others until the results were seen";
  EXPECT_EQ(PadOverridesFor(d, 1, false, true)[2].merge_mask, 0);

  const auto none = PadOverridesFor(d, 7, true, false);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(none[k].capture, 0) << k;
  EXPECT_EQ(none[2].is_virtual, 1);
}

using RaceStartTickTest = race_sync_test::RaceSyncFixture;

TEST_F(RaceStartTickTest, HostReleasesTheStartWhenTheGuestIsActiveAndBroadcastsTheBegin) {
  const RacePlan plan = Plan(0);
  ASSERT_TRUE(Tick(plan));
  EXPECT_EQ(Pads()[0].and_mask & (0x1000 | 0x0010), 0) << "held";
  EXPECT_EQ(Pads()[1].is_virtual, 1);
  peer.Push(race_sync_test::kGuest, Input(1));
  now += 0.05;
  Tick(plan);
  EXPECT_EQ(Pads()[0].and_mask & 0x1000, 0x1000) << "the guest has loaded";
  fake_title::SetRacePhase(1);
  now += 0.05;
  Tick(plan);
  const auto snaps = peer.SentOf<RaceSnapshot>();
  ASSERT_GE(snaps.size(), 2u);
  EXPECT_FALSE(snaps.front().begun);
  EXPECT_TRUE(snaps.back().begun);
  EXPECT_EQ(snaps.back().phase, 1);
  const auto lines = LinesWith("[ONLINE-RACE]");
  const std::vector<std::string> expected = {
      "[ONLINE-RACE] gameplay started generation=1 seat=0 own_pad=0",
      "[ONLINE-RACE] gameplay snapshot_tx seats=0,1", "[ONLINE-RACE] gameplay input_rx seat=1",
      "[ONLINE-RACE] race_begin host_confirmed", "[ONLINE-RACE] race_begin broadcast"};
  EXPECT_EQ(lines, expected);
}

TEST_F(RaceStartTickTest, HostWithASilentGuestStartsAfter20Seconds) {
  const RacePlan plan = Plan(0);
  ASSERT_TRUE(Tick(plan));
  now += 19.9;
  Tick(plan);
  EXPECT_EQ(Pads()[0].and_mask & 0x1010, 0);
  now += 0.1;
  Tick(plan);
  EXPECT_EQ(Pads()[0].and_mask & 0x1010, 0x1010);
}

}  // namespace
}  // namespace tbx

// The race-start barrier and the pad decisions of both roles, and the four
// pad records they become.

#include <gtest/gtest.h>

#include <optional>

#include "race/online_race_sync_guest.h"
#include "tests/src/race/race_sync_peer.h"

namespace tbx {
namespace {

// Follows the race start from its inputs to the pads. A RaceSyncState takes input frames,
// snapshots, the local phase and the time, and answers with PadDecisions for the host or for a
// guest; PadOverridesFor then turns these into four pad records. The first tests pass the time in
// by hand, so limits can be hit exactly. The last two run whole ticks against a fake title and a
// peer, and read the resulting pads, messages and log lines.
constexpr uint16_t kStart = 0x0010, kBack = 0x0020, kA = 0x1000, kB = 0x2000;

// A race of `humans` seats 0, 1, 2, ... seen from `own_seat` on pad 0, whose
// barrier clock started at 100 s.
RaceSyncState Race(int32_t own_seat, uint32_t humans) {
  RacePlan plan;
  plan.racing = plan.race_ready = 1;
  plan.own_seat = own_seat;
  // The frames and snapshots of these tests carry generation 1 to match this race number.
  plan.race.race = 1;
  plan.race.humans = humans;
  // As many karts as humans, so these races have no bots.
  plan.race.karts = humans;
  plan.race.seats = {0, 1, 2, 3};
  RaceSyncState s(plan, 0, nullptr, 100.0);
  s.StartClock(100.0);
  return s;
}

// A host (seat 0, pad 0) with guests at seats 1 and 2 on pads 1 and 2.
RaceSyncState Host(int guests = 2) { return Race(0, 1 + guests); }
// The guest plays on pad 0 of its own title, so the host at seat 0 has to appear on pad 1 there.
RaceSyncState Guest() { return Race(1, 2); }

// An input frame of race 1 from `seat`, taken at `now`.
RaceInputFrame Frame(uint8_t seat, uint32_t sequence, bool active) {
  // Buttons, triggers and sticks keep their defaults; a test that needs them fills them in
  // afterwards.
  RaceInputFrame f;
  f.generation = 1;
  f.seat = seat;
  f.sequence = sequence;
  f.active = active;
  return f;
}

TEST(RaceStartBarrierTest, PadsOfSeatsSkipTheOwnPad) {
  // The result is indexed by seat, not by slot, and -1 marks a seat nobody holds. In the second
  // call slot 0 is the own seat 3, which gets own pad 1; seats 0 and 2 get pads 0 and 2, and seat
  // 1 stays -1. In the third the own seat takes pad 0, so the host moves to pad 1.
  EXPECT_EQ(PadsOfSeats({0, 2, 3, 1}, 4, 1, 1), (std::array<int32_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(PadsOfSeats({3, 0, 2, -1}, 3, 3, 1), (std::array<int32_t, 4>{0, -1, 2, 1}));
  EXPECT_EQ(PadsOfSeats({0, 1, -1, -1}, 2, 1, 0), (std::array<int32_t, 4>{1, 0, -1, -1}));
}

TEST(RaceStartBarrierTest, HostHoldsAAndStartUntilAllAreActiveOr20Seconds) {
  RaceSyncState s = Host();
  s.AcceptInput(Frame(1, 1, true), 1, 100.0);  // the second guest never became active
  struct Case {
    double now;
    // 119.9 is 19.9 s after the clock started and still holds; at exactly 20 s the start is
    // released with one guest still silent.
    uint16_t suppress;
  } cases[] = {{100.0, kA | kStart}, {119.9, kA | kStart}, {120.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    const PadDecisions d = s.HostPadDecisions(RacePhase::Cinematic, c.now);
    EXPECT_EQ(d.suppress, c.suppress);
    EXPECT_FALSE(d.waiting);
    const auto pads = PadOverridesFor(d, 0, false, false);
    // The host's BACK is masked even when nothing is suppressed, so at 120.0 the mask is ~kBack
    // and not 0xFFFF.
    EXPECT_EQ(pads[0].and_mask, static_cast<uint16_t>(~(c.suppress | kBack)));
  }
  s.AcceptInput(Frame(2, 1, true), 2, 101.0);
  // Asks for a time inside the 20 s again, where the clock alone would still hold the start.
  EXPECT_EQ(s.HostPadDecisions(RacePhase::Cinematic, 101.0).suppress, 0) << "everyone has loaded";
}

TEST(RaceStartBarrierTest, HostBeginsOnPhaseOneAndDrivesFreshInputs) {
  RaceSyncState s = Host(1);
  // The frame is not active, so the barrier still holds at 100.1. The begin below therefore comes
  // from the host's own phase.
  RaceInputFrame frame = Frame(1, 7, false);
  frame.buttons = static_cast<uint16_t>(kA | kStart | kBack | 0x0001);
  frame.left_trigger = 10;
  frame.right_trigger = 200;
  frame.left_x = -5;
  frame.left_y = 6;
  frame.right_x = 7;
  frame.right_y = -8;
  s.AcceptInput(frame, 1, 100.0);
  PadDecisions before = s.HostPadDecisions(RacePhase::Cinematic, 100.1);
  EXPECT_TRUE(before.virtual_set[1]);
  EXPECT_EQ(before.virtual_pads[1].buttons, 0) << "neutral before the race begins";
  EXPECT_EQ(before.suppress, kA | kStart);

  // The input is 0.25 s old here and still counts, while at 0.26 s it does not. Both 100.0 and
  // 100.25 are exact in binary, so rounding cannot move this boundary.
  PadDecisions d = s.HostPadDecisions(RacePhase::Countdown, 100.25);
  EXPECT_TRUE(s.race_begun());
  EXPECT_EQ(s.events(), (std::vector<std::string>{"gameplay input_rx seat=1", "race_begin host_confirmed",
                                                  "race_begin broadcast"}));
  EXPECT_EQ(d.suppress, 0);
  EXPECT_EQ(d.virtual_pads[1].buttons, kA | 0x0001) << "remote START and BACK never reach the title";
  EXPECT_EQ(d.virtual_pads[1].right_trigger, 200);
  EXPECT_EQ(d.virtual_pads[1].right_y, -8);
  const PadDecisions stale = s.HostPadDecisions(RacePhase::Racing, 100.26);
  // A stale input makes the pad neutral but leaves it virtual, so a late guest lets go of the
  // controls without its pad vanishing.
  EXPECT_TRUE(stale.virtual_set[1]);
  EXPECT_EQ(stale.virtual_pads[1].buttons, 0) << "0.26 s old";
  EXPECT_EQ(stale.virtual_pads[1].right_trigger, 0);
  EXPECT_EQ(s.events().size(), 3u) << "begun once";

  // The time goes back to 100.1 so that the input is fresh again; the neutral pad is then due to
  // the end of the race and not to age.
  const PadDecisions post = s.HostPadDecisions(RacePhase::Menu, 100.1);
  EXPECT_TRUE(post.post_race);
  EXPECT_EQ(post.virtual_pads[1].buttons, 0);
  EXPECT_EQ(s.events().back(), "post_race host");
}

TEST(RaceStartBarrierTest, GuestDecisions) {
  constexpr auto kNone = std::nullopt;
  // START and BACK are held back in all rows. A is held back until the countdown and again, with
  // B, once either side is past the race. Once the host has begun, a guest still in the cinematic
  // gets A and START pressed for it in alternate tenths of a second: 100.0 and 100.25 fall in even
  // tenths, 100.15 in an odd one. The gaps turn the hold into repeated presses.
  struct Case {
    const char* name;
    RacePhase local_phase;
    std::optional<uint8_t> host_phase;  // of the host's snapshot, none before one came
    bool begun;
    double now;
    uint16_t suppress;
    uint16_t press;
    bool waiting;
  } cases[] = {
      {"unknown phase", RacePhase::Unknown, kNone, false, 100.0, kA | kStart | kBack, 0, false},
      {"loaded, host not begun", RacePhase::Cinematic, 0, false, 100.0, kA | kStart | kBack, 0, true},
      {"host begun, even tenth", RacePhase::Cinematic, 1, true, 100.0, kA | kStart | kBack, kA | kStart, false},
      {"host begun, odd tenth", RacePhase::Cinematic, 1, true, 100.15, kA | kStart | kBack, 0, false},
      {"host begun, next even tenth", RacePhase::Cinematic, 1, true, 100.25, kA | kStart | kBack, kA | kStart, false},
      {"countdown", RacePhase::Countdown, 1, true, 100.0, kStart | kBack, 0, false},
      {"countdown before the begun flag", RacePhase::Countdown, 0, false, 100.0, kStart | kBack, 0, true},
      {"host post race first", RacePhase::Racing, 3, true, 100.0, kA | kB | kStart | kBack, 0, true},
      {"own post race", RacePhase::Finished, 2, true, 100.0, kA | kB | kStart | kBack, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaceSyncState s = Guest();
    // Without a snapshot the guest knows no host phase and must not count the race as begun.
    if (c.host_phase) {
      RaceSnapshot snapshot;
      snapshot.generation = 1;
      snapshot.sequence = 1;
      snapshot.phase = *c.host_phase;
      snapshot.begun = c.begun;
      s.AcceptSnapshot(snapshot, 0, 100.0);
    }
    // The guest takes the begin from the snapshot's flag; its own countdown does not set it, as
    // the next-to-last countdown row shows by still waiting.
    ASSERT_EQ(s.race_begun(), c.begun);
    const PadDecisions d = s.GuestPadDecisions(c.local_phase, c.now);
    EXPECT_EQ(d.suppress, c.suppress);
    EXPECT_EQ(d.press, c.press);
    EXPECT_EQ(d.waiting, c.waiting);
    EXPECT_TRUE(d.virtual_set[1]) << "the host's pad";
    EXPECT_FALSE(d.virtual_set[0]);
  }
}

TEST(RaceStartBarrierTest, DecisionsToRecords) {
  PadDecisions d;
  // A is both suppressed and pressed on purpose: the player's own A is masked out, while the
  // pressed one arrives through or_buttons.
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
  // The remote pad's buttons pass unmasked, since START and BACK were already taken out when the
  // decisions were made.
  EXPECT_EQ(guest[2].and_mask, 0xFFFF);
  EXPECT_EQ(guest[2].merge_mask, 0);
  // Pads 0 and 3 are neither the own pad nor virtual. Their zero mask lets no button through, so a
  // further local controller cannot act in the race.
  for (int k : {0, 3}) {
    EXPECT_EQ(guest[k].is_virtual, 0);
    EXPECT_EQ(guest[k].and_mask, 0);
    EXPECT_EQ(guest[k].capture, 0);
  }
  for (const PadOverride& p : guest) {
    EXPECT_EQ(p.user_redirect, -1);
    EXPECT_EQ(p.b_edge, 0);
  }

  // The same decisions for a host: BACK joins the mask without being in `suppress`, which the
  // guest's record above did not add.
  const auto host = PadOverridesFor(d, 1, false, false);
  EXPECT_EQ(host[1].edge_mask, kBack);
  EXPECT_EQ(host[1].and_mask, static_cast<uint16_t>(~(kA | kStart | kBack)));
  d.post_race = true;
  const auto after = PadOverridesFor(d, 1, false, false);
  EXPECT_EQ(after[1].edge_mask, kStart | kBack);
  EXPECT_EQ(after[1].and_mask, static_cast<uint16_t>(~(kA | kStart | kBack)));
  EXPECT_EQ(after[2].merge_mask, kA | kB) << "the host's A and B act for the others until the results were seen";
  // The last argument says that the results were seen, and it ends the merging of A and B into the
  // other pads.
  EXPECT_EQ(PadOverridesFor(d, 1, false, true)[2].merge_mask, 0);

  // Pad 7 is outside the four records. No record becomes the own pad, and the virtual one is still
  // filled.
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
  // The peer's message takes effect in the next Tick, so the pads are read again after it.
  peer.Push(race_sync_test::kGuest, Input(1));
  now += 0.05;
  Tick(plan);
  EXPECT_EQ(Pads()[0].and_mask & 0x1000, 0x1000) << "the guest has loaded";
  // The title's phase 1 is what makes the host declare the begin, and the following tick has to
  // send it out.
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
      "[ONLINE-RACE] gameplay started generation=1 seat=0 own_pad=0", "[ONLINE-RACE] gameplay snapshot_tx seats=0,1",
      "[ONLINE-RACE] gameplay input_rx seat=1", "[ONLINE-RACE] race_begin host_confirmed",
      "[ONLINE-RACE] race_begin broadcast"};
  // An exact match: at least two snapshots went out, yet the log has one snapshot_tx line, so
  // repeats must stay silent.
  EXPECT_EQ(lines, expected);
}

TEST_F(RaceStartTickTest, HostWithASilentGuestStartsAfter20Seconds) {
  const RacePlan plan = Plan(0);
  ASSERT_TRUE(Tick(plan));
  // No guest frame is pushed in this test, so the release can come from the clock alone. The mask
  // 0x1010 is A and START together, and both must return in the same tick.
  now += 19.9;
  Tick(plan);
  EXPECT_EQ(Pads()[0].and_mask & 0x1010, 0);
  now += 0.1;
  Tick(plan);
  EXPECT_EQ(Pads()[0].and_mask & 0x1010, 0x1010);
}

}  // namespace
}  // namespace tbx

// Kart capture from the fake title's pawns, the host's karts followed on a
// guest, the own kart's correction and the placement through the title's
// actor move.

#include "race/kart_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_title.h"
#include "race_sync_title.h"
#include "race_title.h"
#include "tests/src/race/fake_title_runtime.h"

namespace tbx::kart_sync {
namespace {

// Byte offsets into a pawn in guest memory. Position and velocity are three floats, speed is one,
// and rotation is four with w last, so kRotation + 12 is the value CaptureKarts hands back as
// rotation[3].
constexpr uint32_t kPosition = 0x54;
constexpr uint32_t kVelocity = 0x130;
constexpr uint32_t kSpeed = 0x564;
constexpr uint32_t kRotation = 0x570;

// Speed takes vx with its sign, so a kart made here moves along x alone; the rotation stays as
// SnapshotKart initialises it.
SnapshotKart Kart(uint8_t index, float x, float vx = 0.0f) {
  SnapshotKart k;
  k.index = index;
  k.position = {x, 0.0f, 0.0f};
  k.velocity = {vx, 0.0f, 0.0f};
  k.speed = vx;
  return k;
}

// Feeds the entries through NoteSnapshot instead of filling a history by hand, so they must come
// in rising time: one that is not newer would be dropped. Own index -1 matches no kart, so none is
// left out as the own one. The entries must share one kart index, since the history of the first
// entry's index is returned.
KartHistory History(std::initializer_list<std::pair<double, SnapshotKart>> entries) {
  KartSyncState sync;
  for (const auto& [time, kart] : entries) {
    RaceSnapshot snap;
    snap.host_clock_ms = static_cast<uint32_t>(time * 1000.0);
    snap.karts = {kart};
    NoteSnapshot(sync, snap, 10.0, -1, 1);
  }
  return sync.history[entries.begin()->second.index];
}

class KartSyncTest : public ::testing::Test {
 protected:
  // The recorded actor moves live outside the fixture, so those of an earlier test must be cleared
  // before the placement test counts its three.
  void SetUp() override {
    ASSERT_TRUE(title.ok());
    fake_title::ResetFarMoveCalls();
  }
  rex::memory::Memory& M() { return title.memory(); }
  // The first two karts get players 0 and 1, later ones -1. Positions are 100, 200, 300 and 400
  // along x, so a position read back tells which pawn it came from.
  fake_title::RaceObjects Race(int karts) {
    fake_title::RaceSpec spec;
    spec.players = {{0}, {1}};
    for (int i = 0; i < karts; ++i) spec.karts.push_back({i < 2 ? i : -1, 0, i >= 2});
    fake_title::RaceObjects race = fake_title::BuildRace(spec);
    for (size_t i = 0; i < race.karts.size(); ++i) {
      M().Write<float>(race.karts[i] + kPosition, 100.0f * static_cast<float>(i + 1));
      M().Write<float>(race.karts[i] + kSpeed, 5.0f);
      M().Write<float>(race.karts[i] + kRotation + 12, 1.0f);
    }
    fake_title::SetRacePhase(2);
    return race;
  }
  test::FakeTitleRuntime title;
};

// A captured kart is filed under its own kart index. The phase depends on completeness: one
// missing kart below the requested count turns it into Unknown, although the title's phase is
// still 2.
TEST_F(KartSyncTest, CaptureReadsEveryActiveKartAndThePhaseOnlyWhenAllWereFound) {
  auto race = Race(4);
  CapturedKarts all = CaptureKarts(4);
  EXPECT_EQ(all.count, 4);
  EXPECT_EQ(all.race_phase, RacePhase::Racing);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(all.captured[i]);
    EXPECT_EQ(all.pawns[i], race.karts[i]);
    EXPECT_FLOAT_EQ(all.karts[i].position[0], 100.0f * (i + 1));
    EXPECT_FLOAT_EQ(all.karts[i].rotation[3], 1.0f);
  }

  // Comparing slot by slot also shows whether the walk went on after a bad pawn. A missing active
  // bit or a repeated index costs one kart and kart 3 is still found; a NaN speed or a bad next
  // pointer loses the later karts too.
  struct Case {
    const char* name;
    void (*change)(rex::memory::Memory&, const fake_title::RaceObjects&);
    int kart_count;
    std::array<bool, 4> captured;
    RacePhase phase;
  } cases[] = {
      {"a kart count below the pawns",
       [](rex::memory::Memory&, const fake_title::RaceObjects&) {},
       3,
       {true, true, true, false},
       RacePhase::Racing},
      {"NaN speed ends the walk",
       [](rex::memory::Memory& m, const fake_title::RaceObjects& r) {
         // The pawn with the NaN is refused itself, so kart 1 is missing along with 2 and 3, whose
         // own memory is intact.
         m.Write<float>(r.karts[1] + kSpeed, std::numeric_limits<float>::quiet_NaN());
       },
       4,
       {true, false, false, false},
       RacePhase::Unknown},
      {"a pawn without the active bit is passed over",
       [](rex::memory::Memory& m, const fake_title::RaceObjects& r) { m.Write<uint32_t>(r.karts[2] + 0x494, 0); },
       4,
       {true, true, false, true},
       RacePhase::Unknown},
      {"the first pawn of a kart index counts",
       [](rex::memory::Memory& m, const fake_title::RaceObjects& r) {
         // The third pawn now claims index 1, which the second already holds. Slot 2 stays empty,
         // and -1 would turn up in slot 1 if a later pawn could replace an earlier one.
         m.Write<uint32_t>(r.karts[2] + 0x860, 1);
         m.Write<float>(r.karts[2] + kPosition, -1.0f);
       },
       4,
       {true, true, false, true},
       RacePhase::Unknown},
      {"an unusable next pawn ends the walk",
       [](rex::memory::Memory& m, const fake_title::RaceObjects& r) { m.Write<uint32_t>(r.karts[1] + 0x1E8, 0x8000); },
       4,
       {true, true, false, false},
       RacePhase::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = Race(4);
    c.change(M(), fresh);
    CapturedKarts got = CaptureKarts(c.kart_count);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got.captured[i], c.captured[i]) << i;
    EXPECT_EQ(got.race_phase, c.phase);
    // The NaN row captures no kart 1, so there is no position to compare in that case.
    if (got.captured[1]) {
      EXPECT_FLOAT_EQ(got.karts[1].position[0], 200.0f);
    }
  }
}

TEST_F(KartSyncTest, HistoryKeepsNewerHostTimesOnlyAndTheNewest16) {
  KartSyncState sync;
  auto note = [&](double host_time, float x) {
    RaceSnapshot snap;
    snap.host_clock_ms = static_cast<uint32_t>(host_time * 1000.0);
    snap.karts = {Kart(2, x)};
    NoteSnapshot(sync, snap, 50.0, 0, 1);
  };
  note(1.0, 1.0f);
  note(1.0, 2.0f);  // not newer
  note(0.5, 3.0f);  // older
  ASSERT_EQ(sync.history[2].count, 1u);
  EXPECT_FLOAT_EQ(sync.history[2].At(0).kart.position[0], 1.0f);
  // With the first entry, 21 are accepted and 16 kept. That drops the first note and x = 1 to 4 of
  // this loop, so the oldest one left is 5.
  for (int i = 1; i <= 20; ++i) note(1.0 + 0.05 * i, static_cast<float>(i));
  EXPECT_EQ(sync.history[2].count, 16u);
  EXPECT_FLOAT_EQ(sync.history[2].At(0).kart.position[0], 5.0f);
  EXPECT_FLOAT_EQ(sync.history[2].At(15).kart.position[0], 20.0f);
  // Three notes above plus 20 in the loop: a snapshot still gives a clock offset sample when its
  // karts are too old for the history.
  EXPECT_EQ(sync.offset_count, 23u);
  EXPECT_EQ(sync.history[0].count, 0u) << "the own kart keeps no history";
}

TEST(KartInterpolationTest, RenderTimesAroundTheHistory) {
  const KartHistory h =
      History({{1.0, Kart(1, 0.0f, 100.0f)}, {1.1, Kart(1, 10.0f, 100.0f)}, {1.2, Kart(1, 30.0f, 300.0f)}});
  struct Case {
    // Seconds on the host's clock, the same scale as the history entries.
    double render;
    float x;
    float vx;
  } cases[] = {
      {0.5, 0.0f, 100.0f},                           // before the oldest: the oldest as it is
      {1.0, 0.0f, 100.0f},                           // on the oldest
      {1.05, 5.0f, 100.0f},                          // halfway
      {1.1, 10.0f, 100.0f},                          // on an entry: that pair with t = 1
      {1.15, 20.0f, 200.0f}, {1.25, 45.0f, 300.0f},  // after the newest: extrapolated
      {1.7, 75.0f, 300.0f},                          // by 0.15 s at most
  };
  // At 1.15, t is 0.5 between x = 10 and 30, giving 20, and the velocity blends 100 and 300 to
  // 200. At 1.25 the newest entry is 0.05 s old: 30 + 300 * 0.05 = 45. At 1.7 the gap of 0.5 s is
  // capped: 30 + 300 * 0.15 = 75.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.render);
    const SnapshotKart k = KartAt(h, c.render);
    EXPECT_NEAR(k.position[0], c.x, 1e-3);
    EXPECT_NEAR(k.velocity[0], c.vx, 1e-3);
  }
}

TEST(KartInterpolationTest, RotationTakesTheShortWayAndIsNormalised) {
  SnapshotKart a = Kart(3, 0.0f), b = Kart(3, 0.0f);
  a.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
  b.rotation = {0.0f, -0.6f, 0.0f, -0.8f};  // the same turn as {0, 0.6, 0, 0.8}
  const KartHistory h = History({{1.0, a}, {2.0, b}});
  // The dot product of a and b is -0.8, so b's sign is flipped first. Halfway is then {0, 0.3, 0,
  // 0.9}, which normalises to about 0.316 and 0.949. Without the flip it would be {0, -0.3, 0,
  // 0.1}, a turn the wrong way round.
  const SnapshotKart k = KartAt(h, 1.5);
  const float len = std::sqrt(k.rotation[1] * k.rotation[1] + k.rotation[3] * k.rotation[3]);
  EXPECT_NEAR(len, 1.0f, 1e-5);
  EXPECT_GT(k.rotation[1], 0.0f);
  EXPECT_GT(k.rotation[3], 0.9f);
  EXPECT_NEAR(k.rotation[1] / k.rotation[3], 0.3f / 0.9f, 1e-4);
}

TEST(KartInterpolationTest, OtherKartsFollowTheHostClock100MsBehind) {
  KartSyncState sync;
  CapturedKarts captured;
  captured.captured = {true, true, true, false};
  ApplyList none;
  EXPECT_EQ(PlanRemoteKarts(sync, captured, 5.0, 4, 1, none), 0u) << "no snapshot yet";
  for (int i = 0; i < 3; ++i) {
    RaceSnapshot snap;
    snap.host_clock_ms = 1000 + 100 * i;
    snap.karts = {Kart(0, 10.0f * i), Kart(1, 0.0f), Kart(2, 100.0f * i), Kart(3, 0.0f)};
    // Arrivals are 3.0, 3.15 and 3.2 for host times 1.0, 1.1 and 1.2, so the offset samples are
    // 2.0, 2.05 and 2.0. The late one must not push the render time back.
    NoteSnapshot(sync, snap, 3.0 + 0.1 * i + (i == 1 ? 0.05 : 0.0), 1, 1);  // one late arrival
  }
  ApplyList list;
  // Host clock offset 2.0 s (the smallest sample): render time = 3.25 - 2.0 - 0.1.
  EXPECT_EQ(PlanRemoteKarts(sync, captured, 3.25, 4, 1, list), 0b101u);
  // Kart 1 is the own kart and kart 3 has no captured pawn, which leaves bits 0 and 2. Render time
  // 1.15 lies halfway between the last two snapshots: 15 between 10 and 20, 150 between 100 and
  // 200.
  ASSERT_EQ(list.size, 2u);
  EXPECT_EQ(list.entries[0].index, 0u);
  EXPECT_NEAR(list.entries[0].kart.position[0], 15.0f, 1e-3);
  EXPECT_EQ(list.entries[1].index, 2u);
  EXPECT_NEAR(list.entries[1].kart.position[0], 150.0f, 1e-3);
  EXPECT_FALSE(list.entries[0].position_only);
}

// Own kart at x = 0, standing still; the host sees it at `x`.
struct OwnCase {
  // 63 and 65 sit on either side of the tolerance; 900 is far enough to be placed at once.
  float x;
  bool corrected;
  bool snapped;
};

TEST(OwnKartTest, ToleranceSmoothStepAndSnap) {
  for (const OwnCase c : {OwnCase{63.0f, false, false}, OwnCase{65.0f, true, false}, OwnCase{900.0f, true, true}}) {
    SCOPED_TRACE(c.x);
    KartSyncState sync;
    CapturedKarts captured;
    captured.captured[1] = true;
    captured.karts[1] = Kart(1, 0.0f);
    RaceSnapshot snap;
    // The host's kart moves just in the snap case, so that the lead by half the round trip shows
    // in the placed position.
    snap.karts = {Kart(1, c.x, c.snapped ? 100.0f : 0.0f)};
    NoteSnapshot(sync, snap, 1.0, 1, 1);
    ApplyList list;
    // The last two numbers are the frame time and the round trip in seconds. No prediction was
    // stored, so the error is the whole distance from the captured x = 0.
    const bool snapped = PlanOwnKart(sync, captured, 1, RacePhase::Racing, RacePhase::Racing, 1.0 / 60.0, 0.040, list);
    EXPECT_EQ(snapped, c.snapped);
    ASSERT_EQ(list.size, c.corrected ? 1u : 0u);
    if (!c.corrected) continue;
    if (c.snapped) {
      EXPECT_FALSE(list.entries[0].position_only);
      EXPECT_NEAR(list.entries[0].kart.position[0], 900.0f + 100.0f * 0.020f, 1e-3) << "led by half the round trip";
    } else {
      EXPECT_TRUE(list.entries[0].position_only);
      // The error decays at a rate of 5 per second. One frame of 1/60 s takes about 8 percent: 5.2
      // of the 65 units are applied now and about 59.8 stay in sync.error.
      const double k = 1.0 - std::exp(-5.0 / 60.0);
      EXPECT_NEAR(list.entries[0].kart.position[0], 65.0 * k, 1e-3);
      EXPECT_NEAR(k, 0.08, 0.001);
      EXPECT_NEAR(sync.error[0], 65.0 * (1.0 - k), 1e-3);
    }
  }
}

TEST(OwnKartTest, AfterASnapTheNextAcknowledgementsAgree) {
  KartSyncState sync;
  CapturedKarts captured;
  captured.captured[1] = true;
  // The guest's kart drove on its own to x = 0..; the host has it 1000 units on.
  for (uint32_t s = 1; s <= 5; ++s) {
    captured.karts[1] = Kart(1, 10.0f * s);
    StorePrediction(sync, s, captured, 1);
  }
  auto ack = [&](uint32_t sequence, float host_x) {
    RaceSnapshot snap;
    // Slot 1 is the own seat's acknowledged input, which selects the stored prediction the host's
    // position is compared with.
    snap.acked_input = {0, sequence, 0, 0};
    snap.karts = {Kart(1, host_x)};
    NoteSnapshot(sync, snap, 1.0, 1, 1);
    ApplyList list;
    return std::pair{PlanOwnKart(sync, captured, 1, RacePhase::Racing, RacePhase::Racing, 1.0 / 60.0, 0.0, list), list};
  };
  // Input 3 was predicted at 30 and the host has 1030, so the error of 1000 causes a snap.
  auto [snapped, list] = ack(3, 1030.0f);
  ASSERT_TRUE(snapped);
  captured.karts[1] = list.entries[0].kart;  // the title placed it
  // Input 4 was predicted at 40. The snap must move the stored predictions by the same 1000, to
  // 1040 here; left at 40, this acknowledgement would snap the kart a second time.
  EXPECT_FALSE(ack(4, 1040.0f).first) << "the shifted prediction of input 4 agrees with the host";
  EXPECT_NEAR(sync.error[0], 0.0f, 1e-3);
}

TEST_F(KartSyncTest, PlacementRunsTheActorMoveOnAFrameBelowTheStack) {
  auto race = Race(4);
  CapturedKarts captured = CaptureKarts(4);
  // The pawn still exists in guest memory; clearing the flag alone must keep ApplyKarts away from
  // it.
  captured.captured[3] = false;
  ApplyList list;
  SnapshotKart full = Kart(0, 11.0f, 7.0f);
  full.position = {11.0f, 22.0f, 33.0f};
  full.rotation = {0.0f, 0.6f, 0.0f, 0.8f};
  list.Add(0, false, full);
  SnapshotKart thin = Kart(1, 44.0f, 9.0f);
  thin.rotation = {0.1f, 0.1f, 0.1f, 0.1f};  // squared length 0.04: not written
  list.Add(1, false, thin);
  list.Add(2, true, Kart(2, 55.0f, 9.0f));
  list.Add(3, false, Kart(3, 66.0f));  // its pawn was not captured

  // The stack pointer starts in the middle of the block, which leaves room below it for the frame
  // ApplyKarts opens.
  const uint32_t stack = M().SystemHeapAlloc(0x1000, 32, 1) + 0x800;
  rex::PPCContext ctx{};
  ctx.r1.u64 = stack;
  ApplyKarts(ctx, title.base(), list, captured);
  EXPECT_EQ(ctx.r1.u32, stack);

  const auto& calls = fake_title::FarMoveCalls();
  ASSERT_EQ(calls.size(), 3u);
  const uint32_t world = M().Read<uint32_t>(0x83CE2DD0).value();
  // The call runs on a frame 256 bytes below the caller's r1, which line by line stays untouched
  // above it; r1 itself is back at its old value afterwards.
  EXPECT_EQ(calls[0].r1, stack - 256);
  EXPECT_EQ(calls[0].r3, world);
  EXPECT_EQ(calls[0].r4, race.karts[0]);
  // The position goes by address, in a buffer 96 bytes into that frame, and the fake reads it from
  // there for its record.
  EXPECT_EQ(calls[0].r5, stack - 160);
  EXPECT_EQ(calls[0].r6, 0u);
  EXPECT_EQ(calls[0].r7, 1u);
  EXPECT_EQ(calls[0].r8, 0u);
  EXPECT_EQ(calls[0].position, (std::array<float, 3>{11.0f, 22.0f, 33.0f}));
  EXPECT_EQ(M().Read<float>(race.karts[0] + kPosition + 8).value(), 33.0f);
  EXPECT_EQ(M().Read<float>(race.karts[0] + kRotation + 4).value(), 0.6f);
  EXPECT_EQ(M().Read<float>(race.karts[0] + kVelocity).value(), 7.0f);
  EXPECT_EQ(M().Read<float>(race.karts[0] + kSpeed).value(), 7.0f);

  EXPECT_EQ(M().Read<float>(race.karts[1] + kPosition).value(), 44.0f);
  EXPECT_EQ(M().Read<float>(race.karts[1] + kRotation + 12).value(), 1.0f) << "short rotation left alone";
  EXPECT_EQ(M().Read<float>(race.karts[1] + kVelocity).value(), 9.0f);

  EXPECT_EQ(M().Read<float>(race.karts[2] + kPosition).value(), 55.0f);
  // The list entry carries a velocity of 9, which a position-only entry must not write.
  EXPECT_EQ(M().Read<float>(race.karts[2] + kVelocity).value(), 0.0f) << "position only";
  // 400 is where Race put the kart, so neither a move nor a direct write reached it.
  EXPECT_EQ(M().Read<float>(race.karts[3] + kPosition).value(), 400.0f);
}

}  // namespace
}  // namespace tbx::kart_sync

// Two PCs racing, how closely and how soon: the guest's karts against the
// host's, the rates and round trips of race sync, the start barrier's times, a
// stream dropped for 3 s, and how soon each side notices the other vanish.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "two_pc_race_fixture.h"

namespace tbx::lobby::test {
namespace {

class TwoPcRaceTimingTest : public TwoPcRaceFixture {
 protected:
  // Both players drive round circles; the host's holds A from the start.
  void ScriptPads() {
    host_->player().Command("pad 0 0 buttons=0x1000 rt=255 lx=8000");
    guest_->player().Command("pad 0 0 rt=200 lx=-6000");
  }

  struct Following {
    std::vector<double> remote, own;
  };
  // The guest's remote karts (the host's and the AI karts) against the host's
  // same karts 0.10-0.12 s earlier, its own kart against the host's kart 1 at
  // the same time.
  Following Follow(double from, double to) {
    Following f;
    for (int kart : {0, 2, 3}) {
      const std::vector<double> d = FollowDistances(kart, from, to, 0.10, 0.12);
      f.remote.insert(f.remote.end(), d.begin(), d.end());
    }
    f.own = FollowDistances(1, from, to, 0.0, 0.0);
    return f;
  }
  void ExpectFollows(const Following& f, const std::string& what) {
    ASSERT_GT(f.remote.size(), 100u) << what;
    ASSERT_GT(f.own.size(), 30u) << what;
    EXPECT_LE(Percentile(f.remote, 50), 5.0) << what;
    EXPECT_LE(Percentile(f.remote, 95), 30.0) << what;
    EXPECT_LE(Percentile(f.own, 95), 150.0) << what;
  }

  // Counter growth per second over the link samples within [from, to].
  static double Rate(const std::vector<LinkAt>& link, double from, double to, uint64_t LinkAt::*counter) {
    const LinkAt* first = nullptr;
    const LinkAt* last = nullptr;
    for (const LinkAt& l : link) {
      if (l.t < from || l.t > to || !l.sync) continue;
      if (!first) first = &l;
      last = &l;
    }
    if (!first || last->t - first->t < 1.0) return NAN;
    return static_cast<double>(last->*counter - first->*counter) / (last->t - first->t);
  }
  // Every round trip to `seat` within [from, to] present and under 100 ms.
  static void ExpectRoundTrips(const std::vector<LinkAt>& link, int seat, double from, double to) {
    int present = 0, absent = 0, slow = 0;
    for (const LinkAt& l : link) {
      if (l.t < from || l.t > to) continue;
      if (l.rtt[seat] < 0) {
        ++absent;
        continue;
      }
      ++present;
      if (l.rtt[seat] >= 100) ++slow;
    }
    EXPECT_GT(present, 60) << "seat " << seat;
    EXPECT_EQ(absent, 0) << "seat " << seat;
    EXPECT_EQ(slow, 0) << "seat " << seat;
  }
  static long long LastOwnSnaps(const TitlePc& pc, double from) {
    long long value = -1;
    for (const TimedLine& l : pc.LinesWith("[ONLINE-NET] gameplay ")) {
      if (l.t < from) continue;
      const size_t at = l.text.find(" own_snaps=");
      if (at != std::string::npos) value = std::atoll(l.text.c_str() + at + 11);
    }
    return value;
  }

  // The race of both PCs in phase 2 with the barrier's times checked on the way.
  void RaceWithBarrierChecked() {
    ScriptPads();
    ASSERT_NO_FATAL_FAILURE(PublishRace());
    ASSERT_NO_FATAL_FAILURE(RaceUntilPhase2());
    const Json host = host_->Status(), guest = guest_->Status();
    const double guest_loaded = guest["loaded_time"].get<double>();
    const double host_begun = PhaseTime(host, 1);
    // The host's title stayed in phase 0, A held, until the guest's had loaded 3 s after its command...
    EXPECT_GE(guest_loaded - guest["command_time"].get<double>(), 3.0);
    EXPECT_GE(host_begun, guest_loaded);
    EXPECT_GE(host_begun - PhaseTime(host, 0),
              3.0 - std::max(0.0, host["command_time"].get<double>() - guest["command_time"].get<double>()));
    // ...then began within 1.5 s; the guest's left phase 0 within 0.5 s of the begin reaching it.
    EXPECT_LE(host_begun - guest_loaded, 1.5);
    const auto received = guest_->FirstLine("[ONLINE-RACE] race_begin received");
    ASSERT_TRUE(received);
    EXPECT_LE(PhaseTime(guest, 1) - received->t, 0.5);
    guest_phase2_ = PhaseTime(guest, 2);
  }

  double guest_phase2_ = 0.0;
};

TEST_F(TwoPcRaceTimingTest, DirectGuestFollowsTheHostAndRecoversFromADroppedStream) {
  ASSERT_NO_FATAL_FAILURE(StartPcs(2));
  ASSERT_NO_FATAL_FAILURE(RaceWithBarrierChecked());
  RaceFor(8.0);
  // From a second into the race: positions, own kart, rates and round trips.
  const double from = guest_phase2_ + 1.0, to = SteadyNow();
  const Following f = Follow(from, to);
  ASSERT_NO_FATAL_FAILURE(ExpectFollows(f, "direct"));
  const long long snaps = LastOwnSnaps(*guest_, from);
  EXPECT_EQ(snaps, 0);
  std::printf(
      "race sync (direct): remote karts p50 %.1f p95 %.1f units over %zu samples; own kart p95 %.1f; snaps %lld\n",
      Percentile(f.remote, 50), Percentile(f.remote, 95), f.remote.size(), Percentile(f.own, 95), snaps);
  ExpectRoundTrips(guest_->link, 0, from, to);
  ExpectRoundTrips(host_->link, 1, from, to);
  const double inputs = Rate(guest_->link, from, to, &LinkAt::tx);
  const double snapshots = Rate(host_->link, from, to, &LinkAt::tx);
  EXPECT_TRUE(inputs >= 20.0 && inputs <= 31.0) << inputs;
  EXPECT_TRUE(snapshots >= 14.0 && snapshots <= 21.0) << snapshots;

  // Race-sync datagrams dropped both ways for 3 s.
  const double dropped = guest_->player().Command("drop 3")["from"].get<double>();
  RaceFor(5.0);
  const PadReadCount while_dropped = CountPadReads(*host_, 1, dropped + 0.4, dropped + 3.0);
  EXPECT_GT(while_dropped.reads, 100);
  EXPECT_EQ(while_dropped.driven, 0);
  // Every position the guest's title showed of a remote kart from 0.4 s in
  // until the stream came back, against the first of them.
  for (int kart : {0, 2, 3}) {
    const KartAt* first = nullptr;
    double moved = 0.0;
    for (const KartAt& k : guest_->karts) {
      if (k.kart != kart || k.t < dropped + 0.4 || k.t >= dropped + 3.0) continue;
      if (!first) first = &k;
      moved = std::max(moved, Distance(first->p, k.p));
    }
    ASSERT_TRUE(first) << "kart " << kart;
    EXPECT_LT(moved, 1.0) << "kart " << kart;
  }
  double silent = 0.0;
  for (const LinkAt& l : guest_->link) {
    if (l.t >= dropped && l.t <= dropped + 3.0) silent = std::max(silent, l.since_host);
  }
  EXPECT_GT(silent, 2.5);
  const Following after = Follow(dropped + 3.5, SteadyNow());
  ASSERT_NO_FATAL_FAILURE(ExpectFollows(after, "after the dropped stream"));
  EXPECT_EQ(LastOwnSnaps(*guest_, dropped + 3.0), 1) << guest_->LineText();

  // The guest vanishes: within 0.3 s the host's title reads its pad neutral.
  const double killed = SteadyNow();
  guest_->Kill();
  RaceFor(1.5);
  const PadReadCount late = CountPadReads(*host_, 1, killed + 0.3);
  EXPECT_GT(late.reads, 30);
  EXPECT_EQ(late.driven, 0);
}

TEST_F(TwoPcRaceTimingTest, RelayedGuestFollowsTheHostUntilItVanishes) {
  ASSERT_NO_FATAL_FAILURE(StartPcs(3));
  ASSERT_NO_FATAL_FAILURE(RaceWithBarrierChecked());
  RaceFor(1.0);
  const double relayed_from = SteadyNow();
  const int frames_from = lobby_->Admin({{"cmd", "state"}})["counters"]["frames_relayed"].get<int>();
  RaceFor(6.0);
  const int frames_to = lobby_->Admin({{"cmd", "state"}})["counters"]["frames_relayed"].get<int>();
  const double relayed_to = SteadyNow();
  EXPECT_GE((frames_to - frames_from) / (relayed_to - relayed_from), 30.0);
  const double from = guest_phase2_ + 1.0;
  const Following f = Follow(from, relayed_to);
  ASSERT_NO_FATAL_FAILURE(ExpectFollows(f, "relayed"));
  std::printf("race sync (relayed): remote karts p50 %.1f p95 %.1f units over %zu samples; own kart p95 %.1f\n",
              Percentile(f.remote, 50), Percentile(f.remote, 95), f.remote.size(), Percentile(f.own, 95));
  EXPECT_EQ(LastOwnSnaps(*guest_, from), 0);
  ExpectRoundTrips(guest_->link, 0, from, relayed_to);
  ExpectRoundTrips(host_->link, 1, from, relayed_to);
  const double inputs = Rate(guest_->link, from, relayed_to, &LinkAt::tx);
  const double snapshots = Rate(host_->link, from, relayed_to, &LinkAt::tx);
  EXPECT_TRUE(inputs >= 20.0 && inputs <= 31.0) << inputs;
  EXPECT_TRUE(snapshots >= 14.0 && snapshots <= 21.0) << snapshots;

  // The host vanishes: the guest stops its race sync within the grace (3 s) and 3 s more.
  const double killed = SteadyNow();
  host_->Kill();
  ASSERT_TRUE(Until(
      [&] {
        guest_->Collect();
        return guest_->FirstLine("[ONLINE-RACE] gameplay stopped").has_value();
      },
      15s));
  EXPECT_LE(guest_->FirstLine("[ONLINE-RACE] gameplay stopped")->t - killed, 6.0);
}

TEST_F(TwoPcRaceTimingTest, HostStartsWithoutAGuestThatNeverLoads) {
  ASSERT_NO_FATAL_FAILURE(StartPcs(2, "load=0 length=120", "load=1000"));
  ScriptPads();
  ASSERT_NO_FATAL_FAILURE(PublishRace());
  Json host;
  ASSERT_TRUE(Until([&] { return (host = host_->Status())["phase"].get<int>() >= 1; }, 30s)) << host;
  host_->Collect();
  const auto started = host_->FirstLine("[ONLINE-RACE] gameplay started generation=1");
  ASSERT_TRUE(started) << host_->LineText();
  const double held = PhaseTime(host, 1) - started->t;
  EXPECT_GE(held, 20.0);
  EXPECT_LE(held, 23.0);
  EXPECT_FALSE(guest_->Status()["loaded"].get<bool>());
}

TEST_F(TwoPcRaceTimingTest, SelectPanelStepsKeepTheirRhythm) {
  ASSERT_NO_FATAL_FAILURE(StartPcs(2));
  ASSERT_NO_FATAL_FAILURE(JoinSelectPanels());
  const double from = SteadyNow();
  ASSERT_NO_FATAL_FAILURE(GuestPicksThreeLeft());
  // Each press held 0.07 s, 0.09 s between them, to a frame of the host's title.
  const auto left = PressRuns(*host_, 1, kPadLeft, from);
  ASSERT_EQ(left.size(), 3u);
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_NEAR(left[i].second - left[i].first + 1.0 / 60, 0.07, 0.025) << i;
    if (i > 0) {
      EXPECT_NEAR(left[i].first - left[i - 1].second - 1.0 / 60, 0.09, 0.025) << i;
    }
  }
}

}  // namespace
}  // namespace tbx::lobby::test

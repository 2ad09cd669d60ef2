// Two PCs racing, what they do: the host's start held for the guest, who
// is refused as a sender, who leaves and what each side logs. The timing
// bounds of the same races are in two_pc_race_timing_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "two_pc_race_fixture.h"

namespace tbx::lobby::test {
namespace {

class TwoPcRaceIntegrationTest : public TwoPcRaceFixture {};

// The number after `key` in a line ("rejected=" in "... rejected=3 ..."); -1 without it.
long long Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key);
  return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 1);
}
// That field of the last "[ONLINE-NET] gameplay" line logged before t.
long long SummaryField(const TitlePc& pc, const std::string& key, double t) {
  long long value = -1;
  for (const TimedLine& l : pc.LinesWith("[ONLINE-NET] gameplay ")) {
    if (l.t < t) value = Field(l.text, key);
  }
  return value;
}

// The lines of `pc` among `wanted`, in the order logged.
std::vector<std::string> Ordered(const TitlePc& pc, const std::vector<std::string>& wanted) {
  std::vector<std::string> seen;
  for (const TimedLine& l : pc.lines) {
    if (std::find(wanted.begin(), wanted.end(), l.text) != wanted.end()) seen.push_back(l.text);
  }
  return seen;
}

TEST_F(TwoPcRaceIntegrationTest, HostStartWaitsForTheGuestAndForeignSendersAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartPcs(2));
  // The host's player holds A from the start; the guest's presses nothing.
  host_->player().Command("pad 0 0 buttons=0x1000 rt=255 lx=8000");
  guest_->player().Command("pad 0 0 rt=200 lx=-6000");
  ASSERT_NO_FATAL_FAILURE(PublishRace());
  ASSERT_NO_FATAL_FAILURE(RaceUntilPhase2());
  RaceFor(2.0);

  const std::vector<std::string> host_lines = {
      "[ONLINE-RACE] gameplay started generation=1 seat=0 own_pad=0",
      "[ONLINE-RACE] gameplay input_rx seat=1",
      "[ONLINE-RACE] race_begin host_confirmed",
      "[ONLINE-RACE] race_begin broadcast",
  };
  EXPECT_EQ(Ordered(*host_, host_lines), host_lines) << host_->LineText();
  // The guest waits from its load until the host's begin reached it, and not after.
  const Json guest = guest_->Status();
  const auto received = guest_->FirstLine("[ONLINE-RACE] race_begin received");
  ASSERT_TRUE(received) << guest_->LineText();
  const double loaded = guest["loaded_time"].get<double>();
  int waiting_before = 0, clear_before = 0, waiting_after = 0;
  for (const LinkAt& l : guest_->link) {
    // (race sync sees the race a frame after it was built, so a sample of that frame may not wait yet; the
    // begin is read in the frame that logs it). Waiting counts from the load: on a loaded machine the host's
    // begin came 42 ms after it, and no sample fell between the margin and the begin.
    if (l.t > loaded && l.t < received->t && l.waiting) ++waiting_before;
    if (l.t > loaded + 0.025 && l.t < received->t && !l.waiting) ++clear_before;
    if (l.t > received->t && l.t < PhaseTime(guest, 2)) waiting_after += l.waiting;
  }
  EXPECT_GT(waiting_before, 0) << guest;
  EXPECT_EQ(clear_before, 0);
  EXPECT_EQ(waiting_after, 0);
  EXPECT_GE(PhaseTime(guest, 1), received->t);  // its title left phase 0 only once the host began

  // Valid datagrams from a socket no peer table holds: snapshots that would put
  // the host's kart far away, input frames of seat 1 holding Y.
  const double sent_at = SteadyNow();
  const long long guest_rejected = SummaryField(*guest_, "rejected=", sent_at);
  const long long host_rejected = SummaryField(*host_, "rejected=", sent_at);
  const long long snapshot_seq = Field(guest_->LinesWith("[ONLINE-NET] peer seat=0").back().text, "last_snapshot_seq=");
  const long long input_seq = Field(host_->LinesWith("[ONLINE-NET] peer seat=1").back().text, "last_input_seq=");
  ASSERT_GT(snapshot_seq, 0);
  ASSERT_GT(input_seq, 0);
  ForeignSender foreign;
  for (uint32_t i = 0; i < 20; ++i) {
    RaceSnapshot snapshot;
    snapshot.generation = 1;
    snapshot.sequence = static_cast<uint32_t>(snapshot_seq) + 100 + i;
    snapshot.phase = 2;
    snapshot.begun = true;
    snapshot.karts.push_back({0, {1e6f, 0.0f, 0.0f}});
    ASSERT_TRUE(foreign.Send(guest_->game_port(), snapshot));
    RaceInputFrame frame;
    frame.generation = 1;
    frame.seat = 1;
    frame.sequence = static_cast<uint32_t>(input_seq) + 100 + i;
    frame.active = true;
    frame.buttons = kPadY;
    ASSERT_TRUE(foreign.Send(host_->game_port(), frame));
    std::this_thread::sleep_for(10ms);
  }
  RaceFor(2.5);
  EXPECT_EQ(SummaryField(*guest_, "rejected=", SteadyNow()), guest_rejected + 20) << guest_->LineText();
  EXPECT_EQ(SummaryField(*host_, "rejected=", SteadyNow()), host_rejected + 20) << host_->LineText();
  std::map<int, const KartAt*> previous;
  double largest_step = 0.0;
  for (const KartAt& k : guest_->karts) {
    if (k.t < sent_at - 0.5) continue;
    if (const KartAt* p = previous[k.kart]) largest_step = std::max(largest_step, Distance(p->p, k.p));
    previous[k.kart] = &k;
  }
  EXPECT_LT(largest_step, 100.0);  // a kart moves at most 10 units a frame
  for (const PadRead& p : host_->pads) {
    if (p.pad == 1 && (p.buttons & kPadY)) ADD_FAILURE() << "the host's title read Y on pad 1 at " << p.t;
  }

  // The guest vanishes: its pad on the host goes neutral and the host races on.
  const Json before = host_->Status();
  const double killed = SteadyNow();
  guest_->Kill();
  RaceFor(2.0);
  const PadReadCount late = CountPadReads(*host_, 1, killed + 0.5);
  EXPECT_GT(late.reads, 60);
  EXPECT_EQ(late.driven, 0);
  const Json after = host_->Status();
  EXPECT_EQ(after["phase"], 2);
  EXPECT_GT(after["world_ticks"].get<int>(), before["world_ticks"].get<int>() + 60);
  const auto kart0_before = host_->KartAtTime(0, killed + 0.5), kart0_after = host_->KartAtTime(0, killed + 1.5);
  ASSERT_TRUE(kart0_before && kart0_after);
  EXPECT_GT(Distance(*kart0_before, *kart0_after), 300.0);  // its own kart still drives at 600 units/s
}

TEST_F(TwoPcRaceIntegrationTest, RelayedGuestStopsItsRaceSyncWhenTheHostVanishes) {
  ASSERT_NO_FATAL_FAILURE(StartPcs(3));
  host_->player().Command("pad 0 0 buttons=0x1000 rt=255 lx=8000");
  guest_->player().Command("pad 0 0 rt=200 lx=-6000");
  ASSERT_NO_FATAL_FAILURE(PublishRace());
  ASSERT_NO_FATAL_FAILURE(RaceUntilPhase2());
  RaceFor(2.0);
  EXPECT_EQ(guest_->LinesWith("[ONLINE-NET] peer seat=0 transport=relay").empty(), false) << guest_->LineText();
  EXPECT_EQ(host_->LinesWith("[ONLINE-NET] peer seat=1 transport=relay").empty(), false) << host_->LineText();

  // The guest now holds START, which its title does not see while race sync runs.
  guest_->player().Command("pad 0 0 buttons=0x0010 rt=200 lx=-6000");
  RaceFor(1.0);
  const double killed = SteadyNow();
  host_->Kill();
  ASSERT_TRUE(Until(
      [&] {
        guest_->Collect();
        return guest_->FirstLine("[ONLINE-RACE] gameplay stopped").has_value();
      },
      15s))
      << guest_->LineText();
  const double stopped = guest_->FirstLine("[ONLINE-RACE] gameplay stopped")->t;
  RaceFor(1.0);

  // Until it stops, its summaries go on with nothing more received and the host's karts stand still.
  std::vector<long long> received;
  for (const TimedLine& l : guest_->LinesWith("[ONLINE-NET] gameplay ")) {
    if (l.t > killed + 0.2 && l.t < stopped) received.push_back(Field(l.text, "rx_packets="));
  }
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(std::count(received.begin(), received.end(), received.front()), static_cast<long>(received.size()));
  for (int kart : {0, 2, 3}) {
    const auto a = guest_->KartAtTime(kart, killed + 0.5), b = guest_->KartAtTime(kart, stopped - 0.05);
    ASSERT_TRUE(a && b);
    EXPECT_LT(Distance(*a, *b), 1.0) << "kart " << kart;
  }
  // START reaches its title only after race sync stopped.
  bool start_before = false, start_after = false;
  for (const PadRead& p : guest_->pads) {
    if (p.pad != 0 || p.t < killed - 1.0) continue;
    if (p.t < stopped) start_before |= (p.buttons & kPadStart) != 0;
    if (p.t > stopped + 0.1) start_after |= (p.buttons & kPadStart) != 0;
  }
  EXPECT_FALSE(start_before);
  EXPECT_TRUE(start_after);
}

TEST_F(TwoPcRaceIntegrationTest, CharacterSelectPanelsFollowTheOtherSeatsPicks) {
  ASSERT_NO_FATAL_FAILURE(StartPcs(2));
  ASSERT_NO_FATAL_FAILURE(JoinSelectPanels());

  // The guest picks three places left and confirms; the host's title sees its
  // panel driven the short way: three left presses.
  const double first = SteadyNow();
  ASSERT_NO_FATAL_FAILURE(GuestPicksThreeLeft());
  EXPECT_TRUE(PanelShows(*guest_, 1, 2, 9));
  EXPECT_EQ(PressRuns(*host_, 1, kPadLeft, first).size(), 3u);
  EXPECT_TRUE(PressRuns(*host_, 1, kPadRight, first).empty());

  // Backed out and six places on: the way right is as short, and taken.
  const double second = SteadyNow();
  constexpr const char* kRight = "0.07 buttons=0x8;0.09";
  std::string steps = "0.07 buttons=0x2000;0.09";
  for (int i = 0; i < 6; ++i) steps += std::string(";") + kRight;
  guest_->player().Command("pad 0 " + steps + ";0.07 buttons=0x1000;0");
  ASSERT_TRUE(Until([&] { return PanelShows(*host_, 1, 2, 3); }, 10s)) << host_->player().Command("panels");
  host_->Collect();
  EXPECT_EQ(PressRuns(*host_, 1, kPadRight, second).size(), 6u);
  EXPECT_TRUE(PressRuns(*host_, 1, kPadLeft, second).empty());

  // The layout is found by its pad fields wherever they are, and not at all when they repeat.
  ASSERT_TRUE(host_->FirstLine("[ONLINE-GAME] panel_scan "));
  EXPECT_NE(host_->FirstLine("[ONLINE-GAME] panel_scan ")->text.find(" shift=0 "), std::string::npos);
  host_->player().Command("race k=0x400");
  ASSERT_TRUE(Until(
      [&] {
        host_->Collect();
        for (const TimedLine& l : host_->LinesWith("[ONLINE-GAME] panel_scan ")) {
          if (l.text.find(" shift=4294967220 ") != std::string::npos) return true;
        }
        return false;
      },
      5s))
      << host_->LineText();
  host_->player().Command("race repeat=1");
  ASSERT_TRUE(Until(
      [&] {
        host_->Collect();
        return host_->FirstLine("[ONLINE-GAME] remote_panel_bridge=unavailable reason=layout_not_found").has_value();
      },
      5s))
      << host_->LineText();
}

}  // namespace
}  // namespace tbx::lobby::test

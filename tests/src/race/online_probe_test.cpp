// The online probes on the fake title's objects, read through the log.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_title.h"
#include "race/online_guest_state.h"
#include "race/online_probe_guest.h"
#include "race_title.h"
#include "tests/fixtures/captured_log.h"
#include "tests/src/race/fake_title_runtime.h"

namespace tbx::online_probe {
namespace {

// Matches the probes' address format: 0x and eight uppercase digits, ten characters plus the
// terminator, which fit the buffer.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", v);
  return text;
}

// The probes keep their budgets, last values, seat table and counters for the whole process, so
// the fixture clears them before and after each test. The tests then drive a probe and compare the
// captured log lines. The log is declared before the title, so it is built first and destroyed
// last.
class OnlineProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(title.ok());
    ResetOnlineProbes();
    // -1 means that no seat is known for the slot; 0 would name a real seat.
    for (auto& seat : SlotSeatTable()) seat.store(-1);
    for (auto& counter : HookCallCounters()) counter.store(0);
  }
  void TearDown() override {
    ResetOnlineProbes();
    for (auto& seat : SlotSeatTable()) seat.store(-1);
    for (auto& counter : HookCallCounters()) counter.store(0);
  }
  // Lines of a tag, without it.
  std::vector<std::string> Lines(const std::string& tag = "[ONLINE-RACE] ") {
    std::vector<std::string> out;
    // Only info lines are looked at; a probe line written at another level would be missing here.
    for (const std::string& text : log.Texts(spdlog::level::info)) {
      if (text.starts_with(tag)) out.push_back(text.substr(tag.size()));
    }
    return out;
  }
  // Compares the whole line after the tag, so an added, lost or reordered field fails the test.
  bool Has(const std::string& line) {
    const std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The default caller and self values are the ones that appear in the expected url_origin line.
  void Summary(const std::string& command, uint32_t caller = 0x82001234, uint32_t self = 0x40005000) {
    PrintUe3Summary(title.base(), fake_title::WriteEngineString(command), self, caller);
  }

  test::CapturedLog log;
  test::FakeTitleRuntime title;
};

TEST_F(OnlineProbeTest, ConnectionPhaseAndNetSummary) {
  EXPECT_EQ(DescribeConnectionPhase(), "unknown");
  EXPECT_EQ(ProbeOwnSeat(), -1);
  EXPECT_TRUE(DescribeOnlineConnection().ends_with(" phase=unknown seat=-1")) << DescribeOnlineConnection();
  EXPECT_TRUE(DescribeOnlineConnection().starts_with("t_ms="));
  // The state packs three values: connection in the low byte, room in the next, and seat plus one
  // from bit 16 up. Here 3 << 16 gives seat 2.
  OnlineProbeState().store(2 | 2 << 8 | 3 << 16);
  EXPECT_EQ(DescribeConnectionPhase(), "conn:2/room:2");
  EXPECT_EQ(ProbeOwnSeat(), 2);
  // Nothing is set from bit 16 up, so the seat reads as -1, while room 255 is still printed as it
  // stands.
  OnlineProbeState().store(2 | 255 << 8);
  EXPECT_EQ(DescribeConnectionPhase(), "conn:2/room:255");
  EXPECT_EQ(ProbeOwnSeat(), -1);

  std::array<uint64_t, 9> counters{};
  EXPECT_EQ(FormatUe3NetSummary(counters, "why"),
            "ue3_net_summary reason=why socket=0 sendto=0 recvfrom=0 CreateNamedNetDriver=0 ClientTravel=0 "
            "CreateOnlineGame=0 JoinOnlineGame=0 XSessionCreate=0 XSessionJoinRemote=0 verdict=none_active");
  // The counters follow the order of the printed fields: index 1 is sendto and 2 is recvfrom. The
  // verdict names just those above zero.
  counters[1] = 5;
  counters[2] = 12;
  EXPECT_TRUE(FormatUe3NetSummary(counters, "why")
                  .ends_with(" sendto=5 recvfrom=12 CreateNamedNetDriver=0 ClientTravel=0 "
                             "CreateOnlineGame=0 JoinOnlineGame=0 XSessionCreate=0 "
                             "XSessionJoinRemote=0 verdict=active:sendto,recvfrom"));
  EXPECT_EQ(FormatProbeFloat(1.23456f), "1.235");
  // NaN and infinities print as 0.000, so a bad float in guest memory still gives a readable
  // number.
  EXPECT_EQ(FormatProbeFloat(std::numeric_limits<float>::quiet_NaN()), "0.000");
  EXPECT_EQ(FormatProbeFloat(-std::numeric_limits<float>::infinity()), "0.000");
}

TEST_F(OnlineProbeTest, TravelCommandsAreLoggedWithTheirOrigin) {
  Summary("say hello");
  Summary("start StartMenu?GoBackType=0?PrimaryControllerID=0");  // no race marker
  EXPECT_TRUE(Lines().empty());
  // Three humans against two karts in total is contradictory on purpose: the command is still
  // logged in full, with a problem line at the end.
  Summary("start TA-PistaVillo_Circuito0?NumHumanKarts=3?TotalKarts=2");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"url=start TA-PistaVillo_Circuito0?NumHumanKarts=3?TotalKarts=2",
                                               "url_origin caller=0x82001234 this=0x40005000 phase=unknown seat=-1",
                                               "url.command=start", "url.map=TA-PistaVillo_Circuito0",
                                               "url.game_mode=TimeAttack(TA)", "url.NumHumanKarts=3",
                                               "url.TotalKarts=2", "url.problem NumHumanKarts exceeds TotalKarts"}));
  EXPECT_EQ(ProbeExpectedHumans().load(), 3);
  EXPECT_TRUE(Lines("[ONLINE-XBOX] ").empty());  // nothing published yet

  OnlineProbeState().store(2 | 0 << 8 | 1 << 16);  // seat 0 of an open room
  // One active counter, so that the summary line written for a race URL inside a room has
  // something to report.
  HookCallCounters()[kHookSendTo].store(4);
  Summary("open PistaHeroes_Circuito0?TotalKarts=4");
  // This command has no NumHumanKarts, so the 3 from the previous race is replaced by -1 and does
  // not linger.
  EXPECT_EQ(ProbeExpectedHumans().load(), -1);
  const std::vector<std::string> xbox = Lines("[ONLINE-XBOX] ");
  ASSERT_EQ(xbox.size(), 1u);
  EXPECT_NE(xbox[0].find(" phase=conn:2/room:0 seat=0 ue3_net_summary reason=race_url_while_in_room socket=0 sendto=4"),
            std::string::npos)
      << xbox[0];
  EXPECT_TRUE(xbox[0].ends_with(" verdict=active:sendto"));

  // 32 commands in all; the 33rd writes nothing and leaves the expected humans.
  for (int i = 2; i < 32; ++i) Summary("start X?NumHumanKarts=2");
  const size_t before = log.Count();
  Summary("start X?NumHumanKarts=4");
  EXPECT_EQ(log.Count(), before);
  EXPECT_EQ(ProbeExpectedHumans().load(), 2);
}

TEST_F(OnlineProbeTest, SeedsUpToTheirBudget) {
  // 45 seeds are offered and the last five are dropped; the budget keeps the earliest ones.
  for (uint32_t i = 0; i < 45; ++i) LogSrandSeed(0xABC0 + i, 0x830B53B0);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0], "seed=0x0000ABC0 srand_caller=0x830B53B0");
}

TEST_F(OnlineProbeTest, KeyedLinesOnlyWhenChangedAndWithinBudget) {
  LogProbeChange("a", "one");
  LogProbeChange("a", "one");
  LogProbeChange("b", "one");
  LogProbeChange("a", "two");
  // The repeated "one" for key a is dropped. Key b writes the same text because each key remembers
  // its own last value.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"one", "one", "two"}));
  for (int i = 0; i < 1000; ++i) LogProbeChange("k" + std::to_string(i), "x");
  // Three lines were already written, so 797 of the thousand new keys still get one.
  EXPECT_EQ(Lines().size(), 800u);
  // A changed value for a known key is refused as well once the budget is gone.
  LogProbeChange("a", "three");
  EXPECT_EQ(Lines().size(), 800u);
}

TEST_F(OnlineProbeTest, RosterOfTheTitlesOwnObjects) {
  const fake_title::GuestObjects& o = fake_title::Objects();
  LogRaceRoster(1.5);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "players=1 expected_humans=-1",
                         "slot=0 seat=-1 user=0 human=yes controller=" + Hex(o.controller) + " kart=" + Hex(o.kart) +
                             " character=5 racing_ai=no role=local",
                         "pawns=1",
                         "state=menu value=n/a clock=0.000",
                         "kart=0 seat=-1 lap=0 checkpoint=0x00000000 place=0",
                         "kart role=local id=0 pos=(0.0,0.0,0.0) rot=(0,0,0) vel=(0.0,0.0,0.0) angvel=(0.0,0.0,0.0) "
                         "steer=0.000 throttle=0.000 brake=0.000 boost=0.000/0/0.000 drift=0/0.000 speed=0.000 lap=0 "
                         "node=0x00000000 dist=0.000 controller=" +
                             Hex(o.controller) + " t=1.5",
                     }));
  // The same state again: only the kart line, which is not keyed.
  LogRaceRoster(2.0);
  // Six lines from the first call plus the one kart line.
  ASSERT_EQ(Lines().size(), 7u);
  EXPECT_TRUE(Lines().back().starts_with("kart role=local id=0 "));

  // With the engine pointer and the world table zeroed, the probe must report "none" and 0 pawns
  // instead of following null addresses.
  title.memory().Write<uint32_t>(fake_title::kEnginePointer, 0);
  title.memory().Write<uint32_t>(o.world_table, 0);
  LogRaceRoster(2.5);
  EXPECT_TRUE(Has("engine=none"));
  EXPECT_TRUE(Has("pawns=0"));
}

TEST_F(OnlineProbeTest, RosterOfARace) {
  fake_title::RaceSpec spec;
  spec.players = {{1}, {2, false}, {0}};  // user 0 (the primary pad) is the third entry
  // The first number of a kart is the index of the player entry that drives it, or -1 for none.
  // Kart 1 therefore belongs to the third entry, user 0, and kart 2 to the first.
  spec.karts = {{-1, 9, true}, {2, 5, false, 2, 1, 1, 61.5f}, {0, 7, false, 1, 2}, {-1, 3, true}};
  spec.karts[1].checkpoint_distance = 12.5f;
  const fake_title::RaceObjects race = fake_title::BuildRace(spec);
  fake_title::SetRacePhase(2);
  // Seats slot 0 only, so the two ways of finding a seat can be told apart: kart 2 gets seat 1
  // from this table, kart 1 falls back to the own seat.
  SlotSeatTable()[0].store(1);
  OnlineProbeState().store(2 | 2 << 8 | 1 << 16);  // own seat 0
  LogRaceRoster(3.0);
  const std::string pawn1 = std::to_string(race.karts[1]);
  EXPECT_TRUE(Has("slot=0 seat=1 user=1 human=yes controller=" + Hex(race.controllers[0]) +
                  " kart=" + Hex(race.karts[2]) + " character=7 racing_ai=no role=remote_designated"));
  EXPECT_TRUE(
      Has("slot=1 seat=-1 user=2 human=no controller=no kart=none character=-1 racing_ai=no role=remote_designated"));
  EXPECT_TRUE(Has("pawns=4"));
  EXPECT_TRUE(Has("state=racing value=n/a clock=0.000"));                                // the first pawn's clock
  EXPECT_TRUE(Has("kart=0 lap=0 checkpoint=" + Hex(race.checkpoints[0]) + " place=0"));  // no controller: no seat
  // Position 1 among the roster's controllers has no seat table entry: the own seat.
  EXPECT_TRUE(Has("kart=1 seat=0 lap=2 checkpoint=" + Hex(race.checkpoints[1]) + " place=1"));
  EXPECT_TRUE(Has("kart=1 seat=0 finish_position=1"));
  EXPECT_TRUE(Has("kart=2 seat=1 lap=1 checkpoint=" + Hex(race.checkpoints[2]) + " place=2"));
  const std::vector<std::string> lines = Lines();
  std::vector<std::string> karts;
  for (const std::string& line : lines) {
    if (line.starts_with("kart role=")) karts.push_back(line);
  }
  // One line for the local kart and one for the remote one; the two karts without a player entry
  // get none.
  ASSERT_EQ(karts.size(), 2u);
  EXPECT_TRUE(karts[0].starts_with("kart role=local id=1 ")) << karts[0];
  EXPECT_NE(karts[0].find(" lap=2 node=" + Hex(race.checkpoints[1]) + " dist=12.500 "), std::string::npos);
  EXPECT_TRUE(karts[1].starts_with("kart role=remote_designated id=2 ")) << karts[1];

  // Without a local player only the designated remote kart is described.
  title.memory().Write<uint32_t>(race.entries[2] + 100, 3);
  LogRaceRoster(3.5);
  const std::vector<std::string> after = Lines();
  // The log still holds the first roster, so the new lines follow those already in lines.
  ASSERT_GT(after.size(), lines.size());
  EXPECT_TRUE(after.back().starts_with("kart role=remote_designated id=1 ")) << after.back();
  // A local kart line would come just before the remote one, as in the first roster, so this
  // position is checked too.
  EXPECT_FALSE(after[after.size() - 2].starts_with("kart role=local"));
}

TEST_F(OnlineProbeTest, KartLinesStopAt600) {
  // The same state each time: kart lines are not filtered for changes, only stopped by their own
  // budget of 600.
  for (int i = 0; i < 610; ++i) LogKartState(fake_title::Objects().kart, 0, "local", 0.0);
  EXPECT_EQ(Lines().size(), 600u);
}

}  // namespace
}  // namespace tbx::online_probe

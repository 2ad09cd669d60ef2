// Race telemetry: the state machine fed sample sequences, the discovery lines,
// and ticks against a scripted service with the fake title's race objects.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_title.h"
#include "race/online_race_telemetry_guest.h"
#include "race/travel_command.h"
#include "race_title.h"
#include "tests/fixtures/captured_log.h"
#include "tests/src/race/fake_title_runtime.h"
#include "tests/src/race/scripted_service.h"

namespace tbx::race_telemetry {
namespace {

// Stands for some loaded world. The state machine tests only compare this value and never read
// memory at it; 0 means no world.
constexpr uint32_t kWorld = 0x40001000;

// Characters and players are in slot order: slot 0 is player 0 with character 5, slot 1 is player
// 1 with character 7. The layout checks compare karts against this.
RaceDescription TwoHumans() {
  RaceDescription race;
  race.map = "TA-PistaVillo_Circuito0";
  race.race_type_key = "time_attack";
  race.humans = 2;
  race.track = 11;
  race.characters = {5, 7};
  race.players = {0, 1};
  return race;
}

// Puts the machine straight into the armed state with a known description, so these tests need no
// travel command or guest memory.
RaceState Armed(const RaceDescription& race = TwoHumans()) {
  RaceState state;
  state.state = kArmed;
  state.description = race;
  return state;
}

// Without karts a sample carries only world and phase, which is enough for every step except the
// result.
RaceSample Sample(int32_t phase, uint32_t world = kWorld, std::vector<SampleKart> karts = {}) {
  return RaceSample{world, phase, std::move(karts)};
}

// Feeds samples at the given times and collects every line and report.
struct Trail {
  std::vector<std::string> lines;
  std::vector<online::RaceStartFields> starts;
  std::vector<online::RaceCompleteFields> completes;
  // The defaults, no room and seat -1, describe a race outside a room, which is reported like a
  // host's.
  void Step(RaceState& state, const RaceSample& sample, double now, const std::string& room = "", int32_t seat = -1) {
    StepResult r = AdvanceRaceState(state, sample, room, seat, now);
    lines.insert(lines.end(), r.lines.begin(), r.lines.end());
    // A step yields at most one start and one complete, so the vector sizes show how often each
    // report was made.
    if (r.start) starts.push_back(*r.start);
    if (r.complete) completes.push_back(*r.complete);
  }
  bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// Each kart is controller, character, place and time. Controllers and characters agree with
// TwoHumans, so the layout check passes unless a test changes something.
std::vector<SampleKart> Finished(float first_time, float second_time, int32_t first_place = 1,
                                 int32_t second_place = 2) {
  return {{0, 5, first_place, first_time}, {1, 7, second_place, second_time}};
}

// The title's time is taken when it is above zero and no more than a second past the measured
// time. For 10.0 s measured, 11.0 gives 11000 ms but 11.01 falls back to 10000. The result is held
// between 1000 and 3600000 ms, so 0.4 s becomes 1000 and 4000 s becomes 3600000.
TEST(RaceTelemetryTest, DurationTakesTheTitlesTimeWithinASecond) {
  struct Case {
    double elapsed;
    float title_time;
    int32_t duration_ms;
  } cases[] = {{96.0, 95.5f, 95500},    {100.0, 130.0f, 100000}, {0.4, 0.0f, 1000},
               {4000.0, 0.0f, 3600000}, {10.0, 11.0f, 11000},    {10.0, 11.01f, 10000}};
  for (const Case& c : cases) {
    RaceState state = Armed();
    Trail run;
    run.Step(state, Sample(1), 0.0);
    // The measured time runs from this step, the first with phase 2, not from the moment the race
    // was armed.
    run.Step(state, Sample(2), 5.0);
    run.Step(state, Sample(4, kWorld, Finished(c.title_time, c.title_time)), 5.0 + c.elapsed);
    ASSERT_EQ(run.completes.size(), 1u) << c.elapsed;
    EXPECT_EQ(run.completes[0].duration_ms, c.duration_ms) << c.elapsed << " " << c.title_time;
    // The machine must be idle again after the report, or the same finish could be reported twice.
    EXPECT_EQ(state.state, kIdle);
  }
}

// Follows one race from no world to the finish, seen from seat 0, the seat that reports for a
// room.
TEST(RaceTelemetryTest, StartAndFinishOfAHostedRace) {
  RaceState state = Armed();
  Trail run;
  run.Step(state, Sample(-1, 0), 0.0, "R1", 0);
  run.Step(state, Sample(0), 1.0, "R1", 0);
  run.Step(state, Sample(1), 2.0, "R1", 0);
  // Phases before 2 only bring the machine to waiting; the start report needs phase 2.
  EXPECT_EQ(state.state, kWaiting);
  run.Step(state, Sample(2), 3.0, "R1", 0);
  ASSERT_EQ(run.starts.size(), 1u);
  EXPECT_EQ(run.starts[0].race, 0);
  EXPECT_EQ(run.starts[0].room, "R1");
  EXPECT_EQ(run.starts[0].competition, "time_attack");
  EXPECT_EQ(run.starts[0].players, 2);
  EXPECT_EQ(run.starts[0].track, 11);
  EXPECT_EQ(run.starts[0].characters, (std::vector<int32_t>{5, 7}));
  run.Step(state, Sample(3), 4.0, "R1", 0);  // 3 changes nothing while racing
  run.Step(state, Sample(4, kWorld, Finished(60.0f, 61.0f, 2, 1)), 70.0, "R1", 0);
  ASSERT_EQ(run.completes.size(), 1u);
  // Places are in slot order, not in order of arrival: slot 0 came second and slot 1 first.
  EXPECT_EQ(run.completes[0].places, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(run.completes[0].room, "R1");
  // A phase line is written on each change. The duration is the later of the two kart times, 61.0
  // s, although 67 s were measured between the steps at 3.0 and 70.0: a title time that is shorter
  // is accepted.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "race_state=-1 humans=0",
                           "race_state=0 humans=0",
                           "race_state=1 humans=0",
                           "race_state=2 humans=0",
                           "race.start race=0 competition=time_attack players=2 online=yes",
                           "race_state=3 humans=0",
                           "race_state=4 humans=2",
                           "layout_check slot=0 url_char=5 pawn_char=5 match=yes finish_position=2",
                           "layout_check slot=1 url_char=7 pawn_char=7 match=yes finish_position=1",
                           "race.complete race=0 duration_ms=61000 places=2",
                       }));
}

// Four reasons to drop the places: two karts with the same place, a character that differs from
// the URL, no kart for controller 1, and a place of 17. The race itself is still reported, with an
// empty list.
TEST(RaceTelemetryTest, PlacesAreDroppedWhenTheyCannotBeTrusted) {
  struct Case {
    RaceDescription race;
    std::vector<SampleKart> karts;
    std::string last_line;
  } cases[] = {
      {TwoHumans(), Finished(3.0f, 3.2f, 1, 1),
       "layout_check slot=1 url_char=7 pawn_char=7 match=yes finish_position=1"},
      {TwoHumans(),
       {{0, 5, 1, 3.0f}, {1, 6, 2, 3.2f}},
       "layout_check slot=1 url_char=7 pawn_char=6 match=no finish_position=2"},
      {TwoHumans(), {{0, 5, 1, 3.0f}, {3, 7, 2, 3.2f}}, "layout_check slot=1 no local kart for controller=1"},
      {TwoHumans(),
       {{0, 5, 1, 3.0f}, {1, 7, 17, 3.2f}},
       "layout_check slot=1 url_char=7 pawn_char=7 match=yes finish_position=17"},
  };
  for (const Case& c : cases) {
    RaceState state = Armed(c.race);
    Trail run;
    run.Step(state, Sample(1), 0.0);
    run.Step(state, Sample(2), 1.0);
    run.Step(state, Sample(4, kWorld, c.karts), 4.0);
    ASSERT_EQ(run.completes.size(), 1u);
    EXPECT_TRUE(run.completes[0].places.empty());
    ASSERT_GE(run.lines.size(), 2u);
    // The last line is race.complete, so the one before it is the final layout check. In the first
    // and fourth cases that check says match=yes; there the place values alone cause the drop.
    EXPECT_EQ(run.lines[run.lines.size() - 2], c.last_line);
    EXPECT_TRUE(run.lines.back().ends_with(" places=0")) << run.lines.back();
  }
  // One human: no layout check at all.
  RaceDescription solo = TwoHumans();
  solo.humans = 1;
  solo.characters = {5};
  solo.players = {0};
  RaceState state = Armed(solo);
  Trail run;
  run.Step(state, Sample(1), 0.0);
  run.Step(state, Sample(2), 1.0);
  // The sample holds two finished karts although the race has one human; the result must still
  // carry no places.
  run.Step(state, Sample(4, kWorld, Finished(3.0f, 3.0f)), 4.0);
  for (const std::string& line : run.lines) EXPECT_FALSE(line.starts_with("layout_check")) << line;
  EXPECT_TRUE(run.Has("race.complete race=0 duration_ms=3000 places=0"));
}

TEST(RaceTelemetryTest, RacesThatAreNotReported) {
  {  // A guest's seat: the host reports.
    RaceState state = Armed();
    Trail run;
    // Seat 1 in a room is a guest's; the refusal comes at the start, and the machine goes idle, so
    // no result follows either.
    run.Step(state, Sample(1), 0.0, "R1", 1);
    run.Step(state, Sample(2), 1.0, "R1", 1);
    EXPECT_TRUE(run.starts.empty());
    EXPECT_TRUE(run.Has("race not reported reason=guest_seat map=TA-PistaVillo_Circuito0"));
    EXPECT_EQ(state.state, kIdle);
  }
  {  // Armed for over 180 s without a world before the start.
    RaceState state = Armed();
    Trail run;
    run.Step(state, Sample(3), 10.0);
    // The wait counts from the first step at 10.0, so 190.0 is exactly 180 s and still allowed;
    // 190.1 is over. Phase 2 without a world does not start the race.
    run.Step(state, Sample(2, 0), 190.0);
    EXPECT_EQ(state.state, kArmed);
    run.Step(state, Sample(3), 190.1);
    EXPECT_TRUE(run.Has("race not reported reason=never_started map=TA-PistaVillo_Circuito0"));
  }
  {  // The world changes on the way (taken), then to one that is not before the start.
    RaceState state = Armed();
    Trail run;
    run.Step(state, Sample(1), 0.0);
    // A new world in a phase before the start is adopted, since loading may replace the world
    // before the race begins.
    run.Step(state, Sample(0, kWorld + 0x100), 1.0);
    EXPECT_EQ(state.world, kWorld + 0x100);
    // Phase 2 in yet another world is not taken as the start of the armed race, as its earlier
    // phases were never seen there.
    run.Step(state, Sample(2, kWorld + 0x200), 2.0);
    EXPECT_TRUE(run.Has("race not reported reason=left_before_start map=TA-PistaVillo_Circuito0"));
  }
  {  // Racing, then the world goes.
    RaceState state = Armed();
    Trail run;
    run.Step(state, Sample(1), 0.0);
    run.Step(state, Sample(2), 1.0);
    run.Step(state, Sample(3), 12.7);
    run.Step(state, Sample(-1), 13.0);
    // The seconds run from the start at 1.0 to the last racing sample at 12.7 and are cut, not
    // rounded: 11.7 gives 11. The step at 13.0 has the same world but phase -1, which counts as
    // gone.
    EXPECT_TRUE(run.Has("race left before the end race=0 last_state=3 seconds=11 reason=world_gone"));
    EXPECT_TRUE(run.completes.empty());
  }
}

// Rooms and play outside rooms are numbered apart. The number starts at 0 on entering a different
// room, even one used before, while the races outside rooms go on counting.
TEST(RaceTelemetryTest, RaceNumbersPerRoomAndOutsideRooms) {
  RaceState state;
  std::vector<int32_t> numbers;
  auto race = [&](const std::string& room) {
    state.state = kArmed;
    state.description = TwoHumans();
    // Each race restarts its clock at 0.0, so the armed time left by the previous race must not be
    // carried over.
    state.armed_time = -1;
    Trail run;
    run.Step(state, Sample(1), 0.0, room, 0);
    run.Step(state, Sample(2), 1.0, room, 0);
    EXPECT_EQ(run.starts.size(), 1u);
    numbers.push_back(run.starts.empty() ? -1 : run.starts[0].race);
    // Phase 4 without karts still ends the race and frees the machine for the next one.
    run.Step(state, Sample(4), 2.0, room, 0);
  };
  race("R1");
  race("R1");
  race("");
  race("R2");
  race("");
  race("R1");
  EXPECT_EQ(numbers, (std::vector<int32_t>{0, 1, 0, 0, 1, 0}));
}

TEST(RaceTelemetryTest, DiscoveryLines) {
  DiscoveryRecord record;
  // The record remembers what it has seen: new characters or a new track add the line with the
  // totals, and a repeat leaves that line out.
  EXPECT_EQ(LogDiscovery(record, TwoHumans()),
            (std::vector<std::string>{"character_slot=0 char_id=5 class=KartPawnLulita",
                                      "character_slot=1 char_id=7 class=KartPawnSrLucrecio",
                                      "track_id=11 map=TA-PistaVillo_Circuito0 name=track_name_villorrio",
                                      "discovery characters=2/12 tracks=1/20"}));
  EXPECT_EQ(LogDiscovery(record, TwoHumans()).size(), 3u);  // nothing new
  RaceDescription open = TwoHumans();
  open.track.reset();
  open.characters.clear();
  open.map = "TA-Nowhere";
  // Without a track id or characters only the track line remains, and nothing is added to the
  // totals.
  EXPECT_EQ(LogDiscovery(record, open), (std::vector<std::string>{"track_id=none map=TA-Nowhere name=unknown"}));
}

// Runs the whole path: a command written to guest memory is noted, a tick samples the fake race
// and the scripted service receives the reports. The telemetry state belongs to the process, so it
// is reset on both sides of each test.
class RaceTelemetryTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(title.ok());
    ResetRaceTelemetry();
  }
  void TearDown() override { ResetRaceTelemetry(); }

  void BuildTwoHumans() {
    fake_title::RaceSpec spec;
    spec.players = {{0}, {1}};
    // The first two karts repeat the characters of kCommand's human slots, so the layout check can
    // match; the other two have no player.
    spec.karts = {{0, 5}, {1, 7}, {-1, 2, true}, {-1, 3, true}};
    race = fake_title::BuildRace(spec);
  }
  void Note(const std::string& command) { NoteTravelUrl(title.base(), fake_title::WriteEngineString(command)); }
  std::vector<std::string> Analytics() {
    std::vector<std::string> out;
    for (const std::string& text : log.Texts(spdlog::level::info)) {
      // Twelve is the length of the tag with its space.
      if (text.starts_with("[ANALYTICS] ")) out.push_back(text.substr(12));
    }
    return out;
  }

  test::CapturedLog log;
  test::FakeTitleRuntime title;
  test::ScriptedService lobby;
  fake_title::RaceObjects race;
};

// IsBotArray marks the last two slots as bots, so the start report lists only the characters of
// the first two, 5 and 7, out of CharArray.
constexpr const char* kCommand =
    "start TA-PistaVillo_Circuito0?CharArray=5-7-2-3?IsBotArray=0-0-1-1?PlayersArray=0-1-99-99?TeamData=0-0-0-0-"
    "?PrimaryControllerID=0?NumSelectedTrack=11?NumHumanKarts=2?TotalKarts=4?KartAIDiffculty=1?GameType0";

TEST_F(RaceTelemetryTickTest, HostReportsStartAndResultOfARoomRace) {
  lobby.SignIn();
  lobby.EnterRoom("ROOM-1", 0);
  BuildTwoHumans();
  Note(kCommand);
  Note("say hello");  // not a race: the pending race stays
  double now = 10.0;
  // Moves the clock first and then samples, so step is the time since the previous tick.
  auto tick = [&](double step) {
    now += step;
    TickRaceTelemetry(lobby.service(), now);
  };
  fake_title::SetRacePhase(1);
  tick(0);
  fake_title::SetRacePhase(2);
  tick(0.1);  // within the sample interval: nothing sampled
  EXPECT_TRUE(lobby.Sent("race.start").empty());
  // Now 0.3 s after the last sample, which is past the interval, so phase 2 is seen and the race
  // starts at 10.3.
  tick(0.2);
  lobby.Pump();
  ASSERT_EQ(lobby.Sent("race.start").size(), 1u);
  // The kart times have to be in place before phase 4 is sampled, because the result is built in
  // that one tick. The later time, 95.9 s, is within the 96.0 s measured and becomes 95900 ms.
  fake_title::SetKartProgress(race.karts[0], 3, 1, 1, 95.5f);
  fake_title::SetKartProgress(race.karts[1], 3, 2, 2, 95.9f);
  fake_title::SetRacePhase(4);
  tick(96.0);
  lobby.Pump();
  const std::vector<std::string> starts = lobby.Sent("race.start");
  const std::vector<std::string> completes = lobby.Sent("race.complete");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_NE(starts[0].find("\"room\":\"ROOM-1\",\"race\":0,\"competition\":\"time_attack\",\"players\":2,\"track\":11,"
                           "\"characters\":[5,7]"),
            std::string::npos)
      << starts[0];
  EXPECT_NE(completes[0].find("\"race\":0,\"duration_ms\":95900,\"places\":[1,2]"), std::string::npos) << completes[0];
  const std::vector<std::string> lines = Analytics();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "race.start race=0 competition=time_attack players=2 online=yes"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "race.complete race=0 duration_ms=95900 places=2"), lines.end());

  // The next race in the same room is number 1.
  fake_title::ReplaceGameInfo();
  Note(kCommand);
  fake_title::SetRacePhase(1);
  tick(1);
  fake_title::SetRacePhase(2);
  tick(1);
  lobby.Pump();
  ASSERT_EQ(lobby.Sent("race.start").size(), 2u);
  EXPECT_NE(lobby.Sent("race.start")[1].find("\"race\":1,"), std::string::npos);
}

TEST_F(RaceTelemetryTickTest, GuestSeatsAndOfflineServicesReportNothing) {
  BuildTwoHumans();
  Note(kCommand);
  TickRaceTelemetry(lobby.service(), 1.0);  // not signed in
  // The refusal uses up the pending race; signing in later does not bring it back, which is why
  // the command is noted again below.
  EXPECT_EQ(Analytics().back(), "race not reported reason=service_not_ready map=TA-PistaVillo_Circuito0");

  lobby.SignIn();
  // Seat 1 makes this player a guest, so the race is followed up to its start and then left to the
  // host.
  lobby.EnterRoom("ROOM-2", 1);
  Note(kCommand);
  fake_title::SetRacePhase(0);
  TickRaceTelemetry(lobby.service(), 2.0);
  fake_title::SetRacePhase(2);
  TickRaceTelemetry(lobby.service(), 3.0);
  EXPECT_EQ(Analytics().back(), "race not reported reason=guest_seat map=TA-PistaVillo_Circuito0");
  EXPECT_TRUE(lobby.Sent("race.start").empty());
}

TEST_F(RaceTelemetryTickTest, AnUnreadablePhaseIsNoPhase) {
  lobby.SignIn(true);
  BuildTwoHumans();
  // The game-info object on a page of its own, so that it can be freed while
  // the world still names it.
  constexpr uint32_t kGameInfo = 0x8FFF0000;
  // One page at a fixed address, separate from the title's other objects, so that freeing it makes
  // nothing else unreadable.
  ASSERT_TRUE(
      title.memory().LookupHeap(kGameInfo)->AllocFixed(kGameInfo, 0x1000, rex::memory::kMemoryProtectReadWrite));
  // The pointer is redirected before any phase is set, so that the phases are written to and
  // sampled from the new page.
  title.memory().Write<uint32_t>(fake_title::Objects().world_info + 1072, kGameInfo);
  Note(kCommand);
  fake_title::SetRacePhase(1);
  TickRaceTelemetry(lobby.service(), 1.0);
  fake_title::SetRacePhase(2);
  TickRaceTelemetry(lobby.service(), 2.0);
  lobby.Pump();
  ASSERT_EQ(lobby.Sent("race.start").size(), 1u);  // outside a room the player's own race counts
  // Only the memory goes; the world info still holds the address, as with an object freed while
  // something points at it.
  ASSERT_TRUE(title.memory().LookupHeap(kGameInfo)->Decommit(kGameInfo, 0x1000));
  // The world is the address of the game-info object, and it stays non-zero here. The loss can be
  // seen only in the phase, which must therefore not fall back to a valid value.
  EXPECT_EQ(SampleRace().world, kGameInfo);
  EXPECT_EQ(SampleRace().phase, -1);  // not 0, "cinematic"
  TickRaceTelemetry(lobby.service(), 3.0);
  // Zero seconds because the start and the last readable sample are the same tick, at 2.0.
  EXPECT_EQ(Analytics().back(), "race left before the end race=0 last_state=2 seconds=0 reason=world_gone");
}

}  // namespace
}  // namespace tbx::race_telemetry

// The console-command override's held race and the engine tick's travels and
// release, on the fake title's console command and free bodies.
#include "menus/menu_tracker.h"
#include "pacing/online_pacing.h"
#include "race/online_engine_tick.h"
#include "main_menu_title.h"
#include "race_hooks_fixture.h"

namespace {

// A race start for four karts, with one array entry per kart. The third and fourth are marked as
// bots in IsBotArray and have 99 in PlayersArray, which matches NumHumanKarts=2 and TotalKarts=4.
constexpr const char* kRace =
    "start TA-PistaVillo_Circuito0?CharArray=5-7-0-1?IsBotArray=0-0-1-1?PlayersArray=0-1-99-99?TeamData=0-0-0-0-"
    "?PrimaryControllerID=0?NumSelectedTrack=11?NumHumanKarts=2?TotalKarts=4?KartAIDiffculty=1?GameType0";

// The tests talk to the hooks through the shared guest state. Each helper takes its lock for a
// moment and returns a copy, so no lock is held while title code or the tick runs.
class RaceFlowTest : public race_test::RaceHookFixture {
 protected:
  // Own seat 0 makes this player the host, other seats a guest, and -1 means outside a room. A 1
  // in `remote` marks a seat played from elsewhere.
  void Plan(int32_t own_seat, std::array<uint8_t, 4> remote, uint8_t racing = 0) {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    s.plan.own_seat = own_seat;
    s.plan.remote_seats = remote;
    s.plan.racing = racing;
  }
  // The title runs `command` through its console command; the result area's data pointer.
  uint32_t TitleRuns(const std::string& command) {
    rex::PPCContext ctx = fake_title::TitleContext();
    const uint32_t result = Alloc(16);
    // Filled with a marker first, so a 0 read back proves that the override wrote an empty string
    // there.
    Memory().Write<uint32_t>(result, 0xDEADBEEF);
    ctx.r3.u64 = result;
    ctx.r4.u64 = fake_title::Objects().game_info;
    ctx.r5.u64 = EngineString(command);
    Call(fake_title::kConsoleCommand, ctx);
    return Memory().Read<uint32_t>(result).value_or(0);
  }
  void Tick() {
    rex::PPCContext ctx = fake_title::TitleContext();
    // The tick may open stack frames for the title's functions but has to give r1 back unchanged.
    const uint32_t sp = ctx.r1.u32;
    tbx::OnlineEngineTick(ctx, base_);
    EXPECT_EQ(ctx.r1.u32, sp);
  }
  void SetWorld(uint32_t world) { Memory().Write<uint32_t>(fake_title::kWorldPointer, world); }
  tbx::HeldRace Held() {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    return s.held_race;
  }
  void Release() {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    // Both flags are set, as for a race that has been taken over and may now start.
    s.held_race.claimed = 1;
    s.held_race.release = 1;
  }
  void Post(const tbx::TravelRequest& request) {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    s.travel = request;
  }
  tbx::TravelKind PendingKind() {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    return s.travel.kind;
  }
};

// The path of a held race: the override keeps the command and returns an empty string, and a later
// tick runs it once two conditions are met, the release flag and a game object.
TEST_F(RaceFlowTest, HostsRaceIsHeldThenRunsOnceWhenReleasedOnAGameObject) {
  Plan(0, {0, 1, 0, 0});
  EXPECT_EQ(TitleRuns(kRace), 0u);  // an empty returned string
  EXPECT_TRUE(fake_title::ConsoleRuns().empty());
  EXPECT_EQ(LinesWith("race held"), std::vector<std::string>{std::string("[ONLINE-RACE] race held command=") + kRace});
  EXPECT_EQ(Held().command, kRace);
  EXPECT_FALSE(tbx::UnplannedRaceSeen().load());

  Tick();  // not released: nothing runs
  EXPECT_TRUE(fake_title::ConsoleRuns().empty());

  Release();
  const uint32_t world = fake_title::Objects().world;
  // Without a world there is no game object to run the command on. The release must survive such
  // ticks, otherwise the race would be lost during a level change.
  SetWorld(0);
  Tick();
  Tick();
  EXPECT_TRUE(fake_title::ConsoleRuns().empty());
  EXPECT_EQ(Held().command, kRace);  // still held without a game object
  EXPECT_EQ(CountLines("race released"), 0u);

  SetWorld(world);
  Tick();
  // A second tick after the run: the command must not start the race again.
  Tick();
  const auto runs = fake_title::ConsoleRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command, kRace);
  EXPECT_EQ(runs[0].object, fake_title::Objects().game_info);
  EXPECT_EQ(CountLines("[ONLINE-RACE] race released"), 1u);
  // The string the title returned is freed by the tick, exactly once, since no title code is there
  // to do it.
  EXPECT_EQ(fake_title::FreedBlocks(), std::vector<uint32_t>{runs[0].returned});
  // Command and both flags are cleared together, so an old release cannot start the next held race
  // at once.
  EXPECT_TRUE(Held().command.empty());
  EXPECT_EQ(Held().claimed, 0);
  EXPECT_EQ(Held().release, 0);
}

// Holding needs both the host's seat and at least one remote seat. Each row lacks one of them, so
// the title runs the command right away and the flag records a race that was not planned.
TEST_F(RaceFlowTest, RaceStartsNotHeldRunAndAreFlagged) {
  struct Case {
    const char* what;
    int32_t own_seat;
    std::array<uint8_t, 4> remote;
  };
  const Case cases[] = {
      {"no remote seat", 0, {0, 0, 0, 0}}, {"a guest", 1, {1, 0, 0, 0}}, {"outside a room", -1, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    // The recorded runs and the flag would carry over from the row before, so both start fresh.
    fake_title::ResetRaceHookTitle();
    tbx::UnplannedRaceSeen().store(false);
    Plan(c.own_seat, c.remote);
    EXPECT_NE(TitleRuns(kRace), 0u) << c.what;
    EXPECT_EQ(fake_title::ConsoleRuns().size(), 1u) << c.what;
    EXPECT_TRUE(tbx::UnplannedRaceSeen().load()) << c.what;
  }
  EXPECT_EQ(CountLines("race held"), 0u);
}

// While racing, the host's way back to the menu is not held: the title runs it as usual, and a
// copy goes into host_return.
TEST_F(RaceFlowTest, HostsReturnCommandIsKeptAndRuns) {
  const std::string back = "start StartMenu?GoBackType=3?NumGameMode=0";
  Plan(0, {0, 1, 0, 0}, 1);
  TitleRuns(back);
  EXPECT_EQ(fake_title::ConsoleRuns().size(), 1u);
  tbx::OnlineGuestState& s = tbx::GuestState();
  std::lock_guard lock(s.lock);
  EXPECT_EQ(s.host_return.command, back);
}

TEST_F(RaceFlowTest, WithOnlinePlayOffNothingIsHeldAndTheTickIsIdle) {
  rex::cvar::SetFlagByName("tbx_online_enabled", "false");
  Plan(0, {0, 1, 0, 0});
  TitleRuns(kRace);
  EXPECT_EQ(fake_title::ConsoleRuns().size(), 1u);
  EXPECT_TRUE(Held().command.empty());
  EXPECT_FALSE(tbx::UnplannedRaceSeen().load());
  tbx::TravelRequest main_menu;
  main_menu.kind = tbx::TravelKind::MainMenu;
  Post(main_menu);
  Tick();
  // The request is neither run nor dropped while online play is off; the single console run is the
  // title's own race start.
  EXPECT_EQ(PendingKind(), tbx::TravelKind::MainMenu);
  EXPECT_EQ(fake_title::ConsoleRuns().size(), 1u);
}

// The two kinds of travel differ when no game object exists: a menu travel stays posted and is
// tried again at each tick, while a race travel is used up by the first attempt.
TEST_F(RaceFlowTest, MenuTravelWaitsForAGameObjectWhileARaceTravelIsDropped) {
  const uint32_t world = fake_title::Objects().world;
  SetWorld(0);
  tbx::TravelRequest main_menu;
  main_menu.kind = tbx::TravelKind::MainMenu;
  Post(main_menu);
  // Two failed ticks give one skip line, so waiting does not flood the log.
  Tick();
  Tick();
  EXPECT_TRUE(fake_title::ConsoleRuns().empty());
  EXPECT_EQ(PendingKind(), tbx::TravelKind::MainMenu);
  EXPECT_EQ(LinesWith("travel skipped reason=no_game"),
            std::vector<std::string>{"[ONLINE-GAME] travel skipped reason=no_game primary=-1 calls=1"});

  SetWorld(world);
  Tick();
  auto runs = fake_title::ConsoleRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The command is built by the tick, with controller 0 as the primary one.
  EXPECT_EQ(runs[0].command, "start StartMenu?GoBackType=0?PrimaryControllerID=0");
  EXPECT_EQ(PendingKind(), tbx::TravelKind::None);
  EXPECT_EQ(CountLines("[ONLINE] travel command=start StartMenu?GoBackType=0?PrimaryControllerID=0"), 1u);
  EXPECT_EQ(fake_title::FreedBlocks().size(), 1u);

  // A race travel without a game object is lost.
  SetWorld(0);
  tbx::TravelRequest race;
  race.kind = tbx::TravelKind::Race;
  race.own_seat = 0;
  Post(race);
  Tick();
  EXPECT_EQ(PendingKind(), tbx::TravelKind::None);
  SetWorld(world);
  // The game object is back, but the run count stays at 1: nothing of the race travel was kept.
  Tick();
  EXPECT_EQ(fake_title::ConsoleRuns().size(), 1u);
  // The same skip (no game object) is not written twice.
  EXPECT_EQ(CountLines("travel skipped reason=no_game primary=-1"), 1u);
}

TEST_F(RaceFlowTest, TravelCommandsUpTo400CharactersRun) {
  rex::PPCContext ctx = fake_title::TitleContext();
  const uint32_t game = fake_title::Objects().game_info;
  // "start " has 6 characters, so 394 more make exactly 400, the longest command that runs. One
  // more character is refused as a whole and not cut, since a shortened command could mean
  // something else.
  const std::string longest = "start " + std::string(394, 'x');
  tbx::RunTravelCommand(ctx, base_, game, longest);
  tbx::RunTravelCommand(ctx, base_, game, longest + "y");
  const auto runs = fake_title::ConsoleRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command, longest);
  EXPECT_EQ(LinesWith("command_too_long"),
            std::vector<std::string>{"[ONLINE] travel skipped reason=command_too_long chars=401"});
}

// A race payload outside the tables (one that skipped the rules check) builds
// no command: the request is refused and used up, the title's screen kept.
TEST_F(RaceFlowTest, RaceTravelWithAPayloadOutsideTheTablesIsRefusedAndConsumed) {
  // Each row breaks one value and leaves the rest usable. 4000000000 fits the unsigned field but
  // is above the largest signed 32-bit number, so a range check done on a signed copy would see a
  // negative track.
  struct Case {
    const char* name;
    tbx::TravelKind kind;
    uint32_t mode;
    uint32_t track;
  };
  const Case cases[] = {
      {"race, unknown mode", tbx::TravelKind::Race, 99, 11},
      {"race, unknown track", tbx::TravelKind::Race, 1, 20},
      {"after race, unknown track", tbx::TravelKind::AfterRace, 0, 4000000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tracker starts with a known screen and pending class, so a refused travel that had
    // already moved to another screen would show.
    tbx::WithMenuTracker([](tbx::MenuTracker& t) {
      t = tbx::MenuTracker{};
      t.screen = tbx::kPlayerSelectScreen;
      t.pending_class = tbx::kTrackSelectScreen;
    });
    tbx::TravelRequest request;
    request.kind = c.kind;
    request.own_seat = 0;
    request.race.mode = c.mode;
    request.race.track = c.track;
    request.race.humans = 2;
    request.race.karts = 4;
    Post(request);
    Tick();
    EXPECT_EQ(PendingKind(), tbx::TravelKind::None);
    EXPECT_EQ(CountLines("[ONLINE] travel refused reason=invalid_payload mode=" + std::to_string(c.mode) +
                         " track=" + std::to_string(c.track)),
              1u);
    EXPECT_EQ(tbx::WithMenuTracker([](tbx::MenuTracker& t) { return t.screen; }), tbx::kPlayerSelectScreen);
    EXPECT_EQ(tbx::WithMenuTracker([](tbx::MenuTracker& t) { return t.pending_class; }), tbx::kTrackSelectScreen);
    // A second tick must find no request left; the checks after the loop confirm that no command
    // was ever run.
    Tick();
  }
  EXPECT_TRUE(fake_title::ConsoleRuns().empty());
  EXPECT_EQ(CountLines("[ONLINE] travel command="), 0u);
  // The tracker is shared with other tests, so it is put back to its initial state.
  tbx::WithMenuTracker([](tbx::MenuTracker& t) { t = tbx::MenuTracker{}; });
}

TEST_F(RaceFlowTest, InactiveBridgeLeavesNeutralPadsOrTheAfterRaceScreensPads) {
  {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    // Leftovers from an active bridge: a virtual pad and a valid own pick, which the next tick has
    // to clear.
    s.pads[1].is_virtual = 1;
    s.own_pick.valid = 1;
  }
  Tick();
  {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    // Neutral means that a real pad is passed through: not virtual, a mask that keeps all buttons,
    // and no redirect to another user.
    for (const auto& pad : s.pads) {
      EXPECT_EQ(pad.is_virtual, 0);
      EXPECT_EQ(pad.and_mask, 0xFFFF);
      EXPECT_EQ(pad.user_redirect, -1);
    }
    EXPECT_EQ(s.own_pick.valid, 0);
    // The flag alone changes the pads; there is still no room or active bridge. The block ends
    // here so that the lock is free before the tick.
    s.plan.after_race_screen = 1;
  }
  Tick();
  tbx::OnlineGuestState& s = tbx::GuestState();
  std::lock_guard lock(s.lock);
  EXPECT_EQ(s.pads[0].is_virtual, 0);
  // A mask of 0 hides the own pad's buttons from the title, while capture still records them for
  // the after-race screen.
  EXPECT_EQ(s.pads[0].and_mask, 0);
  EXPECT_EQ(s.pads[0].capture, 1);
  EXPECT_EQ(s.pads[0].edge_mask, 0x0010);
  // The other three are virtual pads with no button pressed, so the title sees them as present but
  // idle.
  for (int k = 1; k < 4; ++k) {
    EXPECT_EQ(s.pads[k].is_virtual, 1);
    EXPECT_EQ(s.pads[k].buttons, 0);
    EXPECT_EQ(s.pads[k].and_mask, 0xFFFF);
  }
}

TEST_F(RaceFlowTest, NewRoomGenerationNamesTheCanonicalPanels) {
  {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    s.plan.room_generation = 41;
    s.plan.own_seat = 1;
  }
  Tick();
  // The room generation is the same as in the tick before, so the panels are not named again.
  Tick();
  EXPECT_EQ(LinesWith("canonical_panels"),
            std::vector<std::string>{
                "[ONLINE-GAME] canonical_panels seat0=panel0 seat1=panel1 seat2=panel2 seat3=panel3 local_seat=1"});
}

}  // namespace

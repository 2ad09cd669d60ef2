// The online menu driver on headless frames against the process's online
// service in a staged state: the title is played through the guest state and
// the menu tracker, and the tests read what the driver wrote back there, what
// the service sent and what the driver logged and drew.
#include "menus/online_menu_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "menus/menu_tracker.h"
#include "online/protocol/client_messages.h"
#include "patches/modal_dialog.h"
#include "race/travel_command.h"
#include "rex/cvar.h"
#include "rex/ui/imgui_keys.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/headless_overlay.h"
#include "tests/fixtures/online_service_access.h"
#include "tests/fixtures/service_stage.h"

namespace tbx::test {
namespace {

using online::PathState;
using online::RoomRule;
using online::RoomState;
using online::SeatState;

// Mode 1, track 4, AI 2, two humans on seats 0 and 2 among four karts.
RacePayload ExamplePayload() {
  // Karts 0 and 1 belong to the humans, so the bot mask sets bits 2 and 3. Many expected values
  // below are derived from these numbers; changing one means recomputing the encoded rules and the
  // travel strings the tests search for.
  RacePayload p;
  p.race = 1;
  p.mode = 1;
  p.track = 4;
  p.ai_difficulty = 2;
  p.humans = 2;
  p.karts = 4;
  p.characters = {3, 7, 0, 1};
  p.bots = 0b1100;
  p.seats = {0, 2};
  return p;
}

// The same four rules serve as the staged room's setup and as the expected output when the picker
// hosts a room for mode 1 and difficulty 2.
const std::vector<RoomRule> kSetupRules{{"setup", 1}, {"game_type", 3}, {"mode", 1}, {"difficulty", 2}};

// Appends without sorting or removing duplicates. The tests compare the serialized rules as one
// string, so the order of the arguments matters, and a rule that appears in both lists stays in
// twice.
std::vector<RoomRule> Join(std::vector<RoomRule> a, const std::vector<RoomRule>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The guest state and the menu tracker outlive a single test, so both are reset before the driver
// is built and again after it is gone.
void ResetTitleSide() {
  ResetGuestStateForTesting();
  ResetMenuTrackerForTesting();
}

// Each test plays the title by writing to the guest state or the tracker, stages the service, runs
// frames, and then reads the guest state, the sent messages, the log and the panel. Nothing
// reaches the driver's eyes until the next Frame().
class OnlineMenuDriverTest : public HeadlessOverlayTest {
 protected:
  void SetUp() override {
    HeadlessOverlayTest::SetUp();
    rex::cvar::SetFlagByName("tbx_online_enabled", "true");
    ResetTitleSide();
    stage_ = std::make_unique<ServiceStage>();
    // The driver hands its deferred work to this callback instead of a UI loop. The lambda
    // captures the fixture, so the driver must be gone before the fixture is.
    driver_ = std::make_unique<OnlineMenuDriver>(drawer_.get(), [this](std::function<void()> fn) {
      // The throw comes before the push, so a faulted post leaves nothing in the queue.
      if (post_fault_) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
      posted_.push_back(std::move(fn));
    });
  }
  void TearDown() override {
    // The driver goes first, while the drawer, the stage and the posted queue it was built on
    // still exist. An overlay left open by the test is deleted next; deleting null does nothing
    // when there is none.
    driver_.reset();
    delete ActiveModalDialog().load();
    stage_.reset();
    ResetTitleSide();
    rex::cvar::SetFlagByName("tbx_online_enabled", "false");
    HeadlessOverlayTest::TearDown();
  }

  // One drawer frame, then the work it posted, as the UI loop runs it.
  void Frame() {
    drawer_->Draw();
    std::vector<std::function<void()>> work;
    // The queue is swapped out before it runs, so work that posts more work fills posted_ for the
    // next frame instead of growing the vector being looped over.
    work.swap(posted_);
    for (auto& fn : work) fn();
  }
  void Frames(int count) {
    for (int i = 0; i < count; ++i) Frame();
  }

  // Runs f with the guest state's lock held and returns its result by value, since plain auto
  // drops references. What a test gets back is therefore a copy that later frames do not change.
  template <typename F>
  auto WithGuest(F&& f) {
    OnlineGuestState& s = GuestState();
    std::lock_guard lock(s.lock);
    return f(s);
  }
  TravelRequest TakeTravel() {
    // Takes the request and leaves an empty one, so a later call sees a request only if the driver
    // has written another since. The "once" checks below rely on this.
    return WithGuest([](OnlineGuestState& s) { return std::exchange(s.travel, TravelRequest{}); });
  }
  // Plays the title starting a race. The command and the pad slots are written under one lock, so
  // the driver cannot pair a new command with old slots.
  void Hold(const std::string& command, LobbyPadSlots slots) {
    WithGuest([&](OnlineGuestState& s) {
      s.held_race.command = command;
      s.pad_slots = slots;
    });
  }
  // The title's menus: a package opened and its movie shown.
  void ShowScreen(const char* package, uint32_t key) {
    // The tracker is told of the package first and then of the movie's show call; the key stands
    // for the movie and is passed for both key arguments.
    NoteScreenOpened(package);
    NoteMovieCall(key, key, kShowScreenMethod);
  }
  void ShowPlayerSelect() { ShowScreen("TumboRacers_PlayerSelectManager/", 0x300); }
  void ShowMainMenu() {
    ShowScreen("TumboRacers_MainMenu/", 0x100);
    // The tracker's screen and this flag are separate inputs to the driver, so showing the main
    // menu sets both. Some tests set just one of them on purpose.
    MainMenuShown().store(true);
  }

  int Logged(const std::string& text) {
    int count = 0;
    // Counts the lines that contain the text, not the occurrences within a line. The log is kept
    // for the whole test, so counts inside loops add up from case to case.
    for (const std::string& line : log_.Texts(spdlog::level::info)) count += line.find(text) != std::string::npos;
    return count;
  }
  std::string LastLine() {
    // Toasts are the last row of the panel, after the seat rows, so this reads the current toast.
    // An empty panel gives an empty string instead of reading past the end.
    const auto& lines = driver_->panel_lines();
    return lines.empty() ? std::string() : lines.back();
  }

  // Host on seat 0, a guest on seat 2 whose path works, the setup in the rules.
  void HostRoom(RoomState state = RoomState::Open) {
    // The second argument is the own seat and the third the number of seats. Four seats with two
    // players leave seats 1 and 3 open.
    stage_->EnterRoom("room-1", 0, 4, {{0, "AAAA-BBBB", "Ann"}, {2, "CCCC-DDDD", "Bea"}}, state, kSetupRules);
    // Without a working path to the guest a held race would pass its check but stay unpublished,
    // so the room helper sets one by default.
    stage_->SetPeer(2, "Bea", PathState::Direct);
  }
  void GuestRoom(RoomState state = RoomState::Open, std::vector<RoomRule> rules = kSetupRules) {
    // The own seat is 2, matching the second human of the example race, so that race is one this
    // guest can play.
    stage_->EnterRoom("room-1", 2, 4, {{0, "HOST-0001", "Hal"}, {2, "AAAA-BBBB", "Ann"}}, state, std::move(rules));
    stage_->SetPeer(0, "Hal", PathState::Direct);
  }

  // Declared first, so it is destroyed last and still exists while the members after it are torn
  // down.
  CapturedLog log_;
  std::unique_ptr<ServiceStage> stage_;
  std::unique_ptr<OnlineMenuDriver> driver_;
  std::vector<std::function<void()>> posted_;
  // While true, the callback given to the driver in SetUp throws instead of queueing.
  bool post_fault_ = false;
};

// Pad slot 0 plays seat 0 and slot 1 plays seat 2; -1 marks a slot without a seat. The last value
// is the primary pad. This fits the PlayersArray=0-1-99-99 of the example command.
const LobbyPadSlots kExampleSlots{{0, 2, -1, -1}, 0};

TEST_F(OnlineMenuDriverTest, HostRaceIsCheckedPublishedAndReleasedOnceTheRoomRaces) {
  HostRoom();
  Frame();
  const std::string command = BuildRaceTravel(ExamplePayload(), 0, 0);
  Hold(command, kExampleSlots);
  MainMenuShown().store(true);
  Frame();

  EXPECT_EQ(Logged("[ONLINE-RACE] race canonical generation=1 " + command), 1);
  // One message has to carry the whole race. The checks below pin its rule order too: the setup
  // rules stay in front and the race rules follow.
  const std::vector<std::string> updates = stage_->Sent("room.update");
  ASSERT_EQ(updates.size(), 1u);
  const std::vector<RoomRule> race_rules = EncodeRacePayload(ExamplePayload());
  ASSERT_EQ(race_rules.size(), 11u);
  EXPECT_NE(updates[0].find("\"rules\":" + online::BuildRulesObject(Join(kSetupRules, race_rules))), std::string::npos)
      << updates[0];
  // Four characters are packed at four bits each, the first lowest: 3 + 7*16 + 0*256 + 1*4096 =
  // 4211.
  EXPECT_NE(updates[0].find("\"race_chars_low\":4211"), std::string::npos);
  // Seats take three bits per human: seat 0 adds nothing and seat 2 for the second human adds 2*8
  // = 16.
  EXPECT_NE(updates[0].find("\"race_seats\":16"), std::string::npos);
  // The bot mask goes out as it is: 0b1100 is 12, karts 2 and 3.
  EXPECT_NE(updates[0].find("\"race_bots\":12"), std::string::npos);
  // Publishing the rules and asking the service to start happen in the same frame, yet the command
  // stays held until the service reports the room as racing.
  EXPECT_EQ(stage_->Sent("room.start").size(), 1u);
  EXPECT_EQ(driver_->race_check(), RaceCheck::Published);

  // Another race start while this one is claimed replaces the held text.
  WithGuest([](OnlineGuestState& s) { s.held_race.command = "start PistaMuseo_Circuito0?NumHumanKarts=2"; });
  Frames(3);
  EXPECT_EQ(WithGuest([](OnlineGuestState& s) { return s.held_race.release; }), 0) << "not before the room races";
  EXPECT_EQ(stage_->Sent("room.update").size(), 1u) << "published once";

  stage_->SetRoomState(RoomState::Racing);
  Frame();
  // Copied out under the lock in one go, so the release flag and the command come from the same
  // moment.
  const HeldRace held = WithGuest([](OnlineGuestState& s) { return s.held_race; });
  EXPECT_EQ(held.release, 1);
  EXPECT_EQ(held.command, command) << "the checked command is the one released";
  // The slot table is filled on release from the pad slots given with the command: slot 0 to seat
  // 0, slot 1 to seat 2, the rest -1.
  EXPECT_EQ(SlotSeatTable()[0].load(), 0);
  EXPECT_EQ(SlotSeatTable()[1].load(), 2);
  EXPECT_EQ(SlotSeatTable()[2].load(), -1);
  // Release clears the flag, so a main menu shown from before the race is not taken for a return
  // from it.
  EXPECT_FALSE(MainMenuShown().load());
  EXPECT_EQ(driver_->race_check(), RaceCheck::None);
  const RacePlan plan = WithGuest([](OnlineGuestState& s) { return s.plan; });
  EXPECT_EQ(plan.racing, 1);
  EXPECT_EQ(plan.race, ExamplePayload());
  // The plan lists the other humans and leaves out the own seat 0, so the guest comes first and -1
  // ends the list.
  EXPECT_EQ(plan.peers[0].seat, 2);
  EXPECT_EQ(plan.peers[1].seat, -1);
}

TEST_F(OnlineMenuDriverTest, ReleaseRebuildsTheCommandOnlyWhenPadsAndSeatsDiffer) {
  // One race as the host's title would start it: the pad the host plays on, the seats of the
  // humans, and whether the released text must be built anew. It must when some human's pad number
  // differs from the seat number.
  struct Case {
    int32_t primary_pad;
    std::array<uint32_t, 4> seats;
    uint32_t humans;
    bool rebuilt;
  };
  const Case cases[] = {
      {0, {0, 2}, 2, true},      // the guest on seat 2 gets pad 1
      {0, {0, 1, 2}, 3, false},  // pads 0, 1, 2 for seats 0, 1, 2
      {1, {0, 2}, 2, true},      // the host plays on pad 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primary_pad * 100 + c.humans);
    RacePayload race = ExamplePayload();
    race.humans = c.humans;
    race.seats = c.seats;
    // The bot mask has to cover exactly the karts without a human: with three humans of four karts
    // that is kart 3 alone, with two it is karts 2 and 3.
    race.bots = c.humans == 3 ? 0b1000 : 0b1100;
    LobbyPadSlots slots{{-1, -1, -1, -1}, c.primary_pad};
    std::string command = BuildRaceTravel(race, 0, c.primary_pad);
    // The title writes the map in its own letter case; a rebuilt command has the builder's.
    command.replace(command.find("PistaCiudad_Circuito0"), 21, "pistaciudad_circuito0");
    // Pad slot of each human as the held command names it.
    const auto parsed = ParseTravelCommand(command);
    ASSERT_TRUE(parsed);
    // players_array gives the pad of each human, so this turns it round into the seat of each pad.
    // In the first case pads 0 and 1 with seats 0 and 2 give slots 0, 2, -1, -1.
    for (uint32_t i = 0; i < c.humans; ++i)
      slots.seat_of_slot[parsed->players_array[i]] = static_cast<int32_t>(c.seats[i]);
    // The room name is made from the case, as in room-20, room-30 and room-21, so each case enters
    // a room of its own.
    stage_->EnterRoom("room-" + std::to_string(c.humans) + std::to_string(c.primary_pad), 0, 4,
                      {{0, "AAAA-BBBB", "Ann"}, {1, "P1", "Bo"}, {2, "P2", "Cy"}}, RoomState::Open, kSetupRules);
    stage_->SetPeer(1, "Bo", PathState::Direct);
    // A relayed path is good enough to publish; the check for Published below would fail
    // otherwise.
    stage_->SetPeer(2, "Cy", PathState::Relay);
    Frame();
    Hold(command, slots);
    Frame();
    ASSERT_EQ(driver_->race_check(), RaceCheck::Published);
    stage_->SetRoomState(RoomState::Racing);
    Frame();
    // Swapping in an empty held race also clears the release flag, so the next case does not start
    // with this one's result.
    const HeldRace held = WithGuest([](OnlineGuestState& s) { return std::exchange(s.held_race, HeldRace{}); });
    EXPECT_EQ(held.release, 1);
    // The lower-case map name tells the two outcomes apart: the kept command still has it, while a
    // rebuilt one has the builder's spelling.
    EXPECT_EQ(held.command, c.rebuilt ? BuildRaceTravel(race, 0, c.primary_pad) : command);
  }
}

// A field of the held command set wrong, the field named in the refusal.
struct Refusal {
  // This is the exact text CheckRaceCommand returns in refused; find must occur in the good
  // command, and replace takes its place.
  const char* field;
  const char* find;
  const char* replace;
};

TEST_F(OnlineMenuDriverTest, RefusedRaceNamesItsFieldLeavesAndGoesBackToTheMenus) {
  const std::string good = BuildRaceTravel(ExamplePayload(), 0, 0);
  // Each row breaks one thing in a command that otherwise passes. For example, IsBotArray=0-0-1-0
  // leaves kart 3 neither human nor bot, PlayersArray=0-1-99-7 gives a bot a pad, 0-4 names a pad
  // past slot 3, and 0-0 puts two humans on one pad and so on one seat.
  const Refusal cases[] = {
      {"url", "start ", "travel "},
      {"mode", "TA-", "MA-"},
      {"track", "PistaCiudad_Circuito0", "PistaNowhere"},
      {"difficulty", "KartAIDiffculty=2", "KartAIDiffculty=3"},
      {"karts", "NumHumanKarts=2", "NumHumanKarts=1"},
      {"karts", "TotalKarts=4", "TotalKarts=9"},
      {"arrays", "CharArray=3-7-0-1", "CharArray=3-7-0"},
      {"unknown_option", "?GameType0", "?GameType0?Cheat=1"},
      {"characters", "CharArray=3-7-0-1", "CharArray=3-12-0-1"},
      {"teams", "TeamData=0-0-0-0-", "TeamData=0-2-0-0-"},
      {"bots", "IsBotArray=0-0-1-1", "IsBotArray=0-0-1-0"},
      {"players", "PlayersArray=0-1-99-99", "PlayersArray=0-1-99-7"},
      {"players", "PlayersArray=0-1-99-99", "PlayersArray=0-4-99-99"},
      {"seats", "PlayersArray=0-1-99-99", "PlayersArray=0-0-99-99"},
      {"seats", "PlayersArray=0-1-99-99", "PlayersArray=0-2-99-99"},  // a pad slot with no seat
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.replace);
    std::string command = good;
    const size_t at = command.find(c.find);
    // A search text that no longer matches the builder's output has to stop the test here, before
    // replace is called with an invalid position.
    ASSERT_NE(at, std::string::npos);
    command.replace(at, std::string(c.find).size(), c.replace);
    EXPECT_EQ(CheckRaceCommand(command, kExampleSlots).refused, c.field);
  }
  // An empty refused field means the command passed, which shows that the rows above fail because
  // of their own change and not because of the base command.
  EXPECT_EQ(CheckRaceCommand(good, kExampleSlots).refused, "");
  // Three humans on seats 0, 2 and 3 pass; 0, 2, 2 do not.
  RacePayload three = ExamplePayload();
  three.humans = 3;
  three.bots = 0b1000;
  three.seats = {0, 2, 3};
  const std::string three_command = BuildRaceTravel(three, 0, 0);
  EXPECT_EQ(CheckRaceCommand(three_command, {{0, 2, 3, -1}, 0}).refused, "");
  EXPECT_EQ(CheckRaceCommand(three_command, {{0, 2, 2, -1}, 0}).refused, "seats");
  // The command names pads, not seats. The seats of the payload come from the slot table, here 0,
  // 2 and 3 for pads 0, 1 and 2.
  EXPECT_EQ(CheckRaceCommand(three_command, {{0, 2, 3, -1}, 0}).payload.seats, three.seats);

  // In the room: logged, left, and the title sent back by how far the setup went.
  for (const bool setup_complete : {true, false}) {
    SCOPED_TRACE(setup_complete);
    // The tracker's setup decides where the title is sent. With the mode not committed the setup
    // counts as incomplete, even though mode 4 and a committed difficulty are present.
    WithMenuTracker([&](MenuTracker& t) {
      t.setup = {};
      t.setup.free_race = true;
      t.setup.mode_committed = setup_complete;
      // Mode 4 and difficulty 1 differ from the race's 1 and 2, so the travel checked below can
      // only have taken them from the tracker.
      t.setup.mode = 4;
      t.setup.difficulty_committed = true;
      t.setup.difficulty = 1;
    });
    HostRoom();
    Frame();
    const size_t leaves = stage_->Sent("room.leave").size();
    std::string bad = good;
    bad.replace(bad.find("TA-"), 3, "MA-");
    Hold(bad, kExampleSlots);
    Frame();
    // The log is not cleared between the two passes, so the second one expects a total of 2.
    EXPECT_EQ(Logged("race refused field=mode"), setup_complete ? 1 : 2);
    EXPECT_EQ(stage_->Sent("room.leave").size(), leaves + 1);
    const TravelRequest travel = TakeTravel();
    // A complete setup returns to the game mode menu with its mode and difficulty. An incomplete
    // one goes to the main menu with both left at 0, although the tracker holds 4 and 1.
    EXPECT_EQ(travel.kind, setup_complete ? TravelKind::GameModeMenu : TravelKind::MainMenu);
    EXPECT_EQ(travel.mode, setup_complete ? 4 : 0);
    EXPECT_EQ(travel.difficulty, setup_complete ? 1 : 0);
    // The refused command must be cleared, or the next frame would find it held and check it
    // again.
    EXPECT_EQ(WithGuest([](OnlineGuestState& s) { return s.held_race.command; }), "");
    Frame();
  }
}

TEST_F(OnlineMenuDriverTest, UnreleasedRaceTimesOutAfterFifteenSeconds) {
  HostRoom();
  stage_->SetPeer(2, "Bea", PathState::Probing);  // publishing waits for a working path
  Frame();
  Hold(BuildRaceTravel(ExamplePayload(), 0, 0), kExampleSlots);
  Frame();
  // The command passed its check and is kept; only the publishing is waiting for the path.
  EXPECT_EQ(driver_->race_check(), RaceCheck::Checked);
  // One second per frame from here on. After 13 frames the race is still inside the 15 seconds,
  // and three more bring it to 16, past the limit.
  drawer_->SetFixedDeltaTime(1.0f);
  Frames(13);
  EXPECT_EQ(driver_->race_check(), RaceCheck::Checked);
  EXPECT_TRUE(stage_->Sent("room.update").empty());
  Frames(3);
  EXPECT_EQ(driver_->race_check(), RaceCheck::None);
  EXPECT_EQ(Logged("[ONLINE-RACE] race aborted reason=race_transition_timeout"), 1);
  // Giving up the race also leaves the room, even though nothing was published.
  EXPECT_EQ(stage_->Sent("room.leave").size(), 1u);
}

TEST_F(OnlineMenuDriverTest, GuestFollowsTheSetupAtItsMainMenuAndStartsEachRaceOnce) {
  GuestRoom();
  Frames(2);
  EXPECT_EQ(TakeTravel().kind, TravelKind::None) << "not before the title's main menu is shown";
  ShowMainMenu();
  // The setup rules become one travel request: game_type 3, mode 1 and difficulty 2, taken from
  // the room as they are.
  Frame();
  TravelRequest travel = TakeTravel();
  EXPECT_EQ(travel.kind, TravelKind::GameModeMenu);
  EXPECT_EQ(travel.game_type, 3);
  EXPECT_EQ(travel.mode, 1);
  EXPECT_EQ(travel.difficulty, 2);
  EXPECT_EQ(Logged("[ONLINE] guest setup received mode=1 difficulty=2"), 1);
  Frames(2);
  EXPECT_EQ(TakeTravel().kind, TravelKind::None) << "followed once";

  // The rules arrive before the room races, as they do when the host publishes first and then
  // starts. The guest must wait for the Racing state, not for the rules.
  stage_->SetRules(Join(kSetupRules, EncodeRacePayload(ExamplePayload())));
  stage_->SetRoomState(RoomState::Starting);
  Frame();
  EXPECT_EQ(TakeTravel().kind, TravelKind::None) << "a starting room is not a race yet";
  stage_->SetRoomState(RoomState::Racing);
  Frame();
  travel = TakeTravel();
  EXPECT_EQ(travel.kind, TravelKind::Race);
  EXPECT_EQ(travel.race, ExamplePayload());
  EXPECT_EQ(travel.own_seat, 2);
  // Starting the race clears the flag, so the later race return check does not fire on the main
  // menu the guest is just leaving.
  EXPECT_FALSE(MainMenuShown().load());
  // The guest fills the same slot table as the host, so slot 1 means seat 2 on both sides.
  EXPECT_EQ(SlotSeatTable()[1].load(), 2);
  Frames(3);
  EXPECT_EQ(TakeTravel().kind, TravelKind::None) << "a race number starts once";
  EXPECT_EQ(Logged("[ONLINE] race start generation=1 seat=2"), 1);

  // The host goes straight on: reopened with destination 9, then the next race
  // starts without the guest's title visiting its main menu.
  stage_->SetRoomState(RoomState::Open);
  // after_race names the race that just ended, here 1, and a destination of 9 says the host went
  // on to another race. There is no screen to follow to, so the guest logs it and makes no
  // request.
  stage_->SetRules(Join(kSetupRules, {{"after_race", 1}, {"after_dest", 9}}));
  Frame();
  EXPECT_EQ(TakeTravel().kind, TravelKind::None);
  EXPECT_EQ(Logged("[ONLINE] after_race host goes on to a race generation=1"), 1);
  RacePayload next = ExamplePayload();
  // Races are told apart by this number. Published again as race 1, it would count as already
  // started and the guest would not travel.
  next.race = 2;
  next.track = 7;
  stage_->SetRules(Join(kSetupRules, EncodeRacePayload(next)));
  stage_->SetRoomState(RoomState::Racing);
  Frame();
  travel = TakeTravel();
  EXPECT_EQ(travel.kind, TravelKind::Race) << "started without the main menu";
  EXPECT_EQ(travel.race, next);

  // After that race the host stands on its after-race screen: the guest follows there.
  stage_->SetRoomState(RoomState::Open);
  // Destination 3 is a screen, unlike 9, and after_race 2 matches the race just started. The
  // request carries that race along, so the guest's title can show the screen for it.
  stage_->SetRules(Join(kSetupRules, {{"after_race", 2}, {"after_dest", 3}}));
  Frame();
  travel = TakeTravel();
  EXPECT_EQ(travel.kind, TravelKind::AfterRace);
  EXPECT_EQ(travel.mode, 1);
  EXPECT_EQ(travel.race, next);
  EXPECT_EQ(travel.own_seat, 2);
  EXPECT_EQ(WithGuest([](OnlineGuestState& s) { return s.plan.after_race_screen; }), 1);
  // The rules still hold after_race 2 in these frames, so it is the remembered number that stops a
  // second request.
  Frames(2);
  EXPECT_EQ(TakeTravel().kind, TravelKind::None) << "an after-race number is followed once";
}

// A published race changed in one rule, or left without the guest's seat.
TEST_F(OnlineMenuDriverTest, GuestLeavesARaceItCannotPlay) {
  // A broken race is made in one of two ways: change edits the payload before it is encoded, while
  // rule and value overwrite one encoded rule. The second way breaks a single rule without
  // touching the others.
  struct Mutation {
    const char* what;
    std::function<void(RacePayload&)> change;
    const char* rule = nullptr;  // or set this rule to `value`
    int32_t value = 0;
  };
  // Examples from the table: bots 0b0100 leaves kart 3 with no driver, 0b1110 marks the second
  // human's kart as a bot, seats 0 and 1 leave out the guest's own seat 2, and team bit 4 lies
  // past the last kart, 3.
  const std::vector<Mutation> cases = {
      {"race_bots missing a bot", nullptr, "race_bots", 0b0100},
      {"race_bots with a human", nullptr, "race_bots", 0b1110},
      {"two humans on one seat",
       [](RacePayload& p) {
         p.seats = {2, 2};
       }},
      {"character 12", [](RacePayload& p) { p.characters[1] = 12; }},
      {"without the own seat",
       [](RacePayload& p) {
         p.seats = {0, 1};
       }},
      {"race 0", [](RacePayload& p) { p.race = 0; }},
      {"track 20", [](RacePayload& p) { p.track = 20; }},
      {"negative mode", nullptr, "race_mode", -1},
      {"one human",
       [](RacePayload& p) {
         p.humans = 1;
         p.bots = 0b1110;
       }},
      {"team beyond the karts", nullptr, "race_teams", 0b10000},
  };
  for (const Mutation& c : cases) {
    SCOPED_TRACE(c.what);
    RacePayload payload = ExamplePayload();
    if (c.change) c.change(payload);
    std::vector<RoomRule> rules = EncodeRacePayload(payload);
    if (c.rule != nullptr) {
      // A plain loop over the encoded rules; a name that is not in the list would change nothing
      // and the case would then fail for lack of an abort.
      for (RoomRule& rule : rules) {
        if (rule.name == c.rule) rule.value = c.value;
      }
    }
    GuestRoom(RoomState::Racing, Join(kSetupRules, rules));
    // The guest starts its first race from the main menu, so without this flag the driver would
    // not get as far as judging the race.
    MainMenuShown().store(true);
    const size_t leaves = stage_->Sent("room.leave").size();
    // Taken before the frame because the log and the sent messages run on through all the cases;
    // each case must add exactly one of each.
    const int aborted = Logged("[ONLINE] race aborted reason=race_payload_invalid");
    Frame();
    EXPECT_EQ(Logged("[ONLINE] race aborted reason=race_payload_invalid"), aborted + 1);
    EXPECT_EQ(stage_->Sent("room.leave").size(), leaves + 1);
    EXPECT_EQ(TakeTravel().kind, TravelKind::None) << "leaving asks for no travel of its own";
  }
  // A rule given twice: the first counts.
  GuestRoom(RoomState::Racing, Join(EncodeRacePayload(ExamplePayload()), {{"race_track", 99}}));
  MainMenuShown().store(true);
  Frame();
  // Track 99 would be refused, as track 20 is above, so a started race shows that the earlier
  // value 4 was the one read.
  EXPECT_EQ(TakeTravel().kind, TravelKind::Race);
}

TEST_F(OnlineMenuDriverTest, WatchdogLeavesOnlyAtItsBoundaries) {
  // How long the host has been silent, the two signs of trouble next to it, and the reason the
  // room should end with.
  struct Case {
    double silence;
    bool link_down;
    bool host_reconnecting;
    const char* reason;  // null: stays
  };
  // Silence alone is borne until 45 seconds. From 15 seconds a second sign is enough: a lost link
  // ends the room as connection_lost, a reconnecting host as host_left. At 14.99 seconds even both
  // signs together change nothing.
  const Case cases[] = {
      {14.99, true, true, nullptr},     {15.0, false, false, nullptr},  {15.0, true, false, "connection_lost"},
      {15.0, false, true, "host_left"}, {44.99, false, false, nullptr}, {45.0, false, false, "connection_lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silence * 100 + c.link_down * 10 + c.host_reconnecting);
    GuestRoom(RoomState::Racing, Join(kSetupRules, EncodeRacePayload(ExamplePayload())));
    Frame();
    WithGuest([&](OnlineGuestState& s) {
      // Written as the running race would write it; the driver reads the silence from here and
      // does not measure it itself, so no time has to pass in the test.
      s.race_sync.running = 1;
      s.race_sync.seconds_since_host = c.silence;
    });
    if (c.host_reconnecting) {
      stage_->SetSeat({0, "HOST-0001", "Hal", SeatState::Reconnecting});
    }
    if (c.link_down) stage_->SetLinkDown(true);
    const size_t leaves = stage_->Sent("room.leave").size();
    Frame();
    const online::Snapshot snapshot = stage_->service().GetSnapshot();
    EXPECT_EQ(snapshot.room.has_value(), c.reason == nullptr);
    if (c.reason != nullptr) {
      EXPECT_EQ(snapshot.end_reason, c.reason);
    }
    // The leave message is checked only for the cases with the link up.
    if (c.reason != nullptr && !c.link_down) {
      EXPECT_EQ(stage_->Sent("room.leave").size(), leaves + 1);
    }
    // Restored before the next frame, so the toast read below belongs to the end of the room, and
    // the next case starts with a working link.
    stage_->SetLinkDown(false);
    Frame();
    if (c.reason != nullptr) {
      // Comparing with a std::string compares the text; two const char pointers would compare
      // addresses.
      EXPECT_EQ(LastLine(), c.reason == std::string("host_left") ? "Host left" : "Connection lost");
    }
  }
  // While the title shows its main menu the watchdog does not run.
  GuestRoom(RoomState::Racing, Join(kSetupRules, EncodeRacePayload(ExamplePayload())));
  MainMenuShown().store(true);
  WithGuest([](OnlineGuestState& s) {
    // A silence of 100 seconds is far over both limits, so the main menu flag alone keeps the
    // guest in the room.
    s.race_sync.running = 1;
    s.race_sync.seconds_since_host = 100;
  });
  Frame();
  EXPECT_TRUE(stage_->service().GetSnapshot().room.has_value());
}

TEST_F(OnlineMenuDriverTest, HostReturnReopensARacingRoomWithTheAfterRaceRules) {
  HostRoom(RoomState::Racing);
  // The room still carries the race rules and an older after_race 7. Both must be gone from the
  // reopened rules, which keep the setup and add one fresh after_race pair.
  stage_->SetRules(
      Join(Join(kSetupRules, EncodeRacePayload(ExamplePayload())), {{"after_race", 7}, {"after_dest", 2}}));
  Frame();
  const std::string commands[] = {
      "start StartMenu?GoBackType=0?PrimaryControllerID=0",  // the main menu: ignored
      "open start StartMenu?GoBackType=3",                   // not at the start
      "start StartMenu?GoBackType=3?NumGameMode=1",
  };
  // All three commands are logged, but only the last one reopens the room: it begins with the
  // start command and its GoBackType is not 0.
  for (const std::string& command : commands) {
    WithGuest([&](OnlineGuestState& s) { s.host_return.command = command; });
    Frame();
    EXPECT_EQ(Logged("[ONLINE-LIFECYCLE] host_return command=" + command), 1);
  }
  const std::vector<std::string> reopens = stage_->Sent("room.reopen");
  // The new rules name race 1, the number in the race rules rather than the old 7, and take
  // destination 3 from GoBackType=3.
  ASSERT_EQ(reopens.size(), 1u);
  EXPECT_NE(reopens[0].find("\"rules\":" +
                            online::BuildRulesObject(Join(kSetupRules, {{"after_race", 1}, {"after_dest", 3}}))),
            std::string::npos)
      << reopens[0];
  EXPECT_EQ(Logged("[ONLINE-LIFECYCLE] after_race host destination=3 generation=1 sent=true"), 1);

  // The host alone reopens nothing.
  stage_->SetRoomState(RoomState::Racing);
  // With the guest's seat empty there is nobody to bring back, so the return that would otherwise
  // reopen with destination 2 sends nothing and the count stays at 1.
  stage_->SetSeat({2, "", "", SeatState::Empty});
  WithGuest([](OnlineGuestState& s) { s.host_return.command = "start StartMenu?GoBackType=2"; });
  Frame();
  EXPECT_EQ(stage_->Sent("room.reopen").size(), 1u);
}

// One change between two frames and the toast it leaves on the panel.
TEST_F(OnlineMenuDriverTest, ToastsComeFromTheChangesOfTheService) {
  // before may be null, which leaves the service without a room; change is what the driver must
  // notice by comparing two frames.
  struct Case {
    const char* what;
    std::function<void(ServiceStage&)> before;  // staged before the first frame
    std::function<void(ServiceStage&)> change;
    std::string toast;  // empty: none
  };
  // Takes the stage as a parameter because the loop below replaces stage_ for each case.
  auto in_room = [](ServiceStage& s) {
    s.EnterRoom("room-1", 2, 4, {{0, "HOST-0001", "Hal"}, {2, "AAAA-BBBB", "Ann"}});
  };
  // Returns a change for the given reason, so the table can list reasons next to their toasts.
  auto ended = [](const char* reason) { return [reason](ServiceStage& s) { s.EndRoom(reason); }; };
  auto refused = [](bool declined) {
    return [declined](ServiceStage& s) {
      online::OnlineServiceTestAccess::Edit(s.service(), [&](online::OnlineServiceTestAccess::Records& r) {
        // The serial is what marks a new result. Raising it lets the driver see one even if the
        // name and the answer were the same as before.
        r.invitations.invite_result_serial += 1;
        r.invitations.invite_result_name = "Zed";
        r.invitations.invite_result_declined = declined;
      });
    };
  };
  // An invite transition that ends without a room is a failed join, while one that ends inside a
  // room is a success and stays quiet. The reasons host_left, disconnect and cancelled share one
  // toast, no_path has its own, an unknown reason falls back to "Connection lost", and an empty
  // one shows nothing.
  const std::vector<Case> cases = {
      {"declined", nullptr, refused(true), "Zed declined"},
      {"refused", nullptr, refused(false), "Zed cannot be invited"},
      {"join failed", [](ServiceStage& s) { s.SetInviteTransition(true); },
       [](ServiceStage& s) { s.SetInviteTransition(false); }, "Unable to connect"},
      {"joined", [](ServiceStage& s) { s.SetInviteTransition(true); },
       [&](ServiceStage& s) {
         s.SetInviteTransition(false);
         in_room(s);
       },
       ""},
      {"host left", in_room, ended("host_left"), "Host left"},
      {"disconnect", in_room, ended("disconnect"), "Host left"},
      {"cancelled", in_room, ended("cancelled"), "Host left"},
      {"no path", in_room, ended("no_path"), "Unable to connect"},
      {"other reason", in_room, ended("kicked"), "Connection lost"},
      {"no reason", in_room, ended(""), ""},
      {"player joined", in_room,
       [](ServiceStage& s) {
         s.SetSeat({1, "P1", "Bo"});
       },
       "Bo joined"},
      {"player left", in_room,
       [](ServiceStage& s) {
         // The seat is already empty when the driver sees it, so the name Hal has to come from
         // what it remembered of the frame before.
         s.SetSeat({0, "", "", SeatState::Empty});
       },
       "Player left: Hal"},
      {"own seat ignored", in_room,
       [](ServiceStage& s) {
         s.SetSeat({2, "", "", SeatState::Empty});
       },
       ""},
      {"link lost", in_room, [](ServiceStage& s) { s.SetLinkDown(true); }, "Connection lost"},
      {"joined then left: the later seat wins", in_room,
       [](ServiceStage& s) {
         // Both changes fall between the same two frames. The panel has room for one toast, and
         // the seats are gone through upwards, so seat 3 replaces what seat 0 left.
         s.SetSeat({0, "", "", SeatState::Empty});
         s.SetSeat({3, "P3", "Di"});
       },
       "Di joined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new driver and a new stage for each case, driver first, so it cannot compare the new
    // service with what it saw in the case before.
    driver_.reset();
    stage_.reset();
    stage_ = std::make_unique<ServiceStage>();
    driver_ = std::make_unique<OnlineMenuDriver>(drawer_.get(), [](std::function<void()>) {});
    if (c.before) c.before(*stage_);
    Frame();
    // Being in a room gives one row, that of the other player, and no room gives none. A state
    // found on the first frame is not a change, so it makes no toast.
    EXPECT_EQ(driver_->panel_lines().size(), c.before ? 1u : 0u) << "the first frame shows no toast";
    c.change(*stage_);
    Frame();
    const std::vector<std::string> lines = driver_->panel_lines();
    const bool shown = std::find(lines.begin(), lines.end(), c.toast) != lines.end();
    if (c.toast.empty()) {
      // Seat rows have a mark between name and state that the toasts lack, so a line without it
      // would be a toast that should not be there.
      for (const std::string& line : lines)
        EXPECT_NE(line.find("\xE2\x80\xA2"), std::string::npos) << "a seat row only: " << line;
    } else {
      EXPECT_TRUE(shown) << c.toast;
      EXPECT_EQ(LastLine(), c.toast);
    }
  }
}

TEST_F(OnlineMenuDriverTest, HostLeftStaysUpUntilTheMainMenuAndFourSecondsMore) {
  GuestRoom(RoomState::Racing, Join(kSetupRules, EncodeRacePayload(ExamplePayload())));
  MainMenuShown().store(true);
  Frame();
  // Also empties the request, so the travel read after the room ends is the new one.
  ASSERT_EQ(TakeTravel().kind, TravelKind::Race);
  stage_->EndRoom("host_left");
  Frame();
  EXPECT_EQ(TakeTravel().kind, TravelKind::MainMenu);
  EXPECT_EQ(Logged("[ONLINE-LIFECYCLE] host_left seat=0 action=return_to_menu"), 1);
  EXPECT_EQ(Logged("[ONLINE-LIFECYCLE] return_to_menu reason=host_left"), 1);
  EXPECT_EQ(LastLine(), "Host left");
  // At one second per frame the ten frames below already exceed the four seconds, so the toast can
  // only last because its countdown has not begun.
  drawer_->SetFixedDeltaTime(1.0f);
  Frames(10);  // the title is still on its way to the main menu
  EXPECT_EQ(LastLine(), "Host left");
  ShowMainMenu();
  // Three seconds after the main menu the toast is still up; two more frames make five, past the
  // four it gets.
  Frames(3);
  EXPECT_EQ(LastLine(), "Host left");
  Frames(2);
  EXPECT_TRUE(driver_->panel_lines().empty());
  EXPECT_FALSE(driver_->panel_box().has_value()) << "no room, invitation or shortcut: nothing drawn";
}

TEST_F(OnlineMenuDriverTest, OwnLeavesShowNoEndToastAndOnlyARoomLeftHidesTheNextOne) {
  // The host's guest walks out and the race it holds is aborted ("peer_lost").
  HostRoom();
  Frame();
  Hold(BuildRaceTravel(ExamplePayload(), 0, 0), kExampleSlots);
  Frame();
  ASSERT_NE(driver_->race_check(), RaceCheck::None);
  // The service drops the room by itself here, so the driver finds a held race with no room around
  // it and has no message to send.
  stage_->EndRoom("host_left");  // the room vanished before the driver left it
  Frame();
  EXPECT_EQ(Logged("[ONLINE-RACE] race aborted reason=peer_lost"), 1);
  EXPECT_TRUE(stage_->Sent("room.leave").empty()) << "no room to leave";
  // The next room ends on the service's side: its toast shows.
  GuestRoom();
  Frame();
  stage_->EndRoom("disconnect");
  Frame();
  // Giving up the race above would have muted the end of a room it left, but there was no room to
  // leave. That muting must not be kept and spent on this one.
  EXPECT_EQ(LastLine(), "Host left");

  // Leaving by the driver's own decision: no toast for that room.
  driver_.reset();
  // A new driver starts without the toast from above, so the empty panel at the end says something
  // about this leave alone.
  driver_ = std::make_unique<OnlineMenuDriver>(drawer_.get(), [](std::function<void()>) {});
  GuestRoom(RoomState::Racing, Join(kSetupRules, EncodeRacePayload(ExamplePayload())));
  MainMenuShown().store(true);
  Frame();
  // The race has to be started first: the return is recognized by the main menu showing again
  // after the start had cleared the flag.
  ASSERT_EQ(TakeTravel().kind, TravelKind::Race);
  Frame();                      // racing
  MainMenuShown().store(true);  // the title went back to its main menu during the race
  Frame();
  EXPECT_EQ(Logged("[ONLINE] left the race for the menus"), 1);
  // The source in the log separates this leave from one chosen in a menu, which logs source=menu.
  EXPECT_EQ(Logged("source=race_return"), 1);
  Frame();
  EXPECT_TRUE(driver_->panel_lines().empty());
}

TEST_F(OnlineMenuDriverTest, FaultInsideTheFrameIsLoggedOnceAndTheFrameSkipped) {
  GuestRoom();
  Frame();
  post_fault_ = true;
  for (int i = 0; i < 3; ++i) {
    // The latch stands for a press of the shortcut and makes the driver post the opening of its
    // overlay, which is where the fault strikes. It is set again before each frame so that every
    // one of the three tries to post.
    WithGuest([](OnlineGuestState& s) { s.shortcut_latch = 1; });
    EXPECT_NO_THROW(Frame());
  }
  // Three faulted frames leave one line, so a fault that repeats in each frame does not flood the
  // log.
  EXPECT_EQ(Logged("[ONLINE] online menu driver frame skipped"), 1);
  EXPECT_TRUE(posted_.empty());
  post_fault_ = false;
  WithGuest([](OnlineGuestState& s) { s.shortcut_latch = 1; });
  // Frame() draws and then runs what was posted, so the overlay already exists when it returns.
  Frame();
  ASSERT_NE(ActiveModalDialog().load(), nullptr) << "a failed request does not block later ones";
  auto* overlay = dynamic_cast<OnlineMenuOverlay*>(ActiveModalDialog().load());
  ASSERT_NE(overlay, nullptr);
  // For a guest inside a room the shortcut opens the leave page, not the invite picker.
  EXPECT_EQ(overlay->page(), menu::Page::LeaveMenu);
}

TEST_F(OnlineMenuDriverTest, StatusPanelListsThePlayersTheirLinksAndTheInvited) {
  // The name with percent signs must come out as typed; it would be mangled if a row were used as
  // a printf format.
  stage_->EnterRoom("room-1", 0, 4,
                    {{0, "AAAA-BBBB", "Ann"},
                     {1, "P1", "Bo%s%n", SeatState::Connected},
                     {2, "P2", "Cy", SeatState::Reconnecting},
                     {3, "P3", "Di", SeatState::Connected, online::TransportKind::Relay}},
                    RoomState::Open, kSetupRules);
  // The seat says Connected but the path has failed, and the path wins, so this row reads
  // "Connection lost". Seat 3 has no peer entry and goes by its seat state.
  stage_->SetPeer(1, "Bo", PathState::Failed);
  stage_->AddSentInvite("P4", "Eve");
  Frame();
  // The own seat 0 is left out, the other seats come in order, and the invited follow after them.
  const std::vector<std::string> expected = {"Bo%s%n \xE2\x80\xA2 Connection lost", "Cy \xE2\x80\xA2 Reconnecting",
                                             "Di \xE2\x80\xA2 Connected", "Eve \xE2\x80\xA2 Invited"};
  EXPECT_EQ(driver_->panel_lines(), expected);
  stage_->SetPeer(1, "Bo", PathState::Relay);
  Frame();
  EXPECT_EQ(driver_->panel_lines()[0], "Bo%s%n \xE2\x80\xA2 Connected");

  // The box: F from the left, 2 F above the bottom, a line of F per row.
  ASSERT_TRUE(driver_->panel_box().has_value());
  const PanelBox box = *driver_->panel_box();
  // The left margin equals F, so the test gets F from the box itself and does not depend on the
  // font's size.
  const float f = box.left;
  EXPECT_GT(f, 0.0f);
  EXPECT_FLOAT_EQ(box.bottom, 480.0f - 2.0f * f);
  // Four rows and 0.6 F of padding: with an F of 10 the box would be 46 high. The bottom above is
  // measured from a display height of 480.
  EXPECT_FLOAT_EQ(box.bottom - box.top, 4.0f * f + 0.6f * f);
  EXPECT_GT(box.right - box.left, 1.2f * f);
  EXPECT_GT(DrawFrame(), 0);
}

TEST_F(OnlineMenuDriverTest, InviteShortcutOnPlayerSelect) {
  // The shortcut is offered even while the service is not ready; a press then gets a waiting
  // notice in place of the picker.
  stage_->SignedIn(false);
  ShowPlayerSelect();
  Frame();
  EXPECT_EQ(Logged("[ONLINE] character_select entered online_play=on"), 1);
  EXPECT_EQ(Logged("[ONLINE] invite shortcut available remaining=3"), 1);
  EXPECT_EQ(driver_->panel_lines(), std::vector<std::string>{"X  Invite Player"});
  // The key is the one ShowPlayerSelect() used, so the press comes from the screen on show.
  NoteMovieCall(0x300, 0x300, "OnPressXButton");
  Frame();
  EXPECT_EQ(Logged("[ONLINE] invite picker waiting reason=service_not_ready"), 1);
  EXPECT_EQ(LastLine(), "Connecting to online service");
  // No work was posted, so the notice is all that this press did.
  EXPECT_TRUE(posted_.empty());

  // Signed in, the setup not made: the keyboard's X opens the picker saying so.
  stage_->SignedIn(true);
  rex::ui::AddKeyEvent(drawer_->GetIO(), rex::ui::key::X, true);
  Frame();
  // The key is let go again, or it would stay down in the following frames.
  rex::ui::AddKeyEvent(drawer_->GetIO(), rex::ui::key::X, false);
  EXPECT_EQ(Logged("[ONLINE-SETUP] incomplete missing=free_race"), 1);
  auto* overlay = dynamic_cast<OnlineMenuOverlay*>(ActiveModalDialog().load());
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->page(), menu::Page::InvitePicker);
  NoteMovieCall(0x300, 0x300, "OnPressXButton");
  Frame();
  EXPECT_EQ(Logged("incomplete missing="), 1) << "nothing opens over an open overlay";
  EXPECT_TRUE(driver_->panel_lines().empty()) << "nor is the panel drawn";
  // Deleting the overlay closes it and empties the active dialog, so the presses below are judged
  // by the shortcut's own rules.
  delete ActiveModalDialog().load();

  // A host with a full room: hidden once with its reason.
  stage_->EnterRoom("room-1", 0, 2, {{0, "AAAA-BBBB", "Ann"}, {1, "P1", "Bo"}});
  // Both of the two seats are taken. Three frames with the same reason must log it once, since the
  // line marks a change and not a state.
  Frames(3);
  EXPECT_EQ(Logged("[ONLINE] invite shortcut hidden reason=session_full"), 1);
  NoteMovieCall(0x300, 0x300, "OnPressXButton");
  Frame();
  // A hidden shortcut ignores the button as well; hiding it is more than not drawing it.
  EXPECT_EQ(ActiveModalDialog().load(), nullptr);
  // A guest: hidden with "guest".
  stage_->EnterRoom("room-2", 1, 4, {{0, "HOST-0001", "Hal"}, {1, "AAAA-BBBB", "Ann"}});
  Frames(2);
  EXPECT_EQ(Logged("[ONLINE] invite shortcut hidden reason=guest"), 1);
}

TEST_F(OnlineMenuDriverTest, InvitationsArePromptedOneAtATimeAtTheMainMenu) {
  stage_->AddInvitation("inv-1", "Hal");
  stage_->AddInvitation("inv-2", "Ida");
  // At 1/60 second per frame this is a third of a second, longer than the 0.25 second scan
  // interval, so a scan was due and still prompted nothing.
  Frames(20);
  EXPECT_EQ(ActiveModalDialog().load(), nullptr) << "only at the main menu";
  ShowMainMenu();
  Frame();
  auto* overlay = dynamic_cast<OnlineMenuOverlay*>(ActiveModalDialog().load());
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->page(), menu::Page::InvitePrompt);
  EXPECT_EQ(overlay->BuildOverlayItems()[0].label, "Hal invited you to a Multiplayer race");
  // Closes the prompt as a player would, without an answer; the invitation stays with the service
  // and still must not be prompted again.
  delete overlay;
  Frame();
  overlay = dynamic_cast<OnlineMenuOverlay*>(ActiveModalDialog().load());
  EXPECT_EQ(overlay, nullptr) << "the next scan waits 0.25 s";
  // With the frame before, 16 frames or about 0.27 seconds have gone by, enough for the next scan.
  Frames(15);
  overlay = dynamic_cast<OnlineMenuOverlay*>(ActiveModalDialog().load());
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->BuildOverlayItems()[0].label, "Ida invited you to a Multiplayer race");
  delete overlay;
  // One second covers about four scans, and both invitations are still there to be found.
  Frames(60);
  EXPECT_EQ(ActiveModalDialog().load(), nullptr) << "each invitation is prompted once";
}

TEST_F(OnlineMenuDriverTest, OwnPickIsSentOncePerChangeAndAtMostEveryTwelfthOfASecond) {
  GuestRoom();
  Frame();
  // The pick is stamped with the room generation the driver put in the plan, so it belongs to this
  // room.
  const uint32_t generation = WithGuest([](OnlineGuestState& s) { return s.plan.room_generation; });
  auto pick = [&](CharacterPick state, int32_t character) {
    WithGuest([&](OnlineGuestState& s) { s.own_pick = {state, character, 1, generation}; });
  };
  pick(CharacterPick::Choosing, 4);
  // The same pick standing for three frames is one change and gives one message.
  Frames(3);
  EXPECT_EQ(stage_->Sent("match.pick").size(), 1u);
  pick(CharacterPick::Choosing, 5);
  Frame();  // 1/60 s later
  pick(CharacterPick::Choosing, 4);
  // About five frames, or 0.08 seconds, have passed since the message, so the short change to 5
  // was held back. The pick is back at 4 by now, the value already sent, and nothing is left to
  // send.
  Frames(2);
  EXPECT_EQ(stage_->Sent("match.pick").size(), 1u) << "within 0.12 s of the last";
  pick(CharacterPick::Confirmed, 6);
  // Eight more frames bring it past 0.12 seconds, so the confirmed pick goes out, once.
  Frames(8);
  EXPECT_EQ(stage_->Sent("match.pick").size(), 2u);
  EXPECT_EQ(Logged("[ONLINE] pick seat=2 state=2 character=6"), 1);
  EXPECT_EQ(driver_->panel_lines().size(), 1u) << "the host's row";
  ShowPlayerSelect();
  Frame();
  // The notice goes above the seat rows, where toasts go below them.
  EXPECT_EQ(driver_->panel_lines()[0], "Waiting for host") << "a confirmed pick on player select";
}

TEST_F(OnlineMenuDriverTest, TitleSideEventsReachTheDriverOnlyWhileOnlinePlayIsOn) {
  GuestRoom();
  Frame();
  rex::cvar::SetFlagByName("tbx_online_enabled", "false");
  UnplannedRaceSeen().store(true);
  WithGuest([](OnlineGuestState& s) { s.shortcut_latch = 1; });
  // With online play off the driver must neither draw nor take events from the title, which the
  // two flags still being set shows.
  Frames(2);
  EXPECT_EQ(DrawFrame(), 0) << "nothing drawn";
  EXPECT_TRUE(UnplannedRaceSeen().load()) << "nothing consumed";
  EXPECT_EQ(WithGuest([](OnlineGuestState& s) { return s.shortcut_latch; }), 1);

  // On again: a race the title started on its own leaves the room.
  rex::cvar::SetFlagByName("tbx_online_enabled", "true");
  // The leftover press is cleared first; otherwise it would open an overlay as soon as online play
  // is on again and mix with the leave tested here.
  WithGuest([](OnlineGuestState& s) { s.shortcut_latch = 0; });
  Frame();
  // The driver clears the flag when it acts on it, so one unplanned race causes one leave.
  EXPECT_FALSE(UnplannedRaceSeen().load());
  EXPECT_EQ(Logged("local_leave requested seat=2 source=menu"), 1);
  Frame();
  EXPECT_TRUE(driver_->panel_lines().empty()) << "an own leave shows no toast";
}

TEST_F(OnlineMenuDriverTest, RaceStartedWhileTheRoomStillRacesReopensItFirst) {
  RacePayload first = ExamplePayload();
  HostRoom(RoomState::Racing);
  // An after-race pair from earlier, 4 and 3, is put into the room so the reopen can be seen to
  // replace it with 1 and 9.
  stage_->SetRules(Join(Join(kSetupRules, EncodeRacePayload(first)), {{"after_race", 4}, {"after_dest", 3}}));
  Frame();
  RacePayload next = ExamplePayload();
  // A track other than the old race's 4, so an update that still carried the old rules would not
  // match.
  next.track = 9;
  Hold(BuildRaceTravel(next, 0, 0), kExampleSlots);
  Frame();
  const std::vector<std::string> reopens = stage_->Sent("room.reopen");
  // A room that is still racing takes no new race. The driver reopens it with destination 9, which
  // tells the guest that another race follows, and keeps the command held meanwhile.
  ASSERT_EQ(reopens.size(), 1u);
  EXPECT_NE(reopens[0].find("\"rules\":" +
                            online::BuildRulesObject(Join(kSetupRules, {{"after_race", 1}, {"after_dest", 9}}))),
            std::string::npos)
      << reopens[0];
  EXPECT_EQ(driver_->race_check(), RaceCheck::Checked);
  EXPECT_TRUE(stage_->Sent("room.update").empty()) << "not while the room still races";

  // Reopened: the new race goes out without the old race and after-race rules.
  stage_->SetRoomState(RoomState::Open);
  // Staged by hand as the service's answer to the reopen; the held race goes out in the next frame
  // without the title doing anything more.
  stage_->SetRules(Join(kSetupRules, {{"after_race", 1}, {"after_dest", 9}}));
  Frame();
  next.race = 1;
  const std::vector<std::string> updates = stage_->Sent("room.update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0].find("\"rules\":" + online::BuildRulesObject(Join(kSetupRules, EncodeRacePayload(next)))),
            std::string::npos)
      << updates[0];

  // A service that cannot reopen: the race is given up.
  online::OnlineServiceTestAccess::Edit(stage_->service(), [](online::OnlineServiceTestAccess::Records& r) {
    // Takes the ability to reopen away, so the only way to free the racing room for a new race is
    // closed.
    r.connection.capabilities.room_reopen = false;
  });
  HostRoom(RoomState::Racing);
  Frame();
  Hold(BuildRaceTravel(next, 0, 0), kExampleSlots);
  Frame();
  EXPECT_EQ(Logged("[ONLINE-LIFECYCLE] after_race host destination=9 generation=2 sent=false"), 1);
  EXPECT_EQ(Logged("[ONLINE-RACE] race aborted reason=reopen_unavailable"), 1);
  // Giving up at once matters here: waiting would end in the 15 second timeout, as the room cannot
  // become open for the new race.
  EXPECT_EQ(driver_->race_check(), RaceCheck::None);
}

// Where the host's title stands in its room, and whether it walks out of it.
TEST_F(OnlineMenuDriverTest, HostLeavesARoomItBacksOutOf) {
  // A screen, a press of B or a held race, and whether the driver should leave the room for it.
  struct Case {
    const char* what;
    const char* package;  // the screen on show, null: none
    bool b_press;
    bool racing_held;  // a race is being checked
    bool leaves;
  };
  // Screens from player select onward keep the room, while B on player select or a screen before
  // it gives the room up. A held race suspends this, since the title passes through other screens
  // on its way to the race, and having no known screen is no reason to leave.
  const Case cases[] = {
      {"player select", "TumboRacers_PlayerSelectManager/", false, false, false},
      {"track select", "TumboRacers_TrackSelect/", false, false, false},
      {"back on player select", "TumboRacers_PlayerSelectManager/", true, false, true},
      {"competition select", "TumboRacers_CompetitionSelect/", false, false, true},
      {"main menu", "TumboRacers_MainMenu/", false, false, true},
      {"main menu with a race held", "TumboRacers_MainMenu/", false, true, false},
      {"between screens", nullptr, false, false, false},
  };
  // Raised for each screen shown, so every case has a movie of its own and none is taken for the
  // one before.
  uint32_t key = 0x500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tracker forgets the last case's screen; without it the "between screens" case would
    // still see the main menu.
    WithMenuTracker([](MenuTracker& t) { t = MenuTracker{}; });
    HostRoom();
    stage_->SetPeer(2, "Bea", PathState::Probing);  // a held race stays unpublished
    Frame();
    if (c.racing_held) {
      Hold(BuildRaceTravel(ExamplePayload(), 0, 0), kExampleSlots);
      Frame();
    }
    const size_t leaves = stage_->Sent("room.leave").size();
    // Uses ShowScreen even for the main menu, so MainMenuShown stays as it was and the leave is
    // decided by the tracker's screen.
    if (c.package != nullptr) ShowScreen(c.package, ++key);
    if (c.b_press) WithGuest([](OnlineGuestState& s) { s.b_latch = 1; });
    Frame();
    EXPECT_EQ(stage_->Sent("room.leave").size(), leaves + (c.leaves ? 1 : 0));
    Frame();
    EXPECT_EQ(TakeTravel().kind, TravelKind::None) << "the host's own title goes where it goes";
    // Removes the race of the "race held" case, which would otherwise be checked again in the next
    // one.
    WithGuest([](OnlineGuestState& s) { s.held_race = {}; });
  }
  // The three cases marked as leaving: B on player select, competition select and the main menu.
  EXPECT_EQ(Logged("[ONLINE] host left character select"), 3);
}

TEST_F(OnlineMenuDriverTest, GuestBackingOutOfCharacterSelectLeavesForTheMainMenu) {
  GuestRoom();
  ShowMainMenu();
  Frame();
  // The guest has been sent on its way to the setup but has not reached character select, so B at
  // this point must not cost it the room.
  ASSERT_EQ(TakeTravel().kind, TravelKind::GameModeMenu);
  WithGuest([](OnlineGuestState& s) { s.b_latch = 1; });
  Frame();
  EXPECT_TRUE(stage_->Sent("room.leave").empty()) << "B before character select is the title's own";
  ShowPlayerSelect();
  Frame();
  EXPECT_EQ(Logged("[ONLINE] guest entered character select"), 1);
  WithGuest([](OnlineGuestState& s) { s.b_latch = 1; });
  Frame();
  EXPECT_EQ(Logged("[ONLINE] guest left character select"), 1);
  EXPECT_EQ(stage_->Sent("room.leave").size(), 1u);
  // Unlike the host, whose title walks its own way, the guest is sent to the main menu by the
  // driver.
  EXPECT_EQ(TakeTravel().kind, TravelKind::MainMenu);
  EXPECT_EQ(Logged("[ONLINE-LIFECYCLE] return_to_menu reason=local_leave"), 1);
  Frame();
  EXPECT_EQ(driver_->panel_lines(), std::vector<std::string>{"X  Invite Player"}) << "no toast for an own leave";

  // A setup the guest cannot follow.
  GuestRoom(RoomState::Open, {{"setup", 1}, {"game_type", 3}, {"mode", 7}, {"difficulty", 0}});
  ShowMainMenu();
  Frame();
  // Mode 7 in the rules is outside what the guest accepts, so it leaves instead of asking its
  // title for a menu that does not fit.
  EXPECT_EQ(Logged("[ONLINE] guest setup rejected"), 1);
  EXPECT_EQ(stage_->Sent("room.leave").size(), 2u);
}

TEST_F(OnlineMenuDriverTest, PickerOfAFinishedSetupHostsTheRoomWithItsRules) {
  // Free race with a committed mode 1 and difficulty 2 is a finished setup and yields kSetupRules;
  // with one part missing the picker would only say so.
  WithMenuTracker([](MenuTracker& t) {
    t.setup.free_race = true;
    t.setup.mode = 1;
    t.setup.mode_committed = true;
    t.setup.difficulty = 2;
    t.setup.difficulty_committed = true;
  });
  stage_->AddFriend("ZZZZ-0001", "Zed");
  ShowPlayerSelect();
  Frame();
  NoteMovieCall(0x300, 0x300, "OnPressXButton");
  Frame();
  // No room exists yet when the picker opens, which the log shows as room=none and seat -1.
  EXPECT_EQ(Logged("[ONLINE-INVITE] picker_open room=none seat=-1"), 1);
  auto* overlay = dynamic_cast<OnlineMenuOverlay*>(ActiveModalDialog().load());
  ASSERT_NE(overlay, nullptr);
  ASSERT_EQ(overlay->page(), menu::Page::InvitePicker);
  // Picking a friend while outside a room has to create the room first, so the message to look for
  // is room.host, with the setup already in its rules.
  overlay->ActivateOverlayItem();  // the first row: Zed
  const std::vector<std::string> hosts = stage_->Sent("room.host");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_NE(hosts[0].find(online::BuildRulesObject(kSetupRules)), std::string::npos) << hosts[0];
}

}  // namespace
}  // namespace tbx::test

/*
 * Feeds the menu tracker the events of a game session and checks the screen, setup, panels and log
 * lines that result. An opened package only leaves a pending class; the next show call with a new,
 * non-zero movie key binds that key to the class, and later calls with the key move the current
 * screen. External calls carry the menu choices and build up the free race setup. The tracker is
 * one shared object, so the fixture resets it before each test, and the tests read it through
 * copies.
 */
#include "menus/menu_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rex/cvar.h"
#include "tests/fixtures/captured_log.h"

namespace {

using tbx::MenuTracker;

// Distinct and non-zero, since a zero key binds nothing. They lie far enough apart that key + 1,
// the object Enter uses by default, never equals another key.
constexpr uint32_t kMainKey = 0x100, kCompetitionKey = 0x200, kSelectKey = 0x300, kTrackKey = 0x400;

class MenuTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened packages are ignored while this flag is off, and the last test turns it off without
    // restoring it, so it is set for each test.
    rex::cvar::SetFlagByName("tbx_online_enabled", "true");
    tbx::WithMenuTracker([](MenuTracker& t) { t = MenuTracker{}; });
  }
  // Returns the tracker by value, so a copy keeps the state of that moment while later calls
  // change the shared one.
  static MenuTracker Copy() {
    return tbx::WithMenuTracker([](MenuTracker& t) { return t; });
  }
  // Opens the package of a class and shows the movie with that key.
  static void Enter(const char* package, uint32_t key, uint32_t object = 0) {
    // The order matters: the package must be opened first, because the show call binds its key to
    // whatever class is pending. "TumboRacers_MainMenu/" becomes
    // game:\TumboRacers_MainMenu/menu.gfx.
    tbx::NoteScreenOpened(std::string("game:\\") + package + "menu.gfx");
    tbx::NoteMovieCall(key, object ? object : key + 1, tbx::kShowScreenMethod);
  }
  std::vector<std::string> SetupLines() {
    std::vector<std::string> out;
    for (const std::string& text : log_.Texts(spdlog::level::info)) {
      // rfind from position 0 is a prefix test. The prefix is 15 characters long including its
      // blank, which is what substr cuts off.
      if (text.rfind("[ONLINE-SETUP] ", 0) == 0) out.push_back(text.substr(15));
    }
    return out;
  }
  tbx::test::CapturedLog log_;
};

TEST_F(MenuTrackerTest, AFreeRaceSetupIsFollowedToTheReadyLineAndBackingOutResetsIt) {
  Enter("TumboRacers_MainMenu/", kMainKey);
  EXPECT_EQ(Copy().screen, tbx::kMainMenuScreen);
  tbx::NoteExternalCall("SelectMenu", std::nullopt, "Exhibition");
  Enter("TumboRacers_CompetitionSelect/", kCompetitionKey);
  tbx::NoteExternalCall("SelectCompetitionType", 1, "");
  tbx::NoteExternalCall("SetAIDifficulty", 2, "");
  Enter("TumboRacers_PlayerSelectManager/", kSelectKey);
  // Copied before the step back, which drops the choices that Ready and the rules below depend on.
  const MenuTracker t = Copy();
  EXPECT_EQ(t.screen, tbx::kPlayerSelectScreen);
  EXPECT_TRUE(t.setup.Ready());
  // The 3 is the game type passed in, and mode and difficulty come from the two external calls.
  // The same three values appear in the ready line of the log.
  EXPECT_EQ(tbx::BuildSetupRules(3, t.setup.mode, t.setup.difficulty),
            (std::vector<tbx::online::RoomRule>{{"setup", 1}, {"game_type", 3}, {"mode", 1}, {"difficulty", 2}}));
  // Back to the competition select: the choices must be made again.
  tbx::NoteMovieCall(kCompetitionKey, kCompetitionKey + 1, tbx::kShowScreenMethod);
  // The key of the competition movie was bound on the first visit, so showing it again is enough
  // to be recognized, without opening the package a second time.
  EXPECT_FALSE(Copy().setup.mode_committed);
  EXPECT_EQ(SetupLines(),
            (std::vector<std::string>{
                "free_race generation=1", "mode committed value=1", "difficulty committed value=2",
                "ready generation=1 game_type=3 mode=1 difficulty=2", "reset reason=back_to_competition"}));
}

TEST_F(MenuTrackerTest, SetupTransitionsRefuseOutOfRangeChoicesAndIgnoreCallsOutsideAFreeRace) {
  // Outside a free race: nothing changes, nothing is logged.
  tbx::NoteExternalCall("SetAIDifficulty", 1, "");
  tbx::NoteExternalCall("SelectMenu", std::nullopt, "Options");
  EXPECT_TRUE(SetupLines().empty());

  tbx::NoteExternalCall("SelectMenu", std::nullopt, "Exhibition");
  // Shows the limits of the choices: mode 6 is taken and 7 refused, difficulty 0 is taken and 3
  // refused.
  tbx::NoteExternalCall("SelectCompetitionType", 6, "");
  tbx::NoteExternalCall("SetAIDifficulty", 0, "");
  tbx::NoteExternalCall("SelectCompetitionType", 7, "");  // also drops the committed difficulty
  EXPECT_FALSE(Copy().setup.difficulty_committed);
  tbx::NoteExternalCall("SetAIDifficulty", 3, "");
  // A call without a value is refused like one that is out of range.
  tbx::NoteExternalCall("SetAIDifficulty", std::nullopt, "");
  // Choosing the free race again without leaving it starts generation 2 with no reset line. The
  // counter also survives the reset that follows, so the next start is generation 3 and log lines
  // of different setups stay apart.
  tbx::NoteExternalCall("SelectMenu", std::nullopt, "Exhibition");  // again: generation grows
  tbx::NoteExternalCall("SelectMenu", std::nullopt, "Options");
  tbx::NoteExternalCall("SelectMenu", std::nullopt, "Exhibition");
  tbx::NoteExternalCall("SelectMenu", std::nullopt, "");
  EXPECT_EQ(SetupLines(), (std::vector<std::string>{
                              "free_race generation=1", "mode committed value=6", "difficulty committed value=0",
                              "mode rejected", "difficulty rejected", "difficulty rejected", "free_race generation=2",
                              "reset reason=menu=Options", "free_race generation=3", "reset reason=menu="}));
}

TEST_F(MenuTrackerTest, PlayerSelectLinesNameWhatIsMissingAndTheMainMenuResetsTheSetup) {
  // The key is bound here, so the shows below need no further package. Each show names only the
  // first thing missing, in the order free_race, mode, difficulty, and the hide before it makes it
  // a fresh arrival on the screen.
  Enter("TumboRacers_PlayerSelectManager/", kSelectKey);
  tbx::NoteMovieCall(kSelectKey, kSelectKey + 1, "HideScreen");
  tbx::NoteExternalCall("SelectMenu", std::nullopt, "Exhibition");
  tbx::NoteMovieCall(kSelectKey, kSelectKey + 1, tbx::kShowScreenMethod);
  tbx::NoteMovieCall(kSelectKey, kSelectKey + 1, "HideScreen");
  tbx::NoteExternalCall("SelectCompetitionType", 2, "");
  tbx::NoteMovieCall(kSelectKey, kSelectKey + 1, tbx::kShowScreenMethod);
  tbx::NoteMovieCall(kSelectKey, kSelectKey + 1, "HideScreen");
  tbx::NoteExternalCall("SetAIDifficulty", 1, "");
  tbx::NoteMovieCall(kSelectKey, kSelectKey + 1, tbx::kShowScreenMethod);
  tbx::NoteMovieCall(kSelectKey, kSelectKey + 1, "HideScreen");
  // The ready line belongs to each show and not to the generation, so the same line is expected
  // twice.
  tbx::NoteMovieCall(kSelectKey, kSelectKey + 1, tbx::kShowScreenMethod);  // twice ready
  Enter("TumboRacers_MainMenu/", kMainKey);
  EXPECT_FALSE(Copy().setup.free_race);
  EXPECT_EQ(SetupLines(),
            (std::vector<std::string>{"incomplete generation=0 missing=free_race", "free_race generation=1",
                                      "incomplete generation=1 missing=mode", "mode committed value=2",
                                      "incomplete generation=1 missing=difficulty", "difficulty committed value=1",
                                      "ready generation=1 game_type=3 mode=2 difficulty=1",
                                      "ready generation=1 game_type=3 mode=2 difficulty=1", "reset reason=main_menu"}));
}

TEST_F(MenuTrackerTest, KeysBindOnceAndUnboundOrZeroKeysLeaveTheScreen) {
  Enter("TumboRacers_CompetitionSelect/", kCompetitionKey);
  // A track-select package opened just before the competition movie shows again
  // does not move its key to class 4.
  tbx::NoteScreenOpened("game:\\TumboRacers_TrackSelect/menu.gfx");
  // The key already has a class, so it keeps it. The call still uses up the pending track select,
  // which is why pending_class is 0 afterwards.
  tbx::NoteMovieCall(kCompetitionKey, 1, tbx::kShowScreenMethod);
  MenuTracker t = Copy();
  // screen_keys is indexed by class minus one: the competition select is class 2 at index 1, the
  // track select class 4 at index 3.
  EXPECT_EQ(t.screen_keys[1], kCompetitionKey);
  EXPECT_EQ(t.screen_keys[3], 0u);
  EXPECT_EQ(t.screen, tbx::kCompetitionSelectScreen);
  EXPECT_EQ(t.pending_class, 0);

  // An unbound key changes nothing; key 0 binds nothing and keeps the pending class.
  tbx::NoteMovieCall(0x999, 1, "HideScreen");
  tbx::NoteScreenOpened("game:\\TumboRacers_TrackSelect/menu.gfx");
  // With key 0 the track select stays pending and the screen does not change, in contrast to the
  // show with a bound key above.
  tbx::NoteMovieCall(0, 1, tbx::kShowScreenMethod);
  t = Copy();
  EXPECT_EQ(t.screen, tbx::kCompetitionSelectScreen);
  EXPECT_EQ(t.pending_class, tbx::kTrackSelectScreen);
  // Hiding a movie that is not the current screen leaves it.
  Enter("TumboRacers_TrackSelect/", kTrackKey);
  tbx::NoteMovieCall(kCompetitionKey, 1, "HideScreen");
  EXPECT_EQ(Copy().screen, tbx::kTrackSelectScreen);
  // This time the hidden movie is the current screen, so no menu is left.
  tbx::NoteMovieCall(kTrackKey, 1, "HideScreen");
  EXPECT_EQ(Copy().screen, tbx::kNoMenuScreen);
}

TEST_F(MenuTrackerTest, PanelsOnThePlayerSelectScreenAreRecordedOnceEachUpToEightAndFourSharingAKeyAreTheSelectPanels) {
  Enter("TumboRacers_PlayerSelectManager/", kSelectKey, 0x5000);
  // So far only the manager's own movie is recorded, and no four panels share a key, so the result
  // is four zeros.
  EXPECT_EQ(tbx::WithMenuTracker([](MenuTracker& t) { return tbx::CharacterSelectPanels(t); }),
            (std::array<uint32_t, 4>{}));
  // Ten objects meet eight places, and the manager's 0x5000 already holds the first. So 0x6000 to
  // 0x6006 fill the other seven, and the last three are dropped.
  for (uint32_t i = 0; i < 10; ++i) tbx::NoteMovieCall(0x777, 0x6000 + i, tbx::kShowScreenMethod);
  tbx::NoteMovieCall(0x777, 0x6000, tbx::kShowScreenMethod);  // shown again: recorded once
  const MenuTracker t = Copy();
  EXPECT_EQ(t.panel_count, 8u);
  EXPECT_EQ(t.panels[0].object, 0x5000u);
  EXPECT_EQ(t.panels[1].object, 0x6000u);
  EXPECT_EQ(t.panels[7].object, 0x6006u);
  // The manager's panel has a key of its own and is passed over, so the result starts with the
  // second recorded panel.
  EXPECT_EQ(tbx::CharacterSelectPanels(t), (std::array<uint32_t, 4>{0x6000, 0x6001, 0x6002, 0x6003}));

  // X on the player-select screen only.
  tbx::NoteMovieCall(0x777, 0x6000, "OnPressXButton");
  EXPECT_TRUE(Copy().x_pressed);
}

TEST_F(MenuTrackerTest, ResultsAndTravelsClearTheScreenPartButKeepTheSetup) {
  tbx::NoteExternalCall("SelectMenu", std::nullopt, "Exhibition");
  Enter("TumboRacers_PlayerSelectManager/", kSelectKey);
  // Opening the podium package is enough to mark the results as seen; no movie call is needed.
  tbx::NoteScreenOpened("game:\\TumboRacers_WinnersPodium/podium.gfx");
  EXPECT_TRUE(Copy().results_seen);
  tbx::ClearMenuScreen();
  const MenuTracker t = Copy();
  EXPECT_FALSE(t.results_seen);
  EXPECT_EQ(t.screen, tbx::kNoMenuScreen);
  EXPECT_EQ(t.panel_count, 0u);
  // The key bindings outlive the clearing, so a movie shown again later is still recognized. Index
  // 2 is the player select, class 3.
  EXPECT_EQ(t.screen_keys[2], kSelectKey);
  EXPECT_TRUE(t.setup.free_race);
}

TEST_F(MenuTrackerTest, WithOnlinePlayOffOpenedPackagesChangeNothing) {
  rex::cvar::SetFlagByName("tbx_online_enabled", "false");
  // One package for each effect that opening can have: the results screen would set results_seen,
  // the main menu would leave a pending class.
  tbx::NoteScreenOpened("game:\\TumboRacers_ResultsScreen/menu.gfx");
  tbx::NoteScreenOpened("game:\\TumboRacers_MainMenu/menu.gfx");
  const MenuTracker t = Copy();
  EXPECT_FALSE(t.results_seen);
  EXPECT_EQ(t.pending_class, 0);
}

}  // namespace

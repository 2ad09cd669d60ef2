// Where the title's own menus stand, as the title patches and the race hooks
// report it: the screen on show, the character-select panels, whether the
// results were seen, and how far the player has set up a free race. One
// process-wide record under its own mutex; the online menu driver reads it
// every frame.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "online/protocol/room_rule.h"

namespace tbx {

// The movie method the title's menus call to put a screen on show (the
// counterpart of "HideScreen"). The name comes from the title's menu movies,
// which are not part of this repository; the fake title uses the same constant.
inline constexpr std::string_view kShowScreenMethod = "ShowScreen";

// Screen classes of the title's menus (ClassifyMenuPackage).
enum MenuScreen : int32_t {
  kNoMenuScreen = 0,
  kMainMenuScreen = 1,
  kCompetitionSelectScreen = 2,
  kPlayerSelectScreen = 3,
  kTrackSelectScreen = 4,
};

struct FreeRaceSetup {
  int32_t generation = 0;  // times the free-race entry was chosen since start
  bool free_race = false;
  bool reached_player_select = false;
  int32_t mode = 0;  // valid only with mode_committed
  bool mode_committed = false;
  int32_t difficulty = 0;  // valid only with difficulty_committed
  bool difficulty_committed = false;

  bool Ready() const { return free_race && mode_committed && difficulty_committed; }
};

struct MenuPanel {
  uint32_t key = 0;
  uint32_t object = 0;
};

struct MenuTracker {
  // Screen part.
  std::array<uint32_t, 4> screen_keys{};  // per class 1-4, the movie key bound to it
  int32_t pending_class = 0;              // class of a package opened and not yet bound
  int32_t screen = kNoMenuScreen;
  std::array<MenuPanel, 8> panels{};  // movies shown on the player-select screen, first shown first
  uint64_t panel_count = 0;
  bool x_pressed = false;
  bool results_seen = false;
  // Setup part.
  FreeRaceSetup setup;
};

// Runs `f` with the process-wide record, under the tracker mutex. `f` must not
// take another lock or call into the title or the online service.
template <typename F>
auto WithMenuTracker(F&& f);

// Reports of the title patches (every package the title opens) and of the
// movie overrides (ActionScript methods called on a movie; the external calls
// "SelectMenu", "SetAIDifficulty" and "SelectCompetitionType"); they arrive
// through the menu reports (patches/menu_reports.h), which the tracker takes
// from the start of the process.
void NoteScreenOpened(std::string_view path);
void NoteMovieCall(uint32_t key, uint32_t object, std::string_view name);
void NoteExternalCall(std::string_view name, std::optional<uint32_t> value, std::string_view text);

// A travel is starting: the screen part (screen, pending class, panels, results
// seen) goes back to zero; movie keys, the X press and the setup stay.
void ClearMenuScreen();

// The objects of four recorded panels that share one key, in recording order;
// all zero when no four share a key.
std::array<uint32_t, 4> CharacterSelectPanels(const MenuTracker& tracker);

// The setup transitions; each returns its log text, empty when there is nothing to log.
std::string DescribeSetup(FreeRaceSetup& setup, int32_t screen);
std::string NoteFreeRace(FreeRaceSetup& setup, std::string_view text);
std::string NoteModeCommitted(FreeRaceSetup& setup, std::optional<uint32_t> value);
std::string NoteDifficultyCommitted(FreeRaceSetup& setup, std::optional<uint32_t> value);
// "[ONLINE-SETUP] <text>" on the core log; nothing for an empty text.
void LogSetup(const std::string& text);

// The room rules of a ready free-race setup.
std::vector<online::RoomRule> BuildSetupRules(int32_t game_type, int32_t mode, int32_t difficulty);

// Raised each time the patched main menu asks for "TBX_ONLINE_MENU" (its
// report); the online menu driver reads and clears it. Not guarded by the tracker mutex.
std::atomic<bool>& MainMenuShown();

// The record and MainMenuShown as a fresh process finds them (tests, between them).
void ResetMenuTrackerForTesting();

namespace menu_tracker_detail {
std::mutex& Mutex();
MenuTracker& Record();
}  // namespace menu_tracker_detail

template <typename F>
auto WithMenuTracker(F&& f) {
  std::lock_guard lock(menu_tracker_detail::Mutex());
  return f(menu_tracker_detail::Record());
}

}  // namespace tbx

/*
 * Follows the title's menus from three kinds of report: packages opened, movie methods called and
 * external calls. An opened package leaves a pending class, the next ShowScreen binds its movie
 * key to that class, and later calls with the key tell which screen is on show. Screen changes and
 * external calls also drive the free-race setup, whose transitions return the text to log. The
 * reports are registered during static initialization and work on one shared record through
 * WithMenuTracker.
 */
#include "menus/menu_tracker.h"

#include "patches/main_menu_hooks.h"
#include "patches/menu_reports.h"
#include "platform/core_log.h"
#include "rex/logging.h"
#include "settings/settings.h"

namespace tbx {
namespace menu_tracker_detail {

// Created on first use, so it is ready even for a report made during static initialization.
std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

MenuTracker& Record() {
  static MenuTracker record;
  return record;
}

}  // namespace menu_tracker_detail

namespace {

constexpr std::string_view kResultsPackages[] = {"TumboRacers_ResultsScreen/", "TumboRacers_EndRace/",
                                                 "TumboRacers_WinnersPodium/"};

// The first class 1-4 bound to `key`; 0 when none is (or the key is 0).
int32_t ClassOfKey(const MenuTracker& t, uint32_t key) {
  if (key == 0) return 0;
  for (int32_t k = 0; k < 4; ++k) {
    if (t.screen_keys[k] != 0 && t.screen_keys[k] == key) return k + 1;
  }
  return 0;
}

// With pending class 3 and a new key 80, screen_keys[2] becomes 80 and the screen becomes 3. The
// pending class is used up even if the key was already bound.
void ShowScreen(MenuTracker& t, uint32_t key, uint32_t object) {
  if (key != 0 && t.pending_class != 0) {
    // A key already bound to a class is never moved to another one.
    if (ClassOfKey(t, key) == 0) t.screen_keys[t.pending_class - 1] = key;
    t.pending_class = 0;
  }
  // A key without a class leaves the screen as it is. That is how further movies shown over player
  // select get recorded as panels below.
  if (const int32_t k = ClassOfKey(t, key); k != 0) t.screen = k;
  if (t.screen != kPlayerSelectScreen) return;
  for (uint64_t i = 0; i < t.panel_count; ++i) {
    if (t.panels[i].object == object) return;
  }
  // Once all eight slots are taken, further panels are dropped.
  if (t.panel_count < t.panels.size()) t.panels[t.panel_count++] = {key, object};
}

}  // namespace

void NoteScreenOpened(std::string_view path) {
  if (!FLAGS_tbx_online_enabled_storage_().load()) return;
  // Classified before the lock is taken, to keep the locked part short.
  const int klass = ClassifyMenuPackage(path);
  WithMenuTracker([&](MenuTracker& t) {
    if (!t.results_seen) {
      for (std::string_view results : kResultsPackages) {
        if (path.find(results) != std::string_view::npos) t.results_seen = true;
      }
    }
    // A package without a class does not wipe a pending one, so others may open between a menu
    // package and its ShowScreen.
    if (klass != 0) t.pending_class = klass;
  });
}

void NoteMovieCall(uint32_t key, uint32_t object, std::string_view name) {
  WithMenuTracker([&](MenuTracker& t) {
    const int32_t before = t.screen;
    if (name == "OnPressXButton") {
      if (t.screen == kPlayerSelectScreen) t.x_pressed = true;
    } else if (name == kShowScreenMethod) {
      ShowScreen(t, key, object);
    } else if (name == "HideScreen") {
      // An unbound key has class 0, so hiding such a movie does not clear a screen on show.
      if (ClassOfKey(t, key) == t.screen) {
        t.screen = kNoMenuScreen;
        t.panel_count = 0;
      }
    }
    // Runs only on a real change: showing the current screen again neither logs nor touches the
    // setup.
    if (t.screen != before) LogSetup(DescribeSetup(t.setup, t.screen));
  });
}

void NoteExternalCall(std::string_view name, std::optional<uint32_t> value, std::string_view text) {
  WithMenuTracker([&](MenuTracker& t) {
    std::string line;
    if (name == "SelectMenu") {
      // "SelectMenu" is handled outside a free race too, since it is what starts one. The other
      // two calls count only once it has begun.
      line = NoteFreeRace(t.setup, text);
    } else if (t.setup.free_race && name == "SetAIDifficulty") {
      line = NoteDifficultyCommitted(t.setup, value);
    } else if (t.setup.free_race && name == "SelectCompetitionType") {
      line = NoteModeCommitted(t.setup, value);
    }
    LogSetup(line);
  });
}

void ClearMenuScreen() {
  WithMenuTracker([](MenuTracker& t) {
    t.panel_count = 0;
    t.pending_class = 0;
    t.screen = kNoMenuScreen;
    t.results_seen = false;
  });
}

// Tries each panel's key in turn and gathers the objects that share it. With keys A, B, A, A, B, A
// it returns the objects of panels 0, 2, 3 and 5. A key with more than four panels gives its first
// four.
std::array<uint32_t, 4> CharacterSelectPanels(const MenuTracker& t) {
  for (uint64_t i = 0; i < t.panel_count; ++i) {
    std::array<uint32_t, 4> objects{};
    size_t found = 0;
    for (uint64_t j = i; j < t.panel_count && found < 4; ++j) {
      if (t.panels[j].key == t.panels[i].key) objects[found++] = t.panels[j].object;
    }
    if (found == 4) return objects;
  }
  return {};
}

// Changes the setup as well as describing it, so call it once per screen change. Resets leave the
// generation and the old mode and difficulty numbers in place; only the flags are cleared.
std::string DescribeSetup(FreeRaceSetup& s, int32_t screen) {
  if (screen == kMainMenuScreen && s.free_race) {
    s.free_race = s.reached_player_select = s.mode_committed = s.difficulty_committed = false;
    return "reset reason=main_menu";
  }
  // Needs player select to have been reached, so the first visit to competition select on the way
  // forward resets nothing.
  if (screen == kCompetitionSelectScreen && s.reached_player_select) {
    s.mode_committed = s.difficulty_committed = s.reached_player_select = false;
    return "reset reason=back_to_competition";
  }
  if (screen == kPlayerSelectScreen) {
    s.reached_player_select = true;
    if (s.Ready()) {
      return "ready generation=" + std::to_string(s.generation) + " game_type=3 mode=" + std::to_string(s.mode) +
             " difficulty=" + std::to_string(s.difficulty);
    }
    // Names only the first missing step, in the order the player makes the choices.
    const char* missing = !s.free_race ? "free_race" : !s.mode_committed ? "mode" : "difficulty";
    return "incomplete generation=" + std::to_string(s.generation) + " missing=" + missing;
  }
  return {};
}

std::string NoteFreeRace(FreeRaceSetup& s, std::string_view text) {
  // Choosing the entry again starts over with a new generation, even if a free race was already
  // being set up.
  if (text == "Exhibition") {
    s.mode_committed = s.difficulty_committed = s.reached_player_select = false;
    s.free_race = true;
    ++s.generation;
    return "free_race generation=" + std::to_string(s.generation);
  }
  if (s.free_race) {
    s.free_race = s.reached_player_select = s.mode_committed = s.difficulty_committed = false;
    return "reset reason=menu=" + std::string(text);
  }
  return {};
}

std::string NoteModeCommitted(FreeRaceSetup& s, std::optional<uint32_t> value) {
  // A new mode also drops the difficulty, so the difficulty has to be committed after the mode. A
  // missing value or one above 6 leaves both uncommitted.
  s.difficulty_committed = s.reached_player_select = s.mode_committed = false;
  if (value && *value < 7) {
    s.mode = static_cast<int32_t>(*value);
    s.mode_committed = true;
    return "mode committed value=" + std::to_string(*value);
  }
  return "mode rejected";
}

std::string NoteDifficultyCommitted(FreeRaceSetup& s, std::optional<uint32_t> value) {
  // Accepts 0 to 2 and leaves the mode as it is, so the difficulty can be changed on its own.
  s.difficulty_committed = false;
  if (value && *value < 3) {
    s.difficulty = static_cast<int32_t>(*value);
    s.difficulty_committed = true;
    return "difficulty committed value=" + std::to_string(*value);
  }
  return "difficulty rejected";
}

void LogSetup(const std::string& text) {
  if (text.empty()) return;
  REX_LOG(CoreLogCategory(), info, "[ONLINE-SETUP] {}", text);
}

std::vector<online::RoomRule> BuildSetupRules(int32_t game_type, int32_t mode, int32_t difficulty) {
  return {{"setup", 1}, {"game_type", game_type}, {"mode", mode}, {"difficulty", difficulty}};
}

std::atomic<bool>& MainMenuShown() {
  static std::atomic<bool> shown{false};
  return shown;
}

void ResetMenuTrackerForTesting() {
  WithMenuTracker([](MenuTracker& t) { t = MenuTracker{}; });
  // The flag lives outside the record, so it needs its own reset.
  MainMenuShown().store(false);
}

namespace {

// The title patches and the race hooks report to the tracker from the start of
// the process.
[[maybe_unused]] const bool g_reports_registered = [] {
  // The functions are matched to the report slots by position, so their order must follow the
  // struct's fields.
  SetMenuReports(
      {&NoteScreenOpened, &NoteMovieCall, &NoteExternalCall, &ClearMenuScreen, [] { MainMenuShown().store(true); }});
  return true;
}();

}  // namespace

}  // namespace tbx

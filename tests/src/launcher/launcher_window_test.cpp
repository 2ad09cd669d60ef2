/*
 * Checks where the launcher window opens, when its placement is written to the settings and how it
 * goes in and out of fullscreen. The first tests feed the free functions made-up monitors,
 * rectangles and clock values, so timing rules are checked without waiting.
 * PrepareLauncherWindowTest goes one level up, to the settings keys and the hook that places a
 * window before it is first shown. LauncherWindowDialogTest runs the real dialog frame by frame
 * against a headless window and reads settings.toml back from disk. Settings, the display
 * provider, the window lookup and the hook are shared by the whole process, so the fixtures put
 * them back after a test.
 */
#include "launcher/launcher_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_dialog.h"
#include "rex/cvar.h"
#include "rex/ui/displays.h"
#include "rex/ui/imgui_keys.h"
#include "rex/ui/window.h"
#include "tests/fixtures/captured_log.h"
#include "tests/src/launcher/launcher_dialog_fixture.h"

namespace {

using tbx::LauncherWindowPlacement;
using tbx::LauncherWindowState;
using tbx::ScreenRect;

// The full height is 40 more than the work height, so a size worked out from the wrong one of the
// two would miss the expected numbers.
tbx::MonitorInfo Monitor(int work_width, int work_height, float scale) {
  tbx::MonitorInfo m;
  m.width = work_width;
  m.height = work_height + 40;
  m.work_width = work_width;
  m.work_height = work_height;
  m.scale = scale;
  m.primary = true;
  return m;
}

// Marked valid, as a captured placement is, so that a test's outcome turns on the rectangle and
// the two flags alone.
LauncherWindowPlacement Placement(ScreenRect rect, bool maximized = false, bool minimized = false) {
  LauncherWindowPlacement p;
  p.rect = rect;
  p.maximized = maximized;
  p.minimized = minimized;
  p.valid = true;
  return p;
}

// The work area is divided by the scale, then 90 percent is taken and each side is capped by
// itself. At scale 1.5, 1920 x 1040 becomes 1280 x 693.3 and then 1152 x 624; at 1.0 it gives 1728
// x 936, which both caps cut to 1280 x 720. At 1.25, 1366 x 728 gives 983.52 x 524.16, which shows
// that fractions are dropped.
TEST(LauncherWindowSizeTest, NinetyPercentOfTheWorkAreaInLogicalPixelsCappedAt1280x720) {
  struct Case {
    std::vector<tbx::MonitorInfo> monitors;
    int width, height;
  } cases[] = {
      {{Monitor(1920, 1040, 1.5f)}, 1152, 624},
      {{Monitor(1920, 1040, 1.0f)}, 1280, 720},
      {{Monitor(1280, 760, 1.0f)}, 1152, 684},
      {{Monitor(1280, 760, 0.0f)}, 1152, 684},                           // no scale known: 1.0
      {{Monitor(1366, 728, 1.25f)}, 983, 524},                           // truncated, not rounded
      {{Monitor(0, 0, 1.0f)}, 1280, 720},                                // a first entry without size
      {{}, 1280, 720},                                                   // no monitor
      {{Monitor(800, 600, 1.0f), Monitor(3840, 2120, 1.0f)}, 720, 540},  // the first entry decides
  };
  for (const Case& c : cases) {
    const tbx::LauncherWindowSize size = tbx::LauncherFirstWindowSize(c.monitors);
    // The message names the work area of the failing row; front() on an empty list is undefined,
    // hence the 0 for the row without monitors.
    EXPECT_EQ(size.width, c.width) << (c.monitors.empty() ? 0 : c.monitors.front().work_width);
    EXPECT_EQ(size.height, c.height) << (c.monitors.empty() ? 0 : c.monitors.front().work_height);
  }
}

// Rows come in pairs on both sides of a limit: at least 320 x 240 in size, and at least 100 across
// and 50 down inside a work area. With a right edge of 1920, a left edge of 1820 leaves exactly
// 100 visible and 1821 leaves 99.
TEST(LauncherWindowPlacementTest, UsableOnlyWhenLargeEnoughAndOnSomeWorkArea) {
  const std::vector<ScreenRect> one{{0, 0, 1920, 1040}};
  const std::vector<ScreenRect> two{{0, 0, 1920, 1040}, {1920, 0, 3840, 1080}};
  struct Case {
    ScreenRect rect;
    const std::vector<ScreenRect>* areas;
    bool usable;
  } cases[] = {
      {{100, 100, 1100, 800}, &one, true},
      {{-2000, 100, -1000, 800}, &one, false},  // off every monitor
      {{-2000, 100, -1000, 800}, &two, false},
      {{2000, 100, 3000, 800}, &two, true},     // on the second monitor
      {{1820, 100, 2820, 800}, &one, true},     // 100 across
      {{1821, 100, 2821, 800}, &one, false},    // 99 across
      {{100, 990, 1100, 1690}, &one, true},     // 50 down
      {{100, 991, 1100, 1691}, &one, false},    // 49 down
      {{100, 100, 419, 800}, &one, false},      // 319 wide
      {{100, 100, 420, 340}, &one, true},       // 320 x 240
      {{100, 100, 420, 339}, &one, false},      // 239 high
      {{0, 0, 0, 0}, &one, false},              // first start: keys 0
      {{100, 100, 1100, 800}, nullptr, false},  // no work area at all
  };
  // Stands in for a null areas pointer, so that row passes an empty list and not a null one.
  const std::vector<ScreenRect> none;
  for (const Case& c : cases) {
    EXPECT_EQ(tbx::LauncherPlacementUsable(Placement(c.rect), c.areas ? *c.areas : none), c.usable)
        << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom;
  }
}

// The first call only sets the baseline. After that a differing placement restarts the clock, and
// the call returns true once the placement has stayed the same for 0.5 s.
TEST(LauncherWindowTrackingTest, SavedOnlyAfterHalfASecondAtRest) {
  LauncherWindowState state;
  const ScreenRect start{100, 100, 1380, 820};
  // Opening counts as saved.
  EXPECT_FALSE(tbx::TrackLauncherPlacement(state, Placement(start), 0.0));
  EXPECT_TRUE(state.last_saved.valid);
  EXPECT_EQ(state.last_saved.rect, start);
  EXPECT_FALSE(tbx::TrackLauncherPlacement(state, Placement(start), 5.0));

  // A drag: a new position every frame saves nothing while it lasts.
  double now = 10.0;
  for (int i = 1; i <= 60; ++i, now += 1.0 / 60) {
    EXPECT_FALSE(tbx::TrackLauncherPlacement(state, Placement({100 + i, 100, 1380 + i, 820}), now)) << i;
  }
  // Equal to the last drag step, 100 + 60 = 160, so the calls below report no further movement.
  const ScreenRect rest{160, 100, 1440, 820};
  // The loop advances the clock once more after its last call, so one frame is taken off to get
  // the time of the last move.
  const double stopped = now - 1.0 / 60;
  EXPECT_EQ(state.last_change, stopped);
  EXPECT_FALSE(tbx::TrackLauncherPlacement(state, Placement(rest), stopped + 0.49));
  // The limit itself counts: 0.49 s is too early, 0.5 s is enough. Returning true also moves the
  // placement into last_saved, which is why the later call returns false.
  EXPECT_TRUE(tbx::TrackLauncherPlacement(state, Placement(rest), stopped + 0.5));
  EXPECT_EQ(state.last_saved.rect, rest);
  EXPECT_FALSE(tbx::TrackLauncherPlacement(state, Placement(rest), stopped + 2.0));  // once
}

// The normal rectangle has to survive maximizing, or un-maximizing after a restart would have
// nothing sensible to go back to. The flag is a change in its own right and waits the same half
// second, from 1.0 to 1.5.
TEST(LauncherWindowTrackingTest, MaximizedAndMinimizedKeepTheLastNormalRectangle) {
  LauncherWindowState state;
  const ScreenRect normal{200, 150, 1200, 850};
  tbx::TrackLauncherPlacement(state, Placement(normal), 0.0);
  // Maximizing: the captured rectangle is the maximized one, the normal one is kept.
  EXPECT_FALSE(tbx::TrackLauncherPlacement(state, Placement({0, 0, 1920, 1040}, true), 1.0));
  EXPECT_TRUE(tbx::TrackLauncherPlacement(state, Placement({0, 0, 1920, 1040}, true), 1.5));
  EXPECT_EQ(state.last_saved.rect, normal);
  EXPECT_TRUE(state.last_saved.maximized);
  // Minimizing is no change of placement.
  EXPECT_FALSE(tbx::TrackLauncherPlacement(state, Placement({-32000, -32000, -31840, -31970}, true, true), 3.0));
  // Still the time of maximizing, so the minimized capture at 3.0 did not restart the wait, and
  // its far-off rectangle did not reach current.
  EXPECT_EQ(state.last_change, 1.0);
  EXPECT_EQ(state.current.rect, normal);
}

// 300 is below the minimum width of 320, so the change is refused after any wait, here 8 s, and by
// the final save as well.
TEST(LauncherWindowTrackingTest, TooSmallIsNeverSavedAndAMinimizedStartHasNoRectangle) {
  LauncherWindowState state;
  tbx::TrackLauncherPlacement(state, Placement({0, 0, 800, 600}), 0.0);
  EXPECT_FALSE(tbx::TrackLauncherPlacement(state, Placement({0, 0, 300, 600}), 1.0));
  EXPECT_FALSE(tbx::TrackLauncherPlacement(state, Placement({0, 0, 300, 600}), 9.0));
  EXPECT_FALSE(tbx::TakeFinalLauncherPlacement(state));

  LauncherWindowState minimized_start;
  tbx::TrackLauncherPlacement(minimized_start, Placement({5, 5, 10, 10}, false, true), 0.0);
  // With no earlier normal rectangle to keep, the minimized one is dropped and the zeros stay. A
  // zero rectangle is too small to save, so the wait of 9 s yields nothing.
  EXPECT_EQ(minimized_start.current.rect, (ScreenRect{0, 0, 0, 0}));
  EXPECT_FALSE(tbx::TrackLauncherPlacement(minimized_start, Placement({5, 5, 10, 10}, false, true), 9.0));
}

// The final save compares current with last_saved and skips the wait. It also updates last_saved,
// so calling it twice in a row does not ask for a second write.
TEST(LauncherWindowTrackingTest, FinalSaveWritesAnUnsavedChangeAtOnce) {
  LauncherWindowState state;
  EXPECT_FALSE(tbx::TakeFinalLauncherPlacement(state));  // nothing known
  tbx::TrackLauncherPlacement(state, Placement({0, 0, 800, 600}), 0.0);
  EXPECT_FALSE(tbx::TakeFinalLauncherPlacement(state));  // as saved
  tbx::TrackLauncherPlacement(state, Placement({10, 0, 810, 600}), 1.0);
  EXPECT_TRUE(tbx::TakeFinalLauncherPlacement(state));  // no half-second wait
  EXPECT_EQ(state.last_saved.rect, (ScreenRect{10, 0, 810, 600}));
  EXPECT_FALSE(tbx::TakeFinalLauncherPlacement(state));

  // An invalid last_saved counts as different from a known current placement, so the first
  // placement is not lost on closing.
  LauncherWindowState unsaved;  // current known, last saved not
  unsaved.current = Placement({0, 0, 640, 480});
  EXPECT_TRUE(tbx::TakeFinalLauncherPlacement(unsaved));
}

// Rows play a series of frames against one state. Restore is asked for on a single frame, the one
// where leaving is reported, and tracking starts on the frame after it; otherwise the rectangle
// from before the restore could be captured as the user's choice.
TEST(LauncherWindowTransitionTest, PendingUntilTheWindowReportsTheTargetOrGivesUpAfterOneAndAHalfSeconds) {
  // The first two fields are the input, the clock and what the window reports. The other four are
  // what the step must leave behind or return.
  struct Frame {
    double now;
    bool fullscreen;
    bool pending, restore, track, waiting;
  };
  struct Case {
    const char* name;
    bool target;
    std::vector<Frame> frames;
  } cases[] = {
      {"enter, reported late",
       true,
       {{1.0, false, true, false, false, true},
        {1.4, false, true, false, false, true},
        {1.5, true, false, false, false, false},
        {1.6, true, false, false, false, false}}},
      {"leave, restore once windowed",
       false,
       {{2.0, true, true, false, false, true},
        {2.1, false, false, true, false, false},
        {2.2, false, false, false, true, false}}},
      {"never reported: given up at 1.5 s",
       true,
       {{3.0, false, true, false, false, true},
        {4.49, false, true, false, false, true},
        {4.5, false, false, false, true, false}}},
      {"leave never reported: no restore, no tracking while fullscreen",
       false,
       {{5.0, true, true, false, false, true}, {6.5, true, false, false, false, false}}},
  };
  for (const Case& c : cases) {
    LauncherWindowState state;
    // Set by hand to the state right after a request. The start time is left alone because the
    // first step has to stamp it.
    state.fullscreen_target = c.target;
    state.transition_pending = true;
    for (const Frame& f : c.frames) {
      const tbx::LauncherWindowStep step = tbx::StepFullscreenTransition(state, f.fullscreen, f.now);
      EXPECT_EQ(state.transition_pending, f.pending) << c.name << " at " << f.now;
      EXPECT_EQ(step.restore, f.restore) << c.name << " at " << f.now;
      EXPECT_EQ(step.track, f.track) << c.name << " at " << f.now;
      EXPECT_EQ(step.waiting, f.waiting) << c.name << " at " << f.now;
    }
    // The time of the first step, not moved by later ones. The limit runs from there: a start at
    // 3.0 is still pending at 4.49 and given up at 4.5.
    EXPECT_EQ(state.transition_start, c.frames.front().now) << c.name;
  }
}

// PrepareLauncherWindow overwrites settings of the whole process, so the fixture keeps their text
// from before the test and writes it back afterwards.
class PrepareLauncherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : kKeys) saved_.push_back(rex::cvar::GetFlagByName(key));
  }
  void TearDown() override {
    // Drops a hook that was installed but not used, which would otherwise act on the next window
    // some other test shows.
    tbx::TakePlacementHookResult();
    rex::ui::SetDisplayProvider({});
    for (size_t i = 0; i < saved_.size(); ++i) rex::cvar::SetFlagByName(kKeys[i], saved_[i]);
  }
  static void Displays(std::vector<rex::ui::DisplayInfo> displays) {
    // The list is captured by value, because the provider is called long after this function has
    // returned.
    rex::ui::SetDisplayProvider([displays] { return displays; });
  }
  // Takes a position and a size, as the keys hold them, while ScreenRect holds four edges.
  static void Saved(int x, int y, int w, int h, bool maximized) {
    rex::cvar::SetFlagByName("tbx_launcher_x", std::to_string(x));
    rex::cvar::SetFlagByName("tbx_launcher_y", std::to_string(y));
    rex::cvar::SetFlagByName("tbx_launcher_width", std::to_string(w));
    rex::cvar::SetFlagByName("tbx_launcher_height", std::to_string(h));
    rex::cvar::SetFlagByName("tbx_launcher_maximized", maximized ? "true" : "false");
  }
  // The order ties the two lists together: saved_[i] is the old value of kKeys[i]. A key that
  // PrepareLauncherWindow writes but that is not listed here would leak into later tests.
  static constexpr const char* kKeys[] = {"fullscreen",
                                          "window_width",
                                          "window_height",
                                          "monitor",
                                          "tbx_launcher_x",
                                          "tbx_launcher_y",
                                          "tbx_launcher_width",
                                          "tbx_launcher_height",
                                          "tbx_launcher_maximized"};
  std::vector<std::string> saved_;
};

// As with Monitor, the full height is 40 more than the work height. A display counts as primary
// when it sits at the origin.
rex::ui::DisplayInfo Display(int left, int top, int width, int height, float scale) {
  rex::ui::DisplayInfo d;
  d.left = d.work_left = left;
  d.top = d.work_top = top;
  d.width = d.work_width = width;
  d.height = height + 40;
  d.work_height = height;
  d.scale = scale;
  d.primary = left == 0 && top == 0;
  return d;
}

// Fullscreen and monitor 2 are set beforehand to show that both are overwritten: the launcher
// window is to open windowed. The size follows the first-start rule, 1152 x 624 at scale 1.5, and
// zeros in the placement keys are not usable, so no hook is needed.
TEST_F(PrepareLauncherWindowTest, FirstStartSizesTheWindowAndInstallsNoHook) {
  Displays({Display(0, 0, 1920, 1040, 1.5f)});
  Saved(0, 0, 0, 0, false);
  rex::cvar::SetFlagByName("fullscreen", "true");
  rex::cvar::SetFlagByName("monitor", "2");
  tbx::PrepareLauncherWindow();
  EXPECT_EQ(rex::cvar::GetFlagByName("fullscreen"), "false");
  EXPECT_EQ(rex::cvar::GetFlagByName("window_width"), "1152");
  EXPECT_EQ(rex::cvar::GetFlagByName("window_height"), "624");
  EXPECT_EQ(rex::cvar::GetFlagByName("monitor"), "0");
  EXPECT_FALSE(rex::ui::Window::HasBeforeFirstShowHook());
}

// A maximized flag is worth a hook even when the rectangle is off the monitor, since maximizing
// does not need a usable rectangle.
TEST_F(PrepareLauncherWindowTest, HookOnlyForAUsablePlacementOrAMaximizedOne) {
  struct Case {
    int x, y, w, h;
    bool maximized;
    bool hook;
  } cases[] = {
      {100, 100, 1000, 700, false, true},
      {-2000, 100, 1000, 700, false, false},  // off the only monitor
      {-2000, 100, 1000, 700, true, true},    // still maximized
      {100, 100, 300, 200, false, false},     // too small
  };
  Displays({Display(0, 0, 1920, 1040, 1.0f)});
  for (const Case& c : cases) {
    Saved(c.x, c.y, c.w, c.h, c.maximized);
    tbx::PrepareLauncherWindow();
    EXPECT_EQ(rex::ui::Window::HasBeforeFirstShowHook(), c.hook) << c.x << " " << c.w << " " << c.maximized;
    // The size keys come from the display, not from the saved placement: 1280 and not the saved
    // 1000 or 300. The saved size is left to the hook.
    EXPECT_EQ(rex::cvar::GetFlagByName("window_width"), "1280");
    // Without this the hook of one row would still be there for the next, and the rows that expect
    // none would fail.
    tbx::TakePlacementHookResult();  // removes a pending hook
  }
}

// The dialog in the headless window, reached through a stand-in native handle.
class LauncherWindowDialogTest : public tbx::test::LauncherDialogTest {
 protected:
  void SetUp() override {
    // Read before the base set-up, so the values put back are those from before any part of the
    // fixture ran.
    for (const char* key : kKeys) saved_flags_.push_back(rex::cvar::GetFlagByName(key));
    LauncherDialogTest::SetUp();
    SavedKeys(0, 0, 0, 0, false);
    rex::ui::SetDisplayProvider([] { return std::vector<rex::ui::DisplayInfo>{Display(0, 0, 1920, 1040, 1.0f)}; });
    target_ = window_.get();
    MoveWindowTo({0, 0, 1280, 720});  // the headless window takes its size from settings other tests leave
    // The lookup reads target_ at each call, so a test can swap the window or set it to null while
    // the dialog is open. It captures this and must therefore be cleared in TearDown.
    tbx::SetLauncherWindowLookup([this](void* handle) { return handle == Handle() ? target_ : nullptr; });
  }
  void TearDown() override {
    // The base class is torn down first, while the lookup and the display provider are still in
    // place.
    LauncherDialogTest::TearDown();
    tbx::SetLauncherWindowLookup({});
    tbx::TakePlacementHookResult();
    rex::ui::SetDisplayProvider({});
    for (size_t i = 0; i < saved_flags_.size(); ++i) rex::cvar::SetFlagByName(kKeys[i], saved_flags_[i]);
  }

  // The address of a member serves as the handle. The lookup compares it and does not look at what
  // it points to.
  void* Handle() { return &handle_; }
  // Kept apart from SetUp because tests first arrange the settings keys and the window, which the
  // dialog acts on when it opens. The callback reads with_handle_ when called, not when it is
  // made.
  void OpenWithWindow() {
    tbx::LauncherCallbacks callbacks = Callbacks();
    callbacks.native_window = [this] { return with_handle_ ? Handle() : nullptr; };
    tbx::LauncherPaths paths;
    paths.game_folder = game();
    paths.user_data_folder = dir_ / "user_data";
    paths.settings_file = SettingsFile();
    paths.logs_folder = dir_ / "logs";
    launcher_ = new tbx::LauncherDialog(drawer_.get(), paths, settings_, callbacks);
  }
  static void SavedKeys(int x, int y, int w, int h, bool maximized) {
    rex::cvar::SetFlagByName("tbx_launcher_x", std::to_string(x));
    rex::cvar::SetFlagByName("tbx_launcher_y", std::to_string(y));
    rex::cvar::SetFlagByName("tbx_launcher_width", std::to_string(w));
    rex::cvar::SetFlagByName("tbx_launcher_height", std::to_string(h));
    rex::cvar::SetFlagByName("tbx_launcher_maximized", maximized ? "true" : "false");
  }
  std::filesystem::path SettingsFile() const { return dir_ / "user_data" / "settings.toml"; }
  // The value text of `key` in settings.toml; empty when the key is not there.
  std::string Saved(const std::string& key) const {
    // The newline put in front lets a key on the first line match too, and keeps a search from
    // hitting the tail of a longer key.
    const std::string text = "\n" + tbx::test::ReadFileBytes(SettingsFile());
    const size_t at = text.find("\n" + key + " = ");
    if (at == std::string::npos) return "";
    // Skips the newline, the key and the three characters of " = ", so key.size() + 4 in all.
    const size_t start = at + key.size() + 4;
    // For a last line without a newline, find gives npos and the count becomes huge; substr cuts
    // it off at the end of the text.
    return text.substr(start, text.find('\n', start) - start);
  }
  std::vector<std::string> SavedPlacementKeys() const {
    return {Saved("tbx_launcher_x"), Saved("tbx_launcher_y"), Saved("tbx_launcher_width"), Saved("tbx_launcher_height"),
            Saved("tbx_launcher_maximized")};
  }
  // Gives an all-zero rectangle when the window reports none. target_ must not be null here or in
  // MoveWindowTo.
  ScreenRect WindowRect() const {
    const auto r = target_->GetOuterRect();
    return r ? ScreenRect{r->left, r->top, r->right, r->bottom} : ScreenRect{};
  }
  void MoveWindowTo(ScreenRect r) { target_->SetOuterRect({r.left, r.top, r.right, r.bottom}); }
  // Frames until `done` holds, at most `limit`; the number of frames, or -1.
  template <typename Done>
  int FramesUntil(int limit, Done done) {
    // A frame runs before the first check, so the smallest result is 1 and a comparison with 0 or
    // more also rules out the -1 of a timeout.
    for (int i = 1; i <= limit; ++i) {
      Frame();
      if (done()) return i;
    }
    return -1;
  }

  // Put back after each test: PrepareLauncherWindow writes the window keys.
  static constexpr const char* kKeys[] = {"fullscreen",
                                          "window_width",
                                          "window_height",
                                          "monitor",
                                          "tbx_launcher_x",
                                          "tbx_launcher_y",
                                          "tbx_launcher_width",
                                          "tbx_launcher_height",
                                          "tbx_launcher_maximized"};
  std::vector<std::string> saved_flags_;
  int handle_ = 0;
  bool with_handle_ = true;
  // The window the lookup hands out, not owned here. Null plays a window that is already gone.
  rex::ui::Window* target_ = nullptr;
};

using StringList = std::vector<std::string>;

TEST_F(LauncherWindowDialogTest, PlacementIsSavedOnlyAfterHalfASecondAtRestAndMaximizedKeepsTheNormalRectangle) {
  OpenWithWindow();  // first start: the keys hold 0, the window keeps its size
  // 40 frames are two thirds of a second, past the half-second wait, so a wrongly noticed change
  // would be in the file by now.
  Frames(40);
  EXPECT_EQ(WindowRect(), (ScreenRect{0, 0, 1280, 720}));
  EXPECT_EQ(Saved("tbx_launcher_x"), "");  // opening is no change
  // A drag, one step every frame for a second: nothing is written while it lasts.
  for (int i = 1; i <= 60; ++i) {
    MoveWindowTo({100 + i, 50, 1380 + i, 770});
    Frame();
    ASSERT_EQ(Saved("tbx_launcher_x"), "") << "frame " << i;
  }
  // At rest: written 0.5 s (30 frames at 60 per second) after the last move.
  const int frames = FramesUntil(60, [&] { return !Saved("tbx_launcher_x").empty(); });
  // One frame of slack on both sides of the expected 30. The last step put the window at 160, 50,
  // 1440, 770, which is written as a size of 1280 x 720.
  EXPECT_GE(frames, 29);
  EXPECT_LE(frames, 31);
  EXPECT_EQ(SavedPlacementKeys(), (StringList{"160", "50", "1280", "720", "false"}));

  // Maximizing: the flag is written with the last normal rectangle.
  MoveWindowTo({0, 0, 1920, 1040});
  target_->Maximize();
  EXPECT_GT(FramesUntil(60, [&] { return Saved("tbx_launcher_maximized") == "true"; }), 28);
  EXPECT_EQ(SavedPlacementKeys(), (StringList{"160", "50", "1280", "720", "true"}));
  EXPECT_TRUE(DialogOpen());
}

// Unusable placements leave the window where it was before the dialog opened, at 0, 0 with 1280 x
// 720. The last row is 300 x 200, below the minimum of 320 x 240.
TEST_F(LauncherWindowDialogTest, TheSavedPlacementIsRestoredAtTheNextStartUnlessUnusable) {
  struct Case {
    const char* name;
    ScreenRect saved;
    bool maximized;
    ScreenRect expected;
    bool expected_maximized;
  } cases[] = {
      {"usable", {300, 200, 1300, 900}, false, {300, 200, 1300, 900}, false},
      {"usable, maximized", {300, 200, 1300, 900}, true, {300, 200, 1300, 900}, true},
      {"off the only monitor", {-2000, 100, -1000, 800}, false, {0, 0, 1280, 720}, false},
      {"too small", {300, 200, 600, 400}, false, {0, 0, 1280, 720}, false},
  };
  for (const Case& c : cases) {
    MoveWindowTo({0, 0, 1280, 720});
    // The maximized row leaves the window maximized, which would spoil the rows after it.
    target_->Restore();
    SavedKeys(c.saved.left, c.saved.top, c.saved.right - c.saved.left, c.saved.bottom - c.saved.top, c.maximized);
    OpenWithWindow();
    Frames(3);
    EXPECT_EQ(WindowRect(), c.expected) << c.name;
    EXPECT_EQ(target_->IsMaximized(), c.expected_maximized) << c.name;
    delete launcher_;
    launcher_ = nullptr;
  }
}

// The hook acts on Open(), before there is a dialog. The dialog must then take the placed
// rectangle as its baseline, yet still know the 640 x 480 the window was created with, to give
// that back when the game starts.
TEST_F(LauncherWindowDialogTest, TheWindowOpenedByTheHookIsTrackedAndGivenItsGamePlacementBackAtStart) {
  tbx::test::WriteReadyGame(game());
  SavedKeys(300, 200, 1000, 700, false);
  tbx::PrepareLauncherWindow();  // the hook places the next window shown
  std::unique_ptr<rex::ui::Window> window = rex::ui::Window::Create(*ctx_, "launcher window", 640, 480);
  ASSERT_TRUE(window->Open());
  target_ = window.get();
  EXPECT_EQ(WindowRect(), (ScreenRect{300, 200, 1300, 900}));
  OpenWithWindow();
  Frames(40);
  EXPECT_EQ(Saved("tbx_launcher_x"), "");  // what the hook applied counts as saved
  MoveWindowTo({320, 200, 1320, 900});
  Frames(40);
  EXPECT_EQ(SavedPlacementKeys(), (StringList{"320", "200", "1000", "700", "false"}));

  Click(PlayButton());
  ASSERT_TRUE(launcher_->starting());
  EXPECT_GT(FramesUntil(60, [&] { return !DialogOpen(); }), 0);
  EXPECT_EQ(starts_, 1);
  // Back to the placement the window was created with.
  EXPECT_EQ(WindowRect(), (ScreenRect{0, 0, 640, 480}));
  // The local window is destroyed at the end of this scope, so target_ goes back to the fixture's
  // own window before TearDown runs.
  target_ = window_.get();
}

TEST_F(LauncherWindowDialogTest, F11WhileATransitionIsPendingIsIgnoredUntilTheWindowReportsOrAfterOneAndAHalfSeconds) {
  struct Case {
    const char* name;
    bool window_follows;
    // Counted in steps of two. One tap is enough when the window follows; otherwise 1.5 s at 60
    // frames per second is 90 frames, with two to spare on both sides.
    int min_frames, max_frames;  // until a second F11 is taken
    std::vector<bool> requests;
  } cases[] = {
      // The window switches at once: the next frame reports it and F11 works again.
      {"reported", true, 1, 3, {true, false}},
      // The window never switches: the request is given up after 1.5 s (90 frames).
      {"never reported", false, 88, 92, {true, true}},
  };
  for (const Case& c : cases) {
    fullscreen_ = false;
    follows_requests_ = c.window_follows;
    fullscreen_requests_.clear();
    OpenWithWindow();
    Frame();
    Tap(rex::ui::key::F11);
    EXPECT_EQ(fullscreen_requests_, (std::vector<bool>{true})) << c.name;
    EXPECT_EQ(Saved("tbx_launcher_fullscreen"), "true") << c.name;
    // Pressed again on every frame: nothing is queued while the first is pending.
    int frames = 0;
    // The limit of 200 ends the loop if the second request never comes, and the range check below
    // then fails.
    while (fullscreen_requests_.size() == 1 && frames < 200) {
      Tap(rex::ui::key::F11);
      frames += 2;
    }
    EXPECT_GE(frames, c.min_frames) << c.name;
    EXPECT_LE(frames, c.max_frames) << c.name;
    // The second request depends on what the window reports: once fullscreen, F11 asks to leave;
    // still windowed after giving up, it asks to enter again.
    EXPECT_EQ(fullscreen_requests_, c.requests) << c.name;
    EXPECT_EQ(Saved("tbx_launcher_fullscreen"), c.window_follows ? "false" : "true") << c.name;
    delete launcher_;
    launcher_ = nullptr;
  }
}

TEST_F(LauncherWindowDialogTest, LeavingFullscreenBringsTheWindowBackAndTrackingPausesMeanwhile) {
  follows_requests_ = true;
  SavedKeys(300, 200, 1000, 700, false);
  OpenWithWindow();
  Frames(2);
  Tap(rex::ui::key::F11);
  ASSERT_TRUE(fullscreen_);
  // Fullscreen covers the monitor; none of it is tracked or saved.
  MoveWindowTo({0, 0, 1920, 1080});
  // Twice the half-second wait, so the fullscreen rectangle would have been written if it were
  // tracked.
  Frames(60);
  EXPECT_EQ(Saved("tbx_launcher_x"), "");
  Tap(rex::ui::key::F11);
  ASSERT_FALSE(fullscreen_);
  // Enough for one frame that sees the window windowed and restores it, and one on which tracking
  // resumes.
  Frames(2);
  EXPECT_EQ(WindowRect(), (ScreenRect{300, 200, 1300, 900}));
  Frames(60);
  EXPECT_EQ(Saved("tbx_launcher_x"), "");  // back where it was saved: nothing new to write
}

// The order matters: leave, wait for the window to report it, place, and then enter again if
// wished. Placing a window that is still fullscreen would not set its normal rectangle.
TEST_F(LauncherWindowDialogTest, StartedInFullscreenLeavesItFirstThenPlacesTheWindowAndEntersTheWishedFullscreen) {
  struct Case {
    const char* name;
    bool wish;
    std::vector<bool> requests;
  } cases[] = {
      {"windowed last time", false, {false}},
      {"left in fullscreen last time", true, {false, true}},
  };
  for (const Case& c : cases) {
    MoveWindowTo({0, 0, 1280, 720});
    rex::cvar::SetFlagByName("tbx_launcher_fullscreen", c.wish ? "true" : "false");
    SavedKeys(300, 200, 1000, 700, false);
    fullscreen_ = true;
    // Requests are recorded but fullscreen_ stays as it is, so the test itself decides when the
    // window reports windowed.
    follows_requests_ = false;
    fullscreen_requests_.clear();
    OpenWithWindow();
    EXPECT_EQ(fullscreen_requests_, (std::vector<bool>{false})) << c.name;
    Frames(5);
    EXPECT_EQ(WindowRect(), (ScreenRect{0, 0, 1280, 720})) << c.name << ": placed only once windowed";
    fullscreen_ = false;  // the window reports windowed
    Frames(2);
    EXPECT_EQ(WindowRect(), (ScreenRect{300, 200, 1300, 900})) << c.name;
    EXPECT_EQ(fullscreen_requests_, c.requests) << c.name;
    delete launcher_;
    launcher_ = nullptr;
  }
  // This key is not in kKeys, so the fixture does not put it back.
  rex::cvar::SetFlagByName("tbx_launcher_fullscreen", "false");
}

TEST_F(LauncherWindowDialogTest, ClosingWritesAnUnsavedMoveAtOnce) {
  OpenWithWindow();
  Frame();
  MoveWindowTo({40, 30, 1320, 750});
  Frame();
  // Shows that the move was still unsaved before closing, so the values found afterwards come from
  // the final save.
  ASSERT_EQ(Saved("tbx_launcher_x"), "");
  Click(QuitButton());  // within a few frames, long before the half second
  ASSERT_FALSE(DialogOpen());
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(SavedPlacementKeys(), (StringList{"40", "30", "1280", "720", "false"}));
}

TEST_F(LauncherWindowDialogTest, WithoutAWindowNothingIsMovedCapturedOrSaved) {
  // A usable and maximized placement, so that any access to the window would show as a move or as
  // IsMaximized.
  SavedKeys(300, 200, 1000, 700, true);
  with_handle_ = false;
  OpenWithWindow();
  Frames(3);
  MoveWindowTo({40, 30, 1320, 750});
  Frames(40);
  Click(QuitButton());
  EXPECT_FALSE(DialogOpen());
  EXPECT_FALSE(target_->IsMaximized());
  EXPECT_EQ(Saved("tbx_launcher_x"), "");

  // A handle whose window is gone counts the same.
  with_handle_ = true;
  // The handle is given out, but the lookup now finds no window for it.
  target_ = nullptr;
  OpenWithWindow();
  Frames(40);
  Click(QuitButton());
  EXPECT_EQ(Saved("tbx_launcher_x"), "");
  target_ = window_.get();
}

TEST_F(LauncherWindowDialogTest, FailedWritesAreWarnedOnceAndNotRetriedForTheSamePlacement) {
  tbx::test::CapturedLog log;
  // A file cannot be opened for writing where a folder of that name exists, so both kinds of save
  // fail.
  std::filesystem::create_directories(SettingsFile());  // a folder where the file should be
  OpenWithWindow();
  Frame();
  Tap(rex::ui::key::F11);
  MoveWindowTo({40, 30, 1320, 750});
  Frames(120);
  Click(QuitButton());  // the final save has nothing new
  const std::vector<std::string> warnings = log.Texts(spdlog::level::warn);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Could not save the launcher fullscreen state"), 1);
  // Tracking counts a placement as saved when it asks for the write, whatever becomes of it. That
  // keeps a failing disk from causing a new attempt and a new warning every half second.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Could not save the launcher window placement"), 1);
}

}  // namespace

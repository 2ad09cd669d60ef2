// The application template in this process: headless, with the fake title.
#include "rexglue/rex_app.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_title.h"
#include "rex/cvar.h"
#include "rex/log_capture_sink.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"

namespace fs = std::filesystem;

namespace {

// The app object is made inside Run and the tests never hold it, so its hooks leave their results
// in these globals for the test to read once Run has returned. SetUp resets them, as the tests in
// one process share them.
std::vector<std::string> g_hooks;
std::vector<std::string> g_captured;  // the capture sink's lines at shutdown
int g_post_setups = 0;

// Picks what OnFinalizePaths does: hand the paths straight back, or hold the start and queue two
// resume calls.
enum class Mode { kStartAtOnce, kResumeTwice };
Mode g_mode = Mode::kStartAtOnce;
std::vector<std::pair<std::string, bool>> g_fullscreen_results;

class TestApp : public rex::ReXApp {
 public:
  explicit TestApp(rex::ui::WindowedAppContext& context)
      : rex::ReXApp(context, "tumbo_racers", "", fake_title::ImageInfo()) {}

 protected:
  void OnConfigurePaths(rex::PathConfig& paths) override {
    g_hooks.push_back("OnConfigurePaths");
    (void)paths;
  }
  void OnPostInitLogging() override { g_hooks.push_back("OnPostInitLogging"); }
  void OnPrePresentation(std::unique_ptr<rex::system::IGraphicsSystem>& graphics) override {
    (void)graphics;
    g_hooks.push_back("OnPrePresentation");
  }
  // Returned paths let the start go on at once, while nullopt leaves it waiting for `resume`. The
  // deferred lambdas capture `resume` and `paths` by copy, because they run after this call has
  // returned and its reference parameter may be gone.
  std::optional<rex::PathConfig> OnFinalizePaths(const rex::PathConfig& paths, rex::ResumeCallback resume) override {
    g_hooks.push_back("OnFinalizePaths");
    if (g_mode == Mode::kStartAtOnce) return paths;
    // PLAY pressed twice before the first start ran.
    for (int i = 0; i < 2; ++i) app_context().CallInUIThreadDeferred([resume, paths] { resume(paths); });
    return std::nullopt;
  }
  void OnSelectEntrypoint(std::string& entry) override {
    g_hooks.push_back("OnSelectEntrypoint");
    entry = "d:\\default.xex";
  }
  void OnPostLoadXex() override { g_hooks.push_back("OnPostLoadXex"); }
  void OnPostSetup() override {
    g_hooks.push_back("OnPostSetup");
    ++g_post_setups;
    // The values alternate between turning full screen on and off, so each result differs from the
    // one before. "True" right after "true" must read false, which shows that an unrecognised
    // value switches it off and is not just ignored. Ending with "false" leaves the flag off for
    // later tests.
    for (const char* value : {"true", "True", "1", "on", "yes", "false"}) {
      rex::cvar::SetFlagByName("fullscreen", value);
      // Read straight after the flag is set, so the change has to reach the window within
      // SetFlagByName.
      g_fullscreen_results.emplace_back(value, window()->IsFullscreen());
    }
  }
  void OnPreLaunchModule() override { g_hooks.push_back("OnPreLaunchModule"); }
  void OnModuleThreadCreated(rex::system::XThread&) override { g_hooks.push_back("OnModuleThreadCreated"); }
  void OnModuleExit(rex::system::XThread&) override { g_hooks.push_back("OnModuleExit"); }
  // Copies the log lines out while the app still exists. Nothing else fills g_captured, so the
  // failure tests also rely on a failed start reaching this hook.
  void OnShutdown() override {
    g_hooks.push_back("OnShutdown");
    if (log_capture_sink()) {
      for (const auto& entry : log_capture_sink()->Snapshot()) g_captured.push_back(entry.text);
    }
  }
};

class ReXAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("REX_HEADLESS", "1", 1);
    setenv("REX_NO_MESSAGE_BOX", "1", 1);
    g_hooks.clear();
    g_captured.clear();
    g_post_setups = 0;
    g_fullscreen_results.clear();
    g_mode = Mode::kStartAtOnce;
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the same folder, so it is emptied first in case an earlier run ended before TearDown.
    root_ = fs::temp_directory_path() / ("tbx_rex_app_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "game");
    fake_title::SetScript({3});
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the whole application in this process and returns its exit code. All strings are added
  // before any pointer is taken, since growing the vector could move them. The closing null is not
  // counted: one caller argument gives an argc of 4.
  int Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tests_rexglue");
    arguments.push_back("--log_file=" + (root_ / "app.log").string());
    arguments.push_back("--user_data_root=" + (root_ / "user").string());
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    return rex::RunApp(static_cast<int>(arguments.size()), argv.data(),
                       [](rex::ui::WindowedAppContext& context) { return std::make_unique<TestApp>(context); });
  }

  bool Captured(const std::string& text) const {
    for (const std::string& line : g_captured) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_;
};

TEST_F(ReXAppTest, HooksRunInOrderAndTheTitleEndEndsTheLoop) {
  fake_title::WriteGameFolder(root_ / "game");
  EXPECT_EQ(Run({"--game_data_root=" + (root_ / "game").string()}), 0);
  // Compared as a whole, so a missing, repeated or misplaced hook fails the test.
  const std::vector<std::string> expected = {"OnConfigurePaths", "OnPostInitLogging",  "OnPrePresentation",
                                             "OnFinalizePaths",  "OnSelectEntrypoint", "OnPostLoadXex",
                                             "OnPostSetup",      "OnPreLaunchModule",  "OnModuleThreadCreated",
                                             "OnModuleExit",     "OnShutdown"};
  EXPECT_EQ(g_hooks, expected);
  EXPECT_TRUE(Captured("Execution complete"));
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kEntryPoint), 1u);
  // Only "1", "yes" and "true" exactly turn full screen on.
  const std::vector<std::pair<std::string, bool>> fullscreen = {{"true", true}, {"True", false}, {"1", true},
                                                                {"on", false},  {"yes", true},   {"false", false}};
  EXPECT_EQ(g_fullscreen_results, fullscreen);
}

TEST_F(ReXAppTest, ResumeCalledTwiceStartsTheTitleOnce) {
  fake_title::WriteGameFolder(root_ / "game");
  // Has to come after SetUp, which puts the mode back to kStartAtOnce. Both resume calls are
  // queued before either runs, so the second arrives when the first has already been taken.
  g_mode = Mode::kResumeTwice;
  EXPECT_EQ(Run({"--game_data_root=" + (root_ / "game").string()}), 0);
  EXPECT_EQ(g_post_setups, 1);
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kEntryPoint), 1u);
}

struct FailureCase {
  const char* name;
  const char* game_root;  // below the test folder; null: not given
  bool write_game;
  bool broken_image;
  const char* text;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ReXAppFailureTest : public ReXAppTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReXAppFailureTest, ConstructionFailureEndsStartWithCodeOne) {
  const FailureCase& c = GetParam();
  fs::path game = root_ / "game";
  if (c.write_game) fake_title::WriteGameFolder(game);
  // Overwrites the good image written just above, so the entry file is found and the start fails
  // only when loading it.
  if (c.broken_image) std::ofstream(game / "default.xex", std::ios::trunc) << "not an image";
  std::vector<std::string> arguments;
  if (c.game_root) arguments.push_back("--game_data_root=" + (root_ / c.game_root).string());
  EXPECT_EQ(Run(arguments), 1);
  EXPECT_TRUE(Captured(c.text)) << c.text;
  // Shows that the start stopped before the setup hook.
  EXPECT_EQ(g_post_setups, 0);
}

// Each row gets one step further than the last: no root, a root that is not there, the empty
// folder from SetUp, then an entry file that does not load. The lambda makes the row name part of
// the test name, so names must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReXAppFailureTest,
    ::testing::Values(FailureCase{"RootNotGiven", nullptr, false, false, "--game_data_root was not provided."},
                      FailureCase{"RootMissing", "nowhere", false, false, "--game_data_root does not exist: "},
                      FailureCase{"EntryMissing", "game", false, false, "Entrypoint XEX not found: "},
                      FailureCase{"ImageBroken", "game", true, true, "Failed to load XEX (d:\\default.xex): C000007B"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The device prefix is dropped whichever it is, and backslashes become host separators:
// "d:\sub\a.xex" under "/g" gives "/g/sub/a.xex".
TEST(ReXAppPathTest, EntryPathsResolveBelowTheGameRoot) {
  EXPECT_EQ(rex::HostEntryPath("/g", "game:\\default.xex"), fs::path("/g/default.xex"));
  EXPECT_EQ(rex::HostEntryPath("/g", "d:\\sub\\a.xex"), fs::path("/g/sub/a.xex"));
}

}  // namespace

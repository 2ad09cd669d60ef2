// The program end to end under the X display: the fake title's program with a
// fake game folder and its own manifest, and the product program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_title.h"
#include "program_under_x.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/rexglue/program_folder.h"

namespace fs = std::filesystem;

namespace {

// Each test runs a copy of a built program as a child process in a folder of its own and then
// checks its exit code, console output and session log. SetUp writes the fake game and a manifest
// that matches it, and RunProgram adds the common arguments and environment, waits for the end and
// collects the results. During that wait a test may act on the child through a callback, which is
// how window titles are read and the window is closed. SessionLog reads just the first numbered
// log, so a test that runs the program repeatedly clears the logs folder between runs.
class ProgramGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    root_ = tbx::test::FreshProgramRoot("tbx_program");
    game_ = root_ / "game";
    fs::create_directories(game_);
    WriteManifestFor(fake_title::WriteGameFolder(game_));
  }
  void TearDown() override {
    // Goes even after a failure, so the checks put the log or the output into their messages.
    // root_ is empty when SetUp skipped.
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Takes size and digest from the file as it is now, so it has to be called again after the image
  // is changed.
  void WriteManifestFor(const fs::path& xex) {
    std::ofstream(root_ / "manifest.toml") << tbx::test::ManifestEntry("default_xex", tbx::test::ReadFileBytes(xex));
  }

  // A copy of the program in the test's own folder, with the shipped files beside
  // it, so that its logs folder is the test's.
  fs::path Program(const char* name) const { return tbx::test::CopyBuiltProgram(root_, name); }
  fs::path LogsFolder() const { return root_ / "bin" / "logs"; }

  struct Run {
    int exit_code = -1;
    bool timed_out = false;
    std::string output;
  };

  // Starts the program; `while_running` is called every 100 ms with the child's pid
  // until the child ends or the time is over.
  Run RunProgram(const fs::path& program, std::vector<std::string> arguments, std::vector<std::string> env,
                 std::chrono::seconds limit = std::chrono::seconds(60),
                 const std::function<void(pid_t)>& while_running = {}) {
    fs::path output = root_ / "output.txt";
    // The program's path must come first, as the child's argv[0]; the caller passes only the real
    // arguments.
    arguments.insert(arguments.begin(), program.string());
    arguments.push_back("--detailed_logging=true");
    env.push_back("TBX_GAME_MANIFEST=" + (root_ / "manifest.toml").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back(std::string("HOME=") + root_.string());
    const pid_t pid =
        tbx::test::SpawnProgram(arguments, tbx::test::ProgramEnvironment(std::move(env)), output.string());
    Run run;
    // The wrapper is needed because while_running may be empty, and calling an empty std::function
    // throws.
    const tbx::test::ProgramEnd end = tbx::test::WaitForProgram(pid, limit, [&] {
      if (while_running) while_running(pid);
    });
    run.exit_code = end.exit_code;
    run.timed_out = end.timed_out;
    // Read only after the wait, when the child has written all it will.
    run.output = tbx::test::ReadFileBytes(output);
    return run;
  }

  std::string SessionLog() const { return tbx::test::ReadFileBytes(LogsFolder() / "tumbo_racers_001.log"); }

  fs::path root_;
  fs::path game_;
};

// Opens its own display connection on each call and copies the names out before closing it.
// Without a display, or before the window is up, the list is empty, which callers take as "not
// yet".
std::vector<std::string> TitleWindowNames(pid_t pid) {
  std::vector<std::string> names;
  Display* display = tbx::test::OpenTestDisplay();
  if (display == nullptr) return names;
  std::vector<tbx::test::NamedWindow> found;
  tbx::test::FindWindows(display, DefaultRootWindow(display), "Tumbo Racers Recompiled", pid, found);
  for (const auto& w : found) names.push_back(w.name);
  XCloseDisplay(display);
  return names;
}

// Sends the close request to each window found. XCloseDisplay then syncs with the server, so the
// requests are delivered before this returns.
void CloseTitleWindow(pid_t pid) {
  Display* display = tbx::test::OpenTestDisplay();
  if (display == nullptr) return;
  std::vector<tbx::test::NamedWindow> found;
  tbx::test::FindWindows(display, DefaultRootWindow(display), "Tumbo Racers Recompiled", pid, found);
  for (const auto& w : found) tbx::test::SendWindowClose(display, w.window);
  XCloseDisplay(display);
}

TEST_F(ProgramGuiTest, FakeTitleRunsItsFramesAndEndsWithTheTitle) {
  std::vector<std::string> titles;
  Run run =
      RunProgram(Program("tumbo_racers_fake_title"), {"--game_data_root=" + game_.string(), "--tbx_skip_launcher=true"},
                 {"TBX_FAKE_TITLE_FRAMES=300"}, std::chrono::seconds(60), [&](pid_t pid) {
                   // The titles are gathered while the program runs, since the window is gone once
                   // RunProgram returns. The same title may be listed many times.
                   for (const std::string& name : TitleWindowNames(pid)) titles.push_back(name);
                 });
  ASSERT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;

  // The window title showed the measured frame rate once a second had passed.
  bool fps_shown = false;
  for (const std::string& t : titles) fps_shown |= t.rfind("Tumbo Racers Recompiled | FPS: ", 0) == 0;
  EXPECT_TRUE(fps_shown) << "titles seen: " << titles.size();

  std::string log = SessionLog();
  // The checks below that a text is absent would pass on an empty log, so the test stops here
  // without one.
  ASSERT_FALSE(log.empty()) << "no numbered session log in " << LogsFolder();
  EXPECT_NE(log.find("Tumbo Racers port 0.1.0"), std::string::npos);
  EXPECT_NE(log.find("Build: Release x86-64"), std::string::npos);
  EXPECT_NE(log.find("Game files: valid"), std::string::npos);
  EXPECT_NE(log.find("Scheduling: "), std::string::npos);
  // Startup diagnostics at the module launch.
  EXPECT_NE(log.find("Runtime configuration:"), std::string::npos) << log;
  EXPECT_NE(log.find("Launcher Display: Display mode="), std::string::npos);
  EXPECT_NE(log.find("Runtime game: title_id=5C3E91A4"), std::string::npos);
  EXPECT_NE(log.find("Execution complete: clean exit, uptime "), std::string::npos);
  // The plain end-of-title line goes to the console only.
  EXPECT_EQ(log.find("Execution complete\n"), std::string::npos);
  EXPECT_NE(run.output.find("Execution complete\n"), std::string::npos) << run.output;
  // The fake title's frames went through the VdSwap override to the kernel.
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

// Online play on, the lobby out of reach on loopback: with TBX_ONLINE_DEBUG=1
// the debug pump writes its status and the roster of the title's objects.
TEST_F(ProgramGuiTest, OnlineDebugLinesOnlyWithTheDebugSwitch) {
  // The second round differs only in the missing switch, so it shows that the lines depend on the
  // switch and not on online play.
  for (const bool debug : {true, false}) {
    std::vector<std::string> env = {"TBX_FAKE_TITLE_FRAMES=240", "TBX_LOBBY=ws://127.0.0.1:1/", "TBX_STUN=off"};
    if (debug) env.push_back("TBX_ONLINE_DEBUG=1");
    Run run = RunProgram(
        Program("tumbo_racers_fake_title"),
        {"--game_data_root=" + game_.string(), "--tbx_skip_launcher=true", "--tbx_online_enabled=true"}, env);
    ASSERT_FALSE(run.timed_out) << run.output;
    const std::string log = SessionLog();
    // The log has been read by now; removing it lets the next round write number 001 again.
    fs::remove_all(LogsFolder());
    const char* lines[] = {
        "[ONLINE-GAME] connection=",
        "[ONLINE-RACE] players=1 expected_humans=-1",
        "[ONLINE-RACE] slot=0 seat=-1 user=0 human=yes controller=0x",
        "[ONLINE-RACE] pawns=1",
        "[ONLINE-RACE] state=menu value=n/a clock=0.000",
        "[ONLINE-RACE] kart role=local id=0 pos=(0.0,0.0,0.0) rot=(0,0,0) ",
    };
    // One check for both rounds: with the switch on each line must be there, with it off each must
    // be missing.
    for (const char* line : lines) EXPECT_EQ(log.find(line) != std::string::npos, debug) << line << "\n" << log;
    if (!debug) continue;
    EXPECT_NE(log.find("[ONLINE-GAME] connection=1 room=none"), std::string::npos) << log;
    EXPECT_NE(log.find(" character=5 racing_ai=no role=local"), std::string::npos);
  }
}

TEST_F(ProgramGuiTest, ClosingTheWindowHardExitsWithCodeZero) {
  // Keeps the callback, which runs about every 100 ms, from sending the close more than once.
  bool closed = false;
  Run run =
      RunProgram(Program("tumbo_racers_fake_title"), {"--game_data_root=" + game_.string(), "--tbx_skip_launcher=true"},
                 {"TBX_FAKE_TITLE_FRAMES=1000000"}, std::chrono::seconds(60), [&](pid_t pid) {
                   if (closed) return;
                   if (!TitleWindowNames(pid).empty()) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(500));
                     CloseTitleWindow(pid);
                     closed = true;
                   }
                 });
  ASSERT_FALSE(run.timed_out) << run.output;
  EXPECT_TRUE(closed);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::string log = SessionLog();
  EXPECT_NE(log.find("Window closing, hard-exiting process."), std::string::npos) << log;
  // The hard exit must not also log the ending of a title that ran out by itself.
  EXPECT_EQ(log.find("clean exit"), std::string::npos);
}

// One way to fail at the start: what to change in the common setup, and the log text and exit code
// that must follow.
struct FailureRow {
  const char* name;
  std::vector<std::string> arguments;
  bool broken_xex;
  const char* log_text;
  int exit_code;
};

TEST_F(ProgramGuiTest, StartFailuresLogTheirTextAndExitCode) {
  // The row with the broken image has to stay last. It overwrites the game file and nothing
  // restores it, so a later row would fail on the image and not for its own reason.
  const FailureRow rows[] = {
      {"plugin not loadable",
       {"--gpu_plugin=nosuch"},
       false,
       "Failed to load GPU plugin 'nosuch'. See log for details.",
       1},
      {"plugin empty",
       {"--gpu_plugin="},
       false,
       "tumbo_racers.toml could not be applied (it is unreadable or contains an invalid value), so no graphics "
       "plugin was selected. Extract the whole game folder again.",
       1},
      {"image not loadable", {}, true, "Failed to load XEX (game:\\default.xex): C000007B", 1},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(LogsFolder());
    if (row.broken_xex) {
      std::ofstream(game_ / "default.xex", std::ios::binary | std::ios::trunc) << "not an image at all";
      // The manifest is made to match the broken bytes, so that the run gets as far as loading the
      // image and is not stopped by a wrong size or digest.
      WriteManifestFor(game_ / "default.xex");
    }
    std::vector<std::string> arguments = {"--game_data_root=" + game_.string(), "--tbx_skip_launcher=true"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    Run run = RunProgram(Program("tumbo_racers_fake_title"), arguments, {}, std::chrono::seconds(30));
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.exit_code, row.exit_code) << run.output;
    EXPECT_NE(SessionLog().find(row.log_text), std::string::npos) << SessionLog();
  }
}

TEST_F(ProgramGuiTest, ProductProgramWithoutTheTitleEndsCleanly) {
  Run run = RunProgram(Program("tumbo_racers"), {"--game_data_root=" + game_.string(), "--tbx_skip_launcher=true"}, {},
                       std::chrono::seconds(30));
  ASSERT_FALSE(run.timed_out) << run.output;
  // Unlike the failures in the table above, a build without the title ends with code 0, though the
  // log says that the module did not launch.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::string log = SessionLog();
  EXPECT_NE(log.find("Failed to launch module"), std::string::npos) << log;
  // Said to the player too (message boxes are off for tests, so it is logged).
  EXPECT_NE(log.find("The recompiled title is not part of this build."), std::string::npos) << log;
  EXPECT_EQ(log.find("Crash"), std::string::npos) << log;
}

// Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2, which gives 2. The part
// must not be empty, or the search would never move on.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(ProgramGuiTest, RelaunchStartsAChildThatSkipsTheLauncherAndKeepsTheLog) {
  // The launcher is not skipped by an argument here, unlike in the other tests. RunProgram waits
  // for the first process only, so its exit code says nothing about the child.
  Run run = RunProgram(Program("tumbo_racers_relaunch_probe"), {"--game_data_root=" + game_.string()},
                       {"TBX_FAKE_TITLE_FRAMES=30"}, std::chrono::seconds(60));
  ASSERT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The child runs on its own; wait for its clean end in the same log.
  std::string log;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    log = SessionLog();
    if (log.find("Execution complete: clean exit") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Nothing here holds the child's pid to wait on, so this leaves it a moment to finish after its
  // last awaited line, before TearDown removes the folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(log.find("Execution complete: clean exit"), std::string::npos) << log;
  // The log covers both processes: two start banners but one launcher mean that the child went
  // past it.
  EXPECT_EQ(CountOf(log, "Launcher shown"), 1u) << log;
  EXPECT_EQ(CountOf(log, "Restarted in a new window; hard-exiting this process."), 1u) << log;
  EXPECT_EQ(CountOf(log, "Tumbo Racers port 0.1.0"), 2u) << log;
  // Compares the first restart line with the last banner, so the child must have started after the
  // parent gave up. A missing restart line fails as well, since npos is the largest size_t.
  EXPECT_LT(log.find("Restarted in a new window"), log.rfind("Tumbo Racers port 0.1.0"));
  size_t logs = 0;
  for (const auto& entry : fs::directory_iterator(LogsFolder())) logs += entry.path().extension() == ".log";
  // A second file would mean that the child opened a new log and did not go on with its parent's.
  EXPECT_EQ(logs, 1u);
}

}  // namespace

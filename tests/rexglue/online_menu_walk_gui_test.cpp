// The online menus end to end in the fake title's program: its main thread walks
// the free-race menus to player select and presses X there, with online play on
// and the lobby out of reach on loopback. The menu tracker logs the setup, the
// menu driver the player-select screen, the invite shortcut and the picker that
// waits for the service.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_title.h"
#include "program_under_x.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/rexglue/program_folder.h"

namespace fs = std::filesystem;

namespace {

// The walk's lines, in the order they must come.
const char* const kWalkLines[] = {
    "[ONLINE-SETUP] free_race generation=1",
    "[ONLINE-SETUP] mode committed value=1",
    "[ONLINE-SETUP] difficulty committed value=2",
    "[ONLINE-SETUP] ready generation=1 game_type=3 mode=1 difficulty=2",
    "[ONLINE] character_select entered online_play=on",
    "[ONLINE] invite shortcut available remaining=3",
    "[ONLINE] invite picker waiting reason=service_not_ready",
};

class OnlineMenuWalkGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    root_ = tbx::test::FreshProgramRoot("tbx_menu_walk");
    game_ = root_ / "game";
    const std::string xex = tbx::test::ReadFileBytes(fake_title::WriteGameFolder(game_));
    std::ofstream(root_ / "manifest.toml") << tbx::test::ManifestEntry("default_xex", xex);
    tbx::test::CopyBuiltProgram(root_, "tumbo_racers_fake_title");
  }
  void TearDown() override {
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
  }

  struct Run {
    int exit_code = -1;
    std::string output;
    std::string log;
  };
  Run RunWalk(bool online) {
    fs::remove_all(root_ / "bin" / "logs");
    const fs::path output = root_ / "output.txt";
    const std::vector<std::string> arguments = {(root_ / "bin" / "tumbo_racers_fake_title").string(),
                                                "--game_data_root=" + game_.string(),
                                                "--tbx_skip_launcher=true",
                                                std::string("--tbx_online_enabled=") + (online ? "true" : "false"),
                                                "--tbx_frame_rate=60",
                                                "--detailed_logging=true"};
    // Two seconds of frames: the driver's frames see the walk's end long before.
    const std::vector<std::string> env = {"TBX_GAME_MANIFEST=" + (root_ / "manifest.toml").string(),
                                          "XDG_DATA_HOME=" + (root_ / "data").string(),
                                          "HOME=" + root_.string(),
                                          "TBX_LOBBY=ws://127.0.0.1:1/",
                                          "TBX_STUN=off",
                                          "TBX_UPNP=0",
                                          "TBX_FAKE_TITLE_MENU_WALK=1",
                                          "TBX_FAKE_TITLE_FRAMES=120"};
    const pid_t pid = tbx::test::SpawnProgram(arguments, tbx::test::ProgramEnvironment(env), output.string());
    Run run;
    run.exit_code = tbx::test::WaitForProgram(pid, std::chrono::seconds(60)).exit_code;
    run.output = tbx::test::ReadFileBytes(output);
    run.log = tbx::test::ReadFileBytes(root_ / "bin" / "logs" / "tumbo_racers_001.log");
    return run;
  }

  fs::path root_;
  fs::path game_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(OnlineMenuWalkGuiTest, WalkToPlayerSelectLogsSetupShortcutAndWaitingPicker) {
  const Run run = RunWalk(true);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  ASSERT_NE(run.output.find("fake_title menu_walk done"), std::string::npos) << run.output;
  size_t from = 0;
  for (const char* line : kWalkLines) {
    const size_t at = run.log.find(line, from);
    ASSERT_NE(at, std::string::npos) << "missing after the previous line: " << line << "\n" << run.log;
    from = at + 1;
  }
  // Player select stays on show: the screen is entered once and the X press is taken once.
  EXPECT_EQ(Count(run.log, "character_select entered"), 1u) << run.log;
  EXPECT_EQ(Count(run.log, "invite picker waiting"), 1u) << run.log;
}

TEST_F(OnlineMenuWalkGuiTest, WalkWithOnlinePlayOffLogsNothingOfTheMenus) {
  const Run run = RunWalk(false);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  ASSERT_NE(run.output.find("fake_title menu_walk done"), std::string::npos) << run.output;
  EXPECT_EQ(run.log.find("[ONLINE-SETUP]"), std::string::npos) << run.log;
  for (const char* line : kWalkLines) EXPECT_EQ(run.log.find(line), std::string::npos) << line;
}

}  // namespace

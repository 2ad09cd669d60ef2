// The race hooks end to end: the fake title's program signed in to a tbx-lobby
// started here, its online calls traced, its user services answered from the
// online identity, and one race reported to the lobby.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_title.h"
#include "program_under_x.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/rexglue/program_folder.h"

// Each test starts a lobby process on a free port, runs the fake title's program against it under
// the X display and judges the run by three texts: the program's console output, its session log
// and the lobby's log. SetUp builds the game folder, the manifest and the program copy, then
// starts the lobby, whose announced port RunTitle needs. RunTitle blocks until the program has
// ended, while the lobby lives on until TearDown, so its log can still grow after a run. Runs
// within one test share a home and a data folder.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The same text goes to the title through TBX_FAKE_TITLE_RACE and is looked for in the session
// log, so it must arrive there unchanged. NumHumanKarts=2 and the two zeros in IsBotArray agree
// with the players=2 expected from the lobby.
constexpr const char* kRace =
    "start TA-PistaVillo_Circuito0?CharArray=5-7-0-1?IsBotArray=0-0-1-1?PlayersArray=0-1-99-99?TeamData=0-0-0-0-"
    "?PrimaryControllerID=0?NumSelectedTrack=11?NumHumanKarts=2?TotalKarts=4?KartAIDiffculty=1?GameType0";

// tbx-lobby on 127.0.0.1, port 0, its log in a file; stopped with the object.
class Lobby {
 public:
  // Blocks until the lobby has printed its first line or closed its output, so the port is known
  // when the constructor returns. If the pipe or the spawn fails, or the line is not the expected
  // one, port_ stays 0 and SetUp fails the test.
  explicit Lobby(const fs::path& log) : log_(log) {
    std::vector<std::string> args = {std::string(TBX_BINARY_DIR) + "/bin/tbx-lobby", "--listen", "127.0.0.1:0", "--db",
                                     ":memory:"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write end: with it open, the read loop below would never see
    // the end of the output if the lobby died without printing a line.
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) port_ = std::stoi(line.substr(colon + 1));
  }
  ~Lobby() {
    // Without a started lobby pid_ is -1, which kill would take as every process it may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  std::string Log() const { return tbx::test::ReadFileBytes(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class OnlineGameHookGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    root_ = tbx::test::FreshProgramRoot("tbx_online_hooks");
    game_ = root_ / "game";
    const std::string bytes = tbx::test::ReadFileBytes(fake_title::WriteGameFolder(game_));
    std::ofstream(root_ / "manifest.toml") << tbx::test::ManifestEntry("default_xex", bytes);
    tbx::test::CopyBuiltProgram(root_, "tumbo_racers_fake_title");
    lobby_ = std::make_unique<Lobby>(root_ / "lobby.log");
    ASSERT_GT(lobby_->port(), 0);
  }
  void TearDown() override {
    // The lobby has to end before the folder holding its log is removed. A failed test keeps the
    // folder for a look at the logs, and root_ is still empty when SetUp skipped.
    lobby_.reset();
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
  }

  struct Run {
    int exit_code = -1;
    std::string output;
    std::string session_log;
  };
  Run RunTitle(std::vector<std::string> extra_env) {
    const fs::path output = root_ / "output.txt";
    // With the old logs gone, a second run in the same test writes number 001 again, the file read
    // below.
    fs::remove_all(root_ / "bin" / "logs");
    std::vector<std::string> arguments = {(root_ / "bin" / "tumbo_racers_fake_title").string(),
                                          "--game_data_root=" + game_.string(),
                                          "--tbx_skip_launcher=true",
                                          "--tbx_online_enabled=true",
                                          "--tbx_online_name=Ann",
                                          "--tbx_frame_rate=60",
                                          "--detailed_logging=true"};
    // 720 frames at 60 a second take about 12 seconds, well within the 90 that the wait below
    // allows.
    std::vector<std::string> env = {"TBX_GAME_MANIFEST=" + (root_ / "manifest.toml").string(),
                                    "XDG_DATA_HOME=" + (root_ / "data").string(),
                                    "HOME=" + root_.string(),
                                    "TBX_LOBBY=ws://127.0.0.1:" + std::to_string(lobby_->port()) + "/",
                                    "TBX_STUN=127.0.0.1:9",
                                    "TBX_ONLINE_LIVE_PROFILE=1",
                                    "TBX_FAKE_TITLE_FRAMES=720",
                                    "TBX_FAKE_TITLE_RACE_AT=240",
                                    std::string("TBX_FAKE_TITLE_RACE=") + kRace};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const pid_t pid = tbx::test::SpawnProgram(arguments, tbx::test::ProgramEnvironment(env), output.string());
    Run run;
    run.exit_code = tbx::test::WaitForProgram(pid, std::chrono::seconds(90)).exit_code;
    run.output = tbx::test::ReadFileBytes(output);
    run.session_log = tbx::test::ReadFileBytes(root_ / "bin" / "logs" / "tumbo_racers_001.log");
    return run;
  }
  // The lobby's log after the telemetry had its time (it reports on the UI thread).
  std::string LobbyLogWith(const std::string& part) {
    // Gives back the last text read whether or not it holds the part, so the caller still has to
    // check it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string log = lobby_->Log();
    while (log.find(part) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log = lobby_->Log();
    }
    return log;
  }

  fs::path root_;
  fs::path game_;
  std::unique_ptr<Lobby> lobby_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Empty when the output has no complete line of this form. The name may be blank, but the XUID
// needs exactly 16 digits with capital letters.
std::string XamLine(const std::string& output) {
  std::smatch m;
  static const std::regex line("fake_title xam signin_state=\\S+ name=\\S* xuid=0x[0-9A-F]{16} privilege=\\d+");
  return std::regex_search(output, m, line) ? m.str() : std::string();
}

TEST_F(OnlineGameHookGuiTest, TitleSeesTheOnlineIdentityAndItsRaceReachesTheLobby) {
  const Run run = RunTitle({});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::string& log = run.session_log;
  EXPECT_TRUE(Has(log,
                  "[ONLINE-XBOX] hooks linked: identity=4 xuid=2 xgi_session=9 xnet=3 live_virtuals=6 engine=2 "
                  "net_socket=3 race_url=1 crt_srand=1 screen_calls=1 input_state=1 live_profile_env=true "
                  "debug_env=false"))
      << log;
  for (int group = 0; group <= 6; ++group) {
    EXPECT_TRUE(Has(log, "[ONLINE-XBOX] fingerprint group=" + std::to_string(group) + " ok")) << group;
  }
  EXPECT_TRUE(Has(log, "[ONLINE-XBOX] api=XSessionCreate t_ms="));
  EXPECT_TRUE(Has(log, std::string("[ONLINE-RACE] url=") + kRace));
  EXPECT_TRUE(Has(run.output, "fake_title console ran=1")) << run.output;

  const std::string xam = XamLine(run.output);
  // Needed for the comparison at the end too: two missing lines would count as equal.
  ASSERT_FALSE(xam.empty()) << run.output;
  EXPECT_TRUE(Has(xam, "signin_state=2 name=Ann xuid=0x0009")) << xam;
  EXPECT_TRUE(Has(xam, "privilege=1")) << xam;

  const std::string lobby = LobbyLogWith("race.complete");
  EXPECT_TRUE(std::regex_search(lobby, std::regex("race\\.start player=\\S+ race=0 players=2"))) << lobby;
  EXPECT_TRUE(std::regex_search(lobby, std::regex("race\\.complete player=\\S+ race=0 duration_ms=3200"))) << lobby;

  // The same home gives the same identity, so the same XUID.
  const Run again = RunTitle({});
  EXPECT_EQ(XamLine(again.output), xam);
}

TEST_F(OnlineGameHookGuiTest, BrokenInputSiteTurnsGroupSixOffAndTheRaceIsNotReported) {
  const Run run = RunTitle({"TBX_FAKE_TITLE_BREAK_SITE=InputGetState"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::string& log = run.session_log;
  EXPECT_TRUE(Has(log, "[ONLINE-XBOX] fingerprint group=6 MISMATCH at InputGetState")) << log;
  for (int group = 0; group <= 5; ++group) {
    EXPECT_TRUE(Has(log, "[ONLINE-XBOX] fingerprint group=" + std::to_string(group) + " ok")) << group;
  }
  EXPECT_FALSE(Has(log, "[ONLINE-RACE] url="));
  EXPECT_TRUE(Has(run.output, "fake_title console ran=1")) << run.output;  // the title's own command ran
  EXPECT_TRUE(Has(XamLine(run.output), "signin_state=2 name=Ann")) << run.output;
  // A missing line cannot be waited for, and LobbyLogWith would spend its full five seconds here.
  // The half second gives a late report the chance to show up and fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(Has(lobby_->Log(), "race.start")) << lobby_->Log();
}

}  // namespace

// The product program under the X display with no game files: it opens the
// launcher on the Play page, and the window shows the header, the page list and
// PLAY.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_under_x.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using tbx::test::Rgb;
using tbx::test::WindowCapture;

bool Lit(Rgb c) { return c.r + c.g + c.b > 30; }

class LauncherProgramGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    root_ = fs::temp_directory_path() / ("tbx_launcher_program_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "game");
    fs::create_directories(root_ / "data");
    const fs::path built = fs::path(TBX_BINARY_DIR) / "bin";
    for (const char* file : {"tumbo_racers", "tumbo_racers.toml", "game_manifest.toml"}) {
      fs::copy_file(built / file, root_ / "bin" / file);
    }
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Start() {
    std::vector<std::string> arguments = {(root_ / "bin" / "tumbo_racers").string(),
                                          "--game_data_root=" + (root_ / "game").string(),
                                          "--detailed_logging=true", "--log_level=debug"};
    child_ = tbx::test::SpawnProgram(
        arguments,
        tbx::test::ProgramEnvironment({"XDG_DATA_HOME=" + (root_ / "data").string(), "HOME=" + root_.string()}),
        (root_ / "output.txt").string());
  }
  bool Running() const { return child_ > 0 && kill(child_, 0) == 0; }
  std::string SessionLog() const { return tbx::test::ReadFileBytes(root_ / "bin" / "logs" / "tumbo_racers_001.log"); }
  std::string Output() const { return tbx::test::ReadFileBytes(root_ / "output.txt"); }

  fs::path root_;
  pid_t child_ = -1;
};

TEST_F(LauncherProgramGuiTest, WithoutGameFilesTheLauncherOpensOnThePlayPage) {
  Start();
  Display* display = tbx::test::OpenTestDisplay();
  ASSERT_NE(display, nullptr);
  Window window = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window == 0 && std::chrono::steady_clock::now() < deadline && Running()) {
    window = tbx::test::FindViewableWindow(display, "Tumbo Racers Recompiled", child_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(window, 0u) << Output();
  // The launcher's frames take a moment (longer under the sanitizers); the log is
  // read once the program has ended.
  WindowCapture capture;
  const auto drawn_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    capture = tbx::test::CaptureWindowPixels(display, window);
  } while (std::chrono::steady_clock::now() < drawn_by && Running() &&
           (capture.width <= 320 || capture.Percent(0.0f, 0.0f, 1.0f, 1.0f, Lit) <= 95));
  // One more frame's time, so that the capture is not of a half-presented frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  capture = tbx::test::CaptureWindowPixels(display, window);
  tbx::test::SendWindowClose(display, window);
  XCloseDisplay(display);
  int status = 0;
  pid_t ended = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((ended = waitpid(child_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ended == child_) child_ = -1;
  const std::string log = SessionLog();
  ASSERT_GT(capture.width, 320);
  ASSERT_GT(capture.height, 240);

  EXPECT_NE(log.find("Launcher shown"), std::string::npos);
  EXPECT_NE(log.find("Game files: missing (default.xex)"), std::string::npos);
  const size_t line = log.find("Launcher first frame: page Play of 8; windows: ");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string windows = log.substr(line, log.find('\n', line) - line);
  for (const char* name : {"##qvx_launcher", "##sidebar", "##content", "##page_body"}) {
    EXPECT_NE(windows.find(name), std::string::npos) << name << " in " << windows;
  }

  // The header band's blue gradient across the top.
  const auto blue = [](Rgb c) { return c.b > c.r + 20 && c.b > 40; };
  EXPECT_GT(capture.Percent(0.0f, 0.0f, 1.0f, 0.08f, blue), 50);
  // The page list: text on the sidebar down the left side.
  const auto bright = [](Rgb c) { return c.r > 150 && c.g > 150 && c.b > 150; };
  EXPECT_GT(capture.Percent(0.0f, 0.2f, 0.2f, 0.7f, bright), 0);
  // The Play entry of the list is the selected one, in the accent colour.
  const auto accent = [](Rgb c) { return c.r > 200 && c.g > 150 && c.g < 220 && c.b < 90; };
  EXPECT_GT(capture.Percent(0.03f, 0.24f, 0.17f, 0.28f, accent), 50);
  // PLAY at the bottom right: without game files a muted button, lighter than the footer, with its label.
  const auto button = [](Rgb c) { return c.b > 90; };
  EXPECT_GT(capture.Percent(0.83f, 0.92f, 0.97f, 0.97f, button), 80);
  EXPECT_LT(capture.Percent(0.55f, 0.92f, 0.59f, 0.97f, button), 10);
  EXPECT_GT(capture.Percent(0.86f, 0.925f, 0.93f, 0.965f, bright), 3);
  // And nothing of the window is left blank.
  EXPECT_GT(capture.Percent(0.0f, 0.0f, 1.0f, 1.0f, Lit), 95);
}

}  // namespace

// The harness of the program tests: the display a child gets, X errors while
// windows come and go, and the private X server of a test that crashes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>

#include "program_under_x.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using tbx::test::PrivateDisplay;

std::vector<std::string> DisplayPairs(const std::vector<std::string>& env) {
  std::vector<std::string> pairs;
  for (const std::string& pair : env) {
    if (pair.rfind("DISPLAY=", 0) == 0) pairs.push_back(pair);
  }
  return pairs;
}

// Sets or unsets DISPLAY for one test and puts the old value back.
class DisplayVariable {
 public:
  DisplayVariable() {
    if (const char* value = std::getenv("DISPLAY")) saved_ = value, had_ = true;
  }
  ~DisplayVariable() { had_ ? (void)::setenv("DISPLAY", saved_.c_str(), 1) : (void)::unsetenv("DISPLAY"); }
  void Set(const char* value) { value ? (void)::setenv("DISPLAY", value, 1) : (void)::unsetenv("DISPLAY"); }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(ProgramEnvironmentTest, TheChildGetsOneDisplayAndNoneIsAFailureNotACrash) {
  DisplayVariable display;
  display.Set(":97");
  EXPECT_EQ(DisplayPairs(tbx::test::ProgramEnvironment({"A=1"})), std::vector<std::string>{"DISPLAY=:97"});
  EXPECT_EQ(DisplayPairs(tbx::test::ProgramEnvironment({"A=1"}, ":5")), std::vector<std::string>{"DISPLAY=:5"});
  // A test on a display of its own needs none from its runner.
  display.Set(nullptr);
  EXPECT_EQ(DisplayPairs(tbx::test::ProgramEnvironment({"A=1"}, ":5")), std::vector<std::string>{"DISPLAY=:5"});
  std::vector<std::string> env;
  EXPECT_NONFATAL_FAILURE(env = tbx::test::ProgramEnvironment({"A=1"}), "DISPLAY is not set");
  EXPECT_TRUE(DisplayPairs(env).empty());
  EXPECT_EQ(env.front(), "A=1");
}

// Whether `pid` is a live Xvfb (not a zombie, not another program under a reused id).
bool XvfbRuns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return stat.find("(Xvfb)") != std::string::npos && close != std::string::npos && close + 2 < stat.size() &&
         stat[close + 2] != 'Z';
}

class ProgramUnderXIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs /usr/bin/Xvfb";
  }
  tbx::test::TempFolder root_;
};

// The window search meets a window that another client has just destroyed
// (BadWindow from the name and the tree queries): a display opened through the
// harness passes over it, where Xlib's own handler would end the test binary.
TEST_F(ProgramUnderXIntegrationTest, AWindowThatGoesDuringTheSearchIsPassedOver) {
  PrivateDisplay server;
  std::string error;
  const std::string name = server.Start(root_.path(), false, error);
  ASSERT_FALSE(name.empty()) << error;
  Display* maker = tbx::test::OpenTestDisplay(name);
  ASSERT_NE(maker, nullptr);
  const Window gone = XCreateSimpleWindow(maker, DefaultRootWindow(maker), 0, 0, 10, 10, 0, 0, 0);
  XStoreName(maker, gone, "Tumbo Racers gone");
  XSync(maker, False);
  XDestroyWindow(maker, gone);
  XSync(maker, False);
  XCloseDisplay(maker);
  // In a child, with Xlib's default handler back as in a process where no other
  // test has opened a display yet.
  EXPECT_EXIT(
      {
        XSetErrorHandler(nullptr);
        Display* display = tbx::test::OpenTestDisplay(name);
        std::vector<tbx::test::NamedWindow> found;
        if (display != nullptr) {
          tbx::test::FindWindows(display, gone, "Tumbo Racers", 0, found);
          XSync(display, False);
        }
        std::_Exit(display != nullptr && found.empty() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// A test that crashes runs no destructor: its X server must still end with it.
// A plain child stands for the test (a death test's pipe, which the server
// would inherit, would keep the wait open for as long as the server runs).
TEST_F(ProgramUnderXIntegrationTest, ThePrivateServerEndsWithATestThatCrashes) {
  const fs::path started = root_ / "started.txt";
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    PrivateDisplay server;
    std::string error;
    const std::string name = server.Start(root_.path(), false, error);
    tbx::test::WriteFileBytes(started, name.empty() ? "" : std::to_string(server.server_pid()));
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(test, &status, 0), test);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::string text = tbx::test::ReadFileBytes(started);
  ASSERT_FALSE(text.empty()) << "the server did not start";
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  const bool ended = tbx::test::WaitFor(std::chrono::seconds(10), [&] { return !XvfbRuns(pid); });
  if (!ended) ::kill(pid, SIGTERM);
  EXPECT_TRUE(ended) << "Xvfb " << pid << " outlived the test that started it";
}

}  // namespace

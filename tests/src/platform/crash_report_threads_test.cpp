// Crash reports for faults that do not start on the main thread's own stack:
// a stack overflow on a worker thread, a signal sent by another process, and
// the log lines written just before the fault.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/crash_report.h"
#include "platform/platform.h"
#include "qvx/task.h"
#include "rex/cvar.h"
#include "rex/logging.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool HasLineEnding(const std::string& text, const std::string& ending) {
  return text.find(ending + "\n") != std::string::npos;
}

std::atomic<bool> g_stop_recursion{false};

[[gnu::noinline]] int Recurse(int depth) {
  volatile char pad[2048];
  pad[0] = static_cast<char>(depth);
  if (g_stop_recursion.load(std::memory_order_relaxed)) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

class CrashReportThreadsCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tbx_crash_threads_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    log_ = dir_ / "tumbo_racers_001.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Forks; the child enables reports for the log and runs `body`.
  template <typename Body>
  pid_t StartChild(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
      tbx::EnableCrashReports(log_.c_str());
      body();
      _exit(0);
    }
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  std::filesystem::path dir_;
  std::filesystem::path log_;
};

// The worker's stack is gone, so the handler runs only if the worker has an
// alternate stack of its own.
TEST_F(CrashReportThreadsCrashTest, StackOverflowOnATaskWorkerIsReported) {
  const int status = Wait(StartChild([] {
    qvx::Task task;
    task.Start("overflow", [](qvx::Task&) { return std::to_string(Recurse(0)); });
    for (;;) pause();
  }));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string text = ReadAll(log_);
  EXPECT_NE(text.find("CRASH REPORT"), std::string::npos) << text;
  EXPECT_TRUE(HasLineEnding(text, "Signal: 11"));
}

// kill -SEGV: no fault happened, so no access kind or address is made up;
// the report names who sent it.
TEST_F(CrashReportThreadsCrashTest, SignalFromAnotherProcessNamesTheSender) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = StartChild([&] {
    close(ready[0]);
    const char byte = 1;
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  });
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  const int status = Wait(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string text = ReadAll(log_);
  EXPECT_TRUE(HasLineEnding(text, "Signal: 11"));
  EXPECT_TRUE(
      HasLineEnding(text, "Sent by process " + std::to_string(getpid()) + " (user " + std::to_string(getuid()) + ")"))
      << text;
  EXPECT_EQ(text.find("Memory access: "), std::string::npos);
  EXPECT_EQ(text.find("Referenced address: "), std::string::npos);
  EXPECT_TRUE(HasLineEnding(text, "Exception parameters: 0"));
}

// Lines logged before the fault are in the file, ahead of the report.
TEST_F(CrashReportThreadsCrashTest, LinesLoggedJustBeforeTheCrashReachTheFile) {
  const std::filesystem::path log = log_;
  const int status = Wait(StartChild([log] {
    rex::InitLoggingEarly();
    const rex::LogCategoryId core = rex::RegisterLogCategory("core");
    rex::InitLogging(rex::BuildLogConfig(log.string(), "trace", {}));
    tbx::SetCrashFlushHook([] { rex::TryFlushLogFile(); });
    REX_LOG(core, info, "Launcher shown");
    REX_LOG(core, debug, "one detail below info");
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }));
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string text = ReadAll(log_);
  const std::size_t shown = text.find("Launcher shown");
  const std::size_t detail = text.find("one detail below info");
  const std::size_t report = text.find("CRASH REPORT");
  ASSERT_NE(report, std::string::npos) << text;
  EXPECT_LT(shown, report) << text;
  EXPECT_LT(detail, report) << text;
}

}  // namespace

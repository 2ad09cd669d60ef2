// Closing the launcher while an install runs: a worker that honours Cancel is
// waited for; one that does not cannot keep the process alive.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "launcher/launcher_dialog.h"
#include "qvx/task.h"

namespace {

using namespace std::chrono_literals;

TEST(InstallQuitIntegrationTest, CooperativeWorkerIsWaitedFor) {
  qvx::Task task;
  ASSERT_TRUE(task.Start("install", [](qvx::Task& t) {
    while (!t.cancel.load()) std::this_thread::sleep_for(1ms);
    return std::string("Install cancelled");
  }));
  tbx::StopInstallForQuit(task, 2000ms);
  EXPECT_NE(task.state.load(), qvx::Task::kRunning);
  EXPECT_EQ(task.TakeResult(nullptr), qvx::Task::kCancelled);
}

TEST(InstallQuitIntegrationTest, WorkerThatIgnoresCancelEndsTheProcessAfterTheWait) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    auto* task = new qvx::Task;  // never destroyed: its worker never ends
    task->Start("install", [](qvx::Task&) {
      std::this_thread::sleep_for(60s);
      return std::string();
    });
    tbx::StopInstallForQuit(*task, 300ms);
    _exit(3);  // not reached when the process was ended
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the process hung on the install worker";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

}  // namespace

/*
 * Checks a task that runs one job at a time on a worker thread while its owner polls for the end.
 * Start launches the job, the job reports through the task it is handed, and TakeResult hands over
 * the end state once and returns the task to idle. In these tests state 0 is idle, 1 running, 2
 * success, 3 failure and 4 cancelled. Atomic flags hold jobs open so that the running state can be
 * examined.
 */
#include "qvx/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls like the UI thread does until the job has ended.
int WaitForResult(qvx::Task& task, std::string* text) {
  // Gives up after 2000 waits of 5 ms, at least 10 seconds. The -1 is no end state, so a stuck job
  // fails the comparison instead of hanging the test.
  for (int i = 0; i < 2000; ++i) {
    if (int state = task.TakeResult(text)) return state;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

struct EmptyWhat : std::exception {
  const char* what() const noexcept override { return ""; }
};

struct EndCase {
  const char* name;
  qvx::Task::Job job;
  int state;
  const char* text;
};

// The text a job returns is its error: empty means success, anything else means failure with that
// text. An exception also ends as failure, with its message if it has one and "Unexpected error"
// if not. A job that holds no function counts as success.
TEST(TaskTest, EndStatesAndResultTexts) {
  const EndCase cases[] = {
      {"empty text", [](qvx::Task&) { return std::string(); }, 2, ""},
      {"failure text", [](qvx::Task&) { return std::string("Disk full."); }, 3, "Disk full."},
      {"runtime_error", [](qvx::Task&) -> std::string { throw std::runtime_error("boom"); }, 3, "boom"},
      {"integer", [](qvx::Task&) -> std::string { throw 7; }, 3, "Unexpected error"},
      {"exception without message", [](qvx::Task&) -> std::string { throw EmptyWhat(); }, 3, "Unexpected error"},
      {"empty job", qvx::Task::Job(), 2, ""},
  };
  // One task serves all cases, so each Start also shows that the previous result left it reusable.
  qvx::Task task;
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(task.Start("title", c.job));
    std::string text = "untouched";
    EXPECT_EQ(WaitForResult(task, &text), c.state);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(task.state.load(), 0);
    EXPECT_EQ(task.TakeResult(&text), 0);  // a second take finds nothing
  }
}

TEST(TaskTest, CancelWinsOverTheJobsText) {
  qvx::Task task;
  ASSERT_TRUE(task.Start("cancellable", [](qvx::Task& t) {
    while (!t.cancel) std::this_thread::sleep_for(1ms);
    // An empty text would normally mean success (2); the cancel flag turns the end into 4.
    return std::string();
  }));
  task.cancel = true;
  std::string text = "x";
  EXPECT_EQ(WaitForResult(task, &text), 4);
  EXPECT_EQ(text, "");
}

TEST(TaskTest, RunningTaskRefusesStartAndTakeResult) {
  qvx::Task task;
  std::atomic<bool> release{false};
  ASSERT_TRUE(task.Start("first", [&](qvx::Task& t) {
    // Progress is done divided by total, here 1 / 4 = 0.25.
    t.total = 4;
    t.done = 1;
    while (!release) std::this_thread::sleep_for(1ms);
    return std::string("first result");
  }));
  // A refused Start must leave the running job alone, so the title below is still "first".
  EXPECT_FALSE(task.Start("second", [](qvx::Task&) { return std::string("second"); }));
  EXPECT_EQ(task.Status(), "first");
  std::string text = "untouched";
  EXPECT_EQ(task.TakeResult(&text), 0);
  EXPECT_EQ(text, "untouched");
  while (task.total.load() != 4) std::this_thread::sleep_for(1ms);
  EXPECT_FLOAT_EQ(task.Progress(), 0.25f);
  release = true;
  EXPECT_EQ(WaitForResult(task, &text), 3);
  EXPECT_EQ(text, "first result");
}

TEST(TaskTest, ProgressUnknownAndStatusUpdates) {
  qvx::Task task;
  // Without a total there is no fraction to show, and Progress returns -1 both before a job and
  // during one.
  EXPECT_FLOAT_EQ(task.Progress(), -1.0f);
  std::atomic<bool> release{false};
  ASSERT_TRUE(task.Start("Copying", [&](qvx::Task& t) {
    t.SetStatus("Verifying");
    while (!release) std::this_thread::sleep_for(1ms);
    return std::string();
  }));
  EXPECT_FLOAT_EQ(task.Progress(), -1.0f);
  while (task.Status() != "Verifying") std::this_thread::sleep_for(1ms);
  release = true;
  // The text pointer may be null when only the end state matters.
  EXPECT_EQ(WaitForResult(task, nullptr), 2);
}

TEST(TaskTest, StartAfterUntakenResultRunsTheNewJob) {
  qvx::Task task;
  ASSERT_TRUE(task.Start("a", [](qvx::Task&) { return std::string("old"); }));
  while (task.state.load() == 1) std::this_thread::sleep_for(1ms);
  // Only a running job blocks Start. The untaken result is dropped: had "old" survived, the state
  // would be 3 and not 2.
  ASSERT_TRUE(task.Start("b", [](qvx::Task&) { return std::string(); }));
  std::string text = "x";
  EXPECT_EQ(WaitForResult(task, &text), 2);
  EXPECT_EQ(text, "");
}

TEST(TaskTest, DestructorWaitsForTheJobToSeeCancel) {
  std::atomic<bool> saw_cancel{false};
  {
    qvx::Task task;
    ASSERT_TRUE(task.Start("long", [&](qvx::Task& t) {
      while (!t.cancel) std::this_thread::sleep_for(1ms);
      // The pause leaves a gap between seeing cancel and setting the flag; a destructor that did
      // not wait would reach the check below too early.
      std::this_thread::sleep_for(20ms);
      saw_cancel = true;
      return std::string();
    }));
  }
  EXPECT_TRUE(saw_cancel);
}

TEST(TaskTest, WorkerThatCannotStartEndsAsFailed) {
  qvx::Task task;
  // A probe that returns false makes Start act as if no thread could be created. The earlier probe
  // is kept and put back before the task is used again.
  auto previous = qvx::SetTaskThreadStartProbe([] { return false; });
  bool ran = false;
  // Refused, and the caller is told so; the task says why.
  EXPECT_FALSE(task.Start("never", [&](qvx::Task&) {
    ran = true;
    return std::string();
  }));
  qvx::SetTaskThreadStartProbe(previous);
  // Unlike a refusal while a job runs, this one records a failure, so an owner that only polls
  // TakeResult still gets the reason.
  EXPECT_EQ(task.state.load(), qvx::Task::kFailed);
  std::string text;
  EXPECT_EQ(task.TakeResult(&text), 3);
  EXPECT_EQ(text, "Could not start the background task.");
  EXPECT_FALSE(ran);
  // The task is usable again afterwards.
  ASSERT_TRUE(task.Start("again", [](qvx::Task&) { return std::string(); }));
  EXPECT_EQ(WaitForResult(task, &text), 2);
}

}  // namespace

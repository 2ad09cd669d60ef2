/*
 * Runs one job at a time on a worker thread while another thread polls its state, status and
 * progress. Start launches Run, which turns the job's returned text or exception into the result;
 * TakeResult then joins the worker and makes the task idle again. text_mutex_ guards both strings,
 * but worker_ has no lock, so Start, TakeResult and destruction must not overlap.
 */
#include "qvx/task.h"

#include <exception>
#include <system_error>
#include <utility>

#include "rex/signal_stack.h"

namespace qvx {

namespace {

std::atomic<ThreadStartProbe> g_thread_start_probe{nullptr};

constexpr const char* kUnexpectedError = "Unexpected error";
constexpr const char* kThreadStartError = "Could not start the background task.";

}  // namespace

ThreadStartProbe SetTaskThreadStartProbe(ThreadStartProbe probe) { return g_thread_start_probe.exchange(probe); }

Task::~Task() {
  cancel = true;
  // Waits for the job to return, so a job that ignores cancel delays destruction.
  if (worker_.joinable()) worker_.join();
}

bool Task::Start(std::string title, Job job) {
  if (state.load() == kRunning) return false;
  // An ended worker stays joinable, and assigning a new thread over it would terminate the
  // process.
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    status_ = std::move(title);
    result_.clear();
  }
  cancel = false;
  done = 0;
  total = 0;
  // Set before the thread exists, or this store could overwrite a quick job's final state.
  state = kRunning;

  // A worker that cannot be created must not leave the task "running" for ever.
  bool can_start = true;
  if (ThreadStartProbe probe = g_thread_start_probe.load()) can_start = probe();
  if (can_start) {
    try {
      worker_ = std::thread([this, job = std::move(job)]() mutable { Run(std::move(job)); });
      return true;
    } catch (const std::system_error&) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    result_ = kThreadStartError;
  }
  state = cancel.load() ? kCancelled : kFailed;
  return false;
}

void Task::Run(Job job) {
  rex::EnsureSignalStack();
  std::string text;
  try {
    text = job ? job(*this) : std::string();
  } catch (const std::exception& e) {
    // An exception is a failure even when it carries no message.
    text = e.what();
    if (text.empty()) text = kUnexpectedError;
  } catch (...) {
    text = kUnexpectedError;
  }
  // An empty text means success, so an empty Job counts as done.
  const bool failed = !text.empty();
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    result_ = std::move(text);
  }
  // Stored after result_, which a poller may fetch once the state changes. Cancellation outranks
  // success and failure.
  state = cancel.load() ? kCancelled : (failed ? kFailed : kDone);
}

void Task::SetStatus(std::string text) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  status_ = std::move(text);
}

std::string Task::Status() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return status_;
}

float Task::Progress() const {
  const std::int64_t t = total.load();
  // Without a total the progress is unknown, told by -1; 3 of 4 gives 0.75.
  if (t < 1) return -1.0f;
  return static_cast<float>(static_cast<double>(done.load()) / static_cast<double>(t));
}

bool Task::WaitUntilEnded(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (state.load() == kRunning) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Task::State Task::TakeResult(std::string* result) {
  const auto ended = static_cast<State>(state.load());
  if (ended == kIdle || ended == kRunning) return kIdle;
  if (worker_.joinable()) worker_.join();
  if (result) {
    std::lock_guard<std::mutex> lock(text_mutex_);
    *result = result_;
  }
  // Each ending is reported once; a second call returns kIdle.
  state = kIdle;
  return ended;
}

}  // namespace qvx

#pragma once

// One long job (installation, update check, download) on a worker thread while
// the UI thread keeps drawing and polls the state, progress and status text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qvx {

class Task {
 public:
  enum State : std::int32_t {
    kIdle = 0,
    kRunning = 1,
    kDone = 2,
    kFailed = 3,
    kCancelled = 4,
  };

  using Job = std::function<std::string(Task&)>;

  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task(Task&&) = delete;
  Task& operator=(Task&&) = delete;
  ~Task();

  // False, changing nothing, while a job runs. An unread result of an ended
  // job is dropped. False too when the worker thread cannot be created: the
  // task has then ended as failed, with "Could not start the background task."
  // as its result.
  bool Start(std::string title, Job job);

  void SetStatus(std::string text);
  std::string Status() const;

  // done / total, or -1 while the total is unknown (below 1).
  float Progress() const;

  // The state the job ended in (kDone, kFailed or kCancelled) once it has
  // ended; kIdle while idle or running, leaving everything as it is.
  State TakeResult(std::string* result);

  // Waits at most `limit` for a running job to end; true when none runs (any
  // more). The worker is not joined: TakeResult or the destructor does that.
  bool WaitUntilEnded(std::chrono::milliseconds limit) const;

 private:
  void Run(Job job);

  std::thread worker_;

 public:
  std::atomic<std::int32_t> state{kIdle};
  std::atomic<bool> cancel{false};
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{0};

 private:
  mutable std::mutex text_mutex_;
  std::string status_;
  std::string result_;
};

// Test hook: when set, Start asks it before creating the worker thread and
// behaves as if the thread could not be created when it returns false.
using ThreadStartProbe = bool (*)();
ThreadStartProbe SetTaskThreadStartProbe(ThreadStartProbe probe);

}  // namespace qvx

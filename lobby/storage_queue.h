#pragma once
// Where the lobby's reads and writes of players and friends run. The service runs them on a storage
// thread of its own (StorageThread), in groups that share one commit, and hands each outcome back to the
// lobby thread; the lobby never waits for SQLite, and no lock on the storage is shared with it.
// InlineStorage runs each one at once, on the caller's thread: the lobby in a test's own process.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lobby/storage.h"

namespace tbx::lobby {

// What a storage step did: `kept` (read, or written for good), `in_batch` (written into the open batch:
// kept once the group's commit is), `failed` (Storage::last_error says why).
enum class Outcome { kept, in_batch, failed };

class StorageQueue {
 public:
  using Step = std::function<Outcome(Storage&)>;
  // On the lobby thread, in the order the steps were queued. kept false: the step failed, or its batch
  // was not committed (what it wrote is gone); `error` is SQLite's.
  using Done = std::function<void(bool kept, const std::string& error)>;

  virtual ~StorageQueue() = default;
  virtual void Queue(Step step, Done done) = 0;
};

class InlineStorage final : public StorageQueue {
 public:
  explicit InlineStorage(Storage& storage) : storage_(storage) {}
  void Queue(Step step, Done done) override;

 private:
  Storage& storage_;
};

class StorageThread final : public StorageQueue {
 public:
  // `post` runs a function on the lobby thread. Writes of players are batched when `batched`.
  StorageThread(Storage& storage, bool batched, std::function<void(std::function<void()>)> post);
  ~StorageThread();  // runs and commits what is queued, then stops
  StorageThread(const StorageThread&) = delete;
  StorageThread& operator=(const StorageThread&) = delete;

  void Queue(Step step, Done done) override;  // any thread

 private:
  struct Queued {
    Step step;
    Done done;
  };
  void Run();

  Storage& storage_;
  std::function<void(std::function<void()>)> post_;
  std::mutex mutex_;  // the queue only: never held while SQLite works
  std::condition_variable wake_;
  std::vector<Queued> queued_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tbx::lobby

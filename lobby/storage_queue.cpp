#include "lobby/storage_queue.h"

#include <memory>

namespace tbx::lobby {

void InlineStorage::Queue(Step step, Done done) {
  Outcome outcome = step(storage_);
  if (outcome == Outcome::in_batch && storage_.Commit() == Write::failed) outcome = Outcome::failed;
  done(outcome != Outcome::failed, outcome == Outcome::failed ? storage_.last_error() : std::string());
}

StorageThread::StorageThread(Storage& storage, bool batched, std::function<void(std::function<void()>)> post)
    : storage_(storage), post_(std::move(post)) {
  storage_.SetBatched(batched);
  thread_ = std::thread([this] { Run(); });
}

StorageThread::~StorageThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StorageThread::Queue(Step step, Done done) {
  bool idle;
  {
    std::lock_guard lock(mutex_);
    idle = queued_.empty();  // else the thread is at a group and takes this one after it, unwoken
    queued_.push_back({std::move(step), std::move(done)});
  }
  if (idle) wake_.notify_one();
}

// Whatever was queued while the last group ran makes the next group: its writes share one commit, and
// their answers go back together once it is done, so that nothing is answered before it is kept.
void StorageThread::Run() {
  std::vector<Queued> group;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !queued_.empty(); });
      if (queued_.empty()) break;  // stopping, and everything is done
      group.swap(queued_);
    }
    struct Result {
      Outcome outcome;
      std::string error;
    };
    auto results = std::make_shared<std::vector<Result>>();
    results->reserve(group.size());
    bool batch = false;
    for (auto& q : group) {
      Outcome outcome = q.step(storage_);
      batch |= outcome == Outcome::in_batch;
      results->push_back({outcome, outcome == Outcome::failed ? storage_.last_error() : std::string()});
    }
    if (batch && storage_.Commit() == Write::failed) {
      std::string error = storage_.last_error();
      for (auto& r : *results)
        if (r.outcome == Outcome::in_batch) r = {Outcome::failed, error};
    }
    auto dones = std::make_shared<std::vector<Done>>();
    dones->reserve(group.size());
    for (auto& q : group) dones->push_back(std::move(q.done));
    group.clear();
    post_([results, dones] {
      for (size_t i = 0; i < dones->size(); ++i) {
        const Result& r = (*results)[i];
        (*dones)[i](r.outcome != Outcome::failed, r.error);
      }
    });
  }
}

}  // namespace tbx::lobby

// The lobby's storage queue: a request that needs storage is answered once its step is done, its link's
// later texts wait behind it, and a hello whose write is not kept signs nobody in. The storage thread
// runs the steps in groups away from the thread that queues them, and answers them in order.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lobby/storage_queue.h"
#include "tests/lobby/database_file.h"
#include "tests/lobby/in_process_lobby.h"
#include "tests/lobby/lobby_harness.h"

namespace tbx::lobby::test {
namespace {

using Client = InProcessLobby::Client;

// Keeps the steps until the test runs them, as the storage thread would, and says how their group ended.
class HeldQueue : public StorageQueue {
 public:
  explicit HeldQueue(Storage& storage) : storage_(storage) {}
  void Queue(Step step, Done done) override { queued_.push_back({std::move(step), std::move(done)}); }
  size_t queued() const { return queued_.size(); }
  // Runs what is queued now; `committed` false: the group's commit failed, and every step with it.
  void RunAll(bool committed = true) {
    auto group = std::move(queued_);
    queued_.clear();
    for (auto& q : group) {
      bool kept = q.step(storage_) != Outcome::failed && committed;
      q.done(kept, kept ? "" : "disk I/O error");
    }
  }

 private:
  struct Queued {
    Step step;
    Done done;
  };
  Storage& storage_;
  std::vector<Queued> queued_;
};

Json Parsed(const std::string& text) { return Json::parse(text, nullptr, false); }

void Send(InProcessLobby& f, Client& c, const std::string& op, int64_t seq, const Json& body = Json::object()) {
  Json message = {{"op", op}, {"seq", seq}};
  for (auto it = body.begin(); it != body.end(); ++it) message[it.key()] = it.value();
  f.lobby().OnText(c.link, message.dump());
}

TEST(LobbyStorageQueueTest, ALinksLaterTextsWaitForItsStoredAnswer) {
  InProcessLobby f;
  Client& a = f.SignIn(1);
  HeldQueue queue(f.storage());
  f.lobby().SetStorageQueue(&queue);
  a.sink.texts.clear();
  Send(f, a, "friends.list", 10);
  f.lobby().OnText(a.link, "ping");
  Send(f, a, "room.host", 11, {{"capacity", 2}});  // needs no storage, yet comes after the list
  EXPECT_TRUE(a.sink.texts.empty());
  EXPECT_EQ(queue.queued(), 1u);
  queue.RunAll();
  ASSERT_EQ(a.sink.texts.size(), 3u);
  EXPECT_EQ(Parsed(a.sink.texts[0])["re"], 10);
  EXPECT_EQ(a.sink.texts[1], "pong");
  EXPECT_EQ(Parsed(a.sink.texts[2])["re"], 11);
  EXPECT_EQ(Parsed(a.sink.texts[2])["code"], "ok");
  f.lobby().SetStorageQueue(nullptr);
}

// A returning player's friend hears of it only once its hello is kept; a hello whose commit failed is
// answered busy and leaves the link signed out.
TEST(LobbyStorageQueueTest, AHelloSignsInOnlyOnceItsWriteIsKept) {
  for (bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "kept" : "commit failed");
    InProcessLobby f;
    Client& first = f.SignIn(1);
    Client& friend_ = f.SignIn(2);
    ASSERT_EQ(f.Request(first, "friends.add", {{"code", friend_.code}})["state"], "requested");
    ASSERT_EQ(f.Request(friend_, "friends.accept", {{"player", first.code}})["code"], "ok");
    f.Close(first);
    friend_.sink.texts.clear();

    HeldQueue queue(f.storage());
    f.lobby().SetStorageQueue(&queue);
    queue.RunAll();  // the friend.offline of the closed link
    f.Events(friend_, "friend.offline");
    Client& back = f.Open();
    Send(f, back, "hello", 1, HelloBody(InProcessLobby::CodeOf(1), InProcessLobby::TokenOf(1), "P1"));
    Send(f, back, "friends.list", 2);
    EXPECT_TRUE(back.sink.texts.empty()) << "answered before it was stored";
    queue.RunAll(committed);
    queue.RunAll();  // what the answer queued: the friend.status push, the list
    ASSERT_GE(back.sink.texts.size(), 2u);
    EXPECT_EQ(Parsed(back.sink.texts[0])["re"], 1);
    EXPECT_EQ(Parsed(back.sink.texts[0])["code"], committed ? "ok" : "busy");
    EXPECT_EQ(Parsed(back.sink.texts[1])["re"], 2);
    EXPECT_EQ(Parsed(back.sink.texts[1])["code"], committed ? "ok" : "unauthorized");
    EXPECT_EQ(f.Events(friend_, "friend.status").size(), committed ? 1u : 0u);
    EXPECT_EQ(f.Logged("storage failed op=hello: disk I/O error"), !committed);
    f.lobby().SetStorageQueue(nullptr);
  }
}

TEST(LobbyStorageQueueTest, ALinkGoneWhileItsRequestWaitsIsForgotten) {
  InProcessLobby f;
  Client& a = f.SignIn(1);
  Client& b = f.SignIn(2);
  HeldQueue queue(f.storage());
  f.lobby().SetStorageQueue(&queue);
  a.sink.texts.clear();
  Send(f, a, "friends.add", 5, {{"code", b.code}});
  f.lobby().OnText(a.link, "ping");
  f.Close(a);
  queue.RunAll();  // the write is made; its answer and the held ping go nowhere
  queue.RunAll();
  EXPECT_TRUE(a.sink.texts.empty());
  EXPECT_TRUE(f.TakeEvent(b, "friend.request")) << "the target still hears of the stored request";
  f.lobby().SetStorageQueue(nullptr);
  EXPECT_EQ(f.Request(b, "friends.requests")["incoming"].size(), 1u);
}

// The storage thread's outcomes, run where the test says (the lobby thread's part).
class Posted {
 public:
  void Post(std::function<void()> done) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(done));
    wake_.notify_all();
  }
  // Runs what was posted until `until` holds, or the wait is over; whether it held.
  template <class Until>
  bool RunUntil(Until until, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!until()) {
      std::vector<std::function<void()>> run;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return until();
        run.swap(posted_);
      }
      for (auto& done : run) done();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> posted_;
};

StorageQueue::Step SaveStep(int player) {
  return [player](Storage& s) {
    if (s.SavePlayer({InProcessLobby::CodeOf(player), "P" + std::to_string(player), "digest", 1}) == Write::failed)
      return Outcome::failed;
    return s.open_batch() ? Outcome::in_batch : Outcome::kept;
  };
}

TEST(LobbyStorageQueueTest, TheThreadAnswersEachStepInOrderOnceItsBatchIsKept) {
  DatabaseFile file("lobby-storage-queue-order");
  Storage storage;
  ASSERT_TRUE(storage.Open(file.path(), nullptr));
  Posted posted;
  std::vector<int> answered;
  {
    StorageThread thread(storage, true, [&](std::function<void()> done) { posted.Post(std::move(done)); });
    for (int player = 1; player <= 300; ++player)
      thread.Queue(SaveStep(player), [&, player](bool kept, const std::string& error) {
        EXPECT_TRUE(kept) << error;
        answered.push_back(player);
      });
    ASSERT_TRUE(posted.RunUntil([&] { return answered.size() == 300; }));
  }
  EXPECT_FALSE(storage.open_batch()) << "answered with the batch still open";
  for (int i = 0; i < 300; ++i) ASSERT_EQ(answered[i], i + 1);
  storage.Close();
  ASSERT_TRUE(storage.Open(file.path(), nullptr));
  std::optional<StoredPlayer> last;
  ASSERT_TRUE(storage.FindPlayer(InProcessLobby::CodeOf(300), &last));
  EXPECT_TRUE(last);
}

// Another process holds the database's write lock: the step waits in SQLite's busy handler on the storage
// thread, never on the thread that queues it, and fails only once the wait is over.
TEST(LobbyStorageQueueTimingTest, QueueingNeverWaitsForALockedDatabase) {
  struct Case {
    std::chrono::milliseconds held;
    bool kept;
  } cases[] = {{std::chrono::milliseconds(800), true}, {std::chrono::milliseconds(3000), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held.count()) + " ms");
    DatabaseFile file("lobby-storage-queue-locked");
    Storage storage;
    ASSERT_TRUE(storage.Open(file.path(), nullptr));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Posted posted;
    int answered = 0, kept = 0;
    std::string error;
    {
      StorageThread thread(storage, true, [&](std::function<void()> done) { posted.Post(std::move(done)); });
      auto start = std::chrono::steady_clock::now();
      for (int player = 1; player <= 20; ++player) {
        thread.Queue(SaveStep(player), [&](bool ok, const std::string& why) {
          ++answered;
          kept += ok;
          if (!ok) error = why;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600))
          << "queueing waited for the storage";
      std::this_thread::sleep_for(c.held - (std::chrono::steady_clock::now() - start));
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      ASSERT_TRUE(posted.RunUntil([&] { return answered == 20; }));
    }
    sqlite3_close(other);
    if (c.kept) {
      EXPECT_EQ(kept, 20);
    } else {
      EXPECT_LT(kept, 20);
      EXPECT_NE(error.find("locked"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace tbx::lobby::test

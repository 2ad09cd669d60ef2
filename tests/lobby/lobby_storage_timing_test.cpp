// The database file under steady writes: the write-ahead log starts over between the writer's
// transactions instead of growing until a copy that makes the writer wait, and answers stay prompt.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "lobby_harness.h"

namespace tbx::lobby::test {

// Every friend write is a commit of its own: friends.add, friends.accept and friends.remove over and
// over between pairs of players, for 10 s. The log is copied and started over from 2,000 frames (about
// 8 MiB at SQLite's default page); its file may exceed that by what is committed while the copy runs,
// and from 4,000 frames the writer copies whatever is left, so it never reaches the 16,000 frames (over
// 60 MiB) it once reached before a copy that blocked the writer.
TEST(LobbyStorageTimingTest, SteadyFriendWritesKeepTheLogBoundedAndAnswersPrompt) {
  constexpr uintmax_t kLogBound = 24u << 20;
  constexpr auto kMaxAnswer = std::chrono::milliseconds(50);
  constexpr int kPairs = 6;
  auto db = std::filesystem::temp_directory_path() / ("tbx-lobby-wal-" + std::to_string(getpid()) + ".sqlite");
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  {
    LobbyProcess lobby({"--db", db.string(), "--io-threads", "4", "--links-per-address", "64", "--hello-burst", "64",
                        "--op-rate", "100000", "--op-burst", "100000"});
    ASSERT_TRUE(lobby.running());
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < 2 * kPairs; ++i) {
      players.push_back(std::make_unique<Player>("Writer" + std::to_string(i)));
      ASSERT_TRUE(players.back()->Connect(lobby.port()));
      ASSERT_EQ(players.back()->Hello()["code"], "ok");
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> slowest_us{0}, writes{0}, failures{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kPairs; ++i) {
      writers.emplace_back([&, i] {
        Player& a = *players[2 * i];
        Player& b = *players[2 * i + 1];
        auto timed = [&](Player& p, const std::string& op, const Json& body, const char* want) {
          auto start = std::chrono::steady_clock::now();
          Json answer = p.Request(op, body);
          int64_t us =
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
          int64_t seen = slowest_us.load();
          while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
          }
          if (answer.value("code", "") == want)
            ++writes;
          else
            ++failures;
          p.link.Drain();  // the events of the other side's writes
        };
        while (!stop) {
          timed(a, "friends.add", {{"code", b.code}}, "ok");
          timed(b, "friends.accept", {{"player", a.code}}, "ok");
          timed(a, "friends.remove", {{"player", b.code}}, "ok");
        }
      });
    }
    uintmax_t largest_log = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      uintmax_t size = std::filesystem::file_size(db.string() + "-wal", ec);
      if (!ec) largest_log = std::max(largest_log, size);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(writes.load(), 3000) << "too few writes to fill the log";
    EXPECT_LT(largest_log, kLogBound) << writes.load() << " writes";
    EXPECT_LT(slowest_us.load(), std::chrono::duration_cast<std::chrono::microseconds>(kMaxAnswer).count())
        << writes.load() << " writes";
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
}

}  // namespace tbx::lobby::test

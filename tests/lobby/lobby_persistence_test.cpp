// What the service has answered stays in its database file when the process is killed: sign-ins are
// stored in batches, and their answers wait for the batch's commit.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lobby_harness.h"

namespace tbx::lobby::test {

// Kills the service right after it has answered and starts a second one on the same file, which
// must know the sign-ins, a changed name and a friendship.
TEST(LobbyPersistenceIntegrationTest, AnsweredWritesSurviveAKill) {
  auto db = std::filesystem::temp_directory_path() / ("tbx-lobby-kill-" + std::to_string(getpid()) + ".sqlite");
  // SQLite may keep -wal and -shm files beside the database, and a leftover set from a process
  // with the same pid would bring old rows into the test.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  constexpr int kPlayers = 24;
  std::vector<std::unique_ptr<Player>> players;
  {
    LobbyProcess lobby({"--db", db.string(), "--io-threads", "4", "--links-per-address", "64", "--hello-burst", "64"});
    ASSERT_TRUE(lobby.running());
    for (int i = 0; i < kPlayers; ++i) {
      players.push_back(std::make_unique<Player>("Player" + std::to_string(i)));
      ASSERT_TRUE(players.back()->Connect(lobby.port()));
    }
    // All at once, so that several go into one commit.
    std::vector<Json> answers(kPlayers);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector that is already at full size, so no lock
    // is needed.
    for (int i = 0; i < kPlayers; ++i) threads.emplace_back([&, i] { answers[i] = players[i]->Hello(); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kPlayers; ++i) ASSERT_EQ(answers[i]["code"], "ok") << i << " " << answers[i];
    ASSERT_NO_FATAL_FAILURE(MakeFriends(*players[0], *players[1]));
    Player renamed("Renamed", players[2]->token);  // a second link with another name stores the name
    ASSERT_TRUE(renamed.Connect(lobby.port()));
    ASSERT_EQ(renamed.Hello({{"presence", false}})["code"], "ok");
    // SIGKILL leaves no chance to flush or shut down, so only what was stored by the time of the
    // answers can be found again.
    lobby.Stop(SIGKILL);
  }
  LobbyProcess lobby({"--db", db.string(), "--links-per-address", "64", "--op-burst", "100"});
  ASSERT_TRUE(lobby.running());
  Player checker("Checker");
  ASSERT_TRUE(checker.Connect(lobby.port()));
  ASSERT_EQ(checker.Hello()["code"], "ok");
  for (int i = 0; i < kPlayers; ++i)
    EXPECT_EQ(checker.Request("friends.add", {{"code", players[i]->code}})["state"], "requested") << i;
  Json requests = checker.Request("friends.requests");
  bool renamed_seen = false;
  for (const auto& row : requests["outgoing"])
    renamed_seen |= row["player"] == players[2]->code && row["name"] == "Renamed";
  EXPECT_TRUE(renamed_seen) << requests;
  // The same token gives the same code, so this link is player 0 again. Checker's request to it is
  // still open, which leaves player 1 as the only friend.
  Player first("Player0", players[0]->token);
  ASSERT_TRUE(first.Connect(lobby.port()));
  ASSERT_EQ(first.Hello()["code"], "ok");
  Json list = first.Request("friends.list");
  ASSERT_EQ(list["friends"].size(), 1u) << list;
  EXPECT_EQ(list["friends"][0]["player"], players[1]->code);
  lobby.Stop();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
}

}  // namespace tbx::lobby::test

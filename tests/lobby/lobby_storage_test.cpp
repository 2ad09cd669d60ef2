// The lobby's database file: what a write call has returned is kept whatever happens to the process
// after it, and the write-ahead log is copied into the file while the service runs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "lobby/storage.h"
#include "tests/lobby/database_file.h"

namespace tbx::lobby {
namespace {

namespace fs = std::filesystem;

using test::DatabaseFile;

std::optional<StoredPlayer> Found(Storage& storage, const std::string& code) {
  std::optional<StoredPlayer> player;
  EXPECT_TRUE(storage.FindPlayer(code, &player)) << storage.last_error();
  return player;
}

bool Friends(Storage& storage, const std::string& a, const std::string& b) {
  bool friends = false;
  EXPECT_TRUE(storage.AreFriends(a, b, &friends)) << storage.last_error();
  return friends;
}

std::string Code(int i) {
  char code[16];
  std::snprintf(code, sizeof code, "A%03d-B%03d", i / 1000, i % 1000);
  return code;
}

// Rows in the players table of the database file alone, without its log; -1 while it cannot be read.
int PlayersInFileAlone(const std::string& path) {
  std::error_code ec;
  fs::copy_file(path, path + "-copy", fs::copy_options::overwrite_existing, ec);
  if (ec) return -1;
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2((path + "-copy").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM players", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      rows = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

// Rows in the players table as another connection sees them (what is committed).
int PlayersCommitted(const std::string& path) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM players", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      rows = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace

// Batched players are read back at once but kept only at Commit, or at the next write of another kind.
TEST(LobbyStorageTest, BatchedPlayersAreKeptAtCommit) {
  DatabaseFile file("lobby-batch");
  Storage storage;
  std::string error;
  ASSERT_TRUE(storage.Open(file.path(), &error)) << error;
  storage.SetBatched(true);
  ASSERT_EQ(storage.SavePlayer({Code(0), "First", "d0"}), Write::done);
  ASSERT_EQ(storage.SavePlayer({Code(1), "Second", "d1"}), Write::done);
  ASSERT_EQ(storage.SavePlayer({Code(1), "Renamed", "d1"}), Write::done);
  EXPECT_TRUE(storage.open_batch());
  EXPECT_EQ(Found(storage, Code(1))->name, "Renamed");
  EXPECT_EQ(PlayersCommitted(file.path()), 0);
  ASSERT_EQ(storage.Commit(), Write::done);
  EXPECT_FALSE(storage.open_batch());
  EXPECT_EQ(PlayersCommitted(file.path()), 2);
  EXPECT_EQ(storage.Commit(), Write::done);  // nothing open

  ASSERT_EQ(storage.SavePlayer({Code(2), "Third", "d2"}), Write::done);
  ASSERT_EQ(storage.AddRequest(Code(0), Code(2), 1), Write::done);  // commits the batch first
  EXPECT_FALSE(storage.open_batch());
  EXPECT_EQ(PlayersCommitted(file.path()), 3);
  ASSERT_EQ(storage.SavePlayer({Code(3), "Fourth", "d3"}), Write::done);
  storage.Close();  // an open batch is committed on close
  EXPECT_EQ(PlayersCommitted(file.path()), 4);
}

TEST(LobbyStorageTest, LogIsCopiedIntoTheFileWhileOpen) {
  DatabaseFile file("lobby-checkpoint");
  Storage storage;
  std::string error;
  ASSERT_TRUE(storage.Open(file.path(), &error)) << error;
  constexpr int kPlayers = 3000;  // a few thousand log frames, past the copy threshold
  for (int i = 0; i < kPlayers; ++i)
    ASSERT_EQ(storage.SavePlayer({Code(i), "Player", std::string(64, 'a')}), Write::done);
  int in_file = -1;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    in_file = PlayersInFileAlone(file.path());
    if (in_file == kPlayers) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(in_file, kPlayers);  // all of it once the writes pause
  // Writes and reads go on beside the copying, and everything is there after a reopen.
  ASSERT_EQ(storage.Befriend(Code(0), Code(1)), Write::done);
  storage.Close();
  EXPECT_FALSE(fs::exists(file.path() + "-wal"));  // the last close copies the rest and removes the log
  ASSERT_TRUE(storage.Open(file.path(), &error)) << error;
  EXPECT_EQ(PlayersInFileAlone(file.path()), kPlayers);
  EXPECT_TRUE(Friends(storage, Code(1), Code(0)));
  ASSERT_TRUE(Found(storage, Code(kPlayers - 1)));
}

// A file made before requests had a time and players a last sign-in gets both columns when opened; its
// players count as seen then, so that none is forgotten before it has had the whole time to come back.
TEST(LobbyStorageTest, OlderFilesGetTheNewColumnsWhenOpened) {
  DatabaseFile file("lobby-older");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.path().c_str(), &db), SQLITE_OK);
    const char* older =
        "CREATE TABLE players(code TEXT PRIMARY KEY, name TEXT NOT NULL, token_digest TEXT NOT NULL);"
        "CREATE TABLE friendships(a TEXT NOT NULL, b TEXT NOT NULL, PRIMARY KEY(a, b)) WITHOUT ROWID;"
        "CREATE TABLE friend_requests(sender TEXT NOT NULL, target TEXT NOT NULL, PRIMARY KEY(sender, target)) WITHOUT "
        "ROWID;"
        "INSERT INTO players VALUES('A000-B001', 'Old', 'd1'), ('A000-B002', 'Asked', 'd2');"
        "INSERT INTO friend_requests VALUES('A000-B001', 'A000-B002');";
    ASSERT_EQ(sqlite3_exec(db, older, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = unix_ms();
  Storage storage;
  std::string error;
  ASSERT_TRUE(storage.Open(file.path(), &error)) << error;
  int64_t after = unix_ms();
  auto old = Found(storage, "A000-B001");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->name, "Old");
  EXPECT_EQ(old->token_digest, "d1");
  EXPECT_GE(old->last_seen, before);
  EXPECT_LE(old->last_seen, after);
  std::vector<Named> incoming;
  ASSERT_TRUE(storage.IncomingOf("A000-B002", 10, &incoming));
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].name, "Old");
  ASSERT_EQ(storage.SavePlayer({"A000-B003", "New", "d3", 5}), Write::done);
  EXPECT_EQ(Found(storage, "A000-B003")->last_seen, 5);
  // Opened again, nothing is added twice and the times stay.
  storage.Close();
  ASSERT_TRUE(storage.Open(file.path(), &error)) << error;
  EXPECT_EQ(Found(storage, "A000-B001")->last_seen, old->last_seen);
  EXPECT_TRUE(storage.Verify(&error)) << error;
}

// A process killed at any moment keeps every write whose call had returned.
TEST(LobbyStorageCrashTest, ReturnedWritesSurviveAKill) {
  DatabaseFile file("lobby-kill");
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(acks[0]);
    Storage storage;
    if (!storage.Open(file.path(), nullptr)) _exit(2);
    for (int i = 0;; ++i) {
      bool ok = storage.SavePlayer({Code(i), "Player", std::string(64, 'a')}) == Write::done &&
                (i == 0 || storage.Befriend(Code(i - 1), Code(i)) == Write::done);
      if (!ok || write(acks[1], &i, sizeof i) != sizeof i) _exit(3);
    }
  }
  close(acks[1]);
  int last = -1;
  for (int i; last < 2500 && read(acks[0], &i, sizeof i) == sizeof i;) last = i;
  kill(child, SIGKILL);
  for (int i; read(acks[0], &i, sizeof i) == sizeof i;) last = i;  // acknowledged before the kill
  close(acks[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_GE(last, 2500);

  Storage storage;
  std::string error;
  ASSERT_TRUE(storage.Open(file.path(), &error)) << error;
  for (int i = 0; i <= last; ++i) {
    ASSERT_TRUE(Found(storage, Code(i))) << i << " of " << last;
    if (i > 0) {
      ASSERT_TRUE(Friends(storage, Code(i - 1), Code(i))) << i << " of " << last;
    }
  }
}

}  // namespace tbx::lobby

// A database file with a damaged page: what reads it is answered busy (or, for an event, skipped) with
// SQLite's error logged, never as if the rows were not there; and the service refuses such a file at start.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "lobby_harness.h"
#include "tests/lobby/database_file.h"
#include "tests/lobby/in_process_lobby.h"

namespace tbx::lobby::test {
namespace {

// Players 1 and 2 are friends in the file.
void StoreFriends(const std::string& path) {
  InProcessLobby before({}, path);
  auto& one = before.SignIn(1);
  auto& two = before.SignIn(2);
  ASSERT_EQ(before.Request(one, "friends.add", {{"code", InProcessLobby::CodeOf(2)}})["state"], "requested");
  ASSERT_EQ(before.Request(two, "friends.accept", {{"player", InProcessLobby::CodeOf(1)}})["code"], "ok");
}

TEST(LobbyStorageFaultTest, ReadsOfADamagedPageAreAnsweredBusy) {
  DatabaseFile file("lobby-damaged-friends");
  ASSERT_NO_FATAL_FAILURE(StoreFriends(file.path()));
  ASSERT_TRUE(DamagePages(file.path(), RootPage(file.path(), "friendships")));

  InProcessLobby f({}, file.path());
  auto& one = f.SignIn(1);
  EXPECT_EQ(one.hello["code"], "ok") << "the players table is whole";
  EXPECT_TRUE(f.Logged("storage failed op=friend.status")) << "the friends to tell could not be read";

  Json list = f.Request(one, "friends.list");
  EXPECT_EQ(list["code"], "busy") << list;
  EXPECT_FALSE(list.contains("friends"));
  EXPECT_TRUE(f.Logged("storage failed op=friends.list: "));
  EXPECT_EQ(f.Request(one, "friends.add", {{"code", InProcessLobby::CodeOf(2)}})["code"], "busy")
      << "the friendship that could not be read is not requested again";
  auto& two = f.SignIn(2);
  ASSERT_EQ(f.Request(two, "room.host", {{"capacity", 2}})["code"], "ok");
  EXPECT_EQ(f.Request(two, "invite.send", {{"player", InProcessLobby::CodeOf(1)}})["code"], "busy");
  EXPECT_EQ(f.Request(one, "friends.requests")["code"], "ok") << "the requests table is whole";
}

TEST(LobbyStorageFaultTest, EventsThatNeedADamagedRowAreSkipped) {
  DatabaseFile file("lobby-damaged-row");
  {
    InProcessLobby empty({}, file.path());  // the tables
  }
  int pages_before = PageCount(file.path());
  ASSERT_GT(pages_before, 0);
  {
    // Player 2, offline, asked player 1; its row is longer than a page, so that its end lies on pages of
    // its own, which are then damaged.
    Storage storage;
    ASSERT_TRUE(storage.Open(file.path(), nullptr));
    ASSERT_EQ(storage.SavePlayer({InProcessLobby::CodeOf(2), "Asker", std::string(20'000, 'd'), 1}), Write::done);
    ASSERT_EQ(storage.AddRequest(InProcessLobby::CodeOf(2), InProcessLobby::CodeOf(1), 1), Write::done);
  }
  int pages_after = PageCount(file.path());
  ASSERT_GT(pages_after, pages_before);
  ASSERT_TRUE(DamagePages(file.path(), pages_before + 1, pages_after - pages_before));

  InProcessLobby f({}, file.path());
  auto& one = f.SignIn(1);
  ASSERT_EQ(f.Request(one, "friends.accept", {{"player", InProcessLobby::CodeOf(2)}})["code"], "ok");
  EXPECT_TRUE(f.Events(one, "friend.added").empty()) << "not with a name made up in place of the stored one";
  EXPECT_TRUE(f.Logged("storage failed op=friend.added: "));
  EXPECT_EQ(f.Request(one, "friends.list")["code"], "busy");
}

TEST(LobbyStorageFaultIntegrationTest, DamagedFilesAreRefusedAtStart) {
  DatabaseFile friends("lobby-start-damaged-page"), garbage("lobby-start-garbage");
  ASSERT_NO_FATAL_FAILURE(StoreFriends(friends.path()));
  ASSERT_TRUE(DamagePages(friends.path(), RootPage(friends.path(), "friendships")));
  std::ofstream(garbage.path(), std::ios::binary) << std::string(8192, 'x');
  struct Case {
    std::string path, says;
  } cases[] = {
      {friends.path(), "tbx-lobby: database " + friends.path() + " is damaged (PRAGMA quick_check: "},
      {garbage.path(), "tbx-lobby: cannot prepare database " + garbage.path() + ": file is not a database"},
  };
  for (const auto& c : cases) {
    LobbyProcess lobby({"--db", c.path});
    EXPECT_FALSE(lobby.running()) << c.path;
    ASSERT_TRUE(WIFEXITED(lobby.exit_status())) << c.path << " " << lobby.exit_status();
    EXPECT_EQ(WEXITSTATUS(lobby.exit_status()), 1) << c.path;
    EXPECT_NE(lobby.Log().find(c.says), std::string::npos) << lobby.Log();
  }
}

}  // namespace
}  // namespace tbx::lobby::test

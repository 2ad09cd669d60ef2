// Players made and never seen again are forgotten by a daily walk, unless someone would miss them: a
// friend, an open request either way, or a link open now.

#include <gtest/gtest.h>

#include <chrono>

#include "qvx/sha256.h"
#include "tests/lobby/in_process_lobby.h"

namespace tbx::lobby::test {
namespace {

constexpr int64_t kDayMs = 86'400'000;

int64_t UnixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Options ForgetOptions(int days) {
  Options options;
  options.timers.forget_after_days = days;
  options.timers.idle_link_ms = 7 * kDayMs;  // the test's clock moves by days
  return options;
}

// A stored player last seen `days_ago`.
void Store(InProcessLobby& f, int index, int days_ago) {
  ASSERT_EQ(f.storage().SavePlayer({InProcessLobby::CodeOf(index), "P" + std::to_string(index),
                                    qvx::Sha256Hex(InProcessLobby::TokenOf(index)), UnixMsNow() - days_ago * kDayMs}),
            Write::done);
}

TEST(LobbyForgetTest, UnseenPlayersWithNobodyToMissThemAreForgottenDaily) {
  InProcessLobby f(ForgetOptions(30));
  Store(f, 1, 40);  // forgotten
  Store(f, 2, 40);  // friends, both kept
  Store(f, 3, 40);
  ASSERT_EQ(f.storage().Befriend(InProcessLobby::CodeOf(2), InProcessLobby::CodeOf(3)), Write::done);
  Store(f, 4, 40);  // a request between them: both kept
  Store(f, 5, 40);
  ASSERT_EQ(f.storage().AddRequest(InProcessLobby::CodeOf(4), InProcessLobby::CodeOf(5), 1), Write::done);
  Store(f, 6, 29);  // seen within the time
  // Online now, though the stored time says otherwise (a link open for longer than the time).
  f.SignIn(7);
  Store(f, 7, 40);
  // Comes back and goes: its sign-in is the time it was last seen.
  Store(f, 8, 40);
  auto& eight = f.SignIn(8);
  f.Close(eight);
  ASSERT_EQ(eight.hello["code"], "ok");

  f.lobby().Tick();
  EXPECT_FALSE(f.Stored(1));
  for (int kept : {2, 3, 4, 5, 6, 7, 8}) EXPECT_TRUE(f.Stored(kept)) << kept;
  EXPECT_TRUE(f.Logged("forgot 1 players not seen for 30 days"));

  // The next walk is a day later.
  Store(f, 9, 40);
  f.now = kDayMs / 2;
  f.lobby().Tick();
  EXPECT_TRUE(f.Stored(9));
  f.now = kDayMs;
  f.lobby().Tick();
  EXPECT_FALSE(f.Stored(9));
}

TEST(LobbyForgetTest, TheWalkGoesOnOverTicksToTheEnd) {
  InProcessLobby f(ForgetOptions(30));
  constexpr int kPlayers = 1'234;  // more than one tick reads
  for (int i = 1; i <= kPlayers; ++i) Store(f, i, i % 2 ? 40 : 1);
  for (int tick = 0; tick < 5; ++tick) f.lobby().Tick();
  for (int i = 1; i <= kPlayers; ++i) ASSERT_EQ(f.Stored(i).has_value(), i % 2 == 0) << i;
  EXPECT_TRUE(f.Logged("forgot 617 players not seen for 30 days"));
}

TEST(LobbyForgetTest, ZeroDaysKeepsEveryone) {
  InProcessLobby f(ForgetOptions(0));
  Store(f, 1, 10'000);
  f.lobby().Tick();
  f.now = 2 * kDayMs;
  f.lobby().Tick();
  EXPECT_TRUE(f.Stored(1));
}

}  // namespace
}  // namespace tbx::lobby::test

// Friends in the lobby itself: the cap on friends holds for both sides of a new friendship, and a
// player hears of only so many friend requests a minute, from one sender and from all.

#include <gtest/gtest.h>

#include "local_lobby.h"

namespace tbx::lobby::test {
namespace {

Options ManyPlayers() {
  Options options;
  options.limits.hello_burst = 1e6;
  options.limits.op_burst = 1e6;
  options.timers.idle_link_ms = 86'400'000;  // the test's clock moves by minutes
  return options;
}

void Befriend(LocalLobby& f, Link* a, int a_index, Link* b, int b_index) {
  ASSERT_EQ(f.Request(a, "friends.add", {{"code", LocalLobby::CodeOf(b_index)}})["state"], "requested");
  ASSERT_EQ(f.Request(b, "friends.accept", {{"player", LocalLobby::CodeOf(a_index)}})["code"], "ok");
}

size_t FriendsOf(LocalLobby& f, Link* link) { return f.Request(link, "friends.list")["friends"].size(); }

// Player 1 holds the most friends there may be; player 2 has none. Whichever of them asked first and
// whichever answers, with friends.accept or by asking back, the answer is "limit".
TEST(LobbyFriendsTest, TheCapHoldsForBothSides) {
  struct Case {
    bool full_asks;   // the full player asked first (else the other did)
    bool by_accept;   // the answer is friends.accept (else friends.add back)
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.full_asks ? "the full one asks" : "the full one is asked") +
                 (c.by_accept ? ", accepted" : ", asked back"));
    Options options = ManyPlayers();
    options.limits.max_friends = 2;
    LocalLobby f(options);
    Link* full = f.SignIn(1);
    Link* other = f.SignIn(2);
    ASSERT_NO_FATAL_FAILURE(Befriend(f, f.SignIn(3), 3, full, 1));
    ASSERT_NO_FATAL_FAILURE(Befriend(f, f.SignIn(4), 4, full, 1));
    f.Events(full, "friend.added");

    Link* asker = c.full_asks ? full : other;
    Link* answerer = c.full_asks ? other : full;
    int asker_index = c.full_asks ? 1 : 2, answerer_index = c.full_asks ? 2 : 1;
    ASSERT_EQ(f.Request(asker, "friends.add", {{"code", LocalLobby::CodeOf(answerer_index)}})["state"], "requested");
    Json answer = c.by_accept ? f.Request(answerer, "friends.accept", {{"player", LocalLobby::CodeOf(asker_index)}})
                              : f.Request(answerer, "friends.add", {{"code", LocalLobby::CodeOf(asker_index)}});
    EXPECT_EQ(answer["code"], "limit") << answer;
    EXPECT_EQ(FriendsOf(f, full), 2u);
    EXPECT_EQ(FriendsOf(f, other), 0u);
    EXPECT_TRUE(f.Events(full, "friend.added").empty());
    EXPECT_TRUE(f.Events(other, "friend.added").empty());
  }
}

TEST(LobbyFriendsTest, RequestEventsAreBoundedPerSenderAndPerTarget) {
  LocalLobby f(ManyPlayers());
  const std::string victim_code = LocalLobby::CodeOf(100);
  Link* victim = f.SignIn(100);
  Link* other_target = f.SignIn(101);
  Link* sender = f.SignIn(1);
  // One sender asking and withdrawing: three events, and withdrawing does not start the count again.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(f.Request(sender, "friends.add", {{"code", victim_code}})["state"], "requested");
    if (i < 4) {
      ASSERT_EQ(f.Request(sender, "friends.decline", {{"player", victim_code}})["code"], "ok");
    }
  }
  EXPECT_EQ(f.Events(victim, "friend.request").size(), 3u);
  Json requests = f.Request(victim, "friends.requests");
  ASSERT_EQ(requests["incoming"].size(), 1u) << "the request past the bound is kept all the same";
  EXPECT_EQ(requests["incoming"][0]["player"], LocalLobby::CodeOf(1));
  // Another target hears of the same sender: the bounds are per target.
  ASSERT_EQ(f.Request(sender, "friends.add", {{"code", LocalLobby::CodeOf(101)}})["state"], "requested");
  EXPECT_EQ(f.Events(other_target, "friend.request").size(), 1u);

  // Many senders, each once: twenty events a minute in all.
  for (int i = 2; i <= 30; ++i)
    ASSERT_EQ(f.Request(f.SignIn(i), "friends.add", {{"code", victim_code}})["state"], "requested") << i;
  EXPECT_EQ(f.Events(victim, "friend.request").size(), 17u);
  EXPECT_EQ(f.Request(victim, "friends.requests")["incoming"].size(), 30u);

  // A minute after the first events, new requests are announced again.
  f.now += 60'000;
  f.lobby->Tick();
  ASSERT_EQ(f.Request(f.SignIn(31), "friends.add", {{"code", victim_code}})["state"], "requested");
  ASSERT_EQ(f.Request(sender, "friends.decline", {{"player", victim_code}})["code"], "ok");
  ASSERT_EQ(f.Request(sender, "friends.add", {{"code", victim_code}})["state"], "requested");
  auto events = f.Events(victim, "friend.request");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["player"], LocalLobby::CodeOf(31));
  EXPECT_EQ(events[1]["player"], LocalLobby::CodeOf(1));
}

}  // namespace
}  // namespace tbx::lobby::test

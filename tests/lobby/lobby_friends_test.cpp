// Friends in the lobby itself: the cap on friends holds for both sides of a new friendship, and a
// player hears of only so many friend requests a minute, from one sender and from all.

#include <gtest/gtest.h>

#include "tests/lobby/in_process_lobby.h"

namespace tbx::lobby::test {
namespace {

using Client = InProcessLobby::Client;

Options ManyPlayers() {
  Options options = InProcessLobby::Unlimited();
  options.timers.idle_link_ms = 86'400'000;  // the test's clock moves by minutes
  return options;
}

void Befriend(InProcessLobby& f, Client& a, Client& b) {
  ASSERT_EQ(f.Request(a, "friends.add", {{"code", b.code}})["state"], "requested");
  ASSERT_EQ(f.Request(b, "friends.accept", {{"player", a.code}})["code"], "ok");
}

size_t FriendsOf(InProcessLobby& f, Client& client) { return f.Request(client, "friends.list")["friends"].size(); }

// Player 1 holds the most friends there may be; player 2 has none. Whichever of them asked first and
// whichever answers, with friends.accept or by asking back, the answer is "limit".
TEST(LobbyFriendsTest, TheCapHoldsForBothSides) {
  struct Case {
    bool full_asks;  // the full player asked first (else the other did)
    bool by_accept;  // the answer is friends.accept (else friends.add back)
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.full_asks ? "the full one asks" : "the full one is asked") +
                 (c.by_accept ? ", accepted" : ", asked back"));
    Options options = ManyPlayers();
    options.limits.max_friends = 2;
    InProcessLobby f(options);
    Client& full = f.SignIn(1);
    Client& other = f.SignIn(2);
    ASSERT_NO_FATAL_FAILURE(Befriend(f, f.SignIn(3), full));
    ASSERT_NO_FATAL_FAILURE(Befriend(f, f.SignIn(4), full));
    f.Events(full, "friend.added");

    Client& asker = c.full_asks ? full : other;
    Client& answerer = c.full_asks ? other : full;
    ASSERT_EQ(f.Request(asker, "friends.add", {{"code", answerer.code}})["state"], "requested");
    Json answer = c.by_accept ? f.Request(answerer, "friends.accept", {{"player", asker.code}})
                              : f.Request(answerer, "friends.add", {{"code", asker.code}});
    EXPECT_EQ(answer["code"], "limit") << answer;
    EXPECT_EQ(FriendsOf(f, full), 2u);
    EXPECT_EQ(FriendsOf(f, other), 0u);
    EXPECT_TRUE(f.Events(full, "friend.added").empty());
    EXPECT_TRUE(f.Events(other, "friend.added").empty());
  }
}

TEST(LobbyFriendsTest, RequestEventsAreBoundedPerSenderAndPerTarget) {
  InProcessLobby f(ManyPlayers());
  const std::string victim_code = InProcessLobby::CodeOf(100);
  Client& victim = f.SignIn(100);
  Client& other_target = f.SignIn(101);
  Client& sender = f.SignIn(1);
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
  EXPECT_EQ(requests["incoming"][0]["player"], InProcessLobby::CodeOf(1));
  // Another target hears of the same sender: the bounds are per target.
  ASSERT_EQ(f.Request(sender, "friends.add", {{"code", InProcessLobby::CodeOf(101)}})["state"], "requested");
  EXPECT_EQ(f.Events(other_target, "friend.request").size(), 1u);

  // Many senders, each once: twenty events a minute in all.
  for (int i = 2; i <= 30; ++i)
    ASSERT_EQ(f.Request(f.SignIn(i), "friends.add", {{"code", victim_code}})["state"], "requested") << i;
  EXPECT_EQ(f.Events(victim, "friend.request").size(), 17u);
  EXPECT_EQ(f.Request(victim, "friends.requests")["incoming"].size(), 30u);

  // A minute after the first events, new requests are announced again.
  f.now += 60'000;
  f.lobby().Tick();
  ASSERT_EQ(f.Request(f.SignIn(31), "friends.add", {{"code", victim_code}})["state"], "requested");
  ASSERT_EQ(f.Request(sender, "friends.decline", {{"player", victim_code}})["code"], "ok");
  ASSERT_EQ(f.Request(sender, "friends.add", {{"code", victim_code}})["state"], "requested");
  auto events = f.Events(victim, "friend.request");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["player"], InProcessLobby::CodeOf(31));
  EXPECT_EQ(events[1]["player"], InProcessLobby::CodeOf(1));
}

}  // namespace
}  // namespace tbx::lobby::test

// The relay forwards without the lobby's lock by routes the lobby keeps: these follow each seat change.
// Without --test-admin, as in service, so that frames take that path (test control records them under
// the lock).

#include <gtest/gtest.h>

#include "lobby_harness.h"

namespace tbx::lobby::test {
namespace {

bool IsRoomUpdate(const Json& j, const std::function<bool(const Json&)>& pred) {
  return j.value("ev", "") == "room.updated" && pred(j["room"]);
}

}  // namespace

TEST(LobbyRelayIntegrationTest, RoutesFollowTheSeatsWithoutTestControl) {
  LobbyProcess lobby({"--db", ":memory:", "--io-threads", "4", "--grace", "30"});
  ASSERT_TRUE(lobby.running());
  SeatedPair pair;
  ASSERT_NO_FATAL_FAILURE(SeatPair(lobby.port(), &pair));
  Player& host = *pair.host;
  const uint8_t guest_seat = static_cast<uint8_t>(pair.guest_seat);

  // Both ways, the token and seat byte rewritten for the receiver.
  ASSERT_TRUE(pair.guest->link.SendBinary(Frame(pair.guest_token, 1, 0, {1})));
  EXPECT_EQ(host.link.Binary(), Frame(pair.host_token, 1, guest_seat, {1}));
  ASSERT_TRUE(host.link.SendBinary(Frame(pair.host_token, 2, guest_seat, {2})));
  EXPECT_EQ(pair.guest->link.Binary(), Frame(pair.guest_token, 2, 0, {2}));
  // A guest's frame with the host's token, to its own seat, to another guest's seat or past the room is
  // dropped.
  for (const auto& bad : {Frame(pair.host_token, 3, 0, {3}), Frame(pair.guest_token, 3, guest_seat, {3}),
                          Frame(pair.guest_token, 3, 3, {3}), Frame(pair.guest_token, 3, 4, {3})})
    ASSERT_TRUE(pair.guest->link.SendBinary(bad));

  // The guest's link is lost: nothing goes to its seat until it resumes on a new link.
  pair.guest->link.Abort();
  ASSERT_TRUE(host.link.TakeJson([](const Json& j) {
    return IsRoomUpdate(j, [](const Json& r) { return r["seats"][1]["state"] == "reconnecting"; });
  }));
  ASSERT_TRUE(host.link.SendBinary(Frame(pair.host_token, 4, guest_seat, {4})));
  Player again("Guest", pair.guest->token);
  ASSERT_TRUE(again.Connect(lobby.port()));
  ASSERT_EQ(again.Hello()["code"], "ok");
  ASSERT_EQ(again.Request("match.resume", {{"room", pair.room}})["code"], "ok");
  ASSERT_TRUE(host.link.SendBinary(Frame(pair.host_token, 5, guest_seat, {5})));
  EXPECT_EQ(again.link.Binary(), Frame(pair.guest_token, 5, 0, {5}));  // not frame 4
  ASSERT_TRUE(again.link.SendBinary(Frame(pair.guest_token, 6, 0, {6})));
  EXPECT_EQ(host.link.Binary(), Frame(pair.host_token, 6, guest_seat, {6}));  // none of the bad ones before

  // The guest leaves: its seat gets a new token, and neither side's frames go anywhere.
  ASSERT_EQ(again.Request("room.leave", {{"room", pair.room}})["code"], "ok");
  ASSERT_TRUE(again.link.SendBinary(Frame(pair.guest_token, 7, 0, {7})));
  ASSERT_TRUE(host.link.SendBinary(Frame(pair.host_token, 8, guest_seat, {8})));
  EXPECT_FALSE(host.link.Binary(200ms));
  EXPECT_FALSE(again.link.Binary(0ms));

  // The host's room closes; its frames are dropped too, and the service still serves.
  ASSERT_EQ(host.Request("room.leave", {{"room", pair.room}})["code"], "ok");
  ASSERT_TRUE(host.link.SendBinary(Frame(pair.host_token, 9, guest_seat, {9})));
  EXPECT_FALSE(again.link.Binary(200ms));
  EXPECT_EQ(host.Request("friends.list")["code"], "ok");
}

// Refused frames are dropped on the reader's thread without the lobby's lock; past their allowance the
// link is ended from there.
TEST(LobbyRelayIntegrationTest, LinkThatKeepsSendingRefusedFramesIsEnded) {
  LobbyProcess lobby({"--db", ":memory:"});
  ASSERT_TRUE(lobby.running());
  Player flooder("Flooder"), bystander("Bystander");
  ASSERT_TRUE(flooder.Connect(lobby.port()));
  ASSERT_TRUE(bystander.Connect(lobby.port()));
  ASSERT_EQ(flooder.Hello()["code"], "ok");
  ASSERT_EQ(bystander.Hello()["code"], "ok");
  // In no room: every frame is refused. Sent well within the five seconds the burst allows.
  const auto frame = Frame(1, 1, 0, {1});
  for (int i = 0; i < 12'000 && !flooder.link.closed(); ++i) flooder.link.SendBinary(frame);
  EXPECT_FALSE(flooder.link.Take([](const Message&) { return false; }, 2s));
  EXPECT_TRUE(flooder.link.closed());
  EXPECT_TRUE(lobby.LogShows("keeps sending refused relay frames, dropped")) << lobby.Log();
  EXPECT_EQ(bystander.Request("friends.list")["code"], "ok");
}

}  // namespace tbx::lobby::test

// Two online services (the program's own client, over real lobby links)
// against tbx-lobby on loopback: sign-in, friends by code, invitation and
// seating.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lobby_harness.h"
#include "online/protocol/identity.h"
#include "online/online_service.h"

namespace tbx::lobby::test {
namespace {

using online::OnlineService;
using online::Snapshot;

// Builds a signed-in-ready client and drives two of them through one story in a single test
// process. MakeService gives each player its own token and so its own identity, while both share
// the lobby's address. Nothing advances by itself between the steps: the test issues a request on
// one service, then PumpUntil pumps both until the effect shows in a snapshot. The steps build on
// each other, since the friend codes come from sign-in, the invitation goes to a friend, and the
// seats follow from accepting it.
std::unique_ptr<OnlineService> MakeService(const std::string& address, const std::string& token,
                                           const std::string& name) {
  online::ServiceConfig config;
  config.lobby_address = address;
  config.image_id = "tbx-usa-0123abcd";
  config.version = "0.1.0";
  // The token is captured by value because the provider is moved into the service with the config
  // and outlives this function's parameters.
  config.identity_provider = [token] { return online::IdentityFromToken(token); };
  config.channel_factory = [](const std::string& a) { return online::OpenLobbyLink(a); };
  config.stun_servers = "off";
  config.run_inline = true;
  auto service = std::make_unique<OnlineService>(std::move(config));
  service->ApplySettings({true, name});
  return service;
}

// Pumps both services until the condition holds or 10 s passed.
bool PumpUntil(OnlineService& a, OnlineService& b, const std::function<bool()>& done) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    a.Pump(now);
    b.Pump(now);
    // The condition is tested only after both services were pumped, so even one that already holds
    // costs one round.
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(OnlineServiceLobbyIntegrationTest, FriendsInviteAndSeat) {
  LobbyProcess lobby({"--db", ":memory:"});
  ASSERT_TRUE(lobby.running());
  auto ann = MakeService(lobby.address(), RandomToken(), "Ann");
  auto bob = MakeService(lobby.address(), RandomToken(), "Bob");
  ASSERT_TRUE(PumpUntil(*ann, *bob,
                        [&] {
                          return ann->GetSnapshot().status == online::ServiceStatus::Online &&
                                 bob->GetSnapshot().status == online::ServiceStatus::Online;
                        }))
      << ann->GetSnapshot().status_text << " / " << bob->GetSnapshot().status_text;
  const std::string ann_code = ann->GetSnapshot().player_id;
  const std::string bob_code = bob->GetSnapshot().player_id;
  ASSERT_EQ(ann_code.size(), 9u);

  ASSERT_EQ(ann->AddFriend(bob_code), online::FriendRequestResult::Sent);
  // The wait also guards the next line, which indexes the first request and needs the list to be
  // non-empty.
  ASSERT_TRUE(PumpUntil(*ann, *bob, [&] { return !bob->GetSnapshot().incoming_requests.empty(); }));
  EXPECT_EQ(bob->GetSnapshot().incoming_requests[0].player, ann_code);
  bob->AcceptFriend(ann_code);
  // Both sides must list each other as online, not just Bob who accepted, because Ann's invitation
  // comes next.
  ASSERT_TRUE(PumpUntil(*ann, *bob, [&] {
    Snapshot a = ann->GetSnapshot(), b = bob->GetSnapshot();
    return a.friends.size() == 1 && a.friends[0].online && b.friends.size() == 1 && b.friends[0].online;
  }));

  ASSERT_TRUE(ann->InviteFriend(bob_code, std::vector<online::RoomRule>{{"laps", 3}}));
  ASSERT_TRUE(PumpUntil(*ann, *bob, [&] { return !bob->GetSnapshot().invites.empty(); }));
  ASSERT_TRUE(bob->AcceptInvite(bob->GetSnapshot().invites[0].id));
  ASSERT_TRUE(PumpUntil(*ann, *bob, [&] {
    Snapshot a = ann->GetSnapshot(), b = bob->GetSnapshot();
    // The room is tested before it is dereferenced, as a snapshot taken before seating has none.
    return a.room && b.room && a.room->players == 2 && b.own_seat == 1;
  }));
  Snapshot a = ann->GetSnapshot(), b = bob->GetSnapshot();
  EXPECT_EQ(a.own_seat, 0);
  EXPECT_EQ(a.room->room, b.room->room);
  // Fatal on purpose: the seat-by-seat checks below compare both players against Bob's copy of the
  // room.
  ASSERT_EQ(b.room->seats.size(), a.room->seats.size());
  EXPECT_EQ(b.room->seats[1].player, bob_code);
  EXPECT_EQ(b.room->seats[0].player, ann_code);
  EXPECT_EQ(b.last_notice.find("joined"), std::string::npos);  // the guest is told nothing about itself
}

}  // namespace
}  // namespace tbx::lobby::test

// The online menus end to end: two player programs in --menus mode (the
// runtime's service with the menu driver on a headless drawer) against
// tbx-lobby on loopback. The host sets up a free race and invites from its
// picker; the guest accepts in its prompt, follows the setup and the host's
// checked race; the host leaves from its leave menu and the guest goes back
// to its main menu.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lobby_harness.h"
#include "player_process.h"
#include "race/race_payload.h"
#include "race/travel_command.h"
#include "tests/fixtures/stun_responder.h"

namespace tbx::lobby::test {
namespace {

bool SignedIn(const Json& s) { return s["status"] == 2; }

bool HasFriendOnline(const Json& s, const std::string& code) {
  for (const Json& f : s["friends"]) {
    if (f["player"] == code && f["online"] == true) return true;
  }
  return false;
}

// Mode 1, track 4, AI difficulty 2, the host on seat 0 and the guest on seat 1,
// two bots: the host title's race start as it would hold it.
RacePayload HostRace() {
  RacePayload race;
  race.race = 1;
  race.mode = 1;
  race.track = 4;
  race.ai_difficulty = 2;
  race.humans = 2;
  race.karts = 4;
  race.characters = {3, 7, 0, 1};
  race.bots = 0b1100;
  race.seats = {0, 1, 0, 0};
  return race;
}

class OnlineMenusIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lobby_ = std::make_unique<LobbyProcess>(std::vector<std::string>{"--db", ":memory:"});
    ASSERT_TRUE(lobby_->running()) << lobby_->first_line();
    host_ = Start("Ann");
    guest_ = Start("Bob");
    ASSERT_TRUE(host_->running() && guest_->running());
  }
  void TearDown() override {
    if (HasFailure()) {
      if (host_) std::cerr << host_->LogText();
      if (guest_) std::cerr << guest_->LogText();
      if (lobby_) std::cerr << lobby_->Log();
    }
    host_.reset();
    guest_.reset();
  }
  std::unique_ptr<PlayerProcess> Start(const std::string& name) {
    return std::make_unique<PlayerProcess>(
        name, PlayerEnvironment(lobby_->address(), stun_a_.endpoint().port, stun_b_.endpoint().port), 0,
        std::vector<std::string>{"--menus"});
  }

  // Guest states until pred holds; the last one in *last.
  static bool WaitForState(PlayerProcess& p, const std::function<bool(const Json&)>& pred, Json* last,
                           std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      *last = p.Command("guest_state");
      if (pred(*last)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // A log line containing `part` within 5 s.
  static bool LoggedPart(PlayerProcess& p, const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      for (const std::string& line : p.Logs()) {
        if (line.find(part) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  static bool ModalOpen(const Json& s) { return s["modal_open"] == true; }

  tbx::test::StunResponder stun_a_{tbx::test::StunResponder::Mode::kNormal};
  tbx::test::StunResponder stun_b_{tbx::test::StunResponder::Mode::kNormal};
  std::unique_ptr<LobbyProcess> lobby_;
  std::unique_ptr<PlayerProcess> host_, guest_;
};

TEST_F(OnlineMenusIntegrationTest, GuestFollowsTheHostsSetupAndRaceAndGoesBackWhenTheHostLeaves) {
  PlayerProcess& host = *host_;
  PlayerProcess& guest = *guest_;
  Json h, g;
  ASSERT_TRUE(host.WaitFor(SignedIn, 10s, &h)) << h;
  ASSERT_TRUE(guest.WaitFor(SignedIn, 10s, &g)) << g;
  ASSERT_EQ(host.Command("add " + guest.code())["result"], 0);
  ASSERT_TRUE(guest.WaitFor([&](const Json& s) { return s["incoming"].size() == 1; }, 10s, &g)) << g;
  guest.Command("accept_friend " + host.code());
  ASSERT_TRUE(host.WaitFor([&](const Json& s) { return HasFriendOnline(s, guest.code()); }, 10s, &h)) << h;

  // The host sets up a free race, presses X on player select and invites from the picker.
  host.Command("walk");
  host.Command("press x");
  ASSERT_TRUE(WaitForState(host, ModalOpen, &h)) << h;
  host.Command("press enter");  // the first row: the guest
  ASSERT_TRUE(guest.WaitFor([](const Json& s) { return s["invites"].size() == 1; }, 10s, &g)) << g;

  // The guest's title shows its main menu: the prompt opens there and Enter accepts.
  guest.Command("main_menu");
  ASSERT_TRUE(WaitForState(guest, ModalOpen, &g)) << g;
  guest.Command("press enter");
  auto seated = [](const Json& s) { return s["room"].is_object() && s["room"]["players"] == 2; };
  ASSERT_TRUE(guest.WaitFor(seated, 10s, &g)) << g;
  ASSERT_TRUE(host.WaitFor(seated, 10s, &h)) << h;
  EXPECT_EQ(g["own_seat"], 1);

  // It follows the host's setup to the game-mode menu, then reaches player select.
  ASSERT_TRUE(WaitForState(
      guest, [](const Json& s) { return s["travel"]["kind"] == 1; }, &g))
      << g;
  EXPECT_EQ(g["travel"]["mode"], 1);
  EXPECT_EQ(g["travel"]["difficulty"], 2);
  EXPECT_EQ(g["travel"]["game_type"], 3);
  guest.Command("take_travel");
  guest.Command("show 3");

  // The host's title starts the race: held, checked, published, released once the room races.
  const std::string command = BuildRaceTravel(HostRace(), 0, 0);
  host.Command("hold " + command);
  bool released = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!released && std::chrono::steady_clock::now() < deadline) {
    h = host.Command("guest_state");
    released = h["held"]["release"] == 1;
    if (released) {
      EXPECT_EQ(h["room_state"], 2) << "released before the room raced: " << h;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(released) << h;
  EXPECT_EQ(h["held"]["command"], command);  // pads equal seats: released unchanged
  EXPECT_TRUE(LoggedPart(host, "[ONLINE-RACE] race canonical generation=1 " + command)) << host.LogText();
  EXPECT_EQ(h["slot_seats"][0], 0);  // kart slots 0 and 1 are the host's and the guest's
  EXPECT_EQ(h["slot_seats"][1], 1);
  EXPECT_EQ(h["main_menu_shown"], false);

  // The guest gets the host's checked race for its own seat.
  ASSERT_TRUE(WaitForState(
      guest, [](const Json& s) { return s["travel"]["kind"] == 3; }, &g))
      << g;
  EXPECT_EQ(g["travel"]["own_seat"], 1);
  EXPECT_EQ(g["travel"]["race"]["command"], command);
  guest.Command("take_travel");

  // The host leaves from its leave menu: the warning, "Resume" selected, then "Leave Multiplayer".
  host.Command("shortcut");
  ASSERT_TRUE(WaitForState(host, ModalOpen, &h)) << h;
  host.Command("press down");
  host.Command("press enter");
  ASSERT_TRUE(LoggedPart(host, "local_leave requested seat=0 source=host_menu")) << host.LogText();

  ASSERT_TRUE(WaitForState(
      guest, [](const Json& s) { return s["travel"]["kind"] == 2; }, &g))
      << g;
  EXPECT_TRUE(LoggedPart(guest, "[ONLINE-LIFECYCLE] host_left seat=0 action=return_to_menu")) << guest.LogText();
  EXPECT_NE(g["panel"].dump().find("Host left"), std::string::npos) << g;
}

}  // namespace
}  // namespace tbx::lobby::test

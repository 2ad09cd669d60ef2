// The launcher's Online page end to end: the launcher dialog's online service
// against tbx-lobby on loopback, with one player program as the other side,
// STUN from the test's responder and UPnP off. A friend request arrives as a
// card and is accepted, the friend is removed, a code typed in lower case with
// blanks reaches the other player, and a real connection test lets PLAY start
// the game.
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lobby_harness.h"
#include "online/lobby_link.h"
#include "player_process.h"
#include "tests/fixtures/online_service_access.h"
#include "tests/fixtures/stun_responder.h"
#include "tests/src/launcher/launcher_page_probe.h"

namespace tbx::test {
namespace {

using lobby::test::Json;
using lobby::test::LobbyProcess;
using lobby::test::PlayerProcess;
using namespace std::chrono_literals;

// Both sides run the same build of the game.
constexpr const char* kImage = "tbx-usa-0123abcd";

class OnlinePageIntegrationTest : public LauncherPageTest {
 protected:
  void SetUp() override {
    stun_ = std::make_unique<StunResponder>(StunResponder::Mode::kNormal);
    stun_servers_ = "127.0.0.1:" + std::to_string(stun_->endpoint().port);
    setenv("TBX_STUN", stun_servers_.c_str(), 1);
    setenv("TBX_UPNP", "0", 1);
    LauncherPageTest::SetUp();
    lobby_ = std::make_unique<LobbyProcess>(std::vector<std::string>{"--test-admin", "--db", ":memory:"});
    ASSERT_TRUE(lobby_->running()) << lobby_->first_line();

    online::OnlineService* service = online::GetOnlineRuntime();
    online::OnlineServiceTestAccess::Edit(*service, [&](online::OnlineServiceTestAccess::Records& s) {
      s.config.lobby_address = lobby_->address();
      s.config.channel_factory = [](const std::string& address) { return online::OpenLobbyLink(address); };
      s.config.connection_test = online::RunConnectionTest;
      s.config.stun_servers = stun_servers_;
      s.config.upnp_enabled = false;
      s.config.image_id = kImage;
      s.config.lan_addresses = {"127.0.0.1"};
      s.config.udp_ports = {lobby::test::FreeUdpPort()};
    });
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : online_.log->Lines()) std::cerr << "page: " << line << "\n";
      if (player_) std::cerr << player_->LogText();
      if (lobby_) std::cerr << lobby_->Log();
    }
    // Off again, so that nothing of this test's sign-in outlives it.
    online::GetOnlineRuntime()->ApplySettings({false, "Player"});
    player_.reset();
    LauncherPageTest::TearDown();
    lobby_.reset();
  }

  std::map<std::string, std::string> PlayerEnvironment() {
    return {{"TBX_LOBBY", lobby_->address()},
            {"TBX_STUN", stun_servers_},
            {"TBX_UPNP", "0"},
            {"TBX_ONLINE_PORT", std::to_string(lobby::test::FreeUdpPort())}};
  }

  // Launcher frames, a little apart, until `done` holds.
  bool FramesUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
      Frame();
    }
    return true;
  }
  online::Snapshot Snapshot() { return online::GetOnlineRuntime()->GetSnapshot(); }
  bool HasFriend(const online::Snapshot& s, const std::string& code) {
    for (const online::FriendInfo& f : s.friends) {
      if (f.player == code && f.online) return true;
    }
    return false;
  }

  std::unique_ptr<StunResponder> stun_;
  std::string stun_servers_;
  std::unique_ptr<LobbyProcess> lobby_;
  std::unique_ptr<PlayerProcess> player_;
};

TEST_F(OnlinePageIntegrationTest, FriendsAndTheConnectionTestAgainstTheLobby) {
  WriteReadyGame(game());
  settings_.Set("tbx_online_enabled", "true");
  settings_.Set("tbx_online_name", "Ann");
  Open();
  Frame();
  ShowPage("Online");
  ASSERT_TRUE(FramesUntil([&] { return Snapshot().status == online::ServiceStatus::Online; }))
      << Snapshot().status_text;
  const std::string own = Snapshot().player_id;
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(ShownText().find(own) != std::string::npos);

  player_ = std::make_unique<PlayerProcess>("Bob", PlayerEnvironment());
  ASSERT_TRUE(player_->running());
  ASSERT_TRUE(player_->WaitFor([](const Json& s) { return s["status"] == 2; }));
  const std::string bob = player_->code();

  // Bob's request becomes a card; Accept makes him a friend with his presence.
  ASSERT_EQ(player_->Command("add " + own)["result"], 0);
  ASSERT_TRUE(FramesUntil([&] { return !Snapshot().incoming_requests.empty(); }));
  std::string shown = ShownText();
  EXPECT_NE(shown.find("Bob"), std::string::npos);
  EXPECT_NE(shown.find("wants to be your friend"), std::string::npos);
  ASSERT_TRUE(ClickWidget({"request" + bob, "Accept"}));
  ASSERT_TRUE(FramesUntil([&] { return HasFriend(Snapshot(), bob); }));
  ASSERT_TRUE(FramesUntil([&] { return ShownText().find("Online \u00B7 Linux \u00B7 v0.1.0") != std::string::npos; }))
      << ShownText();
  EXPECT_EQ(ShownText().find("Version mismatch"), std::string::npos);
  ASSERT_TRUE(player_->WaitFor([&](const Json& s) { return s["friends"].size() == 1; }));

  // Remove drops him on both sides.
  ASSERT_TRUE(ClickWidget({"f" + bob, "Remove"}));
  ASSERT_TRUE(player_->WaitFor([](const Json& s) { return s["friends"].empty(); })) << player_->Snapshot();
  Frames(2);
  EXPECT_TRUE(Snapshot().friends.empty());
  EXPECT_EQ(ShownText().find("Online \u00B7 Linux"), std::string::npos);

  // His code typed in lower case with blanks reaches him as a request.
  std::string typed = " ";
  for (const char c : bob) typed += c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(ClickWidget({"##add_code"}));
  io().AddInputCharactersUTF8(typed.c_str());
  Frame();
  ASSERT_TRUE(ClickWidget({"Send request"}));
  ASSERT_TRUE(player_->WaitFor([&](const Json& s) { return s["incoming"].size() == 1 && s["incoming"][0] == own; }))
      << player_->Snapshot();

  // A real connection test completes and lets PLAY start the game.
  EXPECT_FALSE(launcher_->PlayCheck().ok);
  ASSERT_TRUE(ClickWidget({"Connection test", "Run test"}));
  ASSERT_TRUE(FramesUntil([&] { return settings_.Get("tbx_online_connection_test", "") == "udp 7101-7110"; }, 60s));
  EXPECT_EQ(SavedSetting("tbx_online_connection_test"), "udp 7101-7110");
  ASSERT_TRUE(Snapshot().test_report.has_value());
  EXPECT_NE(ShownText().find(Snapshot().test_report->summary), std::string::npos);
  EXPECT_TRUE(launcher_->PlayCheck().ok);
  launcher_->launcher().SelectPage(0);
  Frame();
  Click(PlayButton());
  ASSERT_TRUE(FramesUntil([&] { return starts_ == 1; }, 5s));
}

}  // namespace
}  // namespace tbx::test

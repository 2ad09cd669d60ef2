/*
 * Checks how the online runtime is set up: the pacing log line, the service config built from
 * environment variables, and the shared service instance. The config is built twice, so that
 * empty, set and missing variables can be compared. The last test asks about closing the window
 * before it fetches the service, and that order is the case it covers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "online/game_socket.h"
#include "online/runtime/online_runtime.h"
#include "pacing/online_pacing.h"
#include "tests/fixtures/scoped_env.h"

namespace tbx::online {
namespace {

TEST(OnlineRuntimeTest, PacingLineTable) {
  // A rate of 0 means unlimited. With several local instances the rate is capped at 60, so 144
  // becomes 60 while 30 stays.
  struct Row {
    bool active;
    int32_t rate;
    const char* line;
  } rows[] = {
      {true, 0, "[ONLINE-PACING] local_multi_instance=yes requested=unlimited effective=60"},
      {true, 60, "[ONLINE-PACING] local_multi_instance=yes requested=60 effective=60"},
      {true, 30, "[ONLINE-PACING] local_multi_instance=yes requested=30 effective=30"},
      {true, 144, "[ONLINE-PACING] local_multi_instance=yes requested=144 effective=60"},
      {false, 0, "[ONLINE-PACING] local_multi_instance=no requested=unlimited effective=unlimited"},
      {false, 144, "[ONLINE-PACING] local_multi_instance=no requested=144 effective=144"},
  };
  for (const Row& row : rows) EXPECT_EQ(PacingLogLine(row.active, row.rate), row.line);
}

TEST(OnlineRuntimeTest, MakeConfigReadsTheEnvironment) {
  // The image id comes from the manifest's digest of default.xex.
  std::filesystem::path manifest = std::filesystem::temp_directory_path() / "tbx_online_runtime_manifest.toml";
  {
    std::ofstream out(manifest);
    // The image id takes the first eight digits of the digest in lower case.
    out << "[default_xex]\nsize = 10\nsha256 = \"" << std::string(8, 'A') << std::string(56, '0') << "\"\n";
  }
  const test::ScopedEnv manifest_file("TBX_GAME_MANIFEST", manifest.string());
  // An empty value counts as not set. The optional lets the variable be replaced later in the
  // test.
  std::optional<test::ScopedEnv> lobby(std::in_place, "TBX_LOBBY", "");
  const test::ScopedEnv stun("TBX_STUN", "127.0.0.1:3478");
  const test::ScopedEnv upnp("TBX_UPNP", "0");
  // Reading stops at the "x", which leaves the single port 7200.
  const test::ScopedEnv port("TBX_ONLINE_PORT", "7200x");
  ServiceConfig config = MakeConfig();
  EXPECT_FALSE(config.lobby_address.empty());  // the built-in address stays
  EXPECT_EQ(config.stun_servers, "127.0.0.1:3478");
  EXPECT_FALSE(config.upnp_enabled);
  EXPECT_EQ(config.udp_ports, std::vector<uint16_t>{7200});
  EXPECT_EQ(config.platform, "Linux");
  EXPECT_EQ(config.image_id, "tbx-usa-aaaaaaaa");
  EXPECT_EQ(config.game_socket, &RuntimeGameSocket());
  EXPECT_TRUE(config.identity_provider && config.log_sink && config.channel_factory && config.connection_test);
  lobby.emplace("TBX_LOBBY", "ws://127.0.0.1:9");
  unsetenv("TBX_ONLINE_PORT");
  config = MakeConfig();
  EXPECT_EQ(config.lobby_address, "ws://127.0.0.1:9");
  // Without the variable the config falls back to ten ports.
  EXPECT_EQ(config.udp_ports.size(), 10u);
}

TEST(OnlineRuntimeTest, WindowCloseBeforeTheServiceExists) {
  EXPECT_FALSE(NotifyWindowClose());
  OnlineService* service = GetOnlineRuntime();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service, GetOnlineRuntime());
  EXPECT_FALSE(NotifyWindowClose());  // not in a room
  EXPECT_FALSE(LocalInstancePacingActive());
  double a = OnlineClockSeconds();
  double b = OnlineClockSeconds();
  // Two quick readings may be equal, so the clock must merely not go back.
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace tbx::online

// What the lobby refuses of a client beyond a single bad message: relay frames past their allowance,
// frames to a member that takes none, rooms past the share of one network, rule values outside int32
// and texts for other players that hold control characters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lobby/address_prefix.h"
#include "lobby/options.h"
#include "lobby_harness.h"
#include "tests/lobby/in_process_lobby.h"

namespace tbx::lobby::test {
namespace {

void SendFrame(InProcessLobby& f, InProcessLobby::Client& from, const std::vector<uint8_t>& frame) {
  f.lobby().OnBinary(from.link, frame.data(), frame.size());
}

}  // namespace

TEST(LobbyRelayAllowanceTest, RefusedFramesEndTheLinkPastTheirAllowance) {
  InProcessLobby f;
  // A burst of 5,000 refused frames is allowed; the next one ends the link.
  auto& burst = f.SignIn();
  for (int i = 0; i < 5000; ++i) SendFrame(f, burst, Frame(1, i, 0, {1}));
  EXPECT_EQ(burst.sink.closes, 0);
  SendFrame(f, burst, Frame(1, 5000, 0, {1}));
  EXPECT_EQ(burst.sink.closes, 1);
  EXPECT_TRUE(f.Logged("link " + std::to_string(burst.link->id) + " keeps sending refused relay frames, dropped"));

  // 1,000 a second go on for ever; at 2,000 a second the burst is spent after five seconds.
  auto& steady = f.SignIn();
  auto& fast = f.SignIn();
  int64_t fast_ended_ms = -1;
  for (int64_t ms = 1; ms <= 20'000; ++ms) {
    f.now = ms;
    SendFrame(f, steady, Frame(1, 0, 3, {1}));
    for (int i = 0; i < 2 && fast_ended_ms < 0; ++i) {
      SendFrame(f, fast, Frame(1, 0, 3, {1}));
      if (fast.sink.closes) fast_ended_ms = ms;
    }
  }
  EXPECT_EQ(steady.sink.closes, 0);
  EXPECT_NEAR(fast_ended_ms, 5'000, 50);
  EXPECT_EQ(fast.sink.closes, 1);
}

TEST(LobbyRelayAllowanceTest, AcceptedFramesAreNotCharged) {
  InProcessLobby f;
  InProcessLobby::Pair pair;
  ASSERT_NO_FATAL_FAILURE(f.SeatPair(&pair));
  for (uint32_t i = 0; i < 20'000; ++i) SendFrame(f, *pair.guest, Frame(pair.guest_token, i, 0, {1}));
  EXPECT_EQ(pair.host->sink.binaries.size(), 20'000u);
  // The whole allowance is left for refused ones: frames to the guest's own seat.
  const uint8_t own = static_cast<uint8_t>(pair.guest_seat);
  for (uint32_t i = 0; i < 5000; ++i) SendFrame(f, *pair.guest, Frame(pair.guest_token, i, own, {1}));
  EXPECT_EQ(pair.guest->sink.closes, 0);
  SendFrame(f, *pair.guest, Frame(pair.guest_token, 0, own, {1}));
  EXPECT_EQ(pair.guest->sink.closes, 1);
  EXPECT_EQ(pair.host->sink.binaries.size(), 20'000u);
}

TEST(LobbyRelayAllowanceTest, FramesReachOnlyMembersThatSignedInWithRelay) {
  InProcessLobby f;
  InProcessLobby::Pair pair;
  ASSERT_NO_FATAL_FAILURE(f.SeatPair(&pair, {{"relay", false}}));
  const uint8_t guest_seat = static_cast<uint8_t>(pair.guest_seat);
  SendFrame(f, *pair.host, Frame(pair.host_token, 1, guest_seat, {1}));
  EXPECT_TRUE(pair.guest->sink.binaries.empty()) << "the guest signed in with relay=false";
  // The host signed in with relay=true and takes the guest's frames.
  SendFrame(f, *pair.guest, Frame(pair.guest_token, 2, 0, {2}));
  ASSERT_EQ(pair.host->sink.binaries.size(), 1u);
  EXPECT_EQ(pair.host->sink.binaries[0], Frame(pair.host_token, 2, guest_seat, {2}));
}

TEST(LobbyRoomPrefixTest, RoomsHostedFromOneNetworkAreCapped) {
  Options options = InProcessLobby::Unlimited();
  options.limits.rooms_per_prefix = 2;
  InProcessLobby f(options);
  struct Case {
    const char* address;
    const char* code;
  };
  const Case cases[] = {
      {"192.0.2.1", "ok"},
      {"192.0.2.200", "ok"},
      {"192.0.2.7", "limit"},  // a third address of 192.0.2.0/24
      {"192.0.3.1", "ok"},
      {"2001:db8:1:2::1", "ok"},
      {"2001:db8:1:2:ffff::9", "ok"},
      {"2001:db8:1:2:abcd::1", "limit"},  // a third of 2001:db8:1:2::/64
      {"2001:db8:1:3::1", "ok"},
  };
  std::vector<InProcessLobby::Client*> hosts;
  for (const Case& c : cases) {
    hosts.push_back(&f.SignIn(c.address));
    EXPECT_EQ(f.Request(*hosts.back(), "room.host")["code"], std::string(c.code)) << c.address;
  }
  // A room that closes gives its place back.
  Json first = f.Request(*hosts[0], "room.host");  // the open room, sent again
  ASSERT_EQ(first["code"], "ok");
  ASSERT_EQ(f.Request(*hosts[0], "room.leave", {{"room", first["room"]["room"]}})["code"], "ok");
  EXPECT_EQ(f.Request(*hosts[2], "room.host")["code"], "ok");
  EXPECT_EQ(f.Request(*hosts[0], "room.host")["code"], "limit");
}

TEST(LobbyRoomPrefixTest, NetworksOfAddressesAndTheOption) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"10.1.2.3", "10.1.2.0/24"},
      {"::ffff:192.0.2.77", "192.0.2.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, prefix] : cases) EXPECT_EQ(AddressPrefix(address), prefix) << address;

  std::string error;
  const char* plain[] = {"tbx-lobby"};
  auto defaults = ParseOptions(1, plain, &error, nullptr);
  ASSERT_TRUE(defaults) << error;
  EXPECT_EQ(defaults->limits.rooms_per_prefix, 250);
  const char* given[] = {"tbx-lobby", "--rooms-per-prefix", "7"};
  auto set = ParseOptions(3, given, &error, nullptr);
  ASSERT_TRUE(set) << error;
  EXPECT_EQ(set->limits.rooms_per_prefix, 7);
  const char* zero[] = {"tbx-lobby", "--rooms-per-prefix", "0"};
  EXPECT_FALSE(ParseOptions(3, zero, &error, nullptr));
}

TEST(LobbyClientTextTest, RuleValuesOutsideInt32AreRefused) {
  InProcessLobby f;
  auto& host = f.SignIn();
  struct Case {
    Json value;
    bool taken;
  };
  const Case cases[] = {
      {3, true},
      {INT32_MAX, true},
      {INT32_MIN, true},
      {int64_t(INT32_MAX) + 1, false},
      {int64_t(INT32_MIN) - 1, false},
      {UINT64_MAX, false},                            // was kept as -1
      {UINT64_MAX - (uint64_t(1) << 31) + 1, false},  // 2^64 - 2^31, was kept as INT32_MIN
      {1.5, false},
  };
  Json hosted = f.Request(host, "room.host", {{"rules", {{"laps", 3}}}});
  ASSERT_EQ(hosted["code"], "ok");
  const std::string room = hosted["room"]["room"];
  for (const Case& c : cases) {
    Json update = f.Request(host, "room.update", {{"room", room}, {"rules", {{"laps", c.value}}}});
    EXPECT_EQ(update["code"], std::string(c.taken ? "ok" : "bad_request")) << c.value;
    if (c.taken) {
      EXPECT_EQ(update["room"]["rules"]["laps"], c.value);
    }
  }
  auto& other = f.SignIn();
  EXPECT_EQ(f.Request(other, "room.host", {{"rules", {{"laps", UINT64_MAX}}}})["code"], "bad_request");
}

TEST(LobbyClientTextTest, TextsForOtherPlayersWithControlCharactersAreRefused) {
  InProcessLobby f;
  InProcessLobby::Pair pair;
  ASSERT_NO_FATAL_FAILURE(f.SeatPair(&pair));
  auto& host = *pair.host;
  auto endpoint = [&](const Json& fields) {
    Json body = {{"room", pair.room}, {"port", 7101}};
    for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
    return f.Request(host, "match.endpoint", body)["code"];
  };
  auto rule = [&](const std::string& name) {
    return f.Request(host, "room.update", {{"room", pair.room}, {"rules", {{name, 1}}}})["code"];
  };
  const std::vector<std::string> refused = {
      "\x07",         "\x1b[2J", "\n", std::string(1, '\0'), "\x7f",
      "\xc2\x85",      // NEL (C1)
      "\xe2\x80\xae",  // RIGHT-TO-LEFT OVERRIDE
      "\xe2\x80\xaa",  // LEFT-TO-RIGHT EMBEDDING
      "\xe2\x81\xa6",  // LEFT-TO-RIGHT ISOLATE
      "\xe2\x81\xa9",  // POP DIRECTIONAL ISOLATE
      "\xe2\x80\x8f",  // RIGHT-TO-LEFT MARK
      "\xd8\x9c",      // ARABIC LETTER MARK
  };
  for (const std::string& c : refused) {
    const std::string text = "10.0.0.1" + c;
    SCOPED_TRACE(Json(text).dump());
    EXPECT_EQ(rule(text), "bad_request");
    EXPECT_EQ(endpoint({{"lan", {"10.0.0.2", text}}}), "bad_request");
    EXPECT_EQ(endpoint({{"public_ip", text}, {"public_port", 7101}}), "bad_request");
    EXPECT_EQ(endpoint({{"candidates", {{{"ip", text}, {"port", 7101}, {"kind", "host"}}}}}), "bad_request");
    EXPECT_EQ(endpoint({{"candidates", {{{"ip", "10.0.0.2"}, {"port", 7101}, {"kind", text}}}}}), "bad_request");
  }
  EXPECT_TRUE(f.TakeEvent(*pair.guest, "match.peer") == std::nullopt) << "a refused endpoint was announced";

  // Other texts pass as they stand, non-ASCII ones too (U+2022 sits beside the overrides).
  const std::string bullet = "\xe2\x80\xa2", accented = "\xc3\xa9";
  EXPECT_EQ(rule("laps" + accented), "ok");
  EXPECT_EQ(endpoint({{"lan", {"10.0.0.2", "fe80::1%eth0"}},
                      {"public_ip", "203.0.113.5"},
                      {"public_port", 7101},
                      {"candidates", {{{"ip", "10.0.0.2"}, {"port", 7101}, {"kind", "host" + bullet}}}}}),
            "ok");
  auto peer = f.TakeEvent(*pair.guest, "match.peer");
  ASSERT_TRUE(peer);
  EXPECT_EQ((*peer)["lan"], Json({"10.0.0.2", "fe80::1%eth0"}));
  EXPECT_EQ((*peer)["candidates"][0]["kind"], "host" + bullet);
}

}  // namespace tbx::lobby::test

// A bounded run of random texts and frames on live links: the service stays up and keeps serving the
// players who behave.

#include <gtest/gtest.h>

#include <random>

#include "lobby_harness.h"

namespace tbx::lobby::test {
namespace {

// Valid messages to mutate: every operation, with members of the right and the wrong types.
std::vector<std::string> Seeds(const std::string& room, const std::string& code) {
  // One message is built per operation, each with the same full set of members, so whichever
  // member a handler reads is present in the unmutated text and a mutation spoils one thing at a
  // time.
  std::vector<std::string> seeds;
  const char* ops[] = {"hello",           "friends.list",   "friends.requests", "friends.add", "friends.accept",
                       "friends.decline", "friends.remove", "room.host",        "room.update", "room.start",
                       "room.reopen",     "room.leave",     "match.leave",      "invite.send", "invite.accept",
                       "invite.decline",  "match.endpoint", "match.ready",      "match.pick",  "match.transport",
                       "match.resume",    "race.start",     "race.complete"};
  for (const char* op : ops) {
    Json m = {{"op", op},
              {"seq", 900},
              {"room", room},
              {"player", code},
              {"code", code},
              {"invite", "x"},
              {"capacity", 4},
              {"rules", {{"laps", 3}}},
              {"port", 7101},
              {"lan", {"10.0.0.1"}},
              {"candidates", {{{"ip", "10.0.0.1"}, {"port", 7101}, {"kind", "host"}}}},
              {"relay", true},
              {"ready", true},
              {"pick", 1},
              {"character", 3},
              {"seat", 1},
              {"transport", "relay"}};
    seeds.push_back(m.dump());
  }
  return seeds;
}

// Applies one to four random edits in turn, each to the result of the last. The result may be
// valid JSON, broken JSON or bytes that are not UTF-8.
std::string Mutate(std::string text, std::mt19937& rng) {
  // Pieces at the edges of what a parser takes: 1e999 overflows a double, 4294967296 is one past
  // 32 unsigned bits, 9223372036854775808 is one past a signed 64-bit integer, and \xff\xfe is not
  // UTF-8.
  static const char* pieces[] = {"null",   "-1",          "1e999", "\"\"",       "[]",
                                 "{}",     "\"\\u0000\"", "true",  "4294967296", "\"\xff\xfe\"",
                                 "[[[[[[", "\"room\":",   ",",     "}",          "9223372036854775808"};
  int edits = 1 + static_cast<int>(rng() % 4);
  // The empty check guards the modulo below: a cut at position 0 leaves no text, and a further
  // edit would then divide by zero.
  for (int i = 0; i < edits && !text.empty(); ++i) {
    size_t at = rng() % text.size();
    switch (rng() % 4) {
      case 0:
        text[at] = static_cast<char>(rng() & 0xff);
        break;
      case 1:
        // Takes out one to eight bytes; erase stops at the end of the text, so a run reaching past
        // it is fine.
        text.erase(at, 1 + rng() % 8);
        break;
      case 2:
        text.insert(at, pieces[rng() % std::size(pieces)]);
        break;
      default:
        text = text.substr(0, at);
        break;
    }
  }
  return text;
}

TEST(LobbyFuzzIntegrationTest, RandomTextsAndFramesNeverBreakTheService) {
  // The limits are far above the 3000 messages the loop sends.
  LobbyProcess lobby({"--db", ":memory:", "--test-admin", "--op-rate", "100000", "--op-burst", "100000"});
  ASSERT_TRUE(lobby.running());
  SeatedPair pair;
  ASSERT_NO_FATAL_FAILURE(SeatPair(lobby.port(), &pair));
  Player bystander("Bystander");
  ASSERT_TRUE(bystander.Connect(lobby.port()));
  ASSERT_EQ(bystander.Hello()["code"], "ok");

  // The fixed seed repeats the same sequence of draws each run, and the reconnect branches take
  // none, so the moment a link closes does not shift what follows.
  std::mt19937 rng(12345);
  auto seeds = Seeds(pair.room, pair.host->code);
  // Text that is not UTF-8 breaks the WebSocket protocol and ends that link (and only that one): the
  // guest then signs in again and resumes its seat, the stranger's link is opened again.
  auto guest = std::make_unique<Player>("Guest", pair.guest->token);
  pair.guest->link.Abort();
  ASSERT_TRUE(guest->Connect(lobby.port()));
  ASSERT_EQ(guest->Hello()["code"], "ok");
  ASSERT_EQ(guest->Request("match.resume", {{"room", pair.room}})["code"], "ok");
  auto fresh = std::make_unique<WsClient>();  // a link that never signs in
  ASSERT_TRUE(fresh->Connect(lobby.port()));
  int reconnects = 0;
  for (int i = 0; i < 3000; ++i) {
    // A close is noticed only at the top of a later round. Just the connecting is asserted: the
    // answers to signing in and resuming are ignored here, unlike in the setup above.
    if (guest->link.closed()) {
      guest = std::make_unique<Player>("Guest", pair.guest->token);
      ASSERT_TRUE(guest->Connect(lobby.port()));
      guest->Hello();
      guest->Request("match.resume", {{"room", pair.room}});
      ++reconnects;
    }
    if (fresh->closed()) {
      fresh = std::make_unique<WsClient>();
      ASSERT_TRUE(fresh->Connect(lobby.port()));
      ++reconnects;
    }
    // Even rounds go to the signed-in guest, odd ones to the link without a sign-in.
    WsClient& link = i % 2 ? *fresh : guest->link;
    switch (rng() % 4) {
      case 0: {
        std::string text(rng() % 200, '\0');
        for (auto& c : text) c = static_cast<char>(rng() & 0xff);
        link.SendText(text);  // the client writes whatever bytes it is given
        break;
      }
      case 1:
        link.SendText(Mutate(seeds[rng() % seeds.size()], rng));
        break;
      case 2: {
        std::vector<uint8_t> payload(1 + rng() % 64);
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        // About half the frames carry the guest's real token, the others a random one.
        auto frame = Frame(rng() % 2 ? pair.guest_token : static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                           static_cast<uint8_t>(rng() % 6 == 0 ? 255 : rng() % 5), payload);
        // The byte is overwritten before the frame is cut, because the cut can leave zero bytes
        // and the modulo needs at least one.
        if (rng() % 3 == 0) frame[rng() % frame.size()] = static_cast<uint8_t>(rng());
        if (rng() % 5 == 0) frame.resize(rng() % frame.size());
        link.SendBinary(frame);
        break;
      }
      default: {
        std::vector<uint8_t> bytes(rng() % 40);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        link.SendBinary(bytes);
        break;
      }
    }
  }
  // Counts both links together, and a single round can add two.
  ASSERT_LT(reconnects, 3000);
  // Still up, still serving the others.
  EXPECT_TRUE(lobby.Alive());
  EXPECT_EQ(HttpGet(lobby.port(), "/health").status, 200);
  // These two links were open before the loop and got none of its traffic, so an answer shows they
  // outlived the other links' closes.
  EXPECT_EQ(bystander.Request("friends.list")["code"], "ok");
  EXPECT_EQ(pair.host->Request("friends.list")["code"], "ok");
  Json state = lobby.Admin({{"cmd", "state"}});
  // Without these counters the test could pass though nothing malformed had been noticed.
  EXPECT_GT(state["counters"]["bad_messages"].get<int>(), 0);
  EXPECT_GT(state["counters"]["frames_dropped"].get<int>(), 0);
  int status = lobby.Stop();
  // The exit code means something only after a normal exit, so that is tested first; death by a
  // signal fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tbx::lobby::test

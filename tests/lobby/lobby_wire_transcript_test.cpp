// The texts the service sends and reads, held against a recorded transcript: one scripted session over
// every operation, with seeded ids, so that a change of how the service reads and writes its messages
// shows here as the first byte that moved (member order included). Times are masked.
// TBX_RECORD_TRANSCRIPT=1 writes the file anew instead of comparing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "lobby_harness.h"

namespace tbx::lobby::test {
namespace {

const char* kTranscriptFile = TBX_SOURCE_DIR "/tests/fixtures/lobby_wire_transcript.txt";

bool IsEvent(const Json& j, const char* name) { return j.is_object() && j.value("ev", "") == name; }

// A transcript line without its time stamp, and with every time member of the texts set to 0.
std::string Masked(const std::string& line) {
  static const std::regex stamp(R"(^\d+ )");
  static const std::regex times(R"re("(time|created|updated|expires)":\d+)re");
  return std::regex_replace(std::regex_replace(line, stamp, "T "), times, "\"$1\":0");
}

std::string TranscriptOf(LobbyProcess& lobby, const Player& p) {
  Json t = lobby.Admin({{"cmd", "transcript"}, {"player", p.code}});
  std::string out;
  for (const Json& link : t["links"]) {
    out += "# " + p.name + " link " + std::to_string(link["link"].get<uint64_t>()) + "\n";
    for (const Json& line : link["lines"]) out += Masked(line.get<std::string>()) + "\n";
  }
  return out;
}

TEST(LobbyWireTranscriptIntegrationTest, ScriptedSessionSendsTheRecordedTexts) {
  // One I/O thread: every text of a step is handled and recorded before the next step begins.
  LobbyProcess lobby({"--db", ":memory:", "--test-admin", "--seed", "37", "--io-threads", "1"});
  ASSERT_TRUE(lobby.running());
  Player ann("Ann", std::string(64, 'a')), bob("Bob", std::string(64, 'b')), cid("Cid Bad!", std::string(64, 'c'));
  ASSERT_TRUE(ann.Connect(lobby.port()));
  ASSERT_EQ(ann.Hello()["code"], "ok");
  ASSERT_TRUE(bob.Connect(lobby.port()));
  ASSERT_EQ(bob.Hello()["code"], "ok");
  ASSERT_TRUE(cid.Connect(lobby.port()));
  ASSERT_EQ(cid.Hello({{"version", ""}, {"platform", ""}})["code"], "ok");
  // Refused sign-ins: an unknown image on a connection-test link.
  Player probe("Probe", std::string(64, 'd'));
  ASSERT_TRUE(probe.Connect(lobby.port()));
  EXPECT_EQ(probe.Hello({{"image", "other"}})["code"], "bad_image");
  EXPECT_EQ(probe.Hello({{"presence", false}})["code"], "ok");

  // Friends: a request accepted, one declined, one made and removed, and hostile codes.
  EXPECT_EQ(ann.Request("friends.add", {{"code", bob.code}})["state"], "requested");
  ASSERT_TRUE(bob.Event("friend.request"));
  EXPECT_EQ(bob.Request("friends.requests")["code"], "ok");
  EXPECT_EQ(ann.Request("friends.requests")["code"], "ok");
  EXPECT_EQ(bob.Request("friends.accept", {{"player", ann.code}})["code"], "ok");
  ASSERT_TRUE(ann.Event("friend.added"));
  EXPECT_EQ(ann.Request("friends.add", {{"code", cid.code}})["code"], "ok");
  EXPECT_EQ(cid.Request("friends.decline", {{"player", ann.code}})["code"], "ok");
  EXPECT_EQ(cid.Request("friends.add", {{"code", ann.code}})["code"], "ok");
  EXPECT_EQ(ann.Request("friends.accept", {{"player", cid.code}})["code"], "ok");
  EXPECT_EQ(ann.Request("friends.remove", {{"player", cid.code}})["code"], "ok");
  ASSERT_TRUE(cid.Event("friend.removed"));
  EXPECT_EQ(ann.Request("friends.remove", {{"player", cid.code}})["code"], "not_friends");
  EXPECT_EQ(ann.Request("friends.add", {{"code", "nope"}})["code"], "bad_request");
  EXPECT_EQ(ann.Request("friends.add", {{"code", 7}})["code"], "bad_request");
  EXPECT_EQ(ann.Request("friends.add", {{"code", ann.code}})["code"], "bad_request");
  EXPECT_EQ(ann.Request("friends.list")["code"], "ok");

  // A room: hosted, its rules changed, an invitation declined and one accepted.
  Json hosted = ann.Request("room.host", {{"capacity", 4}, {"rules", {{"laps", 3}, {"cc", 150}}}});
  ASSERT_EQ(hosted["code"], "ok");
  std::string room = hosted["room"]["room"];
  uint32_t ann_token = hosted["relay_token"];
  EXPECT_EQ(ann.Request("room.host", {{"capacity", 4}})["code"], "ok");
  EXPECT_EQ(ann.Request("room.update", {{"room", room}, {"rules", {{"laps", 5}}}})["code"], "ok");
  EXPECT_EQ(ann.Request("room.update", {{"room", room}, {"rules", {{"laps", "five"}}}})["code"], "bad_request");
  Json sent = ann.Request("invite.send", {{"player", bob.code}});
  ASSERT_EQ(sent["code"], "ok");
  ASSERT_TRUE(bob.Event("invite.received"));
  EXPECT_EQ(bob.Request("invite.decline", {{"invite", sent["invite"]}})["code"], "ok");
  ASSERT_TRUE(ann.Event("invite.ended"));
  EXPECT_EQ(ann.Request("invite.send", {{"player", cid.code}})["code"], "not_friends");
  sent = ann.Request("invite.send", {{"player", bob.code}});
  ASSERT_EQ(sent["code"], "ok");
  ASSERT_TRUE(bob.Event("invite.received"));
  Json accepted = bob.Request("invite.accept", {{"invite", sent["invite"]}});
  ASSERT_EQ(accepted["code"], "ok");
  EXPECT_EQ(bob.Request("invite.accept", {{"invite", sent["invite"]}})["code"], "not_found");
  ASSERT_TRUE(ann.Event("invite.ended"));

  // Endpoints: a public address cut inside its last character leaves invalid UTF-8, which the texts
  // carry replaced.
  std::string cut_ip = std::string(63, '1') + "\xc3\xa9";
  EXPECT_EQ(ann.Request("match.endpoint", {{"room", room},
                                           {"port", 7101},
                                           {"lan", {"192.168.1.5", 5}},
                                           {"public_ip", cut_ip},
                                           {"public_port", 40000},
                                           {"candidates", {{{"ip", "10.0.0.5"}, {"port", 7101}, {"kind", "host"}}, 3}},
                                           {"relay", true}})["code"],
            "ok");
  EXPECT_EQ(bob.Request("match.endpoint",
                        {{"room", room}, {"port", 7102}, {"lan", {"192.168.1.6"}}, {"relay", false}})["code"],
            "ok");
  ASSERT_TRUE(ann.Event("match.peer"));
  ASSERT_TRUE(bob.Event("match.peer"));
  EXPECT_EQ(bob.Request("match.endpoint", {{"room", room}, {"port", 0}})["code"], "bad_request");

  // Ready, picks, transports; the race starts, is reported, and the room opens again.
  EXPECT_EQ(bob.Request("match.ready", {{"room", room}, {"ready", true}})["code"], "ok");
  EXPECT_EQ(bob.Request("match.ready", {{"room", room}, {"ready", "yes"}})["code"], "bad_request");
  EXPECT_EQ(bob.Request("match.pick", {{"room", room}, {"pick", 1}, {"character", 5}})["code"], "ok");
  EXPECT_EQ(bob.Request("match.pick", {{"room", room}, {"pick", 3}, {"character", 5}})["code"], "bad_request");
  EXPECT_EQ(ann.Request("match.transport", {{"room", room}, {"seat", 1}, {"transport", "relay"}})["code"], "ok");
  ASSERT_TRUE(bob.Event("match.transport"));
  EXPECT_EQ(ann.Request("match.transport", {{"room", room}, {"seat", 1}, {"transport", "carrier"}})["code"],
            "bad_request");
  EXPECT_EQ(bob.Request("match.transport", {{"room", room}, {"seat", 1}, {"transport", "direct"}})["code"], "not_host");
  EXPECT_EQ(ann.Request("room.start", {{"room", room}})["code"], "ok");
  EXPECT_TRUE(
      bob.link.TakeJson([](const Json& j) { return IsEvent(j, "room.updated") && j["room"]["state"] == "racing"; }));
  EXPECT_EQ(ann.Request("race.start", {{"room", room}, {"race", 1}, {"players", 2}})["code"], "ok");
  EXPECT_EQ(bob.Request("race.complete", {{"room", room}, {"race", 1}, {"duration_ms", 93000}})["code"], "ok");

  // Relay: a frame from the host to seat 1, and one that is refused.
  ASSERT_TRUE(ann.link.SendBinary(Frame(ann_token, 1, 1, {1, 2, 3, 4})));
  ASSERT_TRUE(bob.link.Binary());
  ASSERT_TRUE(ann.link.SendBinary({'T', 'B', 9}));
  EXPECT_EQ(ann.Request("room.reopen", {{"room", room}, {"rules", {{"laps", 2}}}})["code"], "ok");

  // The guest's link breaks; it signs in again, resumes its seat, and leaves; the host leaves.
  bob.link.Abort();
  EXPECT_TRUE(ann.link.TakeJson(
      [](const Json& j) { return IsEvent(j, "room.updated") && j["room"]["seats"][1]["state"] == "reconnecting"; }));
  Player bob2("Bob", bob.token);
  ASSERT_TRUE(bob2.Connect(lobby.port()));
  Json again = bob2.Hello();
  EXPECT_EQ(again["resume"], room);
  EXPECT_EQ(bob2.Request("match.resume", {{"room", room}})["code"], "ok");
  ASSERT_TRUE(bob2.Event("match.peer"));
  EXPECT_EQ(bob2.Request("match.leave", {{"room", room}})["code"], "ok");
  EXPECT_EQ(bob2.Request("room.leave", {{"room", room}})["code"], "not_found");
  EXPECT_EQ(ann.Request("room.leave", {{"room", "elsewhere"}})["code"], "not_found");
  EXPECT_EQ(ann.Request("room.leave", {{"room", room}})["code"], "ok");
  ASSERT_TRUE(bob2.link.SendText("{\"op\":\"friends.list\",\"seq\":"));  // malformed: no answer
  EXPECT_EQ(bob2.Request("no.such.op")["code"], "bad_request");
  EXPECT_EQ(bob2.Request("friends.list")["code"], "ok");

  std::string got =
      TranscriptOf(lobby, ann) + TranscriptOf(lobby, bob) + TranscriptOf(lobby, cid) + TranscriptOf(lobby, probe);
  if (const char* record = std::getenv("TBX_RECORD_TRANSCRIPT"); record && std::string(record) == "1") {
    std::ofstream(kTranscriptFile, std::ios::binary) << got;
    GTEST_SKIP() << "recorded " << kTranscriptFile;
  }
  std::ifstream in(kTranscriptFile, std::ios::binary);
  ASSERT_TRUE(in) << kTranscriptFile;
  std::stringstream want;
  want << in.rdbuf();
  // Line by line, so that a difference names its line.
  std::istringstream a(want.str()), b(got);
  std::string wl, gl;
  int n = 0;
  while (true) {
    bool more_w = static_cast<bool>(std::getline(a, wl)), more_g = static_cast<bool>(std::getline(b, gl));
    ++n;
    if (!more_w && !more_g) break;
    ASSERT_EQ(more_w ? wl : "<end>", more_g ? gl : "<end>") << "line " << n;
  }
}

}  // namespace
}  // namespace tbx::lobby::test

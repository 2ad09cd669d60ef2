/*
 * Builds client messages and compares their JSON mostly as whole strings, so the order of members,
 * the lack of spaces and the optional members left out are all fixed here. Reordering members in a
 * builder fails these tests even though the JSON means the same. Each test makes its own fields
 * and shares no state with the others, so they run in any order. The last test reads messages back
 * through json::ParseText, which checks the escaping without relying on expected text.
 */
#include "online/protocol/client_messages.h"

#include <gtest/gtest.h>

#include "online/protocol/json_reader.h"

namespace tbx::online {
namespace {

using namespace std::string_literals;

TEST(ClientMessagesTest, JsonQuoteEscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(JsonQuote(""), R"("")");
  EXPECT_EQ(JsonQuote("a\"b\\c\x01"), R"("a\"b\\c\u0001")");
  EXPECT_EQ(JsonQuote("\t\n\r\b\f\x1F"), R"("\t\n\r\u0008\u000c\u001f")");
  // The s suffix keeps the NUL as a string of length 1; a plain "\0" would be read as a C string
  // and arrive empty.
  EXPECT_EQ(JsonQuote("\0"s), R"("\u0000")");
  EXPECT_EQ(JsonQuote("a/b\x7F"), "\"a/b\x7F\"");
  EXPECT_EQ(JsonQuote("Jos\xC3\xA9"), "\"Jos\xC3\xA9\"");
  EXPECT_EQ(JsonQuote("\xFF\x80"), "\"\xFF\x80\"");  // passed through unchecked
}

TEST(ClientMessagesTest, EnvelopeExamples) {
  EXPECT_EQ(WrapMessage("friends.list", 4, ""), R"({"op":"friends.list","seq":4})");
  EXPECT_EQ(WrapMessage("friends.requests", 2, ""), R"({"op":"friends.requests","seq":2})");
  EXPECT_EQ(BuildRoomRequest("room.leave", 12, "r1", ""), R"({"op":"room.leave","seq":12,"room":"r1"})");
  // An empty room is still written by this builder, whereas the race reports drop the member.
  EXPECT_EQ(BuildRoomRequest("room.start", 3, "", ""), R"({"op":"room.start","seq":3,"room":""})");
  // INT_MIN is spelled as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(WrapMessage("x", -2147483647 - 1, ""), R"({"op":"x","seq":-2147483648})");
}

TEST(ClientMessagesTest, Hello) {
  HelloFields fields;
  fields.image = "tbx-usa-0a1b2c3d";
  fields.player = "ABCD-EFGH";
  fields.token = std::string(64, 'f');
  fields.name = "Pilot\"1";
  fields.version = "0.1.0";
  fields.platform = "Linux";
  // The test sets no proto, game, build, presence or relay, so the values expected for them are
  // those a caller gets without asking.
  EXPECT_EQ(BuildHello(1, fields),
            R"({"op":"hello","seq":1,"proto":1,"game":"tumbo-racers-pc","image":"tbx-usa-0a1b2c3d","build":1,)"
            R"("player":"ABCD-EFGH","token":")" +
                std::string(64, 'f') +
                R"(","name":"Pilot\"1","version":"0.1.0","platform":"Linux","presence":true,"relay":false})");
  fields.presence = false;
  fields.relay = true;
  fields.build = 7;
  const std::string text = BuildHello(9, fields);
  EXPECT_NE(text.find(R"("build":7,)"), std::string::npos);
  // The closing brace in the searched text also fixes relay as the last member.
  EXPECT_NE(text.find(R"("presence":false,"relay":true})"), std::string::npos);
}

TEST(ClientMessagesTest, FriendAndInviteMessages) {
  EXPECT_EQ(BuildAddFriend(5, "ABCD-EFGH"), R"({"op":"friends.add","seq":5,"code":"ABCD-EFGH"})");
  EXPECT_EQ(BuildPlayerRequest("friends.accept", 6, "p1"), R"({"op":"friends.accept","seq":6,"player":"p1"})");
  EXPECT_EQ(BuildPlayerRequest("invite.send", 7, "p2"), R"({"op":"invite.send","seq":7,"player":"p2"})");
  EXPECT_EQ(BuildInviteAccept(8, "i1"), R"({"op":"invite.accept","seq":8,"invite":"i1"})");
  EXPECT_EQ(BuildInviteDecline(9, "i1"), R"({"op":"invite.decline","seq":9,"invite":"i1"})");
}

TEST(ClientMessagesTest, RoomMessagesAndRules) {
  EXPECT_EQ(BuildRulesObject({}), "{}");
  // Rules keep the order given and are not merged: laps appears twice, as 3 and then 0, so
  // avoiding duplicates is up to the caller.
  EXPECT_EQ(BuildRulesObject({{"laps", 3}, {"mode", -3}, {"laps", 0}}), R"({"laps":3,"mode":-3,"laps":0})");
  EXPECT_EQ(BuildRoomHost(2, 4, {}), R"({"op":"room.host","seq":2,"capacity":4,"rules":{}})");
  EXPECT_EQ(BuildRoomHost(2, 4, {{"track", 5}}), R"({"op":"room.host","seq":2,"capacity":4,"rules":{"track":5}})");
  EXPECT_EQ(BuildRoomUpdate(3, "r1", {{"a", 1}}), R"({"op":"room.update","seq":3,"room":"r1","rules":{"a":1}})");
  EXPECT_EQ(BuildRoomReopen(4, "r1", {}), R"({"op":"room.reopen","seq":4,"room":"r1","rules":{}})");
  EXPECT_EQ(BuildRoomRequest("match.resume", 5, "r9", ""), R"({"op":"match.resume","seq":5,"room":"r9"})");
  EXPECT_EQ(BuildRoomRequest("match.leave", 6, "r9", ""), R"({"op":"match.leave","seq":6,"room":"r9"})");
}

TEST(ClientMessagesTest, MatchMessages) {
  EXPECT_EQ(BuildMatchReady(1, "r1", true), R"({"op":"match.ready","seq":1,"room":"r1","ready":true})");
  EXPECT_EQ(BuildMatchReady(1, "r1", false), R"({"op":"match.ready","seq":1,"room":"r1","ready":false})");
  EXPECT_EQ(BuildMatchPick(2, "r1", 1, 11), R"({"op":"match.pick","seq":2,"room":"r1","pick":1,"character":11})");
  EXPECT_EQ(BuildMatchTransport(3, "r1", 2, TransportKind::Direct),
            R"({"op":"match.transport","seq":3,"room":"r1","seat":2,"transport":"direct"})");
  // Seat 0 is a real seat and must be written, not taken for a missing value.
  EXPECT_EQ(BuildMatchTransport(3, "r1", 0, TransportKind::Relay),
            R"({"op":"match.transport","seq":3,"room":"r1","seat":0,"transport":"relay"})");
}

TEST(ClientMessagesTest, MatchEndpoint) {
  EndpointFields fields;
  fields.port = 7101;
  // With only a port set, the two lists stay as empty arrays, while public_ip and public_port
  // vanish altogether.
  EXPECT_EQ(BuildMatchEndpoint(14, "r1", fields),
            R"({"op":"match.endpoint","seq":14,"room":"r1","port":7101,"lan":[],"candidates":[],"relay":false})");

  fields.lan = {"192.168.1.5", "10.0.0.2"};
  fields.public_ip = "203.0.113.9";
  fields.public_port = 40000;
  fields.candidates = {{"192.168.1.5", 7101, "host"}, {"203.0.113.9", 65535, "srflx"}};
  fields.relay = true;
  EXPECT_EQ(
      BuildMatchEndpoint(15, "r1", fields),
      R"({"op":"match.endpoint","seq":15,"room":"r1","port":7101,"lan":["192.168.1.5","10.0.0.2"],)"
      R"("public_ip":"203.0.113.9","public_port":40000,"candidates":[{"ip":"192.168.1.5","port":7101,"kind":"host"},)"
      R"({"ip":"203.0.113.9","port":65535,"kind":"srflx"}],"relay":true})");

  // The public pair needs both halves.
  EndpointFields no_port = fields;
  // Each copy loses one half and keeps the rest, so a port of 0 or an empty address alone must
  // remove both members.
  no_port.public_port = 0;
  EndpointFields no_ip = fields;
  no_ip.public_ip.clear();
  for (const auto& f : {no_port, no_ip}) {
    const std::string text = BuildMatchEndpoint(16, "r1", f);
    // One search covers both keys; the srflx candidate still carries the public address, but under
    // "ip".
    EXPECT_EQ(text.find("public_"), std::string::npos) << text;
  }
}

TEST(ClientMessagesTest, RaceReports) {
  // The initializer runs race, room, duration, places, while the output puts room before race; an
  // empty room and empty places are left out.
  EXPECT_EQ(BuildRaceComplete(9, {2, "", 95000, {}}), R"({"op":"race.complete","seq":9,"race":2,"duration_ms":95000})");
  EXPECT_EQ(BuildRaceComplete(9, {2, "r1", 95000, {3, 1, 2}}),
            R"({"op":"race.complete","seq":9,"room":"r1","race":2,"duration_ms":95000,"places":[3,1,2]})");
  RaceStartFields start{1, "", "grand", 2, std::nullopt, {}};
  EXPECT_EQ(BuildRaceStart(10, start), R"({"op":"race.start","seq":10,"race":1,"competition":"grand","players":2})");
  start.room = "r1";
  // Track 0 is a set value, unlike the nullopt above, so the builder has to test for presence and
  // not for non-zero.
  start.track = 0;
  start.characters = {4, 0};
  EXPECT_EQ(
      BuildRaceStart(10, start),
      R"({"op":"race.start","seq":10,"room":"r1","race":1,"competition":"grand","players":2,"track":0,"characters":[4,0]})");
  EXPECT_EQ(BuildRoomMember(""), "");
  // The leading comma lets the result be appended straight after an earlier member, and the empty
  // result above adds nothing.
  EXPECT_EQ(BuildRoomMember("r"), R"(,"room":"r")");
  EXPECT_EQ(BuildIntArray({}), "[]");
  EXPECT_EQ(BuildIntArray({-3, 0, 2147483647}), "[-3,0,2147483647]");
}

TEST(ClientMessagesTest, EveryMessageIsOneStrictJsonObject) {
  HelloFields hello;
  // The explicit length must match the five bytes written here: two control characters, a quote, a
  // backslash and a tab.
  hello.name = std::string("\x01\x1F\"\\\t", 5);
  const std::string texts[] = {
      BuildHello(1, hello),
      BuildMatchEndpoint(2, "r\"", {1, {"a"}, "b", 2, {{"c", 3, "host"}}, true}),
      BuildRaceStart(3, {1, "r", "c", 2, 5, {1}}),
      BuildRoomHost(4, 4, {{"x\n", 1}}),
  };
  for (const auto& text : texts) {
    std::string error;
    auto value = json::ParseText(text, &error);
    ASSERT_TRUE(value) << text << ": " << error;
    EXPECT_TRUE(value->IsObject());
    // No input holds a space, so one found here would come from a builder; a raw newline would
    // mean the rule name "x\n" went out unescaped.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  }
  // The same text passed the ASSERT in the loop, so value is set; the name must decode to its
  // original five bytes.
  auto value = json::ParseText(BuildHello(1, hello));
  EXPECT_EQ(value->Find("name")->text, hello.name);
}

}  // namespace
}  // namespace tbx::online

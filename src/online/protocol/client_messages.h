#pragma once

// Client-to-service half of the lobby protocol: every request is one JSON
// object, written byte for byte as {"op":...,"seq":N<members>} with no
// whitespace. The builders keep no state, check nothing and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "online/protocol/room_rule.h"

namespace tbx::online {

// The number a pending request is filed under; match.leave has none.
enum class RequestKind : int32_t {
  Hello = 0,
  FriendsList = 1,
  FriendsRequests = 2,
  FriendsAdd = 3,
  FriendsAccept = 4,
  FriendsDecline = 5,
  FriendsRemove = 6,
  RoomHost = 7,
  RoomUpdate = 8,
  RoomLeave = 9,
  RoomStart = 10,
  InviteSend = 11,
  InviteAccept = 12,
  InviteDecline = 13,
  MatchEndpoint = 14,
  MatchReady = 15,
  MatchPick = 16,
  MatchResume = 17,
  MatchTransport = 18,
  RaceReport = 19,  // race.start and race.complete
  RoomReopen = 20,
};

inline constexpr int32_t kLobbyProtocolVersion = 1;
inline constexpr std::string_view kLobbyGameName = "tumbo-racers-pc";

struct HelloFields {
  std::string image;
  int32_t build = 1;
  std::string player;
  std::string token;  // bearer credential: never log a hello
  std::string name;
  std::string version;
  std::string platform;
  bool presence = true;
  bool relay = false;

  bool operator==(const HelloFields&) const = default;
};

struct EndpointCandidate {
  std::string ip;
  uint16_t port = 0;
  std::string kind;  // "host" or "srflx"

  bool operator==(const EndpointCandidate&) const = default;
};

struct EndpointFields {
  uint16_t port = 0;
  std::vector<std::string> lan;
  std::string public_ip;
  uint16_t public_port = 0;
  std::vector<EndpointCandidate> candidates;
  bool relay = false;

  bool operator==(const EndpointFields&) const = default;
};

struct RaceStartFields {
  int32_t race = 0;
  std::string room;
  std::string competition;
  int32_t players = 0;
  std::optional<int32_t> track;
  std::vector<int32_t> characters;
};

struct RaceCompleteFields {
  int32_t race = 0;
  std::string room;
  int32_t duration_ms = 0;
  std::vector<int32_t> places;
};

// A JSON string of the bytes: \t \n \r \" \\ escaped, other bytes below 32 as
// \u00xx, everything else (invalid UTF-8 included) unchanged.
std::string JsonQuote(std::string_view bytes);
std::string WrapMessage(std::string_view op, int32_t seq, std::string_view body);

std::string BuildHello(int32_t seq, const HelloFields& fields);
std::string BuildAddFriend(int32_t seq, std::string_view friend_code);
// friends.accept, friends.decline, friends.remove and invite.send.
std::string BuildPlayerRequest(std::string_view op, int32_t seq, std::string_view player);
std::string BuildRoomHost(int32_t seq, int32_t capacity, const std::vector<RoomRule>& rules);
std::string BuildRulesObject(const std::vector<RoomRule>& rules);
// With an empty tail: room.leave, room.start, match.resume, match.leave.
std::string BuildRoomRequest(std::string_view op, int32_t seq, std::string_view room, std::string_view tail);
std::string BuildRoomUpdate(int32_t seq, std::string_view room, const std::vector<RoomRule>& rules);
std::string BuildRoomReopen(int32_t seq, std::string_view room, const std::vector<RoomRule>& rules);
std::string BuildInviteAccept(int32_t seq, std::string_view invite);
std::string BuildInviteDecline(int32_t seq, std::string_view invite);
std::string BuildMatchEndpoint(int32_t seq, std::string_view room, const EndpointFields& fields);
std::string BuildMatchTransport(int32_t seq, std::string_view room, int32_t seat, TransportKind transport);
std::string BuildMatchPick(int32_t seq, std::string_view room, int32_t pick, int32_t character);
std::string BuildMatchReady(int32_t seq, std::string_view room, bool ready);
std::string BuildRaceStart(int32_t seq, const RaceStartFields& fields);
std::string BuildRaceComplete(int32_t seq, const RaceCompleteFields& fields);
// ,"room":"<id>" or nothing for an empty id (the race reports).
std::string BuildRoomMember(std::string_view room);
std::string BuildIntArray(const std::vector<int32_t>& values);

}  // namespace tbx::online

#pragma once

// Service-to-client half of the lobby protocol: responses ("re") and events
// ("ev"). Strict about the members that identify and route a message, lenient
// about the payload: a missing or mistyped member reads as its default. Texts
// are kept within the bounds of text_bounds.h: an id past its bound refuses the
// message, names and other texts are cut at a character boundary.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "online/protocol/json_reader.h"
#include "online/protocol/room_rule.h"
#include "online/protocol/states.h"

namespace tbx::online {

enum class MessageKind : int32_t {
  Response = 0,
  FriendRequest = 1,
  FriendAdded = 2,
  FriendRemoved = 3,
  FriendStatus = 4,
  FriendOffline = 5,
  RoomCreated = 6,
  RoomUpdated = 7,
  RoomClosed = 8,
  InviteReceived = 9,
  InviteEnded = 10,
  MatchPeer = 11,
  MatchTransport = 12,
  RelayClosed = 13,
};

// Every event of the protocol by its "ev" name: the one list the program's reader and the tests of the
// service's writers (service_answers.h) go by. Answers carry "re" instead.
struct EventName {
  std::string_view name;
  MessageKind kind;
};
std::span<const EventName> ServiceEvents();

struct SeatView {
  int32_t seat = 0;
  std::string player;  // empty for a free seat
  std::string name;
  SeatState state = SeatState::Empty;
  bool ready = false;
  std::string platform;
  std::string version;
  TransportKind transport = TransportKind::None;
  int32_t pick = 0;  // PickState; 0 unless pick 1..2 with character 0..11
  int32_t character = 0;

  bool operator==(const SeatView&) const = default;
};

struct RoomView {
  std::string room;
  std::string host;
  std::string host_name;
  int32_t capacity = 0;
  int32_t players = 0;
  RoomState state = RoomState::Open;
  std::string image;
  int32_t build = 0;
  std::vector<RoomRule> rules;
  std::vector<SeatView> seats;  // exactly capacity entries
  int64_t created = 0;
  int64_t updated = 0;

  bool operator==(const RoomView&) const = default;
};

struct FriendInfo {
  std::string player;
  std::string name;
  bool online = false;
  FriendState state = FriendState::None;  // None whenever online is false
  std::string platform;
  std::string version;
  std::string image;
  int32_t build = 0;
  bool compatible = true;

  bool operator==(const FriendInfo&) const = default;
};

struct FriendRequest {
  std::string player;
  std::string name;

  bool operator==(const FriendRequest&) const = default;
};

struct Invite {
  std::string id;
  std::string host;
  std::string host_name;
  int32_t players = 0;
  int32_t capacity = 0;
  std::vector<RoomRule> rules;
  std::string image;
  int32_t build = 0;
  std::string platform;
  std::string version;
  int64_t expires = 0;

  bool operator==(const Invite&) const = default;
};

struct ServiceCapabilities {
  bool received = false;  // true in every record read from a message
  int32_t protocol_version = 0;
  std::string worker_build;
  bool public_endpoints = false;
  bool relay_supported = false;
  int32_t relay_max_payload = 0;
  int32_t min_players = 2;
  int32_t max_players = 4;
  bool four_player_rooms = false;
  bool seat_routing = false;
  bool race_telemetry = false;
  bool room_reopen = false;

  bool operator==(const ServiceCapabilities&) const = default;
};

struct PeerCandidate {
  std::string ip;
  uint16_t port = 0;
  std::string kind;

  bool operator==(const PeerCandidate&) const = default;
};

// The far end of a path as a match.peer event describes it.
struct PeerInfo {
  std::string room;
  int32_t seat = -1;
  std::string player;
  std::string name;
  std::string ip;  // as the service observed it
  uint16_t port = 0;
  std::vector<std::string> lan;
  std::string public_ip;
  uint16_t public_port = 0;  // 0 whenever public_ip is empty
  std::vector<PeerCandidate> candidates;
  bool same_network = false;
  bool relay = false;

  bool operator==(const PeerInfo&) const = default;
};

struct ServerMessage {
  MessageKind kind = MessageKind::Response;
  int32_t seq = 0;
  std::string code;
  std::string friend_code;
  std::optional<std::vector<FriendInfo>> friends;
  std::optional<std::vector<FriendRequest>> incoming;
  std::optional<std::vector<FriendRequest>> outgoing;
  std::string state;
  std::optional<RoomView> room;
  int32_t seat = -1;
  uint32_t relay_token = 0;
  std::string invite_id;
  int64_t expires = 0;
  std::string resume;
  std::optional<ServiceCapabilities> capabilities;
  int64_t time = 0;
  FriendInfo friend_info;
  FriendRequest request;
  std::string player;
  std::string room_id;
  std::string reason;
  std::optional<Invite> invite;
  PeerInfo peer;
  TransportKind transport = TransportKind::None;
  int32_t transport_seat = -1;

  bool operator==(const ServerMessage&) const = default;
};

// One WebSocket text message; nothing when the text is rejected.
std::optional<ServerMessage> ParseServerMessage(std::string_view text);

std::optional<RoomView> ParseRoomView(const json::Value* value);
std::optional<FriendInfo> ParseFriend(const json::Value* value);
std::optional<Invite> ParseInvite(const json::Value* value);
std::optional<std::vector<FriendRequest>> ParseRequestList(const json::Value* value);
std::string ReadJsonString(const json::Value* value);
std::vector<std::string> ReadStringArray(const json::Value* value);
// "direct" 1, "relay" 2, anything else 0.
TransportKind ParseTransportKind(std::string_view text);

}  // namespace tbx::online

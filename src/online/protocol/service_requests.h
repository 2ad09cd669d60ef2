#pragma once

// The service's reading of the lobby protocol's client messages: the text's
// envelope (op and seq), then one reader per operation into its record. A
// reader gives nothing when the message is not acceptable; the service answers
// it "bad_request" (kRefusedRequest). The hello has refusals of its own
// (HelloRefusal). The service calls each reader where it checks the members,
// after the checks of its own state that come first (a room of another
// player is "not_found" whatever else the message holds).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "online/protocol/client_messages.h"
#include "online/protocol/json_reader.h"
#include "online/protocol/room_rule.h"
#include "online/protocol/states.h"

namespace tbx::online {

inline constexpr std::string_view kRefusedRequest = "bad_request";

// Every operation a client may send, as the service knows them (the events are ServiceEvents of
// server_messages.h).
std::span<const std::string_view> ClientOperations();

// Whether a client's text may be shown to other players as it stands: no control character (C0, DEL,
// C1) and no bidirectional control, which would make it read otherwise than it is.
bool IsPlainText(std::string_view text);

struct ClientEnvelope {
  std::string op;              // "" when missing or not a string
  std::optional<int64_t> seq;  // an integer within int64, else nothing
};
ClientEnvelope ReadEnvelope(const json::Value& body);

struct HelloRequest {
  std::optional<int64_t> proto;
  std::string game;
  // name: sanitised (online::SanitizePlayerName); version and platform: printable ASCII, at most 64
  // bytes; build: clamped to int32 (0 when missing); presence true and relay false when missing.
  HelloFields fields;

  bool operator==(const HelloRequest&) const = default;
};
HelloRequest ReadHello(const json::Value& body);
// The refusal of a hello by its members, in the order the service checks them: "proto", "bad_game",
// "bad_image" (image_known says which images are served), "unauthorized" (a token not of the identity
// form, or one whose friend code is not the player's); "" when none.
std::string_view HelloRefusal(const HelloRequest& hello, const std::function<bool(std::string_view)>& image_known);

// friends.accept, friends.decline, friends.remove, invite.send: the other player ("" when missing).
std::string ReadPlayer(const json::Value& body);
// friends.add: the code in canonical form; nothing for any other text (the program normalises what
// the player typed before sending it).
std::optional<std::string> ReadFriendCode(const json::Value& body);
// The room member of every room operation ("" when missing).
std::string ReadRoomId(const json::Value& body);
// invite.accept and invite.decline ("" when missing).
std::string ReadInviteId(const json::Value& body);

// Rules: an object of at most 32 members, names of 1-32 bytes of plain text, values int32; a missing
// member is no rules. In key order.
std::optional<std::vector<RoomRule>> ReadRoomRules(const json::Value& body);

struct RoomHostRequest {
  int32_t capacity = 4;  // 2-4
  std::vector<RoomRule> rules;

  bool operator==(const RoomHostRequest&) const = default;
};
std::optional<RoomHostRequest> ReadRoomHost(const json::Value& body);

// match.endpoint: port 1-65535; lan texts of at most 64 bytes, the first 8 (other items skipped);
// public_ip cut to 64 bytes; public_port 0 unless 1-65535; candidates with an ip of 1-64 bytes, a kind
// of at most 16 and a port 1-65535, the first 16 (others skipped). A text that is not plain refuses it.
std::optional<EndpointFields> ReadEndpoint(const json::Value& body);

// match.ready
std::optional<bool> ReadReady(const json::Value& body);

struct PickRequest {
  int32_t pick = 0;       // 0-2
  int32_t character = 0;  // 0-11
  bool operator==(const PickRequest&) const = default;
};
std::optional<PickRequest> ReadPick(const json::Value& body);

struct TransportRequest {
  int32_t seat = 1;  // a guest's seat, 1 up to the room's capacity less one (the service checks that bound)
  TransportKind transport = TransportKind::Direct;  // direct or relay
  bool operator==(const TransportRequest&) const = default;
};
// seat_limit: the highest seat the room has.
std::optional<TransportRequest> ReadTransport(const json::Value& body, int32_t seat_limit);

// race.start and race.complete, as the service logs them (0 for a missing member).
struct RaceReportRequest {
  int64_t race = 0;
  int64_t players = 0;
  int64_t duration_ms = 0;
  bool operator==(const RaceReportRequest&) const = default;
};
RaceReportRequest ReadRaceReport(const json::Value& body);

}  // namespace tbx::online

/*
 * Builds the client's requests as JSON text by appending to strings, with no document tree in
 * between. The member helpers write a comma before each key, so a body or tail is a run of members
 * that can be joined to another or left empty. WrapMessage puts op and seq in front, which gives
 * the first comma something to follow, and closes the object. Requests that must name a room pass
 * through BuildRoomRequest, while the race reports add the room only when there is one.
 */
#include "online/protocol/client_messages.h"

#include "online/protocol/json_writer.h"

namespace tbx::online {

namespace {

void AppendInt(std::string& out, int64_t value) { AppendJsonInt(out, value); }

// The Bytes form does no UTF-8 check, so apart from escapes the text goes out with the bytes it
// came in with.
void AppendQuoted(std::string& out, std::string_view bytes) { AppendJsonString(out, bytes, JsonStrings::Bytes); }

// ,"key": -- keys are fixed ASCII names written as they stand.
void AppendKey(std::string& out, std::string_view key) {
  // The comma is written without looking at out, so a member must already stand before this one,
  // either here or in the text this is later joined to.
  out.append(",\"");
  out.append(key);
  out.append("\":");
}

void AppendString(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  AppendQuoted(out, value);
}

void AppendInteger(std::string& out, std::string_view key, int64_t value) {
  AppendKey(out, key);
  AppendInt(out, value);
}

void AppendBool(std::string& out, std::string_view key, bool value) {
  AppendKey(out, key);
  out.append(value ? "true" : "false");
}

}  // namespace

std::string JsonQuote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  AppendQuoted(out, bytes);
  return out;
}

// The body is pasted in as it stands, so it must be empty or begin with a comma. Op x, seq 7 and
// body ,"a":1 give {"op":"x","seq":7,"a":1}.
std::string WrapMessage(std::string_view op, int32_t seq, std::string_view body) {
  std::string out;
  // The fixed text and the quotes around op take 16 of the 24 bytes, leaving 8 for seq; a longer
  // number or an escape only costs a reallocation.
  out.reserve(op.size() + body.size() + 24);
  out.append("{\"op\":");
  AppendQuoted(out, op);
  out.append(",\"seq\":");
  AppendInt(out, seq);
  out.append(body);
  out.push_back('}');
  return out;
}

// Empty fields are still written, as "", so the set of members is the same in each hello. The
// returned text contains the token and needs the same care as the token itself.
std::string BuildHello(int32_t seq, const HelloFields& fields) {
  std::string body;
  AppendInteger(body, "proto", kLobbyProtocolVersion);
  AppendString(body, "game", kLobbyGameName);
  AppendString(body, "image", fields.image);
  AppendInteger(body, "build", fields.build);
  AppendString(body, "player", fields.player);
  AppendString(body, "token", fields.token);
  AppendString(body, "name", fields.name);
  AppendString(body, "version", fields.version);
  AppendString(body, "platform", fields.platform);
  AppendBool(body, "presence", fields.presence);
  AppendBool(body, "relay", fields.relay);
  return WrapMessage("hello", seq, body);
}

std::string BuildAddFriend(int32_t seq, std::string_view friend_code) {
  std::string body;
  AppendString(body, "code", friend_code);
  return WrapMessage("friends.add", seq, body);
}

std::string BuildPlayerRequest(std::string_view op, int32_t seq, std::string_view player) {
  std::string body;
  AppendString(body, "player", player);
  return WrapMessage(op, seq, body);
}

// Makes a complete object, so commas go between members instead of before each one, and an empty
// list gives {}. Rules keep the order of the list, and a name listed twice is written twice.
std::string BuildRulesObject(const std::vector<RoomRule>& rules) {
  std::string out = "{";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) out.push_back(',');
    AppendQuoted(out, rules[i].name);
    out.push_back(':');
    AppendInt(out, rules[i].value);
  }
  out.push_back('}');
  return out;
}

// Carries no room id, which is why it wraps its body directly instead of using BuildRoomRequest.
std::string BuildRoomHost(int32_t seq, int32_t capacity, const std::vector<RoomRule>& rules) {
  std::string body;
  AppendInteger(body, "capacity", capacity);
  AppendKey(body, "rules");
  body.append(BuildRulesObject(rules));
  return WrapMessage("room.host", seq, body);
}

// The tail follows the same rule as a body: empty, or starting with a comma. Op room.leave, seq 3,
// room r1 and an empty tail give {"op":"room.leave","seq":3,"room":"r1"}.
std::string BuildRoomRequest(std::string_view op, int32_t seq, std::string_view room, std::string_view tail) {
  std::string body;
  AppendString(body, "room", room);
  body.append(tail);
  return WrapMessage(op, seq, body);
}

// The rules member is sent even for an empty list, as "rules":{}.
std::string BuildRoomUpdate(int32_t seq, std::string_view room, const std::vector<RoomRule>& rules) {
  return BuildRoomRequest("room.update", seq, room, ",\"rules\":" + BuildRulesObject(rules));
}

std::string BuildRoomReopen(int32_t seq, std::string_view room, const std::vector<RoomRule>& rules) {
  return BuildRoomRequest("room.reopen", seq, room, ",\"rules\":" + BuildRulesObject(rules));
}

std::string BuildInviteAccept(int32_t seq, std::string_view invite) {
  std::string body;
  AppendString(body, "invite", invite);
  return WrapMessage("invite.accept", seq, body);
}

std::string BuildInviteDecline(int32_t seq, std::string_view invite) {
  std::string body;
  AppendString(body, "invite", invite);
  return WrapMessage("invite.decline", seq, body);
}

// The lan and candidates arrays are written even when empty, as [], unlike the public address,
// which may be left out.
std::string BuildMatchEndpoint(int32_t seq, std::string_view room, const EndpointFields& fields) {
  std::string tail;
  AppendInteger(tail, "port", fields.port);
  AppendKey(tail, "lan");
  tail.push_back('[');
  for (std::size_t i = 0; i < fields.lan.size(); ++i) {
    if (i) tail.push_back(',');
    AppendQuoted(tail, fields.lan[i]);
  }
  tail.push_back(']');
  // An address without a port, or a port without an address, is of no use, so both members are
  // sent or neither is.
  if (fields.public_port != 0 && !fields.public_ip.empty()) {
    AppendString(tail, "public_ip", fields.public_ip);
    AppendInteger(tail, "public_port", fields.public_port);
  }
  AppendKey(tail, "candidates");
  tail.push_back('[');
  for (std::size_t i = 0; i < fields.candidates.size(); ++i) {
    const EndpointCandidate& candidate = fields.candidates[i];
    if (i) tail.push_back(',');
    // The first member is opened by hand because AppendString would put a comma right after the
    // brace; the following ones can use the helpers.
    tail.append("{\"ip\":");
    AppendQuoted(tail, candidate.ip);
    AppendInteger(tail, "port", candidate.port);
    AppendString(tail, "kind", candidate.kind);
    tail.push_back('}');
  }
  tail.push_back(']');
  AppendBool(tail, "relay", fields.relay);
  return BuildRoomRequest("match.endpoint", seq, room, tail);
}

// Whatever is not Relay goes out as Direct, so TransportKind::None is never passed to WireText.
std::string BuildMatchTransport(int32_t seq, std::string_view room, int32_t seat, TransportKind transport) {
  std::string tail;
  AppendInteger(tail, "seat", seat);
  AppendString(tail, "transport",
               WireText(transport == TransportKind::Relay ? TransportKind::Relay : TransportKind::Direct));
  return BuildRoomRequest("match.transport", seq, room, tail);
}

std::string BuildMatchPick(int32_t seq, std::string_view room, int32_t pick, int32_t character) {
  std::string tail;
  AppendInteger(tail, "pick", pick);
  AppendInteger(tail, "character", character);
  return BuildRoomRequest("match.pick", seq, room, tail);
}

std::string BuildMatchReady(int32_t seq, std::string_view room, bool ready) {
  std::string tail;
  AppendBool(tail, "ready", ready);
  return BuildRoomRequest("match.ready", seq, room, tail);
}

std::string BuildRoomMember(std::string_view room) {
  std::string out;
  if (!room.empty()) AppendString(out, "room", room);
  return out;
}

std::string BuildIntArray(const std::vector<int32_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    AppendInt(out, values[i]);
  }
  out.push_back(']');
  return out;
}

// The body may start with the room or with race; both begin with a comma, so WrapMessage can take
// either.
std::string BuildRaceStart(int32_t seq, const RaceStartFields& fields) {
  std::string body = BuildRoomMember(fields.room);
  AppendInteger(body, "race", fields.race);
  AppendString(body, "competition", fields.competition);
  AppendInteger(body, "players", fields.players);
  // Tests whether a track is set, not its value, so track 0 is sent.
  if (fields.track) AppendInteger(body, "track", *fields.track);
  // An empty list leaves the member out instead of sending [].
  if (!fields.characters.empty()) {
    AppendKey(body, "characters");
    body.append(BuildIntArray(fields.characters));
  }
  return WrapMessage("race.start", seq, body);
}

// Places are written in the order given, and an empty list drops the member, as with characters in
// BuildRaceStart.
std::string BuildRaceComplete(int32_t seq, const RaceCompleteFields& fields) {
  std::string body = BuildRoomMember(fields.room);
  AppendInteger(body, "race", fields.race);
  AppendInteger(body, "duration_ms", fields.duration_ms);
  if (!fields.places.empty()) {
    AppendKey(body, "places");
    body.append(BuildIntArray(fields.places));
  }
  return WrapMessage("race.complete", seq, body);
}

}  // namespace tbx::online

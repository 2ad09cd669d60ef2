/*
 * Turns one JSON text from the service into a ServerMessage, or into nothing when a member that
 * identifies or routes it is unusable. A document with "re" is read as a response and any other as
 * an event picked by its "ev" name; both paths share the readers for rooms, friends and request
 * lists. One Reading is passed down through them and remembers whether an id was too long, and the
 * entry points look at it only after the read has finished. The single-object parsers run the same
 * readers with a Reading of their own.
 */
#include "online/protocol/server_messages.h"

#include "online/protocol/identity.h"
#include "online/protocol/text_bounds.h"

namespace tbx::online {

namespace {

using json::Value;

const Value* Member(const Value& object, std::string_view key) { return object.Find(key); }

std::string ReadString(const Value& object, std::string_view key) { return ReadJsonString(Member(object, key)); }

// Only the size of the cut result is used: the string keeps its buffer and drops its tail.
std::string Cut(std::string text, std::size_t max_bytes) {
  text.resize(CutAtCharacter(text, max_bytes).size());
  return text;
}

// The texts of one message as the program keeps them. An id longer than its
// bound refuses the whole message; names and other texts are cut.
struct Reading {
  // Set by Id and never cleared, so the refusal survives even when a reader accepts the empty text
  // it got in place of the id.
  bool refused = false;

  // An id of exactly the bound passes. A missing or mistyped id comes back empty without a
  // refusal, which leaves each caller to decide whether it needs that id.
  std::string Id(const Value& object, std::string_view key) {
    std::string id = ReadString(object, key);
    if (id.size() <= kMaxServiceIdBytes) return id;
    refused = true;
    return {};
  }
  std::string Name(const Value& object, std::string_view key) {
    return Cut(ReadString(object, key), kMaxPlayerNameBytes);
  }
  std::string Text(const Value& object, std::string_view key) {
    return Cut(ReadString(object, key), kMaxServiceTextBytes);
  }
  // Elements that are not strings are dropped before the cut, so the result can be shorter than
  // the array and positions need not match.
  std::vector<std::string> Texts(const Value* value) {
    std::vector<std::string> texts = ReadStringArray(value);
    for (std::string& text : texts) text = Cut(std::move(text), kMaxServiceTextBytes);
    return texts;
  }
  std::vector<RoomRule> Rules(const Value* value) {
    std::vector<RoomRule> rules = ReadRules(value);
    for (RoomRule& rule : rules) rule.name = Cut(std::move(rule.name), kMaxServiceTextBytes);
    return rules;
  }
};

// Declared ahead because the response and event readers call these before their definitions.
std::optional<RoomView> ReadRoomView(Reading& reading, const Value* value);
std::optional<FriendInfo> ReadFriend(Reading& reading, const Value* value);
std::optional<Invite> ReadInvite(Reading& reading, const Value* value);
std::optional<std::vector<FriendRequest>> ReadRequestList(Reading& reading, const Value* value);

// The low 32 bits of an integer member, else 0.
int32_t ReadInt32(const Value& object, std::string_view key) {
  const Value* v = Member(object, key);
  if (!v || !v->IsInteger()) return 0;
  // Values outside the range wrap instead of failing: 4294967298 reads as 2, and 2147483648 as
  // -2147483648. Callers that need a range must test the result.
  return static_cast<int32_t>(static_cast<uint32_t>(v->integer));
}

int64_t ReadInt64(const Value& object, std::string_view key) {
  const Value* v = Member(object, key);
  return v && v->IsInteger() ? v->integer : 0;
}

bool ReadBool(const Value& object, std::string_view key) {
  const Value* v = Member(object, key);
  return v && v->IsBool() && v->boolean;
}

// Port 0 stands for "no usable port", and callers test for it. The range is checked before the
// narrowing, so 65537 gives 0 and not 1.
uint16_t ReadPort(const Value& object, std::string_view key) {
  const Value* v = Member(object, key);
  if (!v || !v->IsInteger() || v->integer < 1 || v->integer > 65535) return 0;
  return static_cast<uint16_t>(v->integer);
}

// -1 when missing, the int32 rule when present (a non-integer gives 0).
int32_t ReadSeat(const Value& object) { return Member(object, "seat") ? ReadInt32(object, "seat") : -1; }

// Checked against the full uint32 range instead of wrapped as ReadInt32 does: 4294967297 gives 0,
// the same as a missing token, and not 1.
uint32_t ReadRelayToken(const Value& object) {
  const Value* v = Member(object, "relay_token");
  if (!v || !v->IsInteger() || v->integer < 1 || v->integer > 4294967295LL) return 0;
  return static_cast<uint32_t>(v->integer);
}

// Unlike the seat and friend states below, an unknown text stays distinguishable here, because
// ReadRoomView rejects a room whose state it cannot tell.
std::optional<RoomState> ParseRoomState(const Value* v) {
  if (!v || !v->IsString()) return std::nullopt;
  return FromWireText<RoomState>(v->text);
}

// An unknown or missing state falls back to Empty, so it does not cost the whole room.
SeatState ParseSeatState(const Value* v) {
  if (!v || !v->IsString()) return SeatState::Empty;
  return FromWireText<SeatState>(v->text).value_or(SeatState::Empty);
}

FriendState ParseFriendState(const Value* v) {
  if (!v || !v->IsString()) return FriendState::None;
  return FromWireText<FriendState>(v->text).value_or(FriendState::None);
}

// Null means no items to walk, either because the value is no array or because its item pointer is
// null. A caller that must tell these apart tests IsArray itself, as ReadRequestList does.
const json::ItemList* ArrayItems(const Value* v) { return v && v->IsArray() && v->items ? v->items.get() : nullptr; }

ServiceCapabilities ParseCapabilities(Reading& reading, const Value& object) {
  ServiceCapabilities caps;
  caps.received = true;
  caps.protocol_version = ReadInt32(object, "protocol_version");
  caps.worker_build = reading.Text(object, "worker_build");
  caps.public_endpoints = ReadBool(object, "public_endpoints");
  caps.relay_supported = ReadBool(object, "relay_supported");
  caps.relay_max_payload = ReadInt32(object, "relay_max_payload");
  // The player limits keep their defaults of 2 and 4 unless a positive number arrives. The test
  // uses the narrowed value, so 4294967296 reads as 0 and leaves the default in place.
  const Value* min_players = Member(object, "min_players");
  if (min_players && min_players->IsInteger() && ReadInt32(object, "min_players") > 0) {
    caps.min_players = ReadInt32(object, "min_players");
  }
  const Value* max_players = Member(object, "max_players");
  if (max_players && max_players->IsInteger() && ReadInt32(object, "max_players") > 0) {
    caps.max_players = ReadInt32(object, "max_players");
  }
  caps.four_player_rooms = ReadBool(object, "four_player_rooms");
  caps.seat_routing = ReadBool(object, "seat_routing");
  caps.race_telemetry = ReadBool(object, "race_telemetry");
  caps.room_reopen = ReadBool(object, "room_reopen");
  return caps;
}

std::vector<PeerCandidate> ReadCandidates(Reading& reading, const Value* v) {
  std::vector<PeerCandidate> candidates;
  const json::ItemList* items = ArrayItems(v);
  if (!items) return candidates;
  for (const Value& element : *items) {
    if (!element.IsObject()) continue;
    PeerCandidate candidate{reading.Text(element, "ip"), ReadPort(element, "port"), reading.Text(element, "kind")};
    // A candidate without an address or a port is skipped and the rest of the list is kept; an
    // empty kind does not matter here.
    if (candidate.ip.empty() || candidate.port == 0) continue;
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// The room of a response or room event; false rejects the message.
bool ReadRoomMembers(Reading& reading, const Value& object, ServerMessage& message) {
  message.room = ReadRoomView(reading, Member(object, "room"));
  if (!message.room) return false;
  // The seat and the token sit beside "room" in the outer object, not inside it, so they are read
  // from object.
  message.seat = ReadSeat(object);
  message.relay_token = ReadRelayToken(object);
  return true;
}

std::optional<ServerMessage> ReadResponse(Reading& reading, const Value& object) {
  ServerMessage message;
  message.kind = MessageKind::Response;
  message.seq = ReadInt32(object, "re");
  message.code = reading.Text(object, "code");
  // The code is the one member a response cannot do without. The other members may be absent, and
  // an unreadable "re" gives sequence 0.
  if (message.code.empty()) return std::nullopt;
  message.friend_code = reading.Id(object, "friend_code");
  message.state = reading.Text(object, "state");
  message.invite_id = reading.Id(object, "invite");
  message.resume = reading.Id(object, "resume");
  message.expires = ReadInt64(object, "expires");
  message.time = ReadInt64(object, "time");
  // The list is all or nothing: one unreadable row leaves friends unset, so a shortened list is
  // never taken for the full one. The response itself still stands, unless a row held an over-long
  // id, which refuses the whole message through reading.
  if (const json::ItemList* items = ArrayItems(Member(object, "friends"))) {
    std::vector<FriendInfo> friends;
    friends.reserve(items->size());
    bool all_valid = true;
    for (const Value& element : *items) {
      auto row = ReadFriend(reading, &element);
      if (!row) {
        all_valid = false;
        break;
      }
      friends.push_back(std::move(*row));
    }
    if (all_valid) message.friends = std::move(friends);
  }
  message.incoming = ReadRequestList(reading, Member(object, "incoming"));
  message.outgoing = ReadRequestList(reading, Member(object, "outgoing"));
  const Value* capabilities = Member(object, "capabilities");
  if (capabilities && capabilities->IsObject()) message.capabilities = ParseCapabilities(reading, *capabilities);
  const Value* room = Member(object, "room");
  // A room that is absent or not an object is passed over, but a room object that fails its checks
  // rejects the response. Room events are stricter and need a valid room.
  if (room && room->IsObject() && !ReadRoomMembers(reading, object, message)) return std::nullopt;
  return message;
}

std::optional<MessageKind> EventKind(std::string_view name) {
  for (const auto& [event, kind] : ServiceEvents()) {
    if (event == name) return kind;
  }
  return std::nullopt;
}

// A missing "ev" reads as an empty name, which matches no table entry, so it is rejected in the
// same way as an unknown event.
std::optional<ServerMessage> ReadEvent(Reading& reading, const Value& object) {
  const auto kind = EventKind(ReadString(object, "ev"));
  if (!kind) return std::nullopt;
  ServerMessage message;
  message.kind = *kind;
  switch (*kind) {
    case MessageKind::FriendRequest:
      message.request.player = reading.Id(object, "player");
      message.request.name = reading.Name(object, "name");
      if (message.request.player.empty()) return std::nullopt;
      break;
    case MessageKind::FriendAdded:
    case MessageKind::FriendStatus: {
      auto row = ReadFriend(reading, Member(object, "friend"));
      if (!row) return std::nullopt;
      message.friend_info = std::move(*row);
      break;
    }
    case MessageKind::FriendRemoved:
    case MessageKind::FriendOffline:
      message.player = reading.Id(object, "player");
      if (message.player.empty()) return std::nullopt;
      break;
    case MessageKind::RoomCreated:
    case MessageKind::RoomUpdated:
      if (!ReadRoomMembers(reading, object, message)) return std::nullopt;
      break;
    case MessageKind::RoomClosed:
    case MessageKind::RelayClosed:
      // Here "room" is the id as a string, whereas the created and updated events carry a whole
      // room object under the same key.
      message.room_id = reading.Id(object, "room");
      message.reason = reading.Text(object, "reason");
      if (message.room_id.empty()) return std::nullopt;
      break;
    case MessageKind::InviteReceived:
      message.invite = ReadInvite(reading, Member(object, "invite"));
      if (!message.invite) return std::nullopt;
      break;
    case MessageKind::InviteEnded:
      message.invite_id = reading.Id(object, "invite");
      message.room_id = reading.Id(object, "room");
      message.reason = reading.Text(object, "reason");
      if (message.invite_id.empty()) return std::nullopt;
      break;
    case MessageKind::MatchPeer: {
      PeerInfo& peer = message.peer;
      peer.room = reading.Id(object, "room");
      peer.seat = ReadSeat(object);
      peer.player = reading.Id(object, "player");
      peer.name = reading.Name(object, "name");
      peer.ip = reading.Text(object, "ip");
      peer.port = ReadPort(object, "port");
      // The cast folds both ends of the range into one comparison: a missing seat is -1, which
      // becomes 4294967295 and fails, so only 0 to 3 pass. The observed ip is not required, but
      // its port is.
      if (peer.room.empty() || peer.port == 0 || static_cast<uint32_t>(peer.seat) > 3) return std::nullopt;
      peer.same_network = ReadBool(object, "same_network");
      peer.relay = ReadBool(object, "relay");
      peer.lan = reading.Texts(Member(object, "lan"));
      peer.public_ip = reading.Text(object, "public_ip");
      // A public port without a public address is dropped; an address whose port is unusable is
      // kept with port 0.
      peer.public_port = peer.public_ip.empty() ? 0 : ReadPort(object, "public_port");
      peer.candidates = ReadCandidates(reading, Member(object, "candidates"));
      break;
    }
    case MessageKind::MatchTransport:
      message.room_id = reading.Id(object, "room");
      message.transport = ParseTransportKind(ReadString(object, "transport"));
      message.transport_seat = ReadSeat(object);
      // The seat is not checked, so a message without one passes with -1.
      if (message.room_id.empty() || message.transport == TransportKind::None) return std::nullopt;
      break;
    // No entry of the event table maps to Response; the case completes the switch.
    case MessageKind::Response:
      return std::nullopt;
  }
  return message;
}

std::optional<RoomView> ReadRoomView(Reading& reading, const Value* value) {
  if (!value || !value->IsObject()) return std::nullopt;
  const Value& object = *value;
  RoomView view;
  view.room = reading.Id(object, "room");
  view.host = reading.Id(object, "host");
  view.host_name = reading.Name(object, "host_name");
  view.capacity = ReadInt32(object, "capacity");
  view.players = ReadInt32(object, "players");
  const auto state = ParseRoomState(Member(object, "state"));
  view.image = reading.Text(object, "image");
  view.build = ReadInt32(object, "build");
  view.rules = reading.Rules(Member(object, "rules"));
  view.created = ReadInt64(object, "created");
  view.updated = ReadInt64(object, "updated");
  // Tested before capacity becomes a size_t, so a negative number cannot turn into a huge seat
  // count; from here on it is 2, 3 or 4.
  if (view.room.empty() || !state || view.capacity < 2 || view.capacity > 4) return std::nullopt;
  view.state = *state;
  // capacity is at least 2, so a matching count means the list exists.
  const json::ItemList* seats = ArrayItems(Member(object, "seats"));
  const auto capacity = static_cast<std::size_t>(view.capacity);
  if (!seats || seats->size() != capacity) return std::nullopt;
  view.seats.reserve(capacity);
  for (std::size_t i = 0; i < capacity; ++i) {
    const Value& element = (*seats)[i];
    // Seats must arrive in order, each carrying its own position: a room for two needs seat 0 and
    // then seat 1. This lets users of the view index seats by seat number. A missing number reads
    // as 0 and so passes only in first place.
    if (!element.IsObject() || ReadInt32(element, "seat") != static_cast<int32_t>(i)) return std::nullopt;
    SeatView seat;
    seat.seat = static_cast<int32_t>(i);
    seat.player = reading.Id(element, "player");
    seat.name = reading.Name(element, "name");
    seat.state = ParseSeatState(Member(element, "state"));
    seat.ready = ReadBool(element, "ready");
    seat.platform = reading.Text(element, "platform");
    seat.version = reading.Text(element, "version");
    seat.transport = ParseTransportKind(ReadString(element, "transport"));
    const int32_t pick = ReadInt32(element, "pick");
    const int32_t character = ReadInt32(element, "character");
    // Pick and character are taken together or not at all: pick 1 with character 12 leaves both at
    // 0. A missing character reads as 0, which is in range, so it counts as character 0.
    if ((pick == 1 || pick == 2) && character >= 0 && character <= 11) {
      seat.pick = pick;
      seat.character = character;
    }
    view.seats.push_back(std::move(seat));
  }
  return view;
}

std::optional<FriendInfo> ReadFriend(Reading& reading, const Value* value) {
  if (!value || !value->IsObject()) return std::nullopt;
  const Value& object = *value;
  FriendInfo row;
  row.player = reading.Id(object, "player");
  // Without a player id the row cannot be matched to anyone, so it is rejected before the other
  // members are read.
  if (row.player.empty()) return std::nullopt;
  row.name = reading.Name(object, "name");
  row.online = ReadBool(object, "online");
  row.state = row.online ? ParseFriendState(Member(object, "state")) : FriendState::None;
  row.platform = reading.Text(object, "platform");
  row.version = reading.Text(object, "version");
  row.image = reading.Text(object, "image");
  row.build = ReadInt32(object, "build");
  const Value* compatible = Member(object, "compatible");
  // ReadBool would turn a missing member into false; here only an explicit false marks the friend
  // as incompatible.
  row.compatible = compatible && compatible->IsBool() ? compatible->boolean : true;
  return row;
}

std::optional<Invite> ReadInvite(Reading& reading, const Value* value) {
  if (!value || !value->IsObject()) return std::nullopt;
  const Value& object = *value;
  Invite invite;
  invite.id = reading.Id(object, "id");
  invite.host = reading.Id(object, "host");
  invite.host_name = reading.Name(object, "host_name");
  invite.players = ReadInt32(object, "players");
  invite.capacity = ReadInt32(object, "capacity");
  invite.rules = reading.Rules(Member(object, "rules"));
  invite.image = reading.Text(object, "image");
  invite.build = ReadInt32(object, "build");
  invite.platform = reading.Text(object, "platform");
  invite.version = reading.Text(object, "version");
  invite.expires = ReadInt64(object, "expires");
  // Both ids are needed, while the player counts and the expiry are passed on as read, with no
  // range test.
  if (invite.id.empty() || invite.host.empty()) return std::nullopt;
  return invite;
}

std::optional<std::vector<FriendRequest>> ReadRequestList(Reading& reading, const Value* value) {
  // Nothing means the value was no array, while an array without items gives an empty list, so
  // callers can tell "not sent" from "none pending".
  if (!value || !value->IsArray()) return std::nullopt;
  std::vector<FriendRequest> requests;
  if (const json::ItemList* items = ArrayItems(value)) {
    requests.reserve(items->size());
    for (const Value& element : *items) {
      if (!element.IsObject()) return std::nullopt;
      FriendRequest request{reading.Id(element, "player"), reading.Name(element, "name")};
      // One bad entry discards the whole list, the same rule the friends of a response follow.
      if (request.player.empty()) return std::nullopt;
      requests.push_back(std::move(request));
    }
  }
  return requests;
}

// One reader run on its own: nothing when the reader failed or refused.
template <typename T>
std::optional<T> ReadAlone(std::optional<T> (*read)(Reading&, const Value*), const Value* value) {
  Reading reading;
  std::optional<T> result = read(reading, value);
  // The reader's success is not enough: a room with a valid id but an over-long host still yields
  // a view, with the host empty, and only this flag stops it.
  if (reading.refused) return std::nullopt;
  return result;
}

}  // namespace

std::span<const EventName> ServiceEvents() {
  // Static storage keeps the table alive after the return, so the span handed out stays valid for
  // the whole run.
  static constexpr EventName kEvents[] = {
      {"friend.request", MessageKind::FriendRequest},   {"friend.added", MessageKind::FriendAdded},
      {"friend.removed", MessageKind::FriendRemoved},   {"friend.status", MessageKind::FriendStatus},
      {"friend.offline", MessageKind::FriendOffline},   {"room.created", MessageKind::RoomCreated},
      {"room.updated", MessageKind::RoomUpdated},       {"room.closed", MessageKind::RoomClosed},
      {"invite.received", MessageKind::InviteReceived}, {"invite.ended", MessageKind::InviteEnded},
      {"match.peer", MessageKind::MatchPeer},           {"match.transport", MessageKind::MatchTransport},
      {"relay.closed", MessageKind::RelayClosed},
  };
  return kEvents;
}

std::string ReadJsonString(const json::Value* value) {
  return value && value->IsString() ? value->text : std::string();
}

// Texts are copied out uncut; Reading::Texts applies the length bound on top.
std::vector<std::string> ReadStringArray(const json::Value* value) {
  std::vector<std::string> texts;
  if (const json::ItemList* items = ArrayItems(value)) {
    for (const Value& element : *items) {
      if (element.IsString()) texts.push_back(element.text);
    }
  }
  return texts;
}

TransportKind ParseTransportKind(std::string_view text) {
  return FromWireText<TransportKind>(text).value_or(TransportKind::None);
}

std::optional<RoomView> ParseRoomView(const json::Value* value) { return ReadAlone(ReadRoomView, value); }

std::optional<FriendInfo> ParseFriend(const json::Value* value) { return ReadAlone(ReadFriend, value); }

std::optional<Invite> ParseInvite(const json::Value* value) { return ReadAlone(ReadInvite, value); }

std::optional<std::vector<FriendRequest>> ParseRequestList(const json::Value* value) {
  return ReadAlone(ReadRequestList, value);
}

std::optional<ServerMessage> ParseServerMessage(std::string_view text) {
  json::Parser parser(text);
  const auto document = parser.Parse();
  if (!document || !document->IsObject()) return std::nullopt;
  Reading reading;
  // The presence of "re" decides, whatever its type, so a document holding both "re" and "ev" is
  // read as a response.
  std::optional<ServerMessage> message =
      document->Find("re") ? ReadResponse(reading, *document) : ReadEvent(reading, *document);
  if (reading.refused) return std::nullopt;
  return message;
}

}  // namespace tbx::online

/*
 * Reads parsed JSON messages from clients into typed records and enforces their limits. Small
 * helpers fetch one member each and check its type; the readers build on them and decide whether a
 * bad member gets a default, is skipped or refuses the message. Where a reader can refuse, it
 * returns an empty optional. The hello differs: ReadHello always gives a record, and HelloRefusal
 * judges it afterwards.
 */
#include "online/protocol/service_requests.h"

#include <algorithm>
#include <climits>

#include "online/protocol/identity.h"

namespace tbx::online {

namespace {

using json::Value;

constexpr std::size_t kMaxShortText = 64;

// A missing member and one of another type both give "", so a caller that must tell them apart has
// to use Find.
std::string Str(const Value& body, std::string_view key) {
  const Value* v = body.Find(key);
  return v && v->IsString() ? v->text : std::string();
}

// Keeps absence apart from 0, so that each caller can choose between a fallback and a refusal.
std::optional<int64_t> Int(const Value& body, std::string_view key) {
  const Value* v = body.Find(key);
  if (!v || !v->IsInteger()) return std::nullopt;
  return v->integer;
}

// Compares in 64 bits before narrowing: a port of 4294967297 gives nothing instead of wrapping to
// 1. Both bounds are allowed values and must themselves fit int32.
std::optional<int32_t> IntIn(const Value& body, std::string_view key, int64_t min, int64_t max) {
  std::optional<int64_t> v = Int(body, key);
  if (!v || *v < min || *v > max) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// A value of another type gives the fallback too, so a presence sent as the string "false" reads
// as true.
bool Bool(const Value& body, std::string_view key, bool fallback) {
  const Value* v = body.Find(key);
  return v && v->IsBool() ? v->boolean : fallback;
}

// Platform and version texts from clients are shown to other players: printable ASCII, bounded.
std::string ShortText(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Counts the bytes kept, not those read, so dropped characters do not use up the limit.
    if (out.size() >= kMaxShortText) break;
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
    // 0x7f).
    if (c >= 0x20 && c < 0x7f) out += c;
  }
  return out;
}

}  // namespace

std::span<const std::string_view> ClientOperations() {
  // Static, so that the returned span still points at live storage after the call.
  static constexpr std::string_view kOperations[] = {
      "hello",          "friends.list",    "friends.requests", "friends.add",    "friends.accept", "friends.decline",
      "friends.remove", "room.host",       "room.update",      "room.start",     "room.reopen",    "room.leave",
      "match.leave",    "invite.send",     "invite.accept",    "invite.decline", "match.endpoint", "match.ready",
      "match.pick",     "match.transport", "match.resume",     "race.start",     "race.complete"};
  return kOperations;
}

bool IsPlainText(std::string_view text) {
  // The text is UTF-8 (the WebSocket checked it), so matching the encoded bytes is enough.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Gives 0 past the end, so the look-ahead stays in bounds and a sequence cut short matches
    // nothing. The cast keeps bytes from 0x80 up from turning negative.
    auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    // Stepping by single bytes cannot match inside a character: continuation bytes are 0x80-0xbf,
    // and the lead bytes tested below lie outside that range.
    unsigned c = at(0);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) return false;  // U+0080-U+009F
    if (c == 0xd8 && at(1) == 0x9c) return false;                   // U+061C
    // For example, U+202E is encoded as e2 80 ae, the last value of the range.
    if (c == 0xe2 && at(1) == 0x80 && (at(2) == 0x8e || at(2) == 0x8f || (at(2) >= 0xaa && at(2) <= 0xae)))
      return false;                                                                  // U+200E, U+200F, U+202A-U+202E
    if (c == 0xe2 && at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9) return false;  // U+2066-U+2069
  }
  return true;
}

// The op is passed on as sent; it is not compared with ClientOperations here.
ClientEnvelope ReadEnvelope(const Value& body) { return {Str(body, "op"), Int(body, "seq")}; }

HelloRequest ReadHello(const Value& body) {
  HelloRequest hello;
  hello.proto = Int(body, "proto");
  hello.game = Str(body, "game");
  HelloFields& f = hello.fields;
  f.image = Str(body, "image");
  // Clamped before the cast, so 3000000000 becomes 2147483647 rather than a wrapped negative
  // number.
  f.build = static_cast<int32_t>(std::clamp<int64_t>(Int(body, "build").value_or(0), INT32_MIN, INT32_MAX));
  f.player = Str(body, "player");
  f.token = Str(body, "token");
  f.name = SanitizePlayerName(Str(body, "name"));
  f.version = ShortText(Str(body, "version"));
  f.platform = ShortText(Str(body, "platform"));
  f.presence = Bool(body, "presence", true);
  f.relay = Bool(body, "relay", false);
  return hello;
}

std::string_view HelloRefusal(const HelloRequest& hello, const std::function<bool(std::string_view)>& image_known) {
  // A missing proto is an empty optional, which equals no number, so it is refused here as well.
  if (hello.proto != kLobbyProtocolVersion) return "proto";
  if (hello.game != kLobbyGameName) return "bad_game";
  if (!image_known(hello.fields.image)) return "bad_image";
  // The form is checked first, so a friend code is derived only from a well-formed token.
  if (!IsIdentityToken(hello.fields.token) || FriendCodeFromToken(hello.fields.token) != hello.fields.player)
    return "unauthorized";
  return {};
}

std::string ReadPlayer(const Value& body) { return Str(body, "player"); }

std::optional<std::string> ReadFriendCode(const Value& body) {
  std::string code = Str(body, "code");
  if (!IsCanonicalFriendCode(code)) return std::nullopt;
  return code;
}

std::string ReadRoomId(const Value& body) { return Str(body, "room"); }

std::string ReadInviteId(const Value& body) { return Str(body, "invite"); }

std::optional<std::vector<RoomRule>> ReadRoomRules(const Value& body) {
  std::vector<RoomRule> out;
  const Value* rules = body.Find("rules");
  // No rules is an accepted, empty list; a refusal is an empty optional. Callers must therefore
  // test the optional itself. A single bad rule refuses them all.
  if (!rules) return out;
  if (!rules->IsObject() || rules->Members().size() > 32) return std::nullopt;
  for (const auto& [name, value] : rules->Members()) {
    if (name.empty() || name.size() > 32 || !IsPlainText(name)) return std::nullopt;
    if (!value.IsInteger() || value.integer < INT32_MIN || value.integer > INT32_MAX) return std::nullopt;
    out.push_back({name, static_cast<int32_t>(value.integer)});
  }
  return out;
}

std::optional<RoomHostRequest> ReadRoomHost(const Value& body) {
  RoomHostRequest request;
  // IntIn cannot tell a missing capacity from a bad one. Looking first keeps the default of 4 for
  // a missing member, while 5 or "3" is refused.
  if (body.Find("capacity")) {
    std::optional<int32_t> capacity = IntIn(body, "capacity", 2, 4);
    if (!capacity) return std::nullopt;
    request.capacity = *capacity;
  }
  std::optional<std::vector<RoomRule>> rules = ReadRoomRules(body);
  if (!rules) return std::nullopt;
  request.rules = std::move(*rules);
  return request;
}

std::optional<EndpointFields> ReadEndpoint(const Value& body) {
  EndpointFields e;
  std::optional<int32_t> port = IntIn(body, "port", 1, 65535);
  if (!port) return std::nullopt;
  e.port = static_cast<uint16_t>(*port);
  // These texts go to the other seats as they stand: one with control characters is refused.
  if (const Value* lan = body.Find("lan"); lan && lan->IsArray()) {
    for (const Value& v : *lan->items) {
      if (!v.IsString()) continue;
      // Checked before the size and count limits, so even a ninth text, which would be skipped,
      // refuses the message if it is not plain.
      if (!IsPlainText(v.text)) return std::nullopt;
      if (v.text.size() <= 64 && e.lan.size() < 8) e.lan.push_back(v.text);
    }
  }
  e.public_ip = Str(body, "public_ip");
  // The whole text is checked before the cut, so a control character beyond byte 64 refuses it
  // too.
  if (!IsPlainText(e.public_ip)) return std::nullopt;
  e.public_ip = e.public_ip.substr(0, 64);
  e.public_port = static_cast<uint16_t>(IntIn(body, "public_port", 1, 65535).value_or(0));
  if (const Value* list = body.Find("candidates"); list && list->IsArray()) {
    for (const Value& c : *list->items) {
      if (!c.IsObject()) continue;
      std::string ip = Str(c, "ip"), kind = Str(c, "kind");
      // A missing or non-string member reads as "", which passes here; the next test then skips an
      // empty ip but lets an empty kind through.
      if (!IsPlainText(ip) || !IsPlainText(kind)) return std::nullopt;
      std::optional<int32_t> candidate_port = IntIn(c, "port", 1, 65535);
      if (e.candidates.size() >= 16 || ip.empty() || ip.size() > 64 || kind.size() > 16 || !candidate_port) continue;
      e.candidates.push_back({std::move(ip), static_cast<uint16_t>(*candidate_port), std::move(kind)});
    }
  }
  e.relay = Bool(body, "relay", false);
  return e;
}

// Has no fallback, unlike the Bool helper: a missing ready refuses the message.
std::optional<bool> ReadReady(const Value& body) {
  const Value* ready = body.Find("ready");
  if (!ready || !ready->IsBool()) return std::nullopt;
  return ready->boolean;
}

std::optional<PickRequest> ReadPick(const Value& body) {
  std::optional<int32_t> pick = IntIn(body, "pick", 0, 2), character = IntIn(body, "character", 0, 11);
  if (!pick || !character) return std::nullopt;
  return PickRequest{*pick, *character};
}

// Seat 0 is out of range. With a limit of 3, seats 1 to 3 are accepted.
std::optional<TransportRequest> ReadTransport(const Value& body, int32_t seat_limit) {
  std::optional<int32_t> seat = IntIn(body, "seat", 1, seat_limit);
  if (!seat) return std::nullopt;
  std::optional<TransportKind> kind = FromWireText<TransportKind>(Str(body, "transport"));
  // "none" is a valid wire text but no path to choose, so it is refused like an unknown or missing
  // one.
  if (!kind || *kind == TransportKind::None) return std::nullopt;
  return TransportRequest{*seat, *kind};
}

// Never refuses, and applies no range: negative or huge numbers are passed on as sent.
RaceReportRequest ReadRaceReport(const Value& body) {
  return {Int(body, "race").value_or(0), Int(body, "players").value_or(0), Int(body, "duration_ms").value_or(0)};
}

}  // namespace tbx::online

#include "lobby/lobby.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "online/protocol/client_messages.h"
#include "online/protocol/identity.h"
#include "online/protocol/relay_frame.h"
#include "qvx/sha256.h"

namespace tbx::lobby {
namespace {

constexpr size_t kMaxDepth = 32;
constexpr size_t kMaxShortText = 64;

const Json* Member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

std::string Str(const Json& body, const char* key) {
  const Json* v = Member(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool Int(const Json& body, const char* key, int64_t* out) {
  const Json* v = Member(body, key);
  if (!v) return false;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return true;
  }
  return false;
}

bool IntIn(const Json& body, const char* key, int64_t min, int64_t max, int* out) {
  int64_t v;
  if (!Int(body, key, &v) || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

bool Bool(const Json& body, const char* key, bool fallback) {
  const Json* v = Member(body, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// Platform and version texts from clients are shown to other players: printable ASCII, bounded.
std::string ShortText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= kMaxShortText) break;
    if (c >= 0x20 && c < 0x7f) out += c;
  }
  return out;
}

bool IsLowerHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsImageId(const std::string& image) {
  return image.size() == 16 && image.rfind("tbx-usa-", 0) == 0 && IsLowerHex(image.substr(8), 8);
}

// The canonical form only: clients normalise what the player typed before sending it.
bool IsFriendCode(const std::string& code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (size_t i = 0; i < 9; ++i)
    if (i != 4 && online::kFriendCodeAlphabet.find(code[i]) == std::string_view::npos) return false;
  return true;
}

// Nesting depth of a JSON text (outside strings); stops counting past the limit.
bool DepthWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return true;
}

const char* SeatStateText(int state) {
  switch (state) {
    case 1: return "connected";
    case 2: return "reconnecting";
    default: return "empty";
  }
}

const char* RoomStateText(int state) {
  switch (state) {
    case 1: return "starting";
    case 2: return "racing";
    case 3: return "closed";
    default: return "open";
  }
}

const char* TransportText(int transport) {
  switch (transport) {
    case 1: return "direct";
    case 2: return "relay";
    default: return "none";
  }
}

void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

uint32_t GetU32(const uint8_t* at) {
  return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
}

std::string Dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Lobby::Lobby(Options options, Storage* storage, Clock clock)
    : options_(std::move(options)), storage_(storage), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (options_.seed) {
    seeded_.seed(*options_.seed);
    seeded_ids_ = true;
  }
}

Lobby::~Lobby() = default;

int64_t Lobby::UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Lobby::RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (seeded_ids_) {
    for (auto& b : raw) b = static_cast<unsigned char>(seeded_() & 0xff);
  } else if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // Without the system generator there are no safe ids; this process cannot go on serving.
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

uint32_t Lobby::RandomToken() {
  for (;;) {
    uint32_t value = 0;
    if (seeded_ids_) {
      value = static_cast<uint32_t>(seeded_());
    } else if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      std::abort();
    }
    if (value != 0) return value;
  }
}

void Lobby::Log(const std::string& line) {
  if (log_) log_(line);
}

// ---------------------------------------------------------------------------------------------------------
// Links

Link* Lobby::Open(LinkSink* sink, std::string address) {
  auto link = std::make_unique<Link>();
  link->id = next_link_id_++;
  link->sink = sink;
  link->address = std::move(address);
  link->last_receive_ms = Now();
  link->op_tokens = options_.limits.op_burst;
  link->op_refill_ms = link->last_receive_ms;
  Link* raw = link.get();
  links_.emplace(raw->id, std::move(link));
  ++counters_.links_opened;
  if (options_.test_admin) {
    transcripts_[raw->id];
    while (transcripts_.size() > 256) transcripts_.erase(transcripts_.begin());
  }
  return raw;
}

void Lobby::Record(Link* link, const char* direction, std::string_view text) {
  if (!options_.test_admin) return;
  auto it = transcripts_.find(link->id);
  if (it == transcripts_.end()) return;
  if (it->second.lines.size() >= 4000) return;
  if (link->player) it->second.player = link->player->code;
  it->second.lines.push_back(std::to_string(UnixMs()) + " " + direction + " " + std::string(text));
}

void Lobby::SendRaw(Link* link, std::string text) {
  if (!link || link->muted || link->closing) return;
  Record(link, "out", text);
  link->sink->SendText(std::move(text));
}

void Lobby::Send(Link* link, const Json& message) {
  if (!link || link->muted || link->closing) return;
  SendRaw(link, Dump(message));
}

void Lobby::SendToPlayer(const std::string& code, const Json& message) {
  Player* p = Online(code);
  if (p && p->main) Send(p->main, message);
}

void Lobby::OnProtocolError(Link* link, const std::string& what) {
  ++link->bad_messages;
  ++counters_.bad_messages;
  Log("link " + std::to_string(link->id) + " ended: " + what);
}

void Lobby::OnClosed(Link* link) {
  DetachLink(link);
  links_.erase(link->id);
}

void Lobby::DetachLink(Link* link) {
  Player* p = link->player;
  link->player = nullptr;
  if (!p) return;
  p->links.erase(std::remove(p->links.begin(), p->links.end(), link), p->links.end());
  bool was_main = p->main == link;
  if (was_main) p->main = nullptr;
  if (p->room) {
    Room& room = *p->room;
    Seat& seat = room.seats[p->seat];
    if (seat.link == link) {
      seat.link = nullptr;
      seat.state = 2;
      seat.grace_deadline_ms = Now() + options_.timers.grace_ms;
      room.updated = UnixMs();
      Log("seat reconnecting room=" + room.id.substr(0, 8) + " seat=" + std::to_string(p->seat));
      PushRoomUpdated(room, p);
    }
  }
  if (was_main) PushFriendStatus(*p);
  ForgetPlayerIfIdle(p);
}

bool Lobby::TakeOpToken(Link* link) {
  int64_t now = Now();
  double rate = options_.limits.op_rate, burst = options_.limits.op_burst;
  link->op_tokens = std::min(burst, link->op_tokens + (now - link->op_refill_ms) * rate / 1000.0);
  link->op_refill_ms = now;
  if (link->op_tokens < 1) return false;
  link->op_tokens -= 1;
  return true;
}

bool Lobby::TakeHelloToken(const std::string& address) {
  int64_t now = Now();
  double rate = options_.limits.hello_rate, burst = options_.limits.hello_burst;
  auto [it, fresh] = hello_buckets_.try_emplace(address, burst, now);
  auto& [tokens, at] = it->second;
  tokens = std::min(burst, tokens + (now - at) * rate / 1000.0);
  at = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Messages

void Lobby::OnText(Link* link, std::string_view text) {
  link->last_receive_ms = Now();
  if (text == "ping") {
    Record(link, "in", text);
    SendRaw(link, "pong");
    return;
  }
  auto bad = [&](const char* why) {
    Record(link, "in", text);
    ++link->bad_messages;
    ++counters_.bad_messages;
    if (link->bad_messages <= 3) Log("link " + std::to_string(link->id) + " " + why);
  };
  if (text.size() > options_.limits.max_message) return bad("sent an oversize message");
  if (!DepthWithin(text, kMaxDepth)) return bad("sent JSON nested too deep");
  Json body = Json::parse(text.begin(), text.end(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return bad("sent a malformed message");

  std::string op = Str(body, "op");
  if (options_.test_admin) {
    // The hello's token is a credential: the transcript shows a mark in its place.
    std::string recorded(text);
    if (op == "hello") {
      std::string token = Str(body, "token");
      if (!token.empty()) {
        std::string needle = "\"" + token + "\"";
        for (size_t at; (at = recorded.find(needle)) != std::string::npos;) recorded.replace(at, needle.size(), "\"<token>\"");
      }
      if (Member(body, "token") && recorded.find("<token>") == std::string::npos) recorded = "<hello with unreadable token>";
    }
    Record(link, "in", recorded);
  }

  int64_t seq;
  if (!Int(body, "seq", &seq)) {
    ++link->bad_messages;
    ++counters_.bad_messages;
    return;
  }
  ++counters_.requests;
  Json reply = {{"re", seq}};
  auto answer_now = [&](const std::string& code) {
    reply["code"] = code;
    Send(link, reply);
  };
  if (op.empty()) return answer_now("bad_request");
  if (!TakeOpToken(link)) return answer_now("limit");

  std::optional<Rule> rule;
  if (auto it = rules_.find(op); it != rules_.end()) {
    rule = it->second;
    if (--it->second.count <= 0) rules_.erase(it);
  }
  if (rule && rule->never) return;
  if (rule && !rule->code.empty()) return answer_now(rule->code);

  Request r{link, body, seq, op};
  Answer a;
  try {
    a = Dispatch(r);
  } catch (const std::exception& e) {
    Log(std::string("request failed op=") + op.substr(0, 32) + ": " + e.what());
    a = Answer{"bad_request", Json::object()};
  }
  a.payload["re"] = seq;
  a.payload["code"] = a.code.empty() ? std::string("internal") : a.code;
  std::string out = Dump(a.payload);
  if (rule && rule->hold) {
    held_.emplace_back(link->id, std::move(out));
  } else if (rule && rule->delay_ms > 0) {
    delayed_.push_back({Now() + rule->delay_ms, link->id, std::move(out)});
  } else {
    SendRaw(link, std::move(out));
  }
  for (auto& step : after_) step();
  after_.clear();
}

Lobby::Answer Lobby::Dispatch(Request& r) {
  static const std::set<std::string, std::less<>> known = {
      "hello", "friends.list", "friends.requests", "friends.add", "friends.accept", "friends.decline",
      "friends.remove", "room.host", "room.update", "room.start", "room.reopen", "room.leave", "match.leave",
      "invite.send", "invite.accept", "invite.decline", "match.endpoint", "match.ready", "match.pick",
      "match.transport", "match.resume", "race.start", "race.complete"};
  const std::string& op = r.op;
  if (!known.count(op)) return {"bad_request"};
  if (op == "hello") return Hello(r);
  if (!r.link->player) return {"unauthorized"};
  if (op == "friends.list") return FriendsList(r);
  if (op == "friends.requests") return FriendsRequests(r);
  if (op == "friends.add") return FriendsAdd(r);
  if (op == "friends.accept") return FriendsAccept(r);
  if (op == "friends.decline") return FriendsDecline(r);
  if (op == "friends.remove") return FriendsRemove(r);
  if (op == "room.host") return RoomHost(r);
  if (op == "room.update") return RoomUpdate(r);
  if (op == "room.start") return RoomStart(r);
  if (op == "room.reopen") return RoomReopen(r);
  if (op == "room.leave" || op == "match.leave") return RoomLeave(r);
  if (op == "invite.send") return InviteSend(r);
  if (op == "invite.accept") return InviteAccept(r);
  if (op == "invite.decline") return InviteDecline(r);
  if (op == "match.endpoint") return MatchEndpoint(r);
  if (op == "match.ready") return MatchReady(r);
  if (op == "match.pick") return MatchPick(r);
  if (op == "match.transport") return MatchTransport(r);
  if (op == "match.resume") return MatchResume(r);
  if (op == "race.start" || op == "race.complete") return RaceReport(r);
  return {"bad_request"};
}

Json Lobby::Capabilities() const {
  const auto& c = options_.caps;
  return {{"protocol_version", 1},
          {"worker_build", c.worker_build},
          {"public_endpoints", c.public_endpoints},
          {"relay_supported", c.relay_supported},
          {"relay_max_payload", c.relay_max_payload},
          {"min_players", c.min_players},
          {"max_players", c.four_player_rooms ? 4 : 2},
          {"four_player_rooms", c.four_player_rooms},
          {"seat_routing", c.seat_routing},
          {"race_telemetry", c.race_telemetry},
          {"room_reopen", c.room_reopen}};
}

Lobby::Answer Lobby::Hello(Request& r) {
  Link* link = r.link;
  const Json& b = r.body;
  if (link->player) return {"bad_request"};
  ++counters_.hellos;
  auto refuse = [&](const char* code) {
    ++counters_.hello_refused;
    return Answer{code};
  };
  if (!TakeHelloToken(link->address)) return refuse("limit");
  int64_t proto;
  if (!Int(b, "proto", &proto) || proto != online::kLobbyProtocolVersion) return refuse("proto");
  if (Str(b, "game") != online::kLobbyGameName) return refuse("bad_game");
  std::string image = Str(b, "image");
  bool image_ok = options_.images.empty()
                      ? IsImageId(image)
                      : std::find(options_.images.begin(), options_.images.end(), image) != options_.images.end();
  if (!image_ok) return refuse("bad_image");
  std::string token = Str(b, "token");
  std::string code = Str(b, "player");
  if (!online::IsIdentityToken(token) || online::FriendCodeFromToken(token) != code) return refuse("unauthorized");
  // The code has only 40 bits: the stored digest makes a second token with the same code useless.
  std::string digest = qvx::Sha256Hex(token);
  auto stored = storage_->FindPlayer(code);
  if (stored && stored->token_digest != digest) return refuse("unauthorized");
  std::string name = online::SanitizePlayerName(Str(b, "name"));
  if (!stored || stored->name != name) storage_->SavePlayer({code, name, digest});

  Player& p = PlayerFor(code);
  p.name = name;
  link->image = image;
  int64_t build = 0;
  Int(b, "build", &build);
  link->build = static_cast<int>(std::clamp<int64_t>(build, INT32_MIN, INT32_MAX));
  link->version = ShortText(Str(b, "version"));
  link->platform = ShortText(Str(b, "platform"));
  link->presence = Bool(b, "presence", true);
  link->relay = Bool(b, "relay", false);
  link->player = &p;
  p.links.push_back(link);
  if (link->presence) {
    if (p.main && p.main != link) {
      // A new main link replaces the old one (the old one is usually a dead connection).
      Link* old = p.main;
      DetachLink(old);
      old->closing = true;
      old->sink->Close();
    }
    p.main = link;
  }
  Log("hello player=" + code + " name=" + name + " presence=" + (link->presence ? "true" : "false"));

  Answer a;
  a.payload["friend_code"] = code;
  a.payload["capabilities"] = Capabilities();
  a.payload["resume"] = (p.room && p.room->seats[p.seat].state == 2) ? p.room->id : std::string();
  a.payload["time"] = UnixMs();
  if (link->presence) {
    Player* pp = &p;
    after_.push_back([this, pp] { PushFriendStatus(*pp); });
  }
  return a;
}

// ---------------------------------------------------------------------------------------------------------
// Players and friends

Player* Lobby::Online(const std::string& code) {
  auto it = players_.find(code);
  return it == players_.end() ? nullptr : it->second.get();
}

Player& Lobby::PlayerFor(const std::string& code) {
  auto& slot = players_[code];
  if (!slot) {
    slot = std::make_unique<Player>();
    slot->code = code;
  }
  return *slot;
}

void Lobby::ForgetPlayerIfIdle(Player* p) {
  if (p && p->links.empty() && !p->room) players_.erase(p->code);
}

std::string Lobby::NameOf(const std::string& code) {
  if (Player* p = Online(code)) return p->name;
  auto stored = storage_->FindPlayer(code);
  return stored ? stored->name : std::string("Player");
}

std::string Lobby::FriendState(const Player& p) const {
  if (p.room) {
    const Seat& seat = p.room->seats[p.seat];
    if (seat.state == 2) return "connecting";
    if (p.room->state == 2) return "in_game";
    if (p.seat == 0 && p.room->state == 0) return "hosting";
  }
  return "online";
}

Json Lobby::FriendInfo(const std::string& code, const Link* viewer) {
  Player* p = Online(code);
  bool online = p && p->main;
  Json f = {{"player", code}, {"name", NameOf(code)}, {"online", online}};
  if (online) {
    const Link* m = p->main;
    f["state"] = FriendState(*p);
    f["platform"] = m->platform;
    f["version"] = m->version;
    f["image"] = m->image;
    f["build"] = m->build;
    f["compatible"] = !viewer || (viewer->image == m->image && viewer->build == m->build);
  } else {
    f["state"] = "offline";
    f["platform"] = "";
    f["version"] = "";
    f["image"] = "";
    f["build"] = 0;
    f["compatible"] = true;
  }
  return f;
}

void Lobby::PushFriendStatus(Player& p) {
  std::vector<std::string> friends = storage_->FriendsOf(p.code);
  for (const auto& code : friends) {
    Player* f = Online(code);
    if (!f || !f->main) continue;
    if (p.main) Send(f->main, {{"ev", "friend.status"}, {"friend", FriendInfo(p.code, f->main)}});
    else Send(f->main, {{"ev", "friend.offline"}, {"player", p.code}});
  }
}

Lobby::Answer Lobby::FriendsList(Request& r) {
  Json list = Json::array();
  for (const auto& code : storage_->FriendsOf(r.link->player->code)) list.push_back(FriendInfo(code, r.link));
  Answer a;
  a.payload["friends"] = std::move(list);
  return a;
}

Lobby::Answer Lobby::FriendsRequests(Request& r) {
  auto rows = [&](const std::vector<std::string>& codes) {
    Json list = Json::array();
    for (const auto& code : codes) list.push_back({{"player", code}, {"name", NameOf(code)}});
    return list;
  };
  Answer a;
  a.payload["incoming"] = rows(storage_->IncomingOf(r.link->player->code));
  a.payload["outgoing"] = rows(storage_->OutgoingOf(r.link->player->code));
  return a;
}

Lobby::Answer Lobby::FriendsAdd(Request& r) {
  Player& me = *r.link->player;
  std::string code = Str(r.body, "code");
  if (!IsFriendCode(code) || code == me.code) return {"bad_request"};
  if (!storage_->FindPlayer(code)) return {"not_found"};
  Answer a;
  if (storage_->AreFriends(me.code, code)) {
    a.payload["state"] = "friends";
    return a;
  }
  if (storage_->HasRequest(code, me.code)) {
    if (static_cast<int>(storage_->FriendsOf(me.code).size()) >= options_.limits.max_friends) return {"limit"};
    storage_->RemoveRequest(code, me.code);
    storage_->AddFriendship(me.code, code);
    a.payload["state"] = "friends";
    std::string mine = me.code;
    after_.push_back([this, mine, code] {
      SendToPlayer(mine, {{"ev", "friend.added"}, {"friend", FriendInfo(code, Online(mine) ? Online(mine)->main : nullptr)}});
      SendToPlayer(code, {{"ev", "friend.added"}, {"friend", FriendInfo(mine, Online(code) ? Online(code)->main : nullptr)}});
    });
    return a;
  }
  if (static_cast<int>(storage_->OutgoingOf(me.code).size()) >= options_.limits.max_requests) return {"limit"};
  storage_->AddRequest(me.code, code);
  a.payload["state"] = "requested";
  SendToPlayer(code, {{"ev", "friend.request"}, {"player", me.code}, {"name", me.name}});
  return a;
}

Lobby::Answer Lobby::FriendsAccept(Request& r) {
  Player& me = *r.link->player;
  std::string other = Str(r.body, "player");
  if (other.empty() || !storage_->HasRequest(other, me.code)) return {"not_found"};
  if (static_cast<int>(storage_->FriendsOf(me.code).size()) >= options_.limits.max_friends) return {"limit"};
  storage_->RemoveRequest(other, me.code);
  storage_->RemoveRequest(me.code, other);
  storage_->AddFriendship(me.code, other);
  std::string mine = me.code;
  after_.push_back([this, mine, other] {
    Player* a = Online(mine);
    Player* b = Online(other);
    SendToPlayer(mine, {{"ev", "friend.added"}, {"friend", FriendInfo(other, a ? a->main : nullptr)}});
    SendToPlayer(other, {{"ev", "friend.added"}, {"friend", FriendInfo(mine, b ? b->main : nullptr)}});
  });
  return {};
}

Lobby::Answer Lobby::FriendsDecline(Request& r) {
  Player& me = *r.link->player;
  std::string other = Str(r.body, "player");
  bool incoming = storage_->RemoveRequest(other, me.code);
  bool outgoing = storage_->RemoveRequest(me.code, other);
  if (!incoming && !outgoing) return {"not_found"};
  return {};
}

Lobby::Answer Lobby::FriendsRemove(Request& r) {
  Player& me = *r.link->player;
  std::string other = Str(r.body, "player");
  if (!storage_->RemoveFriendship(me.code, other)) return {"not_friends"};
  SendToPlayer(other, {{"ev", "friend.removed"}, {"player", me.code}});
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Rooms

Json Lobby::RoomView(const Room& room) const {
  Json seats = Json::array();
  int players = 0;
  for (size_t i = 0; i < room.seats.size(); ++i) {
    const Seat& s = room.seats[i];
    if (s.state != 0) ++players;
    seats.push_back({{"seat", static_cast<int>(i)},
                     {"player", s.player},
                     {"name", s.name},
                     {"state", SeatStateText(s.state)},
                     {"ready", s.ready},
                     {"platform", s.platform},
                     {"version", s.version},
                     {"transport", TransportText(s.transport)},
                     {"pick", s.pick},
                     {"character", s.character}});
  }
  Json rules = Json::object();
  for (const auto& [name, value] : room.rules) rules[name] = value;
  return {{"room", room.id},       {"host", room.host},   {"host_name", room.host_name},
          {"capacity", room.capacity}, {"players", players},  {"state", RoomStateText(room.state)},
          {"image", room.image},   {"build", room.build}, {"rules", std::move(rules)},
          {"seats", std::move(seats)}, {"created", room.created}, {"updated", room.updated}};
}

Lobby::Answer Lobby::WithRoom(const Room& room) const {
  Answer a;
  a.payload["room"] = RoomView(room);
  return a;
}

// A seating answer: the room, the seat and that seat's relay token (0 while the relay is off).
Lobby::Answer Lobby::Seated(const Room& room, int seat) const {
  Answer a = WithRoom(room);
  a.payload["seat"] = seat;
  a.payload["relay_token"] = options_.caps.relay_supported ? room.seats[seat].relay_token : 0u;
  return a;
}

// Friends see the members' new state once the answer being built has gone out.
void Lobby::PushMembersStatusAfter(const Room& room) {
  std::vector<std::string> members;
  for (const auto& s : room.seats)
    if (s.state != 0) members.push_back(s.player);
  after_.push_back([this, members] {
    for (const auto& code : members)
      if (Player* m = Online(code)) PushFriendStatus(*m);
  });
}

bool Lobby::ValidRules(const Json& body, std::map<std::string, int>* out) const {
  const Json* rules = Member(body, "rules");
  out->clear();
  if (!rules) return true;
  if (!rules->is_object() || rules->size() > 32) return false;
  for (auto it = rules->begin(); it != rules->end(); ++it) {
    if (it.key().empty() || it.key().size() > 32) return false;
    int64_t v;
    if (it.value().is_number_unsigned() && it.value().get<uint64_t>() <= INT32_MAX) v = it.value().get<int64_t>();
    else if (it.value().is_number_integer()) v = it.value().get<int64_t>();
    else return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    (*out)[it.key()] = static_cast<int>(v);
  }
  return true;
}

void Lobby::PushRoomUpdated(Room& room, const Player* except) {
  Json view = RoomView(room);
  for (size_t i = 0; i < room.seats.size(); ++i) {
    Seat& s = room.seats[i];
    if (s.state != 1 || !s.link) continue;
    if (except && s.player == except->code) continue;
    Send(s.link, {{"ev", "room.updated"}, {"room", view}, {"seat", static_cast<int>(i)}, {"relay_token", options_.caps.relay_supported ? s.relay_token : 0u}});
  }
}

void Lobby::SeatPlayer(Room& room, int index, Player& p, Link* link) {
  Seat& s = room.seats[index];
  s.player = p.code;
  s.name = p.name;
  s.platform = link->platform;
  s.version = link->version;
  s.state = 1;
  s.ready = false;
  s.transport = 0;
  s.pick = s.character = 0;
  s.link = link;
  s.endpoint.reset();
  s.grace_deadline_ms = 0;
  p.room = &room;
  p.seat = index;
  room.updated = UnixMs();
  room.touched_ms = Now();
}

Room* Lobby::MemberRoom(Request& r, int* seat, Answer* error) {
  Player& p = *r.link->player;
  std::string id = Str(r.body, "room");
  auto it = rooms_.find(id);
  if (id.empty() || it == rooms_.end() || p.room != it->second.get()) {
    *error = Answer{"not_found"};
    return nullptr;
  }
  *seat = p.seat;
  it->second->touched_ms = Now();
  return it->second.get();
}

Lobby::Answer Lobby::RoomHost(Request& r) {
  Player& p = *r.link->player;
  if (p.room) {
    // The client sends room.host again every minute: the host's open room is the answer.
    if (p.seat == 0 && p.room->state == 0 && p.room->seats[0].link == r.link) return Seated(*p.room, 0);
    return {"busy"};
  }
  int capacity = 4;
  if (Member(r.body, "capacity") && !IntIn(r.body, "capacity", 2, 4, &capacity)) return {"bad_request"};
  if (!options_.caps.four_player_rooms) capacity = 2;
  std::map<std::string, int> rules;
  if (!ValidRules(r.body, &rules)) return {"bad_request"};
  if (static_cast<int>(rooms_.size()) >= options_.limits.max_rooms) return {"limit"};

  auto room = std::make_unique<Room>();
  room->id = RandomHex(16);
  room->host = p.code;
  room->host_name = p.name;
  room->capacity = capacity;
  room->image = r.link->image;
  room->build = r.link->build;
  room->rules = std::move(rules);
  room->seats.resize(capacity);
  for (auto& s : room->seats) s.relay_token = RandomToken();
  room->created = UnixMs();
  Room& ref = *room;
  rooms_.emplace(room->id, std::move(room));
  SeatPlayer(ref, 0, p, r.link);
  Log("room hosted host=" + p.code + " capacity=" + std::to_string(capacity));
  Player* pp = &p;
  after_.push_back([this, pp] { PushFriendStatus(*pp); });
  return Seated(ref, 0);
}

Lobby::Answer Lobby::RoomUpdate(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  if (seat != 0) return {"not_host"};
  if (room->state != 0) return {"room_not_open"};
  std::map<std::string, int> rules;
  if (!ValidRules(r.body, &rules)) return {"bad_request"};
  room->rules = std::move(rules);
  room->updated = UnixMs();
  PushRoomUpdated(*room, r.link->player);
  return WithRoom(*room);
}

Lobby::Answer Lobby::RoomStart(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  if (seat != 0) return {"not_host"};
  if (room->state == 0) {
    int connected = 0;
    for (const auto& s : room->seats) connected += s.state == 1;
    if (connected < options_.caps.min_players) return {"need_players"};
    room->state = 2;
    room->updated = UnixMs();
    Log("room racing room=" + room->id.substr(0, 8) + " players=" + std::to_string(connected));
    PushRoomUpdated(*room, r.link->player);
    PushMembersStatusAfter(*room);
  } else if (room->state != 2) {
    return {"room_not_open"};
  }
  return WithRoom(*room);
}

Lobby::Answer Lobby::RoomReopen(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  if (!options_.caps.room_reopen) return {"bad_request"};
  if (seat != 0) return {"not_host"};
  if (room->state != 2) return {"room_not_open"};
  std::map<std::string, int> rules;
  if (!ValidRules(r.body, &rules)) return {"bad_request"};
  room->rules = std::move(rules);
  room->state = 0;
  for (auto& s : room->seats) s.pick = s.character = 0;  // picks are sent again; ready stays
  room->updated = UnixMs();
  PushRoomUpdated(*room, r.link->player);
  PushMembersStatusAfter(*room);
  return WithRoom(*room);
}

void Lobby::FreeSeat(Room& room, int index, const char* reason) {
  if (index == 0) {
    CloseRoom(room, reason);
    return;
  }
  Seat& s = room.seats[index];
  std::string code = s.player;
  uint32_t token = RandomToken();
  s = Seat{};
  s.relay_token = token;  // the next occupant gets a token of its own
  room.updated = UnixMs();
  room.touched_ms = Now();
  Log(std::string("seat freed room=") + room.id.substr(0, 8) + " seat=" + std::to_string(index) + " reason=" + reason);
  PushRoomUpdated(room);
  if (Player* p = Online(code)) {
    p->room = nullptr;
    p->seat = -1;
    PushFriendStatus(*p);
    ForgetPlayerIfIdle(p);
  }
}

void Lobby::CloseRoom(Room& room, const std::string& reason) {
  std::string id = room.id;
  std::vector<std::string> open;
  for (const auto& [invite, row] : invites_)
    if (row.room == id) open.push_back(invite);
  for (const auto& invite : open) EndInvite(invite, "cancelled", true, reason != "host_left");
  std::vector<std::string> members;
  for (size_t i = 0; i < room.seats.size(); ++i) {
    Seat& s = room.seats[i];
    if (s.state == 0) continue;
    members.push_back(s.player);
    bool leaving_host = i == 0 && reason == "host_left";
    if (s.state == 1 && s.link && !leaving_host) Send(s.link, {{"ev", "room.closed"}, {"room", id}, {"reason", reason}});
  }
  Log("room closed room=" + id.substr(0, 8) + " reason=" + reason);
  rooms_.erase(id);  // `room` is gone from here on
  for (const auto& code : members) {
    Player* p = Online(code);
    if (!p) continue;
    p->room = nullptr;
    p->seat = -1;
    PushFriendStatus(*p);
    ForgetPlayerIfIdle(p);
  }
}

Lobby::Answer Lobby::RoomLeave(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  FreeSeat(*room, seat, seat == 0 ? "host_left" : "left");
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Invitations

void Lobby::EndInvite(const std::string& id, const std::string& reason, bool tell_target, bool tell_host) {
  auto it = invites_.find(id);
  if (it == invites_.end()) return;
  Invite row = it->second;
  invites_.erase(it);
  Json ended = {{"ev", "invite.ended"}, {"invite", row.id}, {"room", row.room}, {"reason", reason}};
  if (tell_target) SendToPlayer(row.target, ended);
  if (tell_host) SendToPlayer(row.host, ended);
}

Lobby::Answer Lobby::InviteSend(Request& r) {
  Player& me = *r.link->player;
  std::string target = Str(r.body, "player");
  if (!me.room || me.seat != 0) return {"room_not_open"};
  Room& room = *me.room;
  if (room.state != 0) return {"room_not_open"};
  int free_seats = 0;
  for (const auto& s : room.seats) free_seats += s.state == 0;
  if (free_seats == 0) return {"room_full"};
  if (target.empty() || target == me.code) return {"bad_request"};
  if (!storage_->AreFriends(me.code, target)) return {"not_friends"};
  Player* other = Online(target);
  if (!other || !other->main) return {"offline"};
  if (other->room) return {"busy"};
  int open = 0;
  for (const auto& [id, row] : invites_) open += row.room == room.id;
  if (open >= options_.limits.max_invites_per_room) return {"limit"};

  Invite row;
  row.id = RandomHex(16);
  row.room = room.id;
  row.host = me.code;
  row.target = target;
  row.deadline_ms = Now() + options_.timers.invite_ttl_ms;
  row.expires = UnixMs() + options_.timers.invite_ttl_ms;
  invites_[row.id] = row;
  room.touched_ms = Now();
  int players = 0;
  for (const auto& s : room.seats) players += s.state != 0;
  Json rules = Json::object();
  for (const auto& [name, value] : room.rules) rules[name] = value;
  Send(other->main, {{"ev", "invite.received"},
                     {"invite",
                      {{"id", row.id},
                       {"host", me.code},
                       {"host_name", me.name},
                       {"players", players},
                       {"capacity", room.capacity},
                       {"rules", rules},
                       {"image", room.image},
                       {"build", room.build},
                       {"platform", r.link->platform},
                       {"version", r.link->version},
                       {"expires", row.expires}}}});
  Answer a;
  a.payload["invite"] = row.id;
  a.payload["expires"] = row.expires;
  return a;
}

Lobby::Answer Lobby::InviteAccept(Request& r) {
  Player& me = *r.link->player;
  std::string id = Str(r.body, "invite");
  auto it = invites_.find(id);
  if (it == invites_.end() || it->second.target != me.code) return {"not_found"};
  auto room_it = rooms_.find(it->second.room);
  if (room_it == rooms_.end()) {
    invites_.erase(it);
    return {"not_found"};
  }
  Room& room = *room_it->second;
  if (me.room) return {"busy"};
  if (room.state != 0) return {"room_not_open"};
  if (r.link->image != room.image || r.link->build != room.build) return {"version_mismatch"};
  int index = -1;
  for (size_t i = 1; i < room.seats.size() && index < 0; ++i)
    if (room.seats[i].state == 0) index = static_cast<int>(i);
  if (index < 0) return {"room_full"};
  SeatPlayer(room, index, me, r.link);
  std::string host = it->second.host;
  invites_.erase(it);
  Log("invite accepted room=" + room.id.substr(0, 8) + " seat=" + std::to_string(index));
  SendToPlayer(host, {{"ev", "invite.ended"}, {"invite", id}, {"room", room.id}, {"reason", "accepted"}});
  PushRoomUpdated(room, &me);
  Room* rp = &room;
  Player* pp = &me;
  std::string room_id = room.id;
  after_.push_back([this, room_id, rp, pp, index] {
    if (!rooms_.count(room_id) || pp->room != rp) return;
    PushPeer(*rp, index, 0);  // a late joiner learns the host's endpoint at once
    PushFriendStatus(*pp);
  });
  return Seated(room, index);
}

Lobby::Answer Lobby::InviteDecline(Request& r) {
  Player& me = *r.link->player;
  std::string id = Str(r.body, "invite");
  auto it = invites_.find(id);
  if (it == invites_.end() || it->second.target != me.code) return {"not_found"};
  EndInvite(id, "declined", false, true);
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Match

void Lobby::PushPeer(Room& room, int to, int about) {
  Seat& dest = room.seats[to];
  const Seat& far = room.seats[about];
  if (dest.state != 1 || !dest.link || !far.endpoint || far.state == 0) return;
  const Endpoint& e = *far.endpoint;
  Json m = {{"ev", "match.peer"}, {"room", room.id}, {"seat", about}, {"player", far.player}, {"name", far.name},
            {"ip", e.observed_ip}, {"port", e.port}, {"lan", e.lan}, {"candidates", e.candidates},
            {"relay", e.relay}};
  bool public_ok = options_.caps.public_endpoints && !e.public_ip.empty() && e.public_port > 0;
  m["public_ip"] = public_ok ? e.public_ip : std::string();
  m["public_port"] = public_ok ? e.public_port : 0;
  m["same_network"] = dest.endpoint ? dest.endpoint->observed_ip == e.observed_ip : (dest.link->address == e.observed_ip);
  if (mangle_candidates_) {
    // Loopback addresses at the discard port, where no game socket listens, so that both ends
    // fall back to the relay and no punch leaves the machine.
    m["ip"] = "127.0.0.2";
    m["port"] = 9;
    m["lan"] = Json::array();
    m["candidates"] = Json::array({{{"ip", "127.0.0.3"}, {"port", 9}, {"kind", "host"}}});
    m["public_ip"] = "";
    m["public_port"] = 0;
    m["same_network"] = false;
  }
  Send(dest.link, m);
}

void Lobby::PushPeers(Room& room, int seat) {
  if (seat == 0) {
    for (int g = 1; g < room.capacity; ++g) {
      if (room.seats[g].state != 1) continue;
      PushPeer(room, g, 0);
      PushPeer(room, 0, g);
    }
  } else if (room.seats[0].endpoint) {
    PushPeer(room, seat, 0);
    PushPeer(room, 0, seat);
  }
}

Lobby::Answer Lobby::MatchEndpoint(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  Endpoint e;
  e.observed_ip = r.link->address;
  if (!IntIn(r.body, "port", 1, 65535, &e.port)) return {"bad_request"};
  if (const Json* lan = Member(r.body, "lan"); lan && lan->is_array()) {
    for (const auto& v : *lan)
      if (v.is_string() && v.get<std::string>().size() <= 64 && e.lan.size() < 8) e.lan.push_back(v.get<std::string>());
  }
  e.public_ip = Str(r.body, "public_ip").substr(0, 64);
  if (!IntIn(r.body, "public_port", 1, 65535, &e.public_port)) e.public_port = 0;
  if (const Json* list = Member(r.body, "candidates"); list && list->is_array()) {
    for (const auto& c : *list) {
      if (!c.is_object() || e.candidates.size() >= 16) continue;
      std::string ip = Str(c, "ip"), kind = Str(c, "kind");
      int port;
      if (ip.empty() || ip.size() > 64 || kind.size() > 16 || !IntIn(c, "port", 1, 65535, &port)) continue;
      e.candidates.push_back({{"ip", ip}, {"port", port}, {"kind", kind}});
    }
  }
  e.relay = Bool(r.body, "relay", false);
  room->seats[seat].endpoint = std::move(e);
  std::string room_id = room->id;
  after_.push_back([this, room_id, seat] {
    auto it = rooms_.find(room_id);
    if (it != rooms_.end()) PushPeers(*it->second, seat);
  });
  return {};
}

Lobby::Answer Lobby::MatchReady(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  const Json* ready = Member(r.body, "ready");
  if (!ready || !ready->is_boolean()) return {"bad_request"};
  room->seats[seat].ready = ready->get<bool>();
  room->updated = UnixMs();
  PushRoomUpdated(*room);
  return {};
}

Lobby::Answer Lobby::MatchPick(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  int pick, character;
  if (!IntIn(r.body, "pick", 0, 2, &pick) || !IntIn(r.body, "character", 0, 11, &character)) return {"bad_request"};
  room->seats[seat].pick = pick;
  room->seats[seat].character = pick == 0 ? 0 : character;
  room->updated = UnixMs();
  PushRoomUpdated(*room);
  return {};
}

Lobby::Answer Lobby::MatchTransport(Request& r) {
  Answer error;
  int seat;
  Room* room = MemberRoom(r, &seat, &error);
  if (!room) return error;
  if (seat != 0) return {"not_host"};
  int target;
  if (!IntIn(r.body, "seat", 1, room->capacity - 1, &target) || room->seats[target].state == 0) return {"bad_request"};
  std::string transport = Str(r.body, "transport");
  int kind = transport == "direct" ? 1 : transport == "relay" ? 2 : 0;
  if (kind == 0) return {"bad_request"};
  if (kind == 2 && !options_.caps.relay_supported) return {"relay_unavailable"};
  Seat& s = room->seats[target];
  s.transport = kind;
  room->updated = UnixMs();
  if (s.state == 1 && s.link) Send(s.link, {{"ev", "match.transport"}, {"room", room->id}, {"seat", 0}, {"transport", transport}});
  PushRoomUpdated(*room);
  return {};
}

Lobby::Answer Lobby::MatchResume(Request& r) {
  Player& me = *r.link->player;
  std::string id = Str(r.body, "room");
  auto it = rooms_.find(id);
  if (id.empty() || it == rooms_.end() || me.room != it->second.get()) return {"not_found"};
  Room& room = *it->second;
  int index = me.seat;
  Seat& s = room.seats[index];
  s.state = 1;
  s.link = r.link;
  s.grace_deadline_ms = 0;
  s.platform = r.link->platform;
  s.version = r.link->version;
  room.updated = UnixMs();
  room.touched_ms = Now();
  Log("seat resumed room=" + room.id.substr(0, 8) + " seat=" + std::to_string(index));
  PushRoomUpdated(room, &me);
  Room* rp = &room;
  Player* pp = &me;
  after_.push_back([this, id, rp, pp, index] {
    if (!rooms_.count(id) || pp->room != rp) return;
    if (index != 0) PushPeer(*rp, index, 0);
    PushFriendStatus(*pp);
  });
  return Seated(room, index);
}

Lobby::Answer Lobby::RaceReport(Request& r) {
  // Reports are kept in the log only; nothing in the lobby trusts them.
  if (options_.caps.race_telemetry) {
    int64_t race = 0, players = 0, duration = 0;
    Int(r.body, "race", &race);
    Int(r.body, "players", &players);
    Int(r.body, "duration_ms", &duration);
    Log(r.op + " player=" + r.link->player->code + " race=" + std::to_string(race) +
        (r.op == "race.start" ? " players=" + std::to_string(players) : " duration_ms=" + std::to_string(duration)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Relay

void Lobby::OnBinary(Link* link, const uint8_t* data, size_t size) {
  link->last_receive_ms = Now();
  if (options_.test_admin) {
    std::string line = "bin size=" + std::to_string(size);
    if (size >= 16)
      line += " session=" + std::to_string(GetU32(data + 4)) + " seq=" + std::to_string(GetU32(data + 8)) +
              " seat=" + std::to_string(data[12]);
    Record(link, "in", line);
  }
  auto drop = [&] {
    ++link->bad_frames;
    ++counters_.frames_dropped;
  };
  Player* p = link->player;
  if (!p || !p->room || !options_.caps.relay_supported || !online::ParseRelayFrame(data, size, nullptr)) return drop();
  Room& room = *p->room;
  Seat& from = room.seats[p->seat];
  if (from.link != link || from.state != 1 || GetU32(data + 4) != from.relay_token) return drop();
  int to = data[12];
  if (to >= room.capacity || to == p->seat || (p->seat != 0 && to != 0)) return drop();
  Seat& dest = room.seats[to];
  if (dest.state != 1 || !dest.link || dest.link->muted) return drop();

  uint8_t frame[16 + 1472];
  std::memcpy(frame, data, size);
  PutU32(frame + 4, dest.relay_token);
  frame[12] = static_cast<uint8_t>(p->seat);
  if (dest.link->sink->SendBinary(frame, size)) {
    ++counters_.frames_relayed;
    return;
  }
  ++counters_.frames_overloaded;
  int64_t now = Now();
  if (now - from.overload_reported_ms >= 5000) {
    from.overload_reported_ms = now;
    Send(link, {{"ev", "relay.closed"}, {"room", room.id}, {"reason", "overload"}});
  }
}

// ---------------------------------------------------------------------------------------------------------
// Timers

void Lobby::Tick() {
  int64_t now = Now();
  while (!delayed_.empty() && delayed_.front().due_ms <= now) {
    Delayed d = std::move(delayed_.front());
    delayed_.pop_front();
    auto it = links_.find(d.link);
    if (it != links_.end()) SendRaw(it->second.get(), std::move(d.text));
  }
  std::vector<std::string> expired;
  for (const auto& [id, row] : invites_)
    if (row.deadline_ms <= now) expired.push_back(id);
  for (const auto& id : expired) EndInvite(id, "expired", true, true);

  std::vector<std::pair<std::string, int>> graced;
  std::vector<std::string> idle_rooms;
  for (const auto& [id, room] : rooms_) {
    for (size_t i = 0; i < room->seats.size(); ++i) {
      const Seat& s = room->seats[i];
      if (s.state == 2 && s.grace_deadline_ms <= now) graced.emplace_back(id, static_cast<int>(i));
    }
    if (room->state == 0 && now - room->touched_ms >= options_.timers.room_idle_ms) idle_rooms.push_back(id);
  }
  for (const auto& [id, seat] : graced) {
    auto it = rooms_.find(id);
    if (it == rooms_.end() || it->second->seats[seat].state != 2) continue;
    FreeSeat(*it->second, seat, seat == 0 ? "disconnect" : "timeout");
  }
  for (const auto& id : idle_rooms) {
    auto it = rooms_.find(id);
    if (it != rooms_.end()) CloseRoom(*it->second, "expired");
  }

  std::vector<Link*> idle;
  for (auto& [id, link] : links_)
    if (!link->closing && now - link->last_receive_ms >= options_.timers.idle_link_ms) idle.push_back(link.get());
  for (Link* link : idle) {
    Log("link " + std::to_string(link->id) + " idle, dropped");
    link->closing = true;
    link->sink->Close();
  }
  if (hello_buckets_.size() > 4096) {
    double burst = options_.limits.hello_burst, rate = options_.limits.hello_rate;
    for (auto it = hello_buckets_.begin(); it != hello_buckets_.end();) {
      if (it->second.first + (now - it->second.second) * rate / 1000.0 >= burst) it = hello_buckets_.erase(it);
      else ++it;
    }
  }
}

int Lobby::RefuseUpgradeStatus() { return Now() < refuse_upgrades_until_ms_ ? refuse_upgrades_status_ : 0; }

// ---------------------------------------------------------------------------------------------------------
// Test control

Json Lobby::Admin(const Json& c) {
  std::string cmd = Str(c, "cmd");
  auto seconds_ms = [&](const char* key, int64_t* target) {
    const Json* v = Member(c, key);
    if (v && v->is_number()) *target = static_cast<int64_t>(v->get<double>() * 1000.0);
  };
  auto links_of = [&](const std::string& code) {
    std::vector<Link*> out;
    if (Player* p = Online(code)) out = p->links;
    return out;
  };
  if (cmd == "state") {
    Json rooms = Json::array();
    for (const auto& [id, room] : rooms_) rooms.push_back(RoomView(*room));
    Json players = Json::array();
    for (const auto& [code, p] : players_)
      players.push_back({{"player", code},
                         {"name", p->name},
                         {"online", p->main != nullptr},
                         {"links", p->links.size()},
                         {"room", p->room ? p->room->id : ""},
                         {"seat", p->seat},
                         {"friends", storage_->FriendsOf(code)}});
    Json invites = Json::array();
    for (const auto& [id, row] : invites_)
      invites.push_back({{"invite", id}, {"room", row.room}, {"host", row.host}, {"player", row.target}});
    const Counters& k = counters_;
    return {{"code", "ok"},
            {"rooms", rooms},
            {"players", players},
            {"invites", invites},
            {"links", links_.size()},
            {"counters",
             {{"links_opened", k.links_opened}, {"hellos", k.hellos}, {"hello_refused", k.hello_refused},
              {"requests", k.requests}, {"bad_messages", k.bad_messages}, {"frames_relayed", k.frames_relayed},
              {"frames_dropped", k.frames_dropped}, {"frames_overloaded", k.frames_overloaded}}}};
  }
  if (cmd == "refuse" || cmd == "never" || cmd == "delay" || cmd == "hold") {
    std::string op = Str(c, "op");
    if (op.empty()) return {{"code", "bad_request"}};
    Rule rule;
    int64_t count = 1;
    Int(c, "count", &count);
    rule.count = static_cast<int>(std::clamp<int64_t>(count, 1, 1000));
    if (cmd == "refuse") rule.code = Str(c, "code").empty() ? "busy" : Str(c, "code");
    if (cmd == "never") rule.never = true;
    if (cmd == "delay") seconds_ms("seconds", &rule.delay_ms);
    if (cmd == "hold") rule.hold = true;
    rules_[op] = rule;
    return {{"code", "ok"}};
  }
  if (cmd == "release") {
    auto held = std::move(held_);
    held_.clear();
    for (auto& [id, text] : held)
      if (auto it = links_.find(id); it != links_.end()) SendRaw(it->second.get(), std::move(text));
    return {{"code", "ok"}, {"released", held.size()}};
  }
  if (cmd == "drop") {
    auto list = links_of(Str(c, "player"));
    for (Link* l : list) {
      l->closing = true;
      l->sink->Close();
    }
    return {{"code", "ok"}, {"dropped", list.size()}};
  }
  if (cmd == "mute") {
    auto list = links_of(Str(c, "player"));
    for (Link* l : list) l->muted = Bool(c, "on", true);
    return {{"code", "ok"}, {"links", list.size()}};
  }
  if (cmd == "send") {
    // A raw text (malformed JSON, duplicate keys, old answers, foreign events) or a JSON message.
    Player* p = Online(Str(c, "player"));
    if (!p || !p->main) return {{"code", "offline"}};
    const Json* message = Member(c, "message");
    std::string text = message ? Dump(*message) : Str(c, "text");
    bool was_muted = p->main->muted;
    p->main->muted = false;
    SendRaw(p->main, text);
    p->main->muted = was_muted;
    return {{"code", "ok"}};
  }
  if (cmd == "close_room") {
    auto it = rooms_.find(Str(c, "room"));
    if (it == rooms_.end()) return {{"code", "not_found"}};
    std::string reason = Str(c, "reason").empty() ? "cancelled" : Str(c, "reason");
    CloseRoom(*it->second, reason);
    return {{"code", "ok"}};
  }
  if (cmd == "refuse_upgrades") {
    int64_t ms = 0, status = 429;
    seconds_ms("seconds", &ms);
    Int(c, "status", &status);
    refuse_upgrades_until_ms_ = Now() + ms;
    refuse_upgrades_status_ = static_cast<int>(std::clamp<int64_t>(status, 200, 599));
    return {{"code", "ok"}};
  }
  if (cmd == "mangle_candidates") {
    mangle_candidates_ = Bool(c, "on", true);
    return {{"code", "ok"}};
  }
  if (cmd == "set") {
    auto& caps = options_.caps;
    caps.relay_supported = Bool(c, "relay_supported", caps.relay_supported);
    caps.public_endpoints = Bool(c, "public_endpoints", caps.public_endpoints);
    caps.four_player_rooms = Bool(c, "four_player_rooms", caps.four_player_rooms);
    caps.seat_routing = Bool(c, "seat_routing", caps.seat_routing);
    caps.race_telemetry = Bool(c, "race_telemetry", caps.race_telemetry);
    caps.room_reopen = Bool(c, "room_reopen", caps.room_reopen);
    if (Member(c, "worker_build")) caps.worker_build = Str(c, "worker_build");
    int64_t n;
    if (Int(c, "min_players", &n)) caps.min_players = static_cast<int>(std::clamp<int64_t>(n, 1, 4));
    if (Int(c, "links_per_address", &n)) options_.limits.links_per_address = static_cast<int>(std::max<int64_t>(n, 1));
    seconds_ms("grace", &options_.timers.grace_ms);
    seconds_ms("invite_ttl", &options_.timers.invite_ttl_ms);
    seconds_ms("idle_timeout", &options_.timers.idle_link_ms);
    seconds_ms("room_idle", &options_.timers.room_idle_ms);
    return {{"code", "ok"}, {"capabilities", Capabilities()}};
  }
  if (cmd == "transcript") {
    std::string code = Str(c, "player");
    Json out = Json::array();
    for (const auto& [id, t] : transcripts_)
      if (t.player == code) out.push_back({{"link", id}, {"lines", t.lines}});
    return {{"code", "ok"}, {"links", out}};
  }
  return {{"code", "bad_request"}};
}

}  // namespace tbx::lobby

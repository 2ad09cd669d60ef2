// Construction, ids, links and their messages: each text is read, checked and handed to its operation.

#include "lobby/lobby.h"

#include <openssl/rand.h>
#include <algorithm>
#include <chrono>
#include <set>

#include "online/protocol/service_requests.h"

namespace tbx::lobby {
namespace {

// Takes each text of a link from arrival to answer. ReadText checks and parses it, OnText applies
// budget and test rules, Dispatch picks the operation, and Reply sends the answer followed by the
// steps queued in `after_`. An operation that needs storage returns through Later, which marks the
// link as waiting; texts arriving meanwhile are held, and Resume replays them in order. The file
// also creates, registers and removes links, and makes the ids. This constant bounds the nesting
// that the JSON parser is given.
constexpr size_t kMaxDepth = 32;
// A client sends no malformed texts; a link that sent this many is ended.
constexpr uint64_t kMaxBadTexts = 16;

// Nesting depth of a JSON text (outside strings); stops counting past the limit.
bool DepthWithin(std::string_view text, size_t limit) {
  // Brackets inside strings do not count, and `escaped` keeps an escaped quote from ending the
  // string too early.
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      // With a limit of 32 the 33rd bracket open at once fails, while any number of siblings at a
      // lower depth passes. Whether brackets match is left to the parser.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0)
      --depth;
  }
  return true;
}

}  // namespace

// `storage` is dereferenced at once and must not be null.
Lobby::Lobby(Options options, Storage* storage, Clock clock)
    : options_(std::move(options)), inline_(*storage), clock_(std::move(clock)) {
  if (!clock_) {
    // A steady clock by default, so that deadlines and windows do not jump when the system time is
    // set. Wall time comes from UnixMs.
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  // With a seed, RandomHex and RandomToken yield a repeatable series instead of drawing from the
  // system generator.
  if (options_.seed) {
    seeded_.seed(*options_.seed);
    seeded_ids_ = true;
  }
  BuildCapabilities();
  // Stays null without the option, which is why each use of `test_` has to be guarded.
  if (options_.test_admin) test_ = std::make_unique<TestControl>(*this);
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
    // Two digits per byte, high half first: 0xa7 becomes "a7", and 16 bytes give 32 characters.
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
    // Zero is drawn again, so callers can count on a token that is not 0.
    if (value != 0) return value;
  }
}

void Lobby::Log(const std::string& line) {
  if (log_) log_(line);
}

Link* Lobby::Open(LinkSink* sink, std::string address) { return Adopt(NewLink(sink, std::move(address))); }

// Leaves `links_` and the counters alone; the link is not known to the lobby until Adopt.
std::unique_ptr<Link> Lobby::NewLink(LinkSink* sink, std::string address) {
  auto link = std::make_unique<Link>();
  // Relaxed order is enough, since the id only has to be unique and publishes no other data.
  link->id = next_link_id_.fetch_add(1, std::memory_order_relaxed);
  link->sink = sink;
  link->address = std::move(address);
  link->last_receive_ms = link->opened_ms = Now();
  link->refused_frames = TokenBucket(kRefusedFrameRate, kRefusedFrameBurst, link->opened_ms);
  return link;
}

Link* Lobby::Adopt(std::unique_ptr<Link> link) {
  // Taken before the move, as `links_` owns the link from then on. The pointer holds until
  // OnClosed erases the entry.
  Link* raw = link.get();
  links_.emplace(raw->id, std::move(link));
  ++counters_.links_opened;
  if (test_) test_->Opened(raw->id);
  return raw;
}

void Lobby::Record(Link* link, const char* direction, std::string_view text) {
  if (test_) test_->Record(*link, direction, text);
}

void Lobby::SendRaw(Link* link, std::string text) {
  // A text for a muted or closing link is dropped without a trace in the transcript, so the
  // transcript lists only what went to the sink.
  if (!link || link->muted || link->closing) return;
  Record(link, "out", text);
  link->sink->SendText(std::move(text));
}

void Lobby::SendToPlayer(const std::string& code, std::string text) {
  Player* p = Online(code);
  if (p && p->main) SendRaw(p->main, std::move(text));
}

void Lobby::OnProtocolError(Link* link, const std::string& what) {
  ++link->bad_messages;
  ++counters_.bad_messages;
  Log("link " + std::to_string(link->id) + " ended: " + what);
}

void Lobby::OnClosed(Link* link) {
  // The order matters: detaching still needs the link, the route must go before the sink does, and
  // erasing from `links_` destroys the link. A storage answer still on its way looks the id up and
  // finds nothing.
  DetachLink(link);
  {
    std::unique_lock lock(routes_mutex_);
    routes_.erase(link);  // its room has dropped it already; its sink is going away
  }
  held_.erase(link->id);
  links_.erase(link->id);
}

void Lobby::DetachLink(Link* link) {
  Player* p = link->player;
  // Cleared first, so detaching the same link again does nothing.
  link->player = nullptr;
  if (!p) return;
  p->links.erase(std::remove(p->links.begin(), p->links.end(), link), p->links.end());
  bool was_main = p->main == link;
  if (was_main) p->main = nullptr;
  if (p->room) {
    Room& room = *p->room;
    Seat& seat = room.seats[p->seat];
    // Only the link that holds the seat starts the grace period; closing another link of the same
    // player leaves the seat untouched.
    if (seat.link == link) {
      seat.link = nullptr;
      seat.state = SeatState::Reconnecting;
      seat.grace_deadline_ms = Now() + options_.timers.grace_ms;
      Reroute(room);
      room.updated = UnixMs();
      Log("seat reconnecting room=" + room.id.substr(0, 8) + " seat=" + std::to_string(p->seat));
      PushRoomUpdated(room, p);
    }
  }
  // Comes after `main` was cleared, so friends get the offline event.
  if (was_main) PushFriendStatus(*p);
  // Kept last, because `p` must not be used once it may have been forgotten.
  ForgetPlayerIfIdle(p);
}

Lobby::Text Lobby::UnreadText(size_t size) {
  // As with the early returns in ReadText, only `why` and the size are set and the kind keeps its
  // default.
  Text t;
  t.why = "sent more text than its share";
  t.size = size;
  return t;
}

Lobby::Text Lobby::ReadText(std::string_view text, size_t max_message, bool transcript) {
  Text t;
  t.size = text.size();
  if (text == "ping") {
    t.kind = Text::Kind::ping;
    return t;
  }
  if (text.size() > max_message) {
    t.why = "sent an oversize message";
    return t;
  }
  // Runs before parsing, so that deeply nested input never reaches the parser. The cheaper size
  // test comes before both.
  if (!DepthWithin(text, kMaxDepth)) {
    t.why = "sent JSON nested too deep";
    return t;
  }
  std::optional<online::json::Value> body = online::json::ParseText(text);
  if (!body || !body->IsObject()) {
    t.why = "sent a malformed message";
    return t;
  }
  t.body = std::move(*body);
  t.kind = Text::Kind::request;
  online::ClientEnvelope envelope = online::ReadEnvelope(t.body);
  t.op = std::move(envelope.op);
  // Kept apart from the number, because a missing seq and a seq of 0 both leave `seq` at 0.
  t.has_seq = envelope.seq.has_value();
  t.seq = envelope.seq.value_or(0);
  if (transcript) {
    // The hello's token is a credential: the transcript shows a mark in its place.
    t.recorded.assign(text);
    if (t.op == "hello") {
      std::string token = online::ReadJsonString(t.body.Find("token"));
      if (!token.empty()) {
        std::string needle = "\"" + token + "\"";
        for (size_t at; (at = t.recorded.find(needle)) != std::string::npos;)
          t.recorded.replace(at, needle.size(), "\"<token>\"");
      }
      // A token written with JSON escapes decodes to text that does not occur in the message, so
      // there is nothing to replace. The whole record gives way to a mark then.
      if (t.body.Find("token") && t.recorded.find("<token>") == std::string::npos)
        t.recorded = "<hello with unreadable token>";
    }
  }
  return t;
}

void Lobby::OnText(Link* link, std::string_view text) {
  OnText(link, ReadText(text, options_.limits.max_message, options_.test_admin), true);
}

void Lobby::BadText(Link* link, const char* why) {
  ++link->bad_messages;
  ++counters_.bad_messages;
  // The first three bad texts are logged, later ones only counted, and the sixteenth drops the
  // link.
  if (link->bad_messages <= 3) Log("link " + std::to_string(link->id) + " " + why);
  if (link->bad_messages >= kMaxBadTexts && !link->closing) DropLink(link, "keeps sending bad messages");
}

void Lobby::DropLink(Link* link, const std::string& why) {
  Log("link " + std::to_string(link->id) + " " + why + ", dropped");
  // Set before Close, so that nothing more is sent from here on. The link itself lives until
  // OnClosed.
  link->closing = true;
  link->sink->Close();
}

void Lobby::OnText(Link* link, Text text, bool within_budget) {
  link->last_receive_ms = Now();
  // Held even if it is a ping, so that answers keep the order of the texts. The budget verdict is
  // stored with it, since the charge belongs to the time of arrival.
  if (link->waiting) {
    held_[link->id].push_back({std::move(text), within_budget});
    return;
  }
  if (text.kind == Text::Kind::ping) {
    if (!within_budget) return;
    Record(link, "in", "ping");
    SendRaw(link, "pong");
    return;
  }
  if (text.kind == Text::Kind::malformed) {
    // Never the raw text: a broken hello would put its token in the transcript.
    Record(link, "in", "<malformed, " + std::to_string(text.size) + " bytes>");
    return BadText(link, text.why);
  }
  Record(link, "in", text.recorded);
  if (!text.has_seq) return BadText(link, "sent a message without seq");
  const std::string& op = text.op;
  int64_t seq = text.seq;
  ++counters_.requests;
  auto answer_now = [&](const std::string& code) { SendRaw(link, online::WriteAnswer(seq, code)); };
  if (op.empty()) return answer_now("bad_request");
  // Tested only now because the refusal has to carry the request's seq; a ping over budget just
  // gets no pong.
  if (!within_budget) return answer_now("limit");

  std::optional<TestControl::Rule> rule;
  if (test_) rule = test_->TakeRule(op);
  if (rule && rule->never) return;
  if (rule && !rule->code.empty()) return answer_now(rule->code);

  Request r{link, text.body, seq, op, rule};
  Answer a;
  try {
    a = Dispatch(r);
  } catch (const std::exception& e) {
    Log(std::string("request failed op=") + op.substr(0, 32) + ": " + e.what());
    a = Answer{"bad_request"};
  }
  // With `later` set, the continuation made by Later sends the answer; replying here too would
  // answer the seq twice.
  if (!a.later) Reply(link, seq, rule, std::move(a));
}

void Lobby::Reply(Link* link, int64_t seq, const std::optional<TestControl::Rule>& rule, Answer a) {
  std::string out = online::WriteAnswer(seq, a.code, a.payload);
  if (rule && rule->hold) {
    test_->Hold(link->id, std::move(out));
  } else if (rule && rule->delay_ms > 0) {
    test_->Delay(Now() + rule->delay_ms, link->id, std::move(out));
  } else {
    SendRaw(link, std::move(out));
  }
  // Runs even when a test rule holds or delays the answer. A step must not add to `after_`, which
  // is being walked and is cleared afterwards.
  for (auto& step : after_) step();
  after_.clear();
}

Lobby::Answer Lobby::Later(Request& r, StorageQueue::Step step, Then then) {
  // Set before queuing: should the queue run the continuation at once, setting it afterwards would
  // leave the link waiting for good.
  r.link->waiting = true;
  // Captures the id and not the pointer, as the link may close before storage is done.
  queue_->Queue(std::move(step), [this, id = r.link->id, seq = r.seq, op = r.op, rule = r.rule, then = std::move(then)](
                                     bool kept, const std::string& error) {
    auto it = links_.find(id);
    Link* link = it == links_.end() ? nullptr : it->second.get();
    Answer a;
    try {
      a = then(link, kept, error);
    } catch (const std::exception& e) {
      Log(std::string("request failed op=") + op.substr(0, 32) + ": " + e.what());
      a = Answer{"bad_request"};
    }
    if (!link) {  // what the answer would have been followed by still goes to the others
      for (auto& after : after_) after();
      after_.clear();
      return;
    }
    // Cleared before Resume, which would otherwise stop at once. Reply goes first so that this
    // answer precedes those to held texts.
    link->waiting = false;
    Reply(link, seq, rule, std::move(a));
    Resume(link);
  });
  Answer a;
  a.later = true;
  return a;
}

void Lobby::Resume(Link* link) {
  for (;;) {
    // Looked up anew each round, because handling a text can change `held_`. If a ping and a
    // friends.list were held, the ping is answered, the list sets `waiting` and the loop stops;
    // that request's own continuation then calls Resume again.
    auto it = held_.find(link->id);
    if (it == held_.end()) return;
    if (it->second.empty() || link->waiting) {
      if (it->second.empty()) held_.erase(it);
      return;
    }
    Held held = std::move(it->second.front());
    it->second.pop_front();
    // A closing link's held texts are taken out but not acted on.
    if (!link->closing) OnText(link, std::move(held.text), held.within_budget);
  }
}

Lobby::Answer Lobby::Dispatch(Request& r) {
  const std::string& op = r.op;
  auto operations = online::ClientOperations();
  if (std::find(operations.begin(), operations.end(), op) == operations.end()) return {"bad_request"};
  if (op == "hello") return Hello(r);
  // Every operation but hello needs a signed-in player, so the handlers below may use
  // `r.link->player` without a check.
  if (!r.link->player) return {"unauthorized"};
  // The connection test's link signs in and pings, nothing more: it must not act for the main link.
  if (!r.link->presence) return {"bad_request"};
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
  // Reached by an operation that is in the protocol's list but has no branch above.
  return {"bad_request"};
}

void Lobby::BuildCapabilities() {
  const auto& c = options_.caps;
  capabilities_ = {};
  capabilities_.protocol_version = 1;
  capabilities_.worker_build = c.worker_build;
  capabilities_.public_endpoints = c.public_endpoints;
  capabilities_.relay_supported = c.relay_supported;
  capabilities_.relay_max_payload = c.relay_max_payload;
  capabilities_.min_players = c.min_players;
  // The room size follows from one option: 4 with four-player rooms, otherwise 2.
  capabilities_.max_players = c.four_player_rooms ? 4 : 2;
  capabilities_.four_player_rooms = c.four_player_rooms;
  capabilities_.seat_routing = c.seat_routing;
  capabilities_.race_telemetry = c.race_telemetry;
  capabilities_.room_reopen = c.room_reopen;
}

}  // namespace tbx::lobby

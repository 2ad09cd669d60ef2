// Test control, reached only with --test-admin.

#include "lobby/test_control.h"

#include <algorithm>

#include "lobby/lobby.h"

namespace tbx::lobby {

namespace {

// The members of an admin command.
const Json* Member(const Json& body, const char* key) {
  auto it = body.find(key);
  // Points into `body`, so it is good only while the command lives unchanged. A body that is not a
  // JSON object finds nothing, and so reads as having no members.
  return it == body.end() ? nullptr : &*it;
}

std::string Str(const Json& body, const char* key) {
  // Absent, of another type and empty all come back as the empty string; callers take that as not
  // given.
  const Json* v = Member(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// An integer within int64. Unsigned is asked first: JSON's unsigned values are integers too, and read
// as signed, 2^64-1 would pass as -1.
bool Int(const Json& body, const char* key, int64_t* out) {
  // `out` is written only on success, so a caller may preset its default. A number written as 3.0
  // is a float and is refused.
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

bool Bool(const Json& body, const char* key, bool fallback) {
  const Json* v = Member(body, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// On one line, with invalid UTF-8 replaced: the default error handler would throw on it.
std::string Dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void TestControl::Opened(uint64_t link) {
  // Indexing creates the empty transcript that Record looks for. The map is ordered by link id, so
  // past 256 entries the lowest id goes first.
  transcripts_[link];
  while (transcripts_.size() > 256) transcripts_.erase(transcripts_.begin());
}

void TestControl::Record(const Link& link, const char* direction, std::string_view text) {
  auto it = transcripts_.find(link.id);
  if (it == transcripts_.end()) return;
  // A full transcript keeps its first 4000 lines; later ones are dropped.
  if (it->second.lines.size() >= 4000) return;
  // Set on each line while the link has a player, and kept afterwards. Lines from before sign-in
  // are thus found under that player too.
  if (link.player) it->second.player = link.player->code;
  it->second.lines.push_back(std::to_string(Lobby::UnixMs()) + " " + direction + " " + std::string(text));
}

std::optional<TestControl::Rule> TestControl::TakeRule(const std::string& op) {
  auto it = rules_.find(op);
  if (it == rules_.end()) return std::nullopt;
  // Copied before the count goes down, as the erase would destroy it. With count 3, three calls
  // get the rule and the third removes it.
  Rule rule = it->second;
  if (--it->second.count <= 0) rules_.erase(it);
  return rule;
}

// Nothing times these out: they wait for the "release" command.
void TestControl::Hold(uint64_t link, std::string text) { held_.emplace_back(link, std::move(text)); }

void TestControl::Delay(int64_t due_ms, uint64_t link, std::string text) {
  delayed_.push_back({due_ms, link, std::move(text)});
}

std::vector<std::pair<uint64_t, std::string>> TestControl::DueAnswers(int64_t now) {
  std::vector<std::pair<uint64_t, std::string>> due;
  // Looks at the front only, so answers leave in the order they were queued: one due at 500 behind
  // one due at 2000 goes out with it, at 2000.
  while (!delayed_.empty() && delayed_.front().due_ms <= now) {
    due.emplace_back(delayed_.front().link, std::move(delayed_.front().text));
    delayed_.pop_front();
  }
  return due;
}

void Lobby::Admin(const Json& command, std::function<void(Json)> answer) {
  if (!test_) return answer(Json{{"code", "bad_request"}});
  // Every other command is answered before this returns; "state" is answered from the queue's
  // callback.
  if (Str(command, "cmd") != "state") return answer(test_->Admin(command));
  // The friend lists of the players known now, read on the storage queue; the state is made once they are.
  auto lists = std::make_shared<std::map<std::string, std::optional<std::vector<std::string>>>>();
  // Enters every player with no list yet. The step may run on the storage thread, so it works from
  // these codes and never touches players_.
  for (const auto& [code, p] : players_) (*lists)[code];
  queue_->Queue(
      [lists](Storage& s) {
        for (auto& [code, friends] : *lists) {
          std::vector<std::string> read;
          if (s.FriendsOf(code, &read)) friends = std::move(read);
        }
        // A failed read shows as that player's missing list, not as a failed step, which is why
        // the callback ignores its arguments.
        return Outcome::kept;
      },
      [this, command, lists, answer = std::move(answer)](bool, const std::string&) {
        // Filled just before the state is made and emptied after it, so the lists serve this one
        // answer.
        test_->friends_read_ = std::move(*lists);
        answer(test_->Admin(command));
        test_->friends_read_.clear();
      });
}

int Lobby::RefuseUpgradeStatus() { return test_ ? test_->RefuseUpgradeStatus(Now()) : 0; }

Json TestControl::Admin(const Json& c) {
  Lobby& l = lobby_;
  std::string cmd = Str(c, "cmd");
  // Takes fractions: 0.25 becomes 250 ms. When the member is absent or not a number, the target
  // keeps its value.
  auto seconds_ms = [&](const char* key, int64_t* target) {
    const Json* v = Member(c, key);
    if (v && v->is_number()) *target = static_cast<int64_t>(v->get<double>() * 1000.0);
  };
  auto links_of = [&](const std::string& code) {
    // A copy, so the loops over it do not depend on the player's own list staying unchanged. Empty
    // when the player is not online.
    std::vector<Link*> out;
    if (Player* p = l.Online(code)) out = p->links;
    return out;
  };
  if (cmd == "state") {
    Json rooms = Json::array();
    for (const auto& [id, room] : l.rooms_) rooms.push_back(Json::parse(online::WriteRoomView(l.RoomView(*room))));
    Json players = Json::array();
    for (const auto& [code, p] : l.players_) {
      auto read = friends_read_.find(code);
      // False also for a player who appeared after the codes were gathered. A list read and found
      // empty is known, and shows as [] instead of null.
      bool known = read != friends_read_.end() && read->second;
      players.push_back({{"player", code},
                         {"name", p->name},
                         {"online", p->main != nullptr},
                         {"links", p->links.size()},
                         {"room", p->room ? p->room->id : ""},
                         {"seat", p->seat},
                         {"friends", known ? Json(*read->second) : Json(nullptr)}});  // null: the read failed
    }
    Json invites = Json::array();
    for (const auto& [id, row] : l.invites_)
      invites.push_back({{"invite", id}, {"room", row.room}, {"host", row.host}, {"player", row.target}});
    const Counters& k = l.counters_;
    return {{"code", "ok"},
            {"rooms", rooms},
            {"players", players},
            {"invites", invites},
            {"links", l.links_.size()},
            {"counters",
             {{"links_opened", k.links_opened},
              {"hellos", k.hellos},
              {"hello_refused", k.hello_refused},
              {"requests", k.requests},
              {"bad_messages", k.bad_messages},
              {"frames_relayed", k.frames_relayed.load()},
              {"frames_dropped", k.frames_dropped.load()},
              {"frames_overloaded", k.frames_overloaded.load()}}}};
  }
  if (cmd == "refuse" || cmd == "never" || cmd == "delay" || cmd == "hold") {
    std::string op = Str(c, "op");
    if (op.empty()) return {{"code", "bad_request"}};
    Rule rule;
    int64_t count = 1;
    Int(c, "count", &count);
    // Clamped while still 64 bits wide, so the narrowing cannot wrap: 0 becomes 1 and 5000 becomes
    // 1000.
    rule.count = static_cast<int>(std::clamp<int64_t>(count, 1, 1000));
    // An empty code would mean a normal answer, hence the default.
    if (cmd == "refuse") rule.code = Str(c, "code").empty() ? "busy" : Str(c, "code");
    if (cmd == "never") rule.never = true;
    if (cmd == "delay") seconds_ms("seconds", &rule.delay_ms);
    if (cmd == "hold") rule.hold = true;
    // Replaces the op's earlier rule, with whatever count it had left; two kinds of failure do not
    // add up on one op.
    rules_[op] = rule;
    return {{"code", "ok"}};
  }
  if (cmd == "release") {
    // Taken out first, so the loop runs over a list that no new Hold can change. The answer counts
    // all of them, also those whose link is gone.
    auto held = std::move(held_);
    held_.clear();
    for (auto& [id, text] : held)
      if (auto it = l.links_.find(id); it != l.links_.end()) l.SendRaw(it->second.get(), std::move(text));
    return {{"code", "ok"}, {"released", held.size()}};
  }
  if (cmd == "drop") {
    auto list = links_of(Str(c, "player"));
    for (Link* l : list) {
      // `l` is the link here and hides the lobby. Once marked, the link is passed over by
      // CheckLinks.
      l->closing = true;
      l->sink->Close();
    }
    return {{"code", "ok"}, {"dropped", list.size()}};
  }
  if (cmd == "mute") {
    auto list = links_of(Str(c, "player"));
    for (Link* l : list) l->muted = Bool(c, "on", true);
    l.RerouteAll();
    return {{"code", "ok"}, {"links", list.size()}};
  }
  if (cmd == "send") {
    // A raw text (malformed JSON, duplicate keys, old answers, foreign events) or a JSON message.
    Player* p = l.Online(Str(c, "player"));
    if (!p || !p->main) return {{"code", "offline"}};
    const Json* message = Member(c, "message");
    // `message` wins over `text`. Only `text` goes out exactly as given, since a parsed message
    // can no longer be malformed or hold duplicate keys.
    std::string text = message ? Dump(*message) : Str(c, "text");
    bool was_muted = p->main->muted;
    // Lifts a mute for this one send and then puts it back, so a test can speak to a muted link.
    p->main->muted = false;
    l.SendRaw(p->main, text);
    p->main->muted = was_muted;
    return {{"code", "ok"}};
  }
  if (cmd == "close_room") {
    auto it = l.rooms_.find(Str(c, "room"));
    if (it == l.rooms_.end()) return {{"code", "not_found"}};
    std::string reason = Str(c, "reason").empty() ? "cancelled" : Str(c, "reason");
    l.CloseRoom(*it->second, reason);
    return {{"code", "ok"}};
  }
  if (cmd == "refuse_upgrades") {
    int64_t ms = 0, status = 429;
    seconds_ms("seconds", &ms);
    Int(c, "status", &status);
    // Without `seconds` the window ends at once, which also calls off an earlier one.
    refuse_upgrades_until_ms_ = l.Now() + ms;
    refuse_upgrades_status_ = static_cast<int>(std::clamp<int64_t>(status, 200, 599));
    return {{"code", "ok"}};
  }
  if (cmd == "mangle_candidates") {
    mangle_candidates_ = Bool(c, "on", true);
    return {{"code", "ok"}};
  }
  if (cmd == "set") {
    auto& caps = l.options_.caps;
    // Each fallback is the present value, so a command changes only what it names.
    caps.relay_supported = Bool(c, "relay_supported", caps.relay_supported);
    caps.public_endpoints = Bool(c, "public_endpoints", caps.public_endpoints);
    caps.four_player_rooms = Bool(c, "four_player_rooms", caps.four_player_rooms);
    caps.seat_routing = Bool(c, "seat_routing", caps.seat_routing);
    caps.race_telemetry = Bool(c, "race_telemetry", caps.race_telemetry);
    caps.room_reopen = Bool(c, "room_reopen", caps.room_reopen);
    // Asks for presence, not content, so the build can be set to an empty string.
    if (Member(c, "worker_build")) caps.worker_build = Str(c, "worker_build");
    int64_t n;
    if (Int(c, "min_players", &n)) caps.min_players = static_cast<int>(std::clamp<int64_t>(n, 1, 4));
    if (Int(c, "links_per_address", &n))
      l.options_.limits.links_per_address = static_cast<int>(std::max<int64_t>(n, 1));
    seconds_ms("grace", &l.options_.timers.grace_ms);
    seconds_ms("invite_ttl", &l.options_.timers.invite_ttl_ms);
    // CheckLinks and TickTimers read the idle limits on each pass, so links and rooms already open
    // come under the new values.
    seconds_ms("idle_timeout", &l.options_.timers.idle_link_ms);
    seconds_ms("room_idle", &l.options_.timers.room_idle_ms);
    l.RerouteAll();
    l.BuildCapabilities();
    return {{"code", "ok"}, {"capabilities", Json::parse(online::WriteCapabilities(l.Capabilities()))}};
  }
  if (cmd == "transcript") {
    std::string code = Str(c, "player");
    Json out = Json::array();
    // One entry per link the player signed in on, by link id, including links closed since, until
    // Opened evicts them.
    for (const auto& [id, t] : transcripts_)
      if (t.player == code) out.push_back({{"link", id}, {"lines", t.lines}});
    return {{"code", "ok"}, {"links", out}};
  }
  return {{"code", "bad_request"}};
}

}  // namespace tbx::lobby

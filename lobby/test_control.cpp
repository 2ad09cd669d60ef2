// Test control, reached only with --test-admin.

#include "lobby/lobby.h"

#include <algorithm>

#include "lobby/message_fields.h"

namespace tbx::lobby {

int Lobby::RefuseUpgradeStatus() { return Now() < refuse_upgrades_until_ms_ ? refuse_upgrades_status_ : 0; }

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
    for (const auto& [code, p] : players_) {
      std::vector<std::string> friends;
      bool read = storage_->FriendsOf(code, &friends);
      players.push_back({{"player", code},
                         {"name", p->name},
                         {"online", p->main != nullptr},
                         {"links", p->links.size()},
                         {"room", p->room ? p->room->id : ""},
                         {"seat", p->seat},
                         {"friends", read ? Json(friends) : Json(nullptr)}});  // null: the read failed
    }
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
              {"requests", k.requests}, {"bad_messages", k.bad_messages}, {"frames_relayed", k.frames_relayed.load()},
              {"frames_dropped", k.frames_dropped.load()}, {"frames_overloaded", k.frames_overloaded.load()}}}};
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
    RerouteAll();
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
    RerouteAll();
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

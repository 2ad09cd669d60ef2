// Sign-in and players: the hello, its rate per address, and the players the lobby knows at the moment.

#include "lobby/lobby.h"

#include <algorithm>

#include "online/protocol/service_requests.h"
#include "qvx/sha256.h"

namespace tbx::lobby {
namespace {

bool IsLowerHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsImageId(std::string_view image) {
  return image.size() == 16 && image.starts_with("tbx-usa-") && IsLowerHex(std::string(image.substr(8)), 8);
}

}  // namespace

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

Lobby::Answer Lobby::Hello(Request& r) {
  Link* link = r.link;
  if (link->player) return {"bad_request"};
  ++counters_.hellos;
  auto refuse = [&](std::string_view code) {
    ++counters_.hello_refused;
    return Answer{std::string(code)};
  };
  if (!TakeHelloToken(link->address)) return refuse("limit");
  online::HelloRequest hello = online::ReadHello(r.body);
  auto image_known = [this](std::string_view image) {
    return options_.images.empty()
               ? IsImageId(image)
               : std::find(options_.images.begin(), options_.images.end(), image) != options_.images.end();
  };
  std::string_view refused = online::HelloRefusal(hello, image_known);
  if (!refused.empty()) return refuse(refused);
  online::HelloFields& f = hello.fields;
  const std::string& token = f.token;
  const std::string& code = f.player;
  // The code has only 40 bits: the stored digest makes a second token with the same code useless.
  std::string digest = qvx::Sha256Hex(token);
  std::optional<StoredPlayer> stored;
  if (!storage_->FindPlayer(code, &stored)) {
    StorageFailed("hello");
    return refuse("busy");
  }
  if (stored && stored->token_digest != digest) return refuse("unauthorized");
  const std::string& name = f.name;
  // Nothing is claimed that was not stored: without its row the friend code is unknown after a restart.
  // The time of the sign-in is kept now and then, not at each one: it only has to tell a player who
  // comes back from one who has been gone for days.
  int64_t seen = UnixMs();
  bool save = !stored || stored->name != name || seen - stored->last_seen >= kLastSeenRefreshMs;
  if (save && storage_->SavePlayer({code, name, digest, seen}) == Write::failed) {
    StorageFailed("hello");
    return refuse("busy");
  }
  hello_batched_ = storage_->open_batch();  // answered once the batch is kept (CommitWrites)

  Player& p = PlayerFor(code);
  p.name = name;
  link->image = f.image;
  link->build = f.build;
  link->version = f.version;
  link->platform = f.platform;
  link->presence = f.presence;
  link->relay = f.relay;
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

  online::HelloAnswer answer;
  answer.friend_code = code;
  answer.capabilities = Capabilities();
  if (p.room && p.room->seats[p.seat].state == SeatState::Reconnecting) answer.resume = p.room->id;
  answer.time = UnixMs();
  Answer a{"ok", online::AnswerMembers(answer)};
  if (link->presence) {
    Player* pp = &p;
    after_.push_back([this, pp] { PushFriendStatus(*pp); });
  }
  return a;
}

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

bool Lobby::NameOf(const std::string& code, std::string* name) {
  if (Player* p = Online(code)) {
    *name = p->name;
    return true;
  }
  std::optional<StoredPlayer> stored;
  if (!storage_->FindPlayer(code, &stored)) return false;
  *name = stored ? stored->name : std::string("Player");
  return true;
}

// Players who signed in and were never seen again, with no friend and no open request to miss them, are
// forgotten: once a day a walk over the table, one step of rows in each tick so that no tick holds the
// lock for long. A player online now is kept whatever its stored time says.
void Lobby::ForgetUnseenPlayers() {
  const int days = options_.timers.forget_after_days;
  if (days <= 0) return;
  int64_t now = Now();
  if (!forget_.walking) {
    if (now < forget_.due_ms) return;
    forget_ = ForgetWalk{true, now + kForgetEveryMs, 0, UnixMs() - days * int64_t{86'400'000}, 0};
  }
  std::vector<SeenPlayer> rows;
  size_t forgotten = 0;
  bool stored = storage_->PlayersAfter(forget_.after_row, kForgetStep, &rows);
  if (stored) {
    std::vector<std::string> unseen;
    for (const auto& row : rows)
      if (row.last_seen < forget_.seen_before && !Online(row.code)) unseen.push_back(row.code);
    stored = storage_->ForgetPlayers(unseen, forget_.seen_before, &forgotten) != Write::failed;
  }
  if (!stored) {
    StorageFailed("forget");  // tried again at the next walk
    forget_.walking = false;
    return;
  }
  forget_.forgotten += forgotten;
  if (rows.size() == kForgetStep) {
    forget_.after_row = rows.back().row;
    return;
  }
  forget_.walking = false;
  if (forget_.forgotten > 0)
    Log("forgot " + std::to_string(forget_.forgotten) + " players not seen for " + std::to_string(days) + " days");
}

}  // namespace tbx::lobby

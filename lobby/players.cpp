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
  const std::string& name = f.name;
  auto in = std::make_shared<HelloFields>();
  in->asked = f;
  // Nothing is claimed that was not stored: without its row the friend code is unknown after a restart.
  // The time of the sign-in is kept now and then, not at each one: it only has to tell a player who
  // comes back from one who has been gone for days.
  auto step = [code, name, digest, in, seen = UnixMs()](Storage& s) {
    std::optional<StoredPlayer> stored;
    if (!s.FindPlayer(code, &stored)) return Outcome::failed;
    if (stored && stored->token_digest != digest) {
      in->unauthorized = true;
      return Outcome::kept;
    }
    bool save = !stored || stored->name != name || seen - stored->last_seen >= kLastSeenRefreshMs;
    if (save && s.SavePlayer({code, name, digest, seen}) == Write::failed) return Outcome::failed;
    if (!s.FriendsOf(code, &in->friends)) in->friends_error = s.last_error();  // only the pushes need them
    return s.open_batch() ? Outcome::in_batch : Outcome::kept;                 // answered once the batch is kept
  };
  return Later(r, std::move(step), [this, code, name, in](Link* link, bool kept, const std::string& error) -> Answer {
    if (!kept) StorageFailed("hello", error);
    if (!kept || in->unauthorized) {
      ++counters_.hello_refused;
      return {kept ? "unauthorized" : "busy"};
    }
    if (!link) return {};
    return SignedIn(link, code, name, *in);
  });
}

Lobby::Answer Lobby::SignedIn(Link* link, const std::string& code, const std::string& name, const HelloFields& in) {
  Player& p = PlayerFor(code);
  p.name = name;
  p.friends = in.friends;
  p.friends_error = in.friends_error;
  const online::HelloFields& f = in.asked;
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

// Players who signed in and were never seen again, with no friend and no open request to miss them, are
// forgotten: once a day a walk over the table, one step of rows in each tick so that no step keeps the
// storage thread long. A player online now is kept whatever its stored time says.
void Lobby::ForgetUnseenPlayers() {
  const int days = options_.timers.forget_after_days;
  if (days <= 0) return;
  int64_t now = Now();
  if (!forget_.walking) {
    if (now < forget_.due_ms) return;
    forget_ = ForgetWalk{true, now + kForgetEveryMs, 0, UnixMs() - days * int64_t{86'400'000}, 0};
  }
  if (forget_.reading) return;  // the last step is still on the storage queue
  forget_.reading = true;
  // The rows are read first; which of them are online is the lobby's to tell, and those are kept.
  auto rows = std::make_shared<std::vector<SeenPlayer>>();
  queue_->Queue(
      [after = forget_.after_row, rows](Storage& s) {
        return s.PlayersAfter(after, kForgetStep, rows.get()) ? Outcome::kept : Outcome::failed;
      },
      [this, rows, days](bool kept, const std::string& error) {
        if (!kept) return ForgetFailed(error);
        std::vector<std::string> unseen;
        for (const auto& row : *rows)
          if (row.last_seen < forget_.seen_before && !Online(row.code)) unseen.push_back(row.code);
        auto forgotten = std::make_shared<size_t>(0);
        queue_->Queue(
            [unseen = std::move(unseen), seen_before = forget_.seen_before, forgotten](Storage& s) {
              return s.ForgetPlayers(unseen, seen_before, forgotten.get()) == Write::failed ? Outcome::failed
                                                                                            : Outcome::kept;
            },
            [this, rows, forgotten, days](bool kept, const std::string& error) {
              if (!kept) return ForgetFailed(error);
              forget_.reading = false;
              forget_.forgotten += *forgotten;
              if (rows->size() == kForgetStep) {
                forget_.after_row = rows->back().row;
                return;
              }
              forget_.walking = false;
              if (forget_.forgotten > 0)
                Log("forgot " + std::to_string(forget_.forgotten) + " players not seen for " + std::to_string(days) +
                    " days");
            });
      });
}

void Lobby::ForgetFailed(const std::string& error) {
  StorageFailed("forget", error);  // tried again at the next walk
  forget_.reading = false;
  forget_.walking = false;
}

}  // namespace tbx::lobby

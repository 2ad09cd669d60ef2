// Friends: requests, friendships and the presence friends see.

#include "lobby/lobby.h"

#include <algorithm>

#include "lobby/message_fields.h"
#include "online/protocol/identity.h"

namespace tbx::lobby {

FriendState Lobby::FriendStateOf(const Player& p) const {
  if (p.room) {
    const Seat& seat = p.room->seats[p.seat];
    if (seat.state == SeatState::Reconnecting) return FriendState::Connecting;
    if (p.room->state == RoomState::Racing) return FriendState::InGame;
    if (p.seat == 0 && p.room->state == RoomState::Open) return FriendState::Hosting;
  }
  return FriendState::Online;
}

bool Lobby::FriendInfo(const std::string& code, const Link* viewer, Json* info) {
  std::string name;
  if (!NameOf(code, &name)) return false;
  Player* p = Online(code);
  bool online = p && p->main;
  Json f = {{"player", code}, {"name", name}, {"online", online}};
  if (online) {
    const Link* m = p->main;
    f["state"] = online::WireText(FriendStateOf(*p));
    f["platform"] = m->platform;
    f["version"] = m->version;
    f["image"] = m->image;
    f["build"] = m->build;
    f["compatible"] = !viewer || (viewer->image == m->image && viewer->build == m->build);
  } else {
    f["state"] = online::WireText(FriendState::None);
    f["platform"] = "";
    f["version"] = "";
    f["image"] = "";
    f["build"] = 0;
    f["compatible"] = true;
  }
  *info = std::move(f);
  return true;
}

void Lobby::PushFriendStatus(Player& p) {
  std::vector<std::string> friends;
  if (!storage_->FriendsOf(p.code, &friends)) {
    StorageFailed("friend.status");
    return;
  }
  for (const auto& code : friends) {
    Player* f = Online(code);
    if (!f || !f->main) continue;
    if (!p.main) {
      Send(f->main, {{"ev", "friend.offline"}, {"player", p.code}});
      continue;
    }
    Json info;
    if (!FriendInfo(p.code, f->main, &info)) {
      StorageFailed("friend.status");
      continue;
    }
    Send(f->main, {{"ev", "friend.status"}, {"friend", std::move(info)}});
  }
}

Lobby::Answer Lobby::FriendsList(Request& r) {
  std::vector<std::string> friends;
  if (!storage_->FriendsOf(r.link->player->code, &friends)) return StorageFailed("friends.list");
  Json list = Json::array();
  for (const auto& code : friends) {
    Json info;
    if (!FriendInfo(code, r.link, &info)) return StorageFailed("friends.list");
    list.push_back(std::move(info));
  }
  Answer a;
  a.payload["friends"] = std::move(list);
  return a;
}

Lobby::Answer Lobby::FriendsRequests(Request& r) {
  // Bounded, the newest first, names read with the rows: one answer must not outgrow the link's queue.
  std::vector<Named> incoming, outgoing;
  if (!storage_->IncomingOf(r.link->player->code, kMaxListedRequests, &incoming) ||
      !storage_->OutgoingOf(r.link->player->code, kMaxListedRequests, &outgoing))
    return StorageFailed("friends.requests");
  auto rows = [](const std::vector<Named>& named) {
    Json list = Json::array();
    for (const auto& row : named) list.push_back({{"player", row.code}, {"name", row.name}});
    return list;
  };
  Answer a;
  a.payload["incoming"] = rows(incoming);
  a.payload["outgoing"] = rows(outgoing);
  return a;
}

// Both get friend.added once the answer has gone out.
void Lobby::PushFriendAdded(const std::string& a, const std::string& b) {
  after_.push_back([this, a, b] {
    auto tell = [this](const std::string& to, const std::string& about) {
      Player* p = Online(to);
      if (!p || !p->main) return;
      Json info;
      if (!FriendInfo(about, p->main, &info)) {
        StorageFailed("friend.added");
        return;
      }
      Send(p->main, {{"ev", "friend.added"}, {"friend", std::move(info)}});
    };
    tell(a, b);
    tell(b, a);
  });
}

// Neither side may pass the cap: the one who acts, nor the one who asked earlier.
Lobby::Answer Lobby::CheckFriendCaps(const std::string& a, const std::string& b, const char* op) {
  size_t count_a = 0, count_b = 0;
  if (!storage_->FriendCount(a, &count_a) || !storage_->FriendCount(b, &count_b)) return StorageFailed(op);
  size_t cap = static_cast<size_t>(std::max(options_.limits.max_friends, 0));
  if (count_a >= cap || count_b >= cap) return {"limit"};
  return {};
}

// A friend.request event makes the target's program refresh its lists: senders who ask and withdraw
// again and again would spend the target's own budget of requests. Past these bounds a request is kept
// but not announced; the target sees it at its next friends.requests.
bool Lobby::AnnounceRequest(const std::string& from, const std::string& to) {
  int64_t now = Now();
  auto& sent = request_notices_[to];
  while (!sent.empty() && now - sent.front().first >= kRequestNoticeWindowMs) sent.pop_front();
  size_t from_sender = 0;
  for (const auto& [when, sender] : sent) from_sender += sender == from;
  if (sent.size() >= kRequestNoticesPerTarget || from_sender >= kRequestNoticesPerSender) return false;
  sent.emplace_back(now, from);
  return true;
}

Lobby::Answer Lobby::FriendsAdd(Request& r) {
  Player& me = *r.link->player;
  std::string code = Str(r.body, "code");
  // The canonical form only: clients normalise what the player typed before sending it.
  if (!online::IsCanonicalFriendCode(code) || code == me.code) return {"bad_request"};
  std::optional<StoredPlayer> target;
  if (!storage_->FindPlayer(code, &target)) return StorageFailed("friends.add");
  if (!target) return {"not_found"};
  Answer a;
  bool friends = false, asked_me = false, asked_them = false;
  if (!storage_->AreFriends(me.code, code, &friends)) return StorageFailed("friends.add");
  if (friends) {
    a.payload["state"] = online::WireText(online::FriendAddState::Friends);
    return a;
  }
  if (!storage_->HasRequest(code, me.code, &asked_me)) return StorageFailed("friends.add");
  if (asked_me) {
    if (Answer capped = CheckFriendCaps(me.code, code, "friends.add"); capped.code != "ok") return capped;
    if (storage_->Befriend(me.code, code) == Write::failed) return StorageFailed("friends.add");
    a.payload["state"] = online::WireText(online::FriendAddState::Friends);
    PushFriendAdded(me.code, code);
    return a;
  }
  size_t outgoing = 0, incoming = 0;
  if (!storage_->OutgoingCount(me.code, &outgoing) || !storage_->IncomingCount(code, &incoming) ||
      !storage_->HasRequest(me.code, code, &asked_them))
    return StorageFailed("friends.add");
  if (static_cast<int>(outgoing) >= options_.limits.max_requests) return {"limit"};
  if (static_cast<int>(incoming) >= options_.limits.max_incoming_requests && !asked_them) return {"limit"};
  Write added = storage_->AddRequest(me.code, code, UnixMs());
  if (added == Write::failed) return StorageFailed("friends.add");
  a.payload["state"] = online::WireText(online::FriendAddState::Requested);
  if (AnnounceRequest(me.code, code))
    SendToPlayer(code, {{"ev", "friend.request"}, {"player", me.code}, {"name", me.name}});
  return a;
}

Lobby::Answer Lobby::FriendsAccept(Request& r) {
  Player& me = *r.link->player;
  std::string other = Str(r.body, "player");
  bool asked = false;
  if (!other.empty() && !storage_->HasRequest(other, me.code, &asked)) return StorageFailed("friends.accept");
  if (!asked) return {"not_found"};
  if (Answer capped = CheckFriendCaps(me.code, other, "friends.accept"); capped.code != "ok") return capped;
  if (storage_->Befriend(me.code, other) == Write::failed) return StorageFailed("friends.accept");
  PushFriendAdded(me.code, other);
  return {};
}

Lobby::Answer Lobby::FriendsDecline(Request& r) {
  Player& me = *r.link->player;
  std::string other = Str(r.body, "player");
  Write incoming = storage_->RemoveRequest(other, me.code);
  Write outgoing = storage_->RemoveRequest(me.code, other);
  if (incoming == Write::failed || outgoing == Write::failed) return StorageFailed("friends.decline");
  if (incoming == Write::unchanged && outgoing == Write::unchanged) return {"not_found"};
  return {};
}

Lobby::Answer Lobby::FriendsRemove(Request& r) {
  Player& me = *r.link->player;
  std::string other = Str(r.body, "player");
  Write removed = storage_->RemoveFriendship(me.code, other);
  if (removed == Write::failed) return StorageFailed("friends.remove");
  if (removed == Write::unchanged) return {"not_friends"};
  SendToPlayer(other, {{"ev", "friend.removed"}, {"player", me.code}});
  EndInvitesBetween(me.code, other);
  return {};
}

Lobby::Answer Lobby::StorageFailed(const char* op) {
  Log(std::string("storage failed op=") + op + ": " + storage_->last_error());
  return {"busy"};
}

}  // namespace tbx::lobby

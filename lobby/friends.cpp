// Friends: requests, friendships and the presence friends see.

#include "lobby/lobby.h"

#include <algorithm>

#include "online/protocol/service_requests.h"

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

bool Lobby::FriendInfo(const std::string& code, const Link* viewer, online::FriendInfo* info) {
  std::string name;
  if (!NameOf(code, &name)) return false;
  Player* p = Online(code);
  online::FriendInfo f;
  f.player = code;
  f.name = std::move(name);
  f.online = p && p->main;
  if (f.online) {
    const Link* m = p->main;
    f.state = FriendStateOf(*p);
    f.platform = m->platform;
    f.version = m->version;
    f.image = m->image;
    f.build = m->build;
    f.compatible = !viewer || (viewer->image == m->image && viewer->build == m->build);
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
      SendRaw(f->main, online::WriteFriendOffline(p.code));
      continue;
    }
    online::FriendInfo info;
    if (!FriendInfo(p.code, f->main, &info)) {
      StorageFailed("friend.status");
      continue;
    }
    SendRaw(f->main, online::WriteFriendStatus(info));
  }
}

Lobby::Answer Lobby::FriendsList(Request& r) {
  std::vector<std::string> friends;
  if (!storage_->FriendsOf(r.link->player->code, &friends)) return StorageFailed("friends.list");
  online::FriendListAnswer list;
  list.friends.reserve(friends.size());
  for (const auto& code : friends) {
    online::FriendInfo info;
    if (!FriendInfo(code, r.link, &info)) return StorageFailed("friends.list");
    list.friends.push_back(std::move(info));
  }
  return {"ok", online::AnswerMembers(list)};
}

Lobby::Answer Lobby::FriendsRequests(Request& r) {
  // Bounded, the newest first, names read with the rows: one answer must not outgrow the link's queue.
  std::vector<Named> incoming, outgoing;
  if (!storage_->IncomingOf(r.link->player->code, kMaxListedRequests, &incoming) ||
      !storage_->OutgoingOf(r.link->player->code, kMaxListedRequests, &outgoing))
    return StorageFailed("friends.requests");
  auto rows = [](const std::vector<Named>& named) {
    std::vector<online::FriendRequest> list;
    list.reserve(named.size());
    for (const auto& row : named) list.push_back({row.code, row.name});
    return list;
  };
  return {"ok", online::AnswerMembers(online::FriendRequestsAnswer{rows(incoming), rows(outgoing)})};
}

// Both get friend.added once the answer has gone out.
void Lobby::PushFriendAdded(const std::string& a, const std::string& b) {
  after_.push_back([this, a, b] {
    auto tell = [this](const std::string& to, const std::string& about) {
      Player* p = Online(to);
      if (!p || !p->main) return;
      online::FriendInfo info;
      if (!FriendInfo(about, p->main, &info)) {
        StorageFailed("friend.added");
        return;
      }
      SendRaw(p->main, online::WriteFriendAdded(info));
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
  std::optional<std::string> canonical = online::ReadFriendCode(r.body);
  if (!canonical || *canonical == me.code) return {"bad_request"};
  const std::string& code = *canonical;
  std::optional<StoredPlayer> target;
  if (!storage_->FindPlayer(code, &target)) return StorageFailed("friends.add");
  if (!target) return {"not_found"};
  const Answer made_friends{"ok", online::AnswerMembers(online::FriendAddAnswer{online::FriendAddState::Friends})};
  bool friends = false, asked_me = false, asked_them = false;
  if (!storage_->AreFriends(me.code, code, &friends)) return StorageFailed("friends.add");
  if (friends) return made_friends;
  if (!storage_->HasRequest(code, me.code, &asked_me)) return StorageFailed("friends.add");
  if (asked_me) {
    if (Answer capped = CheckFriendCaps(me.code, code, "friends.add"); capped.code != "ok") return capped;
    if (storage_->Befriend(me.code, code) == Write::failed) return StorageFailed("friends.add");
    PushFriendAdded(me.code, code);
    return made_friends;
  }
  size_t outgoing = 0, incoming = 0;
  if (!storage_->OutgoingCount(me.code, &outgoing) || !storage_->IncomingCount(code, &incoming) ||
      !storage_->HasRequest(me.code, code, &asked_them))
    return StorageFailed("friends.add");
  if (static_cast<int>(outgoing) >= options_.limits.max_requests) return {"limit"};
  if (static_cast<int>(incoming) >= options_.limits.max_incoming_requests && !asked_them) return {"limit"};
  Write added = storage_->AddRequest(me.code, code, UnixMs());
  if (added == Write::failed) return StorageFailed("friends.add");
  if (AnnounceRequest(me.code, code)) SendToPlayer(code, online::WriteFriendRequest({me.code, me.name}));
  return {"ok", online::AnswerMembers(online::FriendAddAnswer{online::FriendAddState::Requested})};
}

Lobby::Answer Lobby::FriendsAccept(Request& r) {
  Player& me = *r.link->player;
  std::string other = online::ReadPlayer(r.body);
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
  std::string other = online::ReadPlayer(r.body);
  Write incoming = storage_->RemoveRequest(other, me.code);
  Write outgoing = storage_->RemoveRequest(me.code, other);
  if (incoming == Write::failed || outgoing == Write::failed) return StorageFailed("friends.decline");
  if (incoming == Write::unchanged && outgoing == Write::unchanged) return {"not_found"};
  return {};
}

Lobby::Answer Lobby::FriendsRemove(Request& r) {
  Player& me = *r.link->player;
  std::string other = online::ReadPlayer(r.body);
  Write removed = storage_->RemoveFriendship(me.code, other);
  if (removed == Write::failed) return StorageFailed("friends.remove");
  if (removed == Write::unchanged) return {"not_friends"};
  SendToPlayer(other, online::WriteFriendRemoved(me.code));
  EndInvitesBetween(me.code, other);
  return {};
}

Lobby::Answer Lobby::StorageFailed(const char* op) {
  Log(std::string("storage failed op=") + op + ": " + storage_->last_error());
  return {"busy"};
}

}  // namespace tbx::lobby

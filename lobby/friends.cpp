// Friends: requests, friendships and the presence friends see.

#include "lobby/lobby.h"

#include "lobby/message_fields.h"
#include "online/protocol/identity.h"

namespace tbx::lobby {
namespace {

// The canonical form only: clients normalise what the player typed before sending it.
bool IsFriendCode(const std::string& code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (size_t i = 0; i < 9; ++i)
    if (i != 4 && online::kFriendCodeAlphabet.find(code[i]) == std::string_view::npos) return false;
  return true;
}

}  // namespace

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
  // Bounded, the newest first, names read with the rows: one answer must not outgrow the link's queue.
  auto rows = [](const std::vector<Named>& named) {
    Json list = Json::array();
    for (const auto& row : named) list.push_back({{"player", row.code}, {"name", row.name}});
    return list;
  };
  Answer a;
  a.payload["incoming"] = rows(storage_->IncomingOf(r.link->player->code, kMaxListedRequests));
  a.payload["outgoing"] = rows(storage_->OutgoingOf(r.link->player->code, kMaxListedRequests));
  return a;
}

// Both get friend.added once the answer has gone out.
void Lobby::PushFriendAdded(const std::string& a, const std::string& b) {
  after_.push_back([this, a, b] {
    Player* pa = Online(a);
    Player* pb = Online(b);
    SendToPlayer(a, {{"ev", "friend.added"}, {"friend", FriendInfo(b, pa ? pa->main : nullptr)}});
    SendToPlayer(b, {{"ev", "friend.added"}, {"friend", FriendInfo(a, pb ? pb->main : nullptr)}});
  });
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
    if (storage_->Befriend(me.code, code) == Write::failed) return StorageFailed("friends.add");
    a.payload["state"] = "friends";
    PushFriendAdded(me.code, code);
    return a;
  }
  if (static_cast<int>(storage_->OutgoingCount(me.code)) >= options_.limits.max_requests) return {"limit"};
  if (static_cast<int>(storage_->IncomingCount(code)) >= options_.limits.max_incoming_requests &&
      !storage_->HasRequest(me.code, code))
    return {"limit"};
  Write added = storage_->AddRequest(me.code, code, UnixMs());
  if (added == Write::failed) return StorageFailed("friends.add");
  a.payload["state"] = "requested";
  SendToPlayer(code, {{"ev", "friend.request"}, {"player", me.code}, {"name", me.name}});
  return a;
}

Lobby::Answer Lobby::FriendsAccept(Request& r) {
  Player& me = *r.link->player;
  std::string other = Str(r.body, "player");
  if (other.empty() || !storage_->HasRequest(other, me.code)) return {"not_found"};
  if (static_cast<int>(storage_->FriendsOf(me.code).size()) >= options_.limits.max_friends) return {"limit"};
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
  return {};
}

Lobby::Answer Lobby::StorageFailed(const char* op) {
  Log(std::string("storage failed op=") + op + ": " + storage_->last_error());
  return {"busy"};
}

}  // namespace tbx::lobby

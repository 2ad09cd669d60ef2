// Friends: requests, friendships and the presence friends see.

#include "lobby/lobby.h"

#include <algorithm>

#include "online/protocol/service_requests.h"

namespace tbx::lobby {

// Answers the friend operations and keeps the friend lists of online players in step with what
// storage holds. An operation reads its request and gives Later two parts: a step that works only
// on storage and captured copies, and a continuation that turns the shared result into an answer.
// Memory changes and events belong in the continuation, after the step was kept, so a failed write
// is not announced. Friends see a presence worked out afresh from seat, room and main link
// whenever an event or list is built.
FriendState Lobby::FriendStateOf(const Player& p) const {
  if (p.room) {
    const Seat& seat = p.room->seats[p.seat];
    // The seat is looked at before the room: a player whose seat lost its link during a race shows
    // as Connecting, not InGame.
    if (seat.state == SeatState::Reconnecting) return FriendState::Connecting;
    if (p.room->state == RoomState::Racing) return FriendState::InGame;
    // Only seat 0 of an open room counts as hosting. A guest in that room, or seat 0 in a room
    // that is neither open nor racing, falls through to Online.
    if (p.seat == 0 && p.room->state == RoomState::Open) return FriendState::Hosting;
  }
  return FriendState::Online;
}

namespace {

// Whether either of the two has reached the cap of friends: the one who acts, or the one who asked earlier.
bool FriendCapReached(Storage& s, const std::string& a, const std::string& b, int max_friends, bool* reached) {
  // The return value tells whether the counts could be read, not whether the cap was met; on
  // false, `reached` is left as it was.
  size_t count_a = 0, count_b = 0;
  if (!s.FriendCount(a, &count_a) || !s.FriendCount(b, &count_b)) return false;
  // A negative setting becomes 0 before the cast, since -1 as size_t would be a huge number and
  // lift the cap. With a cap of 100, counts of 99 and 100 reach it, because one full side is
  // enough; a cap of 0 refuses everyone.
  size_t cap = static_cast<size_t>(std::max(max_friends, 0));
  *reached = count_a >= cap || count_b >= cap;
  return true;
}

StoredName ReadName(Storage& s, const std::string& code) {
  // "Player" is the name shown for a code without a stored row. After a failed read it stays too,
  // with `failed` set, so that the caller can decide whether the stored name was needed at all.
  StoredName read{code, "Player", false, {}};
  std::optional<StoredPlayer> stored;
  if (!s.FindPlayer(code, &stored)) {
    read.failed = true;
    read.error = s.last_error();
  } else if (stored) {
    read.name = stored->name;
  }
  return read;
}

}  // namespace

// `stored_name` is the name of a player the lobby does not know at the moment.
online::FriendInfo Lobby::FriendInfo(const std::string& code, const std::string& stored_name, const Link* viewer) {
  // A player the lobby knows is shown under the live name, so `stored_name` may be stale or a
  // placeholder in that case.
  Player* p = Online(code);
  online::FriendInfo f;
  f.player = code;
  f.name = p ? p->name : stored_name;
  // Being known is not enough: without a main link the player is offline, and the fields below
  // keep their defaults.
  f.online = p && p->main;
  if (f.online) {
    const Link* m = p->main;
    f.state = FriendStateOf(*p);
    f.platform = m->platform;
    f.version = m->version;
    f.image = m->image;
    f.build = m->build;
    // Without a viewer there is nothing to compare, so the friend counts as compatible. Otherwise
    // image and build must both match.
    f.compatible = !viewer || (viewer->image == m->image && viewer->build == m->build);
  }
  return f;
}

// Clear or set `main` before calling this, since it decides between the offline event and a full
// status. DetachLink relies on that order.
void Lobby::PushFriendStatus(Player& p) {
  // With an error noted for the friend list, nobody is told anything. StorageFailed is called for
  // its log line here and its answer is dropped.
  if (!p.friends_error.empty()) {
    StorageFailed("friend.status", p.friends_error);
    return;
  }
  for (const auto& code : p.friends) {
    Player* f = Online(code);
    if (!f || !f->main) continue;
    if (!p.main) {
      SendRaw(f->main, online::WriteFriendOffline(p.code));
      continue;
    }
    // Built anew for each friend, because `compatible` depends on the link that will read it.
    SendRaw(f->main, online::WriteFriendStatus(FriendInfo(p.code, p.name, f->main)));
  }
}

// The in-memory half of a friendship, to be called once storage has kept it. A side that is not
// online has no list here to change and is skipped.
void Lobby::Befriended(const std::string& a, const std::string& b) {
  auto add = [this](const std::string& to, const std::string& code) {
    Player* p = Online(to);
    // The search keeps a code from being listed twice, which would make PushFriendStatus send that
    // friend every event twice.
    if (p && std::find(p->friends.begin(), p->friends.end(), code) == p->friends.end()) p->friends.push_back(code);
  };
  add(a, b);
  add(b, a);
}

// Undoes Befriended on both sides; a side that is offline or lacks the code is left unchanged.
void Lobby::Unfriended(const std::string& a, const std::string& b) {
  auto remove = [this](const std::string& from, const std::string& code) {
    if (Player* p = Online(from)) std::erase(p->friends, code);
  };
  remove(a, b);
  remove(b, a);
}

Lobby::Answer Lobby::FriendsList(Request& r) {
  // Every friend's stored name is read: which of them the lobby knows is its own to tell, afterwards.
  auto friends = std::make_shared<std::vector<StoredName>>();
  return Later(
      r,
      [code = r.link->player->code, friends](Storage& s) {
        std::vector<std::string> codes;
        // Only a failure to read the list of codes fails the step. A failed name is carried along
        // in its StoredName and judged in the continuation.
        if (!s.FriendsOf(code, &codes)) return Outcome::failed;
        for (const auto& friend_code : codes) friends->push_back(ReadName(s, friend_code));
        return Outcome::kept;
      },
      [this, friends](Link* link, bool kept, const std::string& error) -> Answer {
        if (!kept) return StorageFailed("friends.list", error);
        online::FriendListAnswer list;
        list.friends.reserve(friends->size());
        for (const auto& f : *friends) {
          // A name that could not be read matters only if the friend is not online, since
          // FriendInfo prefers the live name. With three friends and one failed read, the list
          // still has three entries if that friend is online; otherwise the whole answer is
          // "busy".
          if (f.failed && !Online(f.code)) return StorageFailed("friends.list", f.error);
          list.friends.push_back(FriendInfo(f.code, f.name, link));
        }
        return {"ok", online::AnswerMembers(list)};
      });
}

Lobby::Answer Lobby::FriendsRequests(Request& r) {
  // Bounded, the newest first, names read with the rows: one answer must not outgrow the link's queue.
  struct Lists {
    std::vector<Named> incoming, outgoing;
  };
  auto lists = std::make_shared<Lists>();
  return Later(
      r,
      [code = r.link->player->code, lists](Storage& s) {
        // Both lists or none: if the incoming read fails, the outgoing one is not tried and the
        // client gets "busy" instead of half an answer.
        return s.IncomingOf(code, kMaxListedRequests, &lists->incoming) &&
                       s.OutgoingOf(code, kMaxListedRequests, &lists->outgoing)
                   ? Outcome::kept
                   : Outcome::failed;
      },
      [this, lists](Link*, bool kept, const std::string& error) -> Answer {
        if (!kept) return StorageFailed("friends.requests", error);
        auto rows = [](const std::vector<Named>& named) {
          std::vector<online::FriendRequest> list;
          list.reserve(named.size());
          for (const auto& row : named) list.push_back({row.code, row.name});
          return list;
        };
        return {"ok",
                online::AnswerMembers(online::FriendRequestsAnswer{rows(lists->incoming), rows(lists->outgoing)})};
      });
}

// Both get friend.added once the answer has gone out; the names are those stored, for a side the lobby
// does not know at the moment.
void Lobby::PushFriendAdded(const StoredName& a, const StoredName& b) {
  // Reply runs these steps after it has dealt with the answer, and Later runs them itself if the
  // asking link has gone. The names are captured by value and the players looked up again, as
  // either may have left by then.
  after_.push_back([this, a, b] {
    auto tell = [this](const std::string& to, const StoredName& about) {
      Player* p = Online(to);
      if (!p || !p->main) return;
      // As in FriendsList, a failed stored name spoils the event only when no live name can
      // replace it. The other side is still told.
      if (about.failed && !Online(about.code)) {
        StorageFailed("friend.added", about.error);
        return;
      }
      SendRaw(p->main, online::WriteFriendAdded(FriendInfo(about.code, about.name, p->main)));
    };
    tell(a.code, b);
    tell(b.code, a);
  });
}

// A friend.request event makes the target's program refresh its lists: senders who ask and withdraw
// again and again would spend the target's own budget of requests. Past these bounds a request is kept
// but not announced; the target sees it at its next friends.requests.
bool Lobby::AnnounceRequest(const std::string& from, const std::string& to) {
  int64_t now = Now();
  // Notices are appended in time order, so the oldest is at the front and trimming can stop at the
  // first one still inside the window.
  auto& sent = request_notices_[to];
  while (!sent.empty() && now - sent.front().first >= kRequestNoticeWindowMs) sent.pop_front();
  size_t from_sender = 0;
  for (const auto& [when, sender] : sent) from_sender += sender == from;
  // A refused notice is not recorded. Repeated attempts therefore do not prolong the silence,
  // which ends as the announced ones age out.
  if (sent.size() >= kRequestNoticesPerTarget || from_sender >= kRequestNoticesPerSender) return false;
  sent.emplace_back(now, from);
  return true;
}

// One storage step picks the outcome: unknown target, already friends, a crossing request that
// becomes a friendship, a limit, or a new request. Refusals return `kept` with a code in `added`,
// because `failed` stands for storage errors and is answered "busy".
Lobby::Answer Lobby::FriendsAdd(Request& r) {
  Player& me = *r.link->player;
  std::optional<std::string> canonical = online::ReadFriendCode(r.body);
  if (!canonical || *canonical == me.code) return {"bad_request"};
  const std::string& code = *canonical;
  // What the reads decided; the writes are made with them, in the same step.
  struct Added {
    std::string code = "ok";
    online::FriendAddState state = online::FriendAddState::Requested;
    bool befriended = false;
    StoredName target;
  };
  auto added = std::make_shared<Added>();
  const Limits& limits = options_.limits;
  // Limits, codes and the time of asking are copied into the step, which may run after this
  // function has returned.
  auto step = [me_code = me.code, code, added, max_friends = limits.max_friends, max_requests = limits.max_requests,
               max_incoming = limits.max_incoming_requests, when = UnixMs()](Storage& s) {
    std::optional<StoredPlayer> target;
    if (!s.FindPlayer(code, &target)) return Outcome::failed;
    if (!target) {
      added->code = "not_found";
      return Outcome::kept;
    }
    added->target = {code, target->name, false, {}};
    bool friends = false, asked_me = false, asked_them = false;
    if (!s.AreFriends(me_code, code, &friends)) return Outcome::failed;
    if (friends) {
      added->state = online::FriendAddState::Friends;
      return Outcome::kept;
    }
    // The argument order is sender, then target, so this asks whether the other player has already
    // sent me a request. If so, asking back accepts it and no second request is stored.
    if (!s.HasRequest(code, me_code, &asked_me)) return Outcome::failed;
    if (asked_me) {
      bool capped = false;
      if (!FriendCapReached(s, me_code, code, max_friends, &capped)) return Outcome::failed;
      if (capped) {
        added->code = "limit";
        return Outcome::kept;
      }
      if (s.Befriend(me_code, code) == Write::failed) return Outcome::failed;
      added->state = online::FriendAddState::Friends;
      added->befriended = true;
      return Outcome::kept;
    }
    size_t outgoing = 0, incoming = 0;
    if (!s.OutgoingCount(me_code, &outgoing) || !s.IncomingCount(code, &incoming) ||
        !s.HasRequest(me_code, code, &asked_them))
      return Outcome::failed;
    // A full incoming list turns away new senders, but not one whose request is already among
    // those counted. At a limit of 50 with 50 waiting, a stranger gets "limit" while a repeat by
    // one of the 50 passes this half of the test.
    if (static_cast<int>(outgoing) >= max_requests || (static_cast<int>(incoming) >= max_incoming && !asked_them)) {
      added->code = "limit";
      return Outcome::kept;
    }
    return s.AddRequest(me_code, code, when) == Write::failed ? Outcome::failed : Outcome::kept;
  };
  return Later(r, std::move(step),
               [this, me = StoredName{me.code, me.name, false, {}}, code, added](Link*, bool kept,
                                                                                 const std::string& error) -> Answer {
                 if (!kept) return StorageFailed("friends.add", error);
                 if (added->code != "ok") return {added->code};
                 Answer a{"ok", online::AnswerMembers(online::FriendAddAnswer{added->state})};
                 // Three ways to succeed: a new friendship updates memory and tells both sides, a
                 // request is announced if the notice bounds allow it, and an existing friendship
                 // changes nothing.
                 if (added->befriended) {
                   Befriended(me.code, code);
                   PushFriendAdded(me, added->target);
                 } else if (added->state == online::FriendAddState::Requested && AnnounceRequest(me.code, code)) {
                   SendToPlayer(code, online::WriteFriendRequest({me.code, me.name}));
                 }
                 return a;
               });
}

Lobby::Answer Lobby::FriendsAccept(Request& r) {
  Player& me = *r.link->player;
  std::string other = online::ReadPlayer(r.body);
  struct Accepted {
    std::string code = "ok";
    StoredName other;
  };
  auto accepted = std::make_shared<Accepted>();
  auto step = [me_code = me.code, other, accepted, max_friends = options_.limits.max_friends](Storage& s) {
    bool asked = false;
    // An empty code skips the lookup and leaves `asked` false, so it is answered "not_found" like
    // a request that does not exist.
    if (!other.empty() && !s.HasRequest(other, me_code, &asked)) return Outcome::failed;
    if (!asked) {
      accepted->code = "not_found";
      return Outcome::kept;
    }
    bool capped = false;
    if (!FriendCapReached(s, me_code, other, max_friends, &capped)) return Outcome::failed;
    if (capped) {
      accepted->code = "limit";
      return Outcome::kept;
    }
    if (s.Befriend(me_code, other) == Write::failed) return Outcome::failed;
    accepted->other = ReadName(s, other);  // for the event: a failed read fails only that
    return Outcome::kept;
  };
  return Later(r, std::move(step),
               [this, me = StoredName{me.code, me.name, false, {}}, accepted](Link*, bool kept,
                                                                              const std::string& error) -> Answer {
                 if (!kept) return StorageFailed("friends.accept", error);
                 if (accepted->code != "ok") return {accepted->code};
                 // The code is usable even when the name could not be read, because ReadName fills
                 // it in before it asks storage.
                 Befriended(me.code, accepted->other.code);
                 PushFriendAdded(me, accepted->other);
                 return {};
               });
}

Lobby::Answer Lobby::FriendsDecline(Request& r) {
  Player& me = *r.link->player;
  std::string other = online::ReadPlayer(r.body);
  auto found = std::make_shared<bool>(false);
  return Later(
      r,
      [me_code = me.code, other, found](Storage& s) {
        // Removes the request in either direction, so the same operation declines another's
        // request and withdraws one's own. "not_found" is answered only when neither existed.
        Write incoming = s.RemoveRequest(other, me_code);
        if (incoming == Write::failed) return Outcome::failed;
        Write outgoing = s.RemoveRequest(me_code, other);
        if (outgoing == Write::failed) return Outcome::failed;
        *found = incoming == Write::done || outgoing == Write::done;
        return Outcome::kept;
      },
      [this, found](Link*, bool kept, const std::string& error) -> Answer {
        if (!kept) return StorageFailed("friends.decline", error);
        if (!*found) return {"not_found"};
        return {};
      });
}

Lobby::Answer Lobby::FriendsRemove(Request& r) {
  Player& me = *r.link->player;
  std::string other = online::ReadPlayer(r.body);
  auto removed = std::make_shared<bool>(false);
  return Later(
      r,
      [me_code = me.code, other, removed](Storage& s) {
        Write write = s.RemoveFriendship(me_code, other);
        *removed = write == Write::done;
        return write == Write::failed ? Outcome::failed : Outcome::kept;
      },
      [this, me_code = me.code, other, removed](Link*, bool kept, const std::string& error) -> Answer {
        if (!kept) return StorageFailed("friends.remove", error);
        if (!*removed) return {"not_friends"};
        // Reached only when a stored friendship was really removed, so a repeated call answers
        // "not_friends" without sending the event again.
        Unfriended(me_code, other);
        SendToPlayer(other, online::WriteFriendRemoved(me_code));
        EndInvitesBetween(me_code, other);
        return {};
      });
}

// The storage error goes to the log alone; the client learns only that the lobby is busy.
Lobby::Answer Lobby::StorageFailed(const char* op, const std::string& error) {
  Log(std::string("storage failed op=") + op + ": " + error);
  return {"busy"};
}

}  // namespace tbx::lobby

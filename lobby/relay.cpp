// The relay: frames between seats of a room. Each seated link's route is kept whenever its room's seats
// change, so that a frame is checked and forwarded on the I/O thread that read it, off the lobby thread.

#include "lobby/lobby.h"

#include <cstring>

#include "online/protocol/relay_frame.h"

namespace tbx::lobby {
namespace {

// Most significant byte first, written by shifts so that the host's byte order plays no part;
// 0x01020304 is stored as 01 02 03 04, and GetU32 reads it back the same way.
void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

uint32_t GetU32(const uint8_t* at) {
  return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
}

}  // namespace

// Rebuilds the room's routes from its seats: the old ones go first, so a link that lost its seat
// cannot go on forwarding. The exclusive lock is held throughout, so Relay sees the old set or the
// new one, never a mixture. Call it after a change to a seat's state, link or token.
void Lobby::Reroute(const Room& room) {
  std::unique_lock lock(routes_mutex_);
  Unroute(room.id, lock);
  if (!options_.caps.relay_supported) return;
  std::vector<const Link*>& listed = routed_[room.id];
  for (size_t i = 0; i < room.seats.size() && static_cast<int>(i) < room.capacity; ++i) {
    const Seat& from = room.seats[i];
    const Link* link = from.link;
    // Seat, link and player must all point at each other; that is why SeatPlayer sets the player's
    // room and seat before it calls here.
    if (from.state != SeatState::Connected || !link || !link->player || link->player->room != &room ||
        link->player->seat != static_cast<int>(i))
      continue;
    Route route;
    route.seat = static_cast<int>(i);
    route.token = from.relay_token;
    // The host reaches every guest, a guest only the host.
    for (size_t to = 0; to < room.seats.size() && static_cast<int>(to) < room.capacity; ++to) {
      const Seat& dest = room.seats[to];
      // A member that signed in with relay=false takes no frames.
      if (to == i || (i != 0 && to != 0) || dest.state != SeatState::Connected || !dest.link || dest.link->muted ||
          !dest.link->relay)
        continue;
      // The route carries the destination's sink and token itself, so Relay has no need to look at
      // a Room or Seat.
      route.to[to] = {dest.link->sink, dest.relay_token};
    }
    routes_[link] = route;
    listed.push_back(link);
  }
  if (listed.empty()) routed_.erase(room.id);
}

// The lock parameter is not used; it makes the caller show that it holds routes_mutex_. That mutex
// is not recursive, so Reroute, already holding it, must call this overload and not the one that
// locks.
void Lobby::Unroute(const std::string& room, std::unique_lock<std::shared_mutex>&) {
  auto it = routed_.find(room);
  if (it == routed_.end()) return;
  for (const Link* link : it->second) routes_.erase(link);
  routed_.erase(it);
}

void Lobby::Unroute(const std::string& room) {
  std::unique_lock lock(routes_mutex_);
  Unroute(room, lock);
}

// The first lock must end before the loop, because Reroute takes the same mutex. Until its room's
// turn comes, a link has no route and its frames are dropped.
void Lobby::RerouteAll() {
  {
    std::unique_lock lock(routes_mutex_);
    routes_.clear();
    routed_.clear();
  }
  for (const auto& [id, room] : rooms_) Reroute(*room);
}

Lobby::Relayed Lobby::Relay(Link* link, const uint8_t* data, size_t size) {
  int64_t now = Now();
  link->last_receive_ms.store(now, std::memory_order_relaxed);
  // Each refused frame costs one token of the link's bucket; once that is empty the result tells
  // AfterRelay to drop the link.
  auto drop = [&] {
    link->bad_frames.fetch_add(1, std::memory_order_relaxed);
    counters_.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    link->refused_frames.Refill(now);
    return link->refused_frames.Take(1) ? Relayed::dropped : Relayed::too_many_refused;
  };
  // This must come first: the reads at offsets 4 to 12 and the copy into a fixed buffer check no
  // size themselves.
  if (online::RelayFrameFault(data, size) != online::RelayFault::Ok) return drop();
  std::shared_lock lock(routes_mutex_);
  auto it = routes_.find(link);
  if (it == routes_.end()) return drop();
  const Route& route = it->second;
  int to = data[12];
  // The frame must carry the sender's own seat token. A seat that Reroute left out has no sink:
  // seat 2 may send to 0, but not to 1 or to itself.
  if (GetU32(data + 4) != route.token || to >= kMaxSeats || !route.to[to].sink) return drop();
  uint8_t frame[16 + 1472];
  std::memcpy(frame, data, size);
  // The receiver gets its own token and, in place of the target seat, the sender's: a frame from
  // seat 2 to the host arrives with 0 in byte 12 and leaves with 2.
  PutU32(frame + 4, route.to[to].token);
  frame[12] = static_cast<uint8_t>(route.seat);
  if (route.to[to].sink->SendBinary(frame, size)) {
    counters_.frames_relayed.fetch_add(1, std::memory_order_relaxed);
    return Relayed::sent;
  }
  counters_.frames_overloaded.fetch_add(1, std::memory_order_relaxed);
  return Relayed::overloaded;
}

void Lobby::AfterRelay(Link* link, Relayed result) {
  if (result == Relayed::overloaded)
    ReportOverload(link);
  else if (result == Relayed::too_many_refused && !link->closing)
    DropLink(link, "keeps sending refused relay frames");
}

void Lobby::ReportOverload(Link* link) {
  Player* p = link->player;
  if (!p || !p->room) return;
  Room& room = *p->room;
  Seat& from = room.seats[p->seat];
  // A player can have several links; only the one that holds the seat is told.
  if (from.link != link) return;
  int64_t now = Now();
  if (now - from.overload_reported_ms >= 5000) {
    from.overload_reported_ms = now;
    SendRaw(link, online::WriteRelayClosed({room.id, "overload"}));
  }
}

void Lobby::OnBinary(Link* link, const uint8_t* data, size_t size) {
  if (options_.test_admin) {
    std::string line = "bin size=" + std::to_string(size);
    // The frame has not been checked yet at this point, so its header is read only if 16 bytes are
    // there.
    if (size >= 16)
      line += " session=" + std::to_string(GetU32(data + 4)) + " seq=" + std::to_string(GetU32(data + 8)) +
              " seat=" + std::to_string(data[12]);
    Record(link, "in", line);
  }
  AfterRelay(link, Relay(link, data, size));
}

}  // namespace tbx::lobby

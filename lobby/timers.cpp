// Timers: delayed answers, invitations, seats in grace, idle rooms and links, request notices, and the
// walk that forgets players not seen for long.

#include "lobby/lobby.h"

#include <algorithm>
#include <cstdint>

namespace tbx::lobby {

void Lobby::Tick() {
  TickTimers();
  size_t cursor = 0;
  while (!CheckLinks(&cursor, SIZE_MAX)) {
  }
}

void Lobby::TickTimers() {
  int64_t now = Now();
  if (test_)
    for (auto& [link, text] : test_->DueAnswers(now))
      if (auto it = links_.find(link); it != links_.end()) SendRaw(it->second.get(), std::move(text));
  std::vector<std::string> expired;
  for (const auto& [id, row] : invites_)
    if (row.deadline_ms <= now) expired.push_back(id);
  for (const auto& id : expired) EndInvite(id, "expired", true, true);

  std::vector<std::pair<std::string, int>> graced;
  std::vector<std::string> idle_rooms;
  for (const auto& [id, room] : rooms_) {
    for (size_t i = 0; i < room->seats.size(); ++i) {
      const Seat& s = room->seats[i];
      if (s.state == SeatState::Reconnecting && s.grace_deadline_ms <= now)
        graced.emplace_back(id, static_cast<int>(i));
    }
    if (room->state == RoomState::Open && now - room->touched_ms >= options_.timers.room_idle_ms)
      idle_rooms.push_back(id);
  }
  for (const auto& [id, seat] : graced) {
    auto it = rooms_.find(id);
    if (it == rooms_.end() || it->second->seats[seat].state != SeatState::Reconnecting) continue;
    FreeSeat(*it->second, seat, seat == 0 ? "disconnect" : "timeout");
  }
  for (const auto& id : idle_rooms) {
    auto it = rooms_.find(id);
    if (it != rooms_.end()) CloseRoom(*it->second, "expired");
  }

  if (now - notices_pruned_ms_ >= kRequestNoticeWindowMs) {  // once a window: targets heard of in none
    notices_pruned_ms_ = now;
    for (auto it = request_notices_.begin(); it != request_notices_.end();) {
      if (it->second.empty() || now - it->second.back().first >= kRequestNoticeWindowMs)
        it = request_notices_.erase(it);
      else
        ++it;
    }
  }
  ForgetUnseenPlayers();

  if (hello_buckets_.size() > 4096) {
    double burst = options_.limits.hello_burst, rate = options_.limits.hello_rate;
    for (auto it = hello_buckets_.begin(); it != hello_buckets_.end();) {
      if (it->second.first + (now - it->second.second) * rate / 1000.0 >= burst)
        it = hello_buckets_.erase(it);
      else
        ++it;
    }
  }
}

// Walks the link table by buckets: a table that grew or shrank meanwhile may skip or repeat a few links
// in one pass, which the next pass makes good.
bool Lobby::CheckLinks(size_t* cursor, size_t buckets) {
  int64_t now = Now();
  size_t end = links_.bucket_count();
  size_t stop = buckets >= end - std::min(*cursor, end) ? end : *cursor + buckets;
  std::vector<std::pair<Link*, const char*>> ended;
  for (size_t b = *cursor; b < stop; ++b) {
    for (auto it = links_.begin(b); it != links_.end(b); ++it) {
      Link* link = it->second.get();
      if (link->closing) continue;
      if (now - link->last_receive_ms >= options_.timers.idle_link_ms)
        ended.emplace_back(link, "idle");
      else if (!link->player && now - link->opened_ms >= options_.timers.sign_in_ms)
        ended.emplace_back(link, "did not sign in");
    }
  }
  for (auto [link, why] : ended) DropLink(link, why);
  *cursor = stop >= end ? 0 : stop;
  return stop >= end;
}

}  // namespace tbx::lobby

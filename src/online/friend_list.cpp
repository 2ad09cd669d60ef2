/*
 * Keeps the friends in display order in rows_ and finds them by code through at_, which maps a
 * code to its row's index, so a change to one has to be matched in the other.
 */
#include "online/friend_list.h"

namespace tbx::online {

std::size_t FriendList::Assign(const std::vector<FriendInfo>& rows) {
  Clear();
  std::size_t dropped = 0;
  for (const FriendInfo& row : rows) {
    if (!Upsert(row)) ++dropped;
  }
  return dropped;
}

bool FriendList::Upsert(const FriendInfo& info) {
  if (FriendInfo* row = Find(info.player)) {
    *row = info;
    return true;
  }
  if (full()) return false;
  // The index is taken before push_back, while size() is still the new row's position.
  at_.emplace(info.player, rows_.size());
  rows_.push_back(info);
  return true;
}

void FriendList::Remove(const std::string& player) {
  auto found = at_.find(player);
  if (found == at_.end()) return;
  const std::size_t index = found->second;
  at_.erase(found);
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  // Erasing shifts the later rows down by one, so their stored indexes are rewritten: removing
  // index 1 of 4 moves rows 2 and 3 to 1 and 2.
  for (std::size_t i = index; i < rows_.size(); ++i) at_[rows_[i].player] = i;
}

FriendInfo* FriendList::Find(const std::string& player) {
  auto found = at_.find(player);
  return found == at_.end() ? nullptr : &rows_[found->second];
}

const FriendInfo* FriendList::Find(const std::string& player) const {
  auto found = at_.find(player);
  return found == at_.end() ? nullptr : &rows_[found->second];
}

void FriendList::MarkAllOffline() {
  for (FriendInfo& row : rows_) {
    row.online = false;
    row.state = FriendState::None;
  }
}

void FriendList::Clear() {
  rows_.clear();
  at_.clear();
}

}  // namespace tbx::online

#pragma once

// The player's friends as the service reports them, kept by friend code in the
// order the player sees them: the order of the service's list, a friend first
// reported by an event at the end. Bounded, since the service is not trusted.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "online/protocol/server_messages.h"

namespace tbx::online {

class FriendList {
 public:
  static constexpr std::size_t kMaxFriends = 1000;

  // Replaces every row with a list of the service; a code listed twice keeps
  // its first place and its last row. Answers how many rows found no room.
  std::size_t Assign(const std::vector<FriendInfo>& rows);
  // Replaces the friend's row, or adds it at the end while there is room;
  // false when the friend was dropped.
  bool Upsert(const FriendInfo& info);
  void Remove(const std::string& player);
  // The friend's row, or null.
  FriendInfo* Find(const std::string& player);
  const FriendInfo* Find(const std::string& player) const;
  bool Contains(const std::string& player) const { return Find(player) != nullptr; }
  void MarkAllOffline();
  void Clear();

  const std::vector<FriendInfo>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  bool full() const { return rows_.size() >= kMaxFriends; }

 private:
  std::vector<FriendInfo> rows_;                     // in the order shown
  std::unordered_map<std::string, std::size_t> at_;  // code -> index in rows_
};

}  // namespace tbx::online

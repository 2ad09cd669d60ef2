#pragma once

// The player's friends as the two views show them: whom the in-game invite
// picker can invite, and what each friend is doing on the launcher's Online
// page. Every text is translated.

#include <string>
#include <vector>

#include "online/online_service.h"

namespace tbx {

struct FriendRow {
  std::string player;
  std::string name;
  std::string status;
  bool selectable = false;  // can be invited now
};

struct FriendActivity {
  std::string text;
  bool version_mismatch = false;
};

// One row per friend; the invitable ones first, each group in list order.
std::vector<FriendRow> BuildFriendRows(const std::vector<online::FriendInfo>& friends);

// The friend's presence, or its seat's state when it sits in the own room.
FriendActivity FriendActivityText(const online::Snapshot& snapshot, const online::FriendInfo& friend_info);

}  // namespace tbx

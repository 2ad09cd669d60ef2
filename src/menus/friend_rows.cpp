/*
 * Turns the online service's friend data into translated text for display. BuildFriendRows decides
 * who can be invited and sorts those first, while FriendActivityText describes one friend and lets
 * a seat in the player's own room override the general presence. Neither keeps state between
 * calls.
 */
#include "menus/friend_rows.h"

#include <algorithm>

#include "online/service_texts.h"
#include "settings/text_translation.h"

namespace tbx {

std::vector<FriendRow> BuildFriendRows(const std::vector<online::FriendInfo>& friends) {
  std::vector<FriendRow> rows;
  rows.reserve(friends.size());
  for (const online::FriendInfo& info : friends) {
    FriendRow row{info.player, info.name, TranslateText(std::string("Offline")), false};
    if (info.online) {
      // A hosting friend can still take an invitation; a connecting one cannot.
      const bool free = info.state != online::FriendState::Connecting && info.state != online::FriendState::InGame;
      row.status = TranslateText(std::string(free ? "Online" : "In game"));
      // Overrides the status just chosen, so an online friend with another build reads "Version
      // mismatch" even while in a game.
      if (!info.compatible) row.status = TranslateText(std::string("Version mismatch"));
      row.selectable = free && info.compatible;
    }
    rows.push_back(std::move(row));
  }
  // The stable form keeps the friends' list order within both groups.
  std::stable_partition(rows.begin(), rows.end(), [](const FriendRow& row) { return row.selectable; });
  return rows;
}

FriendActivity FriendActivityText(const online::Snapshot& snapshot, const online::FriendInfo& friend_info) {
  FriendActivity activity{online::PresenceText(friend_info), false};
  if (snapshot.room) {
    for (const online::SeatView& seat : snapshot.room->seats) {
      // An empty seat is ignored even if its player field still matches.
      if (seat.player != friend_info.player || seat.state == online::SeatState::Empty) continue;
      // Seated with us, the build is already settled: no mismatch mark.
      activity.text =
          TranslateText(std::string(seat.state == online::SeatState::Reconnecting ? "Connecting" : "In game"));
      return activity;
    }
  }
  // Offline friends are not marked, whatever their compatible flag says.
  activity.version_mismatch = friend_info.online && !friend_info.compatible;
  return activity;
}

}  // namespace tbx

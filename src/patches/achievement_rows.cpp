/*
 * Turns the runtime's achievement table into plain rows, totals them, and converts a row back into
 * a runtime record. The rows are copies, so a later unlock shows only after BuildAchievementRows
 * runs again.
 */
#include "patches/achievement_rows.h"

#include <algorithm>

#include "rex/kernel.h"

namespace tbx {

std::vector<AchievementRow> BuildAchievementRows(const rex::system::AchievementManager& manager) {
  std::vector<AchievementRow> rows;
  for (const rex::system::AchievementInfo& info : manager.ListAchievements()) {
    AchievementRow row;
    row.id = info.id;
    row.name = info.name;
    row.description = info.description;
    row.locked_description = info.unachieved_description;
    row.image_path = info.image_path;
    row.image_id = info.image_id;
    row.gamerscore = info.gamerscore;
    row.flags = info.flags;
    // The unlock state is not taken from the listed record but asked of the manager for each id.
    row.unlocked = manager.IsUnlocked(info.id);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AchievementRow& a, const AchievementRow& b) { return a.id < b.id; });
  return rows;
}

// An empty list gives all zeros. Rows of 10 (unlocked) and 20 (locked) give 1 of 2 and 10 of 30.
AchievementTotals SummarizeAchievements(const std::vector<AchievementRow>& rows) {
  AchievementTotals totals;
  for (const AchievementRow& row : rows) {
    ++totals.total_count;
    totals.total_gamerscore += static_cast<int32_t>(row.gamerscore);
    if (!row.unlocked) continue;
    ++totals.unlocked_count;
    totals.unlocked_gamerscore += static_cast<int32_t>(row.gamerscore);
  }
  return totals;
}

// The unlock state is dropped, as it is not copied into the record.
rex::system::AchievementInfo ToAchievementInfo(const AchievementRow& row) {
  rex::system::AchievementInfo info;
  info.id = row.id;
  info.name = row.name;
  info.description = row.description;
  info.unachieved_description = row.locked_description;
  info.image_path = row.image_path;
  info.image_id = row.image_id;
  info.gamerscore = row.gamerscore;
  info.flags = row.flags;
  return info;
}

}  // namespace tbx

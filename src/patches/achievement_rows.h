// Achievement lists as the port draws them: one row per achievement of the
// runtime's table with its unlock state, and the totals above the list. Shared
// by the in-game overlay and the launcher's Achievements page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rex::system {
class AchievementManager;
struct AchievementInfo;
}  // namespace rex::system

namespace tbx {

struct AchievementRow {
  uint32_t id = 0;
  std::string name;
  std::string description;
  std::string locked_description;  // shown while locked
  std::string image_path;          // carried, not drawn
  uint32_t image_id = 0;
  uint32_t gamerscore = 0;
  uint32_t flags = 0;  // carried, not drawn
  bool unlocked = false;
};

struct AchievementTotals {
  int32_t unlocked_count = 0;
  int32_t total_count = 0;
  int32_t unlocked_gamerscore = 0;
  int32_t total_gamerscore = 0;
};

// One row per listed achievement, sorted by id; equal ids keep the listed order.
std::vector<AchievementRow> BuildAchievementRows(const rex::system::AchievementManager& manager);
AchievementTotals SummarizeAchievements(const std::vector<AchievementRow>& rows);

// The runtime record a row came from (what the icon cache looks pictures up by).
rex::system::AchievementInfo ToAchievementInfo(const AchievementRow& row);

}  // namespace tbx

// The launcher's own look at the achievements: a second runtime on the game
// folder, set up without title code, that loads default.xex only to read the
// achievement table and the player's unlocks, with an icon cache for the
// pictures. Built by the Achievements page, dropped before an install or the
// title's start so that one runtime alone holds the game folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "patches/achievement_rows.h"
#include "qvx/settings_rows.h"

namespace rex {
class Runtime;
namespace ui {
class AchievementIconCache;
class ImmediateDrawer;
class ImmediateTexture;
}  // namespace ui
}  // namespace rex

namespace tbx {

// The title's language number (`user_language`) for a `tbx_language` code:
// 9 for "pt-BR", 5 for "es-MX" and "es-ES", 1 for anything else.
int32_t AchievementLanguageNumber(const std::string& language_code);
// The progress bar's fill: unlocked / total, 0 without achievements.
float AchievementProgress(const AchievementTotals& totals);
// The card of a row: a locked row shows its locked description when it has one.
qvx::AchievementEntry MakeAchievementEntry(const AchievementRow& row, ImTextureID icon);

class LauncherAchievements {
 public:
  LauncherAchievements(const std::filesystem::path& game_folder, const std::filesystem::path& user_data_folder,
                       int32_t language, rex::ui::ImmediateDrawer* drawer);
  ~LauncherAchievements();
  LauncherAchievements(const LauncherAchievements&) = delete;
  LauncherAchievements& operator=(const LauncherAchievements&) = delete;

  const std::vector<AchievementRow>& rows() const { return rows_; }
  int32_t language() const { return language_; }
  bool ok() const { return ok_; }
  rex::Runtime* runtime() const { return runtime_.get(); }
  // The row's picture, or null (no cache, no drawer or no picture).
  rex::ui::ImmediateTexture* Icon(const AchievementRow& row);

 private:
  std::unique_ptr<rex::Runtime> runtime_;
  std::vector<AchievementRow> rows_;
  int32_t language_ = 1;
  bool ok_ = false;
  std::unique_ptr<rex::ui::AchievementIconCache> icons_;  // kept with the runtime
};

}  // namespace tbx

/*
 * Starts a rex runtime over the game and user data folders to read the title's achievements and
 * their icons for the launcher. The constructor does the work in a fixed order: language flag,
 * runtime setup, default.xex, then the rows and the icon cache. A failed setup or load logs a
 * warning and returns early with no icon cache, and Icon then gives null.
 */
#include "launcher_achievements.h"

#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/logging.h"
#include "rex/runtime.h"
#include "rex/ui/achievement_icon_cache.h"

namespace tbx {

namespace {

rex::LogCategoryId CoreCategory() {
  static const rex::LogCategoryId id = rex::RegisterLogCategory("core");
  return id;
}

}  // namespace

// The match is exact and case-sensitive: "pt-BR" gives 9, but "pt-br" or an empty code falls
// through to 1.
int32_t AchievementLanguageNumber(const std::string& language_code) {
  if (language_code == "pt-BR") return 9;
  if (language_code == "es-MX" || language_code == "es-ES") return 5;
  return 1;
}

// For example, 12 unlocked of 48 gives 0.25. A total below 1 gives 0 rather than a division by
// zero.
float AchievementProgress(const AchievementTotals& totals) {
  if (totals.total_count < 1) return 0.0f;
  return static_cast<float>(totals.unlocked_count) / static_cast<float>(totals.total_count);
}

LauncherAchievements::LauncherAchievements(const std::filesystem::path& game_folder,
                                           const std::filesystem::path& user_data_folder, int32_t language,
                                           rex::ui::ImmediateDrawer* drawer)
    : language_(language) {
  auto runtime = std::make_unique<rex::Runtime>(std::filesystem::absolute(game_folder),
                                                std::filesystem::absolute(user_data_folder), std::filesystem::path(),
                                                std::filesystem::path(), std::filesystem::path());
  // Process-wide; the title's own start sets it again from the launcher's language.
  rex::cvar::SetFlagByName("user_language", std::to_string(language));
  rex::RuntimeConfig config;
  config.kernel_init = rex::kernel::InitializeKernel;
  // No image: nothing of the title can run in this runtime.
  if (rex::StatusFailed(runtime->Setup(std::move(config)))) {
    REX_LOG(CoreCategory(), warn, "Launcher achievements: runtime setup failed");
    return;
  }
  if (rex::StatusFailed(runtime->LoadXexImage("game:\\default.xex"))) {
    REX_LOG(CoreCategory(), warn, "Launcher achievements: default.xex could not be loaded");
    return;
  }
  rows_ = BuildAchievementRows(*runtime->kernel_state()->achievement_manager());
  // The cache gets a raw pointer to the runtime. Moving the unique_ptr into runtime_ afterwards
  // keeps that address valid.
  icons_ = std::make_unique<rex::ui::AchievementIconCache>(drawer, runtime.get());
  runtime_ = std::move(runtime);
  ok_ = !rows_.empty();
}

LauncherAchievements::~LauncherAchievements() {
  // The icon cache goes first because it was built on a pointer to the runtime.
  icons_.reset();
  runtime_.reset();
}

rex::ui::ImmediateTexture* LauncherAchievements::Icon(const AchievementRow& row) {
  return icons_ ? icons_->GetIcon(ToAchievementInfo(row)) : nullptr;
}

}  // namespace tbx

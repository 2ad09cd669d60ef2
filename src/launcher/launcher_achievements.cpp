/*
 * Reads the game's achievements by loading default.xex into a runtime of the launcher's own, and
 * draws them as a page. The page builds this reader the first time it is drawn with a ready game,
 * keeps it between frames and rebuilds it when the language number changes. A failed read is not
 * repeated until DropLauncherAchievements clears both the reader and the attempt flag. The start
 * sequence calls that too, so the runtime is gone before the game starts.
 */
#include "launcher/launcher_achievements.h"

#include <imgui.h>

#include <cfloat>
#include <exception>

#include "launcher/launcher_dialog.h"
#include "qvx/launcher_frame.h"
#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/logging.h"
#include "rex/runtime.h"
#include "rex/ui/achievement_icon_cache.h"
#include "settings/text_translation.h"
#include "platform/core_log.h"

namespace tbx {

namespace {}  // namespace

// Codes not listed, "en-US" among them, give 1. Both Spanish codes give 5, so switching between
// them does not make the page rebuild its reader.
int32_t AchievementLanguageNumber(const std::string& language_code) {
  if (language_code == "pt-BR") return 9;
  if (language_code == "es-MX" || language_code == "es-ES") return 5;
  return 1;
}

// An empty list gives 0 instead of dividing by zero; 12 of 48 unlocked gives 0.25.
float AchievementProgress(const AchievementTotals& totals) {
  if (totals.total_count < 1) return 0.0f;
  return static_cast<float>(totals.unlocked_count) / static_cast<float>(totals.total_count);
}

// A locked achievement shows its locked description, or the normal one when that is empty.
qvx::AchievementEntry MakeAchievementEntry(const AchievementRow& row, ImTextureID icon) {
  qvx::AchievementEntry entry;
  entry.icon = icon;
  entry.name = row.name;
  entry.description = !row.unlocked && !row.locked_description.empty() ? row.locked_description : row.description;
  entry.gamerscore = static_cast<int32_t>(row.gamerscore);
  entry.unlocked = row.unlocked;
  return entry;
}

// The runtime stays in a local pointer until everything has worked. An early return destroys it
// and leaves rows_ empty and icons_ null.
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
    REX_LOG(CoreLogCategory(), warn, "Launcher achievements: runtime setup failed");
    return;
  }
  if (rex::StatusFailed(runtime->LoadXexImage("game:\\default.xex"))) {
    REX_LOG(CoreLogCategory(), warn, "Launcher achievements: default.xex could not be loaded");
    return;
  }
  rows_ = BuildAchievementRows(*runtime->kernel_state()->achievement_manager());
  // The cache keeps working after the move below, since moving the unique_ptr does not move the
  // runtime it points to.
  icons_ = std::make_unique<rex::ui::AchievementIconCache>(drawer, runtime.get());
  runtime_ = std::move(runtime);
  // A game that loads but yields no rows counts as unreadable too.
  ok_ = !rows_.empty();
}

// The icon cache was given a raw pointer to the runtime, so it has to go first.
LauncherAchievements::~LauncherAchievements() {
  icons_.reset();
  runtime_.reset();
}

rex::ui::ImmediateTexture* LauncherAchievements::Icon(const AchievementRow& row) {
  return icons_ ? icons_->GetIcon(ToAchievementInfo(row)) : nullptr;
}

namespace {

constexpr const char* kUnreadable = "The achievements could not be read from the game files.";
const ImVec4 kGamerscoreColor(0.949f, 0.765f, 0.094f, 1.0f);

}  // namespace

// Draws nothing but a hint while an install is running or the game is not ready, so the game
// folder is not read while it may be changing.
void LauncherDialog::DrawAchievementsPage(qvx::Ui& ui) {
  if (install_running() || game_files_status_ != GameFilesStatus::kReady) {
    ui.Paragraph("Install the game to see its achievements.");
    return;
  }
  const int32_t language = AchievementLanguageNumber(settings_->Get("tbx_language", "en-US"));
  // Dropping also clears the attempt flag, so the rebuild in the new language follows in this same
  // frame.
  if (achievements_ && achievements_->language() != language) DropLauncherAchievements();
  if (!achievements_) {
    if (achievements_read_attempted_) {
      ui.Paragraph(kUnreadable);
      return;
    }
    // Set before the build, so that one that throws counts as tried; otherwise the image would be
    // loaded again in every frame.
    achievements_read_attempted_ = true;
    // Drawn inside the frame: a build that throws ends as a failed read, not a torn frame.
    try {
      achievements_ = std::make_unique<LauncherAchievements>(paths_.game_folder, paths_.user_data_folder, language,
                                                             paths_.immediate_drawer);
    } catch (const std::exception& error) {
      REX_LOG(CoreLogCategory(), warn, "Launcher achievements: {}", error.what());
      achievements_.reset();
    }
    if (!achievements_) {
      ui.Paragraph(kUnreadable);
      return;
    }
  }
  // A reader without rows is kept, so this answer repeats without another load.
  if (!achievements_->ok()) {
    ui.Paragraph(kUnreadable);
    return;
  }

  const std::vector<AchievementRow>& rows = achievements_->rows();
  const AchievementTotals totals = SummarizeAchievements(rows);
  qvx::PushFontAtSize(ui.Fonts().semibold, ImGui::GetFontSize());
  // The translated text serves as the format string, so a translation has to keep both %d, with
  // the unlocked count first.
  ImGui::Text(TranslateText("%d / %d unlocked"), totals.unlocked_count, totals.total_count);
  ImGui::SameLine();
  ImGui::TextColored(kGamerscoreColor, "%dG / %dG", totals.unlocked_gamerscore, totals.total_gamerscore);
  qvx::PopFontAtSize();

  // ImGui fills progress bars with the PlotHistogram colour. The width of -FLT_MIN stretches the
  // bar to the right edge, and the empty label suppresses the default percentage.
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, kGamerscoreColor);
  ImGui::ProgressBar(AchievementProgress(totals), ImVec2(-FLT_MIN, 6.0f * ui.scale()), "");
  ImGui::PopStyleColor();
  ui.Spacing(8);

  std::vector<qvx::AchievementEntry> entries;
  entries.reserve(rows.size());
  for (const AchievementRow& row : rows) {
    rex::ui::ImmediateTexture* icon = achievements_->Icon(row);
    entries.push_back(MakeAchievementEntry(row, icon ? icon->texture_id() : ImTextureID{}));
  }
  ui.AchievementList(entries, 1);
}

// Both are reset together: with the flag left set, the next draw would report a failed read
// instead of trying again.
void LauncherDialog::DropLauncherAchievements() {
  achievements_.reset();
  achievements_read_attempted_ = false;
}

}  // namespace tbx

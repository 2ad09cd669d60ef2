/*
 * Checks how achievement rows are built from the title's achievement table, summed into totals and
 * offered to the launcher. A test puts a table behind the process-wide achievement source, starts
 * a runtime on a fake game folder and reads back the sorted rows. The totals and language checks
 * need neither runtime nor source. Since the source and the user_language setting are global, the
 * fixture puts both back after each test.
 */
#include "patches/achievement_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_title.h"
#include "launcher/launcher_achievements.h"
#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/runtime.h"
#include "rex/ui/immediate_drawer.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/temp_folder.h"

namespace {

// The name is moved into the record first, so the description has to be built from a.name; the
// parameter is already moved from. Id 10 gives image_id 110 and path "img/10".
rex::system::AchievementInfo Info(uint32_t id, std::string name, uint32_t gamerscore, std::string locked = "") {
  rex::system::AchievementInfo a;
  a.id = id;
  a.name = std::move(name);
  a.description = "does " + a.name;
  a.unachieved_description = std::move(locked);
  a.image_path = "img/" + std::to_string(id);
  a.image_id = 100 + id;
  a.gamerscore = gamerscore;
  a.flags = 7;
  return a;
}

class AchievementSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { language_before_ = rex::cvar::GetFlagByName("user_language"); }
  // The launcher test changes user_language, so the value saved in SetUp is written back here to
  // keep later tests independent of it.
  void TearDown() override {
    rex::system::SetAchievementSource({});
    rex::cvar::SetFlagByName("user_language", language_before_);
  }
  void Source(rex::system::AchievementTable table) {
    // The lambda holds its own copy of the table, so the source stays valid after the caller's
    // local is gone. Other title ids get an empty table.
    rex::system::SetAchievementSource([table](uint32_t title_id) {
      return title_id == fake_title::kTitleId ? table : rex::system::AchievementTable{};
    });
  }
  tbx::test::TempFolder dir_;
  std::string language_before_;
};

TEST_F(AchievementSourceTest, RowsAreSortedByIdKeepingTheListedOrderOfEqualIds) {
  rex::system::AchievementTable table;
  // Listed as 30, 10, 20, 10, the rows must come out as A1, A2, B, C: the two tens keep their
  // listed order, which an unstable sort could swap.
  table.achievements = {Info(30, "C", 10), Info(10, "A1", 20, "hidden"), Info(20, "B", 30), Info(10, "A2", 40)};
  table.unlocked = {20, 10};
  Source(table);
  fake_title::WriteGameFolder(dir_.path() / "game");
  auto runtime = fake_title::StartRuntime(dir_.path() / "game", dir_.path() / "user");
  ASSERT_TRUE(runtime);
  const auto rows = tbx::BuildAchievementRows(*runtime->kernel_state()->achievement_manager());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "A1");
  EXPECT_EQ(rows[1].name, "A2");
  EXPECT_EQ(rows[2].name, "B");
  EXPECT_EQ(rows[3].name, "C");
  // Unlocking goes by id, so the single 10 in the unlocked list marks both A1 and A2.
  EXPECT_TRUE(rows[0].unlocked && rows[1].unlocked && rows[2].unlocked);
  EXPECT_FALSE(rows[3].unlocked);
  EXPECT_EQ(rows[0].locked_description, "hidden");
  EXPECT_EQ(rows[0].description, "does A1");
  EXPECT_EQ(rows[0].image_path, "img/10");
  EXPECT_EQ(rows[0].image_id, 110u);
  EXPECT_EQ(rows[0].gamerscore, 20u);
  EXPECT_EQ(rows[0].flags, 7u);
  // The record an icon is looked up by comes back whole.
  const rex::system::AchievementInfo back = tbx::ToAchievementInfo(rows[0]);
  EXPECT_EQ(back.image_id, 110u);
  EXPECT_EQ(back.unachieved_description, "hidden");
}

// Three of 30 unlocked, worth 40 of 1000.
std::vector<tbx::AchievementRow> ThreeOfThirty() {
  std::vector<tbx::AchievementRow> rows(30);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].id = static_cast<uint32_t>(i + 1);
    rows[i].name = "Achievement " + std::to_string(i + 1);
    // Rows 0 to 2 give 10 + 10 + 20 = 40, rows 3 to 5 give 3 * 40 = 120 and the other 24 give 24 *
    // 35 = 840, which makes 1000.
    rows[i].gamerscore = i < 3 ? (i == 2 ? 20 : 10) : (i < 6 ? 40 : 35);
    rows[i].unlocked = i < 3;
  }
  return rows;
}

TEST(AchievementTotalsTest, CountsAndGamerscoreOverAllAndUnlockedRows) {
  const tbx::AchievementTotals none = tbx::SummarizeAchievements({});
  EXPECT_EQ(none.total_count + none.unlocked_count + none.total_gamerscore + none.unlocked_gamerscore, 0);
  const tbx::AchievementTotals t = tbx::SummarizeAchievements(ThreeOfThirty());
  EXPECT_EQ(t.total_count, 30);
  EXPECT_EQ(t.unlocked_count, 3);
  EXPECT_EQ(t.total_gamerscore, 1000);
  EXPECT_EQ(t.unlocked_gamerscore, 40);
  // Progress goes by count, 3 / 30 = 0.1; by gamerscore it would be 40 / 1000 = 0.04. With no rows
  // it is 0 and not a division by zero.
  EXPECT_FLOAT_EQ(tbx::AchievementProgress(t), 0.1f);
  EXPECT_EQ(tbx::AchievementProgress(none), 0.0f);
}

TEST(AchievementLanguageTest, TheTitlesLanguageNumbers) {
  // Codes match exactly: a lower-case region, a leading space or a missing region falls back to 1,
  // as does an unlisted language.
  struct Case {
    const char* code;
    int number;
  } cases[] = {{"pt-BR", 9}, {"es-MX", 5}, {"es-ES", 5},  {"en-US", 1}, {"fr-FR", 1},
               {"", 1},      {"pt-br", 1}, {" pt-BR", 1}, {"es", 1}};
  for (const Case& c : cases) EXPECT_EQ(tbx::AchievementLanguageNumber(c.code), c.number) << c.code;
}

TEST_F(AchievementSourceTest, LauncherAchievementsReadTheTableThroughASecondRuntime) {
  rex::system::AchievementTable table;
  table.achievements = {Info(2, "Two", 50), Info(1, "One", 25)};
  table.unlocked = {2};
  Source(table);
  fake_title::WriteGameFolder(dir_.path() / "game");
  rex::ui::ImmediateDrawer drawer;
  tbx::LauncherAchievements achievements(dir_.path() / "game", dir_.path() / "user", 9, &drawer);
  EXPECT_TRUE(achievements.ok());
  EXPECT_EQ(achievements.language(), 9);
  EXPECT_EQ(rex::cvar::GetFlagByName("user_language"), "9");
  ASSERT_EQ(achievements.rows().size(), 2u);
  EXPECT_EQ(achievements.rows()[0].name, "One");
  EXPECT_TRUE(achievements.rows()[1].unlocked);
  ASSERT_NE(achievements.runtime(), nullptr);
  EXPECT_TRUE(achievements.runtime()->game_data_root().is_absolute());
  EXPECT_EQ(achievements.runtime()->kernel_state()->title_id(), fake_title::kTitleId);
  // No title code: nothing to launch.
  EXPECT_EQ(achievements.runtime()->PrepareModuleLaunch(), nullptr);
  EXPECT_EQ(achievements.Icon(achievements.rows()[0]), nullptr);  // the table has no pictures
}

TEST_F(AchievementSourceTest, MissingXexOrAnEmptyTableIsNotOk) {
  tbx::test::CapturedLog log;
  {
    // The inner scope destroys this object before the second one is built. With no game folder
    // there is no runtime at all, whereas the empty table below leaves a loaded runtime and still
    // reports not ok.
    tbx::LauncherAchievements missing(dir_.path() / "nothing_here", dir_.path() / "user", 1, nullptr);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.runtime(), nullptr);
    EXPECT_TRUE(missing.rows().empty());
  }
  EXPECT_EQ(log.Texts(spdlog::level::warn),
            std::vector<std::string>{"Launcher achievements: default.xex could not be loaded"});

  fake_title::WriteGameFolder(dir_.path() / "game");
  Source({});
  tbx::LauncherAchievements empty(dir_.path() / "game", dir_.path() / "user", 1, nullptr);
  EXPECT_FALSE(empty.ok());
  EXPECT_NE(empty.runtime(), nullptr);  // loaded; the table is empty
  // The count is still the one warning from the missing folder, so an empty table is not logged as
  // a warning.
  EXPECT_EQ(log.Texts(spdlog::level::warn).size(), 1u);
}

}  // namespace

// The Achievements page: when it reads the achievements through the launcher's
// second runtime, the summary line and bar, the language it reads them in, and
// a failed read that waits for an install or a language change.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_title.h"
#include "launcher/launcher_achievements.h"
#include "qvx/file_helpers.h"
#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/runtime.h"
#include "rex/ui/immediate_drawer.h"
#include "tests/fixtures/png_writer.h"
#include "tests/fixtures/captured_log.h"
#include "tests/src/launcher/launcher_page_probe.h"

namespace tbx::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallParagraph = "Install the game to see its achievements.";
constexpr const char* kUnreadable = "The achievements could not be read from the game files.";
const ImVec4 kAccent(0.949f, 0.765f, 0.094f, 1.0f);

// Three of 30 unlocked, worth 40 of 1000 gamerscore.
rex::system::AchievementTable ThreeOfThirty() {
  rex::system::AchievementTable table;
  for (uint32_t id = 1; id <= 30; ++id) {
    rex::system::AchievementInfo a;
    a.id = id;
    a.name = "Achievement " + std::to_string(id);
    a.description = "Do thing " + std::to_string(id);
    // The scores make both totals come out: ids 1 and 2 give 10 each and id 3 gives 20, so 40 is
    // unlocked. Ids 4 to 6 add 120 and the 24 others add 840, which makes 1000.
    a.gamerscore = id <= 3 ? (id == 3 ? 20 : 10) : (id <= 6 ? 40 : 35);
    table.achievements.push_back(a);
  }
  table.unlocked = {1, 2, 3};
  return table;
}

// Replaces the achievement source and the file dialogs with lambdas that read table_ and image_
// when they are called. A test can therefore change table_ between reads, and reads_ tells how
// often the launcher asked.
class AchievementsPageTest : public LauncherPageTest {
 protected:
  void SetUp() override {
    LauncherPageTest::SetUp();
    language_before_ = rex::cvar::GetFlagByName("user_language");
    table_ = ThreeOfThirty();
    rex::system::SetAchievementSource([this](uint32_t title_id) {
      ++reads_;
      // A title other than the test's gets an empty table, so a wrong title id would show up as a
      // failed read.
      return title_id == fake_title::kTitleId ? table_ : rex::system::AchievementTable{};
    });
    // The first callback, which picks a file to open, answers with image_ without showing a
    // dialog. It reads the field when called, so assigning image_ afterwards is fine.
    previous_dialogs_ = qvx::SetFileDialogProvider(
        {[this](const std::string&, const std::vector<qvx::FileFilter>&) { return image_.string(); }, {}, {}});
    image_ = dir_ / "disc.iso";
  }
  void TearDown() override {
    // The launcher's tear-down comes first, while the source and the dialogs are still in place.
    // The lambdas hold this fixture's address, so they must be removed before the fixture is
    // destroyed.
    LauncherPageTest::TearDown();
    qvx::SetFileDialogProvider(previous_dialogs_);
    rex::system::SetAchievementSource({});
    rex::cvar::SetFlagByName("user_language", language_before_);
  }
  void OpenOnAchievements() {
    Open();
    Frame();
    ShowPage("Achievements");
  }
  // Installs the test's game from its disc image, drawing frames until the result is collected.
  void Install(std::uint64_t padding, const std::function<void()>& while_running = {}) {
    ASSERT_TRUE(TestGameImage(padding).Write(image_));
    launcher_->BrowseAndInstall();
    // The bound keeps a stuck install from hanging the test: 5000 passes with a sleep of at least
    // 1 ms give it five seconds or more, and the check after the loop reports an install that is
    // still running.
    for (int i = 0; i < 5000 && (launcher_->file_picker_open() || launcher_->install_running()); ++i) {
      if (while_running) while_running();
      Frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(launcher_->install_running());
    Frame();
    ASSERT_EQ(launcher_->game_files_status(), GameFilesStatus::kReady);
    Frame();
  }

  rex::system::AchievementTable table_;
  int reads_ = 0;
  fs::path image_;
  qvx::FileDialogProvider previous_dialogs_;
  std::string language_before_;
};

TEST_F(AchievementsPageTest, UntilTheGameIsInstalledOnlyTheInstallParagraphShowsAndNoRuntimeIsBuilt) {
  // Remembers the kernel state from before the page was opened. Setting up a runtime would change
  // this pointer, so comparing it later shows whether one was built.
  rex::system::KernelState* const kernel_before = rex::system::kernel_state();
  OpenOnAchievements();
  ASSERT_EQ(launcher_->game_files_status(), GameFilesStatus::kMissing);
  Frames(5);
  const auto only_the_paragraph = [this, kernel_before] {
    const std::string text = ShownText();
    EXPECT_NE(text.find(kInstallParagraph), std::string::npos);
    EXPECT_EQ(text.find(kUnreadable), std::string::npos);
    EXPECT_EQ(text.find("unlocked"), std::string::npos);
    EXPECT_EQ(launcher_->launcher_achievements(), nullptr);
    EXPECT_EQ(rex::system::kernel_state(), kernel_before);  // no runtime was set up
    EXPECT_EQ(reads_, 0);
  };
  only_the_paragraph();

  // Large enough that the copy spans frames: the page waits for it too.
  bool saw_running = false;
  // The padding is 32 MiB, or 33,554,432 bytes. The callback checks the page on its first call and
  // then returns at once, so the checks do not slow down the rest of the copy.
  Install(32u * 1048576u, [&] {
    if (saw_running) return;
    saw_running = true;
    only_the_paragraph();
  });
  // Without this the test could pass with the checks during the install having never run.
  EXPECT_TRUE(saw_running);
  EXPECT_EQ(reads_, 1);
  ASSERT_NE(launcher_->launcher_achievements(), nullptr);
  EXPECT_TRUE(launcher_->launcher_achievements()->ok());
  EXPECT_NE(ShownText().find("3 / 30 unlocked"), std::string::npos);
}

TEST_F(AchievementsPageTest, SummaryLineAndBarShowThreeOfThirtyAndFortyOfAThousand) {
  WriteReadyGame(game());
  OpenOnAchievements();
  const std::string text = ShownText();
  EXPECT_NE(text.find("3 / 30 unlocked"), std::string::npos) << text;
  EXPECT_NE(text.find("40G / 1000G"), std::string::npos) << text;
  EXPECT_EQ(text.find(kInstallParagraph), std::string::npos);
  ASSERT_NE(launcher_->launcher_achievements(), nullptr);
  const LauncherAchievements& achievements = *launcher_->launcher_achievements();
  EXPECT_EQ(achievements.rows().size(), 30u);
  EXPECT_EQ(achievements.language(), 1);
  // Absolute roots on the game and user data folders; no title code.
  ASSERT_NE(achievements.runtime(), nullptr);
  EXPECT_EQ(achievements.runtime()->game_data_root(), fs::absolute(game()));
  EXPECT_EQ(achievements.runtime()->user_data_root(), fs::absolute(dir_ / "user_data"));
  EXPECT_EQ(achievements.runtime()->PrepareModuleLaunch(), nullptr);

  // The bar: the page's topmost frame-coloured shape (the cards lie below it), 6 pixels high, one tenth filled with the
  // accent.
  ImGuiWindow* body = PageBody();
  ASSERT_NE(body, nullptr);
  // The bar has no widget to look up, so it is found in the draw list by vertex colour. Both
  // colours are packed the way ImGui stores them in a vertex, which allows an exact comparison.
  const ImU32 frame = ImGui::ColorConvertFloat4ToU32(launcher_->launcher().palette().frame);
  const ImU32 accent = ImGui::ColorConvertFloat4ToU32(kAccent);
  const ImVector<ImDrawVert>& vertices = body->DrawList->VtxBuffer;
  float top = FLT_MAX;
  for (const ImDrawVert& v : vertices) {
    if (v.col == frame) top = std::min(top, v.pos.y);
  }
  // Fails here if nothing on the page has the frame colour; the measurements below would otherwise
  // be meaningless.
  ASSERT_LT(top, FLT_MAX);
  float frame_left = FLT_MAX, frame_right = -FLT_MAX, bottom = -FLT_MAX;
  float fill_left = FLT_MAX, fill_right = -FLT_MAX;
  bool accent_above = false;
  for (const ImDrawVert& v : vertices) {
    // The band covers the 6 pixel bar with a pixel to spare on either side, so cards further down
    // with the same colour do not widen the measured frame.
    const bool in_band = v.pos.y >= top - 1 && v.pos.y <= top + 7;
    if (v.col == frame && in_band) {
      frame_left = std::min(frame_left, v.pos.x);
      frame_right = std::max(frame_right, v.pos.x);
      bottom = std::max(bottom, v.pos.y);
    }
    if (v.col == accent && in_band) {
      fill_left = std::min(fill_left, v.pos.x);
      fill_right = std::max(fill_right, v.pos.x);
    }
    if (v.col == accent && v.pos.y < top - 1) accent_above = true;  // the gamerscore text
  }
  EXPECT_NEAR(bottom - top, 6.0f, 1.0f);
  EXPECT_GT(frame_right - frame_left, 0.8f * body->InnerRect.GetWidth());
  EXPECT_NEAR(fill_left, frame_left, 1.5f);
  // Three of 30 is 0.1. With the tolerance the range is 0.08 to 0.12, so a bar filled by
  // gamerscore, 40 of 1000 or 0.04, would fail.
  EXPECT_NEAR((fill_right - frame_left) / (frame_right - frame_left), 0.1f, 0.02f);
  EXPECT_TRUE(accent_above);

  // Read once: later frames only draw.
  Frames(20);
  EXPECT_EQ(reads_, 1);
  // The same address as before the extra frames: the object was kept, not rebuilt.
  EXPECT_EQ(launcher_->launcher_achievements(), &achievements);
}

TEST_F(AchievementsPageTest, TheLanguageNumberFollowsTheLauncherLanguageAndAChangeRebuilds) {
  WriteReadyGame(game());
  OpenOnAchievements();
  ASSERT_NE(launcher_->launcher_achievements(), nullptr);
  EXPECT_EQ(launcher_->launcher_achievements()->language(), 1);
  EXPECT_EQ(reads_, 1);
  // The reads add up from the one made on opening. pt-BR moves 1 to 9 and es-ES moves 9 to 5,
  // giving 3; es-MX is 5 again and reads nothing. fr-FR goes to 1, giving 4, en-US stays at 1, and
  // pt-BR ends at 5.
  const struct {
    const char* code;
    int32_t number;
    int reads;  // a code with the same number reads nothing again
  } steps[] = {{"pt-BR", 9, 2}, {"es-ES", 5, 3}, {"es-MX", 5, 3}, {"fr-FR", 1, 4}, {"en-US", 1, 4}, {"pt-BR", 9, 5}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.code);
    settings_.Set("tbx_language", step.code);
    Frames(3);
    ASSERT_NE(launcher_->launcher_achievements(), nullptr);
    EXPECT_EQ(launcher_->launcher_achievements()->language(), step.number);
    EXPECT_TRUE(launcher_->launcher_achievements()->ok());
    EXPECT_EQ(rex::cvar::GetFlagByName("user_language"), std::to_string(step.number));
    EXPECT_EQ(reads_, step.reads);
  }
}

TEST_F(AchievementsPageTest, PortugueseChosenOnTheGameplayPageIsReadInLanguageNine) {
  WriteReadyGame(game());
  OpenOnAchievements();
  ASSERT_NE(launcher_->launcher_achievements(), nullptr);
  // Starts from language 1, so the 9 found at the end must come from the choice made on the other
  // page.
  ASSERT_EQ(launcher_->launcher_achievements()->language(), 1);
  ShowPage("Gameplay");
  ASSERT_TRUE(ClickWidget({"tbx_language", "##combo"}));
  ASSERT_TRUE(ClickPopupWidget({"Portugu\u00EAs (Brasil)"}));
  ASSERT_EQ(settings_.Get("tbx_language", ""), "pt-BR");
  EXPECT_EQ(reads_, 1);  // nothing is read while the page is not drawn
  ShowPage("Achievements");
  ASSERT_NE(launcher_->launcher_achievements(), nullptr);
  EXPECT_EQ(launcher_->launcher_achievements()->language(), 9);
  EXPECT_EQ(rex::cvar::GetFlagByName("user_language"), "9");
  EXPECT_EQ(reads_, 2);
}

TEST_F(AchievementsPageTest, AFailedReadStaysFailedUntilTheLanguageChangesOrTheGameIsInstalledAgain) {
  // An empty table still yields an object, but its ok() is false. That differs from a build that
  // throws, which leaves no object at all.
  table_ = {};  // the title lists no achievements
  WriteReadyGame(game());
  OpenOnAchievements();
  EXPECT_NE(ShownText().find(kUnreadable), std::string::npos);
  ASSERT_NE(launcher_->launcher_achievements(), nullptr);
  EXPECT_FALSE(launcher_->launcher_achievements()->ok());
  // Good data is available from here on, so the unchanged read count shows that the page remembers
  // the failure and does not retry on later frames.
  table_ = ThreeOfThirty();
  Frames(20);
  EXPECT_EQ(reads_, 1);
  EXPECT_NE(ShownText().find(kUnreadable), std::string::npos);

  // A language change reads again.
  table_ = {};
  // The table was emptied again first, so this read fails as well. es-MX changes the language
  // number to 5, yet the page's own message is still found in its English wording.
  settings_.Set("tbx_language", "es-MX");
  Frames(3);
  EXPECT_EQ(reads_, 2);
  EXPECT_NE(ShownText().find(kUnreadable), std::string::npos);
  table_ = ThreeOfThirty();
  Frames(5);
  EXPECT_EQ(reads_, 2);

  // So does an install: the object goes before the install starts.
  Install(0);
  EXPECT_EQ(reads_, 3);
  ASSERT_NE(launcher_->launcher_achievements(), nullptr);
  EXPECT_TRUE(launcher_->launcher_achievements()->ok());
  // The read after the install uses the language set earlier, es-MX, not the one the page was
  // opened with.
  EXPECT_EQ(launcher_->launcher_achievements()->language(), 5);
  const std::string text = ShownText();
  EXPECT_NE(text.find("3 / 30 unlocked"), std::string::npos);
  EXPECT_EQ(text.find(kUnreadable), std::string::npos);
}

TEST_F(AchievementsPageTest, ABuildThatThrowsEndsAsAFailedReadUntilAnInstall) {
  CapturedLog log;
  WriteReadyGame(game());
  LauncherPaths paths = DefaultPaths();
  paths.user_data_folder.clear();  // cannot be made absolute: the reader's constructor throws
  OpenWith(paths);
  Frame();
  ShowPage("Achievements");
  EXPECT_NE(ShownText().find(kUnreadable), std::string::npos);
  EXPECT_EQ(launcher_->launcher_achievements(), nullptr);
  Frames(10);
  std::vector<std::string> warnings = log.Texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);  // tried once
  EXPECT_EQ(warnings[0].rfind("Launcher achievements: ", 0), 0u) << warnings[0];
  // Without an object there is no language to compare: the attempt stands.
  settings_.Set("tbx_language", "pt-BR");
  // The page redraws its message in Portuguese, but the warning count stays at one, so the new
  // language caused no second attempt.
  Frames(3);
  EXPECT_EQ(log.Texts(spdlog::level::warn).size(), 1u);
  EXPECT_NE(ShownText().find("N\u00E3o foi poss\u00EDvel ler as conquistas dos arquivos do jogo."), std::string::npos);
  // An install clears it: the page tries again afterwards.
  Install(0);
  // The user data folder is still empty, so the attempt after the install throws too. The second
  // warning is the proof that it was made.
  warnings = log.Texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].rfind("Launcher achievements: ", 0), 0u) << warnings[1];
}

TEST_F(AchievementsPageTest, TheSecondRuntimeIsGoneBeforeTheTitleStarts) {
  WriteReadyGame(game());
  bool alone = false;
  LauncherCallbacks callbacks = Callbacks();
  LauncherDialog* dialog = nullptr;
  // Takes the place of the default callback, so it has to count the start itself. It captures the
  // dialog variable by reference because the dialog does not exist yet; the variable is filled
  // below, before a click can start the game.
  callbacks.start_game = [&] {
    alone = dialog->launcher_achievements() == nullptr && rex::system::kernel_state() == nullptr;
    ++starts_;
  };
  launcher_ = dialog = new LauncherDialog(drawer_.get(), DefaultPaths(), settings_, callbacks);
  Frame();
  ShowPage("Achievements");
  ASSERT_NE(launcher_->launcher_achievements(), nullptr);
  // Before PLAY the process-wide kernel state is the one of the achievements runtime, so finding
  // it null in the callback means that runtime was really taken down.
  ASSERT_EQ(rex::system::kernel_state(), launcher_->launcher_achievements()->runtime()->kernel_state());
  Click(PlayButton());
  ASSERT_TRUE(launcher_->starting());
  // The click just puts the launcher into its starting state; the callback runs during the frames
  // that follow.
  Frames(40);
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(alone);
}

TEST_F(AchievementsPageTest, ACardShowsItsPictureFromTheIconCache) {
  // Four pixels of four bytes make the 16 bytes. The first row gets a valid picture, the second
  // one that cannot be decoded, and the third has no picture assigned, so the three Icon calls
  // below cover a hit and two kinds of miss.
  table_.images[101] = EncodePng(2, 2, std::vector<uint8_t>(16, 200));
  table_.images[102] = {1, 2, 3};  // does not decode
  table_.achievements[0].image_id = 101;
  table_.achievements[1].image_id = 102;
  WriteReadyGame(game());
  rex::ui::ImmediateDrawer immediate;
  LauncherPaths paths = DefaultPaths();
  paths.immediate_drawer = &immediate;
  OpenWith(paths);
  Frame();
  ShowPage("Achievements");
  ASSERT_NE(launcher_->launcher_achievements(), nullptr);
  LauncherAchievements& achievements = *launcher_->launcher_achievements();
  rex::ui::ImmediateTexture* icon = achievements.Icon(achievements.rows()[0]);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(achievements.Icon(achievements.rows()[1]), nullptr);
  EXPECT_EQ(achievements.Icon(achievements.rows()[2]), nullptr);
  // Drawn once, on the first card; the other cards have none.
  ImGuiWindow* body = PageBody();
  ASSERT_NE(body, nullptr);
  // Text and plain shapes are drawn with the font texture, so a command with another texture is a
  // picture. Commands without elements draw nothing and are skipped.
  const ImTextureID font = ImGui::GetIO().Fonts->TexID;
  std::vector<ImTextureID> pictures;
  for (const ImDrawCmd& command : body->DrawList->CmdBuffer) {
    if (command.ElemCount > 0 && command.TextureId != font) pictures.push_back(command.TextureId);
  }
  EXPECT_EQ(pictures, std::vector<ImTextureID>{icon->texture_id()});
  // The object goes before the drawer it was given.
  delete launcher_;
  // Leaves no dangling pointer behind for the tear-down.
  launcher_ = nullptr;
}

TEST(AchievementEntryTest, ALockedRowShowsItsLockedDescriptionWhenItHasOne) {
  const struct {
    bool unlocked;
    const char* locked_description;
    const char* shown;
  } cases[] = {
      {false, "Keep racing to find out", "Keep racing to find out"},
      {false, "", "Win a cup"},
      {true, "Keep racing to find out", "Win a cup"},
      {true, "", "Win a cup"},
  };
  for (const auto& c : cases) {
    AchievementRow row;
    row.name = "Champion";
    row.description = "Win a cup";
    row.locked_description = c.locked_description;
    row.gamerscore = 25;
    row.unlocked = c.unlocked;
    // The picture value is a made-up handle that the test compares but does not use as a pointer.
    const qvx::AchievementEntry entry = MakeAchievementEntry(row, reinterpret_cast<ImTextureID>(0x10));
    EXPECT_EQ(entry.description, c.shown) << c.unlocked << " " << c.locked_description;
    // The choice between the two texts is made during the conversion, so the entry carries the
    // chosen one as its description and leaves this field empty, even for a locked row.
    EXPECT_EQ(entry.locked_description, "");
    EXPECT_EQ(entry.name, "Champion");
    EXPECT_EQ(entry.gamerscore, 25);
    EXPECT_EQ(entry.unlocked, c.unlocked);
    EXPECT_EQ(entry.icon, reinterpret_cast<ImTextureID>(0x10));
  }
}

}  // namespace
}  // namespace tbx::test

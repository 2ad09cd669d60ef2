// The Play page's install flow from the player's disc image, and the play check.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "title/game_manifest.h"
#include "launcher/launcher_dialog.h"
#include "qvx/file_helpers.h"
#include "qvx/task.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/waiting_program.h"
#include "tests/src/launcher/launcher_dialog_fixture.h"
#include "tests/src/launcher/launcher_page_probe.h"

namespace tbx::test {
namespace {

namespace fs = std::filesystem;

class LauncherInstallTest : public LauncherDialogTest {
 protected:
  void SetUp() override {
    LauncherDialogTest::SetUp();
    previous_ =
        qvx::SetFileDialogProvider({[this](const std::string& title, const std::vector<qvx::FileFilter>& types) {
                                      dialog_titles_.push_back(title);
                                      dialog_types_ = types;
                                      return chosen_;
                                    },
                                    {},
                                    {}});
  }
  void TearDown() override {
    qvx::SetFileDialogProvider(previous_);
    LauncherDialogTest::TearDown();
  }

  // The Play page's install button: the first widget below the status card;
  // then frames until the launcher has taken the picker's answer.
  void ClickInstall() {
    Click(FirstWidgetBelow(975, 240, 600));
    WaitForFilePicker();
  }

  // Frames until the install has been collected; records what the page showed meanwhile.
  void WaitForInstall() {
    WaitForFilePicker();
    for (int i = 0; i < 3000 && launcher_->install_running(); ++i) {
      saw_running_ = true;
      progress_seen_ = std::max(progress_seen_, launcher_->install_progress());
      Frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(launcher_->install_running()) << "the install did not end";
    Frame();  // the next frame collects the ended task
  }

  qvx::FileDialogProvider previous_;
  std::string chosen_;
  std::vector<std::string> dialog_titles_;
  std::vector<qvx::FileFilter> dialog_types_;
  bool saw_running_ = false;
  float progress_seen_ = -1.0f;
  CapturedLog log_;
};

TEST_F(LauncherInstallTest, InstallFromTheDiscImageShowsProgressAndEndsReady) {
  const fs::path image = dir_ / "disc.iso";
  // Large enough that the copy spans many frames.
  ASSERT_TRUE(TestGameImage(48u * 1048576u).Write(image));
  chosen_ = image.string();
  Open();
  Frame();
  ASSERT_EQ(launcher_->game_files_status(), GameFilesStatus::kMissing);
  ClickInstall();
  ASSERT_EQ(dialog_titles_, std::vector<std::string>{"Select your Tumbo Racers Xbox 360 disc image"});
  ASSERT_FALSE(dialog_types_.empty());
  EXPECT_EQ(dialog_types_[0].pattern, "*.iso");
  EXPECT_NE(dialog_types_[0].label.find("Xbox 360 disc image"), std::string::npos);

  // Play during the install names the Play page.
  launcher_->launcher().SelectPage(3);
  if (launcher_->install_running()) {
    Click(PlayButton());
    EXPECT_EQ(launcher_->launcher().notice_text(), "Wait for the install to finish.");
    EXPECT_EQ(launcher_->launcher().current_page(), 0);
  }
  WaitForInstall();
  EXPECT_TRUE(saw_running_);
  EXPECT_GT(progress_seen_, 0.0f);
  EXPECT_EQ(launcher_->launcher().notice_text(), "Game installed. Press Play to start the game.");
  EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 6.0, 0.5);
  EXPECT_EQ(launcher_->game_files_status(), GameFilesStatus::kReady);
  EXPECT_EQ(launcher_->last_install_title(), "");
  EXPECT_EQ(CheckGameFiles(game(), SupportedGameManifest()).status, GameFilesStatus::kReady);
  const std::vector<std::string> info = log_.Texts(spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Installing game files from " + image.string()), info.end());
  const std::string done =
      "Game files installed: 3 files, " + std::to_string(TestGameImage(48u * 1048576u).TotalFileBytes()) + " bytes";
  EXPECT_NE(std::find(info.begin(), info.end(), done), info.end());
  // Ready now: PLAY starts.
  Click(PlayButton());
  EXPECT_TRUE(launcher_->starting());
}

TEST_F(LauncherInstallTest, AFailingInstallShowsItsSentenceAndKeepsTheOldFolder) {
  tbx_test::WriteTestFile(game() / "default.xex", "an older title image");
  tbx_test::WriteTestFile(game() / "TumboRacersGame" / "old.txt", "old");
  const fs::path image = dir_ / "other.iso";
  tbx_test::DiscImageWriter other;
  other.AddFile("default.xex", "XEX2 a different title");
  other.AddFile("TumboRacersGame/Core.xxx", "x");
  ASSERT_TRUE(other.Write(image));
  chosen_ = image.string();
  Open();
  Frame();
  const GameFilesStatus status_before = launcher_->game_files_status();
  EXPECT_EQ(status_before, GameFilesStatus::kUnsupportedVersion);
  ClickInstall();
  WaitForInstall();
  EXPECT_EQ(launcher_->launcher().notice_text(), "Install failed: Different version of the game");
  EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 8.0, 0.5);
  EXPECT_EQ(launcher_->last_install_title(), "Different version of the game");
  EXPECT_EQ(launcher_->last_install_detail(),
            "This port supports the Tumbo Racers (USA) Xbox 360 disc, game version 0.0.0.3.");
  EXPECT_EQ(launcher_->game_files_status(), status_before);
  EXPECT_EQ(ReadFileBytes(game() / "TumboRacersGame" / "old.txt"), "old");
  EXPECT_EQ(ReadFileBytes(game() / "default.xex"), "an older title image");
  const std::vector<std::string> warnings = log_.Texts(spdlog::level::warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back().rfind("Game install failed: Different version of the game (", 0), 0u) << warnings.back();

  // Cancelling the open-file dialog keeps the failure on the page; a new install clears it at once.
  chosen_.clear();
  ClickInstall();
  EXPECT_EQ(dialog_titles_.size(), 2u);
  EXPECT_EQ(launcher_->last_install_title(), "Different version of the game");
  chosen_ = (dir_ / "missing.iso").string();
  launcher_->BrowseAndInstall();
  WaitForFilePicker();
  // The frame that collects the pick starts the install and then polls it: an image that
  // cannot be opened may already have failed by then, so the page shows nothing or the new
  // failure, never the old one.
  EXPECT_NE(launcher_->last_install_title(), "Different version of the game");
  WaitForInstall();
  EXPECT_EQ(launcher_->last_install_title(), "Could not open the file");
  EXPECT_EQ(launcher_->launcher().notice_text(), "Install failed: Could not open the file");
  EXPECT_EQ(ReadFileBytes(game() / "TumboRacersGame" / "old.txt"), "old");
}

TEST_F(LauncherInstallTest, AnInstallThatCannotStartIsAFailureNotSilence) {
  const fs::path image = dir_ / "disc.iso";
  ASSERT_TRUE(TestGameImage().Write(image));
  chosen_ = image.string();
  Open();
  Frame();
  // The file picker's worker starts; the install's does not.
  static std::atomic<int> starts;
  starts = 0;
  const qvx::ThreadStartProbe previous = qvx::SetTaskThreadStartProbe([] { return starts++ == 0; });
  launcher_->BrowseAndInstall();
  WaitForFilePicker();
  qvx::SetTaskThreadStartProbe(previous);
  // The task's own sentence, at once, on the page, in the notice and in the log.
  const std::string sentence = "Could not start the background task.";
  EXPECT_FALSE(launcher_->install_running());
  EXPECT_EQ(launcher_->last_install_title(), sentence);
  EXPECT_EQ(launcher_->last_install_detail(), "");
  EXPECT_EQ(launcher_->launcher().notice_text(), sentence);
  EXPECT_EQ(log_.Texts(spdlog::level::warn), std::vector<std::string>{sentence});
  // Said once: the next frame has nothing more to report.
  Frame();
  EXPECT_EQ(launcher_->last_install_title(), sentence);
  EXPECT_EQ(launcher_->game_files_status(), GameFilesStatus::kMissing);
  EXPECT_EQ(log_.Texts(spdlog::level::warn), std::vector<std::string>{sentence});
  // The next try works.
  launcher_->BrowseAndInstall();
  WaitForInstall();
  EXPECT_EQ(launcher_->game_files_status(), GameFilesStatus::kReady);
  EXPECT_EQ(launcher_->last_install_title(), "");
}

// No dialog program can be started: the page and the log say what to
// install, instead of the button doing nothing at all.
TEST_F(LauncherInstallTest, MissingFilePickerIsSaidOnThePage) {
  Open();
  Frame();
  const fs::path empty_path = dir_ / "no-programs";
  fs::create_directories(empty_path);
  {
    const ScopedEnv path("PATH", empty_path.string());
    qvx::SetFileDialogProvider({});  // the product's own dialog
    launcher_->BrowseAndInstall();
    WaitForFilePicker();
  }
  const std::string sentence = "Could not open the file picker. Install xdg-desktop-portal, zenity, or kdialog.";
  EXPECT_EQ(launcher_->last_install_title(), sentence);
  EXPECT_FALSE(launcher_->install_running());
  EXPECT_EQ(launcher_->launcher().notice_text(), sentence);
  const std::vector<std::string> warnings = log_.Texts(spdlog::level::warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back(), sentence);
}

TEST_F(LauncherInstallTest, NoGameFolderNoInstall) {
  LauncherPaths paths;
  paths.user_data_folder = dir_ / "user_data";
  chosen_ = (dir_ / "disc.iso").string();
  launcher_ = new LauncherDialog(drawer_.get(), paths, settings_, Callbacks());
  Frame();
  launcher_->BrowseAndInstall();
  EXPECT_TRUE(dialog_titles_.empty());
  EXPECT_FALSE(launcher_->install_running());
}

// A file picker that stays open until the test answers for the player or the
// launcher cancels it. Its wait is bounded, so that a launcher that blocks on
// the picker fails the test instead of hanging it.
class BlockingPicker {
 public:
  qvx::FileDialogProvider Provider() {
    return {[this](const std::string&, const std::vector<qvx::FileFilter>&) {
              std::unique_lock<std::mutex> lock(mutex_);
              ++opened_;
              changed_.notify_all();
              timed_out_ = !changed_.wait_for(lock, std::chrono::seconds(3), [this] { return closed_; });
              closed_ = false;
              return answer_;
            },
            {},
            [this] {
              std::lock_guard<std::mutex> lock(mutex_);
              ++cancels_;
              Close("");
            }};
  }
  // The player's answer; the picker returns it.
  void Answer(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Close(path);
  }
  bool WaitUntilOpened(int times) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return opened_ >= times; });
  }
  int opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  int cancels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }
  bool timed_out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timed_out_;
  }

 private:
  void Close(const std::string& path) {  // with the lock held
    answer_ = path;
    closed_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
  int cancels_ = 0;
  bool closed_ = false;
  bool timed_out_ = false;
  std::string answer_;
};

class FilePickerTest : public LauncherPageTest {
 protected:
  void SetUp() override {
    LauncherPageTest::SetUp();
    previous_ = qvx::SetFileDialogProvider(picker_.Provider());
  }
  void TearDown() override {
    picker_.Answer("");  // a picker a failed test left open ends with it
    LauncherPageTest::TearDown();
    qvx::SetFileDialogProvider(previous_);
  }
  // The Play page's install button, clicked without waiting for the picker.
  void ClickInstall() { Click(FirstWidgetBelow(975, 240, 600)); }

  BlockingPicker picker_;
  qvx::FileDialogProvider previous_;
  CapturedLog log_;
};

TEST_F(FilePickerTest, TheLauncherKeepsDrawingWhileThePickerIsOpen) {
  const fs::path image = dir_ / "disc.iso";
  ASSERT_TRUE(TestGameImage().Write(image));
  Open();
  Frame();
  ClickInstall();
  ASSERT_TRUE(picker_.WaitUntilOpened(1));
  // Frames go on while the picker is open, and the page says what it waits for, in the launcher's language.
  EXPECT_NE(ShownText().find("Choosing a disc image..."), std::string::npos);
  settings_.Set("tbx_language", "pt-BR");
  EXPECT_NE(ShownText().find("Escolhendo uma imagem de disco..."), std::string::npos);
  settings_.Set("tbx_language", "en-US");
  // Asking again while it is open opens no second picker.
  launcher_->BrowseAndInstall();
  Frames(3);
  EXPECT_EQ(picker_.opened(), 1);
  EXPECT_EQ(launcher_->game_files_status(), GameFilesStatus::kMissing);

  // The player chooses: the install starts from that frame on and ends ready.
  picker_.Answer(image.string());
  WaitForFilePicker();
  for (int i = 0; i < 3000 && launcher_->install_running(); ++i) {
    Frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Frame();
  EXPECT_FALSE(picker_.timed_out());
  EXPECT_EQ(launcher_->game_files_status(), GameFilesStatus::kReady);
  EXPECT_EQ(ShownText().find("Choosing a disc image..."), std::string::npos);
}

TEST_F(FilePickerTest, QuitEndsTheOpenPickerThenQuits) {
  Open();
  Frame();
  ClickInstall();
  ASSERT_TRUE(picker_.WaitUntilOpened(1));
  Click(QuitButton());
  EXPECT_EQ(picker_.cancels(), 1);
  EXPECT_FALSE(picker_.timed_out());
  EXPECT_FALSE(DialogOpen());
  EXPECT_EQ(quits_, 1);
}

TEST_F(FilePickerTest, APickerThatCannotStartSaysSo) {
  Open();
  Frame();
  const qvx::ThreadStartProbe previous = qvx::SetTaskThreadStartProbe([] { return false; });
  launcher_->BrowseAndInstall();
  qvx::SetTaskThreadStartProbe(previous);
  Frame();
  EXPECT_FALSE(launcher_->file_picker_open());
  EXPECT_EQ(picker_.opened(), 0);
  EXPECT_EQ(launcher_->launcher().notice_text(), "Could not start the background task.");
  const std::vector<std::string> warnings = log_.Texts(spdlog::level::warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back(), "Could not start the background task.");
  // The next click opens it.
  launcher_->BrowseAndInstall();
  EXPECT_TRUE(picker_.WaitUntilOpened(1));
}

// The product's own picker: a zenity stand-in that says its process id and
// then waits. Quit ends it by that id before the launcher goes.
class FilePickerIntegrationTest : public FilePickerTest {};

TEST_F(FilePickerIntegrationTest, QuitEndsTheDialogProgramByItsProcessId) {
  const fs::path record = dir_ / "picker.pid";
  WriteWaitingProgram(dir_ / "bin" / "zenity", 20);
  const ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  const ScopedEnv out("TBX_TEST_RECORD", record.string());
  qvx::SetFileDialogProvider({});
  Open();
  Frame();
  ClickInstall();
  for (int i = 0; i < 2000 && !fs::exists(record); ++i) {
    Frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(record)) << "the picker did not start while the launcher drew";
  const pid_t pid = std::stoi(ReadFileBytes(record));
  ASSERT_EQ(::kill(pid, 0), 0) << "the picker is not running";
  EXPECT_TRUE(launcher_->file_picker_open());
  Click(QuitButton());
  EXPECT_FALSE(DialogOpen());
  EXPECT_EQ(quits_, 1);
  // Ended and reaped, long before its 20 seconds.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(InstallResultTextTest, EveryCodeHasItsTitleAndDetail) {
  const struct {
    std::optional<InstallCode> code;  // none: the job never reached its end
    const char* title;
    const char* detail;
  } rows[] = {
      {InstallCode::kInstalled, "Game installed", "Press Play to start the game."},
      {InstallCode::kCancelled, "Install cancelled", "The game files were not changed."},
      {InstallCode::kNoGameFolder, "No game folder",
       "Start the game with --game_data_root to choose where the game files go."},
      {InstallCode::kFolderNotReplaceable, "Game folder not empty",
       "The game folder holds other files, so it was not replaced."},
      {InstallCode::kImageInGameFolder, "Disc image in the game folder",
       "Move the disc image out of the game folder and try again."},
      {InstallCode::kImageCannotOpen, "Could not open the file",
       "Check that the file exists and that it is not in use."},
      {InstallCode::kNotDiscImage, "Not an Xbox 360 disc image",
       "Select the .iso image of your Tumbo Racers Xbox 360 disc."},
      {InstallCode::kImageLacksGame, "Wrong disc image", "This is not an Tumbo Racers disc image."},
      {InstallCode::kDamagedImage, "Damaged disc image",
       "The image is damaged or incomplete. Check the file and try again."},
      {InstallCode::kNotEnoughSpace, "Not enough disk space",
       "About 2 GB is needed next to the game files. Free up space and try again."},
      {InstallCode::kWriteFailed, "Could not write the game files",
       "Check that the game folder is writable and not in use."},
      {InstallCode::kOtherGameVersion, "Different version of the game",
       "This port supports the Tumbo Racers (USA) Xbox 360 disc, game version 0.0.0.3."},
      {InstallCode::kCopyIncomplete, "Game files missing",
       "The disc image does not contain all of the game files this port needs."},
      {static_cast<InstallCode>(13), "Install failed", ""},
      {std::nullopt, "Install failed", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code ? static_cast<int>(*row.code) : -1);
    const InstallResultText text = DescribeInstallResult(row.code);
    EXPECT_EQ(text.title, row.title);
    EXPECT_EQ(text.detail, row.detail);
  }
}

TEST_F(LauncherDialogTest, PlayCheckTable) {
  const struct {
    const char* name;
    bool ready_game;
    const char* online;           // tbx_online_enabled
    const char* connection_test;  // tbx_online_connection_test
    bool ok;
    const char* message;
    int32_t page;
  } rows[] = {
      {"ready, online off", true, "false", "", true, "", -1},
      {"ready, online off, test value ignored", true, "false", "udp 1-2", true, "", -1},
      {"ready, online on, no test yet", true, "true", "", false,
       "Run the Connection test on the Online page before playing online.", 5},
      {"ready, online on, another result", true, "true", "udp 7101-7109", false,
       "Run the Connection test on the Online page before playing online.", 5},
      {"ready, online on, test passed", true, "true", "udp 7101-7110", true, "", -1},
      {"files missing wins over online", false, "true", "udp 7101-7110", false,
       "The game files are not ready: see the Play page.", 0},
      {"files missing, online on without test", false, "true", "", false,
       "The game files are not ready: see the Play page.", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(game());
    fs::create_directories(game());
    if (row.ready_game) WriteReadyGame(game());
    settings_.Set("tbx_online_enabled", row.online);
    settings_.Set("tbx_online_connection_test", row.connection_test);
    if (launcher_ && drawer_->HasDialog(launcher_)) delete launcher_;
    Open();
    Frame();
    const qvx::PlayCheck check = launcher_->PlayCheck();
    EXPECT_EQ(check.ok, row.ok);
    EXPECT_EQ(check.message, row.message);
    EXPECT_EQ(check.page, row.page);
  }
}

TEST_F(LauncherDialogTest, PlayWithOnlineOnAndNoTestOpensTheOnlinePage) {
  WriteReadyGame(game());
  settings_.Set("tbx_online_enabled", "true");
  Open();
  Frame();
  Click(PlayButton());
  EXPECT_FALSE(launcher_->starting());
  EXPECT_EQ(launcher_->launcher().current_page(), 5);
  EXPECT_EQ(launcher_->launcher().notice_text(), "Run the Connection test on the Online page before playing online.");
  EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 5.0, 0.5);
}

}  // namespace
}  // namespace tbx::test

// The About page: its rows, the folders and files it opens, detailed logging
// switched at once, the bug report's issue address, and the logs folder.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "qvx/file_helpers.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "platform/session_log.h"
#include "platform/startup_banner.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/src/launcher/launcher_page_probe.h"

namespace tbx::test {
namespace {

namespace fs = std::filesystem;

// What the page asked the desktop to open, in order.
struct Opened {
  // Holds what was handed to the desktop: the path for a folder, the address for a link.
  std::string program;
  std::string settings_text;  // the settings file as it stood when the request was made
};
// The hook is a plain function pointer and cannot capture a fixture, so the recorded requests live
// in a function-local static. The list outlasts a test, which is why SetUp clears it.
std::vector<Opened>& OpenedList() {
  static std::vector<Opened> list;
  return list;
}
// Static for the same reason as the list: RecordShellOpen has no other way to learn which settings
// file belongs to the running test. SetUp must assign it before the page can open something.
fs::path& WatchedSettingsFile() {
  static fs::path file;
  return file;
}
// Reads the settings file during the request itself, so a test can tell a save made before the
// opening from one made after it. If the file does not exist, the stream fails to open and
// settings_text is empty.
void RecordShellOpen(const qvx::ShellCommand& command) {
  std::ifstream in(WatchedSettingsFile(), std::ios::binary);
  OpenedList().push_back({command.program, std::string((std::istreambuf_iterator<char>(in)), {})});
}

// Undoes percent encoding so the issue text can be compared in clear: "%2A" becomes '*'. A '%'
// without two characters after it is copied as it stands, and '+' is not turned into a space.
// Characters that are not hex digits, as in "%zz", make std::stoi throw, which fails the test.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Together with the loop's own increment this passes the three characters of the escape.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Runs the About page with a recording hook in place of the desktop, so clicks open nothing for
// real. The hook and the detailed_logging flag belong to the whole process, so both are saved in
// SetUp and put back in TearDown; otherwise later tests would inherit them.
class AboutPageTest : public LauncherPageTest {
 protected:
  void SetUp() override {
    LauncherPageTest::SetUp();
    OpenedList().clear();
    WatchedSettingsFile() = dir_ / "user_data" / "settings.toml";
    previous_hook_ = qvx::SetShellOpenHook(&RecordShellOpen);
    detailed_before_ = rex::cvar::GetFlagByName("detailed_logging");
  }
  void TearDown() override {
    qvx::SetShellOpenHook(previous_hook_);
    rex::cvar::SetFlagByName("detailed_logging", detailed_before_);
    LauncherPageTest::TearDown();
  }
  // Draws one frame of the new launcher before switching pages. Some tests call it several times
  // with different paths, and the recorded requests carry over between those calls.
  void OpenAbout(const LauncherPaths& paths) {
    OpenWith(paths);
    Frame();
    ShowPage("About");
  }
  // Drops the settings text and keeps the order of the requests, so a test can compare a whole
  // series of clicks with one list.
  std::vector<std::string> Programs() const {
    std::vector<std::string> programs;
    for (const Opened& opened : OpenedList()) programs.push_back(opened.program);
    return programs;
  }

  qvx::ShellOpenHook previous_hook_ = nullptr;
  std::string detailed_before_;
};

TEST_F(AboutPageTest, RowsDescribeThePortItsFoldersAndVersions) {
  OpenAbout(DefaultPaths());
  const std::string text = ShownText();
  for (const char* expected :
       {"Tumbo Racers for Xbox 360, statically recompiled to run natively on PC with the ReXGlue SDK. No game code "
        "or assets are included: the game runs from your own game files.",
        "Game files", "Where the game data is read from.", "Saves and settings", "Settings file",
        "Your launcher choices, as plain text. Loaded after tumbo_racers.toml.", "Reset settings", "Diagnostics",
        "Detailed logging", "Keeps logs for normal sessions. Crash diagnostics are always preserved.", "Logs folder",
        "Open the folder containing session and crash logs", "Bug report",
        "Shows the newest log and opens the project's issue page. Nothing is uploaded: check the log, then attach "
        "it yourself.",
        "Port version", "Libraries", "ReXGlue SDK 0.10.0   \u00B7   QVX Launcher 1.1.0", "Game",
        "Tumbo Racers (USA), Xbox 360 disc, title 5C3E91A4, game version 0.0.0.3"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_NE(text.find("0.1.0"), std::string::npos);
  // The buttons, in the page's order.
  float last_y = -1.0f;
  for (const char* button : {"Open game folder", "Open data folder", "Show settings file", "Reset all settings",
                             "Open logs folder", "Report a bug"}) {
    // Each search starts from the top of the page, so the result does not depend on where the
    // previous button left the scroll position.
    ImGui::SetScrollY(PageBody(), 0.0f);
    const std::optional<ImVec2> at = FindWidget({button});
    ASSERT_TRUE(at) << button;
    // Adding the scroll offset turns a screen position into a position within the page. A button
    // seen at 300 with the page scrolled by 200 counts as 500, so buttons found at different
    // scroll positions can be compared.
    const float y = at->y + PageBody()->Scroll.y;
    EXPECT_GT(y, last_y) << button;
    last_y = y;
  }
}

TEST_F(AboutPageTest, TheDataFolderTextFollowsTheUserDataStatusAndNoGameFolderHidesItsRow) {
  const std::string portable = "Saves, achievements and settings are stored in the portable user_data folder";
  // Pairs a status with the sentence the page must show. Four statuses share the portable
  // sentence, and the last entry passes the bare number 7 to check that such a value reads as
  // portable too.
  const struct {
    UserDataStatus status;
    std::string text;
  } cases[] = {
      {UserDataStatus::kPortable, portable},
      {UserDataStatus::kMigrated, portable},
      {UserDataStatus::kMigratedOldFolderKept, portable},
      {UserDataStatus::kBothHoldData, portable},
      {UserDataStatus::kMigrationFailed,
       "Saves, achievements and settings are stored in the previous system folder, because moving them into the "
       "portable user_data folder failed. It is tried again at the next start"},
      {UserDataStatus::kPortableUnusable,
       "Saves, achievements and settings are stored in the system user data folder, because the portable "
       "user_data folder is not writable"},
      {UserDataStatus::kUserDataRootGiven,
       "Saves, achievements and settings are stored in the folder given by --user_data_root"},
      {static_cast<UserDataStatus>(7), portable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    LauncherPaths paths = DefaultPaths();
    paths.user_data_status = c.status;
    OpenAbout(paths);
    const std::string text = ShownText();
    EXPECT_NE(text.find(c.text), std::string::npos);
    // The first and the last match are at the same place, so the sentence appears once and no
    // second status text is shown beside it.
    EXPECT_EQ(text.find("Saves, achievements and settings"), text.rfind("Saves, achievements and settings"));
    EXPECT_EQ(text.find(c.text + "."), std::string::npos);  // no full stop
    EXPECT_NE(text.find("Where the game data is read from."), std::string::npos);
  }

  LauncherPaths paths = DefaultPaths();
  // An empty game folder must remove the row's title, description and button together, while the
  // data folder button stays.
  paths.game_folder.clear();
  OpenAbout(paths);
  const std::string text = ShownText();
  EXPECT_EQ(text.find("Game files"), std::string::npos);
  EXPECT_EQ(text.find("Where the game data is read from."), std::string::npos);
  EXPECT_FALSE(FindWidget({"Open game folder"}));
  EXPECT_TRUE(FindWidget({"Open data folder"}));
}

TEST_F(AboutPageTest, FolderButtonsRevealTheirFolders) {
  // The data folder is made here but the logs folder is not, so the check at the end proves that
  // the click on the logs button created it.
  fs::create_directories(dir_ / "user_data");
  OpenAbout(DefaultPaths());
  ASSERT_TRUE(ClickWidget({"Open game folder"}));
  ASSERT_TRUE(ClickWidget({"Open data folder"}));
  ASSERT_TRUE(ClickWidget({"Open logs folder"}));
  EXPECT_EQ(Programs(),
            (std::vector<std::string>{game().string(), (dir_ / "user_data").string(), (dir_ / "logs").string()}));
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));  // made on the way
}

TEST_F(AboutPageTest, ShowSettingsFileSavesFirstAndFallsBackToTheDataFolder) {
  OpenAbout(DefaultPaths());
  // Changes the setting in memory without saving, so finding it in the recorded settings text
  // depends on the button saving first.
  settings_.Set("tbx_skip_intro", "true");
  ASSERT_TRUE(ClickWidget({"Show settings file"}));
  ASSERT_EQ(OpenedList().size(), 1u);
  // The file is shown in its folder, and it already held the pending change.
  EXPECT_EQ(OpenedList()[0].program, (dir_ / "user_data").string());
  EXPECT_NE(OpenedList()[0].settings_text.find("tbx_skip_intro = true"), std::string::npos);
  EXPECT_EQ(launcher_->launcher().notice_text(), "Settings saved.");

  // A failed save opens nothing and leaves the launcher's notice.
  fs::remove(dir_ / "user_data" / "settings.toml");
  // A folder now stands where the settings file should be written, which makes the save fail.
  fs::create_directories(dir_ / "user_data" / "settings.toml");
  settings_.Set("tbx_skip_intro", "false");
  ASSERT_TRUE(ClickWidget({"Show settings file"}));
  // Still the one request from the first click, so the failed save stopped the opening.
  EXPECT_EQ(OpenedList().size(), 1u);
  EXPECT_EQ(launcher_->launcher().notice_text(), "Could not save the settings.");
  fs::remove_all(dir_ / "user_data" / "settings.toml");

  // The settings file named to the page is missing after the save: the data folder is shown.
  LauncherPaths paths = DefaultPaths();
  // Changes just the path given to the page. The folder "elsewhere" is not created by the test, so
  // there is no such file to show.
  paths.settings_file = dir_ / "elsewhere" / "settings.toml";
  OpenAbout(paths);
  ASSERT_TRUE(ClickWidget({"Show settings file"}));
  ASSERT_EQ(OpenedList().size(), 2u);
  EXPECT_EQ(OpenedList()[1].program, (dir_ / "user_data").string());
}

TEST_F(AboutPageTest, BugReportShowsTheNewestLogThenOpensAPrefilledIssue) {
  fs::create_directories(dir_ / "logs");
  tbx_test::WriteTestFile(dir_ / "logs" / "tumbo_racers_002.log", "older");
  tbx_test::WriteTestFile(dir_ / "logs" / "tumbo_racers_010.log", "newer");
  OpenAbout(DefaultPaths());
  ASSERT_TRUE(ClickWidget({"Report a bug"}));
  ASSERT_EQ(OpenedList().size(), 2u);
  EXPECT_EQ(OpenedList()[0].program, (dir_ / "logs").string());  // the log is shown in its folder
  const std::string address = OpenedList()[1].program;
  // Splits the address at this marker: what comes before it is the repository, what comes after it
  // is the encoded issue text.
  const size_t query = address.find("/issues/new?body=");
  ASSERT_NE(query, std::string::npos) << address;
  const std::string repository = address.substr(0, query);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(repository.rfind("https://", 0), 0u) << repository;
  const std::string body = address.substr(query + std::string("/issues/new?body=").size());
  // Decoded, this prefix reads "**Port version:** ", with %2A for '*', %3A for ':' and %20 for a
  // space.
  EXPECT_EQ(body.rfind("%2A%2APort%20version%3A%2A%2A%20", 0), 0u) << body;
  // These characters must not appear raw: '&' would begin another query parameter, '#' would cut
  // the text off as a fragment, and '+' may be read as a space.
  EXPECT_EQ(body.find_first_of(" *\n\r#&+"), std::string::npos) << body;
  EXPECT_NE(body.find("%0A"), std::string::npos);
  // Allows the characters a URL may carry unescaped, plus the '%' of the escapes. The cast matters
  // because std::isalnum is undefined for negative char values.
  for (const char c : body) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string("-._~%").find(c) != std::string::npos) << c;
  }
  // The decoded text must match to the last line break, so changing the template in the page means
  // changing it here.
  EXPECT_EQ(PercentDecode(body), "**Port version:** " + ProgramVersionString() + "\n**Operating system:** " +
                                     WindowsVersionText() +
                                     "\n\n**What happened?**\n\n\n**Steps to reproduce**\n\n\n"
                                     "Please attach the log file the launcher just showed you.\n");

  // The link names the repository without its scheme and opens it whole.
  const std::string host_and_path = repository.substr(std::string("https://").size());
  ASSERT_TRUE(ClickWidget({host_and_path, "##link"}));
  ASSERT_EQ(OpenedList().size(), 3u);
  EXPECT_EQ(OpenedList()[2].program, repository);
}

TEST_F(AboutPageTest, ALogsFolderThatIsAFileWarnsAndRevealsItsFolder) {
  CapturedLog log;
  tbx_test::WriteTestFile(dir_ / "logs", "not a folder");
  OpenAbout(DefaultPaths());
  // With no usable logs folder the call gives the folder that would have held it. This direct call
  // also logs a warning, the first of the three counted below.
  EXPECT_EQ(launcher_->ReadyLogsFolder(), dir_.path());
  ASSERT_TRUE(ClickWidget({"Open logs folder"}));
  // The bug report still opens its issue page, showing the folder.
  ASSERT_TRUE(ClickWidget({"Report a bug"}));
  // One request comes from the logs button and two from the bug report, which shows the folder and
  // then opens the issue page.
  ASSERT_EQ(OpenedList().size(), 3u);
  EXPECT_EQ(OpenedList()[0].program, dir_.path().string());
  EXPECT_EQ(OpenedList()[1].program, dir_.path().string());
  EXPECT_NE(OpenedList()[2].program.find("/issues/new?body="), std::string::npos);
  const std::vector<std::string> warnings = log.Texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 3u);
  for (const std::string& warning : warnings) {
    EXPECT_EQ(warning,
              "Could not create the logs folder: " + std::make_error_code(std::errc::not_a_directory).message());
  }
  // The file in the way must be left as it was, not replaced by a folder.
  EXPECT_EQ(ReadFileBytes(dir_ / "logs"), "not a folder");
}

// Without xdg-open (a fresh system may lack it) the buttons would do nothing
// at all: each says what is missing, on the page and in the log, once per click.
TEST_F(AboutPageTest, WithoutAnOpenerEveryButtonSaysWhatToInstall) {
  const std::string english = "Could not open it: no program to open files and links was found. Install xdg-utils.";
  const std::string portuguese =
      "Não foi possível abrir: nenhum programa para abrir arquivos e links foi encontrado. Instale o xdg-utils.";
  fs::create_directories(dir_ / "user_data");
  fs::create_directories(dir_ / "no-programs");
  // PATH names an existing but empty folder, so a search for an opener program finds nothing.
  const ScopedEnv path("PATH", (dir_ / "no-programs").string());
  qvx::SetShellOpenHook(nullptr);  // the desktop's own opener
  CapturedLog log;
  OpenAbout(DefaultPaths());
  // The notice follows the launcher language, while the log line stays in English: the last entry
  // expects a Portuguese notice, yet its warning is compared with the English text.
  const struct {
    const char* button;
    const char* language;
    const std::string& notice;
  } clicks[] = {
      {"Open game folder", "en-US", english},   {"Open data folder", "en-US", english},
      {"Show settings file", "en-US", english}, {"Open logs folder", "en-US", english},
      {"Report a bug", "en-US", english},       {"Abrir pasta de registros", "pt-BR", portuguese},
  };
  size_t warned = 0;
  for (const auto& click : clicks) {
    SCOPED_TRACE(std::string(click.button) + " " + click.language);
    settings_.Set("tbx_language", click.language);
    // Clears the previous notice. Five clicks in a row expect the same words, so an old notice
    // could otherwise pass for a new one.
    launcher_->launcher().ShowNotice("", 0.0);
    ASSERT_TRUE(ClickWidget({click.button}));
    EXPECT_EQ(launcher_->launcher().notice_text(), click.notice);
    // The notice's end is on ImGui's clock, so about 8 seconds must remain; the margin of 0.5
    // covers time that passes around the click.
    EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 8.0, 0.5);
    const std::vector<std::string> warnings = log.Texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), ++warned);  // the bug report, which opens two things, says it once
    EXPECT_EQ(warnings.back(), english);
  }
}

// The toggle switches this session's log at once, before any PLAY or Save.
class AboutPageLoggingTest : public AboutPageTest {
 protected:
  void SetUp() override {
    AboutPageTest::SetUp();
    log_file_ = dir_ / "logs" / "tumbo_racers_001.log";
    fs::create_directories(log_file_.parent_path());
    // The folder has to exist before logging opens its file. If an ASSERT in SetUp fails,
    // GoogleTest skips the test body but still runs TearDown.
    ASSERT_TRUE(rex::cvar::SetFlagFromCommandLine("log_file", log_file_.string()));
    ASSERT_TRUE(rex::InitLogging(rex::BuildLogConfig(log_file_.string(), "trace", {})));
    core_ = rex::RegisterLogCategory("core");
    // The flag is set before the session logging is configured, so the test starts with the filter
    // off and the first click on the toggle is a real change.
    ASSERT_TRUE(rex::cvar::SetFlagByName("detailed_logging", "true"));
    ConfigureSessionLogging();
  }
  // Takes the page down while logging still works, then restores the file sinks before logging
  // shuts down.
  void TearDown() override {
    AboutPageTest::TearDown();
    RestoreFileSinks();
    rex::ShutdownLogging();
  }
  std::string FileText() {
    // Without the flush, lines still held in a buffer would be missing from the text, and a check
    // that a line was dropped could pass wrongly.
    rex::FlushLogging();
    return ReadFileBytes(log_file_);
  }
  fs::path log_file_;
  rex::LogCategoryId core_{};
};

TEST_F(AboutPageLoggingTest, DetailedLoggingOffTakesEffectAtOnceAndIsSavedWithTheOthers) {
  OpenAbout(DefaultPaths());
  ASSERT_FALSE(SessionLogFilterActive());
  // Debug lines serve as probes: the same kind of line must reach the file before the switch and
  // be missing after it.
  REX_LOG(core_, debug, "kept while detailed");
  ASSERT_TRUE(ClickWidget({"detailed_logging", "##toggle", "0", "Off"}));
  EXPECT_EQ(rex::cvar::GetFlagByName("detailed_logging"), "false");
  EXPECT_EQ(settings_.Get("detailed_logging", ""), "false");
  EXPECT_TRUE(SessionLogFilterActive());
  REX_LOG(core_, debug, "dropped while quiet");
  const std::string quiet = FileText();
  EXPECT_NE(quiet.find("kept while detailed"), std::string::npos);
  EXPECT_EQ(quiet.find("dropped while quiet"), std::string::npos);

  ASSERT_TRUE(ClickWidget({"detailed_logging", "##toggle", "1", "On"}));
  EXPECT_EQ(rex::cvar::GetFlagByName("detailed_logging"), "true");
  EXPECT_FALSE(SessionLogFilterActive());
  REX_LOG(core_, debug, "kept again");
  EXPECT_NE(FileText().find("kept again"), std::string::npos);

  // Switches off once more so that the value to be saved is "false", then saves explicitly, since
  // the settings file is what the last check reads.
  ASSERT_TRUE(ClickWidget({"detailed_logging", "##toggle", "0", "Off"}));
  ASSERT_TRUE(launcher_->launcher().SaveSettings());
  EXPECT_NE(ReadFileBytes(dir_ / "user_data" / "settings.toml").find("detailed_logging = false"), std::string::npos);
}

}  // namespace
}  // namespace tbx::test

// The main-menu patch end to end: the fake title's program walks its main menu
// (package open, two memory files, the menu texts, then the exit row) and
// dumps what the title was handed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_title.h"
#include "program_under_x.h"
#include "qvx/sha256.h"
#include "tests/fixtures/gfx_movie.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/rexglue/program_folder.h"

namespace fs = std::filesystem;

namespace {

// Fixture for one run of the fake title per test. A test writes the manifest first, then calls
// RunWalk, and afterwards compares three things the run leaves behind: its exit, the dump folder
// and the session log. Everything lives below root_, so removing that folder undoes a run.
class TitlePatchesProgramGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    root_ = tbx::test::FreshProgramRoot("tbx_title_patches");
    fs::create_directories(root_ / "dump");
    game_ = root_ / "game";
    xex_ = fake_title::WriteGameFolder(game_);
    movie_ = tbx::test::BuildGfxMovie();
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped; root_ is still empty then and there is nothing
    // to remove.
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The game's own digest, and the menu movie's when `with_movie`.
  void WriteManifest(bool with_movie) {
    // The digest is taken from the bytes on disk, so the manifest must be written after the game
    // folder and before the program starts.
    const std::string xex = tbx::test::ReadFileBytes(xex_);
    std::ofstream out(root_ / "manifest.toml");
    out << tbx::test::ManifestEntry("default_xex", xex);
    // Without this entry the program has no digest that matches the menu movie, and it hands the
    // title its own bytes.
    if (with_movie) {
      out << tbx::test::ManifestEntry("main_menu_movie",
                                      std::string_view(reinterpret_cast<const char*>(movie_.data()), movie_.size()));
    }
  }

  struct Run {
    // Stays -1 until the program's end is known, so an unfilled Run cannot pass for a normal exit.
    int exit_code = -1;
    bool timed_out = false;
    std::string output;
  };

  Run RunWalk(std::vector<std::string> extra_arguments, std::vector<std::string> extra_env = {}) {
    // The program runs from a copy below root_, which is why its session log turns up in
    // root_/bin/logs and not in the build folder.
    const fs::path program =
        tbx::test::CopyBuiltProgram(root_, "tumbo_racers_fake_title", fs::copy_options::overwrite_existing);
    std::vector<std::string> arguments = {program.string(), "--game_data_root=" + game_.string(),
                                          "--tbx_skip_launcher=true", "--detailed_logging=true"};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    // HOME and XDG_DATA_HOME point below root_, so a run neither reads nor changes the data of the
    // user who runs the tests. TBX_FAKE_TITLE_DUMP names the folder that Dumped and DumpLines
    // read.
    std::vector<std::string> env = {"TBX_GAME_MANIFEST=" + (root_ / "manifest.toml").string(),
                                    "XDG_DATA_HOME=" + (root_ / "data").string(),
                                    "HOME=" + root_.string(),
                                    "TBX_FAKE_TITLE_PATCH_WALK=1",
                                    "TBX_FAKE_TITLE_FRAMES=20",
                                    "TBX_FAKE_TITLE_DUMP=" + (root_ / "dump").string()};
    // Added last, so a test can extend the environment without repeating the common part.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const fs::path output = root_ / "output.txt";
    const pid_t pid = tbx::test::SpawnProgram(arguments, tbx::test::ProgramEnvironment(env), output.string());
    Run run;
    // Blocks until the program ends or 60 seconds pass. Tests assert timed_out before they look at
    // the dump or the log, which may be incomplete after a hang.
    const tbx::test::ProgramEnd end = tbx::test::WaitForProgram(pid, std::chrono::seconds(60));
    run.exit_code = end.exit_code;
    run.timed_out = end.timed_out;
    run.output = tbx::test::ReadFileBytes(output);
    return run;
  }

  // Number 001 is the first session in a folder, so this fits a test that runs the program once.
  std::string SessionLog() const { return tbx::test::ReadFileBytes(root_ / "bin" / "logs" / "tumbo_racers_001.log"); }
  std::vector<std::string> DumpLines() const {
    std::istringstream in(tbx::test::ReadFileBytes(root_ / "dump" / "title.txt"));
    std::vector<std::string> lines;
    // A final line break adds no empty entry, so the size is the number of lines the title wrote.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Returned as uint8_t so that the result compares directly with movie_.
  std::vector<uint8_t> Dumped(const std::string& name) const {
    const std::string bytes = tbx::test::ReadFileBytes(root_ / "dump" / name);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after the last match began, so overlapping matches count
    // too: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  static size_t TopLevelTags(const std::vector<uint8_t>& movie) {
    // Too short to look for the first tag. Zero also stands for tags that cannot be read, and a
    // patched movie with zero tags fails the "one more than the original" check.
    if (movie.size() < 16) return 0;
    auto tags = tbx::test::ReadTags(movie, tbx::test::TopLevelStart(movie), movie.size());
    return tags ? tags->size() : 0;
  }

  fs::path root_;
  fs::path game_;
  fs::path xex_;
  // The movie the title is expected to hold. Its digest goes into the manifest, so a test that
  // replaces it must do so before WriteManifest.
  std::vector<uint8_t> movie_;
};

TEST_F(TitlePatchesProgramGuiTest, KnownMovieIsPatchedAndTheExitRowEndsTheProgram) {
  WriteManifest(true);
  const Run run = RunWalk({"--tbx_language=pt-BR"});
  ASSERT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;

  // The title's own movie stays byte for byte as it was; the patch goes into a copy.
  EXPECT_EQ(Dumped("title_movie.gfx"), movie_);
  const std::vector<uint8_t> first = Dumped("memory_file_1.gfx");
  EXPECT_EQ(Dumped("memory_file_2.gfx"), first);
  EXPECT_NE(first, movie_);
  // The patch adds exactly one top-level tag.
  EXPECT_EQ(TopLevelTags(first), TopLevelTags(movie_) + 1);

  const std::vector<std::string> lines = DumpLines();
  ASSERT_EQ(lines.size(), 14u) << run.output;
  // rfind with position 0 tries only the start of the line, so this is a "starts with" check.
  EXPECT_EQ(lines[0].rfind("title_movie 0x", 0), 0u);
  EXPECT_NE(lines[0].find(" " + std::to_string(movie_.size())), std::string::npos);
  // The same block both times: "0x<address> <size>".
  ASSERT_EQ(lines[1].rfind("memory_file 1 0x", 0), 0u);
  const std::string copy = lines[1].substr(std::string("memory_file 1 ").size());
  // Address and size must both agree, so the second open has to be answered with the first one's
  // block and not with a fresh copy.
  EXPECT_EQ(lines[2], "memory_file 2 " + copy);
  EXPECT_EQ(copy.substr(copy.find(' ') + 1), std::to_string(first.size()));
  // "title_movie " is 12 characters long, so the cut starts at the address and ends before the
  // next space. The patched copy must lie somewhere else.
  EXPECT_NE(copy.substr(0, copy.find(' ')), lines[0].substr(12, lines[0].find(' ', 12) - 12));
  EXPECT_EQ(lines[3], "text TBX_ONLINE_MENU [TBX_ONLINE_MENU]");
  // The exit and free race keys get Portuguese texts, while the keys before and after them come
  // back as the key in brackets.
  EXPECT_EQ(lines[4], "text mainMenu_exit Sair do Jogo");
  EXPECT_EQ(lines[5], "text mainMenu_exhibition Corrida Livre / Multiplayer");
  EXPECT_EQ(lines[6], "text mainMenu_cups [mainMenu_cups]");
  EXPECT_EQ(lines[13], "text TBX_EXIT_GAME");

  const std::string log = SessionLog();
  EXPECT_NE(log.find("[MAIN-MENU] scaleform hooks linked memory_file=0x82BD99F8 open_file=0x82C22F28 text=0x82A46B68"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[OPEN-FILE] package=game:\\TumboRacers_MainMenu/menu.gfx file=0x"), std::string::npos);
  // One copy for the package, one for the memory files.
  EXPECT_EQ(Count(log, "[MAIN-MENU] scaleform patch applied size=" + std::to_string(first.size()) +
                           " fingerprint=" + qvx::Sha256Hex(movie_.data(), movie_.size())),
            2u)
      << log;
  // Asked for as pt-BR on the command line, logged as PTB.
  EXPECT_EQ(Count(log, "[MAIN-MENU] localization language=PTB key=mainMenu_exit"), 1u);
  const size_t action = log.find("[MAIN-MENU] action=TBX_EXIT_GAME");
  ASSERT_NE(action, std::string::npos) << log;
  // The search starts at the action's position, which proves the exit comes after the action.
  EXPECT_NE(log.find("Exit Game selected, hard-exiting process.", action), std::string::npos);
  // The process ends without the normal shutdown, so that shutdown's line must be missing even
  // though the exit code is 0.
  EXPECT_EQ(log.find("clean exit"), std::string::npos);
}

TEST_F(TitlePatchesProgramGuiTest, ShippedManifestLeavesTheTitlesMovie) {
  WriteManifest(false);
  const Run run = RunWalk({});
  ASSERT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(Dumped("memory_file_1.gfx"), movie_);
  EXPECT_EQ(Dumped("memory_file_2.gfx"), movie_);
  const std::vector<std::string> lines = DumpLines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4], "text mainMenu_exit Exit Game");

  const std::string log = SessionLog();
  EXPECT_NE(log.find("[OPEN-FILE] package=game:\\TumboRacers_MainMenu/menu.gfx file=0x"), std::string::npos) << log;
  // Both memory files are recognised as movies and logged, yet neither is patched.
  EXPECT_EQ(Count(log, "[MAIN-MENU] gfx candidate size=" + std::to_string(movie_.size())), 2u);
  EXPECT_EQ(log.find("scaleform patch applied"), std::string::npos);
  // A movie the manifest does not know is passed over silently; a refusal is logged only for one
  // that is known but cannot be patched.
  EXPECT_EQ(log.find("patch rejected"), std::string::npos);
  EXPECT_NE(log.find("Exit Game selected, hard-exiting process."), std::string::npos);
}

TEST_F(TitlePatchesProgramGuiTest, MovieFromAFileIsTheTitlesAndARefusalIsLoggedOnce) {
  tbx::test::GfxMovieOptions options;
  options.exit_row_present = true;
  // Replaced before WriteManifest, so the digest is known and the refusal can only come from the
  // row that is already there.
  movie_ = tbx::test::BuildGfxMovie(options);
  const fs::path file = root_ / "menu.gfx";
  tbx::test::WriteFileBytes(file, std::string(movie_.begin(), movie_.end()));
  WriteManifest(true);
  const Run run = RunWalk({}, {"TBX_FAKE_TITLE_MOVIE=" + file.string()});
  ASSERT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(Dumped("title_movie.gfx"), movie_);
  EXPECT_EQ(Dumped("memory_file_1.gfx"), movie_);
  EXPECT_EQ(Dumped("memory_file_2.gfx"), movie_);
  const std::string log = SessionLog();
  // The package open and both memory files refuse it; the reason is logged once.
  EXPECT_EQ(Count(log, "[MAIN-MENU] patch rejected reason=exit row already present"), 1u) << log;
  EXPECT_EQ(log.find("scaleform patch applied"), std::string::npos);
}

// The unlock and achievements steps of the walk, after the texts: the title's
// lock queries through the unlock override, then its achievements request.
TEST_F(TitlePatchesProgramGuiTest, UnlocksAnswerTheLockQueriesAndTheAchievementsRequestOpensTheOverlay) {
  WriteManifest(false);
  const Run run = RunWalk({"--tbx_unlock_secret_characters=true", "--tbx_unlock_race_tracks=true"});
  ASSERT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::vector<std::string> lines = DumpLines();
  ASSERT_EQ(lines.size(), 14u) << run.output;
  // The last number of a query is 1 for locked and 0 for open. Character 3 and track 19 are
  // opened, character 12 stays locked in spite of the option, and item 19's lock step is skipped
  // while item 20's still runs.
  const std::vector<std::string> expected = {"character 3 0",        "character 12 1",   "track 19 0",
                                             "lock_item 19 skipped", "lock_item 20 ran", "achievements_ui r3=0"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.begin() + 13), expected);

  const std::string log = SessionLog();
  EXPECT_EQ(Count(log, "[UNLOCK-HOOK] found KartScreen_PlayerSelectManager.isCharacterLocked at 0x"), 1u) << log;
  // The title's own answer is still asked for and logged as the original before it is replaced.
  EXPECT_NE(log.find("[CHAR-UNLOCK] id=3 name=Dona Mirela original=locked override=available panel=local"),
            std::string::npos);
  EXPECT_NE(log.find("[TRACK-UNLOCK] id=19 name=Milky Way original=locked override=available context=free_race"),
            std::string::npos);
  EXPECT_NE(log.find("[Achievement] game menu requested the achievements UI"), std::string::npos);
  EXPECT_EQ(Count(log, "[Achievement] overlay open"), 1u);
}

TEST_F(TitlePatchesProgramGuiTest, ABrokenNameToStringSiteLeavesTheTitlesLocks) {
  WriteManifest(false);
  // The same options as in the test above, so the broken site alone accounts for the different
  // answers.
  const Run run = RunWalk({"--tbx_unlock_secret_characters=true", "--tbx_unlock_race_tracks=true"},
                          {"TBX_FAKE_TITLE_BREAK_SITE=NameToString"});
  ASSERT_FALSE(run.timed_out) << run.output;
  const std::vector<std::string> lines = DumpLines();
  ASSERT_EQ(lines.size(), 14u) << run.output;
  EXPECT_EQ(lines[7], "character 3 1");
  EXPECT_EQ(lines[9], "track 19 1");
  EXPECT_EQ(lines[10], "lock_item 19 ran");
  const std::string log = SessionLog();
  EXPECT_EQ(Count(log, "[CHAR-UNLOCK] fingerprint MISMATCH at NameToString"), 1u) << log;
  // One site that does not match keeps both overrides off, characters as well as tracks; the
  // title's answers of 1 stand.
  EXPECT_EQ(log.find("[UNLOCK-HOOK]"), std::string::npos);
}

}  // namespace

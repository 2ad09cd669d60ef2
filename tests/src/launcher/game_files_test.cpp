/*
 * Checks how a game folder is located, judged against a manifest and recovered after a broken
 * install. The manifest gives the size and SHA-256 of default.xex and a path and size for the
 * other files; the tests either fill one in code or load it from TOML. CheckGameFiles looks at
 * default.xex first and at the file list after that, and DescribeGameFiles turns its result into
 * the text shown to the user. Folders are scratch folders that a test changes step by step, so the
 * order of steps within a test matters.
 */
#include "launcher/game_files.h"
#include "title/game_manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qvx/sha256.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/disc_image_writer.h"
#include "tests/fixtures/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using tbx_test::TempFolder;
using tbx_test::WriteTestFile;

const std::string kXex = "XEX2 supported title image";

tbx::GameManifest TestManifest() {
  tbx::GameManifest m;
  m.xex_size = kXex.size();
  m.xex_sha256 = qvx::Sha256Hex(kXex);
  // These sizes match the strings written by WriteGoodFolder ("abc", "12345", "mv"). The order
  // matters too, because the first failing file in this list is the one reported.
  m.files = {{"TumboRacersGame/CookedXbox360/Core.xxx", 3},
             {"TumboRacersGame/CookedXbox360/Textures.tfc", 5},
             {"TumboRacersGame/Movies/INTRO.BIK", 2}};
  return m;
}

void WriteGoodFolder(const fs::path& folder) {
  WriteTestFile(folder / "default.xex", kXex);
  WriteTestFile(folder / "TumboRacersGame/CookedXbox360/Core.xxx", "abc");
  WriteTestFile(folder / "TumboRacersGame/CookedXbox360/Textures.tfc", "12345");
  WriteTestFile(folder / "TumboRacersGame/Movies/INTRO.BIK", "mv");
}

TEST(GameFilesTest, CheckStatusesAndDescriptions) {
  const tbx::GameManifest m = TestManifest();
  TempFolder dir;
  const fs::path game = dir / "game";

  tbx::GameCheckResult r = tbx::CheckGameFiles("", m);
  EXPECT_EQ(r.status, tbx::GameFilesStatus::kMissing);
  r = tbx::CheckGameFiles(game, m);
  EXPECT_EQ(r.status, tbx::GameFilesStatus::kMissing);
  EXPECT_EQ(tbx::DescribeGameFiles(r), "Game files: missing (default.xex)");
  // A folder that happens to be called default.xex counts as missing. It is removed again below
  // because WriteGoodFolder needs the name for a real file.
  fs::create_directories(game / "default.xex");
  r = tbx::CheckGameFiles(game, m);
  EXPECT_EQ(r.status, tbx::GameFilesStatus::kMissing);
  EXPECT_TRUE(r.xex_sha256.empty() && r.failed_path.empty());
  fs::remove(game / "default.xex");

  WriteGoodFolder(game);
  r = tbx::CheckGameFiles(game, m);
  EXPECT_EQ(r.status, tbx::GameFilesStatus::kReady);
  EXPECT_EQ(tbx::DescribeGameFiles(r),
            "Game files: valid (default.xex, size " + std::to_string(kXex.size()) + ", SHA-256 " + m.xex_sha256 + ")");

  // Textures truncated and INTRO deleted: the first failing file in manifest order.
  WriteTestFile(game / "TumboRacersGame/CookedXbox360/Textures.tfc", "1234");
  fs::remove(game / "TumboRacersGame/Movies/INTRO.BIK");
  r = tbx::CheckGameFiles(game, m);
  EXPECT_EQ(r.status, tbx::GameFilesStatus::kIncomplete);
  EXPECT_EQ(r.failed_path, "TumboRacersGame/CookedXbox360/Textures.tfc");
  EXPECT_EQ(tbx::DescribeGameFiles(r), "Game files: incomplete (default.xex, size " + std::to_string(kXex.size()) +
                                           ", SHA-256 " + m.xex_sha256 +
                                           "; missing or damaged: TumboRacersGame/CookedXbox360/Textures.tfc)");

  // One byte too long, so the size alone settles it: no hash is reported, and the description has
  // none to show. Textures.tfc is still truncated here, yet the wrong default.xex takes priority
  // over the incomplete file list.
  WriteTestFile(game / "default.xex", kXex + "!");
  r = tbx::CheckGameFiles(game, m);
  EXPECT_EQ(r.status, tbx::GameFilesStatus::kUnsupportedVersion);
  EXPECT_EQ(r.xex_sha256, "");
  EXPECT_EQ(tbx::DescribeGameFiles(r), "Game files: unsupported version (default.xex)");

  std::string other = kXex;
  // Changing one letter keeps the size equal, so the contents have to be hashed. The hash stays in
  // the result although the version is refused.
  other[0] = 'Y';
  WriteTestFile(game / "default.xex", other);
  r = tbx::CheckGameFiles(game, m);
  EXPECT_EQ(r.status, tbx::GameFilesStatus::kUnsupportedVersion);
  EXPECT_EQ(r.xex_sha256, qvx::Sha256Hex(other));
}

TEST(GameFilesTest, ManifestWithoutValuesNeverPasses) {
  TempFolder dir;
  const fs::path game = dir / "game";
  WriteTestFile(game / "default.xex", "");  // even an empty default.xex against an empty manifest
  tbx::GameManifest shipped;
  std::string error;
  ASSERT_TRUE(tbx::LoadGameManifest(fs::path(TBX_SOURCE_DIR) / "data/game_manifest.toml", shipped, error)) << error;
  EXPECT_EQ(shipped.files.size(), 18u);
  EXPECT_EQ(shipped.files.front().path, "TumboRacersGame/Xbox360TOC.txt");
  EXPECT_EQ(shipped.files.back().path, "TumboRacersGame/Movies/DISCLAIMER01_PTB.BIK");
  EXPECT_EQ(shipped.xex_size, 0u);
  // Both sizes are 0 here, so a bare size comparison would agree. A manifest without a real hash
  // must still reject the folder.
  EXPECT_EQ(tbx::CheckGameFiles(game, shipped).status, tbx::GameFilesStatus::kUnsupportedVersion);
}

TEST(GameFilesTest, ManifestLoading) {
  TempFolder dir;
  WriteTestFile(dir / "m.toml", "[default_xex]\nsize = 26\nsha256 = \"" + qvx::ToLowerCopy(std::string(64, 'A')) +
                                    "\"\n[[files]]\npath = \"a/b.bin\"\nsize = 7\n[[files]]\npath = \"c\"\nsize = 1\n");
  tbx::GameManifest m;
  std::string error;
  ASSERT_TRUE(tbx::LoadGameManifest(dir / "m.toml", m, error)) << error;
  EXPECT_EQ(m.xex_size, 26u);
  EXPECT_EQ(m.xex_sha256, std::string(64, 'a'));
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].path, "a/b.bin");
  EXPECT_EQ(m.files[0].size, 7u);

  // In turn: a negative size, a malformed hash, a file item without a path, a plain number where a
  // list of tables belongs, and text that is not TOML. Each must fail with an error text.
  const char* bad[] = {"[default_xex]\nsize = -1\n", "[default_xex]\nsha256 = \"xyz\"\n", "[[files]]\nsize = 3\n",
                       "files = 3\n", "not toml ["};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    WriteTestFile(dir / "bad.toml", text);
    EXPECT_FALSE(tbx::LoadGameManifest(dir / "bad.toml", m, error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(tbx::LoadGameManifest(dir / "absent.toml", m, error));

  {
    const tbx::test::ScopedEnv manifest("TBX_GAME_MANIFEST", (dir / "m.toml").string());
    EXPECT_EQ(tbx::GameManifestFile(), dir / "m.toml");
  }
  const tbx::test::ScopedEnv restore("TBX_GAME_MANIFEST", "");
  ::unsetenv("TBX_GAME_MANIFEST");
  EXPECT_EQ(tbx::GameManifestFile().filename(), "game_manifest.toml");
}

// A manifest that cannot be used is said once, with its file's name, instead
// of every game silently looking like another version.
TEST(GameFilesTest, UnusableManifestIsLoggedWithItsName) {
  TempFolder dir;
  const fs::path shipped = dir / "game_manifest.toml";
  // An empty hash and a file without a size are accepted and give no warning; a hash that is
  // present but malformed, as below, makes the manifest unusable.
  WriteTestFile(shipped, "[default_xex]\nsha256 = \"\"\n[[files]]\npath = \"a\"\n");
  {
    tbx::test::CapturedLog log;
    EXPECT_EQ(tbx::LoadManifestForUse(shipped).files.size(), 1u);
    EXPECT_TRUE(log.Texts(spdlog::level::warn).empty());
  }
  for (const char* text : {"not toml [", "[default_xex]\nsha256 = \"xyz\"\n"}) {
    SCOPED_TRACE(text);
    WriteTestFile(dir / "broken.toml", text);
    tbx::test::CapturedLog log;
    const tbx::GameManifest m = tbx::LoadManifestForUse(dir / "broken.toml");
    // The caller gets an empty manifest instead of a failure. With no hash in it no folder can
    // pass as ready, so the log line is the one sign of the cause.
    EXPECT_TRUE(m.files.empty());
    EXPECT_TRUE(m.xex_sha256.empty());
    const auto warnings = log.Texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(
        warnings[0].rfind(
            "Game manifest cannot be used, so no game files will match: " + (dir / "broken.toml").string() + ": ", 0),
        0u)
        << warnings[0];
  }
}

TEST(GameFilesTest, ResolveGameFolder) {
  TempFolder dir;
  // Without a game-folder.txt the default is "game" below the given folder. The cases below write
  // that file: its first line counts, trailing blanks and the carriage return are cut, and a blank
  // line falls back to the default.
  EXPECT_EQ(tbx::ResolveGameFolder(dir.path()), dir / "game");
  const struct {
    std::string text;
    fs::path expected;
  } cases[] = {
      {"/srv/games/tumbo  \r\nsecond line", "/srv/games/tumbo"},
      {"relative/folder\n", "relative/folder"},
      {"   \r\n", dir / "game"},
      {"", dir / "game"},
      {"/no/newline", "/no/newline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteTestFile(dir / "game-folder.txt", c.text);
    EXPECT_EQ(tbx::ResolveGameFolder(dir.path()), c.expected);
  }
}

TEST(GameFilesTest, NormalizeFolderPath) {
  EXPECT_EQ(tbx::NormalizeFolderPath(""), fs::path());
  EXPECT_EQ(tbx::NormalizeFolderPath("/"), fs::path());
  EXPECT_EQ(tbx::NormalizeFolderPath("//"), fs::path());
  // "." disappears, "b/.." cancels out and the trailing slash goes, leaving /a/c. The root, by
  // contrast, becomes an empty path, just like empty input.
  EXPECT_EQ(tbx::NormalizeFolderPath("/a/./b/../c/"), fs::path("/a/c"));
  EXPECT_EQ(tbx::NormalizeFolderPath("/a/c//"), fs::path("/a/c"));
  EXPECT_EQ(tbx::NormalizeFolderPath("rel"), fs::current_path() / "rel");
}

TEST(GameFilesTest, RestoreInterruptedInstall) {
  TempFolder dir;
  const fs::path game = dir / "game";
  const fs::path backup = dir / "game-install-backup";

  // Backup without default.xex is left alone.
  WriteTestFile(backup / "TumboRacersGame/x", "x");
  EXPECT_FALSE(tbx::RestoreInterruptedInstall(game));
  EXPECT_TRUE(fs::exists(backup));

  WriteTestFile(backup / "default.xex", kXex);
  // Even an empty folder blocks the restore, so a backup cannot replace something already at that
  // path. fs::remove below works because the folder is empty.
  fs::create_directories(game);  // a present game folder blocks the restore
  EXPECT_FALSE(tbx::RestoreInterruptedInstall(game));
  EXPECT_TRUE(fs::exists(backup / "default.xex"));

  fs::remove(game);
  EXPECT_TRUE(tbx::RestoreInterruptedInstall(game));
  EXPECT_TRUE(fs::exists(game / "default.xex"));
  EXPECT_FALSE(fs::exists(backup));

  EXPECT_FALSE(tbx::RestoreInterruptedInstall("/"));
}

}  // namespace

/*
 * Checks the updater's path rules against tables of inputs and expected answers. The first three
 * tests work on text alone: normalising or refusing a relative path, recognising device names and
 * recognising protected paths. The last two ask about links and file types, so each builds a real
 * tree in its own temporary folder. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qvx/update/path_rules.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using qvx::update::CheckRelativePath;
using qvx::update::IsPathWithin;
using qvx::update::IsPlainFile;
using qvx::update::IsProtectedUpdatePath;
using qvx::update::IsReservedDeviceName;

namespace {

TEST(UpdatePathRulesTest, RelativePathsNormaliseOrFailWithTheirReason) {
  struct Case {
    std::string text;
    const char* normalised;  // nullptr: refused with `reason`
    const char* reason;
  };
  const std::string segment255(255, 'a');
  // Five segments of 204 characters and four slashes make 5 * 204 + 4 = 1024, the longest path
  // accepted. Each segment stays well under 255, so that one more character breaks only the limit
  // on the whole path. Slashes at the end are dropped before the length counts, as the case with
  // "///" shows.
  std::string long1024 = std::string(204, 'a');
  for (char c : std::string("bcde")) long1024 += "/" + std::string(204, c);
  // The table borrows c_str() from segment255 and long1024, so both strings must be complete
  // before this point and stay unchanged while the table is in use.
  const Case cases[] = {
      {"a\\b\\c", "a/b/c", ""},
      {"a/./b", "a/b", ""},
      {"./a", "a", ""},
      {"a/", "a", ""},
      {"a///", "a", ""},
      {"C", "C", ""},
      {"read me.txt", "read me.txt", ""},
      {"caf\xC3\xA9/na\xC3\xAFve.txt", "caf\xC3\xA9/na\xC3\xAFve.txt", ""},
      {"x\x7F\xFF", "x\x7F\xFF", ""},
      {"com0", "com0", ""},
      {"com10", "com10", ""},
      {"console.txt", "console.txt", ""},
      {".con", ".con", ""},
      {segment255, segment255.c_str(), ""},
      {long1024 + "///", long1024.c_str(), ""},
      {"", nullptr, "empty path"},
      {"a/.", nullptr, "empty path segment"},
      {".", nullptr, "empty path segment"},
      {"a//b", nullptr, "empty path segment"},
      {"a/../b", nullptr, "path traversal"},
      {"..", nullptr, "path traversal"},
      {"/a", nullptr, "absolute path"},
      {"\\a", nullptr, "absolute path"},
      {"C:a", nullptr, "drive-qualified path"},
      {"c:", nullptr, "drive-qualified path"},
      {long1024 + "x", nullptr, "path too long"},
      {std::string(256, 'a'), nullptr, "path segment too long"},
      {"a<b", nullptr, "invalid character in path"},
      {"a|b", nullptr, "invalid character in path"},
      {"a\tb", nullptr, "invalid character in path"},
      {"a?", nullptr, "invalid character in path"},
      {"name.", nullptr, "invalid path segment ending"},
      {"name /x", nullptr, "invalid path segment ending"},
      {"con", nullptr, "reserved path name"},
      {"NUL.txt", nullptr, "reserved path name"},
      {"Com7.log", nullptr, "reserved path name"},
      {"lpt9", nullptr, "reserved path name"},
      {"bin/Aux.tar.gz", nullptr, "reserved path name"},
  };
  for (const Case& c : cases) {
    // Both outputs start with marker texts: success must replace the first and leave the reason
    // alone.
    std::string normalised = "stale";
    std::string reason = "untouched";
    const bool ok = CheckRelativePath(c.text, normalised, &reason);
    if (c.normalised) {
      EXPECT_TRUE(ok) << c.text << ": " << reason;
      EXPECT_EQ(normalised, c.normalised) << c.text;
      EXPECT_EQ(reason, "untouched") << c.text;
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(reason, c.reason) << c.text;
    }
  }
  std::string normalised;
  EXPECT_FALSE(CheckRelativePath("..", normalised, nullptr));  // no reason wanted
}

TEST(UpdatePathRulesTest, DeviceNamesByStem) {
  // The stem ends at the first dot, not the last, so Aux.tar.gz counts as Aux. Letter case is
  // ignored.
  for (const char* name : {"con", "PRN", "aux.x", "nul", "COM1", "lpt5.txt", "Aux.tar.gz"})
    EXPECT_TRUE(IsReservedDeviceName(name)) << name;
  // In ".con" the text before the first dot is empty, and "console" only begins with a device
  // name, so neither matches.
  for (const char* name : {"com0", "lpt0", "com10", "console", ".con", "co", ""})
    EXPECT_FALSE(IsReservedDeviceName(name)) << name;
}

TEST(UpdatePathRulesTest, ProtectedSegmentsAndExtensions) {
  // A path is protected by a whole segment, as in bin/SAVES/x, or by the extension of its last
  // segment, as in tools/setup.zip; both ignore letter case.
  for (const char* path : {"Game/readme.txt", "bin/SAVES/x", "Settings.toml", "docs/notes.LOG", "backup.tar.gz",
                           "5C3E91A4/file", "user_data.migrating", "a/b/default.xex", "x.AppImage", "tools/setup.zip"})
    EXPECT_TRUE(IsProtectedUpdatePath(path)) << path;
  // The near misses: games is not the segment Game, and the .zip in a.zip/readme belongs to a
  // folder. Settings.toml is protected by its full name, so another .toml file passes.
  for (const char* path : {"readme", "game.txt", "a.zip/readme", "games/x", "tumbo_racers", "data/tumbo_racers.toml"})
    EXPECT_FALSE(IsProtectedUpdatePath(path)) << path;
}

TEST(UpdatePathRulesTest, WithinComparesWholeComponentsAfterResolvingLinks) {
  tbx::test::TempFolder temp;
  fs::create_directories(temp / "app/sub");
  fs::create_directories(temp / "app2");
  fs::create_directories(temp / "App");
  fs::create_directory_symlink(temp / "app", temp / "link_to_app");
  EXPECT_TRUE(IsPathWithin(temp / "app", temp / "app"));
  // The path need not exist: only app/sub is on disk here.
  EXPECT_TRUE(IsPathWithin(temp / "app/sub/new/file", temp / "app"));
  EXPECT_TRUE(IsPathWithin(temp / "app/sub/../x", temp / "app"));
  EXPECT_TRUE(IsPathWithin(temp / "link_to_app/sub", temp / "app"));
  EXPECT_TRUE(IsPathWithin(temp / "app/sub", temp / "link_to_app/"));
  // As plain text app2 starts with app, so a comparison of string prefixes would wrongly accept
  // it.
  EXPECT_FALSE(IsPathWithin(temp / "app2", temp / "app"));
  EXPECT_FALSE(IsPathWithin(temp / "App/x", temp / "app"));  // bytes, not letter case
  EXPECT_FALSE(IsPathWithin(temp / "app/../app2", temp / "app"));
  EXPECT_FALSE(IsPathWithin(temp / "app", temp / "app/sub"));
  EXPECT_FALSE(IsPathWithin("", temp / "app"));
}

TEST(UpdatePathRulesTest, PlainFileIsARegularFileThatIsNoLink) {
  tbx::test::TempFolder temp;
  tbx::test::WriteFileBytes(temp / "file", "x");
  fs::create_directory(temp / "folder");
  fs::create_symlink(temp / "file", temp / "link");
  // Must succeed: a missing fifo would also give the false expected below, and the check would
  // then prove nothing.
  ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(IsPlainFile(temp / "file"));
  EXPECT_FALSE(IsPlainFile(temp / "missing"));
  EXPECT_FALSE(IsPlainFile(temp / "folder"));
  // The link leads to a regular file, so a check that followed it would answer true.
  EXPECT_FALSE(IsPlainFile(temp / "link"));
  EXPECT_FALSE(IsPlainFile(temp / "fifo"));
}

}  // namespace

/*
 * Exercises the basic file calls that take UTF-8 paths, each against real files in a temporary
 * folder. Success and failure are read from the return value and then confirmed on disk, since a
 * failed call must also leave the existing files as they were.
 */
#include "qvx/file_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using tbx::test::ReadFileBytes;
using tbx::test::TempFolder;
using tbx::test::WriteFileBytes;

TEST(FileHelpersTest, OpenFileUtf8ReadsAndWritesUtf8Paths) {
  TempFolder dir;
  // The escapes are the UTF-8 bytes of an accented i (two bytes) and a check mark (three bytes),
  // so the name covers both lengths as well as a space.
  const std::string path = (dir / "sett\xC3\xADngs \xE2\x9C\x93.txt").string();
  std::FILE* out = qvx::OpenFileUtf8(path, "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("hello", out);
  // Buffered text may reach the file only at fclose, so its result is checked before the contents
  // are read back.
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(ReadFileBytes(path), "hello");

  EXPECT_EQ(qvx::OpenFileUtf8((dir / "missing").string(), "rb"), nullptr);
  // Mode "wb" creates a missing file but not a missing folder.
  EXPECT_EQ(qvx::OpenFileUtf8((dir / "no-folder" / "x").string(), "wb"), nullptr);
}

TEST(FileHelpersTest, RemoveFileUtf8RemovesFilesAndEmptyFoldersOnly) {
  TempFolder dir;
  WriteFileBytes(dir / "a", "x");
  fs::create_directory(dir / "empty");
  fs::create_directories(dir / "full" / "inner");

  EXPECT_TRUE(qvx::RemoveFileUtf8((dir / "a").string()));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(qvx::RemoveFileUtf8((dir / "empty").string()));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  // Removal is not recursive: a folder with anything inside is refused and keeps its contents.
  EXPECT_FALSE(qvx::RemoveFileUtf8((dir / "full").string()));
  EXPECT_TRUE(fs::exists(dir / "full" / "inner"));
  // The file went in the first call, so removing it again reports false; callers cannot treat
  // false as "still there".
  EXPECT_FALSE(qvx::RemoveFileUtf8((dir / "a").string()));
}

TEST(FileHelpersTest, ReplaceFileUtf8PutsTheNewFileInPlace) {
  TempFolder dir;
  WriteFileBytes(dir / "new", "new contents");
  WriteFileBytes(dir / "target", "old");
  EXPECT_TRUE(qvx::ReplaceFileUtf8((dir / "new").string(), (dir / "target").string()));
  EXPECT_EQ(ReadFileBytes(dir / "target"), "new contents");
  // The source name is gone because the file is moved, not copied.
  EXPECT_FALSE(fs::exists(dir / "new"));

  // No target yet: the move creates it.
  WriteFileBytes(dir / "second", "2");
  EXPECT_TRUE(qvx::ReplaceFileUtf8((dir / "second").string(), (dir / "fresh").string()));
  EXPECT_EQ(ReadFileBytes(dir / "fresh"), "2");
}

TEST(FileHelpersTest, ReplaceFileUtf8FailureLeavesBothFiles) {
  TempFolder dir;
  // A missing source changes nothing.
  WriteFileBytes(dir / "target", "old");
  EXPECT_FALSE(qvx::ReplaceFileUtf8((dir / "missing").string(), (dir / "target").string()));
  EXPECT_EQ(ReadFileBytes(dir / "target"), "old");

  // A target that a file cannot replace (a folder with contents) keeps the source.
  WriteFileBytes(dir / "new", "new");
  fs::create_directories(dir / "busy" / "inner");
  EXPECT_FALSE(qvx::ReplaceFileUtf8((dir / "new").string(), (dir / "busy").string()));
  // The source holds the only copy of the new contents, so a failed replace must not delete it.
  EXPECT_EQ(ReadFileBytes(dir / "new"), "new");
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inner"));
}

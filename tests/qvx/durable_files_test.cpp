/*
 * Checks the order of disk flushes around a rename and what callers are told when one of them
 * fails. A RecordedFileSteps object logs flushes while it is in scope, and its on_flush can make a
 * chosen path fail. Order is judged by positions in that log, failures by the returned result
 * together with the bytes left on disk. The same outcomes are then followed upward from
 * CommitByRename through ReplaceFileUtf8 and CopyFileWithProgress to the settings store.
 */
#include "qvx/durable_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "qvx/file_helpers.h"
#include "qvx/settings_store.h"
#include "qvx/task.h"
#include "tests/fixtures/recorded_file_steps.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using tbx::test::ReadFileBytes;
using tbx::test::RecordedFileSteps;
using tbx::test::TempFolder;
using tbx::test::WriteFileBytes;

namespace {

TEST(DurableFilesTest, TreeIsFlushedFilesFirstThenFoldersDeepestFirstThenTheRename) {
  TempFolder dir;
  fs::create_directories(dir / "staging" / "a" / "b");
  WriteFileBytes(dir / "staging" / "top.bin", "1");
  WriteFileBytes(dir / "staging" / "a" / "b" / "deep.bin", "2");
  fs::create_symlink("top.bin", dir / "staging" / "link");
  RecordedFileSteps steps;
  const qvx::CommitResult result =
      qvx::CommitByRename(dir / "staging", dir / "live", [&](const fs::path& from, const fs::path& to) {
        // The mover is passed in so that the rename gets a place in the same log as the flushes;
        // without this note its order could not be compared.
        steps.Note("rename", from);
        std::error_code ec;
        fs::rename(from, to, ec);
        return !ec;
      });
  EXPECT_EQ(result, qvx::CommitResult::kDurable);
  EXPECT_EQ(ReadFileBytes(dir / "live" / "a" / "b" / "deep.bin"), "2");

  const int top = steps.IndexOf("flush", dir / "staging" / "top.bin");
  const int deep = steps.IndexOf("flush", dir / "staging" / "a" / "b" / "deep.bin");
  const int b = steps.IndexOf("flush", dir / "staging" / "a" / "b");
  const int a = steps.IndexOf("flush", dir / "staging" / "a");
  const int root = steps.IndexOf("flush", dir / "staging");
  const int rename = steps.IndexOf("rename", dir / "staging");
  const int parent = steps.IndexOf("flush", dir.path());
  // IndexOf gives -1 for a step that did not happen, and -1 would pass every "less than" check
  // below. Pinning the two files at 0 or above also proves the later steps in each chain took
  // place.
  ASSERT_GE(top, 0);
  ASSERT_GE(deep, 0);
  EXPECT_LT(deep, b);
  EXPECT_LT(b, a);
  EXPECT_LT(top, root);
  EXPECT_LT(a, root);
  EXPECT_LT(root, rename);
  // The new name lives in the parent folder, so that folder can only be flushed usefully once the
  // rename is done.
  EXPECT_LT(rename, parent);
  // A link is kept by its folder's flush; it is never opened itself.
  EXPECT_EQ(steps.IndexOf("flush", dir / "staging" / "link"), -1);
}

TEST(DurableFilesTest, FailedFlushBeforeTheRenameLeavesTheTargetAlone) {
  TempFolder dir;
  WriteFileBytes(dir / "new", "new");
  WriteFileBytes(dir / "target", "old");
  RecordedFileSteps steps;
  // Only the flush of the source fails, which is the last point where giving up still costs
  // nothing.
  steps.on_flush = [&](const fs::path& path) { return path != dir / "new"; };
  EXPECT_EQ(qvx::CommitByRename(dir / "new", dir / "target"), qvx::CommitResult::kNotMoved);
  EXPECT_EQ(ReadFileBytes(dir / "target"), "old");
  // Starts as true so that the false below must have been written by the call.
  bool durable = true;
  EXPECT_FALSE(qvx::ReplaceFileUtf8((dir / "new").string(), (dir / "target").string(), &durable));
  EXPECT_FALSE(durable);
  EXPECT_EQ(ReadFileBytes(dir / "target"), "old");
}

// The rename happened, only the folder flush failed: the new file is in place
// and the old one gone, so nobody may be told that nothing moved.
TEST(DurableFilesTest, FolderFlushFailureAfterTheRenameIsReportedAsInPlaceNotDurable) {
  TempFolder dir;
  RecordedFileSteps steps;
  // File flushes succeed here and only the folder's own flush fails, so each operation below gets
  // past its rename first.
  steps.on_flush = [&](const fs::path& path) { return path != dir.path(); };

  WriteFileBytes(dir / "new", "new");
  WriteFileBytes(dir / "target", "old");
  EXPECT_EQ(qvx::CommitByRename(dir / "new", dir / "target"), qvx::CommitResult::kNotDurable);
  EXPECT_EQ(ReadFileBytes(dir / "target"), "new");

  WriteFileBytes(dir / "newer", "newer");
  bool durable = true;
  EXPECT_TRUE(qvx::ReplaceFileUtf8((dir / "newer").string(), (dir / "target").string(), &durable));
  EXPECT_FALSE(durable);
  EXPECT_EQ(ReadFileBytes(dir / "target"), "newer");

  const std::string source = (dir / "source.bin").string();
  const std::string target = (dir / "copy.bin").string();
  WriteFileBytes(source, "payload");
  qvx::Task task;
  // A non-empty return does not mean the copy is absent: this message comes back with the full
  // payload at the target.
  EXPECT_EQ(qvx::CopyFileWithProgress(task, source, target),
            "The copy is in place at " + target + " but could not be flushed to disk");
  EXPECT_EQ(ReadFileBytes(target), "payload");

  // The settings file is saved: the new text is what the next start reads.
  const std::string settings = (dir / "settings.toml").string();
  WriteFileBytes(settings, "a = 1\n");
  qvx::TextFileSettings store(settings);
  store.Load();
  store.Set("a", "2");
  EXPECT_TRUE(store.Save());
  EXPECT_EQ(ReadFileBytes(settings), "a = 2\n");
}

TEST(DurableFilesTest, SettingsFileIsFlushedBeforeItsRenameAndItsFolderAfter) {
  TempFolder dir;
  const std::string settings = (dir / "settings.toml").string();
  WriteFileBytes(settings, "a = 1\n");
  RecordedFileSteps steps;
  qvx::TextFileSettings store(settings);
  store.Load();
  store.Set("a", "3");
  ASSERT_TRUE(store.Save());
  // Two steps in total: the temporary file is flushed under its .tmp name, hence before it is
  // renamed, and the folder follows. No mover is passed in here, so the rename adds no step.
  ASSERT_EQ(steps.steps().size(), 2u);
  EXPECT_EQ(steps.IndexOf("flush", settings + ".tmp"), 0);
  EXPECT_EQ(steps.IndexOf("flush", dir.path()), 1);
}

}  // namespace

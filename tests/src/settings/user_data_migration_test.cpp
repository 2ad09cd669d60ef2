/*
 * Runs MigrateUserData on temporary folders and checks which folder ends up in use, the status and
 * detail it reports, and what is left on disk. Sandbox supplies the folders and a table of file
 * operations whose wrappers count calls, consult the failure hooks and then hand over to the
 * default operations. A test arranges folders and hooks first, calls Migrate, then inspects the
 * result; a second Migrate stands for the next program start. Other tests cover the status texts,
 * the tree helpers, the order of disk flushes and a migration between two real file systems.
 */
#include "settings/user_data_migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/fixtures/recorded_file_steps.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using tbx::test::ReadFileBytes;
using tbx::test::TempFolder;
using tbx::test::WriteFileBytes;

namespace {

// A program folder and a legacy folder, with file operations that count their
// calls and can be told to fail.
struct Sandbox {
  // The lambdas stored in ops_ capture this, so a copied Sandbox would carry operations that count
  // and fail through the original object.
  Sandbox(const Sandbox&) = delete;
  Sandbox() {
    fs::create_directories(exe());
    // Captured by value in the lambdas below, because this local is gone once the constructor
    // returns and the hooks run much later.
    const auto defaults = tbx::DefaultUserDataFileOps();
    ops_.rename = [this, defaults](const fs::path& from, const fs::path& to, std::error_code& ec) {
      // Counted before the hook is asked, so the hook sees 1 for the first call and refused
      // renames are part of the total.
      ++renames_;
      if (fail_rename_ && fail_rename_(renames_, from, to)) {
        ec = std::make_error_code(std::errc::cross_device_link);
        return;
      }
      defaults.rename(from, to, ec);
    };
    ops_.copy_file = [this, defaults](const fs::path& from, const fs::path& to, std::error_code& ec) {
      ++copies_;
      if (fail_copy_) {
        ec = std::make_error_code(std::errc::no_space_on_device);
        return;
      }
      defaults.copy_file(from, to, ec);
      // Runs after the file has been written but before MigrateUserData gets control back, so a
      // hook can spoil the copy ahead of the verification. An injected copy failure returns
      // earlier and does not reach it.
      if (after_copy_) after_copy_(from, to);
    };
    ops_.remove_all = [this, defaults](const fs::path& path, std::error_code& ec) {
      // Recorded before the failure hook, so removed_ lists attempts in call order, including
      // refused ones.
      removed_.push_back(path);
      if (fail_remove_ && fail_remove_(path)) {
        ec = std::make_error_code(std::errc::permission_denied);
        return;
      }
      defaults.remove_all(path, ec);
    };
  }

  fs::path exe() const { return dir_.path() / "program"; }
  fs::path legacy() const { return dir_.path() / "home" / "tumbo_racers"; }
  fs::path portable() const { return exe() / "user_data"; }
  // Must match the name MigrateUserData uses for its unfinished copy, since tests plant leftovers
  // here and compare rename, flush and remove paths with it. It lies beside user_data, so
  // activating the copy is a rename inside one folder.
  fs::path staging() const { return exe() / "user_data.migrating"; }

  // Builds the tree that the two Expect methods check: two regular files, a nested folder, an
  // empty folder and a symlink. The two files are why a full copy gives copies_ == 2; the link and
  // the folders do not go through copy_file.
  void MakeLegacyData() {
    fs::create_directories(legacy() / "saves" / "slot1");
    fs::create_directories(legacy() / "empty");
    WriteFileBytes(legacy() / "settings.toml", "tbx_skip_intro = true\n");
    WriteFileBytes(legacy() / "saves" / "slot1" / "profile.bin", std::string(5000, 'p'));
    fs::create_symlink("saves/slot1/profile.bin", legacy() / "latest");
  }
  void ExpectLegacyIntact() const {
    EXPECT_EQ(ReadFileBytes(legacy() / "settings.toml"), "tbx_skip_intro = true\n");
    EXPECT_EQ(ReadFileBytes(legacy() / "saves" / "slot1" / "profile.bin"), std::string(5000, 'p'));
    EXPECT_EQ(fs::read_symlink(legacy() / "latest"), "saves/slot1/profile.bin");
  }
  void ExpectPortableHoldsData() const {
    EXPECT_EQ(ReadFileBytes(portable() / "settings.toml"), "tbx_skip_intro = true\n");
    EXPECT_EQ(ReadFileBytes(portable() / "saves" / "slot1" / "profile.bin"), std::string(5000, 'p'));
    EXPECT_EQ(fs::read_symlink(portable() / "latest"), "saves/slot1/profile.bin");
    EXPECT_TRUE(fs::is_directory(portable() / "empty"));
  }

  tbx::UserDataLocation Migrate(bool user_data_root_set = false) {
    return tbx::MigrateUserData(exe(), legacy(), user_data_root_set, ops_);
  }

  TempFolder dir_;
  tbx::UserDataFileOps ops_;
  int renames_ = 0;
  int copies_ = 0;
  std::vector<fs::path> removed_;
  // A hook left empty injects no failure. The arguments are the call number, starting at 1, the
  // source and the destination; returning true refuses the rename.
  std::function<bool(int, const fs::path&, const fs::path&)> fail_rename_;
  bool fail_copy_ = false;
  std::function<bool(const fs::path&)> fail_remove_;
  std::function<void(const fs::path&, const fs::path&)> after_copy_;
};

class UserDataMigrationTest : public ::testing::Test, public Sandbox {};

}  // namespace

TEST_F(UserDataMigrationTest, FreshInstallationUsesTheNewPortableFolder) {
  const auto location = Migrate();
  EXPECT_EQ(location.status, tbx::UserDataStatus::kPortable);
  EXPECT_EQ(location.active_folder, portable());
  EXPECT_EQ(location.portable_folder, portable());
  EXPECT_EQ(location.legacy_folder, legacy());
  EXPECT_TRUE(fs::is_directory(portable()));
  EXPECT_FALSE(fs::exists(portable() / ".write_test"));
  EXPECT_EQ(renames_ + copies_, 0);
}

TEST_F(UserDataMigrationTest, LegacyFolderOfEmptyFoldersHoldsNoData) {
  fs::create_directories(legacy() / "a" / "b");
  const auto location = Migrate();
  EXPECT_EQ(location.status, tbx::UserDataStatus::kPortable);
  EXPECT_TRUE(fs::is_directory(legacy() / "a" / "b"));
  EXPECT_TRUE(removed_.empty());
}

TEST_F(UserDataMigrationTest, RenameMovesTheLegacyDataInOneStep) {
  MakeLegacyData();
  const auto location = Migrate();
  EXPECT_EQ(location.status, tbx::UserDataStatus::kMigrated);
  EXPECT_EQ(location.active_folder, portable());
  EXPECT_EQ(location.detail, "");
  EXPECT_EQ(renames_, 1);
  EXPECT_EQ(copies_, 0);
  EXPECT_TRUE(removed_.empty());
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(legacy()));
  ExpectPortableHoldsData();
  // The next start finds only the portable data.
  EXPECT_EQ(Migrate().status, tbx::UserDataStatus::kPortable);
}

// Walks the whole copy path. The direct rename is refused, the tree is copied into the staging
// folder, and a second rename gives it the portable name. The planted leftover must be cleared
// before copying, or half.bin would end up among the migrated data.
TEST_F(UserDataMigrationTest, FailedRenameCopiesVerifiesActivatesAndRemovesTheOldFolder) {
  MakeLegacyData();
  fs::create_directories(staging() / "leftover");
  WriteFileBytes(staging() / "leftover" / "half.bin", "xx");
  fail_rename_ = [](int call, const fs::path&, const fs::path&) { return call == 1; };
  const auto location = Migrate();
  EXPECT_EQ(location.status, tbx::UserDataStatus::kMigrated) << location.detail;
  EXPECT_EQ(location.active_folder, portable());
  EXPECT_EQ(renames_, 2);
  EXPECT_EQ(copies_, 2);
  ASSERT_EQ(removed_.size(), 2u);
  EXPECT_EQ(removed_[0], staging());  // the earlier attempt, before copying
  EXPECT_EQ(removed_[1], legacy());
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_FALSE(fs::exists(portable() / "leftover"));
  ExpectPortableHoldsData();
}

// A portable folder that holds nothing but folders counts as empty and does not block the
// migration, yet it must go first: POSIX does not rename a folder onto one that has entries, and
// "old" is such an entry.
TEST_F(UserDataMigrationTest, PortableFolderOfEmptyFoldersIsClearedFirst) {
  MakeLegacyData();
  fs::create_directories(portable() / "old" / "empty");
  const auto location = Migrate();
  EXPECT_EQ(location.status, tbx::UserDataStatus::kMigrated) << location.detail;
  ASSERT_FALSE(removed_.empty());
  EXPECT_EQ(removed_[0], portable());
  EXPECT_FALSE(fs::exists(portable() / "old"));
  ExpectPortableHoldsData();
}

// Every failure on the way ends in status 4 with the legacy folder untouched
// and in use, and no staging folder left behind.
TEST_F(UserDataMigrationTest, EachFailedStepKeepsTheLegacyDataInUse) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> arrange;
    std::string detail;
  };
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();
  const std::string full = std::make_error_code(std::errc::no_space_on_device).message();
  const std::string xdev = std::make_error_code(std::errc::cross_device_link).message();
  // Refuses the direct rename, which forces the copy path, and would refuse the activation too.
  // Rows that fail earlier do not get as far as the second rename.
  const auto all_renames_fail = [](int, const fs::path&, const fs::path&) { return true; };
  const Case cases[] = {
      {"file in the way", [](Sandbox& t) { WriteFileBytes(t.portable(), "not a folder"); },
       "user_data exists and is not a folder"},
      {"link in the way",
       [](Sandbox& t) {
         fs::create_directories(t.dir_.path() / "elsewhere");
         // The link's target is a real folder, yet the link is refused with the same detail as a
         // plain file: the check must look at the entry itself and not follow it.
         fs::create_directory_symlink(t.dir_.path() / "elsewhere", t.portable());
       },
       "user_data exists and is not a folder"},
      {"empty portable folder cannot be cleared",
       [](Sandbox& t) {
         fs::create_directories(t.portable() / "sub");
         t.fail_remove_ = [&t](const fs::path& p) { return p == t.portable(); };
       },
       "cannot clear the empty user_data folder: " + denied},
      {"earlier attempt cannot be cleared",
       [&](Sandbox& t) {
         t.fail_rename_ = all_renames_fail;
         // This row creates no staging folder. The expected detail shows that its removal is
         // requested all the same, and that a refusal ends the migration.
         t.fail_remove_ = [&t](const fs::path& p) { return p == t.staging(); };
       },
       "cannot clear an earlier migration attempt: " + denied},
      {"copy fails",
       [&](Sandbox& t) {
         t.fail_rename_ = all_renames_fail;
         t.fail_copy_ = true;
       },
       "cannot copy the data: " + full},
      {"copy changes size before verification",
       [&](Sandbox& t) {
         t.fail_rename_ = all_renames_fail;
         t.after_copy_ = [](const fs::path&, const fs::path& to) {
           if (to.filename() == "profile.bin") WriteFileBytes(to, "short");
         };
       },
       "the copy does not match the original"},
      {"copy holds an extra entry",
       [&](Sandbox& t) {
         t.fail_rename_ = all_renames_fail;
         t.after_copy_ = [](const fs::path&, const fs::path& to) { WriteFileBytes(to.parent_path() / "extra", ""); };
       },
       "the copy does not match the original"},
      {"activating the copy fails", [&](Sandbox& t) { t.fail_rename_ = all_renames_fail; },
       "cannot activate the copied data: " + xdev},
      {"unsupported entry in the data",
       [&](Sandbox& t) {
         ASSERT_EQ(mkfifo((t.legacy() / "pipe").c_str(), 0600), 0);
         t.fail_rename_ = [](int call, const fs::path&, const fs::path&) { return call == 1; };
       },
       "cannot copy the data: " + std::make_error_code(std::errc::operation_not_supported).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Sandbox per row keeps the hooks, counters and folders of one failure away from the
    // next. Some hooks above hold a reference to it, which stays valid because they are stored
    // inside it.
    Sandbox t;
    t.MakeLegacyData();
    c.arrange(t);
    const auto location = t.Migrate();
    EXPECT_EQ(location.status, tbx::UserDataStatus::kMigrationFailed);
    EXPECT_EQ(location.detail, c.detail);
    EXPECT_EQ(location.active_folder, t.legacy());
    t.ExpectLegacyIntact();
    EXPECT_FALSE(fs::exists(t.staging()));
    const auto [warning, text] = tbx::DescribeUserDataLocation(location);
    EXPECT_TRUE(warning);
    EXPECT_EQ(text, "User data: migrating legacy data into user_data failed (" + c.detail +
                        "); using the legacy folder for this run");
  }
}

TEST_F(UserDataMigrationTest, OldFolderThatCannotBeRemovedLeavesBothAndLaterStartsPreferPortable) {
  MakeLegacyData();
  fail_rename_ = [](int call, const fs::path&, const fs::path&) { return call == 1; };
  fail_remove_ = [this](const fs::path& p) { return p == legacy(); };
  const auto location = Migrate();
  EXPECT_EQ(location.status, tbx::UserDataStatus::kMigratedOldFolderKept);
  EXPECT_EQ(location.active_folder, portable());
  EXPECT_EQ(location.detail,
            "cannot remove the old folder: " + std::make_error_code(std::errc::permission_denied).message());
  ExpectPortableHoldsData();
  ExpectLegacyIntact();

  // The next start of the program. The removal hook stays set, and both folders hold data now, so
  // the portable one is selected and the legacy one is left as it is.
  fail_rename_ = nullptr;
  const auto next = Migrate();
  EXPECT_EQ(next.status, tbx::UserDataStatus::kBothHoldData);
  EXPECT_EQ(next.active_folder, portable());
  ExpectLegacyIntact();
}

TEST_F(UserDataMigrationTest, RemovalThatLeavesTheOldFolderIsStatus2) {
  MakeLegacyData();
  fail_rename_ = [](int call, const fs::path&, const fs::path&) { return call == 1; };
  // Replaces the recording wrapper with one that reports success but leaves the legacy folder in
  // place, so success of the call alone must not count as removal. With no error code set, the
  // detail is the bare sentence without a reason.
  ops_.remove_all = [this](const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (path != legacy()) fs::remove_all(path, ec);
  };
  const auto location = Migrate();
  EXPECT_EQ(location.status, tbx::UserDataStatus::kMigratedOldFolderKept);
  EXPECT_EQ(location.detail, "cannot remove the old folder");
}

TEST_F(UserDataMigrationTest, UnusablePortableFolderFallsBackToTheLegacyFolder) {
  {
    SCOPED_TRACE("a file named user_data and no legacy data");
    // The same obstacle as in the failure table, but without legacy data there is nothing to
    // migrate, so the status is kPortableUnusable and not kMigrationFailed.
    WriteFileBytes(portable(), "x");
    const auto location = Migrate();
    EXPECT_EQ(location.status, tbx::UserDataStatus::kPortableUnusable);
    EXPECT_EQ(location.active_folder, legacy());
    EXPECT_EQ(ReadFileBytes(portable()), "x");
    fs::remove(portable());
  }
  {
    SCOPED_TRACE("write test cannot be written");
    // A folder with the probe file's name makes opening that file for writing fail, whatever the
    // permissions of the user who runs the tests.
    fs::create_directories(portable() / ".write_test");
    const auto location = Migrate();
    EXPECT_EQ(location.status, tbx::UserDataStatus::kPortableUnusable);
    EXPECT_EQ(location.active_folder, legacy());
  }
}

TEST_F(UserDataMigrationTest, BothFoldersWithDataKeepTheLegacyFolderUntouched) {
  MakeLegacyData();
  fs::create_directories(portable());
  WriteFileBytes(portable() / "settings.toml", "mine\n");
  const auto location = Migrate();
  EXPECT_EQ(location.status, tbx::UserDataStatus::kBothHoldData);
  EXPECT_EQ(location.active_folder, portable());
  EXPECT_EQ(ReadFileBytes(portable() / "settings.toml"), "mine\n");
  ExpectLegacyIntact();
  EXPECT_EQ(renames_ + copies_, 0);
}

TEST_F(UserDataMigrationTest, UserDataRootTouchesNoFolder) {
  MakeLegacyData();
  const auto location = Migrate(true);
  EXPECT_EQ(location.status, tbx::UserDataStatus::kUserDataRootGiven);
  EXPECT_EQ(location.active_folder, legacy());
  EXPECT_FALSE(fs::exists(portable()));
  EXPECT_EQ(renames_ + copies_, 0);
  EXPECT_TRUE(removed_.empty());
}

TEST(UserDataLocationTextTest, EveryStatusHasItsLine) {
  struct Case {
    tbx::UserDataStatus status;
    bool warning;
    std::string text;
  };
  const auto unknown = [](int number) { return static_cast<tbx::UserDataStatus>(number); };
  const Case cases[] = {
      {tbx::UserDataStatus::kPortable, false, "User data: portable path selected"},
      {tbx::UserDataStatus::kMigrated, false, "User data: migrated legacy data into user_data"},
      {tbx::UserDataStatus::kMigratedOldFolderKept, true,
       "User data: migrated legacy data into user_data; the old folder was not removed (why)"},
      {tbx::UserDataStatus::kBothHoldData, true,
       "User data: portable and legacy data both exist; portable data selected"},
      {tbx::UserDataStatus::kMigrationFailed, true,
       "User data: migrating legacy data into user_data failed (why); using the legacy folder for this run"},
      {tbx::UserDataStatus::kPortableUnusable, true,
       "User data: portable path unavailable; using the legacy folder for this run"},
      {tbx::UserDataStatus::kUserDataRootGiven, false, "User data: --user_data_root selected"},
      {unknown(7), false, ""},
      {unknown(-1), false, ""},
  };
  for (const Case& c : cases) {
    tbx::UserDataLocation location;
    location.status = c.status;
    location.detail = "why";
    const auto [warning, text] = tbx::DescribeUserDataLocation(location);
    EXPECT_EQ(warning, c.warning) << static_cast<int>(c.status);
    EXPECT_EQ(text, c.text) << static_cast<int>(c.status);
  }
}

TEST(UserDataTreeTest, FolderHasFilesAndTreeListing) {
  TempFolder dir;
  // Answering true on failure keeps an unreadable folder from passing as empty. Callers that must
  // tell a folder that does not exist from one with data need their own check.
  EXPECT_TRUE(tbx::FolderHasFiles(dir / "missing"));  // cannot be opened
  fs::create_directories(dir / "a" / "b");
  EXPECT_FALSE(tbx::FolderHasFiles(dir.path()));
  fs::create_symlink("nowhere", dir / "a" / "b" / "dangling");
  EXPECT_TRUE(tbx::FolderHasFiles(dir.path()));

  WriteFileBytes(dir / "a" / "f.bin", "12345");
  tbx::TreeEntries entries;
  std::error_code ec;
  ASSERT_TRUE(tbx::ListTreeEntries(dir.path(), entries, ec));
  using K = tbx::TreeEntryKind;
  // Paths are relative to the listed root, which has no entry of its own. The number is the size
  // in bytes for regular files, 5 for "12345", and 0 for folders and links.
  const tbx::TreeEntries expected = {
      {"a", {K::kFolder, 0}},
      {"a/b", {K::kFolder, 0}},
      {"a/b/dangling", {K::kSymlink, 0}},
      {"a/f.bin", {K::kRegular, 5}},
  };
  EXPECT_EQ(entries, expected);
  tbx::TreeEntries none;
  EXPECT_FALSE(tbx::ListTreeEntries(dir / "missing", none, ec));
  EXPECT_NE(ec.value(), 0);

  EXPECT_EQ(tbx::DescribeFileError("cannot copy the data", {}), "cannot copy the data");
  EXPECT_EQ(tbx::DescribeFileError("x", std::make_error_code(std::errc::permission_denied)),
            "x: " + std::make_error_code(std::errc::permission_denied).message());
}

// The copy path: every copied file and folder is flushed before the staging
// folder takes the portable name, that name's folder after the rename, and
// only then is the legacy folder removed.
TEST_F(UserDataMigrationTest, CopiedDataReachesTheDiskBeforeTheLegacyFolderIsRemoved) {
  MakeLegacyData();
  tbx::test::RecordedFileSteps steps;
  fail_rename_ = [&](int call, const fs::path& from, const fs::path&) {
    steps.Note("rename", from);
    return call == 1;
  };
  // Taken before ops_.remove_all is replaced, since a lambda that called the member itself would
  // recurse without end.
  const auto defaults = ops_.remove_all;
  ops_.remove_all = [&, defaults](const fs::path& path, std::error_code& ec) {
    steps.Note("remove", path);
    defaults(path, ec);
  };
  const auto location = Migrate();
  ASSERT_EQ(location.status, tbx::UserDataStatus::kMigrated) << location.detail;
  ExpectPortableHoldsData();

  const int activate = steps.IndexOf("rename", staging());
  // user_data is an entry of the program folder, so flushing that folder is what puts the
  // activating rename on disk.
  const int parent = steps.IndexOf("flush", exe());
  const int removal = steps.IndexOf("remove", legacy());
  // A step that did not happen is expected to have a negative index. Once activate is known to be
  // at least 0, the two comparisons at the end also fail if the parent flush or the removal is
  // absent.
  ASSERT_GE(activate, 0);
  for (const fs::path& copied : {staging() / "settings.toml", staging() / "saves" / "slot1" / "profile.bin",
                                 staging() / "saves" / "slot1", staging() / "saves", staging() / "empty", staging()}) {
    const int flush = steps.IndexOf("flush", copied);
    // Needed beside the next check, as a negative index would also be less than activate.
    EXPECT_GE(flush, 0) << copied;
    EXPECT_LT(flush, activate) << copied;
  }
  EXPECT_LT(activate, parent);
  EXPECT_LT(parent, removal);
}

TEST_F(UserDataMigrationTest, CopyThatCannotBeMadeDurableKeepsTheLegacyData) {
  MakeLegacyData();
  fail_rename_ = [](int call, const fs::path&, const fs::path&) { return call == 1; };
  {
    // The staging tree cannot be flushed: nothing is activated.
    tbx::test::RecordedFileSteps steps;
    steps.on_flush = [&](const fs::path& path) { return path != staging() / "settings.toml"; };
    const auto location = Migrate();
    EXPECT_EQ(location.status, tbx::UserDataStatus::kMigrationFailed);
    EXPECT_EQ(location.detail, "cannot flush the copied data to disk");
    EXPECT_EQ(location.active_folder, legacy());
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(portable()));
    ExpectLegacyIntact();
  }
  {
    // Activated, but its folder cannot be flushed: the portable copy is used
    // and the originals stay until a later start.
    renames_ = 0;
    tbx::test::RecordedFileSteps steps;
    steps.on_flush = [&](const fs::path& path) { return path != exe(); };
    const auto location = Migrate();
    EXPECT_EQ(location.status, tbx::UserDataStatus::kMigratedOldFolderKept);
    EXPECT_EQ(location.detail, "the copied data could not be flushed to disk");
    EXPECT_EQ(location.active_folder, portable());
    ExpectPortableHoldsData();
    ExpectLegacyIntact();
    // Holds for both blocks, since removed_ is not cleared between them. The legacy tree may go
    // only after the rename is known to be on disk.
    EXPECT_EQ(std::count(removed_.begin(), removed_.end(), legacy()), 0);
  }
  EXPECT_EQ(Migrate().status, tbx::UserDataStatus::kBothHoldData);
}

// Program folder and legacy folder on two file systems: the real rename
// fails with EXDEV and the copy path runs with the real file operations.
TEST(UserDataMigrationAcrossFileSystemsTest, LegacyFolderOnAnotherFileSystemIsCopiedAndRemoved) {
  struct stat shm {
  }, tmp{};
  TempFolder program;
  // The same st_dev means one file system: the rename would succeed and the copy path would not
  // run, so the test is skipped instead of passing without proof.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(program.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system (/dev/shm) on this machine";
  }
  // mkdtemp replaces the X characters in place, so this must be a writable array, and the path is
  // taken from it afterwards.
  char pattern[] = "/dev/shm/tbx-legacy-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path legacy = pattern;
  WriteFileBytes(legacy / "settings.toml", "tbx_skip_intro = true\n");
  fs::create_directories(legacy / "saves");
  WriteFileBytes(legacy / "saves" / "profile.bin", std::string(3000, 's'));
  tbx::test::RecordedFileSteps steps;
  const auto location = tbx::MigrateUserData(program.path(), legacy, false, tbx::DefaultUserDataFileOps());
  EXPECT_EQ(location.status, tbx::UserDataStatus::kMigrated) << location.detail;
  EXPECT_EQ(ReadFileBytes(program.path() / "user_data" / "saves" / "profile.bin"), std::string(3000, 's'));
  // Looked up under the staging name, because the file is flushed before the rename gives it its
  // final path.
  EXPECT_TRUE(steps.Flushed(program.path() / "user_data.migrating" / "saves" / "profile.bin"));
  EXPECT_TRUE(steps.Flushed(program.path()));
  EXPECT_FALSE(fs::exists(legacy));
  std::error_code ignored;
  // This folder lies outside the TempFolder, so it needs its own cleanup if the migration left it
  // behind. The error code form does not throw on failure.
  fs::remove_all(legacy, ignored);
}

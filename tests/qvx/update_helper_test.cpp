#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvx/update/install_journal.h"
#include "qvx/update/update_controller.h"
#include "qvx/update/update_job.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using qvx::update::UpdateJob;

namespace {

// The helper is executed from the build tree, so it has to be built before these tests run.
const fs::path kHelper = fs::path(TBX_BINARY_DIR) / "bin" / "qvx-updater";

// A program that records which version ran, where, and with what.
std::string Program(const std::string& version, const fs::path& marker) {
  // The output goes to a ".tmp" file that is then renamed, because WaitForMarker polls for
  // existence alone and could otherwise read half a record. The single quotes let the marker's
  // path contain spaces. For "new" with the arguments "--x" and "" the file holds "new", the
  // working folder, "[--x]" and "[]", one per line.
  return "#!/bin/sh\n{ echo " + version + "; pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > '" + marker.string() +
         ".tmp'; mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
}

// The child turns into sleep, so the returned pid lives for the given number of seconds. The
// caller must wait for it.
pid_t StartChild(const char* seconds) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the test process's exit handlers and buffered
    // output, which the forked copy would otherwise run a second time.
    _exit(127);
  }
  return pid;
}

// Follows symbolic links. The mask drops the file type and keeps the permission, set-id and sticky
// bits, so results compare directly with values such as 0755.
mode_t Mode(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Tells a file that was left alone from one replaced by an identical copy: renaming a copy over
// the name brings a new inode even when bytes and mode are equal.
ino_t Inode(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_ino;
}

// Every entry below `root`: a file's bytes and mode, a folder's mode.
std::map<std::string, std::pair<std::string, mode_t>> Snapshot(const fs::path& root) {
  // A sorted map keyed by relative path makes two snapshots comparable whatever order the folder
  // iterator returns. Inodes and times are left out, so a file put back with the same bytes and
  // mode counts as unchanged.
  std::map<std::string, std::pair<std::string, mode_t>> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const bool file = entry.is_regular_file();
    entries[entry.path().lexically_relative(root).generic_string()] = {
        file ? tbx::test::ReadFileBytes(entry.path()) : "", Mode(entry.path())};
  }
  return entries;
}

// Holds the paths, the job and the child processes that the tests share. A test changes job_ or
// the files first and then calls Run, which fills in the parent's pid and writes the job file.
class UpdateHelperIntegrationTest : public ::testing::Test {
 protected:
  // Kept apart from Prepare so that a test looping over several cases can start each one from a
  // fresh installation.
  void SetUp() override { Prepare(); }
  // A fresh installation of the old release, the new one staged in a
  // workspace of the temporary folder.
  void Prepare() {
    // The workspace lies under tmp_ and goes with it. The marker lies outside both folders and
    // needs its own removal, or an earlier case's record would satisfy WaitForMarker.
    for (const fs::path& folder : {install_, tmp_}) fs::remove_all(folder);
    fs::remove(marker_);
    fs::create_directories(install_ / "data");
    fs::create_directories(work_ / "staging/data/nested");
    fs::create_directories(work_ / "backup");
    tbx::test::WriteFileBytes(install_ / "tumbo_racers", Program("old", marker_));
    fs::permissions(install_ / "tumbo_racers", fs::perms(0755));
    tbx::test::WriteFileBytes(install_ / "data/tumbo_racers.toml", "old toml");
    tbx::test::WriteFileBytes(install_ / "settings.toml", "the player's settings");
    tbx::test::WriteFileBytes(work_ / "staging/tumbo_racers", Program("new", marker_));
    fs::permissions(work_ / "staging/tumbo_racers", fs::perms(0755));
    tbx::test::WriteFileBytes(work_ / "staging/data/tumbo_racers.toml", "new toml");
    // Set outright so that the mode expected after the install does not depend on the umask of the
    // test run.
    fs::permissions(work_ / "staging/data/tumbo_racers.toml", fs::perms(0644));
    tbx::test::WriteFileBytes(work_ / "staging/data/nested/new.txt", "nested");
    // The paths are in ascending order and each ends with a line feed; the helper refuses a
    // manifest that breaks either rule. This order is also the order of installation that later
    // tests count on.
    tbx::test::WriteFileBytes(work_ / "manifest.txt", "data/nested/new.txt\ndata/tumbo_racers.toml\ntumbo_racers\n");
    job_.install_dir = install_;
    job_.staging_dir = work_ / "staging";
    job_.backup_dir = work_ / "backup";
    job_.manifest = work_ / "manifest.txt";
    job_.restart_program = install_ / "tumbo_racers";
    job_.log_file = work_ / "qvx-updater.log";
    // The empty argument in the middle must reach the restarted program as an argument of its own,
    // seen as "[]" in the marker.
    job_.arguments = {"--x", "", "--tbx_launcher=true"};
  }
  void TearDown() override {
    // Run empties this list after reaping its child, so something is left here only if Run was cut
    // short.
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Runs the helper with a parent that exits after `parent_seconds`; its exit code.
  int Run(const char* parent_seconds = "0.3", std::vector<std::string> env = {}) {
    const pid_t parent = StartChild(parent_seconds);
    children_.push_back(parent);
    job_.parent_pid = static_cast<std::uint32_t>(parent);
    std::string error;
    EXPECT_TRUE(qvx::update::WriteUpdateJob(work_ / "job.txt", job_, error)) << error;
    const pid_t helper = fork();
    if (helper == 0) {
      // putenv keeps the pointer it is given, and env stays alive until execl copies the
      // environment. Doing this after the fork leaves the test process's own environment alone.
      for (const std::string& pair : env) putenv(const_cast<char*>(pair.c_str()));
      // An ignored signal and a resource limit both survive exec, so setting them in the child is
      // enough, and the test process can still write large files.
      if (file_size_limit_) {
        // A full disk: writes past the limit fail with EFBIG instead of ending the helper.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*file_size_limit_, *file_size_limit_};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      execl(kHelper.c_str(), kHelper.c_str(), "--job", (work_ / "job.txt").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The "launcher" ends on its own; reap it so its pid is free again.
    std::thread reaper([parent] { waitpid(parent, nullptr, 0); });
    // The helper is waited for here while the other thread reaps the launcher. Done one after the
    // other on this thread, the launcher could stay a zombie, its pid still taken, for as long as
    // the helper waited for it.
    int status = 0;
    waitpid(helper, &status, 0);
    reaper.join();
    children_.clear();
    // -1 means that a signal ended the helper, which is what the tests of an interrupted install
    // expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string WaitForMarker(int tenths = 40) {
    // Ten polls of 10 ms make a tenth of a second, so the default of 40 waits up to 4 seconds.
    // When the time runs out the missing file is read anyway, and the test of an outside program
    // expects that to give an empty string.
    for (int i = 0; i < tenths * 10 && !fs::exists(marker_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return tbx::test::ReadFileBytes(marker_);
  }
  std::string HelperLog() { return tbx::test::ReadFileBytes(job_.log_file); }

  // What the launcher's start does: an update controller for this installation.
  std::vector<std::string> StartLauncher(const fs::path& install_dir) {
    // Declared before the controller, so the callback's reference stays valid for as long as the
    // controller lives. The tests look at what constructing the controller does; no other method
    // is called.
    std::vector<std::string> log;
    tbx::test::TempDirScope tmpdir(tmp_);
    qvx::update::UpdateConfig config;
    config.current_version = "0.1.0";
    config.install_dir = install_dir;
    config.restart_program = install_dir / "tumbo_racers";
    config.log = [&log](std::string_view line) { log.emplace_back(line); };
    qvx::update::UpdateController controller(std::move(config));
    return log;
  }

  // Must stay the first member: the paths below are built from it, and members are initialized in
  // the order of declaration. For the same reason tmp_ comes before work_.
  tbx::test::TempFolder temp_;
  // The space in the name checks that paths pass through the job, the journal and the restart
  // unsplit.
  fs::path install_ = temp_ / "install dir";
  fs::path tmp_ = temp_ / "tmp";
  fs::path work_ = tmp_ / "qvx-update-1-1-helper";
  fs::path marker_ = temp_ / "ran.txt";
  UpdateJob job_;
  std::vector<pid_t> children_;
  // Empty means no limit. Prepare does not reset it, so a test that loops over cases must do so
  // itself.
  std::optional<rlim_t> file_size_limit_;
};

// Each line gets a line feed, so an empty result means that nothing at all was logged.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(UpdateHelperIntegrationTest, InstallsTheManifestAndStartsTheNewProgram) {
  tbx::test::WriteFileBytes(work_ / "update.zip", "the downloaded package");
  ASSERT_EQ(Run(), 0) << HelperLog();
  EXPECT_EQ(WaitForMarker(), "new\n" + install_.string() + "\n[--x]\n[]\n[--tbx_launcher=true]\n");
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/tumbo_racers.toml"), "new toml");
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/nested/new.txt"), "nested");
  // The player's settings are not in the manifest and must survive the update.
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "settings.toml"), "the player's settings");
  EXPECT_EQ(Mode(install_ / "tumbo_racers"), 0755u);
  EXPECT_EQ(Mode(install_ / "data/tumbo_racers.toml"), 0644u);
  EXPECT_FALSE(fs::exists(install_ / "tumbo_racers.qvx-new"));
  EXPECT_NE(HelperLog().find("Update installed: 3 files"), std::string::npos);
  // Staging, backup and the package were the workspace's own: they are gone,
  // with the journal; the rest stays for the launcher's sweep.
  EXPECT_FALSE(fs::exists(work_ / "staging"));
  EXPECT_FALSE(fs::exists(work_ / "backup"));
  EXPECT_FALSE(fs::exists(work_ / "update.zip"));
  EXPECT_FALSE(fs::exists(work_ / qvx::update::kInstallJournalName));
  EXPECT_TRUE(fs::exists(work_ / "job.txt"));
  EXPECT_TRUE(fs::exists(work_ / "manifest.txt"));
  EXPECT_TRUE(fs::exists(job_.log_file));
}

TEST_F(UpdateHelperIntegrationTest, LauncherThatDoesNotExitLeavesEverything) {
  // The launcher lives for 30 seconds but the helper waits only one, so it gives up with exit code
  // 2 before changing a file or starting a program.
  ASSERT_EQ(Run("30", {"QVX_UPDATER_WAIT_SECONDS=1"}), 2);
  EXPECT_NE(HelperLog().find("The launcher did not exit in time."), std::string::npos);
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/tumbo_racers.toml"), "old toml");
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(UpdateHelperIntegrationTest, FailedInstallPutsTheOldFilesBackAndStartsTheOldProgram) {
  // Where the release has a file the installation holds a folder with a file in it.
  fs::remove(work_ / "manifest.txt");
  // "zzz" sorts last, so the other three entries are already in place when the install fails on it
  // and there is something to undo.
  tbx::test::WriteFileBytes(work_ / "staging/zzz", "z");
  tbx::test::WriteFileBytes(work_ / "manifest.txt", "data/nested/new.txt\ndata/tumbo_racers.toml\ntumbo_racers\nzzz\n");
  fs::create_directories(install_ / "zzz");
  tbx::test::WriteFileBytes(install_ / "zzz/keep", "keep");
  ASSERT_EQ(Run(), 3) << HelperLog();
  const std::string log = HelperLog();
  EXPECT_NE(log.find("Install failed: "), std::string::npos) << log;
  // The count covers every entry undone: two files put back and data/nested/new.txt, which had no
  // old version and is removed.
  EXPECT_NE(log.find("Previous files restored: 3"), std::string::npos) << log;
  EXPECT_EQ(WaitForMarker().substr(0, 4), "old\n");
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/tumbo_racers.toml"), "old toml");
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "tumbo_racers"), Program("old", marker_));
  // The folder was made by the install, so the rollback has to remove it along with its file.
  EXPECT_FALSE(fs::exists(install_ / "data/nested"));
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "zzz/keep"), "keep");
}

TEST_F(UpdateHelperIntegrationTest, ManifestsAndJobsThatAreRefused) {
  struct Case {
    const char* manifest;
    int exit_code;
  };
  const Case cases[] = {
      {"tumbo_racers\ndata/tumbo_racers.toml\n", 3},  // not ascending
      {"../evil.txt\n", 3},
      {"settings.toml\n", 3},  // protected
      {"missing.txt\n", 3},    // not staged
      {"tumbo_racers", 3},     // no final line feed
  };
  // The installation is not prepared again between cases, because a refused manifest must leave it
  // as it was.
  for (const Case& c : cases) {
    tbx::test::WriteFileBytes(work_ / "manifest.txt", c.manifest);
    fs::remove(marker_);
    EXPECT_EQ(Run(), c.exit_code) << c.manifest;
    EXPECT_NE(HelperLog().find("Install failed: "), std::string::npos);
    EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/tumbo_racers.toml"), "old toml");
    // Seen from the installation, "../evil.txt" would land in the folder above it, which is temp_.
    EXPECT_FALSE(fs::exists(temp_ / "evil.txt"));
  }
  // Started by hand because Run passes an absolute job path. A relative one ends with 1, not with
  // the 3 of a failed install.
  const pid_t helper = fork();
  if (helper == 0) {
    execl(kHelper.c_str(), kHelper.c_str(), "--job", "relative/job.txt", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(helper, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(UpdateHelperIntegrationTest, RestartProgramOutsideTheInstallationIsNeverStarted) {
  const fs::path outside = temp_ / "elsewhere";
  tbx::test::WriteFileBytes(outside, Program("outside", marker_));
  fs::permissions(outside, fs::perms(0755));
  job_.restart_program = outside;
  const auto before = Snapshot(install_);
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(HelperLog().find("The program to restart is outside the installation."), std::string::npos);
  EXPECT_EQ(HelperLog().find("Starting "), std::string::npos) << HelperLog();
  // Absence can only be shown by waiting the time out, so this uses one second instead of four.
  EXPECT_EQ(WaitForMarker(10), "");
  EXPECT_EQ(Snapshot(install_), before);
  // An empty backup and no journal show that the job was refused before any install step began.
  EXPECT_TRUE(fs::is_empty(work_ / "backup"));
  EXPECT_FALSE(fs::exists(work_ / qvx::update::kInstallJournalName));
}

// A file whose copy cannot be written beside it was never replaced: only what
// was put in place before it is undone, and the old program starts.
TEST_F(UpdateHelperIntegrationTest, FileThatCannotBePutInPlaceLeavesTheOldOneAndStartsTheOldProgram) {
  struct Case {
    const char* label;
    bool full_disk;  // else its ".qvx-new" name is taken by a folder
  };
  for (const Case& c : {Case{"full disk", true}, Case{"name blocked by a folder", false}}) {
    SCOPED_TRACE(c.label);
    Prepare();
    // Larger than the disk allows: its old copy and everything before it fit.
    tbx::test::WriteFileBytes(work_ / "staging/data/tumbo_racers.toml", std::string(256 * 1024, 't'));
    if (c.full_disk) {
      // The staged file has 256 KiB, so its copy breaks off at 64 KiB, while the small files
      // before it are written whole.
      file_size_limit_ = 64 * 1024;
    } else {
      file_size_limit_.reset();
      // The folder is given a file because an empty one could simply be removed or renamed over.
      fs::create_directories(install_ / "data/tumbo_racers.toml.qvx-new");
      tbx::test::WriteFileBytes(install_ / "data/tumbo_racers.toml.qvx-new/inside", "inside");
    }
    // Taken after the blocking folder is made, so the comparison also requires that folder and its
    // content to survive.
    const auto before = Snapshot(install_);
    const ino_t old_toml = Inode(install_ / "data/tumbo_racers.toml");
    ASSERT_EQ(Run(), 3) << HelperLog();
    const std::string log = HelperLog();
    EXPECT_NE(log.find("Install failed: Cannot install " + (install_ / "data/tumbo_racers.toml").string()),
              std::string::npos)
        << log;
    // Only data/nested/new.txt comes before the failing file in the manifest. The line feed keeps
    // the 1 from matching a longer number such as 10.
    EXPECT_NE(log.find("Previous files restored: 1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Rollback incomplete"), std::string::npos) << log;
    EXPECT_EQ(WaitForMarker().substr(0, 4), "old\n");
    EXPECT_EQ(Snapshot(install_), before);
    EXPECT_EQ(Inode(install_ / "data/tumbo_racers.toml"), old_toml);  // never touched
    EXPECT_FALSE(fs::exists(work_ / qvx::update::kInstallJournalName));
  }
}

// A helper ended part-way leaves a mix of releases; the launcher's next start
// puts the old one back from the journal before anything else.
TEST_F(UpdateHelperIntegrationTest, InterruptedInstallIsUndoneAtTheNextStart) {
  // The manifest's order: data/nested/new.txt (new), data/tumbo_racers.toml, tumbo_racers.
  const char* undone_lines[] = {"Removed data/nested/new.txt", "Put back data/tumbo_racers.toml",
                                "Put back tumbo_racers"};
  // Covers every stopping point, from a journal with no file placed yet to all three files placed
  // but the journal still there.
  for (int placed = 0; placed <= 3; ++placed) {
    SCOPED_TRACE("stopped after " + std::to_string(placed) + " files");
    Prepare();
    const auto before = Snapshot(install_);
    EXPECT_EQ(Run("0.3", {"QVX_UPDATER_TEST_STOP_AFTER=" + std::to_string(placed)}), -1) << HelperLog();
    ASSERT_TRUE(fs::exists(work_ / qvx::update::kInstallJournalName));
    EXPECT_EQ(fs::exists(install_ / "data/nested/new.txt"), placed >= 1);
    // After one file the second one's copy already lies beside its target but has not taken its
    // name. The snapshot below shows that undoing clears this copy away too.
    if (placed == 1) {
      EXPECT_TRUE(fs::exists(install_ / "data/tumbo_racers.toml.qvx-new"));
    }
    if (placed == 2) {
      EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/tumbo_racers.toml"), "new toml");
    }

    const std::string log = Joined(StartLauncher(install_));
    EXPECT_EQ(Snapshot(install_), before) << log;
    EXPECT_NE(log.find("Undoing an interrupted update of " + install_.string()), std::string::npos) << log;
    // The expected lines follow the manifest's order, so stopping after two files requires the
    // first two of them.
    for (int i = 0; i < placed; ++i) EXPECT_NE(log.find(undone_lines[i]), std::string::npos) << log;
    EXPECT_NE(log.find("Interrupted update undone: "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(work_ / qvx::update::kInstallJournalName));
    // Neither the interrupted helper nor the launcher's start may have run a program.
    EXPECT_FALSE(fs::exists(marker_));
  }
}

TEST_F(UpdateHelperIntegrationTest, JournalOfARunningHelperOrOfAnotherInstallationIsLeftAlone) {
  // Stopping after two files leaves the new data beside the old program, a mix that any unwanted
  // undoing would change.
  EXPECT_EQ(Run("0.3", {"QVX_UPDATER_TEST_STOP_AFTER=2"}), -1) << HelperLog();
  const fs::path journal = work_ / qvx::update::kInstallJournalName;
  const auto mixed = Snapshot(install_);
  {
    // A helper still at work holds the journal's lock.
    const int held = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    // A flock lock belongs to the open file description, so it also shuts out a second open of the
    // journal within this same process. Closing the descriptor releases it.
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_EQ(Joined(StartLauncher(install_)), "");
    close(held);
  }
  fs::create_directories(temp_ / "another install");
  // The journal names the folder it belongs to, so a start from another folder must neither touch
  // it nor log anything.
  EXPECT_EQ(Joined(StartLauncher(temp_ / "another install")), "");
  EXPECT_EQ(Snapshot(install_), mixed);
  EXPECT_TRUE(fs::exists(journal));
  // Its own installation's start still undoes it.
  StartLauncher(install_);
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/tumbo_racers.toml"), "old toml");
  EXPECT_FALSE(fs::exists(journal));
}

TEST(InstallJournalTest, ReadsCompleteLinesAndRefusesUnsafePaths) {
  using qvx::update::InstallStep;
  // The paths need not exist, since only text is parsed here.
  const std::string header = "format=1\ninstall_dir=/games/tr\nbackup_dir=/tmp/qvx-update-1/backup\n";
  qvx::update::InstallJournal journal;
  // A last line without its line feed never reached the disk whole: its change never began.
  ASSERT_TRUE(qvx::update::ParseInstallJournal(
      header + "folder=data\nadded=data/a.txt\nreplaced=tumbo_racers\nadded=dat", journal));
  EXPECT_EQ(journal.install_dir, "/games/tr");
  EXPECT_EQ(journal.backup_dir, "/tmp/qvx-update-1/backup");
  // Four step lines are given but the cut-off "added=dat" is dropped, which leaves three, in the
  // order written.
  ASSERT_EQ(journal.steps.size(), 3u);
  EXPECT_EQ(journal.steps[0].kind, InstallStep::kFolderMade);
  EXPECT_EQ(journal.steps[1].kind, InstallStep::kFileAdded);
  EXPECT_EQ(journal.steps[2].kind, InstallStep::kFileReplaced);
  EXPECT_EQ(journal.steps[2].path, "tumbo_racers");
  // In turn: another format, a relative install folder, a climb out of the folder, an absolute
  // path, a protected file, an unknown step, an empty path component, and a header without its
  // folders.
  for (const std::string& bad : {std::string("format=2\ninstall_dir=/a\nbackup_dir=/b\n"),
                                 std::string("format=1\ninstall_dir=a\nbackup_dir=/b\n"), header + "added=../x\n",
                                 header + "added=/etc/passwd\n", header + "replaced=settings.toml\n",
                                 header + "removed=x\n", header + "added=a//b\n", std::string("format=1\n")}) {
    EXPECT_FALSE(qvx::update::ParseInstallJournal(bad, journal)) << bad;
  }
}

}  // namespace

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qvx/update/update_job.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using qvx::update::UpdateJob;

namespace {

const fs::path kHelper = fs::path(TBX_BINARY_DIR) / "bin" / "qvx-updater";

// A program that records which version ran, where, and with what.
std::string Program(const std::string& version, const fs::path& marker) {
  return "#!/bin/sh\n{ echo " + version + "; pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > '" +
         marker.string() + ".tmp'; mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
}

pid_t StartChild(const char* seconds) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

mode_t Mode(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class UpdateHelperIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    fs::permissions(work_ / "staging/data/tumbo_racers.toml", fs::perms(0644));
    tbx::test::WriteFileBytes(work_ / "staging/data/nested/new.txt", "nested");
    tbx::test::WriteFileBytes(work_ / "manifest.txt", "data/nested/new.txt\ndata/tumbo_racers.toml\ntumbo_racers\n");
    job_.install_dir = install_;
    job_.staging_dir = work_ / "staging";
    job_.backup_dir = work_ / "backup";
    job_.manifest = work_ / "manifest.txt";
    job_.restart_program = install_ / "tumbo_racers";
    job_.log_file = work_ / "qvx-updater.log";
    job_.arguments = {"--x", "", "--tbx_launcher=true"};
  }
  void TearDown() override {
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
      for (const std::string& pair : env) putenv(const_cast<char*>(pair.c_str()));
      execl(kHelper.c_str(), kHelper.c_str(), "--job", (work_ / "job.txt").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The "launcher" ends on its own; reap it so its pid is free again.
    std::thread reaper([parent] { waitpid(parent, nullptr, 0); });
    int status = 0;
    waitpid(helper, &status, 0);
    reaper.join();
    children_.clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string WaitForMarker() {
    for (int i = 0; i < 400 && !fs::exists(marker_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return tbx::test::ReadFileBytes(marker_);
  }
  std::string HelperLog() { return tbx::test::ReadFileBytes(job_.log_file); }

  tbx::test::TempFolder temp_;
  fs::path install_ = temp_ / "install dir";
  fs::path work_ = temp_ / "work";
  fs::path marker_ = temp_ / "ran.txt";
  UpdateJob job_;
  std::vector<pid_t> children_;
};

TEST_F(UpdateHelperIntegrationTest, InstallsTheManifestAndStartsTheNewProgram) {
  ASSERT_EQ(Run(), 0) << HelperLog();
  EXPECT_EQ(WaitForMarker(), "new\n" + install_.string() + "\n[--x]\n[]\n[--tbx_launcher=true]\n");
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/tumbo_racers.toml"), "new toml");
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/nested/new.txt"), "nested");
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "settings.toml"), "the player's settings");
  EXPECT_EQ(Mode(install_ / "tumbo_racers"), 0755u);
  EXPECT_EQ(Mode(install_ / "data/tumbo_racers.toml"), 0644u);
  EXPECT_FALSE(fs::exists(install_ / "tumbo_racers.qvx-new"));
  EXPECT_NE(HelperLog().find("Update installed: 3 files"), std::string::npos);
  // Staging and backup were the workspace's own: they are gone.
  EXPECT_FALSE(fs::exists(work_ / "staging"));
  EXPECT_FALSE(fs::exists(work_ / "backup"));
}

TEST_F(UpdateHelperIntegrationTest, LauncherThatDoesNotExitLeavesEverything) {
  ASSERT_EQ(Run("30", {"QVX_UPDATER_WAIT_SECONDS=1"}), 2);
  EXPECT_NE(HelperLog().find("The launcher did not exit in time."), std::string::npos);
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/tumbo_racers.toml"), "old toml");
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(UpdateHelperIntegrationTest, FailedInstallPutsTheOldFilesBackAndStartsTheOldProgram) {
  // Where the release has a file the installation holds a folder with a file in it.
  fs::remove(work_ / "manifest.txt");
  tbx::test::WriteFileBytes(work_ / "staging/zzz", "z");
  tbx::test::WriteFileBytes(work_ / "manifest.txt",
                            "data/nested/new.txt\ndata/tumbo_racers.toml\ntumbo_racers\nzzz\n");
  fs::create_directories(install_ / "zzz");
  tbx::test::WriteFileBytes(install_ / "zzz/keep", "keep");
  ASSERT_EQ(Run(), 3) << HelperLog();
  const std::string log = HelperLog();
  EXPECT_NE(log.find("Install failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("Previous files restored: 3"), std::string::npos) << log;
  EXPECT_EQ(WaitForMarker().substr(0, 4), "old\n");
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/tumbo_racers.toml"), "old toml");
  EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "tumbo_racers"), Program("old", marker_));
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
      {"settings.toml\n", 3},                           // protected
      {"missing.txt\n", 3},                             // not staged
      {"tumbo_racers", 3},                              // no final line feed
  };
  for (const Case& c : cases) {
    tbx::test::WriteFileBytes(work_ / "manifest.txt", c.manifest);
    fs::remove(marker_);
    EXPECT_EQ(Run(), c.exit_code) << c.manifest;
    EXPECT_NE(HelperLog().find("Install failed: "), std::string::npos);
    EXPECT_EQ(tbx::test::ReadFileBytes(install_ / "data/tumbo_racers.toml"), "old toml");
    EXPECT_FALSE(fs::exists(temp_ / "evil.txt"));
  }
  job_.restart_program = temp_ / "elsewhere";
  tbx::test::WriteFileBytes(work_ / "manifest.txt", "tumbo_racers\n");
  EXPECT_EQ(Run(), 3);

  const pid_t helper = fork();
  if (helper == 0) {
    execl(kHelper.c_str(), kHelper.c_str(), "--job", "relative/job.txt", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(helper, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace

/*
 * Checks the job file that passes from the launcher to the update helper, the quoting of Windows
 * arguments, and the starting of the helper itself. A sample job and the exact text it must
 * produce are kept side by side; the writing test compares them byte for byte, and the parsing
 * test damages that text in one way at a time. The start tests launch a small script in the
 * helper's place, which records its working folder, arguments and open descriptors for the test to
 * read.
 */
#include <gtest/gtest.h>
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

// The values must match kSampleHead line by line; change both together. The space in the install
// folder shows that values are written without quoting.
UpdateJob SampleJob() {
  UpdateJob job;
  job.parent_pid = 4242;
  job.install_dir = "/opt/tumbo racers";
  job.staging_dir = "/tmp/qvx-update-1/staging/TumboRacers";
  job.backup_dir = "/tmp/qvx-update-1/backup";
  job.manifest = "/tmp/qvx-update-1/manifest.txt";
  job.restart_program = "/opt/tumbo racers/tumbo_racers";
  job.log_file = "/tmp/qvx-update-1/qvx-updater.log";
  return job;
}

// The order of the lines is part of the format. One strict-job case also relies on the first line
// being nine bytes long, line feed included.
const char* kSampleHead =
    "format=1\n"
    "parent_pid=4242\n"
    "install_dir=/opt/tumbo racers\n"
    "staging_dir=/tmp/qvx-update-1/staging/TumboRacers\n"
    "backup_dir=/tmp/qvx-update-1/backup\n"
    "manifest=/tmp/qvx-update-1/manifest.txt\n"
    "restart=/opt/tumbo racers/tumbo_racers\n"
    "log=/tmp/qvx-update-1/qvx-updater.log\n";

TEST(UpdateJobTest, JobFileBytesAndTheirReadingBack) {
  tbx::test::TempFolder temp;
  UpdateJob job = SampleJob();
  // Starts non-empty to show that a successful write clears an earlier message.
  std::string error = "stale";
  ASSERT_TRUE(qvx::update::WriteUpdateJob(temp / "job.txt", job, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(tbx::test::ReadFileBytes(temp / "job.txt"), kSampleHead);  // eight lines, no arguments

  // Covers an empty argument, one with further equals signs and one with UTF-8 bytes. "arg=x=y=z"
  // must read back as "x=y=z", so only the first equals sign separates key from value. Writing to
  // the same path again must replace the old content.
  job.arguments = {"--a=1", "", "x=y=z", "caf\xC3\xA9"};
  ASSERT_TRUE(qvx::update::WriteUpdateJob(temp / "job.txt", job, error));
  const std::string bytes = tbx::test::ReadFileBytes(temp / "job.txt");
  EXPECT_EQ(bytes, std::string(kSampleHead) + "arg=--a=1\narg=\narg=x=y=z\narg=caf\xC3\xA9\n");

  UpdateJob read;
  ASSERT_TRUE(qvx::update::ReadUpdateJob(temp / "job.txt", read, error)) << error;
  EXPECT_EQ(read.parent_pid, 4242u);
  EXPECT_EQ(read.install_dir, job.install_dir);
  EXPECT_EQ(read.staging_dir, job.staging_dir);
  EXPECT_EQ(read.backup_dir, job.backup_dir);
  EXPECT_EQ(read.manifest, job.manifest);
  EXPECT_EQ(read.restart_program, job.restart_program);
  EXPECT_EQ(read.log_file, job.log_file);
  EXPECT_EQ(read.arguments, job.arguments);
}

TEST(UpdateJobTest, RefusedValuesMakeNoFile) {
  tbx::test::TempFolder temp;
  struct Case {
    void (*change)(UpdateJob&);
    const char* error;
  };
  // The format is one value per line, so a line break inside a value would start a line of its
  // own: "/tmp/a\nb" would be read as the folder "/tmp/a" followed by a stray line "b".
  const Case cases[] = {
      {[](UpdateJob& j) { j.install_dir.clear(); }, "The update job contains an invalid path."},
      {[](UpdateJob& j) { j.staging_dir = "/tmp/a\nb"; }, "The update job contains an invalid path."},
      {[](UpdateJob& j) { j.log_file = "/tmp/a\rb"; }, "The update job contains an invalid path."},
      {[](UpdateJob& j) {
         j.arguments = {"ok", "two\nlines"};
       },
       "The update job contains an invalid argument."},
      {[](UpdateJob& j) { j.arguments = {"cr\r"}; }, "The update job contains an invalid argument."},
  };
  for (const Case& c : cases) {
    // Every case starts from a good job, so the one change is the only possible reason for the
    // refusal.
    UpdateJob job = SampleJob();
    c.change(job);
    std::string error;
    EXPECT_FALSE(qvx::update::WriteUpdateJob(temp / "job.txt", job, error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(fs::exists(temp / "job.txt"));
  }
  std::string error;
  // The folder is missing and is not created. This failure has its own message, apart from those
  // for bad values.
  EXPECT_FALSE(qvx::update::WriteUpdateJob(temp / "missing/job.txt", SampleJob(), error));
  EXPECT_EQ(error, "Cannot write the update job.");
}

TEST(UpdateJobTest, TheHelperReadsOnlyAStrictJob) {
  const std::string head = kSampleHead;
  // The cases that begin with their own "format=1" line cut the sample at "install_dir", which
  // drops its first two lines and puts others in their place. The parent pid 99999999999 is too
  // large for 32 bits.
  const std::string bad[] = {
      "",
      head.substr(0, head.size() - 1),                                     // last line without its line feed
      "format=2\n" + head.substr(9),                                       // another format
      head + "arg=x\r\n",                                                  // a carriage return
      head + "extra=1\n",                                                  // an unknown key after the paths
      "format=1\nparent_pid=0\n" + head.substr(head.find("install_dir")),  // no parent
      "format=1\nparent_pid=-5\n" + head.substr(head.find("install_dir")),
      "format=1\nparent_pid=99999999999\n" + head.substr(head.find("install_dir")),
      "format=1\nparent_pid=4242\nstaging_dir=/x\n" + head.substr(head.find("install_dir")),  // out of order
      [&] {
        // Both strings are 13 characters long, so only the leading slash changes and the path
        // becomes relative.
        std::string relative = head;
        relative.replace(relative.find("install_dir=/"), 13, "install_dir=o");
        return relative;
      }(),
  };
  for (const std::string& text : bad) {
    UpdateJob job;
    std::string error;
    EXPECT_FALSE(qvx::update::ParseUpdateJob(text, job, error)) << text;
    EXPECT_EQ(error, "The update job is not valid.");
  }
}

TEST(UpdateJobTest, WindowsQuoting) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  // Text without blanks or quotes stays bare, backslashes included. Inside quotes, backslashes are
  // doubled only before a quote: the two in the fifth case become four, plus one to escape the
  // quote, which makes five. The closing quote counts too, so the single backslash at the end of
  // the folder path is doubled.
  const Case cases[] = {
      {"", ""},
      {"a", "a"},
      {"C:\\Temp\\job.txt", "C:\\Temp\\job.txt"},
      {"C:\\Program Files\\App\\", "\"C:\\Program Files\\App\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"x \\\\\"y", "\"x \\\\\\\\\\\"y\""},  // two backslashes before a quote become five
      {"tab\there", "\"tab\there\""},
      {"v\vt", "\"v\vt\""},
  };
  for (const Case& c : cases) EXPECT_EQ(qvx::update::QuoteWindowsArgument(c.text), c.quoted) << c.text;
}

// A script that records how it was started.
void WriteRecorder(const fs::path& script, const fs::path& out) {
  // "$$" is the script's own shell, so the listing shows the descriptors that the started program
  // received, one number per line. The rename at the end makes the output appear whole, because
  // WaitForFile checks only that the file exists.
  tbx::test::WriteFileBytes(script,
                            "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; ls /proc/$$/fd; "
                            "} > '" +
                                out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
}

std::string WaitForFile(const fs::path& file) {
  // Waits up to 5 seconds, 200 polls of 25 ms, since the script runs as a separate process.
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(file)) return tbx::test::ReadFileBytes(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return tbx::test::ReadFileBytes(file);
}

TEST(UpdateJobTest, HelperStartsInTheWorkspaceWithItsJob) {
  tbx::test::TempFolder temp;
  fs::create_directory(temp / "work space");
  const fs::path helper = temp / "work space/helper";
  const fs::path job = temp / "work space/job.txt";
  WriteRecorder(helper, temp / "out.txt");
  tbx::test::WriteFileBytes(job, kSampleHead);
  // A descriptor without close-on-exec is still not inherited.
  const int leak = dup2(STDIN_FILENO, 57);
  ASSERT_EQ(leak, 57);
  std::string error;
  const bool started = qvx::update::LaunchProgram(helper, job, error);
  // Closed before the assertion, which may leave the test early and would keep the descriptor open
  // for later tests.
  close(leak);
  ASSERT_TRUE(started) << error;
  const std::string out = WaitForFile(temp / "out.txt");
  // The first recorded line is the working folder, which must be the helper's own. The job path
  // has to arrive as one argument despite its space.
  EXPECT_NE(out.find((temp / "work space").string() + "\n[--job]\n[" + job.string() + "]\n"), std::string::npos) << out;
  // The line feeds on both sides match a whole line, so a longer number or a path containing 57
  // does not count.
  EXPECT_EQ(out.find("\n57\n"), std::string::npos) << out;
}

TEST(UpdateJobTest, HelperStartFailures) {
  tbx::test::TempFolder temp;
  tbx::test::WriteFileBytes(temp / "job.txt", kSampleHead);
  fs::create_directory(temp / "folder");
  tbx::test::WriteFileBytes(temp / "not_executable", "#!/bin/sh\n");
  fs::permissions(temp / "not_executable", fs::perms::owner_read | fs::perms::owner_write);
  std::string error;
  EXPECT_FALSE(qvx::update::LaunchProgram(temp / "missing", temp / "job.txt", error));
  EXPECT_EQ(error, "The update helper is missing from this installation.");
  // The program exists here, but the job is a folder and not a file, which gives the same message
  // as a missing helper.
  EXPECT_FALSE(qvx::update::LaunchProgram("/bin/true", temp / "folder", error));
  EXPECT_EQ(error, "The update helper is missing from this installation.");
  // No execute bit for anyone: not even root may start it.
  EXPECT_FALSE(qvx::update::LaunchProgram(temp / "not_executable", temp / "job.txt", error));
  // 13 is EACCES on Linux: the system's error from the failed start has to reach the caller.
  EXPECT_EQ(error, "Could not start the program (13).");
}

TEST(UpdateJobTest, OwnArgumentsAfterTheProgramName) {
  const std::vector<std::string> all = qvx::update::GetCommandLineUtf8();
  const std::vector<std::string> args = qvx::update::GetCommandLineArgsUtf8();
  // The iterator arithmetic below needs at least the program name.
  ASSERT_FALSE(all.empty());
  // The arguments depend on how the test program was started, so the two functions are checked
  // against each other and not against fixed values.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()), args);
}

}  // namespace

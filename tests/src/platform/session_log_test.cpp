/*
 * Covers the file side of session logs, namely names and numbers, the search for an earlier log,
 * the crash marker scan and the choice of folder, and then the hand-over of a log between
 * processes. The tests build small folders on disk and compare the returned paths. The hand-over
 * fixture extends the folder fixture and passes the log and parent id through two environment
 * variables, which WaitForParentSession reads and clears.
 */
#include "platform/session_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class SessionLogFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of different tests apart, even when they
    // run at the same time.
    dir_ = fs::temp_directory_path() / ("tbx_session_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& name, const std::string& content = "") {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  fs::path dir_;
};

TEST(SessionLogNameTest, NumberedNames) {
  // A result of 0 means that the name is not a numbered log. Nine digits are the most accepted:
  // 0123456789 has ten and gives 0, although its value would fit.
  const struct {
    const char* name;
    uint64_t number;
  } cases[] = {{"tumbo_racers_001.log", 1},
               {"tumbo_racers_12.log", 12},
               {"tumbo_racers_999999999.log", 999999999},
               {"tumbo_racers_0123456789.log", 0},
               {"tumbo_racers_.log", 0},
               {"tumbo_racers_5.log.bak", 0},
               {"Tumbo_racers_5.log", 0},
               {"tumbo_racers_5a.log", 0},
               {"tumbo_racers_5.LOG", 0},
               {"other_5.log", 0}};
  for (const auto& c : cases) EXPECT_EQ(tbx::LogFileNumber(c.name, "tumbo_racers"), c.number) << c.name;
}

TEST_F(SessionLogFolderTest, NextLogFileName) {
  EXPECT_EQ(tbx::NextLogFileName(dir_, "tumbo_racers"), dir_ / "tumbo_racers_001.log");
  for (const char* name : {"tumbo_racers_007.log", "tumbo_racers_12.log", "tumbo_racers_0123456789.log",
                           "tumbo_racers_.log", "tumbo_racers_5.log.bak", "Tumbo_racers_50.log"}) {
    Touch(name);
  }
  // The highest valid number is 12, so the next is 13, padded to three digits. Had the capitalised
  // name counted, the result would be 051.
  EXPECT_EQ(tbx::NextLogFileName(dir_, "tumbo_racers"), dir_ / "tumbo_racers_013.log");
  Touch("tumbo_racers_999.log");
  // Three digits are a minimum width, not a limit: 999 + 1 is written as 1000.
  EXPECT_EQ(tbx::NextLogFileName(dir_, "tumbo_racers"), dir_ / "tumbo_racers_1000.log");
  EXPECT_EQ(tbx::NextLogFileName(dir_ / "missing", "tumbo_racers"), fs::path());
  Touch("plain_file");
  EXPECT_EQ(tbx::NextLogFileName(dir_ / "plain_file", "tumbo_racers"), fs::path());
}

TEST_F(SessionLogFolderTest, FindNewestLogFile) {
  EXPECT_EQ(tbx::FindNewestLogFile(dir_, dir_ / "tumbo_racers_003.log", "tumbo_racers"), fs::path());
  Touch("tumbo_racers_003.log");
  // The second argument is the current log. It is returned here because it is the sole candidate;
  // as soon as 002 exists, that one is chosen instead.
  EXPECT_EQ(tbx::FindNewestLogFile(dir_, dir_ / "tumbo_racers_003.log", "tumbo_racers"), dir_ / "tumbo_racers_003.log");
  Touch("tumbo_racers_002.log");
  Touch("notes.txt");
  EXPECT_EQ(tbx::FindNewestLogFile(dir_, dir_ / "tumbo_racers_003.log", "tumbo_racers"), dir_ / "tumbo_racers_002.log");
  Touch("tumbo_racers_010.log");
  EXPECT_EQ(tbx::FindNewestLogFile(dir_, dir_ / "tumbo_racers_003.log", "tumbo_racers"), dir_ / "tumbo_racers_010.log");
}

TEST_F(SessionLogFolderTest, CrashReportScan) {
  // The marker covers bytes 4090 to 4101 and so crosses offset 4096. A scan in blocks of 4096
  // finds it only if it carries the end of one block into the next.
  std::string straddling(4090, 'x');
  straddling += "CRASH REPORT";
  straddling += std::string(100, 'y');
  Touch("a.log", straddling);
  EXPECT_TRUE(tbx::LogHasCrashReport(dir_ / "a.log"));
  Touch("b.log", std::string(9000, 'z'));
  EXPECT_FALSE(tbx::LogHasCrashReport(dir_ / "b.log"));
  Touch("c.log", "CRASH REPOR");  // 11 bytes: never searched
  EXPECT_FALSE(tbx::LogHasCrashReport(dir_ / "c.log"));
  Touch("d.log", "CRASH REPORT");
  EXPECT_TRUE(tbx::LogHasCrashReport(dir_ / "d.log"));
  EXPECT_FALSE(tbx::LogHasCrashReport(dir_ / "missing.log"));
}

TEST_F(SessionLogFolderTest, LogsFolder) {
  const fs::path exe = dir_ / "exe";
  const fs::path user = dir_ / "user";
  fs::create_directories(exe);
  // A log path given explicitly decides the folder: its parent is returned, ahead of both the
  // program and user folders.
  EXPECT_EQ(tbx::ResolveLogsFolder(exe, user, dir_ / "x" / "tumbo_racers_001.log", true), dir_ / "x");
  // The last argument says whether to create the folder. With false the path is just named, as the
  // next check shows; with true it is also made.
  EXPECT_EQ(tbx::ResolveLogsFolder(exe, user, {}, false), exe / "logs");
  EXPECT_FALSE(fs::exists(exe / "logs"));
  EXPECT_EQ(tbx::ResolveLogsFolder(exe, user, {}, true), exe / "logs");
  EXPECT_TRUE(fs::is_directory(exe / "logs"));
  // "logs" cannot be made where a file is in the way: the user-data folder's.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked);
  std::ofstream(blocked / "logs") << "file";
  EXPECT_EQ(tbx::ResolveLogsFolder(blocked, user, {}, true), user / "logs");
}

class SessionHandOverTest : public SessionLogFolderTest {
 protected:
  void SetUp() override {
    // The base SetUp goes first because it sets dir_ and empties it; logs_ lies inside.
    SessionLogFolderTest::SetUp();
    logs_ = dir_ / "logs";
    fs::create_directories(logs_);
  }
  void TearDown() override {
    unsetenv("TBX_SESSION_LOG");
    unsetenv("TBX_SESSION_PARENT");
    SessionLogFolderTest::TearDown();
  }
  // Runs one hand-over as a relaunched program would see it. Both variables must be gone
  // afterwards whether the log was accepted or refused, so that they do not pass on to a later
  // child process.
  std::optional<fs::path> Accept(const std::string& log, const std::string& parent) {
    setenv("TBX_SESSION_LOG", log.c_str(), 1);
    setenv("TBX_SESSION_PARENT", parent.c_str(), 1);
    auto result = tbx::WaitForParentSession({logs_, dir_ / "user" / "logs"});
    EXPECT_EQ(std::getenv("TBX_SESSION_LOG"), nullptr);
    EXPECT_EQ(std::getenv("TBX_SESSION_PARENT"), nullptr);
    return result;
  }
  fs::path logs_;
};

TEST_F(SessionHandOverTest, RefusedLogs) {
  // Refused in turn for a ten-digit number, a folder that is not in the list, a name without the
  // expected prefix, an overlong path, and a ".." that leads out of the logs folder although the
  // text begins with it.
  EXPECT_FALSE(Accept((logs_ / "tumbo_racers_1234567890.log").string(), "1"));
  EXPECT_FALSE(Accept((dir_ / "elsewhere" / "tumbo_racers_001.log").string(), "1"));
  EXPECT_FALSE(Accept((logs_ / "other.log").string(), "1"));
  EXPECT_FALSE(Accept(std::string(32768, 'a'), "1"));
  EXPECT_FALSE(Accept((logs_ / ".." / "tumbo_racers_001.log").string(), "1"));
}

TEST_F(SessionHandOverTest, AcceptedWithoutWaitingForAnEndedOrUnknownParent) {
  const std::string log = (logs_ / "tumbo_racers_004.log").string();
  const auto start = std::chrono::steady_clock::now();
  // None of these can be read as a process id; forty nines overflow any integer type in use. The
  // log is still accepted, with nothing to wait for.
  for (const std::string& parent : {std::string("not a number"), std::string(40, '9'), std::string("")}) {
    auto accepted = Accept(log, parent);
    ASSERT_TRUE(accepted) << parent;
    EXPECT_EQ(accepted->string(), log);
  }
  // A process that has ended.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  // Reaping the child makes its process id disappear, so the wait finds no such process.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(Accept(log, std::to_string(child)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(SessionHandOverTest, WaitsForTheParentToEnd) {
  const pid_t parent = fork();
  if (parent == 0) {
    usleep(300 * 1000);
    _exit(0);
  }
  // Reap the parent stand-in as soon as it ends, as its own parent would.
  std::thread reaper([parent] { waitpid(parent, nullptr, 0); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Accept((logs_ / "tumbo_racers_004.log").string(), std::to_string(parent)));
  const auto waited = std::chrono::steady_clock::now() - start;
  reaper.join();
  // The clock starts a little after the fork, so the bound is 250 ms rather than the full 300 ms
  // sleep.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

}  // namespace

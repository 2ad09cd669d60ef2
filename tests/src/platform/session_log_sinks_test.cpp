/*
 * Runs the real logging setup against a temporary log file and checks which lines the session
 * filter lets through, when the file is deleted at exit and how a relaunched process takes it
 * over. The fixture sets the log_file flag, opens the log and registers two categories; a test
 * then picks quiet or detailed mode with SetDetailed, logs, and reads the file back through
 * FileText. The filter, the flags and the session variables are process-wide, so the steps depend
 * on their order. The last test works without the fixture and spreads the same functions over
 * forked processes.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "rex/cvar.h"
#include "rex/logging.h"
#include "platform/session_log.h"

namespace fs = std::filesystem;

namespace {

// Each test runs in its own process (one CTest entry per test), so the
// logging facade and the registry start fresh.
class SessionLogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tbx_sinks_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    log_ = dir_ / "logs" / "tumbo_racers_001.log";
    if (!rex::cvar::GetFlagInfo("detailed_logging")) {
      // The settings keys register the real key; stand in for it when they are not linked.
      static rex::cvar::BoolCell cell{true};
      rex::cvar::FlagEntry entry;
      entry.name = "detailed_logging";
      entry.default_text = "true";
      // The cell is static so that it outlasts SetUp; later changes to the flag still need it.
      rex::cvar::BindCell(entry, cell);
      ASSERT_TRUE(rex::cvar::RegisterFlag(std::move(entry)));
    }
    ASSERT_TRUE(rex::cvar::SetFlagFromCommandLine("log_file", log_.string()));
    // The level is "trace", so debug lines get as far as the sinks. When one is absent from the
    // file, the filter dropped it, not the level.
    ASSERT_TRUE(rex::InitLogging(rex::BuildLogConfig(log_.string(), "trace", {})));
    core_ = rex::RegisterLogCategory("core");
    gpu_ = rex::RegisterLogCategory("gpu");
  }
  void TearDown() override {
    // Logging is shut down before the folder is removed, so the log is no longer in use when it
    // goes.
    rex::ShutdownLogging();
    fs::remove_all(dir_);
  }
  void SetDetailed(bool on) {
    ASSERT_TRUE(rex::cvar::SetFlagByName("detailed_logging", on ? "true" : "false"));
    // Setting the flag comes first: this call reads it and installs the matching filter.
    tbx::ConfigureSessionLogging();
  }
  std::string FileText() {
    // Without the flush, lines still held in a buffer would be missing from the text.
    rex::FlushLogging();
    std::ifstream in(log_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static bool HasMessage(const std::string& text, const std::string& message) {
    // The "] " in front and the newline behind pin the whole message, so looking for "Runtime"
    // does not match the line "Runtime started".
    return text.find("] " + message + "\n") != std::string::npos;
  }
  fs::path dir_;
  fs::path log_;
  rex::LogCategoryId core_{};
  rex::LogCategoryId gpu_{};
};

TEST_F(SessionLogSinkTest, QuietFilterKeepsSummaryLinesAndWarnings) {
  auto capture = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  rex::AddSink(capture);
  SetDetailed(false);
  EXPECT_TRUE(tbx::SessionLogFilterActive());

  REX_LOG(core_, debug, "a debug line");
  REX_LOG(core_, warn, "any warning");
  REX_LOG(core_, info, "Language: pt-BR");
  REX_LOG(core_, info, "Loading package MainMenu");
  // Of these three, "Runtime started" alone reaches the file: the bare word is not enough, and the
  // match depends on case.
  REX_LOG(core_, info, "Runtime");
  REX_LOG(core_, info, "runtime started");
  REX_LOG(core_, info, "Runtime started");
  REX_LOG(core_, info, "");
  REX_LOG(core_, info, "Execution complete");
  REX_LOG(gpu_, info, "Execution complete");
  REX_LOG(core_, info, "Execution complete: clean exit, uptime 00:00:01");
  REX_LOG(gpu_, err, "an error");

  const std::string text = FileText();
  EXPECT_FALSE(HasMessage(text, "a debug line"));
  EXPECT_TRUE(HasMessage(text, "any warning"));
  EXPECT_TRUE(HasMessage(text, "Language: pt-BR"));
  EXPECT_FALSE(HasMessage(text, "Loading package MainMenu"));
  EXPECT_FALSE(HasMessage(text, "Runtime"));
  EXPECT_FALSE(HasMessage(text, "runtime started"));
  EXPECT_TRUE(HasMessage(text, "Runtime started"));
  EXPECT_TRUE(HasMessage(text, "Execution complete: clean exit, uptime 00:00:01"));
  EXPECT_TRUE(HasMessage(text, "an error"));
  // The category is spelled out because the same message was also logged on "gpu", which
  // HasMessage could not tell apart.
  EXPECT_EQ(text.find("[core] [info] Execution complete\n"), std::string::npos);

  // The console capture sees every line.
  const auto captured = capture->last_formatted();
  const auto has = [&](const std::string& m) {
    for (const auto& line : captured) {
      if (line.find(m) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("a debug line"));
  EXPECT_TRUE(has("Loading package MainMenu"));
}

TEST_F(SessionLogSinkTest, DetailedLoggingPassesEverythingButTheExitLine) {
  SetDetailed(true);
  EXPECT_FALSE(tbx::SessionLogFilterActive());
  REX_LOG(core_, debug, "a debug line");
  REX_LOG(core_, info, "Execution complete");
  REX_LOG(gpu_, info, "Execution complete");
  const std::string text = FileText();
  EXPECT_TRUE(HasMessage(text, "a debug line"));
  // The template's plain exit line is dropped on "core" only.
  EXPECT_EQ(text.find("[core] [info] Execution complete\n"), std::string::npos);
  EXPECT_NE(text.find("[gpu] [info] Execution complete\n"), std::string::npos);
}

TEST_F(SessionLogSinkTest, SwitchingLeavesOneFilter) {
  for (bool on : {false, true, false, true, false}) {
    SetDetailed(on);
    // Detailed mode has a filter too, since it still drops the plain exit line. The count is
    // therefore 1 in both modes, and SessionLogFilterActive is true in quiet mode alone. A count
    // of 2 would mean that a switch stacked a filter on the old one.
    EXPECT_EQ(tbx::SessionLogFilterCount(), 1u);
    EXPECT_EQ(tbx::SessionLogFilterActive(), !on);
  }
  EXPECT_EQ(tbx::FindRuntimeFileSink()->filename(), log_.string());
  EXPECT_EQ(tbx::ResolveCurrentLogFile(), log_);
  // Restoring takes the filter away but leaves the file sink itself in place.
  tbx::RestoreFileSinks();
  EXPECT_EQ(tbx::SessionLogFilterCount(), 0u);
  EXPECT_TRUE(tbx::FindRuntimeFileSink());
}

TEST_F(SessionLogSinkTest, SwitchingWhileOtherThreadsLog) {
  SetDetailed(false);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100 || !stop.load(); ++i) {
        REX_LOG(core_, info, "Runtime writer {} line {}", t, i);
        REX_LOG(gpu_, debug, "debug {} {}", t, i);
        if (i == 0) ++started;
      }
    });
  }
  while (started.load() < 4) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(rex::cvar::SetFlagByName("detailed_logging", i % 2 ? "true" : "false"));
    tbx::ConfigureSessionLogging();
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(tbx::SessionLogFilterCount(), 1u);
  const std::string text = FileText();
  // The "Runtime writer" lines pass in quiet and detailed mode alike, so a missing one means that
  // a switch lost it.
  for (int t = 0; t < 4; ++t)
    EXPECT_NE(text.find("Runtime writer " + std::to_string(t) + " line 99"), std::string::npos);
}

TEST_F(SessionLogSinkTest, QuietSessionLogIsDeletedAtExit) {
  SetDetailed(false);
  REX_LOG(core_, warn, "something to keep in the file");
  rex::FlushLogging();
  ASSERT_TRUE(fs::exists(log_));
  // All conditions for deletion hold: quiet mode, no crash report in the file and no hand-over to
  // another process.
  tbx::DeleteQuietSessionLog();
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(SessionLogSinkTest, LogWithCrashReportOrHandOverIsKept) {
  SetDetailed(false);
  REX_LOG(core_, warn, "before the crash");
  rex::FlushLogging();
  // Written through a separate stream after the flush, so the marker exists in the file alone. The
  // decision to keep the log has to come from reading the file.
  std::ofstream(log_, std::ios::app) << "[x] CRASH REPORT\n";
  tbx::DeleteQuietSessionLog();
  EXPECT_TRUE(fs::exists(log_));

  // The new file has no crash marker, which leaves the hand-over as the one reason to keep it.
  fs::remove(log_);
  std::ofstream(log_) << "plain\n";
  tbx::SetSessionEnvironment();
  EXPECT_TRUE(tbx::SessionLogHandedOver());
  EXPECT_EQ(std::string(std::getenv("TBX_SESSION_LOG")), log_.string());
  EXPECT_EQ(std::string(std::getenv("TBX_SESSION_PARENT")), std::to_string(getpid()));
  tbx::DeleteQuietSessionLog();
  EXPECT_TRUE(fs::exists(log_));
  tbx::ClearSessionEnvironment();
}

TEST_F(SessionLogSinkTest, DetailedSessionLogIsKept) {
  SetDetailed(true);
  REX_LOG(core_, info, "hello");
  tbx::DeleteQuietSessionLog();
  EXPECT_TRUE(fs::exists(log_));
}

}  // namespace

namespace {

// A relaunched process takes over the log only after its parent has ended,
// and appends to it.
TEST(SessionLogIntegrationTest, RelaunchedChildAppendsAfterTheParentEnds) {
  const fs::path logs = fs::temp_directory_path() / ("tbx_handover_" + std::to_string(getpid())) / "logs";
  fs::remove_all(logs.parent_path());
  fs::create_directories(logs);
  const fs::path log = logs / "tumbo_racers_001.log";

  const pid_t parent = fork();
  if (parent == 0) {
    rex::cvar::SetFlagFromCommandLine("log_file", log.string());
    rex::InitLogging(rex::BuildLogConfig(log.string(), "info", {}));
    const auto core = rex::RegisterLogCategory("core");
    REX_LOG(core, info, "parent first line");
    tbx::SetSessionEnvironment();
    // Forked after SetSessionEnvironment, so this process inherits the variables that name the log
    // and the process to wait for.
    if (fork() == 0) {
      // The relaunched program: inherits the variables, waits for the parent.
      rex::ShutdownLogging();
      const auto accepted = tbx::WaitForParentSession({logs});
      // No one collects this exit code. A refusal shows up in the test as "child line" never
      // appearing.
      if (!accepted) _exit(3);
      rex::InitLogging(rex::BuildLogConfig(accepted->string(), "info", {}));
      REX_LOG(rex::RegisterLogCategory("core"), info, "child line");
      rex::ShutdownLogging();
      _exit(0);
    }
    // Gives the child time to reach its wait. A child that did not wait would log before "parent
    // last line" and break the order checked below.
    usleep(300 * 1000);
    REX_LOG(core, info, "parent last line");
    rex::ShutdownLogging();
    _exit(0);
  }
  int status = 0;
  waitpid(parent, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  std::string text;
  // The child is a grandchild of the test and cannot be reaped with waitpid here, so the file is
  // polled for up to 500 * 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && text.find("child line") == std::string::npos; ++i) {
    usleep(10 * 1000);
    std::ifstream in(log, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t first = text.find("parent first line");
  const size_t last = text.find("parent last line");
  const size_t child = text.find("child line");
  ASSERT_NE(child, std::string::npos) << text;
  // find gives npos, the largest value, for a missing line, so a lost parent line fails one of
  // these two comparisons as well.
  EXPECT_LT(first, last);
  EXPECT_LT(last, child);
  fs::remove_all(logs.parent_path());
}

}  // namespace

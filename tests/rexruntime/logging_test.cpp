/*
 * Runs the logging layer from start to shutdown: categories get ids and loggers, sinks receive
 * their lines, and levels come from a config and from settings. What a test logs is read back from
 * a CollectingSink held in memory or from a file in a directory of its own. Categories may be
 * registered before or after logging starts, and sinks may be added before or after a category;
 * the tests cover both orders. A log file must be flushed or shut down before its text is read.
 */
#include "rex/logging.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "rex/cvar.h"

namespace {

namespace fs = std::filesystem;

// Owns copies of its strings, because a spdlog message only refers to text that may be gone once
// the sink call returns.
struct Line {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
  std::string file;
  std::string function;
};

class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the lock, so a test can go through it while other threads still log.
  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 protected:
  // base_sink holds mutex_ around this call, so it must not be locked here again; the readers
  // above take the same mutex. A message without a source location has null pointers there, which
  // become empty strings.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                      std::string(msg.payload.begin(), msg.payload.end()),
                      msg.source.filename ? msg.source.filename : "", msg.source.funcname ? msg.source.funcname : ""});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// Logging state is process-wide: each test starts and ends it.
class LoggingTest : public ::testing::Test {
 protected:
  // The process id and the test name keep test runs in parallel out of each other's directory. A
  // leftover one is removed first, because log files are appended to.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logging_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Shutting down first closes the log file before its directory is deleted.
    rex::ShutdownLogging();
    fs::remove_all(dir_);
  }
  // A file that cannot be opened gives an empty string, so the searches in the callers fail as
  // plain expectations.
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

// A named function of its own, so that a test can check the function name recorded with the line.
void LogFromHelper(rex::LogCategoryId id) { REX_LOG(id, info, "from helper {}", 1); }

TEST_F(LoggingTest, CategoriesKeepTheirIdsAndListInOrder) {
  auto core = rex::RegisterLogCategory("core");
  auto gpu = rex::RegisterLogCategory("gpu");
  EXPECT_EQ(rex::RegisterLogCategory("core"), core);
  EXPECT_NE(core, gpu);
  auto all = rex::GetAllCategories();
  // Ids are used as indexes into this list, so it must be longer than the larger of the two.
  ASSERT_GT(all.size(), static_cast<size_t>(std::max(core, gpu)));
  EXPECT_EQ(all[core].name, "core");
  EXPECT_EQ(all[gpu].name, "gpu");
  EXPECT_EQ(rex::GetLoggerRaw(rex::kInvalidLogCategory), nullptr);

  rex::ShutdownLogging();
  EXPECT_EQ(rex::GetLoggerRaw(core), nullptr);
  rex::InitLoggingEarly();
  ASSERT_NE(rex::GetLoggerRaw(core), nullptr);
  // The list was fetched before the shutdown, so this expects the category to keep the same logger
  // object through a restart.
  EXPECT_EQ(rex::GetLoggerRaw(core), all[core].logger.get());
  // Registered after logging began: it gets its logger at once.
  auto late = rex::RegisterLogCategory("late_category");
  EXPECT_NE(rex::GetLoggerRaw(late), nullptr);
}

TEST_F(LoggingTest, AddedSinkReceivesEveryCategoryWithSourceLocation) {
  rex::InitLoggingEarly();
  auto core = rex::RegisterLogCategory("core");
  auto sink = std::make_shared<CollectingSink>();
  rex::AddSink(sink);
  // Registered after the sink was added, while core came before it; the sink must receive both.
  auto later = rex::RegisterLogCategory("fs");
  REX_LOG(core, info, "hello {}", 42);
  REX_LOG(later, warn, "from {}", "fs");
  LogFromHelper(core);

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].logger, "core");
  EXPECT_EQ(lines[0].text, "hello 42");
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[0].file, "tests/rexruntime/logging_test.cpp");
  EXPECT_EQ(lines[1].logger, "fs");
  EXPECT_EQ(lines[1].level, spdlog::level::warn);
  EXPECT_EQ(lines[2].function, "(anonymous namespace)::LogFromHelper");
}

TEST_F(LoggingTest, LevelsFollowConfigCategoriesAndSettingChanges) {
  auto core = rex::RegisterLogCategory("core");
  auto gpu = rex::RegisterLogCategory("gpu");
  // The default is warn. Names of levels ignore case, so gpu gets debug, while core's unknown
  // level is passed over and leaves it at warn.
  auto config = rex::BuildLogConfig((dir_ / "levels.log").string(), "warn", {{"gpu", "DEBUG"}, {"core", "bogus"}});
  ASSERT_TRUE(rex::InitLogging(config));
  rex::RegisterLogLevelCallback();
  auto sink = std::make_shared<CollectingSink>();
  rex::AddSink(sink);

  int evaluated = 0;
  // Counts how often the argument is evaluated. It must stay 0, so arguments with side effects or
  // high cost do not run for a line that is filtered out.
  auto count = [&] { return ++evaluated; };
  REX_LOG(core, info, "core info {}", count());  // below warn: arguments not evaluated
  REX_LOG(core, warn, "core warn");
  REX_LOG(gpu, debug, "gpu debug");
  REX_LOG(gpu, trace, "gpu trace");
  EXPECT_EQ(evaluated, 0);

  // The callback registered above carries a changed setting to the existing loggers, so core now
  // passes debug but not yet trace.
  ASSERT_TRUE(rex::cvar::SetFlagByName("log_level", "debug"));
  REX_LOG(core, debug, "core debug");
  REX_LOG(core, trace, "core trace");
  ASSERT_TRUE(rex::cvar::SetFlagByName("log_level", "info"));
  // Verbose wins over log_level: trace passes although the level was just set back to info.
  ASSERT_TRUE(rex::cvar::SetFlagByName("log_verbose", "true"));
  REX_LOG(core, trace, "core trace verbose");
  rex::cvar::ResetToDefault("log_verbose");
  rex::cvar::ResetToDefault("log_level");
  REX_LOG(core, debug, "core debug after reset");

  std::vector<std::string> texts;
  for (const auto& l : sink->Lines()) texts.push_back(l.text);
  // Of the eight lines logged, these four passed the level in force at the time.
  EXPECT_EQ(texts, (std::vector<std::string>{"core warn", "gpu debug", "core debug", "core trace verbose"}));
}

TEST_F(LoggingTest, SessionLogIsOneSharedRotatingFileSinkAndAppends) {
  auto core = rex::RegisterLogCategory("core");
  auto cpu = rex::RegisterLogCategory("cpu");
  // SetUp made only dir_, so starting the log also has to create the logs folder.
  fs::path file = dir_ / "logs" / "tumbo_racers_001.log";
  ASSERT_TRUE(rex::InitLogging(rex::BuildLogConfig(file.string(), "info", {})));
  REX_LOG(core, info, "first session");
  REX_LOG(cpu, info, "cpu line");

  // Every category's logger holds the same rotating file sink.
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> found;
  size_t holders = 0;
  for (auto& entry : rex::GetAllCategories()) {
    ASSERT_TRUE(entry.logger);
    for (auto& s : entry.logger->sinks()) {
      if (auto f = std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(s)) {
        if (found) {
          EXPECT_EQ(found, f);
        }
        found = f;
        ++holders;
      }
    }
  }
  ASSERT_TRUE(found);
  // One holder for each category, each with the same sink, means that no logger lacks the file or
  // has it twice.
  EXPECT_EQ(holders, rex::GetAllCategories().size());
  EXPECT_EQ(fs::path(found->filename()), file);
  std::weak_ptr<spdlog::sinks::rotating_file_sink_mt> weak = found;
  // Drops the test's own reference. Otherwise the weak pointer could not expire at shutdown,
  // whatever the logging code did.
  found.reset();

  rex::ShutdownLogging();
  EXPECT_TRUE(weak.expired());  // the file is closed
  ASSERT_TRUE(rex::InitLogging(rex::BuildLogConfig(file.string(), "info", {})));
  REX_LOG(core, info, "second session");
  // Lines may still sit in the file's buffer, so they are flushed before the file is read.
  rex::FlushLogging();
  std::string text = ReadFile(file);
  EXPECT_NE(text.find("first session"), std::string::npos);
  EXPECT_NE(text.find("[cpu] [info] cpu line"), std::string::npos);
  EXPECT_NE(text.find("second session"), std::string::npos);
}

TEST_F(LoggingTest, WithoutLogFileTheRuntimeNamesOneInTheFolder) {
  auto core = rex::RegisterLogCategory("core");
  auto config = rex::BuildLogConfig(std::nullopt, "info", {});
  config.app_name = "tumbo_racers";
  config.log_dir = (dir_ / "logs").string();
  ASSERT_TRUE(rex::InitLogging(config));
  REX_LOG(core, info, "named by the runtime");
  rex::FlushLogging();
  EXPECT_NE(ReadFile(dir_ / "logs" / "tumbo_racers.log").find("named by the runtime"), std::string::npos);

  // A log file that cannot be opened: console logging goes on.
  fs::create_directories(dir_ / "blocked.log");
  rex::ShutdownLogging();
  EXPECT_FALSE(rex::InitLogging(rex::BuildLogConfig((dir_ / "blocked.log").string(), "info", {})));
  EXPECT_NE(rex::GetLoggerRaw(core), nullptr);
}

TEST_F(LoggingTest, ParseCategoryLevelsFromConfigReadsTheLevelsTable) {
  fs::path file = dir_ / "tumbo_racers.toml";
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before it is parsed. Only string values inside log_levels count, so gpu_plugin and bad
  // are left out.
  std::ofstream(file) << "gpu_plugin = \"x\"\n[log_levels]\ncore = \"debug\"\ngpu = \"warn\"\nbad = 3\n";
  auto levels = rex::ParseCategoryLevelsFromConfig(file);
  EXPECT_EQ(levels, (std::map<std::string, std::string>{{"core", "debug"}, {"gpu", "warn"}}));
  EXPECT_TRUE(rex::ParseCategoryLevelsFromConfig(dir_ / "missing.toml").empty());
  // The table header is not closed. A file that does not parse gives an empty map, as a missing
  // one does.
  std::ofstream(dir_ / "bad.toml") << "[log_levels\n";
  EXPECT_TRUE(rex::ParseCategoryLevelsFromConfig(dir_ / "bad.toml").empty());
}

// Three threads keep walking the core logger while the main thread adds 20 sinks and 20
// categories. Their lines are below info, so each sink must end with exactly one line, the one
// logged after the last sink was added.
TEST_F(LoggingTest, AddSinkWhileOtherThreadsLog) {
  rex::InitLoggingEarly();
  auto core = rex::RegisterLogCategory("core");
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) REX_LOG(core, debug, "busy");  // below info: no output, still walks the logger
    });
  }
  std::vector<std::shared_ptr<CollectingSink>> sinks;
  std::vector<rex::LogCategoryId> added;
  for (int i = 0; i < 20; ++i) {
    sinks.push_back(std::make_shared<CollectingSink>());
    rex::AddSink(sinks.back());
    added.push_back(rex::RegisterLogCategory("busy_" + std::to_string(i)));
  }
  REX_LOG(core, info, "after all sinks");
  // EXPECT and not ASSERT: returning before the joins would destroy running threads, and that ends
  // the process.
  for (auto id : added) EXPECT_NE(rex::GetLoggerRaw(id), nullptr);
  stop = true;
  for (auto& t : loggers) t.join();
  for (auto& s : sinks) EXPECT_EQ(s->Count(), 1u);
}

// The name is cut out of the compiler's full signature: return type, parameters and the trailing
// "[with ...]" go, and {anonymous} becomes (anonymous namespace). Spaces inside template
// arguments, as in the vector of pairs, must not be taken for the start of the name.
TEST(LogFacadeTest, QualifiedFunctionNamesAndLevels) {
  struct Case {
    const char* pretty;
    const char* name;
  };
  const Case cases[] = {
      {"void tbx::RelaunchSelf()", "tbx::RelaunchSelf"},
      {"bool tbx::{anonymous}::MoveAsideIfInvalid(const std::filesystem::__cxx11::path&)",
       "tbx::(anonymous namespace)::MoveAsideIfInvalid"},
      {"std::vector<std::pair<int, int> > tbx::Pairs(int)", "tbx::Pairs"},
      {"tbx::Dialog::Dialog(int)", "tbx::Dialog::Dialog"},
      {"static unsigned int tbx::Box<T>::Size() [with T = int]", "tbx::Box<T>::Size"},
  };
  for (const auto& c : cases) EXPECT_STREQ(rex::detail::QualifiedFunctionName(c.pretty), c.name) << c.pretty;

  EXPECT_EQ(rex::ParseLogLevel("INFO"), spdlog::level::info);
  EXPECT_EQ(rex::ParseLogLevel("warning"), spdlog::level::warn);
  EXPECT_EQ(rex::ParseLogLevel("critical"), spdlog::level::critical);
  // Unknown or empty text gives no value instead of a default, so the caller decides what to fall
  // back on.
  EXPECT_FALSE(rex::ParseLogLevel("loud").has_value());
  EXPECT_FALSE(rex::ParseLogLevel("").has_value());
}

}  // namespace

/*
 * Exercises path and UTF-8 conversion, version and font lookup, relaunching and the installing of
 * crash reports. The relaunch test starts a real probe program that reports its arguments through
 * a file named in the environment. The crash-report test reads the outcome from captured log lines
 * instead.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/session_log.h"

namespace fs = std::filesystem;

namespace {

TEST(PlatformTest, PathTextConversion) {
  EXPECT_EQ(tbx::PathToUtf8(fs::path("/tmp/S\xC3\xA3o")), "/tmp/S\xC3\xA3o");
  EXPECT_EQ(tbx::Utf8ToPath("a/\xC3\xA3").native(), "a/\xC3\xA3");
  EXPECT_EQ(tbx::PathToUtf8(fs::path()), "");
  // Each string breaks a UTF-8 rule, such as a lead byte without its continuation byte, an
  // overlong form or a surrogate. Both directions must throw rather than replace or drop bytes.
  for (const char* bad : {"\xC3", "\xFF", "a\xC3(b", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    EXPECT_THROW(tbx::Utf8ToPath(bad), fs::filesystem_error) << bad;
    EXPECT_THROW(tbx::PathToUtf8(fs::path(bad)), fs::filesystem_error) << bad;
  }
}

TEST(PlatformTest, VersionAndFonts) {
  EXPECT_EQ(tbx::ProgramVersionString(), "0.1.0");
  // Equal addresses show that the calls return a reference to one string, not a fresh one per
  // call.
  EXPECT_EQ(&tbx::ProgramVersionString(), &tbx::ProgramVersionString());
  const tbx::UiFontPaths fonts = tbx::FindUiFonts();
  EXPECT_TRUE(fs::exists(fonts.regular)) << fonts.regular;
  EXPECT_TRUE(fs::exists(fonts.bold)) << fonts.bold;
  EXPECT_FALSE(fonts.semibold.empty());
}

TEST(PlatformTest, OwnCommandLineStartsWithProgram) {
  const auto arguments = tbx::OwnCommandLine();
  ASSERT_FALSE(arguments.empty());
  EXPECT_NE(arguments[0].find("tests_src"), std::string::npos);
}

// Polls for at most 500 * 10 ms, about 5 seconds. A file that never appears reads as an empty
// string, so the caller's comparison fails instead of hanging.
std::string WaitForFile(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PlatformIntegrationTest, RelaunchPassesArgumentsUnchangedPlusOne) {
  const fs::path out = fs::temp_directory_path() / ("tbx_relaunch_" + std::to_string(getpid()));
  fs::remove(out);
  // Set before the relaunch, because the new process takes its environment from this one.
  setenv("TBX_ARGS_PROBE_OUT", out.c_str(), 1);
  const std::vector<std::string> arguments = {"probe", "--tbx_skip_launcher=true", "two words", "$(rm -rf x); \xC3\xA3",
                                              ""};
  ASSERT_TRUE(tbx::RelaunchProgram(TBX_ARGS_PROBE, arguments, "--tbx_skip_launcher=true"));
  const std::string text = WaitForFile(out);
  unsetenv("TBX_ARGS_PROBE_OUT");
  fs::remove(out);
  std::string expected;
  // A NUL after each argument keeps the boundaries visible: "two words" stays one entry, and the
  // empty last argument still shows as a NUL of its own.
  for (const auto& argument : arguments) expected += argument + '\0';
  expected += std::string("--tbx_skip_launcher=true") + '\0';
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  tbx::ClearSessionEnvironment();
}

TEST(PlatformTest, FailedRelaunchUndoesTheHandOver) {
  EXPECT_FALSE(tbx::RelaunchProgram("/nonexistent/program", {"x"}, "--tbx_skip_launcher=true"));
  EXPECT_FALSE(tbx::SessionLogHandedOver());
  EXPECT_EQ(std::getenv("TBX_SESSION_LOG"), nullptr);
  EXPECT_EQ(std::getenv("TBX_SESSION_PARENT"), nullptr);
}

}  // namespace

#include "rex/cvar.h"
#include "rex/logging.h"
#include "tests/fixtures/log_capture.h"

namespace {

TEST(PlatformCrashInstallTest, NeedsAResolvableLog) {
  rex::InitLoggingEarly();
  auto capture = std::make_shared<tbx::test::LogCaptureSink>();
  rex::AddSink(capture);
  // No log file has been set at this point, so this call can do no more than log that reporting is
  // disabled. The second call, after the flag is set, enables it.
  tbx::InstallCrashReports();
  ASSERT_TRUE(rex::cvar::SetFlagFromCommandLine("log_file", "logs/tumbo_racers_001.log"));
  tbx::InstallCrashReports();
  std::vector<std::string> texts;
  for (const auto& line : capture->Lines()) texts.push_back(line.text);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Crash reporting disabled: the current log file could not be resolved");
  EXPECT_EQ(texts[1], "Linux crash reporting enabled for current log.");
  EXPECT_EQ(capture->Lines()[1].file, "src/platform/platform.cpp");
}

}  // namespace

// Start-up failures of the built program that must be loud: no usable display,
// and a program folder whose name is not UTF-8.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_under_x.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct Finished {
  int exit_code = -1;  // -1: killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string output;
};

// A copy of the product program with its shipped files in `folder`, run with
// exactly `env` (no display unless it names one).
Finished RunCopy(const fs::path& folder, std::vector<std::string> arguments, std::vector<std::string> env,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  const fs::path built = fs::path(TBX_BINARY_DIR) / "bin";
  fs::create_directories(folder);
  for (const char* file : {"tumbo_racers", "tumbo_racers.toml", "game_manifest.toml"}) {
    fs::copy_file(built / file, folder / file, fs::copy_options::overwrite_existing);
  }
  arguments.insert(arguments.begin(), (folder / "tumbo_racers").string());
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("REX_NO_MESSAGE_BOX=1");
  env.push_back("TBX_UPNP=0");
  env.push_back("HOME=" + folder.string());
  for (const char* name : {"LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LP_NUM_THREADS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  const std::string output = (folder.parent_path() / "output.txt").string();
  const pid_t pid = tbx::test::SpawnProgram(arguments, env, output);
  Finished run;
  const tbx::test::ProgramEnd end = tbx::test::WaitForProgram(pid, limit);
  run.exit_code = end.exit_code;
  run.signal = end.signal;
  run.timed_out = end.timed_out;
  run.output = tbx::test::ReadFileBytes(output);
  return run;
}

std::string LogOf(const fs::path& folder) { return tbx::test::ReadFileBytes(folder / "logs" / "tumbo_racers_001.log"); }

// Without a display the program used to run on for ever, invisible.
TEST(ProgramStartFailuresIntegrationTest, NoUsableDisplayFailsToCreateTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  const Case cases[] = {{"DISPLAY unset", {}}, {"DISPLAY names no server", {"DISPLAY=:9173"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tbx::test::TempFolder dir;
    const Finished run = RunCopy(dir / "bin", {"--tbx_skip_launcher=true"}, c.env);
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(LogOf(dir / "bin").find("Failed to create window"), std::string::npos) << LogOf(dir / "bin");
    EXPECT_NE(run.output.find("Failed to create window"), std::string::npos) << run.output;
  }
}

// A folder named in Latin-1: start-up must not die of an uncaught exception.
// Without game files the (headless) launcher then waits; it is ended after a
// few seconds.
TEST(ProgramStartFailuresIntegrationTest, ProgramFolderWhoseNameIsNotUtf8) {
  tbx::test::TempFolder dir;
  const fs::path folder = dir / "caf\xE9";
  const Finished run = RunCopy(folder, {}, {"REX_HEADLESS=1"}, std::chrono::seconds(4));
  if (!run.timed_out) {
    EXPECT_EQ(run.signal, 0) << run.output;
    // Where a path has to be text, the program says which one and why.
    if (run.exit_code != 0) {
      EXPECT_NE(run.output.find("is not valid UTF-8"), std::string::npos) << run.output;
    }
  }
  EXPECT_EQ(run.output.find("terminate called"), std::string::npos) << run.output;
  // The session log was named and written in the folder as it is.
  EXPECT_NE(LogOf(folder).find("Tumbo Racers port "), std::string::npos) << run.output;
}

}  // namespace

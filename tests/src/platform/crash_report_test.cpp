/*
 * Checks the crash report in two ways. The plain tests fill the one shared snapshot by hand, write
 * the report into its buffer and look for whole lines in it. The crash tests fork a child that
 * enables reports for a log file and then dies from a signal, while the parent reads the wait
 * status and the file. Because the child is a copy, neither its death nor its crash settings reach
 * the test process.
 */
#include "platform/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as missing text
// in the checks.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // Moves on by one character and not by the length of the needle, so overlapping matches count as
  // well: "aa" is found twice in "aaa". A ruler longer than 60 signs would therefore count more
  // than once.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++count;
  return count;
}

// Stricter than its name: the text after the line's prefix must equal `tail` in full. Lines
// without the error and core prefix are passed over.
bool HasLineEnding(const std::string& report, const std::string& tail) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    const size_t prefix_end = line.find("] [error] [core] [t");
    if (prefix_end == std::string::npos) continue;
    // Offset 18 is the "t" in front of the thread id, so the next "] " is the one that closes the
    // prefix. A search from prefix_end itself would stop at its first bracket.
    const size_t body = line.find("] ", prefix_end + 18);
    if (body != std::string::npos && line.substr(body + 2) == tail) return true;
  }
  return false;
}

// A snapshot with fixed time and ids, so that report lines can be compared.
tbx::CrashSnapshot& FreshSnapshot() {
  tbx::CrashSnapshot& s = tbx::CrashSnapshotStorage();
  // The storage is shared by all tests, so whatever an earlier one set has to go. The returned
  // reference stays bound to it, and a test can change a field and write the report again.
  std::memset(&s, 0, sizeof(s));
  s.year = 2026;
  s.month = 3;
  s.day = 4;
  s.hour = 5;
  s.minute = 6;
  s.second = 7;
  s.milliseconds = 8;
  s.thread_id = 42;
  s.process_id = 7;
  s.product = "Tumbo Racers";
  s.architecture = "x86-64";
  s.version = "0.1.0";
  s.build_configuration = "Release";
  return s;
}

// Copies the text, so a report already taken does not change when the next one is written to the
// same buffer.
std::string Report() {
  const uint64_t length = tbx::WriteCrashReport();
  return std::string(tbx::CrashReportText(), length);
}

TEST(CrashReportTest, LinePrefixAndFixedLines) {
  tbx::CrashSnapshot& s = FreshSnapshot();
  s.signal_number = 11;
  s.exception_code = 0xC0000005u;
  const std::string report = Report();
  // Shows the padding: month 3 becomes 03 and 8 milliseconds become 008.
  EXPECT_EQ(report.rfind("[2026-03-04 05:06:07.008] [error] [core] [t42] ============", 0), 0u);
  for (const char* line :
       {"CRASH REPORT", "Linux fatal signal", "Signal: 11", "Product: Tumbo Racers", "Version: 0.1.0",
        "Build: Release x86-64", "Exception code: 0xC0000005 (ACCESS_VIOLATION)",
        "Exception address: 0x0000000000000000", "Exception flags: 0x00000000", "Exception parameters: 0",
        "Faulting module: unknown", "Thread ID: 42", "Process ID: 7", "Stack trace: unavailable"}) {
    EXPECT_TRUE(HasLineEnding(report, line)) << line << "\n" << report;
  }
  EXPECT_FALSE(HasLineEnding(report, "Windows unhandled exception"));
  // The block has no heading when none of its fields is filled.
  EXPECT_FALSE(HasLineEnding(report, "Last runtime state:"));
  EXPECT_EQ(CountOf(report, std::string(60, '=')), 3u);
  EXPECT_EQ(report.back(), '\n');
}

TEST(CrashReportTest, ParametersAndMemoryAccess) {
  struct Case {
    uint32_t code;
    uint32_t count;
    uint64_t p0;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // For an access violation parameter 0 is the kind of access (0 read, 1 write, 8 execute) and
  // parameter 1 the address. Kind 3 is unknown, so neither line appears; with a count of 1 the
  // kind is printed without an address. A count of 20 is cut to 15, which makes parameter[14] the
  // last one.
  const Case cases[] = {
      {0xC0000005u,
       20,
       1,
       {"Exception parameters: 15", "  parameter[14]: 0x000000000000000E", "Memory access: write",
        "Referenced address: 0x0000000000000001"},
       {"  parameter[15]: 0x000000000000000F"}},
      {0xC0000005u,
       2,
       3,
       {"Exception parameters: 2"},
       {"Memory access: read", "Referenced address: 0x0000000000000001"}},
      {0xC0000005u, 1, 0, {"Memory access: read"}, {"Referenced address: 0x0000000000000001"}},
      {0xC0000005u, 2, 8, {"Memory access: execute"}, {}},
      {0x80000003u, 0, 0, {"Exception code: 0x80000003"}, {"Memory access: read"}},
      {0xE06D7363u, 0, 0, {"Exception code: 0xE06D7363 (C++ EXCEPTION)"}, {}},
  };
  for (const Case& c : cases) {
    tbx::CrashSnapshot& s = FreshSnapshot();
    s.exception_code = c.code;
    s.parameter_count = c.count;
    // Each parameter holds its own index, so a printed value tells which slot it came from: slot
    // 14 reads 0xE.
    for (uint32_t i = 0; i < tbx::kCrashMaxParameters; ++i) s.parameters[i] = i;
    // Must follow the loop, which has just set slot 0 to zero.
    s.parameters[0] = c.p0;
    const std::string report = Report();
    for (const auto& line : c.present) EXPECT_TRUE(HasLineEnding(report, line)) << line << "\n" << report;
    for (const auto& line : c.absent) EXPECT_FALSE(HasLineEnding(report, line)) << line << "\n" << report;
  }
}

TEST(CrashReportTest, UptimeText) {
  // Hours grow past two digits and are not turned into days, and parts of a second are dropped:
  // 5900 ms reads as 5 seconds. The first value is 363599999 ms, one millisecond short of 101
  // hours.
  const struct {
    uint64_t ms;
    const char* text;
  } cases[] = {{100 * 3600000ull + 59 * 60000ull + 59999ull, "Uptime: 100:59:59"},
               {5900, "Uptime: 00:00:05"},
               {0, "Uptime: 00:00:00"}};
  for (const auto& c : cases) {
    FreshSnapshot().uptime_ms = c.ms;
    EXPECT_TRUE(HasLineEnding(Report(), c.text)) << c.text;
  }
}

TEST(CrashReportTest, FramesModulesAndGuestFunction) {
  tbx::CrashSnapshot& s = FreshSnapshot();
  // Offsets are the address minus the module's base: 0x1500 - 0x1000 = 0x500 here, and 0x10 for
  // frame 0.
  s.exception_address = 0x1500;
  s.faulting_module = {"tumbo_racers", 0x1000, true};
  s.frame_count = 2;
  s.frames[0] = {0x1010, {"tumbo_racers", 0x1000, true}};
  s.frames[1] = {0x2020, {"", 0x2000, true}};
  s.guest_function = {0x82345678u, "sub_82345678", true};
  s.context_present = true;
  s.instruction_pointer = 0x1500;
  std::string report = Report();
  EXPECT_TRUE(
      HasLineEnding(report, "Faulting module: tumbo_racers (base 0x0000000000001000, offset 0x0000000000000500)"));
  EXPECT_TRUE(HasLineEnding(report, "Stack trace: 2 frames"));
  EXPECT_TRUE(HasLineEnding(report, "  #00 0x0000000000001010 tumbo_racers + 0x0000000000000010"));
  EXPECT_TRUE(HasLineEnding(report, "  #01 0x0000000000002020 [unknown module]"));
  EXPECT_TRUE(HasLineEnding(report, "Guest function: sub_82345678"));
  EXPECT_TRUE(HasLineEnding(report, "Guest address: 0x82345678"));
  EXPECT_TRUE(HasLineEnding(report, "Instruction pointer: 0x0000000000001500"));

  // s still refers to the shared snapshot, so changing one field and reporting again is enough.
  // The wording stays "frames" for a single one.
  s.frame_count = 1;
  report = Report();
  EXPECT_TRUE(HasLineEnding(report, "Stack trace: 1 frames"));
}

TEST(CrashReportTest, RuntimeStateBlock) {
  tbx::CrashSnapshot& s = FreshSnapshot();
  std::strcpy(s.online, "enabled");
  std::string report = Report();
  EXPECT_TRUE(HasLineEnding(report, "Last runtime state:"));
  EXPECT_TRUE(HasLineEnding(report, "  online=enabled"));
  // Would match only a line that ends right after the equals sign, so it shows that an unfilled
  // field is left out and not printed bare.
  EXPECT_FALSE(HasLineEnding(report, "  language="));
  std::strcpy(s.language, "pt-BR");
  report = Report();
  // The order is fixed by the report: language comes first although it was set later. If its line
  // were missing, find would return npos, the largest value, and the check would fail too.
  EXPECT_LT(report.find("  language=pt-BR"), report.find("  online=enabled"));
}

TEST(CrashReportTest, ReportIsCutAtCapacity) {
  tbx::CrashSnapshot& s = FreshSnapshot();
  s.parameter_count = 15;
  s.frame_count = 16;
  for (auto& frame : s.frames) frame = {0x1234, {"a_module_with_a_rather_long_name_to_fill_the_report", 0x1000, true}};
  // Enough lines to fill the buffer many times over is not reachable from
  // one snapshot, so check the bound directly.
  const uint64_t length = tbx::WriteCrashReport();
  // Strictly less, because the terminating zero checked next needs a place in the buffer as well.
  EXPECT_LT(length, tbx::kCrashReportCapacity);
  EXPECT_EQ(tbx::CrashReportText()[length], '\0');
}

void GuestBodyA() {}
void GuestBodyB() {}

TEST(CrashReportTest, GuestFunctionNames) {
  const uint64_t a = reinterpret_cast<uint64_t>(&GuestBodyA);
  const uint64_t b = reinterpret_cast<uint64_t>(&GuestBodyB);
  // Pairs of guest address and host address, closed by a pair of zeros. GuestBodyB stands under
  // two guest addresses, so its host address cannot be traced back to one of them.
  const uint64_t table[] = {0x82000010u, a, 0x82000020u, b, 0x82000030u, b, 0, 0};
  tbx::SetCrashGuestFunctionTable(table, &tbx::GuestFunctionNameForAddress);

  tbx::GuestFunctionInfo info{};
  tbx::GuestFunctionNameForAddress(a, &info);
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.guest_address, 0x82000010u);
  EXPECT_STREQ(info.name, "sub_82000010");

  tbx::GuestFunctionInfo twice{};
  tbx::GuestFunctionNameForAddress(b, &twice);  // one body under two guest addresses
  EXPECT_FALSE(twice.found);

  tbx::GuestFunctionInfo none{};
  // Address 0 must not match the closing pair of zeros.
  tbx::GuestFunctionNameForAddress(0, &none);
  EXPECT_FALSE(none.found);
  // The table is a local array, so the pointer to it has to be withdrawn before the test returns.
  tbx::SetCrashGuestFunctionTable(nullptr, nullptr);
}

TEST(CrashReportTest, ModuleLookupNamesTheProgram) {
  tbx::CrashModuleInfo info{};
  tbx::LookupModuleForAddress(&info, reinterpret_cast<uint64_t>(&GuestBodyA));
  ASSERT_TRUE(info.found);
  // The name of the test executable, without its folder. Renaming that target means changing this
  // line and the stack frame check in SegfaultAppendsOneReport.
  EXPECT_STREQ(info.name, "tests_src");
  EXPECT_NE(info.base, 0u);
}

// Runs `body` in a child process with crash reports on for `log`; returns the
// child's wait status.
template <typename Body>
int RunFaultingChild(const std::filesystem::path& log, Body body) {
  const pid_t pid = fork();
  // Only the child enters here. The version, build and state texts are set before reports are
  // switched on, so they are in place when `body` faults.
  if (pid == 0) {
    tbx::SetCrashVersion("0.1.0");
    tbx::SetCrashBuildInfo("0.10.0", "Linux test", "Test CPU");
    tbx::CrashRuntimeState state{"gpu text", nullptr, nullptr, nullptr, nullptr, "pt-BR", "disabled"};
    tbx::SetCrashRuntimeState(state);
    tbx::EnableCrashReports(log.c_str());
    body();
    // Reached only if `body` returns. _exit skips the exit handlers and stream flushes inherited
    // from the test process, and the normal exit makes the caller's WIFSIGNALED check fail.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

class CrashReportCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that go on at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("tbx_crash_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    log_ = dir_ / "tumbo_racers_001.log";
    // Gives the log some content, so a test can tell appending from overwriting. The temporary
    // stream closes at the end of the statement, which puts the line in the file before any fork.
    std::ofstream(log_) << "[info] earlier session line\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::filesystem::path log_;
};

TEST_F(CrashReportCrashTest, SegfaultAppendsOneReport) {
  const int status = RunFaultingChild(log_, [] {
    // Both volatiles are needed: the pointer must really be read and the write really made, or the
    // compiler could act on the known null and drop the fault.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  // The report does not swallow the signal: the child still dies from the one that hit it.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string text = ReadFile(log_);
  EXPECT_EQ(text.rfind("[info] earlier session line\n", 0), 0u);
  EXPECT_EQ(CountOf(text, "CRASH REPORT"), 1u);
  EXPECT_TRUE(HasLineEnding(text, "Linux fatal signal"));
  EXPECT_TRUE(HasLineEnding(text, "Signal: 11"));
  EXPECT_TRUE(HasLineEnding(text, "Exception code: 0xC0000005 (ACCESS_VIOLATION)"));
  EXPECT_TRUE(HasLineEnding(text, "Memory access: write"));
  EXPECT_TRUE(HasLineEnding(text, "Referenced address: 0x0000000000000000"));
  // The child faults right after its start, within the first second.
  EXPECT_TRUE(HasLineEnding(text, "Uptime: 00:00:00"));
  EXPECT_TRUE(HasLineEnding(text, "ReXGlue SDK: 0.10.0"));
  EXPECT_TRUE(HasLineEnding(text, "OS: Linux test"));
  EXPECT_TRUE(HasLineEnding(text, "  gpu=gpu text"));
  EXPECT_TRUE(HasLineEnding(text, "  language=pt-BR"));
  EXPECT_TRUE(HasLineEnding(text, "  online=disabled"));
  EXPECT_NE(text.find("Stack trace: "), std::string::npos);
  // Only part of the line is searched for, as addresses and offsets differ between builds and
  // runs.
  EXPECT_NE(text.find(" tests_src + 0x"), std::string::npos);
}

TEST_F(CrashReportCrashTest, AbortIsReported) {
  const int status = RunFaultingChild(log_, [] { abort(); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const std::string text = ReadFile(log_);
  EXPECT_EQ(CountOf(text, "CRASH REPORT"), 1u);
  EXPECT_TRUE(HasLineEnding(text, "Signal: 6"));
  // An abort has no access violation behind it and gets a code of its own.
  EXPECT_TRUE(HasLineEnding(text, "Exception code: 0x40000015 (STATUS_FATAL_APP_EXIT)"));
}

// Shared by the two threads of the child. The parent's copy stays 0, since the child writes to its
// own memory.
std::atomic<int> g_reporting{0};

// Called while the first report is being written. It raises the flag, then holds that report open
// for 300 ms so that the other thread's signal falls inside it; `info` is left as it was.
void SlowGuestLookup(uint64_t, tbx::GuestFunctionInfo*) {
  g_reporting.store(1);
  const timespec pause{0, 300 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

TEST_F(CrashReportCrashTest, SecondFaultWhileReportingWritesNoSecondReport) {
  // Static, so the lambda can use it without a capture. It holds just the closing pair, as the
  // lookup never reads the table.
  static const uint64_t empty_table[] = {0, 0};
  const int status = RunFaultingChild(log_, [] {
    tbx::SetCrashGuestFunctionTable(empty_table, &SlowGuestLookup);
    std::thread other([] {
      while (g_reporting.load() == 0) std::this_thread::yield();
      raise(SIGBUS);  // a second fatal signal while the first is being reported
    });
    // The main thread faults next and never joins this one; destroying a std::thread that is still
    // joinable would end the process through std::terminate.
    other.detach();
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  });
  // Does not ask which signal it was, since two are in play; what counts is that the log holds one
  // report.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(CountOf(ReadFile(log_), "CRASH REPORT"), 1u);
}

TEST_F(CrashReportCrashTest, NoPathNoReport) {
  const int status = RunFaultingChild(log_, [] {
    // RunFaultingChild has already enabled reports for log_, so this later call must take that
    // path back. The child still dies from its signal, but the log gains no report.
    tbx::EnableCrashReports("");
    abort();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(CountOf(ReadFile(log_), "CRASH REPORT"), 0u);
}

}  // namespace

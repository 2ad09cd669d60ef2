/*
 * Covers file sizes and paths, opening links and folders through the desktop, file dialogs, the
 * Shift key and copying with progress. Requests to the desktop are first turned into a
 * ShellCommand or refused; a command then goes to the installed hook or, with none, to an xdg-open
 * found on PATH. Dialogs follow the same pattern with a provider or a zenity program. Hooks,
 * providers and environment variables are shared by the whole process, so the tests put back what
 * they replace.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "qvx/file_helpers.h"
#include "qvx/task.h"
#include "rex/ui/displays.h"
#include "tests/fixtures/disc_image_writer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/waiting_program.h"

namespace {

namespace fs = std::filesystem;
using tbx::test::ScopedEnv;
using tbx_test::TempFolder;
using tbx_test::WriteTestFile;

// Filled by RecordShellOpen, a plain function that cannot capture a test's locals. It outlives
// each test, so a test clears it before counting.
std::vector<qvx::ShellCommand> g_opened;
void RecordShellOpen(const qvx::ShellCommand& command) { g_opened.push_back(command); }

TEST(FileShellHelpersTest, SizesAndAbsolutePaths) {
  TempFolder dir;
  WriteTestFile(dir / "empty", "");
  WriteTestFile(dir / "five", "12345");
  EXPECT_EQ(qvx::FileSizeUtf8((dir / "missing").string()), -1);
  EXPECT_EQ(qvx::FileSizeUtf8((dir / "empty").string()), 0);
  EXPECT_EQ(qvx::FileSizeUtf8((dir / "five").string()), 5);
  // A folder gives -1 just like a missing path, which keeps 0 for a file that exists and is empty.
  EXPECT_EQ(qvx::FileSizeUtf8(dir.path().string()), -1);

  // Dots are resolved by text alone: "b/.." cancels out although the test creates neither folder.
  EXPECT_EQ(qvx::AbsolutePathUtf8("a/./b/../c"), (fs::current_path() / "a/c").generic_string());
  // Doubled slashes collapse but the closing one stays.
  EXPECT_EQ(qvx::AbsolutePathUtf8("/x//y/"), "/x/y/");
  // A backslash is an ordinary character in a name here, not a separator.
  EXPECT_EQ(qvx::AbsolutePathUtf8("/odd\\name"), "/odd\\name");
  // Empty stays empty instead of turning into the current folder.
  EXPECT_EQ(qvx::AbsolutePathUtf8(""), "");
}

TEST(FileShellHelpersTest, WebAddressRules) {
  const struct {
    std::string address;
    bool accepted;
  } cases[] = {
      {"https://example.test/page", true},
      {"http://example.test", true},
      {"https://", true},
      {"http://", false},
      {"http://x", true},
      {"HTTPS://example.test", false},
      {"https://exa\tmple.test", false},
      {"https://example.test/\x7f", false},
      {"https://example.test/\xC3\xA9", true},
      {"file:///etc/passwd", false},
      {"//example.test", false},
      {"example.test", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto command = qvx::MakeWebAddressCommand(c.address);
    ASSERT_EQ(command.has_value(), c.accepted);
    if (command) {
      // The whole address travels as the program to open, with nothing split off into arguments.
      EXPECT_EQ(command->program, c.address);
      EXPECT_TRUE(command->arguments.empty());
      EXPECT_TRUE(command->parameters.empty());
    }
  }
}

TEST(FileShellHelpersTest, RevealCommands) {
  TempFolder dir;
  WriteTestFile(dir / "logs" / "session.log", "log");
  // Folds a refused request into a visible word, so that refusals and folders can be compared in
  // the same way.
  auto program = [](const fs::path& p) -> std::string {
    auto command = qvx::MakeRevealCommand(p.string());
    return command ? command->program : "<none>";
  };
  // A file leads to the folder that holds it and a folder to itself. A missing file still leads to
  // its folder if that exists; if the folder is missing too there is nothing to show.
  EXPECT_EQ(program(dir / "logs" / "session.log"), (dir / "logs").string());
  EXPECT_EQ(program(dir / "logs"), (dir / "logs").string());
  EXPECT_EQ(program(dir / "logs" / "missing.log"), (dir / "logs").string());
  EXPECT_EQ(program(dir / "nowhere" / "missing.log"), "<none>");
  EXPECT_EQ(program(""), "<none>");
}

TEST(FileShellHelpersTest, ShellOpenGoesThroughTheHook) {
  g_opened.clear();
  const qvx::ShellOpenHook previous = qvx::SetShellOpenHook(RecordShellOpen);
  TempFolder dir;
  qvx::OpenWebAddress("https://example.test/notes");
  qvx::OpenWebAddress("javascript:alert(1)");
  qvx::RevealInExplorer(dir.path().string());
  qvx::RevealInExplorer((dir / "a" / "b").string());
  // Setting a hook returns the one it replaces, so this both restores the old hook and proves that
  // the recorder was still installed.
  EXPECT_EQ(qvx::SetShellOpenHook(previous), RecordShellOpen);
  // Four requests, two commands: the javascript address and the path whose parent folder does not
  // exist are refused before the hook is reached.
  ASSERT_EQ(g_opened.size(), 2u);
  EXPECT_EQ(g_opened[0].program, "https://example.test/notes");
  EXPECT_EQ(g_opened[1].program, dir.path().string());
}

// Without a program that opens files and links the caller learns it, and can
// tell it from a request refused on its own terms.
TEST(FileShellHelpersTest, ShellOpenSaysWhenNoOpenerCouldStart) {
  using Result = qvx::ShellOpenResult;
  TempFolder dir;
  fs::create_directories(dir / "empty");
  // Found on PATH but never given execute permission; the next one is executable, yet names an
  // interpreter that does not exist, so starting it fails later.
  WriteTestFile(dir / "not-executable" / "xdg-open", "#!/bin/sh\n");
  WriteTestFile(dir / "cannot-start" / "xdg-open", "#!/nonexistent/interpreter\n");
  ::chmod((dir / "cannot-start" / "xdg-open").c_str(), 0755);
  // With no hook the calls take the real route and look for xdg-open.
  const qvx::ShellOpenHook previous = qvx::SetShellOpenHook(nullptr);
  for (const char* bin : {"empty", "not-executable", "cannot-start"}) {
    SCOPED_TRACE(bin);
    // PATH holds this one folder only, so an xdg-open installed on the machine cannot be found.
    // The old value returns at the end of each round.
    ScopedEnv path("PATH", (dir / bin).string());
    EXPECT_EQ(qvx::OpenWebAddress("https://example.test/notes"), Result::kNoOpener);
    EXPECT_EQ(qvx::RevealInExplorer(dir.path().string()), Result::kNoOpener);
    // Refusal wins over the missing opener: the request is judged first, so the answer is the same
    // in all three folders.
    EXPECT_EQ(qvx::OpenWebAddress("javascript:alert(1)"), Result::kRefused);
    EXPECT_EQ(qvx::RevealInExplorer((dir / "a" / "b").string()), Result::kRefused);
  }
  // A hook takes every command it is given.
  g_opened.clear();
  qvx::SetShellOpenHook(RecordShellOpen);
  EXPECT_EQ(qvx::RevealInExplorer(dir.path().string()), Result::kStarted);
  EXPECT_EQ(qvx::OpenWebAddress("javascript:alert(1)"), Result::kRefused);
  EXPECT_EQ(g_opened.size(), 1u);
  qvx::SetShellOpenHook(previous);
}

TEST(FileShellHelpersIntegrationTest, ShellOpenPassesOneArgumentWithoutAShell) {
  TempFolder dir;
  const fs::path record = dir / "args.txt";
  WriteTestFile(dir / "bin" / "xdg-open",
                "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$TBX_TEST_RECORD.tmp\"\n"
                "mv \"$TBX_TEST_RECORD.tmp\" \"$TBX_TEST_RECORD\"\n");
  ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  ScopedEnv out("TBX_TEST_RECORD", record.string());
  // A shell would split this at the space and the semicolon, and would expand $HOME and the
  // backquotes. None of these are control characters, so the address is accepted.
  const std::string address = "https://example.test/a b;touch \"$HOME/pwned\"&x=`id`";
  EXPECT_EQ(qvx::OpenWebAddress(address), qvx::ShellOpenResult::kStarted);
  // kStarted says only that the program was started, so the record may appear later; wait up to
  // ten seconds for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One pair of brackets around the unchanged text proves a single argument that no shell has
  // touched.
  EXPECT_EQ(tbx::test::ReadFileBytes(record), "[" + address + "]\n");
}

TEST(FileShellHelpersTest, DialogsUseTheInstalledProvider) {
  const std::vector<qvx::FileFilter> types = qvx::DialogFileTypes({{"Xbox 360 disc image", "*.iso"}});
  // One type goes in and two come out: the pattern is appended to the given label, and a catch-all
  // entry is added last.
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].label, "Xbox 360 disc image (*.iso)");
  EXPECT_EQ(types[0].pattern, "*.iso");
  EXPECT_EQ(types[1].label, "All files");
  EXPECT_EQ(types[1].pattern, "*");

  std::string seen_title;
  std::vector<qvx::FileFilter> seen_types;
  qvx::FileDialogProvider provider;
  provider.open_file = [&](const std::string& title, const std::vector<qvx::FileFilter>& t) {
    seen_title = title;
    seen_types = t;
    return std::string("/media/disc.iso");
  };
  provider.browse_folder = [](const std::string& title) { return "/games/" + title; };
  const qvx::FileDialogProvider previous = qvx::SetFileDialogProvider(provider);
  EXPECT_EQ(qvx::OpenFileDialog("Choose the disc image", {{"Xbox 360 disc image", "*.iso"}}), "/media/disc.iso");
  EXPECT_EQ(seen_title, "Choose the disc image");
  // The provider receives the extended list, not the single type passed by the caller.
  ASSERT_EQ(seen_types.size(), 2u);
  EXPECT_EQ(seen_types[0].label, "Xbox 360 disc image (*.iso)");
  EXPECT_EQ(qvx::BrowseForFolder("tumbo"), "/games/tumbo");
  // The installed callbacks refer to this test's locals, so they must be gone before it returns.
  qvx::SetFileDialogProvider(previous);
}

// An installed dialog is ended through its own cancel; what it answers then
// is dropped, and a cancelled dialog is not shown again.
TEST(FileShellHelpersTest, CancelEndsAnInstalledDialogFromAnotherThread) {
  std::mutex mutex;
  std::condition_variable changed;
  int opened = 0;
  bool cancelled = false;
  qvx::FileDialogProvider provider;
  provider.open_file = [&](const std::string&, const std::vector<qvx::FileFilter>&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++opened;
    changed.notify_all();
    // Waiting releases the mutex, which lets cancel_open_file take it and set the flag. The time
    // limit keeps a cancel that never arrives from hanging the test.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return cancelled; });
    return std::string("/media/late.iso");
  };
  provider.cancel_open_file = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    changed.notify_all();
  };
  const qvx::FileDialogProvider previous = qvx::SetFileDialogProvider(provider);
  qvx::DialogCancel cancel;
  // Neither start value is an expected result, so the checks below prove that the call wrote both.
  std::string answer = "unset";
  bool not_shown = true;
  std::thread dialog([&] {
    answer = qvx::OpenFileDialog("Choose", {{"Xbox 360 disc image", "*.iso"}}, &not_shown, &cancel);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Cancelling must hit a dialog that is already open; a cancel before it opens is a different
    // case, covered by the second call below.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return opened == 1; }));
  }
  // The mutex is free again by now, as it has to be: cancel_open_file locks it too.
  cancel.Cancel();
  // Joining comes before the checks because the dialog thread writes answer and not_shown.
  dialog.join();
  EXPECT_TRUE(cancel.cancelled());
  EXPECT_EQ(answer, "");
  EXPECT_FALSE(not_shown);
  // A cancelled DialogCancel stays cancelled, so this call returns at once and opened remains 1.
  EXPECT_EQ(qvx::OpenFileDialog("Choose", {}, &not_shown, &cancel), "");
  EXPECT_FALSE(not_shown);
  EXPECT_EQ(opened, 1);
  qvx::SetFileDialogProvider(previous);
}

// The product's dialog program: a zenity stand-in says its process id and
// waits; Cancel ends it by that id, and once cancelled nothing starts again.
TEST(FileDialogCancelIntegrationTest, CancelEndsTheDialogProgramByItsProcessId) {
  TempFolder dir;
  const fs::path record = dir / "zenity.pid";
  tbx::test::WriteWaitingProgram(dir / "bin" / "zenity", 20);
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  ScopedEnv out("TBX_TEST_RECORD", record.string());
  const qvx::FileDialogProvider previous = qvx::SetFileDialogProvider({});
  qvx::DialogCancel cancel;
  std::string answer = "unset";
  bool not_shown = true;
  std::thread dialog([&] { answer = qvx::OpenFileDialog("Choose", {}, &not_shown, &cancel); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Zero stands for "did not start". It must not reach kill, where process id 0 means the caller's
  // own process group and would look like a success.
  const pid_t pid = fs::exists(record) ? std::stoi(tbx::test::ReadFileBytes(record)) : 0;
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
  // whole test program.
  EXPECT_GT(pid, 0) << "the dialog program did not start";
  if (pid > 0) {
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  cancel.Cancel();
  dialog.join();
  EXPECT_EQ(answer, "");
  EXPECT_FALSE(not_shown);  // it was shown, then ended: not "no dialog program"
  if (pid > 0) {
    // A process that has ended but was not waited for still answers signal 0, so failure with
    // ESRCH shows that it was reaped as well.
    EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
    EXPECT_EQ(errno, ESRCH);
  }
  // With the old record gone, a new one could only come from a second start; the short sleep below
  // gives such a start time to show itself.
  fs::remove(record);
  EXPECT_EQ(qvx::OpenFileDialog("Choose", {}, &not_shown, &cancel), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(record));
  qvx::SetFileDialogProvider(previous);
}

TEST(FileShellHelpersTest, ShiftStateComesFromTheRuntime) {
  {
    // An empty DISPLAY leaves no X server to ask, and the answer is then "not held".
    ScopedEnv display("DISPLAY", "");
    EXPECT_FALSE(qvx::IsShiftHeld());
  }
  rex::ui::SetShiftKeyProvider([] { return true; });
  EXPECT_TRUE(qvx::IsShiftHeld());
  // Removes the provider, which would otherwise report Shift as held to later tests.
  rex::ui::SetShiftKeyProvider({});
}

TEST(FileShellHelpersGuiTest, ShiftIsNotHeldOnAnIdleDisplay) {
  // The variable may be unset or empty, and the null check has to come first because the second
  // test reads the first character.
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  EXPECT_FALSE(qvx::IsShiftHeld());
}

TEST(FileShellHelpersTest, CopyWithProgress) {
  TempFolder dir;
  const std::string source = (dir / "source.bin").string();
  const std::string target = (dir / "target.bin").string();
  // 20 * 1024 * 1024 + 3 is 20971523 bytes, an odd size, so copying in blocks of any even size
  // ends with a partial block.
  const std::string data = tbx_test::PatternBytes(20 * 1024 * 1024 + 3, 4);
  WriteTestFile(source, data);
  WriteTestFile(target, "old");
  qvx::Task task;
  // An empty string means no error; done and total then both equal the full size.
  EXPECT_EQ(qvx::CopyFileWithProgress(task, source, target), "");
  EXPECT_EQ(tbx::test::ReadFileBytes(target), data);
  EXPECT_EQ(task.done.load(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(task.total.load(), static_cast<std::int64_t>(data.size()));
  EXPECT_FALSE(fs::exists(target + ".part"));

  EXPECT_EQ(qvx::CopyFileWithProgress(task, (dir / "absent").string(), target),
            "Cannot read " + (dir / "absent").string());
  const std::string unreachable = (dir / "no" / "target.bin").string();
  // The message names the .part file, because the copy is written there and only moved to the
  // target at the end.
  EXPECT_EQ(qvx::CopyFileWithProgress(task, source, unreachable), "Cannot write to " + unreachable + ".part");
  const std::string onto_folder = (dir / "folder").string();
  fs::create_directories(dir / "folder" / "inside");
  EXPECT_EQ(qvx::CopyFileWithProgress(task, source, onto_folder), "Cannot move the copy into place at " + onto_folder);
  // The data was fully copied before the move failed, so the leftover .part file has to be removed
  // on this path too.
  EXPECT_FALSE(fs::exists(onto_folder + ".part"));

  WriteTestFile(target, "old");
  task.cancel = true;
  // Cancelling also returns an empty string, so the result alone does not tell a finished copy
  // from a cancelled one; task.cancel does.
  EXPECT_EQ(qvx::CopyFileWithProgress(task, source, target), "");
  EXPECT_EQ(tbx::test::ReadFileBytes(target), "old");
  EXPECT_FALSE(fs::exists(target + ".part"));
}

}  // namespace

/*
 * Wraps the desktop and file services used elsewhere: UTF-8 file access, file and folder dialogs,
 * opening addresses and folders, and copying with progress. Dialogs go to an installed provider if
 * it has the needed function, otherwise to a zenity process whose output is the chosen path.
 * DialogCancel links the thread waiting on a dialog with the one ending it: the process id or
 * provider callback is attached while the dialog runs and detached before it becomes invalid.
 * Shell requests are first turned into a checked ShellCommand, then given to a hook or to
 * xdg-open. Copies are written to a part file and moved into place last.
 */
#include "qvx/file_helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "qvx/durable_files.h"
#include "qvx/task.h"
#include "rex/ui/displays.h"

// Passed to both posix_spawn calls so that children inherit this program's environment, which
// holds the display and session settings.
extern char** environ;

namespace qvx {

// --- Files by UTF-8 path ---------------------------------------------------

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
  if (mode == nullptr) return nullptr;
  return std::fopen(path.c_str(), mode);
}

// std::remove also deletes an empty folder; a path that does not exist gives false.
bool RemoveFileUtf8(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool ReplaceFileUtf8(const std::string& from, const std::string& to, bool* durable) {
  // The new data reaches the disk before the name does, so a crash leaves the
  // old file or the whole new one.
  const CommitResult result = CommitByRename(from, to);
  // Three outcomes fit in two flags: a true result with *durable false means the new file is in
  // place but its folder could not be flushed.
  if (durable != nullptr) *durable = result == CommitResult::kDurable;
  return result != CommitResult::kNotMoved;
}

std::int64_t FileSizeUtf8(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

// Purely textual apart from the current folder: the path need not exist and links are not
// followed, so "/a/b/../c" becomes "/a/c" even when b is a link. On failure the input comes back
// unchanged.
std::string AbsolutePathUtf8(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  // "\" is an ordinary file-name character here, so it is left as it is.
  return absolute.lexically_normal().generic_string();
}

// --- Processes ---------------------------------------------------------------

namespace {

// Returns the first match in PATH order, or an empty string. Empty entries are skipped rather than
// taken as the current folder. For "/usr/bin:/bin" the first pass takes "/usr/bin" up to index 8,
// and the second starts at 9 and ends the loop.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// The pointers refer to the strings in args, which must stay alive and unchanged until the spawn
// returns. The closing null marks the end of the list.
std::vector<char*> ArgumentVector(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs a program with an argument vector (no shell) and collects its standard
// output; its exit status, or -1 when it cannot be started or was ended by a
// signal. While it runs, `cancel` (when given) holds its process id.
int RunAndCapture(const std::string& program, std::vector<std::string> args, std::string& output,
                  DialogCancel* cancel = nullptr) {
  output.clear();
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
  // write end would keep the read loop from ever seeing the end. The duplicate made for standard
  // output stays open in the child.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = ArgumentVector(args);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next, on success and failure alike; while it stayed open, the
  // read loop would wait forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  // Cancelled while it was being started: it ends at once.
  if (cancel != nullptr && !cancel->Attach(pid)) ::kill(pid, SIGTERM);
  char buffer[4096];
  // Output is drained before waiting for the exit: a child blocked on a full pipe would never end.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (cancel != nullptr) {
    // Waits for the end without reaping: until Detach the id cannot be reused.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // Must come before waitpid below. Once the child is reaped its id may go to another process,
    // which a late Cancel would then signal.
    cancel->Detach();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program and lets it run on; a detached waiter reaps it. False when
// it could not be started.
bool SpawnDetached(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv = ArgumentVector(args);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets an empty standard input, so it cannot read from this program's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  // The pid is captured by value because this function returns while the thread is still waiting.
  // Without the wait, the ended child would stay a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// The program prints the path followed by a newline, so "/games/a.iso\n" becomes "/games/a.iso". A
// non-zero status gives an empty path whatever was printed.
std::string ChosenPath(int status, std::string output) {
  if (status != 0) return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

std::string ZenityOpenFile(const std::string& title, const std::vector<FileFilter>& types, bool& not_shown,
                           DialogCancel* cancel) {
  // Set first so that the early return for a missing zenity already reports that no dialog
  // appeared.
  not_shown = true;
  const std::string zenity = FindProgram("zenity");
  if (zenity.empty()) return {};
  std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + title};
  // Zenity splits the filter at the bar: label "Discs (*.iso)" with pattern "*.iso" becomes "Discs
  // (*.iso) | *.iso".
  for (const FileFilter& t : types) args.push_back("--file-filter=" + t.label + " | " + t.pattern);
  std::string output;
  const int status = RunAndCapture(zenity, std::move(args), output, cancel);
  // 0 chosen, 1 cancelled; anything else (not started, no display) showed nothing.
  not_shown = status != 0 && status != 1;
  return ChosenPath(status, std::move(output));
}

// An empty result covers a cancelled dialog, a missing zenity and a failed start alike.
std::string ZenityBrowseFolder(const std::string& title) {
  const std::string zenity = FindProgram("zenity");
  if (zenity.empty()) return {};
  std::string output;
  const int status = RunAndCapture(zenity, {"zenity", "--file-selection", "--directory", "--title=" + title}, output);
  return ChosenPath(status, std::move(output));
}

std::mutex g_dialog_mutex;
FileDialogProvider g_dialog_provider;
std::atomic<ShellOpenHook> g_shell_open_hook{nullptr};

// Returns a copy so that the lock is not held while a dialog is open; a provider replaced
// meanwhile affects later dialogs only.
FileDialogProvider CurrentDialogProvider() {
  std::lock_guard<std::mutex> lock(g_dialog_mutex);
  return g_dialog_provider;
}

}  // namespace

// --- Dialogs ---------------------------------------------------------------------

std::vector<FileFilter> DialogFileTypes(const std::vector<FileFilter>& filters) {
  std::vector<FileFilter> types;
  // The pattern is shown in the label too: "Discs" with "*.iso" is listed as "Discs (*.iso)".
  for (const FileFilter& f : filters) types.push_back({f.label + " (" + f.pattern + ")", f.pattern});
  types.push_back({"All files", "*"});
  return types;
}

FileDialogProvider SetFileDialogProvider(FileDialogProvider provider) {
  std::lock_guard<std::mutex> lock(g_dialog_mutex);
  FileDialogProvider previous = std::move(g_dialog_provider);
  g_dialog_provider = std::move(provider);
  return previous;
}

// The provider's callback is copied and called after the lock is released, because it may end the
// dialog or query this object, and both need the same mutex. It can therefore still run just after
// Detach. Detach does not clear the cancelled state, so later attaches are refused.
void DialogCancel::Cancel() {
  std::function<void()> provider_cancel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    // Under the lock: the program is not reaped before Detach, so the id is still its own.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    provider_cancel = provider_cancel_;
  }
  if (provider_cancel) provider_cancel();
}

bool DialogCancel::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

// False means Cancel came first and found no process to signal, so the caller must end the process
// itself. Checking and storing under one lock leaves no gap in which a cancel could be lost.
bool DialogCancel::Attach(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  pid_ = pid;
  return true;
}

bool DialogCancel::AttachProvider(std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  provider_cancel_ = std::move(cancel);
  return true;
}

// Zero marks that no process is attached. Cancel tests for it, since kill with id 0 would signal
// this program's own process group.
void DialogCancel::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  pid_ = 0;
  provider_cancel_ = nullptr;
}

std::string OpenFileDialog(const std::string& title, const std::vector<FileFilter>& filters, bool* not_shown,
                           DialogCancel* cancel) {
  if (not_shown != nullptr) *not_shown = false;
  const FileDialogProvider provider = CurrentDialogProvider();
  const std::vector<FileFilter> types = DialogFileTypes(filters);
  bool failed = false;
  std::string chosen;
  if (provider.open_file) {
    // A cancel that came before the dialog opened returns here without calling the provider.
    if (cancel != nullptr && !cancel->AttachProvider(provider.cancel_open_file)) return {};
    chosen = provider.open_file(title, types);
    if (cancel != nullptr) cancel->Detach();
  } else if (cancel == nullptr || !cancel->cancelled()) {
    chosen = ZenityOpenFile(title, types, failed, cancel);
  }
  // A dialog ended from outside was shown; what it answered no longer counts.
  if (cancel != nullptr && cancel->cancelled()) return {};
  // A cancelled request has already returned, so *not_shown keeps the false set at the start even
  // when the signal made zenity's status look like a failed start.
  if (not_shown != nullptr) *not_shown = failed;
  return chosen;
}

std::string BrowseForFolder(const std::string& title) {
  const FileDialogProvider provider = CurrentDialogProvider();
  // Each provider function is tested on its own, so a provider may supply the file dialog and
  // leave folders to zenity.
  return provider.browse_folder ? provider.browse_folder(title) : ZenityBrowseFolder(title);
}

// --- Shell -------------------------------------------------------------------------

std::optional<ShellCommand> MakeWebAddressCommand(const std::string& address) {
  const bool https = address.rfind("https://", 0) == 0 && address.size() > 7;
  // "http://" alone is refused: an http address needs more than its scheme.
  const bool http = address.rfind("http://", 0) == 0 && address.size() > 7;
  if (!https && !http) return std::nullopt;
  // Control characters are refused. The unsigned type matters: as negative chars, UTF-8 bytes from
  // 128 up would also be below 32.
  for (unsigned char c : address) {
    if (c < 32 || c == 127) return std::nullopt;
  }
  ShellCommand command;
  command.program = address;
  return command;
}

std::optional<ShellCommand> MakeRevealCommand(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  std::filesystem::file_status status = std::filesystem::status(target, ec);
  // A missing target falls back to its parent, one level only: "/games/new.iso" opens "/games" if
  // that exists, otherwise there is no command.
  if (ec || !std::filesystem::exists(status)) {
    target = target.parent_path();
    status = std::filesystem::status(target, ec);
    if (ec || !std::filesystem::exists(status)) return std::nullopt;
  }
  ShellCommand command;
  // The desktop's opener cannot select a file, so a file shows its folder.
  command.program = std::filesystem::is_regular_file(status) ? target.parent_path().string() : target.string();
  return command;
}

ShellOpenHook SetShellOpenHook(ShellOpenHook hook) { return g_shell_open_hook.exchange(hook); }

ShellOpenResult ShellOpen(const ShellCommand& command) {
  // The hook is asked before any check, so it receives even an empty command and xdg-open is not
  // started.
  if (ShellOpenHook hook = g_shell_open_hook.load()) {
    hook(command);
    return ShellOpenResult::kStarted;
  }
  if (command.program.empty()) return ShellOpenResult::kRefused;
  const std::string opener = FindProgram("xdg-open");
  // The target is passed as one argument without a shell, so spaces and quotes need no escaping.
  // Success means only that xdg-open started; its exit status is not examined.
  if (opener.empty() || !SpawnDetached(opener, {"xdg-open", command.program})) return ShellOpenResult::kNoOpener;
  return ShellOpenResult::kStarted;
}

ShellOpenResult RevealInExplorer(const std::string& path) {
  const std::optional<ShellCommand> command = MakeRevealCommand(path);
  return command ? ShellOpen(*command) : ShellOpenResult::kRefused;
}

ShellOpenResult OpenWebAddress(const std::string& address) {
  const std::optional<ShellCommand> command = MakeWebAddressCommand(address);
  return command ? ShellOpen(*command) : ShellOpenResult::kRefused;
}

// --- Keyboard -----------------------------------------------------------------------

bool IsShiftHeld() { return rex::ui::IsShiftKeyHeld(); }

// --- Copy with progress ------------------------------------------------------------

std::string CopyFileWithProgress(Task& task, const std::string& source, const std::string& target) {
  const std::string part = target + ".part";
  // The source is opened first, so an unreadable source leaves no part file behind.
  std::FILE* in = OpenFileUtf8(source, "rb");
  if (!in) return "Cannot read " + source;
  std::FILE* out = OpenFileUtf8(part, "wb");
  if (!out) {
    std::fclose(in);
    return "Cannot write to " + part;
  }
  // Used for progress only; it is -1 when the size cannot be read, and the copy still runs until
  // the data ends.
  const std::int64_t size = FileSizeUtf8(source);
  constexpr std::size_t kBlock = 8388608;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  std::string error;
  std::int64_t copied = 0;
  // Cancel is noticed between blocks. A 20 MiB file is copied as 8, 8 and 4 MiB, and the next read
  // returns 0 and ends the loop.
  while (!task.cancel) {
    const std::size_t n = std::fread(buffer.get(), 1, kBlock, in);
    if (n == 0) break;
    if (std::fwrite(buffer.get(), 1, n, out) < n) {
      error = "Writing failed: is the disk full?";
      break;
    }
    copied += static_cast<std::int64_t>(n);
    task.done = copied;
    task.total = size;
  }
  // A read of 0 means either the end or a failure, and ferror tells which. An earlier write error
  // is kept as the cause.
  if (error.empty() && std::ferror(in)) error = "Reading " + source + " failed";
  std::fclose(in);
  if (std::fclose(out) != 0) {
    if (!error.empty()) {
      RemoveFileUtf8(part);
      return error;
    }
    error = "Writing failed: is the disk full?";
  }
  // A cancelled copy returns an empty text just as a finished one does, so the caller must look at
  // task.cancel to tell them apart. A cancel after the last block still discards the part file.
  if (!error.empty() || task.cancel) {
    RemoveFileUtf8(part);
    return error;
  }
  bool durable = false;
  if (ReplaceFileUtf8(part, target, &durable)) {
    if (durable) return {};
    // The old file is gone already: say so rather than "not moved".
    return "The copy is in place at " + target + " but could not be flushed to disk";
  }
  RemoveFileUtf8(part);
  return "Cannot move the copy into place at " + target;
}

}  // namespace qvx

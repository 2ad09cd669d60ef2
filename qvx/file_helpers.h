#pragma once

// Small file helpers of the launcher library. Every path is UTF-8 text; they
// never throw and report failure by null or false.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvx {

// --- Files by UTF-8 path ---------------------------------------------------

// fopen of the path with the C library mode ("rb", "wb", ...); null on failure.
std::FILE* OpenFileUtf8(const std::string& path, const char* mode);

// Removes a file or an empty folder; true when something was removed.
bool RemoveFileUtf8(const std::string& path);

// Moves `from` over `to`, replacing it: the data of `from` is flushed first,
// then it is renamed over `to` and the folder of `to` is flushed. True once
// `to` is the complete new file; false only while `to` is untouched. When the
// rename succeeded but the folder flush failed, the result is still true (the
// old file is gone) and `durable`, when given, is set false: a power cut may
// still undo the rename.
bool ReplaceFileUtf8(const std::string& from, const std::string& to, bool* durable = nullptr);

// The file's size in bytes; -1 when it cannot be read.
std::int64_t FileSizeUtf8(const std::string& path);

// The absolute, lexically normalised path; the input unchanged when it cannot
// be made absolute.
std::string AbsolutePathUtf8(const std::string& path);

// --- Dialogs ----------------------------------------------------------------

struct FileFilter {
  std::string label;    // e.g. "Xbox 360 disc image"
  std::string pattern;  // e.g. "*.iso"
};

// The types an open-file dialog offers: each filter as "<label> (<pattern>)"
// with its pattern, then "All files" with "*".
std::vector<FileFilter> DialogFileTypes(const std::vector<FileFilter>& filters);

// Where the dialogs come from: by default zenity when it is installed, else
// nothing (an empty answer). Tests and other front ends install their own.
struct FileDialogProvider {
  std::function<std::string(const std::string& title, const std::vector<FileFilter>& types)> open_file;
  std::function<std::string(const std::string& title)> browse_folder;
  // Called from another thread to end a running open_file, which then returns
  // soon; without it such a dialog runs until the player closes it.
  std::function<void()> cancel_open_file;
};
// Returns the previous provider; a provider with empty functions restores the default.
FileDialogProvider SetFileDialogProvider(FileDialogProvider provider);

// Lets another thread end an open-file dialog that runs on a thread of its
// own. While the dialog program runs, its process id is kept here and Cancel
// ends it by that id (SIGTERM); an installed provider is ended through its
// cancel_open_file. Once cancelled, no dialog starts through it any more.
class DialogCancel {
 public:
  void Cancel();
  bool cancelled() const;

  // For the dialog functions. Attach records the running program; it records
  // nothing and gives false once cancelled (the caller then ends the program
  // itself). Detach comes before the program is reaped, so that Cancel never
  // signals a process id that has been reused.
  bool Attach(pid_t pid);
  bool AttachProvider(std::function<void()> cancel);
  void Detach();

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  pid_t pid_ = 0;  // 0 while no program runs
  std::function<void()> provider_cancel_;
};

// The chosen file or folder; empty when cancelled or when no dialog can be shown.
// `not_shown`, when given, tells the two apart: set true when no dialog
// program could be started (none installed, or it could not open a window).
// `cancel`, when given, lets another thread end the dialog; a dialog ended so
// answers empty, with `not_shown` false.
std::string OpenFileDialog(const std::string& title, const std::vector<FileFilter>& filters, bool* not_shown = nullptr,
                           DialogCancel* cancel = nullptr);
std::string BrowseForFolder(const std::string& title);

// --- Shell ------------------------------------------------------------------

struct ShellCommand {
  std::string program;  // the document, folder or address to open
  std::vector<std::string> arguments;
  std::string parameters;
};

// Only "https://" or "http://" addresses longer than their scheme, without
// control characters.
std::optional<ShellCommand> MakeWebAddressCommand(const std::string& address);

// Opens the folder of a file, or the folder itself; a missing path falls back
// to its parent folder.
std::optional<ShellCommand> MakeRevealCommand(const std::string& path);

using ShellOpenHook = void (*)(const ShellCommand&);
ShellOpenHook SetShellOpenHook(ShellOpenHook hook);

// What a request to open something came to. Whether the opener then found a
// program for the folder or address is not known.
enum class ShellOpenResult {
  kStarted,   // handed to the hook, or xdg-open was started
  kRefused,   // nothing to open: a refused address, a path whose folder is missing too
  kNoOpener,  // no program to open files and links could be started
};

// Hands the command to the hook when one is set, else to xdg-open (an
// argument vector, never a shell).
ShellOpenResult ShellOpen(const ShellCommand& command);
ShellOpenResult RevealInExplorer(const std::string& path);
ShellOpenResult OpenWebAddress(const std::string& address);

// --- Keyboard and copy ----------------------------------------------------------

// Shift is down now: the runtime's answer (SDL's keyboard state while a window
// has focus, else the X display's; not held without a display).
bool IsShiftHeld();

class Task;
// Copies through "<target>.part" with progress and cancel on the task; the
// error text, empty on success or cancel.
std::string CopyFileWithProgress(Task& task, const std::string& source, const std::string& target);

}  // namespace qvx

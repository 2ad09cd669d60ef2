#pragma once

// What the update helper changes in an installation, and how it is undone.
// While it installs, the helper keeps a journal in the update workspace: before
// each change it appends the change and flushes it to disk, and it holds a lock
// on the journal until it ends. A helper that ends part-way (killed, a crash)
// leaves an unlocked journal behind, from which the program's next start puts
// the previous files back; the helper's own rollback undoes its changes the
// same way.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qvx::update {

// The journal's name in the update workspace.
inline constexpr const char* kInstallJournalName = "journal.txt";
// A file is written beside its target under this suffix, then renamed over it.
inline constexpr const char* kNewFileSuffix = ".qvx-new";

// One change to the installation; `path` is relative to the installation folder.
struct InstallStep {
  enum Kind { kFolderMade, kFileReplaced, kFileAdded };
  Kind kind = kFileAdded;  // kFileReplaced: the old copy is at the same path in the backup folder
  std::string path;
};

// Copies `from` to a new file `to` (an earlier leftover removed first) with
// `mode`, never writing through a link. False, with nothing left at `to`, on
// failure, and when `to` is a folder.
bool CopyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);

// "<target>.qvx-new".
std::filesystem::path NewFileBeside(const std::filesystem::path& target);

// The two halves of putting a file in place: a copy of `from` beside `target`
// (with `from`'s mode), then that copy renamed over `target`, flushed first.
// Each leaves no copy behind when it fails.
bool CopyBeside(const std::filesystem::path& from, const std::filesystem::path& target);
bool ReplaceWithCopy(const std::filesystem::path& target);

// Both halves: `target` becomes a copy of `from`, replaced whole.
bool PutFileInPlace(const std::filesystem::path& from, const std::filesystem::path& target);

struct UndoResult {
  int files_restored = 0;  // files put back or removed
  std::string failed;      // the first file that could not be, as a full path
};

// Undoes `steps` in reverse order: a replaced file is put back from the backup
// folder, an added file is removed, a folder made is removed when empty, and a
// "<file>.qvx-new" left by any file step is removed. Undoing a step that never
// happened changes nothing, so a journal's last step may be one that was cut
// short. `undone` hears each file step that was undone.
UndoResult UndoInstallSteps(const std::filesystem::path& install_dir, const std::filesystem::path& backup_dir,
                            const std::vector<InstallStep>& steps,
                            const std::function<void(const InstallStep&)>& undone = {});

// The helper's side: creates the journal, appends to it, removes it once the
// outcome is settled. The lock is held from creation until the object goes.
class InstallJournalWriter {
 public:
  InstallJournalWriter() = default;
  ~InstallJournalWriter();
  InstallJournalWriter(const InstallJournalWriter&) = delete;
  InstallJournalWriter& operator=(const InstallJournalWriter&) = delete;

  // Creates "<workspace>/journal.txt" naming the two folders, locked and on
  // disk before it has its name; false when one is there already.
  bool Create(const std::filesystem::path& workspace, const std::filesystem::path& install_dir,
              const std::filesystem::path& backup_dir);
  // Appends the step; true once it is on disk.
  bool Append(const InstallStep& step);
  // Removes the journal while still holding its lock; true when it is gone
  // (or was never made).
  bool Remove();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

struct InstallJournal {
  std::filesystem::path install_dir;
  std::filesystem::path backup_dir;
  std::vector<InstallStep> steps;
};

// Reads a journal's text. A last line without its line feed was cut short
// before it reached the disk, so the change it names never started: it is
// left out. False on anything else out of form, and on a path that is not a
// normalised, unprotected relative path.
bool ParseInstallJournal(const std::string& text, InstallJournal& journal);

enum class JournalRecovery {
  kNone,  // no journal, or one that is locked (its helper runs) or gone meanwhile
  kOtherInstallation,
  kUnreadable,  // left in place
  kUndone,      // every step undone and the journal removed
  kIncomplete,  // a step could not be undone; the journal stays for the next start
};

// Undoes the unlocked journal `file` when it belongs to `install_dir` and its
// backup folder lies inside the journal's own workspace. `log` hears one line
// per file put back or removed, and the outcome.
JournalRecovery UndoInterruptedInstall(const std::filesystem::path& file, const std::filesystem::path& install_dir,
                                       const std::function<void(const std::string&)>& log);

}  // namespace qvx::update

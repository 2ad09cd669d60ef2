/*
 * Records installation changes in a journal, reads such a journal back and undoes the steps it
 * lists. The writer keeps one descriptor open, whose flock marks the journal as in use, and
 * flushes each appended line. UndoInterruptedInstall takes that lock, makes sure the file is still
 * the named journal, parses it and gives the steps to UndoInstallSteps, which restores files with
 * the same copy and rename used to put them in place. Append has to return true before its change
 * is made; otherwise a crash could leave a change that the journal does not mention.
 */
#include "qvx/update/install_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "qvx/durable_files.h"
#include "qvx/file_helpers.h"
#include "qvx/update/path_rules.h"

namespace qvx::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFormatLine = "format=1";
constexpr std::string_view kInstallKey = "install_dir=";
constexpr std::string_view kBackupKey = "backup_dir=";
constexpr std::string_view kFolderKey = "folder=";
constexpr std::string_view kReplacedKey = "replaced=";
constexpr std::string_view kAddedKey = "added=";
constexpr const char* kPartSuffix = ".part";

// Looks at the name itself, not at a link's target. A missing path gives 0644, which has no effect
// in CopyBeside because opening the source then fails.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0644;
  return info.st_mode & 07777;
}

// One write may take only part of the bytes: of 100 with 60 accepted, the next call offers the
// last 40. Empty input succeeds without a call.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// fdatasync also flushes a changed file size, without which appended bytes could not be read back;
// it may skip metadata such as timestamps.
bool SyncData(int fd) {
  int result;
  do {
    result = ::fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool ReadAll(int fd, std::string& text) {
  char buffer[1 << 14];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The line feed is part of the record: ParseInstallJournal ignores a last line that lacks it. A
// replaced bin/app is written as "replaced=bin/app" plus the line feed.
std::string StepLine(const InstallStep& step) {
  std::string_view key = kAddedKey;
  if (step.kind == InstallStep::kFolderMade) key = kFolderKey;
  if (step.kind == InstallStep::kFileReplaced) key = kReplacedKey;
  return std::string(key) + step.path + "\n";
}

// Equal spellings match even when the folder does not exist. Otherwise equivalent compares what is
// on disk, which also matches a path through a link, and gives false on an error.
bool SameFolder(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

// An old file is unlinked rather than emptied, and O_EXCL insists on a new one, so the copy never
// writes into a file that something else has open or hard-linked.
bool CopyToNewFile(const fs::path& from, const fs::path& to, mode_t mode) {
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode) || ::unlink(to.c_str()) != 0) return false;
  }
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  bool ok = out >= 0;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero is the end of the source and leaves `ok` true; a negative count has just cleared it.
    if (n <= 0) break;
    ok = WriteAll(out, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  // The umask may have reduced the mode given to open, so it is set again exactly.
  if (ok && ::fchmod(out, mode) != 0) ok = false;
  if (out >= 0 && ::close(out) != 0) ok = false;
  ::close(in);
  // Only a file this call made goes again.
  if (!ok && out >= 0) ::unlink(to.c_str());
  return ok;
}

// The suffix goes after the full name, which keeps the copy in the target's own folder; a rename
// cannot cross file systems.
fs::path NewFileBeside(const fs::path& target) { return target.native() + kNewFileSuffix; }

bool CopyBeside(const fs::path& from, const fs::path& target) {
  return CopyToNewFile(from, NewFileBeside(target), ModeOf(from));
}

// After a failed replacement the copy is gone, so another try has to begin with CopyBeside.
bool ReplaceWithCopy(const fs::path& target) {
  const fs::path next = NewFileBeside(target);
  if (qvx::ReplaceFileUtf8(next.native(), target.native())) return true;
  ::unlink(next.c_str());
  return false;
}

bool PutFileInPlace(const fs::path& from, const fs::path& target) {
  return CopyBeside(from, target) && ReplaceWithCopy(target);
}

UndoResult UndoInstallSteps(const fs::path& install_dir, const fs::path& backup_dir,
                            const std::vector<InstallStep>& steps,
                            const std::function<void(const InstallStep&)>& undone) {
  UndoResult result;
  // Backwards, because a folder is made before the files in it: with folder=data then
  // added=data/a.txt, going forwards would find data still full and leave it there.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const fs::path target = install_dir / it->path;
    if (it->kind == InstallStep::kFolderMade) {
      ::rmdir(target.c_str());  // only when empty: the player's own files stay
      // The outcome of rmdir is ignored, so a folder that stays is neither counted nor reported as
      // a failure.
      continue;
    }
    bool ok;
    bool changed = true;
    if (it->kind == InstallStep::kFileReplaced) {
      // The backup is copied, not moved, so an undo that is itself cut short can be run again from
      // the start.
      ok = PutFileInPlace(backup_dir / it->path, target);
    } else {
      ok = ::unlink(target.c_str()) == 0;
      // A file already gone counts as undone: the step may have been written but never carried
      // out, or removed by an earlier undo. `changed` keeps it from being announced.
      if (!ok && errno == ENOENT) ok = true, changed = false;
    }
    // A copy cut short beside the file goes too (unlink leaves a folder of that name).
    ::unlink(NewFileBeside(target).c_str());
    if (ok) {
      ++result.files_restored;
      if (changed && undone) undone(*it);
    } else if (result.failed.empty()) {
      // Later steps are still tried after a failure; only the first failing path is kept.
      result.failed = target.native();
    }
  }
  return result;
}

// Closing drops the lock but leaves the journal on disk, so going without a Remove leaves it ready
// for the next start to undo.
InstallJournalWriter::~InstallJournalWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool InstallJournalWriter::Create(const fs::path& workspace, const fs::path& install_dir, const fs::path& backup_dir) {
  if (fd_ >= 0) return false;
  const fs::path file = workspace / kInstallJournalName;
  const fs::path part = file.native() + kPartSuffix;
  ::unlink(part.c_str());  // a helper ended while making its journal left only this
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Locked and complete before it has the name a start looks for, so no start
  // ever reads a journal being made.
  const std::string header = std::string(kFormatLine) + "\n" + std::string(kInstallKey) + install_dir.native() + "\n" +
                             std::string(kBackupKey) + backup_dir.native() + "\n";
  // The lock belongs to the open file and not to its name, so it still holds once the file is
  // linked under the final name.
  bool ok = ::flock(fd, LOCK_EX) == 0 && WriteAll(fd, header) && SyncData(fd);
  // link, not rename: a journal already there is never replaced.
  ok = ok && ::link(part.c_str(), file.c_str()) == 0;
  ::unlink(part.c_str());
  ok = ok && FlushPath(workspace);
  if (!ok) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = file;
  return true;
}

bool InstallJournalWriter::Append(const InstallStep& step) {
  return fd_ >= 0 && WriteAll(fd_, StepLine(step)) && SyncData(fd_);
}

bool InstallJournalWriter::Remove() {
  if (fd_ < 0) return true;
  // Unlinked before the close: a start that had already opened the file gets the lock only
  // afterwards, and then finds a link count of 0.
  const bool removed = ::unlink(path_.c_str()) == 0;
  if (removed) FlushPath(path_.parent_path());
  ::close(fd_);
  fd_ = -1;
  return removed;
}

// The format, installation and backup lines must come first, in that order; the steps follow. On
// false `journal` may be partly filled and must not be used.
bool ParseInstallJournal(const std::string& text, InstallJournal& journal) {
  journal = InstallJournal();
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a cut-short last line is left out
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  auto value_of = [](std::string_view line, std::string_view key, std::string_view& value) {
    // substr stops at the end of the line, so a line shorter than the key simply does not match.
    if (line.substr(0, key.size()) != key) return false;
    value = line.substr(key.size());
    return true;
  };
  std::string_view value;
  if (lines.size() < 3 || lines[0] != kFormatLine) return false;
  // A relative folder would depend on the working directory of whichever program reads the
  // journal.
  if (!value_of(lines[1], kInstallKey, value) || value.empty() || value.front() != '/') return false;
  journal.install_dir = std::string(value);
  if (!value_of(lines[2], kBackupKey, value) || value.empty() || value.front() != '/') return false;
  journal.backup_dir = std::string(value);
  for (std::size_t i = 3; i < lines.size(); ++i) {
    InstallStep step;
    if (value_of(lines[i], kFolderKey, value)) {
      step.kind = InstallStep::kFolderMade;
    } else if (value_of(lines[i], kReplacedKey, value)) {
      step.kind = InstallStep::kFileReplaced;
    } else if (value_of(lines[i], kAddedKey, value)) {
      step.kind = InstallStep::kFileAdded;
    } else {
      return false;
    }
    std::string normalised;
    // These paths are joined to the installation folder and then overwritten or unlinked, so one
    // bad path rejects the whole journal instead of being skipped.
    if (!CheckRelativePath(value, normalised) || normalised != value || IsProtectedUpdatePath(normalised)) return false;
    step.path = std::move(normalised);
    journal.steps.push_back(std::move(step));
  }
  return true;
}

JournalRecovery UndoInterruptedInstall(const fs::path& file, const fs::path& install_dir,
                                       const std::function<void(const std::string&)>& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return JournalRecovery::kNone;
  struct Closer {
    int fd;
    // This also releases the lock, which is thus held through the undo and the journal's removal;
    // another start meanwhile gets kNone.
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Locked: its helper still runs.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return JournalRecovery::kNone;
  // A helper that settled its update removes the journal before it lets go
  // of the lock; what was opened before that is no journal any more.
  struct stat opened {
  }, named{};
  // Device and inode are compared because a different journal may have taken the name since the
  // open, and the lock held here would not cover it.
  if (::fstat(fd, &opened) != 0 || opened.st_nlink == 0 || ::lstat(file.c_str(), &named) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino || !S_ISREG(opened.st_mode))
    return JournalRecovery::kNone;
  std::string text;
  InstallJournal journal;
  if (!ReadAll(fd, text) || !ParseInstallJournal(text, journal)) {
    say("Cannot read the install journal " + file.native() + ".");
    return JournalRecovery::kUnreadable;
  }
  // The journal stays in place here, for the installation it belongs to.
  if (!SameFolder(journal.install_dir, install_dir)) return JournalRecovery::kOtherInstallation;
  if (!IsPathWithin(journal.backup_dir, file.parent_path())) {
    say("Cannot read the install journal " + file.native() + ".");
    return JournalRecovery::kUnreadable;
  }
  say("Undoing an interrupted update of " + install_dir.native());
  // Counts real changes only, whereas files_restored also includes added files that were already
  // gone.
  int changed = 0;
  const UndoResult result =
      UndoInstallSteps(install_dir, journal.backup_dir, journal.steps, [&](const InstallStep& step) {
        ++changed;
        say((step.kind == InstallStep::kFileReplaced ? "Put back " : "Removed ") + step.path);
      });
  // The journal is kept, and the next start runs all its steps again; repeating those already
  // undone does no harm.
  if (!result.failed.empty()) {
    say("Interrupted update not fully undone: " + result.failed);
    return JournalRecovery::kIncomplete;
  }
  ::unlink(file.c_str());
  FlushPath(file.parent_path());
  say("Interrupted update undone: " + std::to_string(changed) + " files");
  return JournalRecovery::kUndone;
}

}  // namespace qvx::update

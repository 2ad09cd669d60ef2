/*
 * Replaces installed files so that a stop at any step leaves a record to roll back from.
 * ReadManifest yields the checked, sorted paths that Install then works through one by one. Each
 * change is written to the journal before it is made and added to done_ after it succeeds, so the
 * journal can be one step ahead of done_. Undo works from done_ in memory, while the journal is
 * what outlives the process. Settle comes last, once the outcome needs no more rollback.
 */
#include "tools/qvx-updater/install.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "qvx/durable_files.h"
#include "qvx/update/path_rules.h"

namespace qvx::updater {

namespace fs = std::filesystem;
using qvx::update::InstallStep;

namespace {

constexpr const char* kCannotJournal = "Cannot write the install journal.";

}  // namespace

bool ReadManifest(const qvx::update::UpdateJob& job, std::vector<std::string>& files, std::string& reason) {
  files.clear();
  std::ifstream in(job.manifest, std::ios::binary);
  if (!in) {
    reason = "The update manifest cannot be read.";
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The closing newline shows that the last line was not cut short. It also means the find below
  // always succeeds, so end is never npos.
  if (text.empty() || text.back() != '\n') {
    reason = "The update manifest is not valid.";
    return false;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string normalised;
    // The line itself is used from here on, so it must already be in normal form. The strict
    // comparison refuses duplicates as well as disorder: a second "a" fails because "a" < "a" is
    // false.
    if (!qvx::update::CheckRelativePath(line, normalised) || normalised != line ||
        qvx::update::IsProtectedUpdatePath(line) || (!files.empty() && !(files.back() < line))) {
      reason = "The update manifest is not valid.";
      return false;
    }
    const fs::path staged = job.staging_dir / line;
    if (!qvx::update::IsPathWithin(staged, job.staging_dir) || !qvx::update::IsPlainFile(staged)) {
      reason = "The staged file is missing: " + line + ".";
      return false;
    }
    files.push_back(line);
  }
  return true;
}

// Walks down from the install folder: for "a/b/c.txt" it looks at "a", then "a/b". Each missing
// folder becomes a step of its own, parents first, and a file at the top level needs none.
bool Installation::MakeParents(const fs::path& relative, std::string& reason) {
  fs::path folder = job_.install_dir;
  fs::path below;
  for (const fs::path& part : relative.parent_path()) {
    folder /= part;
    below /= part;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) {
      // An existing parent must be a real folder: a link would carry the file elsewhere.
      if (!S_ISDIR(info.st_mode)) {
        reason = "Not a folder: " + folder.native() + ".";
        return false;
      }
      continue;
    }
    const InstallStep step{InstallStep::kFolderMade, below.generic_string()};
    if (!journal_.Append(step)) {
      reason = kCannotJournal;
      return false;
    }
    if (::mkdir(folder.c_str(), 0755) != 0) {
      reason = "Cannot create the folder " + folder.native() + ".";
      return false;
    }
    done_.push_back(step);
  }
  return true;
}

void Installation::StopHereForTest(std::size_t placed) const {
  // SIGKILL runs no destructors or handlers, so the disk is left as a sudden crash would leave it.
  // With three files, 0 to 2 stop inside the loop and 3 stops after the last one.
  if (stop_after_ && *stop_after_ == placed) ::kill(::getpid(), SIGKILL);
}

bool Installation::Install(const std::vector<std::string>& files, std::string& reason) {
  if (!journal_.Create(workspace_, job_.install_dir, job_.backup_dir)) {
    reason = kCannotJournal;
    return false;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    const fs::path relative(file);
    const fs::path target = job_.install_dir / relative;
    const fs::path backup = job_.backup_dir / relative;
    if (!MakeParents(relative, reason)) return false;
    struct stat info {};
    // lstat does not follow links, so even a dangling link counts as existing and is refused
    // below.
    const bool exists = ::lstat(target.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
      reason = "Not a plain file: " + target.native() + ".";
      return false;
    }
    if (exists) {
      // On disk before the journal says there is a copy to put back.
      std::error_code ec;
      fs::create_directories(backup.parent_path(), ec);
      // The mask drops the file type and keeps the permission and special bits: 0100755 becomes
      // 0755.
      if (ec || !qvx::update::CopyToNewFile(target, backup, info.st_mode & 07777) || !qvx::FlushPath(backup)) {
        reason = "Cannot back up " + target.native() + ".";
        return false;
      }
    }
    const InstallStep step{exists ? InstallStep::kFileReplaced : InstallStep::kFileAdded, file};
    if (!journal_.Append(step)) {
      reason = kCannotJournal;
      return false;
    }
    // The new content is first written to a second file, so the target stays whole and old until
    // ReplaceWithCopy.
    const bool copied = qvx::update::CopyBeside(job_.staging_dir / relative, target);
    if (copied) StopHereForTest(i);
    if (!copied || !qvx::update::ReplaceWithCopy(target)) {
      reason = "Cannot install " + target.native() + ".";
      return false;
    }
    done_.push_back(step);
  }
  StopHereForTest(files.size());
  return true;
}

// The list is cleared even when a file could not be put back, so a second call has nothing to
// undo.
int Installation::Undo(std::string& failed) {
  const qvx::update::UndoResult result = qvx::update::UndoInstallSteps(job_.install_dir, job_.backup_dir, done_);
  done_.clear();
  failed = result.failed;
  return result.files_restored;
}

bool Installation::Settle() { return journal_.Remove(); }

}  // namespace qvx::updater

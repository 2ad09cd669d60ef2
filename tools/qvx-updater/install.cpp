#include "tools/qvx-updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "qvx/file_helpers.h"
#include "qvx/update/path_rules.h"

namespace qvx::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNewSuffix = ".qvx-new";

// Copies `from` to a new file `to` (an earlier leftover removed first) with
// `mode`, never writing through a link.
bool CopyNew(const fs::path& from, const fs::path& to, mode_t mode) {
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
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  if (ok && ::fchmod(out, mode) != 0) ok = false;
  if (out >= 0 && ::close(out) != 0) ok = false;
  ::close(in);
  if (!ok) ::unlink(to.c_str());
  return ok;
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0644;
  return info.st_mode & 07777;
}

// `from` becomes `to` through "<to>.qvx-new", replaced whole.
bool PutInPlace(const fs::path& from, const fs::path& to) {
  const fs::path next = to.native() + kNewSuffix;
  if (!CopyNew(from, next, ModeOf(from))) return false;
  if (!qvx::ReplaceFileUtf8(next.native(), to.native())) {
    ::unlink(next.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool ReadManifest(const qvx::update::UpdateJob& job, std::vector<std::string>& files, std::string& reason) {
  files.clear();
  std::ifstream in(job.manifest, std::ios::binary);
  if (!in) {
    reason = "The update manifest cannot be read.";
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  if (!qvx::update::IsPathWithin(job.restart_program, job.install_dir)) {
    reason = "The program to restart is outside the installation.";
    return false;
  }
  return true;
}

bool Installation::MakeParents(const fs::path& relative, std::string& reason) {
  fs::path folder = job_.install_dir;
  for (const fs::path& part : relative.parent_path()) {
    folder /= part;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) {
      // An existing parent must be a real folder: a link would carry the file elsewhere.
      if (!S_ISDIR(info.st_mode)) {
        reason = "Not a folder: " + folder.native() + ".";
        return false;
      }
      continue;
    }
    if (::mkdir(folder.c_str(), 0755) != 0) {
      reason = "Cannot create the folder " + folder.native() + ".";
      return false;
    }
    created_folders_.push_back(folder);
  }
  return true;
}

bool Installation::Install(const std::vector<std::string>& files, std::string& reason) {
  for (const std::string& file : files) {
    const fs::path relative(file);
    const fs::path target = job_.install_dir / relative;
    const fs::path backup = job_.backup_dir / relative;
    if (!MakeParents(relative, reason)) return false;
    struct stat info {};
    const bool exists = ::lstat(target.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
      reason = "Not a plain file: " + target.native() + ".";
      return false;
    }
    if (exists) {
      std::error_code ec;
      fs::create_directories(backup.parent_path(), ec);
      if (ec || !CopyNew(target, backup, info.st_mode & 07777)) {
        reason = "Cannot back up " + target.native() + ".";
        return false;
      }
    }
    done_.push_back({file, exists});
    if (!PutInPlace(job_.staging_dir / relative, target)) {
      reason = "Cannot install " + target.native() + ".";
      return false;
    }
  }
  return true;
}

int Installation::Undo(std::string& failed) {
  int restored = 0;
  failed.clear();
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
    const fs::path target = job_.install_dir / it->path;
    bool ok;
    if (it->had_old) {
      ok = PutInPlace(job_.backup_dir / it->path, target);
    } else {
      ok = ::unlink(target.c_str()) == 0 || errno == ENOENT;
      ::unlink((target.native() + kNewSuffix).c_str());
    }
    if (ok) {
      ++restored;
    } else if (failed.empty()) {
      failed = target.native();
    }
  }
  done_.clear();
  // Folders made for new files go again (only when empty).
  for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) ::rmdir(it->c_str());
  created_folders_.clear();
  return restored;
}

}  // namespace qvx::updater

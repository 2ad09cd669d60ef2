#include "qvx/durable_files.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

namespace qvx {
namespace {

std::mutex g_hook_mutex;
FlushHook g_flush_hook;

FlushHook CurrentHook() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return g_flush_hook;
}

bool SyncOpened(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::filesystem::path FolderOf(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Local disk file systems whose syncfs writes every dirty file, folder and
// journal entry and reports any write error since (Linux 5.8 and later); on
// others (network, FUSE) a syncfs may do less, so every file is flushed too.
bool SyncfsCoversEverything(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

enum class TreeSync { kFailed, kSynced, kSyncedWhole };

TreeSync SyncFileSystemOf(const std::filesystem::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return TreeSync::kFailed;
  TreeSync result = TreeSync::kFailed;
  if (::syncfs(fd) == 0) {
    struct statfs info {};
    result =
        ::fstatfs(fd, &info) == 0 && SyncfsCoversEverything(info.f_type) ? TreeSync::kSyncedWhole : TreeSync::kSynced;
  }
  ::close(fd);
  return result;
}

}  // namespace

FlushHook SetFlushHook(FlushHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  FlushHook previous = std::move(g_flush_hook);
  g_flush_hook = std::move(hook);
  return previous;
}

bool FlushPath(const std::filesystem::path& path) {
  if (FlushHook hook = CurrentHook()) return hook(path);
  std::error_code ec;
  const std::filesystem::file_status own = std::filesystem::symlink_status(path, ec);
  if (ec) return false;
  if (std::filesystem::is_symlink(own)) return true;  // kept by its folder's flush
  const int flags = std::filesystem::is_directory(own) ? (O_RDONLY | O_DIRECTORY) : (O_RDONLY | O_NOFOLLOW);
  return SyncOpened(path, flags);
}

bool FlushTree(const std::filesystem::path& root) {
  std::error_code ec;
  const std::filesystem::file_status own = std::filesystem::symlink_status(root, ec);
  if (ec) return false;
  if (std::filesystem::is_directory(own)) {
    // One syncfs writes the whole tree out together, in one journal commit,
    // where an fsync per file waits for a commit of its own. Where it covers
    // everything it is the whole flush; elsewhere the per-file fsyncs below
    // do the rest.
    if (!CurrentHook()) {
      const TreeSync synced = SyncFileSystemOf(root);
      if (synced == TreeSync::kFailed) return false;
      if (synced == TreeSync::kSyncedWhole) return true;
    }
    // Files first, folders after everything below them, the root last.
    std::vector<std::filesystem::path> folders;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, ec);
    if (ec) return false;
    for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return false;
      const std::filesystem::file_status status = it->symlink_status(ec);
      if (ec) return false;
      if (std::filesystem::is_directory(status)) {
        folders.push_back(it->path());
      } else if (std::filesystem::is_regular_file(status)) {
        if (!FlushPath(it->path())) return false;
      }
    }
    if (ec) return false;
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      if (!FlushPath(*folder)) return false;
    }
  }
  return FlushPath(root);
}

CommitResult CommitByRename(const std::filesystem::path& from, const std::filesystem::path& to,
                            const RenameFunction& rename) {
  if (!FlushTree(from)) return CommitResult::kNotMoved;
  bool moved;
  if (rename) {
    moved = rename(from, to);
  } else {
    moved = std::rename(from.c_str(), to.c_str()) == 0;
  }
  if (!moved) return CommitResult::kNotMoved;
  return FlushPath(FolderOf(to)) ? CommitResult::kDurable : CommitResult::kNotDurable;
}

}  // namespace qvx

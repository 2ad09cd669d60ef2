#include "qvx/file_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace qvx {
namespace {

// fsync of a path opened with the given flags; false when it cannot be opened or flushed.
bool SyncPath(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::string ParentFolder(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

// --- Files by UTF-8 path ---------------------------------------------------

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
  if (mode == nullptr) return nullptr;
  return std::fopen(path.c_str(), mode);
}

bool RemoveFileUtf8(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool ReplaceFileUtf8(const std::string& from, const std::string& to) {
  // The new data reaches the disk before the name does, so a crash leaves the
  // old file or the whole new one.
  if (!SyncPath(from, O_RDONLY)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  return SyncPath(ParentFolder(to), O_RDONLY | O_DIRECTORY);
}

}  // namespace qvx

/*
 * Finds the running program's folder through Linux's /proc and the user's data folder through the
 * environment, with the working directory as the last resort.
 */
#include "rex/filesystem.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace rex::filesystem {

std::filesystem::path GetExecutableFolder() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::filesystem::current_path(error);
  return exe.parent_path();
}

std::filesystem::path GetUserFolder() {
  // A relative XDG_DATA_HOME is ignored, as if it were unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  const char* home = std::getenv("HOME");
  // Without a usable HOME, the user's password entry supplies the home directory.
  if (home == nullptr || home[0] == '\0') {
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr) home = entry->pw_dir;
  }
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".local" / "share";
  std::error_code error;
  return std::filesystem::current_path(error);
}

}  // namespace rex::filesystem

/*
 * Locates the game folder and moves a leftover backup into its place when the folder is missing.
 * Restoring depends on NormalizeFolderPath for a usable parent folder and on RenameWithRetry for
 * the move.
 */
#include "launcher/game_files.h"

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

namespace tbx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBackupFolderName = "game-install-backup";

}  // namespace

fs::path ResolveGameFolder(const fs::path& program_folder) {
  std::ifstream in(program_folder / "game-folder.txt", std::ios::binary);
  if (in.is_open()) {
    std::string line;
    // Only the first line counts; a blank one falls back to the default folder.
    if (std::getline(in, line)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
      if (!line.empty()) return fs::path(line);
    }
  }
  return program_folder / "game";
}

// Gives "/a/c" for "/a/b/../c/". Empty means unusable: empty input, an error, or a root, which has
// no parent to hold the backup.
fs::path NormalizeFolderPath(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return {};
  fs::path normal = absolute.lexically_normal();
  while (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  if (!normal.has_parent_path() || normal.parent_path() == normal) return {};
  return normal;
}

// Blocks for up to about three seconds when all ten attempts fail.
bool RenameWithRetry(const fs::path& from, const fs::path& to) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return false;
}

bool RestoreInterruptedInstall(const fs::path& game_folder) {
  const fs::path folder = NormalizeFolderPath(game_folder);
  if (folder.empty()) return false;
  const fs::path backup = folder.parent_path() / kBackupFolderName;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (status.type() != fs::file_type::not_found) return false;  // present, or cannot be examined
  // Without this file the backup is not taken for a game folder and stays where it is.
  if (!fs::is_regular_file(fs::status(backup / "default.xex", ec))) return false;
  return RenameWithRetry(backup, folder);
}

}  // namespace tbx

// Where this run keeps saves, achievements and the player's settings: the
// portable user_data folder next to the program, into which the data of the
// older per-user folder is moved once. The old folder is removed only after
// its data is in place; every failure keeps it in use for this run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tbx {

// The file operations the move goes through (tests put failing ones in).
struct UserDataFileOps {
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error)>
      rename;
  // Copies one regular file; fails when the target exists.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error)>
      copy_file;
  // Removes the path and everything below it; a missing path is no error.
  std::function<void(const std::filesystem::path& path, std::error_code& error)> remove_all;
};

UserDataFileOps DefaultUserDataFileOps();

// Which folder holds the user's data, and why.
enum class UserDataStatus : std::int32_t {
  kPortable,               // the portable folder; the legacy one holds nothing
  kMigrated,               // the legacy data moved into the portable folder
  kMigratedOldFolderKept,  // moved, but the old folder could not be removed
  kBothHoldData,           // both hold data: the portable folder is used
  kMigrationFailed,        // the move failed: the legacy folder is used
  kPortableUnusable,       // the portable folder cannot be written: the legacy one is used
  kUserDataRootGiven,      // --user_data_root names the folder
};

struct UserDataLocation {
  UserDataStatus status = UserDataStatus::kPortable;
  std::filesystem::path active_folder;
  std::filesystem::path portable_folder;
  std::filesystem::path legacy_folder;
  std::string detail;  // the failure of kMigratedOldFolderKept and kMigrationFailed
};

UserDataLocation MigrateUserData(const std::filesystem::path& executable_folder,
                                 const std::filesystem::path& legacy_folder, bool user_data_root_set,
                                 const UserDataFileOps& ops);

// (warning, text) of the log line for a location; empty text for an unknown status.
std::pair<bool, std::string> DescribeUserDataLocation(const UserDataLocation& location);

// True when the tree holds anything that is not a folder, or cannot be walked to its end.
bool FolderHasFiles(const std::filesystem::path& folder);

// Copies a tree, re-creating symbolic links with their stored target text.
bool CopyTreeKeepingLinks(const std::filesystem::path& from, const std::filesystem::path& to,
                          const UserDataFileOps& ops, std::error_code& error);

enum class TreeEntryKind : std::int32_t { kRegular, kFolder, kSymlink, kJunction, kOther };
using TreeEntries = std::map<std::filesystem::path, std::pair<TreeEntryKind, std::uintmax_t>>;

// Every entry below root by relative path, with its own kind and (regular files) size.
bool ListTreeEntries(const std::filesystem::path& root, TreeEntries& entries, std::error_code& error);

// The prefix, then ": " and the error's message when there is an error.
std::string DescribeFileError(std::string_view prefix, const std::error_code& error);

}  // namespace tbx

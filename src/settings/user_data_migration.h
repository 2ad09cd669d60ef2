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

// 0 portable, legacy empty; 1 migrated; 2 migrated, old folder kept; 3 both
// hold data, portable used; 4 migration failed, legacy used; 5 portable folder
// unusable, legacy used; 6 user_data_root given.
struct UserDataLocation {
  std::int32_t status = 0;
  std::filesystem::path active_folder;
  std::filesystem::path portable_folder;
  std::filesystem::path legacy_folder;
  std::string detail;  // the failure of statuses 2 and 4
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

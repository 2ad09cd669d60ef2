/*
 * Chooses the folder that holds the user's data for this run and, when only the legacy folder has
 * files, moves them into user_data beside the executable. The move first tries a single rename; if
 * that fails, it copies into a staging folder, compares the two trees and renames the staging
 * folder into place. Failures travel as std::error_code up to MigrateUserData, which turns them
 * into a status and a detail text. File changes that tests need to make fail go through
 * UserDataFileOps.
 */
#include "settings/user_data_migration.h"

#include <fstream>

#include "qvx/durable_files.h"

namespace fs = std::filesystem;

namespace tbx {

namespace {

// Sockets, pipes and devices end up as kOther; no case here yields kJunction.
TreeEntryKind KindOf(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular:
      return TreeEntryKind::kRegular;
    case fs::file_type::directory:
      return TreeEntryKind::kFolder;
    case fs::file_type::symlink:
      return TreeEntryKind::kSymlink;
    default:
      return TreeEntryKind::kOther;
  }
}

// Follows links, so a link to a folder counts as one; a missing path or a failed query gives
// false.
bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

// Removes a staging folder left by a failed attempt; its outcome does not matter.
void DiscardStaging(const UserDataFileOps& ops, const fs::path& staging) {
  std::error_code ignored;
  ops.remove_all(staging, ignored);
}

// Moves the legacy data into the portable folder; the detail of the first failure, else empty.
// `not_durable` is set when the copy is in place but its folder could not be
// flushed: the legacy folder must then stay.
std::string MoveLegacyData(const fs::path& legacy, const fs::path& portable, const UserDataFileOps& ops,
                           bool& not_durable) {
  std::error_code ec;
  // Make room: only a folder without files may stand in the way.
  const fs::file_status own = fs::symlink_status(portable, ec);
  if (!ec && fs::exists(own)) {
    // symlink_status looked at the entry itself, so a link named user_data is refused here, even
    // when it leads to a folder.
    if (!fs::is_directory(own)) return "user_data exists and is not a folder";
    // Reached only when user_data held no files: FolderHasFiles reports an unreadable tree as
    // holding files, so such a tree is not cleared.
    ops.remove_all(portable, ec);
    if (ec) return DescribeFileError("cannot clear the empty user_data folder", ec);
  }

  // The status query may have left an error for a missing folder; the test below must see the
  // rename's result alone.
  ec.clear();
  ops.rename(legacy, portable, ec);
  if (!ec) {
    // One rename moves everything at once; nothing is removed after it.
    qvx::FlushPath(portable.parent_path());
    return {};
  }

  // `+=` extends the name without a separator, giving user_data.migrating next to user_data. The
  // final rename therefore stays within one parent folder even when the legacy data lies on
  // another file system.
  fs::path staging = portable;
  staging += ".migrating";
  ec.clear();
  // copy_file refuses existing targets, so leftovers of an interrupted attempt would make this
  // copy fail.
  ops.remove_all(staging, ec);
  if (ec) return DescribeFileError("cannot clear an earlier migration attempt", ec);

  std::string detail;
  ec.clear();
  if (!CopyTreeKeepingLinks(legacy, staging, ops, ec)) {
    detail = DescribeFileError("cannot copy the data", ec);
  } else {
    // The trees match when relative paths, entry kinds and the sizes of regular files are equal;
    // file contents are not read.
    TreeEntries original;
    TreeEntries copy;
    ec.clear();
    if (!ListTreeEntries(legacy, original, ec) || !ListTreeEntries(staging, copy, ec)) {
      detail = DescribeFileError("cannot verify the copy", ec);
    } else if (original != copy) {
      detail = "the copy does not match the original";
    }
  }
  if (detail.empty()) {
    // Every copied file and folder reaches the disk before the copy takes the
    // portable name, and that name before the legacy folder may go.
    bool renamed = false;
    ec.clear();
    const qvx::CommitResult committed =
        qvx::CommitByRename(staging, portable, [&](const fs::path& from, const fs::path& to) {
          // Tells the two causes of kNotMoved apart: if this ran, the rename failed and ec holds
          // the reason; if not, the flush before it failed.
          renamed = true;
          ops.rename(from, to, ec);
          return !ec;
        });
    if (committed == qvx::CommitResult::kNotMoved) {
      detail =
          renamed ? DescribeFileError("cannot activate the copied data", ec) : "cannot flush the copied data to disk";
    } else if (committed == qvx::CommitResult::kNotDurable) {
      // The detail stays empty because the copy is in place; the caller takes that as success and
      // uses the flag to keep the legacy folder.
      not_durable = true;
    }
  }
  if (!detail.empty()) DiscardStaging(ops, staging);
  return detail;
}

}  // namespace

UserDataFileOps DefaultUserDataFileOps() {
  UserDataFileOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to, std::error_code& error) { fs::rename(from, to, error); };
  ops.copy_file = [](const fs::path& from, const fs::path& to, std::error_code& error) {
    fs::copy_file(from, to, fs::copy_options::none, error);
  };
  ops.remove_all = [](const fs::path& path, std::error_code& error) {
    error.clear();
    fs::remove_all(path, error);
  };
  return ops;
}

std::string DescribeFileError(std::string_view prefix, const std::error_code& error) {
  std::string text(prefix);
  if (error.value() != 0) text += ": " + error.message();
  return text;
}

// Links are not followed and count as files. Nested empty folders such as a/b/c give false, while
// a single link to a folder gives true. Errors give true, so that a folder that cannot be read is
// not taken for an empty one.
bool FolderHasFiles(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return true;
  for (const fs::recursive_directory_iterator end; it != end;) {
    const fs::file_status own = it->symlink_status(ec);
    if (ec || !fs::is_directory(own)) return true;
    it.increment(ec);
    // A failed increment turns the iterator into the end iterator, so without this test a walk cut
    // short would look like an empty tree.
    if (ec) return true;
  }
  return false;
}

// Stops at the first error and leaves what was copied so far; MoveLegacyData then discards the
// staging folder.
bool CopyTreeKeepingLinks(const fs::path& from, const fs::path& to, const UserDataFileOps& ops,
                          std::error_code& error) {
  error.clear();
  fs::create_directory(to, error);
  if (error) {
    // An existing folder is accepted.
    std::error_code ignored;
    // Only a real folder passes, not a link to one. The separate code keeps the creation error in
    // `error` for the caller.
    if (!fs::is_directory(fs::symlink_status(to, ignored))) return false;
    error.clear();
  }
  fs::directory_iterator it(from, error);
  if (error) return false;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    const fs::file_status own = it->symlink_status(error);
    if (error) return false;
    switch (own.type()) {
      case fs::file_type::regular:
        ops.copy_file(source, target, error);
        break;
      case fs::file_type::directory:
        // The result can be ignored: a failing call leaves its reason in the shared `error`, which
        // is tested after the switch.
        CopyTreeKeepingLinks(source, target, ops, error);
        break;
      case fs::file_type::symlink: {
        const fs::path link_target = fs::read_symlink(source, error);
        if (error) return false;
        // Linux links carry no folder attribute; one kind serves both.
        fs::create_symlink(link_target, target, error);
        break;
      }
      default:
        // An entry that cannot be copied, such as a socket, fails the whole copy, so the legacy
        // folder is not removed while something is missing from the new one.
        error = std::make_error_code(std::errc::operation_not_supported);
        break;
    }
    if (error) return false;
  }
  // A failed increment also ends the loop; the error it left keeps a partial listing from passing
  // as a full copy.
  return !error;
}

// Adds to `entries` without clearing it, so the caller passes an empty map for each tree.
bool ListTreeEntries(const fs::path& root, TreeEntries& entries, std::error_code& error) {
  error.clear();
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  if (error) return false;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    const fs::file_status own = it->symlink_status(error);
    if (error) return false;
    const TreeEntryKind kind = KindOf(own.type());
    // Folders and links keep size 0 and are compared by path and kind alone.
    std::uintmax_t size = 0;
    if (kind == TreeEntryKind::kRegular) {
      size = it->file_size(error);
      if (error) return false;
    }
    // Paths relative to the root let trees in different places compare equal: saves/a.dat is the
    // same key under the legacy and the staging folder.
    entries[it->path().lexically_relative(root)] = {kind, size};
  }
  return !error;
}

// Legacy data alone is moved; if both folders hold data, or neither does, the portable folder is
// used provided it can be written. active_folder starts as the legacy folder and changes only once
// the portable one is ready, so failure paths can simply return.
UserDataLocation MigrateUserData(const fs::path& executable_folder, const fs::path& legacy_folder,
                                 bool user_data_root_set, const UserDataFileOps& ops) {
  UserDataLocation location;
  location.portable_folder = executable_folder / "user_data";
  location.legacy_folder = legacy_folder;
  location.active_folder = legacy_folder;
  const fs::path& portable = location.portable_folder;

  // Nothing on disk is examined or changed here, and active_folder stays the folder passed in as
  // legacy_folder.
  if (user_data_root_set) {
    location.status = UserDataStatus::kUserDataRootGiven;
    return location;
  }

  // IsFolder has to come first: FolderHasFiles answers true for a folder it cannot open, so a
  // missing one would seem to hold data.
  const bool legacy_has_data = IsFolder(legacy_folder) && FolderHasFiles(legacy_folder);
  const bool portable_has_data = IsFolder(portable) && FolderHasFiles(portable);

  if (!portable_has_data && legacy_has_data) {
    bool not_durable = false;
    location.detail = MoveLegacyData(legacy_folder, portable, ops, not_durable);
    if (!location.detail.empty()) {
      location.status = UserDataStatus::kMigrationFailed;
      return location;
    }
    location.active_folder = portable;
    location.status = UserDataStatus::kMigrated;
    if (not_durable) {
      // A power cut could still undo the rename: the originals stay.
      location.status = UserDataStatus::kMigratedOldFolderKept;
      location.detail = "the copied data could not be flushed to disk";
      return location;
    }
    std::error_code ec;
    const fs::file_status left = fs::status(legacy_folder, ec);
    if (ec || !fs::exists(left)) return location;  // the rename moved it
    ec.clear();
    ops.remove_all(legacy_folder, ec);
    if (ec) {
      location.status = UserDataStatus::kMigratedOldFolderKept;
      location.detail = DescribeFileError("cannot remove the old folder", ec);
      return location;
    }
    std::error_code query;
    // Checks the entry itself even though remove_all reported no error, so the status does not
    // claim a removal that did not happen.
    if (fs::exists(fs::symlink_status(legacy_folder, query))) {
      location.status = UserDataStatus::kMigratedOldFolderKept;
      location.detail = "cannot remove the old folder";
    }
    return location;
  }

  std::error_code ec;
  fs::create_directories(portable, ec);
  if (ec || !IsFolder(portable)) {
    location.status = UserDataStatus::kPortableUnusable;
    return location;
  }
  const fs::path probe = portable / ".write_test";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out.put('x');
    // The stream buffers the byte; only the flush makes a write error show up in the test below.
    out.flush();
    if (!out) {
      location.status = UserDataStatus::kPortableUnusable;
      return location;
    }
  }
  // The block above has closed the probe file by now. A failure to remove it does not change the
  // result.
  fs::remove(probe, ec);
  location.active_folder = portable;
  // Legacy data at this point means the portable folder has data too, since the other case was
  // handled by the move above.
  location.status = legacy_has_data ? UserDataStatus::kBothHoldData : UserDataStatus::kPortable;
  return location;
}

// Only builds the text and logs nothing. A new status needs its own case, or its text stays empty.
std::pair<bool, std::string> DescribeUserDataLocation(const UserDataLocation& location) {
  switch (location.status) {
    case UserDataStatus::kPortable:
      return {false, "User data: portable path selected"};
    case UserDataStatus::kMigrated:
      return {false, "User data: migrated legacy data into user_data"};
    case UserDataStatus::kMigratedOldFolderKept:
      return {true, "User data: migrated legacy data into user_data; the old folder was not removed (" +
                        location.detail + ")"};
    case UserDataStatus::kBothHoldData:
      return {true, "User data: portable and legacy data both exist; portable data selected"};
    case UserDataStatus::kMigrationFailed:
      return {true, "User data: migrating legacy data into user_data failed (" + location.detail +
                        "); using the legacy folder for this run"};
    case UserDataStatus::kPortableUnusable:
      return {true, "User data: portable path unavailable; using the legacy folder for this run"};
    case UserDataStatus::kUserDataRootGiven:
      return {false, "User data: --user_data_root selected"};
    default:
      return {false, {}};
  }
}

}  // namespace tbx

#pragma once

// Making a finished write survive a power cut: what was written is flushed,
// then renamed into place, then the folder that holds the new name is
// flushed. The settings file, the user-data move and the game installer all
// commit their work this way.

#include <filesystem>
#include <functional>

namespace qvx {

// fsync of a file (its data) or of a folder (its entries); false when the
// path cannot be opened or the flush fails. A symbolic link is not followed:
// it lives in its folder's entries, so flushing the folder keeps it.
bool FlushPath(const std::filesystem::path& path);

// Flushes every file and folder below `root`, deepest first, then `root`
// itself. False at the first failure. A folder's file system is synced as a
// whole first (syncfs), so a large tree costs one journal commit, not one per
// file; on a local disk file system that syncfs alone is the flush.
bool FlushTree(const std::filesystem::path& root);

// How a commit ended. kNotDurable: the new name is in place (the old file or
// folder under that name is gone), but the folder holding it could not be
// flushed, so a power cut may still undo the rename.
enum class CommitResult { kDurable, kNotMoved, kNotDurable };

using RenameFunction = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Flushes `from` (a file, or a whole folder tree), renames it to `to` with
// `rename` (a plain rename when empty), then flushes the folder of `to`.
// kNotMoved when the flush before or the rename fails: `to` is untouched.
CommitResult CommitByRename(const std::filesystem::path& from, const std::filesystem::path& to,
                            const RenameFunction& rename = {});

// Test hook: when set, every flush above goes to it instead of fsync (it can
// record the order of the steps or fail one). An empty function restores fsync.
using FlushHook = std::function<bool(const std::filesystem::path& path)>;
FlushHook SetFlushHook(FlushHook hook);

}  // namespace qvx

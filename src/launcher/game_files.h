#pragma once

// Where the game folder is, and the undo of an installation interrupted
// between its renames. Whether a folder holds the supported version is the
// game manifest's check (title/game_manifest.h).

#include <filesystem>

namespace tbx {

std::filesystem::path ResolveGameFolder(const std::filesystem::path& program_folder);
bool RestoreInterruptedInstall(const std::filesystem::path& game_folder);
std::filesystem::path NormalizeFolderPath(const std::filesystem::path& folder);
bool RenameWithRetry(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tbx

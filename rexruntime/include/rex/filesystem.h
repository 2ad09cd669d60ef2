// Folders the runtime places files in.
#pragma once

#include <filesystem>

namespace rex::filesystem {

// The folder holding the running program (/proc/self/exe resolved).
std::filesystem::path GetExecutableFolder();
// The per-user data folder: $XDG_DATA_HOME, else ~/.local/share (the current
// folder when neither is known).
std::filesystem::path GetUserFolder();

}  // namespace rex::filesystem

#pragma once

// The staged release after unpacking: which folder holds the program files
// (the package root), a check of that folder as it stands on disk, and the
// sorted list of its files that becomes manifest.txt.

#include <filesystem>
#include <string>
#include <vector>

namespace qvx::update {

// Every name passes the path rules and is a plain file below `folder`; an empty list is true.
bool HasRequiredFiles(const std::vector<std::string>& required, const std::filesystem::path& folder);

// The staging folder itself when it holds the required files, else its only
// subfolder when that one does and nothing else sits beside it.
bool FindPackageRoot(const std::filesystem::path& staging, const std::vector<std::string>& required,
                     std::filesystem::path& root, std::string& error);

// Folders and regular files only, safe and unprotected paths, at least one file,
// at most 1 GiB in all, every required file present.
bool CheckStagingFolder(const std::filesystem::path& root, const std::vector<std::string>& required,
                        std::string& error);

// Normalised relative paths of every regular file, in ascending byte order;
// empty with `error` set on failure.
std::vector<std::string> ListStagingFiles(const std::filesystem::path& root, std::string& error);

}  // namespace qvx::update

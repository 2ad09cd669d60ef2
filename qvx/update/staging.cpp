/*
 * Works out which folder of an unpacked release holds the program, checks that tree and lists its
 * files. The functions share no state: each reads the disk again, so an answer holds only for the
 * moment of the call. Names from the caller and paths found on disk go through the same
 * CheckRelativePath, which keeps required names and listed names in one normalised form.
 * CheckStagingFolder reports links and special files as errors, while ListStagingFiles passes over
 * them, so the list alone does not reveal that they were there.
 */
#include "qvx/update/staging.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "qvx/update/path_rules.h"

namespace qvx::update {

namespace {

constexpr std::uintmax_t kMaxStagedBytes = 1073741824;  // 1 GiB

namespace fs = std::filesystem;

bool Fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// Relative path as UTF-8 bytes: paths are native bytes here, never converted.
std::string RelativeText(const fs::path& path, const fs::path& root) {
  return path.lexically_relative(root).generic_string();
}

}  // namespace

bool HasRequiredFiles(const std::vector<std::string>& required, const fs::path& folder) {
  for (const std::string& name : required) {
    std::string normalised;
    if (!CheckRelativePath(name, normalised)) return false;
    if (!IsPlainFile(folder / fs::path(normalised))) return false;
  }
  return true;
}

bool FindPackageRoot(const fs::path& staging, const std::vector<std::string>& required, fs::path& root,
                     std::string& error) {
  error.clear();
  // An empty list ends here with the staging folder itself, which is why required.front() in the
  // failure message below has an element to read.
  if (required.empty() || HasRequiredFiles(required, staging)) {
    root = staging;
    return true;
  }
  std::error_code ec;
  std::vector<fs::path> folders;
  bool others = false;
  fs::directory_iterator it(staging, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // symlink_status does not follow links, so a link to a folder counts among the others and
    // rules out the subfolder case.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (status.type() == fs::file_type::directory) {
      folders.push_back(it->path());
    } else {
      others = true;
    }
  }
  // A lone wrapper folder is accepted, but a folder with a readme beside it is not, nor are two
  // folders. A failed directory read gives the same message.
  if (ec || others || folders.size() != 1 || !HasRequiredFiles(required, folders.front()))
    return Fail(error, "The update does not contain " + required.front() + ".");
  root = folders.front();
  return true;
}

bool CheckStagingFolder(const fs::path& root, const std::vector<std::string>& required, std::string& error) {
  error.clear();
  std::error_code ec;
  const fs::file_status root_link = fs::symlink_status(root, ec);
  if (ec || root_link.type() != fs::file_type::directory) return Fail(error, "The update staging folder is missing.");

  std::uintmax_t total = 0;
  std::size_t files = 0;
  // Without a follow option the walk does not descend into linked folders; the link itself is
  // still visited and rejected below.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return Fail(error, "Cannot read the update staging folder.");
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(error, "Cannot read the update staging folder.");
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return Fail(error, "Cannot read the update staging folder.");
    // Folders are not counted, so a tree of empty folders ends with files at 0 and is reported as
    // empty.
    if (status.type() == fs::file_type::directory) continue;
    if (status.type() == fs::file_type::symlink)
      return Fail(error, "The update staging folder contains a symbolic link.");
    if (status.type() != fs::file_type::regular)
      return Fail(error, "The update staging folder contains an unsupported file.");
    std::string normalised;
    std::string reason;
    if (!CheckRelativePath(RelativeText(it->path(), root), normalised, &reason))
      return Fail(error, "The update staging folder contains an unsafe path (" + reason + ").");
    if (IsProtectedUpdatePath(normalised))
      return Fail(error, "The update staging folder contains a protected path: " + normalised + ".");
    const std::uintmax_t size = it->file_size(ec);
    if (ec) return Fail(error, "Cannot read the update staging folder.");
    // Testing size alone first keeps the sum from wrapping: both terms are then at most 1 GiB.
    // With 700 MiB counted, a 400 MiB file fails the second test, since 1100 exceeds 1024.
    if (size > kMaxStagedBytes || total + size > kMaxStagedBytes)
      return Fail(error, "The update staging folder is too large.");
    total += size;
    ++files;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // test of ec; without this check a partly read tree would pass as complete.
  if (ec) return Fail(error, "Cannot read the update staging folder.");
  if (files == 0) return Fail(error, "The update archive is empty.");

  for (const std::string& name : required) {
    std::string normalised;
    if (!CheckRelativePath(name, normalised)) return Fail(error, "The updater requires an invalid file: " + name + ".");
    const fs::path path = root / fs::path(normalised);
    if (!IsPathWithin(path, root) || !IsPlainFile(path))
      return Fail(error, "The update is missing " + normalised + ".");
  }
  return true;
}

std::vector<std::string> ListStagingFiles(const fs::path& root, std::string& error) {
  error.clear();
  std::vector<std::string> paths;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (status.type() != fs::file_type::regular) continue;
    std::string normalised;
    if (!CheckRelativePath(RelativeText(it->path(), root), normalised) || IsProtectedUpdatePath(normalised)) {
      error = "The update staging folder contains an unsafe path.";
      return {};
    }
    paths.push_back(std::move(normalised));
  }
  // An error returns no paths at all, so a caller cannot take a partial list for the whole
  // release.
  if (ec) {
    error = "Cannot read the update staging folder.";
    return {};
  }
  // Directory order is unspecified; sorting gives the same list for the same set of files.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace qvx::update

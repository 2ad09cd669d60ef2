// Feeds arbitrary bytes, as a downloaded release, to the archive reader: it
// may refuse them, but whatever it stages is plain files and folders inside
// the staging folder, under the limits, by names the path rules accept.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "qvx/update/archive_extract.h"
#include "qvx/update/path_rules.h"

namespace fs = std::filesystem;

namespace {

// One folder for the run, removed when the fuzzer ends.
struct RunFolder {
  fs::path root;
  RunFolder() {
    std::string name = (fs::temp_directory_path() / "fuzz-update-archive-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) __builtin_trap();
    root = name;
  }
  ~RunFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const fs::path& Staging() {
  static const RunFolder run;
  static const fs::path folder = run.root / "staging";
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fs::path& staging = Staging();
  qvx::update::ArchiveLimits limits;
  limits.max_unpacked_bytes = 1 << 20;
  limits.max_entries = 64;
  limits.max_archive_bytes = 4 << 20;
  std::string error;
  const bool ok = qvx::update::ExtractUpdateArchiveBytes(data, size, staging, limits, error);
  if (!ok && error.empty()) __builtin_trap();  // a refusal always says why
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status();
    if (status.type() != fs::file_type::regular && status.type() != fs::file_type::directory) __builtin_trap();
    if (!qvx::update::IsPathWithin(it->path(), staging)) __builtin_trap();
    std::string normalised;
    const std::string relative = it->path().lexically_relative(staging).generic_string();
    if (!qvx::update::CheckRelativePath(relative, normalised)) __builtin_trap();
    // A protected extension guards a file's own name; a folder is held only to the protected names.
    if (status.type() == fs::file_type::regular) {
      if (qvx::update::IsProtectedUpdatePath(normalised)) __builtin_trap();
      total += it->file_size();
    } else if (qvx::update::IsProtectedUpdatePath(normalised + "/")) {
      __builtin_trap();
    }
  }
  if (total > limits.max_unpacked_bytes) __builtin_trap();
  fs::remove_all(staging, ec);
  return 0;
}

#pragma once

// The download task's job: decide which SHA-256 is trusted, download the
// package, check its size and digest, unpack it into staging, find and check
// the package root and write the manifest. Nothing is unpacked unless its
// digest came from a trusted source and matched.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qvx/update/archive_extract.h"
#include "qvx/update/release_check.h"
#include "qvx/update/update_config.h"

namespace qvx {
class Task;
}

namespace qvx::update {

struct DownloadJobInput {
  UpdateConfig config;
  ReleaseAsset package;
  std::optional<ReleaseAsset> checksum;
  std::filesystem::path package_file;
  std::filesystem::path staging_dir;
  std::filesystem::path manifest_file;
  std::shared_ptr<std::filesystem::path> staged_root;  // the package root, once staged
  std::atomic<std::int32_t>* verifying = nullptr;      // set to 1 once the digest matched
};

inline constexpr ArchiveLimits kUpdateArchiveLimits{1073741824, 4096, 536870912};

// Empty on success, else one sentence.
std::string RunDownloadJob(Task& task, const DownloadJobInput& input,
                           const ArchiveLimits& limits = kUpdateArchiveLimits);

}  // namespace qvx::update

#pragma once

// Unpacks a downloaded release (a ZIP file) into the staging folder. Every entry
// name passes the path rules; the limits are tested before the data they guard
// is read or written; links, encrypted or unsupported entries, protected paths
// and names that differ only in letter case are refused.

#include <cstdint>
#include <filesystem>
#include <string>

namespace qvx::update {

struct ArchiveLimits {
  std::uint64_t max_unpacked_bytes = 0;  // sum of the file entries' sizes
  std::uint64_t max_entries = 0;
  std::uint64_t max_archive_bytes = 0;  // the ZIP file on disk
};

// True when every entry passed and every file entry was written below `staging`.
// On failure `error` holds one sentence; files written before it stay.
bool ExtractUpdateArchive(const std::filesystem::path& archive, const std::filesystem::path& staging,
                          const ArchiveLimits& limits, std::string& error);
// The same for an archive already in memory (the file's bytes, which stay the caller's).
bool ExtractUpdateArchiveBytes(const void* archive_bytes, std::uint64_t archive_size,
                               const std::filesystem::path& staging, const ArchiveLimits& limits, std::string& error);

}  // namespace qvx::update

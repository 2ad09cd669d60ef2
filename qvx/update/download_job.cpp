/*
 * Takes an update from its expected digest to a checked staging folder and a manifest, each stage
 * starting only when the one before succeeded. ExpectedDigest settles the digest first, so a
 * release without one costs no package download. A failure returns its sentence at once, with no
 * cleanup here of what earlier stages left on disk. Besides the returned string, results go out
 * through the optional staged_root and verifying pointers.
 */
#include "qvx/update/download_job.h"

#include <fstream>
#include <system_error>

#include "qvx/downloader.h"
#include "qvx/sha256.h"
#include "qvx/task.h"
#include "qvx/update/staging.h"

namespace qvx::update {

namespace {

constexpr std::int64_t kMaxChecksumBytes = 65536;
constexpr std::int32_t kChecksumTimeMs = 20000;
constexpr std::int32_t kPackageTimeMs = 1800000;
constexpr std::int64_t kPackageSlackBytes = 1048576;

bool IsHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The trusted digest, or a sentence in `error`.
std::string ExpectedDigest(Task& task, const DownloadJobInput& input, std::string& error) {
  const UpdateConfig& config = input.config;
  // Sources are tried in a fixed order: the configured test value, the package's own digest, then
  // the checksum file. A malformed test value ends the job instead of falling through to the next
  // source.
  if (config.test_asset_sha256 && !config.test_asset_sha256->empty()) {
    if (!IsHex64(*config.test_asset_sha256)) {
      error = "The update test checksum is not valid.";
      return {};
    }
    // RunDownloadJob compares digests as plain strings, so upper-case digits have to be folded
    // here.
    return ToLowerCopy(*config.test_asset_sha256);
  }
  if (std::optional<std::string> published = ParseSha256Digest(input.package.digest)) return *published;
  if (input.checksum) {
    std::string body;
    error = DownloadToMemory(input.checksum->download_url, body, &task,
                             HttpOptionsFor(config, kChecksumTimeMs, kMaxChecksumBytes));
    if (!error.empty()) return {};
    if (std::optional<std::string> own = ParseSha256Digest(input.checksum->digest)) {
      if (Sha256Hex(body) != *own) {
        error = "The published checksum file does not match its own digest.";
        return {};
      }
    }
    if (std::optional<std::string> digest = ParseChecksumFile(body)) return *digest;
    error = "The published checksum file is not valid.";
    return {};
  }
  error = "The release does not provide a trusted SHA-256 checksum.";
  return {};
}

}  // namespace

std::string RunDownloadJob(Task& task, const DownloadJobInput& input, const ArchiveLimits& limits) {
  const UpdateConfig& config = input.config;
  std::string error;
  const std::string expected = ExpectedDigest(task, input, error);
  if (expected.empty()) return error;

  HttpOptions options = HttpOptionsFor(config, kPackageTimeMs, kMaxPackageBytes);
  // A package announced as 5000000 bytes gets a cap of 6048576; the size test after the download
  // still refuses any size but 5000000.
  options.max_bytes = input.package.size + kPackageSlackBytes;
  options.expected_bytes = input.package.size;
  error = DownloadToFile(&task, input.package.download_url, input.package_file.native(), options);
  if (!error.empty()) return error;

  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(input.package_file, ec);
  if (ec || static_cast<std::int64_t>(size) != input.package.size) return "The update download is incomplete.";
  const std::string digest = HashFileSha256(input.package_file, error);
  if (digest.empty()) return error;
  if (digest != expected) return "The downloaded update does not match its SHA-256 checksum.";

  if (input.verifying) input.verifying->exchange(1);
  // With this setting the job ends successfully with the checked package file: nothing is
  // unpacked, staged_root stays untouched and no manifest is written.
  if (config.linux_without_appimage != 0) return {};

  if (!ExtractUpdateArchive(input.package_file, input.staging_dir, limits, error)) return error;
  std::filesystem::path root;
  if (!FindPackageRoot(input.staging_dir, config.required_files, root, error)) return error;
  if (!CheckStagingFolder(root, config.required_files, error)) return error;
  const std::vector<std::string> files = ListStagingFiles(root, error);
  if (!error.empty()) return error;
  // Set before the manifest is written, so a filled root alone does not mean success; the returned
  // string decides.
  if (input.staged_root) *input.staged_root = root;

  std::ofstream manifest(input.manifest_file, std::ios::binary | std::ios::trunc);
  if (!manifest) return "Cannot write the update manifest.";
  for (const std::string& file : files) manifest << file << '\n';
  manifest.close();
  // Closing flushes the stream's buffer, so a full disk may show up only now.
  if (!manifest) return "Cannot write the update manifest.";
  return {};
}

}  // namespace qvx::update

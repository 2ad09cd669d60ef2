#pragma once

// Is there a newer release, and where are its package and checksum? The
// release document is read and checked field by field; drafts and
// pre-releases are ignored. Also the address rules and the digest readers the
// download uses.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvx/downloader.h"
#include "qvx/json_reader.h"
#include "qvx/update/semantic_version.h"
#include "qvx/update/update_config.h"

namespace qvx {
class Task;
}

namespace qvx::update {

struct ReleaseAsset {
  std::string name;
  std::string download_url;
  std::string digest;  // as published, empty when absent
  std::int64_t size = 0;
};

struct ReleaseInfo {
  std::string tag;
  SemanticVersion version;
  bool draft = false;
  bool prerelease = false;
  std::string notes_url;
  std::vector<ReleaseAsset> assets;
};

// What one check found; written by the check task, read after it ended.
struct CheckOutcome {
  std::optional<ReleaseInfo> release;
  std::optional<ReleaseAsset> package;
  std::optional<ReleaseAsset> checksum;
  bool ignored = false;  // a draft or a pre-release
  bool not_newer = false;
  bool available = false;
};

inline constexpr std::int64_t kMaxReleaseDocumentBytes = 4194304;  // 4 MiB
inline constexpr std::int64_t kMaxPackageBytes = 1073741824;       // 1 GiB

HttpOptions HttpOptionsFor(const UpdateConfig& config, std::int32_t total_ms, std::int64_t max_bytes);

// The check task's job: empty on success, else one sentence.
std::string RunReleaseCheck(Task& task, const UpdateConfig& config, const SemanticVersion& running,
                            const std::shared_ptr<CheckOutcome>& outcome);

std::optional<ReleaseInfo> ParseReleaseResponse(std::string_view text, std::string* error);
std::optional<std::string> ReadStringField(const json::Value& object, std::string_view name, bool required,
                                           std::string* error);
bool ReadBoolField(const json::Value& object, std::string_view name, std::string* error);
std::optional<ReleaseAsset> FindAsset(const ReleaseInfo& release, std::string_view name);

bool IsAllowedHttpsAddress(std::string_view address, const std::vector<std::string>& allowed_hosts);
bool IsAllowedDownloadAddress(const UpdateConfig& config, std::string_view address);

// "sha256:" and 64 hexadecimal digits -> the digits in lower case.
std::optional<std::string> ParseSha256Digest(std::string_view text);
// A 64-digit first token of a .sha256 file -> lower case.
std::optional<std::string> ParseChecksumFile(std::string_view text);
// Lower-case hexadecimal digest of a file; empty with `error` set on failure.
std::string HashFileSha256(const std::filesystem::path& path, std::string& error);

// Without leading and trailing blank, tab, LF, VT, FF and CR.
std::string_view TrimWhitespace(std::string_view text);

}  // namespace qvx::update

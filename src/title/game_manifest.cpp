/*
 * Decides whether a game folder holds the one game version described by a TOML manifest. The
 * manifest's path comes from the environment or the program's own folder, and parsing fills a
 * GameManifest field by field, stopping at the first malformed value. The first request loads it
 * under a mutex and keeps it for the process, and a failed load is kept as an empty manifest. The
 * folder check takes a manifest as an argument and touches no shared state; its result can then be
 * turned into one line of text.
 */
#include "title/game_manifest.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <toml++/toml.h>

#include "qvx/sha256.h"
#include "platform/core_log.h"

namespace tbx {

namespace fs = std::filesystem;

namespace {

bool IsLowerHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Falls back to the working directory when the link cannot be read. Both calls report through ec,
// so neither throws a filesystem error.
fs::path ProgramFolder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

bool ReadSize(const toml::node_view<const toml::node>& node, std::uint64_t& size, std::string& error,
              const std::string& where) {
  if (!node) return true;  // left empty: unknown
  const auto value = node.value<std::int64_t>();
  // TOML integers are signed, so the sign is tested before the cast below: -1 would otherwise
  // become 18446744073709551615.
  if (!value || *value < 0) {
    error = where + ": size must be a whole number of bytes";
    return false;
  }
  size = static_cast<std::uint64_t>(*value);
  return true;
}

bool ReadDigest(const toml::node_view<const toml::node>& node, std::string& digest, std::string& error,
                const std::string& where) {
  if (!node) return true;  // left out: unknown
  const auto text = node.value<std::string>();
  if (!text) {
    error = where + ": sha256 must be text";
    return false;
  }
  // Lower-casing comes first, so a manifest may write its digest in either case and still equal
  // the lower-cased one CheckGameFiles computes. Empty text passes, like a missing key.
  digest = qvx::ToLowerCopy(*text);
  if (!digest.empty() && !IsLowerHexDigest(digest)) {
    error = where + ": sha256 must be 64 hexadecimal characters";
    return false;
  }
  return true;
}

}  // namespace

fs::path GameManifestFile() {
  const char* env = std::getenv("TBX_GAME_MANIFEST");
  if (env && *env) return fs::path(env);
  return ProgramFolder() / "game_manifest.toml";
}

// On failure the manifest may be partly filled: if the third file entry is bad, the first two are
// already in the list. Callers must discard it, as LoadManifestForUse does.
bool LoadGameManifest(const fs::path& file, GameManifest& manifest, std::string& error) {
  manifest = GameManifest{};
  toml::table doc;
  try {
    doc = toml::parse_file(file.string());
  } catch (const toml::parse_error& e) {
    error = file.string() + ": " + std::string(e.description());
    return false;
  }
  const toml::table& root = doc;
  if (!ReadSize(root["default_xex"]["size"], manifest.xex_size, error, "default_xex")) return false;
  if (!ReadDigest(root["default_xex"]["sha256"], manifest.xex_sha256, error, "default_xex")) return false;
  if (!ReadSize(root["main_menu_movie"]["size"], manifest.main_menu_movie_size, error, "main_menu_movie")) {
    return false;
  }
  if (!ReadDigest(root["main_menu_movie"]["sha256"], manifest.main_menu_movie_sha256, error, "main_menu_movie")) {
    return false;
  }
  if (auto files = root["files"]) {
    const toml::array* list = files.as_array();
    if (!list) {
      error = "files must be a list of tables";
      return false;
    }
    for (const toml::node& item : *list) {
      const toml::table* entry = item.as_table();
      const auto path = entry ? (*entry)["path"].value<std::string>() : std::nullopt;
      // An item that is not a table has no path either, so entry is non-null past this check.
      if (!path || path->empty()) {
        error = "every file needs a path";
        return false;
      }
      ManifestFile f;
      f.path = *path;
      if (!ReadSize((*entry)["size"], f.size, error, f.path)) return false;
      manifest.files.push_back(std::move(f));
    }
  }
  return true;
}

namespace {

struct SupportedManifestRecord {
  std::mutex mutex;
  std::unique_ptr<const GameManifest> manifest;
};

SupportedManifestRecord& SupportedManifest() {
  static auto* record = new SupportedManifestRecord();  // read until the very end
  return *record;
}

}  // namespace

const GameManifest& SupportedGameManifest() {
  SupportedManifestRecord& record = SupportedManifest();
  std::lock_guard lock(record.mutex);
  // Loading under the lock makes concurrent first callers wait for one read. The pointer is set
  // after a failed load too, so the file is not tried again until a reset.
  if (!record.manifest) record.manifest = std::make_unique<const GameManifest>(LoadManifestForUse(GameManifestFile()));
  return *record.manifest;
}

void ResetSupportedGameManifestForTesting() {
  SupportedManifestRecord& record = SupportedManifest();
  std::lock_guard lock(record.mutex);
  record.manifest.reset();
}

GameManifest LoadManifestForUse(const fs::path& file) {
  GameManifest m;
  std::string error;
  if (LoadGameManifest(file, m, error)) return m;
  // A file that is there but cannot be used is said, or every game would
  // just look like "another version"; one that is not there is not supplied.
  std::error_code ec;
  if (!fs::exists(file, ec)) return GameManifest{};
  const std::string name = file.string();
  // Parse errors already start with the file name, while others, such as "files must be a list of
  // tables", do not. The test at position 0 keeps the name from appearing twice.
  if (error.rfind(name, 0) != 0) error = name + ": " + error;
  REX_LOG(CoreLogCategory(), warn, "Game manifest cannot be used, so no game files will match: {}", error);
  return GameManifest{};
}

GameCheckResult CheckGameFiles(const fs::path& folder, const GameManifest& manifest) {
  GameCheckResult result;
  if (folder.empty()) return result;
  const fs::path xex = folder / "default.xex";
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(xex, ec))) return result;

  // From here each early return leaves the verdict reached so far; kReady is set only after the
  // last check.
  result.status = GameFilesStatus::kUnsupportedVersion;
  const std::uintmax_t size = fs::file_size(xex, ec);
  // Comparing sizes first spares hashing a file that cannot match. An empty manifest has size 0,
  // so any non-empty default.xex stops here.
  if (ec || size != manifest.xex_size) return result;

  std::string error;
  result.xex_sha256 = qvx::ToLowerCopy(qvx::Sha256File(xex, error));
  result.xex_size = size;
  // An unreadable file gives no digest; it must not match a manifest that has none.
  if (result.xex_sha256.empty() || result.xex_sha256 != manifest.xex_sha256) return result;

  for (const ManifestFile& file : manifest.files) {
    const std::uintmax_t file_size = fs::file_size(folder / fs::path(file.path), ec);
    // ec is tested along with the size because file_size gives no usable size on failure. The
    // first bad file ends the loop, so failed_path names just that one.
    if (ec || file_size != file.size) {
      result.status = GameFilesStatus::kIncomplete;
      result.failed_path = file.path;
      return result;
    }
  }
  result.status = GameFilesStatus::kReady;
  return result;
}

std::string DescribeGameFiles(const GameCheckResult& result) {
  std::string text = "Game files: ";
  switch (result.status) {
    case GameFilesStatus::kReady:
      text += "valid";
      break;
    case GameFilesStatus::kIncomplete:
      text += "incomplete";
      break;
    case GameFilesStatus::kUnsupportedVersion:
      text += "unsupported version";
      break;
    default:
      text += "missing";
      break;
  }
  text += " (default.xex";
  // The digest is set only once the size has matched, so a default.xex of another size is reported
  // without either value.
  if (!result.xex_sha256.empty()) {
    text += ", size " + std::to_string(result.xex_size) + ", SHA-256 " + result.xex_sha256;
  }
  if (!result.failed_path.empty()) text += "; missing or damaged: " + result.failed_path;
  text += ")";
  return text;
}

}  // namespace tbx

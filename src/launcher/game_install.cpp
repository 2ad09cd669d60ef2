#include "launcher/game_install.h"

#include <sys/statvfs.h>

#include <system_error>

#include "qvx/durable_files.h"
#include "qvx/sha256.h"

namespace tbx {

namespace fs = std::filesystem;

const std::vector<std::string> SkippedImageFolders = {"$SystemUpdate"};

namespace {

constexpr const char* kStagingFolderName = "game-install-temp";
constexpr const char* kBackupFolderName = "game-install-backup";
constexpr std::uint64_t kMaxReportedXexBytes = 64ull << 20;

InstallResult Fail(InstallCode code, std::string message = {}) {
  InstallResult r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

InstallResult FailFromDisc(const DiscResult& disc) { return Fail(InstallCodeForDiscCode(disc.code), disc.message); }

bool IsLexicallyInside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// Removes the staging folder on every way out except success.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path staging) : staging_(std::move(staging)) {}
  ~StagingGuard() {
    if (armed_) {
      std::error_code ec;
      fs::remove_all(staging_, ec);
    }
  }
  void Release() { armed_ = false; }

 private:
  fs::path staging_;
  bool armed_ = true;
};

// The disc's names may differ in case from the manifest's (the disc file
// system ignores case, this one does not): gives each element of the
// manifest's paths the manifest's spelling, so the check and the title find
// them.
void AlignNamesWithManifest(const fs::path& folder, const GameManifest& manifest) {
  std::vector<std::string> paths = {"default.xex"};
  for (const ManifestFile& f : manifest.files) paths.push_back(f.path);
  for (const std::string& path : paths) {
    fs::path at = folder;
    for (const fs::path& element : fs::path(path)) {
      const fs::path wanted = at / element;
      std::error_code ec;
      if (fs::symlink_status(wanted, ec).type() == fs::file_type::not_found) {
        for (const fs::directory_entry& entry : fs::directory_iterator(at, ec)) {
          if (EqualsIgnoreAsciiCase(entry.path().filename().string(), element.string())) {
            fs::rename(entry.path(), wanted, ec);
            break;
          }
        }
      }
      at = wanted;
    }
  }
}

}  // namespace

InstallCode InstallCodeForDiscCode(DiscCode disc_code) {
  switch (disc_code) {
    case DiscCode::kCannotOpen:
      return InstallCode::kImageCannotOpen;
    case DiscCode::kNoPartition:
      return InstallCode::kNotDiscImage;
    case DiscCode::kDamaged:
      return InstallCode::kDamagedImage;
    case DiscCode::kUnsafeName:
      return InstallCode::kDamagedImage;
    case DiscCode::kCancelled:
      return InstallCode::kCancelled;
    default:
      return InstallCode::kWriteFailed;
  }
}

bool IsPathInside(const fs::path& path, const fs::path& folder) {
  if (path.empty() || folder.empty()) return false;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return false;
  if (IsLexicallyInside(absolute.lexically_normal(), folder)) return true;
  // The same test on resolved paths, so that a folder reached through a link
  // is seen where it really is.
  const fs::path real_path = fs::weakly_canonical(absolute, ec);
  if (ec) return false;
  const fs::path real_folder = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  return IsLexicallyInside(real_path, real_folder);
}

bool IsReplaceableGameFolder(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(folder, ec);
  if (ec || fs::is_symlink(link)) return false;
  const fs::file_status status = fs::status(folder, ec);
  if (ec || !fs::is_directory(status)) return false;
  const bool empty = fs::is_empty(folder, ec);
  if (!ec && empty) return true;
  if (fs::symlink_status(folder / "default.xex", ec).type() != fs::file_type::not_found && !ec) return true;
  if (fs::symlink_status(folder / "TumboRacersGame", ec).type() != fs::file_type::not_found && !ec) return true;
  return false;
}

InstallResult InstallGameFromImage(const fs::path& image, const fs::path& game_folder, const InstallOptions& options,
                                   const GameManifest& manifest) {
  auto status = [&](const char* text) {
    if (options.on_status) options.on_status(text);
  };
  auto move = [&](const fs::path& from, const fs::path& to) {
    return options.rename ? options.rename(from, to) : RenameWithRetry(from, to);
  };

  const fs::path target = NormalizeFolderPath(game_folder);
  if (target.empty()) return Fail(InstallCode::kNoGameFolder);
  const fs::path parent = target.parent_path();
  if (IsPathInside(image, target)) return Fail(InstallCode::kImageInGameFolder);
  if (IsPathInside(options.user_data_folder, target))
    return Fail(InstallCode::kFolderNotReplaceable, "the user data folder is inside the game folder");
  // The swap moves the old game folder aside and deletes it: the program and
  // its logs must never be in it.
  if (IsPathInside(options.program_folder, target))
    return Fail(InstallCode::kFolderNotReplaceable, "the program folder is inside the game folder");
  if (IsPathInside(options.logs_folder, target))
    return Fail(InstallCode::kFolderNotReplaceable, "the logs folder is inside the game folder");

  RestoreInterruptedInstall(target);

  status("Reading disc image...");
  DiscImage disc;
  const DiscResult opened = disc.Open(image, options.cancel);
  if (opened.code != DiscCode::kOk) return FailFromDisc(opened);

  const DiscEntry* xex = nullptr;
  for (const DiscEntry& entry : disc.entries) {
    if (EqualsIgnoreAsciiCase(entry.path, "default.xex")) {
      xex = &entry;
      break;
    }
  }
  if (!xex || xex->is_directory || !disc.Find("TumboRacersGame"))
    return Fail(InstallCode::kImageLacksGame, "no default.xex or TumboRacersGame folder");

  status("Checking the game version...");
  {
    // The size is compared before anything is read, and the digest is taken
    // in one pass over blocks of the file: whatever size the image claims
    // costs no more memory than one block. A wrong size still gets its digest
    // in the message (what a player reports), unless the claim is far beyond
    // any title image.
    const bool size_matches = xex->size == manifest.xex_size;
    if (!size_matches && xex->size > kMaxReportedXexBytes)
      return Fail(InstallCode::kOtherGameVersion, "default.xex size " + std::to_string(xex->size) + " bytes");
    std::string digest;
    const DiscResult read = disc.HashFile(*xex, digest, options.cancel);
    if (read.code != DiscCode::kOk) return FailFromDisc(read);
    if (!size_matches || qvx::ToLowerCopy(digest) != manifest.xex_sha256)
      return Fail(InstallCode::kOtherGameVersion, "default.xex SHA-256 " + digest);
  }

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Fail(InstallCode::kWriteFailed, "cannot create the parent folder: " + ec.message());

  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !IsReplaceableGameFolder(target))
    return Fail(InstallCode::kFolderNotReplaceable, "the target folder holds other files");

  const fs::path staging = parent / kStagingFolderName;
  const fs::path backup = parent / kBackupFolderName;

  fs::remove_all(staging, ec);
  std::error_code exists_ec;
  if (ec || fs::symlink_status(staging, exists_ec).type() != fs::file_type::not_found)
    return Fail(InstallCode::kWriteFailed, "cannot clear the staging folder");

  struct statvfs volume {};
  if (::statvfs(parent.c_str(), &volume) == 0) {
    const std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    if (available < disc.total_file_bytes + kInstallFreeSpaceMargin) {
      return Fail(InstallCode::kNotEnoughSpace, "needs " + std::to_string(disc.total_file_bytes) + " bytes, " +
                                                    std::to_string(available) + " available");
    }
  }

  fs::create_directories(staging, ec);
  if (ec) return Fail(InstallCode::kWriteFailed, "cannot create the staging folder: " + ec.message());
  StagingGuard guard(staging);

  status("Copying game files...");
  const DiscResult copied = disc.ExtractAll(staging, SkippedImageFolders, options.on_progress);
  if (copied.code != DiscCode::kOk) return FailFromDisc(copied);

  status("Verifying installation...");
  AlignNamesWithManifest(staging, manifest);
  const GameCheckResult check = CheckGameFiles(staging, manifest);
  if (check.status == GameFilesStatus::kMissing || check.status == GameFilesStatus::kIncomplete) {
    return Fail(InstallCode::kCopyIncomplete, check.failed_path);
  }
  if (check.status == GameFilesStatus::kUnsupportedVersion) return Fail(InstallCode::kOtherGameVersion);

  if (options.on_progress && !options.on_progress(disc.total_file_bytes, disc.total_file_bytes))
    return Fail(InstallCode::kCancelled);

  status("Finishing...");
  // The copy is on disk before the old folder is moved aside, and the new
  // name is on disk before the old folder is deleted: a power cut at any
  // point leaves one complete game folder, live or as the backup.
  if (!qvx::FlushTree(staging)) return Fail(InstallCode::kWriteFailed, "cannot flush the new game folder to disk");
  const bool old_exists = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
  if (old_exists) {
    fs::remove_all(backup, ec);
    if (!move(target, backup)) return Fail(InstallCode::kWriteFailed, "cannot move the old game folder aside");
  }
  if (!move(staging, target)) {
    if (old_exists) move(backup, target);
    return Fail(InstallCode::kWriteFailed, "cannot activate the new game folder");
  }
  guard.Release();
  // Without the flush the backup stays; the next installation clears it.
  if (qvx::FlushPath(parent)) fs::remove_all(backup, ec);

  InstallResult done;
  done.bytes = disc.total_file_bytes;
  done.files = disc.file_count;
  return done;
}

}  // namespace tbx

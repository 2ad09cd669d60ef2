#pragma once

// Fills the game folder from the player's disc image: version check of the
// image's default.xex, copy into a staging folder beside the game folder,
// check of the copy, then a swap through a backup folder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/disc_image.h"
#include "launcher/game_files.h"
#include "title/game_manifest.h"

namespace tbx {

struct InstallOptions {
  std::function<void(const char*)> on_status;
  DiscProgress on_progress;
  std::filesystem::path user_data_folder;
  // The program's own folder and its logs folder: like the user data folder,
  // neither may lie inside the game folder that an installation replaces.
  std::filesystem::path program_folder;
  std::filesystem::path logs_folder;
  // Checked while the image is read and hashed (the copy asks on_progress);
  // set, the installation ends with code 1.
  const std::atomic<bool>* cancel = nullptr;
  // Replaces RenameWithRetry for the three folder moves when set.
  std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

enum class InstallCode {
  kInstalled,
  kCancelled,
  kNoGameFolder,          // no usable game folder
  kFolderNotReplaceable,  // the folder may not be replaced
  kImageInGameFolder,
  kImageCannotOpen,
  kNotDiscImage,
  kImageLacksGame,
  kDamagedImage,  // damaged image or unsafe name
  kNotEnoughSpace,
  kWriteFailed,  // a write, create or move failed
  kOtherGameVersion,
  kCopyIncomplete,
};

struct InstallResult {
  InstallCode code = InstallCode::kInstalled;
  std::string message;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Top-level image folders never copied ("$SystemUpdate").
extern const std::vector<std::string> SkippedImageFolders;

// Staging space needed above the image's file bytes.
inline constexpr std::uint64_t kInstallFreeSpaceMargin = 268435456;

InstallResult InstallGameFromImage(const std::filesystem::path& image, const std::filesystem::path& game_folder,
                                   const InstallOptions& options, const GameManifest& manifest);

// Whether `path` is `folder` or lies below it, lexically or once links are resolved.
bool IsPathInside(const std::filesystem::path& path, const std::filesystem::path& folder);

// An existing folder may be replaced when it is a real directory that is
// empty or already holds a game (default.xex or TumboRacersGame).
bool IsReplaceableGameFolder(const std::filesystem::path& folder);

// Maps a reader code to an installation code.
InstallCode InstallCodeForDiscCode(DiscCode disc_code);

}  // namespace tbx

#pragma once

// The supported game version: the files a game folder must hold (the game
// manifest, read from game_manifest.toml), and whether a folder holds exactly
// that version.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tbx {

struct ManifestFile {
  std::string path;  // relative to the game folder, names joined with "/"
  std::uint64_t size = 0;
};

struct GameManifest {
  std::uint64_t xex_size = 0;
  std::string xex_sha256;  // 64 lower-case hex characters; empty = unknown, never matches
  std::vector<ManifestFile> files;
  // The supported edition's main-menu movie; unknown (0 and empty) switches the menu patch off.
  std::uint64_t main_menu_movie_size = 0;
  std::string main_menu_movie_sha256;
};

// The supported game version, read once from the file GameManifestFile()
// names. A missing or unreadable file gives a manifest that never matches.
const GameManifest& SupportedGameManifest();
// Forgets the manifest read, so that the next call reads the file again
// (tests, between them; no reference to the old one may be held).
void ResetSupportedGameManifestForTesting();

// $TBX_GAME_MANIFEST when set and not empty, else game_manifest.toml next to
// the program.
std::filesystem::path GameManifestFile();

// Reads a manifest file; false with a reason in `error` when it cannot be read
// or is malformed.
bool LoadGameManifest(const std::filesystem::path& file, GameManifest& manifest, std::string& error);

// The manifest the program uses from `file`: a missing file, or one that
// cannot be read or is malformed, gives an empty manifest (one that never
// matches); the latter two with one warning naming the file and the reason. SupportedGameManifest reads it this way
// once.
GameManifest LoadManifestForUse(const std::filesystem::path& file);

// What a game folder holds.
enum class GameFilesStatus {
  kReady,
  kMissing,             // no default.xex
  kIncomplete,          // a required file missing or of another size
  kUnsupportedVersion,  // another version of default.xex
};

struct GameCheckResult {
  GameFilesStatus status = GameFilesStatus::kMissing;
  std::string xex_sha256;
  std::string failed_path;
  std::uint64_t xex_size = 0;  // the size of default.xex whenever xex_sha256 is set
};

GameCheckResult CheckGameFiles(const std::filesystem::path& folder, const GameManifest& manifest);
std::string DescribeGameFiles(const GameCheckResult& result);

}  // namespace tbx

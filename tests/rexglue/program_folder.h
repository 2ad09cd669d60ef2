#pragma once

// The folder one test runs a built program in: emptied and named after the
// test, with the game's manifest entries and a copy of the program beside its
// shipped files, so that the program's logs and user data are the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "qvx/sha256.h"

namespace tbx::test {

// <temp>/<prefix>_<pid>_<test name>, empty, with a data/ folder for
// XDG_DATA_HOME.
inline std::filesystem::path FreshProgramRoot(const std::string& prefix) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      (prefix + "_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data");
  return root;
}

// One entry of a game manifest: the size and digest `bytes` must have.
inline std::string ManifestEntry(std::string_view section, std::string_view bytes) {
  return "[" + std::string(section) + "]\nsize = " + std::to_string(bytes.size()) + "\nsha256 = \"" +
         qvx::Sha256Hex(bytes.data(), bytes.size()) + "\"\n";
}

// Copies the built program `name` with the files shipped beside it into
// root/bin; returns the copy's path. By default a file already there (one an
// earlier run changed) is kept; `overwrite_existing` starts each run afresh.
inline std::filesystem::path CopyBuiltProgram(
    const std::filesystem::path& root, const char* name,
    std::filesystem::copy_options options = std::filesystem::copy_options::skip_existing) {
  const std::filesystem::path built = std::filesystem::path(TBX_BINARY_DIR) / "bin";
  std::filesystem::create_directories(root / "bin");
  for (const char* file : {name, "tumbo_racers.toml", "game_manifest.toml"}) {
    std::filesystem::copy_file(built / file, root / "bin" / file, options);
  }
  return root / "bin" / name;
}

}  // namespace tbx::test

#pragma once

// Everything the update engine needs to find, fetch, stage and install a
// release comes from this one record; the program fills it and the engine
// knows nothing else of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvx/update/semantic_version.h"

namespace qvx::update {

struct UpdateConfig {
  std::string current_version;
  std::string release_api_url;             // the latest-release document; empty: no release feed
  std::vector<std::string> allowed_hosts;  // compared without regard to case
  std::string download_base_url;           // prefix of every download address; empty: no prefix rule
  std::string user_agent;
  std::int32_t linux_without_appimage = 0;
  std::function<std::string(const SemanticVersion&)> package_name;
  std::function<std::string(const SemanticVersion&)> checksum_name;
  std::filesystem::path install_dir;
  std::filesystem::path restart_program;
  std::vector<std::string> restart_args;
  std::vector<std::string> required_files;
  bool helper_available = false;
  std::string helper_missing_text;
  std::optional<std::filesystem::path> test_release_json;
  std::optional<std::string> test_asset_sha256;
  std::function<void(std::string_view)> log;
  // PEM file of the certificates trusted instead of the system's; empty: the system's.
  std::string ca_file;
};

}  // namespace qvx::update

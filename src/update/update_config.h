#pragma once

// The updater's settings for this program: which version runs, where the
// release feed and the downloads live, which hosts may be asked, how the
// release files of a version are named, and what the update helper restarts.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qvx/update/update_config.h"

namespace tbx {

// Where releases come from; the build's values unless a test replaced them.
struct UpdateDeployment {
  std::string release_api_url;  // empty: no release feed, no check
  std::string download_base_url;
  std::vector<std::string> allowed_hosts;  // empty: the feed's and the base's hosts
  std::string ca_file;                     // empty: the system's certificates
};

// The build's deployment (the TBX_UPDATE_* build options).
UpdateDeployment BuiltInUpdateDeployment();
// Tests point the updater at their own servers; nullopt restores the build's.
void OverrideUpdateDeployment(std::optional<UpdateDeployment> deployment);

// The arguments the update helper restarts the program with: the launcher
// flags removed, "--tbx_launcher=true" added.
std::vector<std::string> RestartArguments(const std::vector<std::string>& own_arguments);

// "TumboRacers-v<core>-linux-x64.zip" and ".sha256".
std::string UpdatePackageName(const qvx::update::SemanticVersion& version);
std::string UpdateChecksumName(const qvx::update::SemanticVersion& version);

// Absent when the variable is not set or is empty.
std::optional<std::string> ReadEnvironmentVariable(const char* name);

qvx::update::UpdateConfig MakeUpdateConfig(const std::filesystem::path& executable_folder);

}  // namespace tbx

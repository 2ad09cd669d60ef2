/*
 * Builds the settings object that the shared updater works from. MakeUpdateConfig takes the
 * deployment, either the build's or a replacement set beforehand, fills in hosts, file names,
 * restart command and helper state from it and the executable's folder, and applies the test
 * variables last so that they win. The replacement is the only mutable state here and is guarded
 * by a mutex. A replacement must be set before the config is made, because each config holds its
 * own copies.
 */
#include "update/update_config.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/core_log.h"
#include "platform/platform.h"
#include "qvx/update/update_controller.h"
#include "qvx/update/update_job.h"
#include "rex/logging.h"

#ifndef TBX_UPDATE_FEED
#define TBX_UPDATE_FEED ""
#endif
#ifndef TBX_UPDATE_DOWNLOAD_BASE
#define TBX_UPDATE_DOWNLOAD_BASE ""
#endif
#ifndef TBX_UPDATE_HOSTS
#define TBX_UPDATE_HOSTS ""
#endif
#ifndef TBX_UPDATE_CA_FILE
#define TBX_UPDATE_CA_FILE ""
#endif

namespace tbx {

namespace {

constexpr const char* kProgramName = "tumbo_racers";
constexpr const char* kHelperMissingText =
    "The update helper is missing from this installation. Reinstall this release to enable automatic updates.";

std::mutex g_deployment_mutex;
std::optional<UpdateDeployment> g_deployment_override;

// The host of an "https://host[:port]/..." address; empty when there is none.
std::string HostOf(const std::string& address) {
  // Without "://" there is no telling where the host begins, so the result is empty and the caller
  // adds nothing to its host list.
  const std::size_t scheme = address.find("://");
  if (scheme == std::string::npos) return {};
  const std::string rest = address.substr(scheme + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information goes before the port is cut: in "user:pw@host:8443" the first colon belongs
  // to the password, and cutting there first would leave "user". The last '@' is the one that
  // counts.
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  return authority.substr(0, authority.find(':'));
}

// Splits at commas, trims spaces at both ends of an item and drops items left empty, so "a, ,b,"
// gives "a" and "b". The loop runs while start equals the size too, which lets empty text or a
// trailing comma end through the npos break.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Only the exact value "1" turns test mode on; "true" or "01" leaves it off.
bool TestModeOn() {
  const std::optional<std::string> value = ReadEnvironmentVariable("TBX_UPDATE_TEST");
  return value && *value == "1";
}

// Matches the bare flag or the flag followed by '=', so "--tbx_launcher=false" counts but a longer
// name such as "--tbx_launcher_x" does not.
bool IsLauncherFlag(const std::string& argument) {
  for (const std::string flag : {"--tbx_launcher", "--tbx_skip_launcher"}) {
    if (argument == flag || argument.rfind(flag + "=", 0) == 0) return true;
  }
  return false;
}

}  // namespace

UpdateDeployment BuiltInUpdateDeployment() {
  UpdateDeployment deployment;
  deployment.release_api_url = TBX_UPDATE_FEED;
  deployment.download_base_url = TBX_UPDATE_DOWNLOAD_BASE;
  deployment.allowed_hosts = SplitList(TBX_UPDATE_HOSTS);
  deployment.ca_file = TBX_UPDATE_CA_FILE;
  return deployment;
}

void OverrideUpdateDeployment(std::optional<UpdateDeployment> deployment) {
  std::lock_guard<std::mutex> lock(g_deployment_mutex);
  g_deployment_override = std::move(deployment);
}

// Returns a copy, since the buffer getenv points to may change with a later change to the
// environment.
std::optional<std::string> ReadEnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Old launcher flags are dropped first so that none can contradict the one appended:
// "--tbx_skip_launcher --x=1" becomes "--x=1 --tbx_launcher=true". Other arguments keep their
// order.
std::vector<std::string> RestartArguments(const std::vector<std::string>& own_arguments) {
  std::vector<std::string> arguments;
  for (const std::string& argument : own_arguments) {
    if (!IsLauncherFlag(argument)) arguments.push_back(argument);
  }
  arguments.push_back("--tbx_launcher=true");
  return arguments;
}

std::string UpdatePackageName(const qvx::update::SemanticVersion& version) {
  return "TumboRacers-v" + qvx::update::FormatVersionCore(version) + "-linux-x64.zip";
}

std::string UpdateChecksumName(const qvx::update::SemanticVersion& version) {
  return "TumboRacers-v" + qvx::update::FormatVersionCore(version) + "-linux-x64.sha256";
}

qvx::update::UpdateConfig MakeUpdateConfig(const std::filesystem::path& executable_folder) {
  UpdateDeployment deployment;
  {
    // The lock covers only this copy; everything below works on the local deployment, so a
    // concurrent override cannot mix two deployments in one config.
    std::lock_guard<std::mutex> lock(g_deployment_mutex);
    deployment = g_deployment_override ? *g_deployment_override : BuiltInUpdateDeployment();
  }
  qvx::update::UpdateConfig config;
  config.current_version = ProgramVersionString();
  config.release_api_url = deployment.release_api_url;
  config.allowed_hosts = deployment.allowed_hosts;
  // An explicit list is used as it stands. Only an empty one is derived from the feed and download
  // addresses; if both name the same host, it appears twice.
  if (config.allowed_hosts.empty()) {
    for (const std::string& address : {deployment.release_api_url, deployment.download_base_url}) {
      const std::string host = HostOf(address);
      if (!host.empty()) config.allowed_hosts.push_back(host);
    }
  }
  config.download_base_url = deployment.download_base_url;
  config.ca_file = deployment.ca_file;
  config.user_agent = "TumboRacers-Updater/" + ProgramVersionString();
  config.linux_without_appimage = 0;
  config.package_name = &UpdatePackageName;
  config.checksum_name = &UpdateChecksumName;
  config.install_dir = executable_folder;
  config.restart_program = executable_folder / kProgramName;
  config.restart_args = RestartArguments(qvx::update::GetCommandLineArgsUtf8());
  config.required_files = {kProgramName};
  // Every failure of the test counts as missing: the launcher keeps working.
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing here.
  config.helper_available = std::filesystem::exists(executable_folder / qvx::update::kUpdateHelperName, ec) && !ec;
  if (!config.helper_available) config.helper_missing_text = kHelperMissingText;
  config.log = [](std::string_view line) { REX_LOG(CoreLogCategory(), info, "Updater: {}", line); };

  // Replaces only the reported version; the user agent was composed above and still carries the
  // program's real one.
  if (TestModeOn()) {
    if (std::optional<std::string> version = ReadEnvironmentVariable("TBX_UPDATE_TEST_CURRENT_VERSION")) {
      config.current_version = *version;
      REX_LOG(CoreLogCategory(), warn, "Updater test mode: reporting version {}", *version);
    }
  }
  if (TestModeOn()) {
    if (std::optional<std::string> file = ReadEnvironmentVariable("TBX_UPDATE_TEST_RELEASE_JSON"))
      config.test_release_json = std::filesystem::path(*file);
  }
  if (TestModeOn()) {
    if (std::optional<std::string> digest = ReadEnvironmentVariable("TBX_UPDATE_TEST_ASSET_SHA256"))
      config.test_asset_sha256 = *digest;
  }
  return config;
}

}  // namespace tbx

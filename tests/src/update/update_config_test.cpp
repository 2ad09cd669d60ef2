/*
 * Checks the pieces the updater is configured from: the restart arguments, the package file names
 * and the record that MakeUpdateConfig builds for an install folder. That record also depends on
 * environment variables and on a process-wide deployment override. Each test that builds one
 * therefore sets the variables it relies on through EnvScope, uses a temporary install folder, and
 * drops the override again if it set one.
 */
#include "update/update_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Sets a variable for one test and puts the old value back.
class EnvScope {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. A
  // null value unsets the variable. Only the name's pointer is kept, so it has to outlive the
  // scope, as a literal does.
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old, had_ = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Testing had_ and not saved_.empty() keeps a variable that was set to nothing apart from one
  // that was not set.
  ~EnvScope() { had_ ? setenv(name_, saved_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

TEST(UpdateConfigTest, RestartArgumentsDropTheLauncherFlags) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tbx::RestartArguments({}), V{"--tbx_launcher=true"});
  // Both flags go in their bare and "=value" forms, whatever the value, while the empty argument
  // and the order of the rest are kept. One launcher flag is then added at the end.
  EXPECT_EQ(tbx::RestartArguments({"--tbx_launcher", "--a", "--tbx_skip_launcher", "--tbx_launcher=false",
                                   "--tbx_skip_launcher=1", "--tbx_launcher=", "", "--b=2"}),
            (V{"--a", "", "--b=2", "--tbx_launcher=true"}));
  // A longer name that merely starts like a flag, or a single dash, is an ordinary argument and
  // stays.
  EXPECT_EQ(tbx::RestartArguments({"--tbx_launcherx", "--tbx_skip_launcher_now", "-tbx_launcher"}),
            (V{"--tbx_launcherx", "--tbx_skip_launcher_now", "-tbx_launcher", "--tbx_launcher=true"}));
}

TEST(UpdateConfigTest, PackageNamesCarryOnlyTheVersionCore) {
  const auto version = qvx::update::ParseSemanticVersion("1.2.3-rc.1+build.7");
  ASSERT_TRUE(version);
  EXPECT_EQ(tbx::UpdatePackageName(*version), "TumboRacers-v1.2.3-linux-x64.zip");
  EXPECT_EQ(tbx::UpdateChecksumName(*version), "TumboRacers-v1.2.3-linux-x64.sha256");
}

TEST(UpdateConfigTest, TheProgramsRecord) {
  tbx::test::TempFolder temp;
  // Unset here so that a value in the developer's shell cannot turn test mode on and change the
  // expected version.
  EnvScope test("TBX_UPDATE_TEST", nullptr);
  tbx::OverrideUpdateDeployment(std::nullopt);
  qvx::update::UpdateConfig config = tbx::MakeUpdateConfig(temp.path());
  EXPECT_EQ(config.current_version, "0.1.0");
  EXPECT_EQ(config.user_agent, "TumboRacers-Updater/0.1.0");
  EXPECT_EQ(config.install_dir, temp.path());
  EXPECT_EQ(config.restart_program, temp / "tumbo_racers");
  EXPECT_EQ(config.required_files, std::vector<std::string>{"tumbo_racers"});
  EXPECT_EQ(config.linux_without_appimage, 0);
  EXPECT_EQ(config.restart_args.back(), "--tbx_launcher=true");
  EXPECT_FALSE(config.helper_available);
  EXPECT_EQ(config.helper_missing_text,
            "The update helper is missing from this installation. Reinstall this release to enable automatic updates.");
  EXPECT_FALSE(config.test_release_json);
  EXPECT_TRUE(config.log);
  // The default build names no release feed.
  EXPECT_EQ(config.release_api_url, tbx::BuiltInUpdateDeployment().release_api_url);

  // A one-byte file under this name is enough to make the helper count as available.
  tbx::test::WriteFileBytes(temp / "qvx-updater", "x");
  // With the third field empty, the allowed hosts come from the two URLs in order, and the port is
  // cut off: "downloads.tbx.test:443" becomes "downloads.tbx.test".
  tbx::OverrideUpdateDeployment(tbx::UpdateDeployment{"https://updates.tbx.test/repos/a/b/releases/latest",
                                                      "https://downloads.tbx.test:443/a/b/releases/download/",
                                                      {},
                                                      "/etc/test-ca.pem"});
  config = tbx::MakeUpdateConfig(temp.path());
  tbx::OverrideUpdateDeployment(std::nullopt);
  EXPECT_TRUE(config.helper_available);
  EXPECT_EQ(config.helper_missing_text, "");
  EXPECT_EQ(config.allowed_hosts, (std::vector<std::string>{"updates.tbx.test", "downloads.tbx.test"}));
  EXPECT_EQ(config.ca_file, "/etc/test-ca.pem");
}

TEST(UpdateConfigTest, TestModeOnlyWithExactlyOne) {
  tbx::test::TempFolder temp;
  // These three stay set for the whole test, so the switch variable alone decides whether they are
  // used.
  EnvScope version("TBX_UPDATE_TEST_CURRENT_VERSION", "0.0.5");
  EnvScope json("TBX_UPDATE_TEST_RELEASE_JSON", "/tmp/release.json");
  EnvScope digest("TBX_UPDATE_TEST_ASSET_SHA256", "abc");
  for (const char* off : {"yes", " 1", "1 ", "01", "", "true"}) {
    EnvScope test("TBX_UPDATE_TEST", off);
    const qvx::update::UpdateConfig config = tbx::MakeUpdateConfig(temp.path());
    EXPECT_EQ(config.current_version, "0.1.0") << off;
    EXPECT_FALSE(config.test_release_json) << off;
    EXPECT_FALSE(config.test_asset_sha256) << off;
  }
  EnvScope test("TBX_UPDATE_TEST", "1");
  qvx::update::UpdateConfig config = tbx::MakeUpdateConfig(temp.path());
  EXPECT_EQ(config.current_version, "0.0.5");
  EXPECT_EQ(config.user_agent, "TumboRacers-Updater/0.1.0");  // the build's own version
  EXPECT_EQ(config.test_release_json, fs::path("/tmp/release.json"));
  EXPECT_EQ(config.test_asset_sha256, "abc");
  // An empty version counts as none given, so the build's own is used even in test mode. This
  // scope ends before the outer one on the same name, so the values are put back in the right
  // order.
  EnvScope empty_version("TBX_UPDATE_TEST_CURRENT_VERSION", "");
  EXPECT_EQ(tbx::MakeUpdateConfig(temp.path()).current_version, "0.1.0");
}

}  // namespace

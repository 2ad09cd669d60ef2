/*
 * Runs the whole UpdateController against a local release server, a fake installation and real
 * temporary folders. The fixture packs a small release, serves its feed and files, and collects
 * the controller's log lines. A check or download works in the background, and its outcome reaches
 * status() through Poll, so the tests start a step, poll until its running state ends and then
 * look at status, log and disk. Later tests cover failures to start, the hand-over to the helper
 * program, and the sweep that clears old workspaces. The order is check, download, install, and
 * each step needs the state left by the one before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvx/sha256.h"
#include "qvx/task.h"
#include "qvx/update/update_controller.h"
#include "qvx/update/update_job.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/zip_writer.h"
#include "tests/fixtures/release_server.h"

namespace fs = std::filesystem;
using namespace qvx::update;

namespace {

const std::string kPackageName = "TumboRacers-v0.2.0-linux-x64.zip";
const std::string kChecksumName = "TumboRacers-v0.2.0-linux-x64.sha256";
// Stands after the two names it uses, because objects at namespace scope in one file are
// initialised from top to bottom.
const std::string kPackageUrl = std::string(tbx::test::kDownloadBase) + "v0.2.0/" + kPackageName;
const std::string kChecksumUrl = std::string(tbx::test::kDownloadBase) + "v0.2.0/" + kChecksumName;

// An empty digest leaves the key out altogether, which is how a release without a published digest
// is served. The values are not escaped, so they must be free of quotes and backslashes.
std::string AssetJson(const std::string& name, const std::string& url, std::size_t size, const std::string& digest) {
  std::string json =
      "{\"name\":\"" + name + "\",\"browser_download_url\":\"" + url + "\",\"size\":" + std::to_string(size);
  if (!digest.empty()) json += ",\"digest\":\"" + digest + "\"";
  return json + "}";
}

// Selects by the name prefix qvx-update- only, whatever kind of entry it is. The folder must
// exist, or the iterator throws.
std::vector<fs::path> Workspaces(const fs::path& temp) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(temp)) {
    if (entry.path().filename().string().rfind("qvx-update-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

// The members are public because the case lambdas in DigestSourcesAndDownloadFailures reach them
// through a reference to this class, which protected access from a derived test would not allow.
class UpdateControllerIntegrationTest : public ::testing::Test {
 public:
  UpdateControllerIntegrationTest() : tmpdir_(temp_ / "tmp") {
    fs::create_directories(temp_ / "tmp");
    fs::create_directories(install_);
    // Stands in for the real helper: a script that starts and ends at once with success.
    tbx::test::WriteFileBytes(install_ / "qvx-updater", "#!/bin/sh\nexit 0\n");
    fs::permissions(install_ / "qvx-updater", fs::perms::owner_all);
    // Everything lies below one top folder, TumboRacers. The manifest leaves that name out, and
    // the install job points into it.
    EXPECT_TRUE(tbx::test::WriteZip(temp_ / "release.zip",
                                    {{"TumboRacers/tumbo_racers", "new program", tbx::test::ZipEntry::kFile, 0755},
                                     {"TumboRacers/data/notes.txt", "notes"}}));
    // Kept as bytes so that the listed size, the digest and the served body all come from the same
    // archive.
    package_ = tbx::test::ReadFileBytes(temp_ / "release.zip");
    digest_ = qvx::Sha256Hex(package_);
  }

  UpdateConfig Config() {
    UpdateConfig config = server_.Config();
    // Both name callbacks ignore the version they are given, so the feed has to offer exactly
    // these file names.
    config.package_name = [](const SemanticVersion&) { return kPackageName; };
    config.checksum_name = [](const SemanticVersion&) { return kChecksumName; };
    config.install_dir = install_;
    config.restart_program = install_ / "tumbo_racers";
    config.restart_args = {"--tbx_launcher=true"};
    config.required_files = {"tumbo_racers"};
    config.helper_available = true;
    // Captures the fixture, so a controller must not outlive it; the tests keep theirs as local
    // objects.
    config.log = [this](std::string_view line) { log_.emplace_back(line); };
    return config;
  }

  // Serves the feed and the package. The checksum file is only listed here when asked for; a test
  // that needs its contents serves them itself. An empty digest for either asset leaves that
  // digest out of the feed.
  void ServeRelease(const std::string& package_digest, bool with_checksum, const std::string& checksum_digest = "") {
    std::string assets = AssetJson(kPackageName, kPackageUrl, package_.size(), package_digest);
    if (with_checksum) assets += "," + AssetJson(kChecksumName, kChecksumUrl, 64, checksum_digest);
    server_.Serve(tbx::test::kFeedUrl,
                  "{\"tag_name\":\"v0.2.0\",\"html_url\":\"https://updates.tbx.test/notes\","
                  "\"assets\":[" +
                      assets + "]}");
    server_.Serve(kPackageUrl, package_);
  }

  // Polls until the state is no longer `running` (at most 20 s).
  static void WaitWhile(UpdateController& controller, std::initializer_list<int> running) {
    // After the deadline the function simply returns, and the caller's check of the state then
    // reports what was still running.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      // The status only moves on when polled, so waiting without this call would last until the
      // deadline.
      controller.Poll();
      if (std::find(running.begin(), running.end(), controller.status().state) == running.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void CheckAndDownload(UpdateController& controller) {
    // Started as an automatic check, not one asked for by the player.
    controller.StartCheck(false);
    WaitWhile(controller, {UpdateStatus::kChecking});
    // A failed ASSERT leaves only this helper, not the test that called it, so callers look at the
    // state again themselves.
    ASSERT_EQ(controller.status().state, UpdateStatus::kAvailable) << controller.status().message;
    controller.StartDownload();
    WaitWhile(controller, {UpdateStatus::kDownloading, UpdateStatus::kVerifying});
  }

  // Comes before the members whose initialisers use it, and so is also destroyed after them.
  tbx::test::TempFolder temp_;
  // The temporary folder is the test's own, for the workspaces it makes.
  tbx::test::TempDirScope tmpdir_;
  fs::path install_ = temp_ / "install";
  tbx::test::ReleaseServer server_;
  std::string package_;
  std::string digest_;
  std::vector<std::string> log_;
};

TEST_F(UpdateControllerIntegrationTest, CheckFindsTheNewerReleaseAndDownloadStagesIt) {
  ServeRelease("sha256:" + digest_, true);
  UpdateController controller(Config());
  CheckAndDownload(controller);
  // Kept fatal, as the workspace examined below exists only after a successful download.
  ASSERT_EQ(controller.status().state, UpdateStatus::kReady) << controller.status().message;
  EXPECT_EQ(controller.status().latest_version, "0.2.0");
  EXPECT_EQ(controller.status().notes_url, "https://updates.tbx.test/notes");
  EXPECT_FLOAT_EQ(controller.status().progress, 1.0f);
  const fs::path workspace = controller.workspace();
  // Exactly one workspace, and it is the one that the controller reports.
  ASSERT_EQ(Workspaces(temp_ / "tmp"), std::vector<fs::path>{workspace});
  struct stat info {};
  // lstat does not follow links, so a link in place of the folder would be examined itself. Only
  // the owner may enter the workspace or its subfolders.
  ASSERT_EQ(lstat(workspace.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
  for (const char* sub : {"staging", "backup"}) {
    ASSERT_EQ(lstat((workspace / sub).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
  }
  // Paths are sorted, relative to the release's top folder, and each ends with a line feed.
  EXPECT_EQ(tbx::test::ReadFileBytes(workspace / "manifest.txt"), "data/notes.txt\ntumbo_racers\n");
  EXPECT_TRUE(fs::exists(workspace / "update.zip"));
  // The published digest is trusted: the checksum file is never asked for.
  for (const std::string& asked : server_.Asked()) EXPECT_NE(asked, kChecksumUrl);
  // The complete log: one line for each step that finished and nothing in between.
  EXPECT_EQ(log_, (std::vector<std::string>{"Update available: 0.2.0 (current 0.1.0)",
                                            "Update downloaded and verified: 0.2.0"}));
}

TEST_F(UpdateControllerIntegrationTest, DigestSourcesAndDownloadFailures) {
  // serve sets up the server for a case, and test_digest, when present, takes the place of the
  // digest the release publishes.
  struct Case {
    const char* label;
    std::function<void(UpdateControllerIntegrationTest&)> serve;
    std::optional<std::string> test_digest;
    const char* error;  // "" ends ready
  };
  // One line as the sha256sum tool writes it: the digest, two spaces and the file name.
  const std::string sum_file = digest_ + "  " + kPackageName + "\n";
  const Case cases[] = {
      {"checksum file",
       [&](auto& t) {
         t.ServeRelease("", true, "sha256:" + qvx::Sha256Hex(sum_file));
         t.server_.Serve(kChecksumUrl, sum_file);
       },
       std::nullopt, ""},
      {"checksum file without its own digest, upper case",
       [&](auto& t) {
         t.ServeRelease("", true);
         // The whole line is put in upper case, the file name included, and it still has to be
         // accepted.
         std::string upper = sum_file;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.server_.Serve(kChecksumUrl, upper);
       },
       std::nullopt, ""},
      {"checksum file not matching its digest",
       [&](auto& t) {
         // The contents are right, and only the digest listed for the checksum file is wrong. That
         // alone stops the update, so a listed digest is enforced for this file as well.
         t.ServeRelease("", true, "sha256:" + std::string(64, '0'));
         t.server_.Serve(kChecksumUrl, sum_file);
       },
       std::nullopt, "The published checksum file does not match its own digest."},
      {"checksum file not valid",
       [&](auto& t) {
         t.ServeRelease("", true);
         // No digest is listed for the file here, so its contents are reached and then found
         // unusable.
         t.server_.Serve(kChecksumUrl, "no digest here");
       },
       std::nullopt, "The published checksum file is not valid."},
      {"test override", [&](auto& t) { t.ServeRelease("sha256:" + std::string(64, '0'), false); }, digest_, ""},
      {"test override of 63 digits", [&](auto& t) { t.ServeRelease("sha256:" + t.digest_, false); }, digest_.substr(1),
       "The update test checksum is not valid."},
      {"no trusted digest", [&](auto& t) { t.ServeRelease("", false); }, std::nullopt,
       "The release does not provide a trusted SHA-256 checksum."},
      {"bad digest", [&](auto& t) { t.ServeRelease("sha256:" + std::string(64, 'e'), false); }, std::nullopt,
       "The downloaded update does not match its SHA-256 checksum."},
      {"one byte short",
       [&](auto& t) {
         t.ServeRelease("sha256:" + t.digest_, false);
         // The feed lists the full size, so the missing byte is reported as an incomplete download
         // and not as a checksum mismatch.
         t.server_.Serve(kPackageUrl, t.package_.substr(0, t.package_.size() - 1));
       },
       std::nullopt, "The update download is incomplete."},
      {"redirect to storage",
       [&](auto& t) {
         t.ServeRelease("sha256:" + t.digest_, false);
         // The package address only redirects. The second host is one that the server's
         // configuration accepts, unlike the one in the next case.
         t.server_.Redirect(kPackageUrl, "https://storage.tbx.test/blob/1");
         t.server_.Serve("https://storage.tbx.test/blob/1", t.package_);
       },
       std::nullopt, ""},
      {"off-list redirect",
       [&](auto& t) {
         t.ServeRelease("sha256:" + t.digest_, false);
         t.server_.Redirect(kPackageUrl, "https://mirror.evil.test/blob/1");
       },
       std::nullopt, "The download address is not allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.serve(*this);
    UpdateConfig config = Config();
    // Left empty in most cases, where the release's own digest or checksum file decides. In the
    // "test override" case the published digest is all zeros and the update still ends ready, so
    // the override wins.
    config.test_asset_sha256 = c.test_digest;
    // Destroyed at the end of each round together with its workspace; the count of exactly one
    // below depends on that.
    UpdateController controller(std::move(config));
    CheckAndDownload(controller);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(controller.status().state, UpdateStatus::kReady) << controller.status().message;
      EXPECT_EQ(Workspaces(temp_ / "tmp").size(), 1u);
    } else {
      EXPECT_EQ(controller.status().state, UpdateStatus::kFailed);
      EXPECT_EQ(controller.status().message, c.error);
      // The check had succeeded by then, so the failure belongs to the download step and
      // check_failed stays false.
      EXPECT_EQ(controller.failed_step(), UpdateController::kDownloadStep);
      EXPECT_TRUE(controller.status().can_retry);
      EXPECT_FALSE(controller.status().check_failed);
      EXPECT_TRUE(Workspaces(temp_ / "tmp").empty());  // a failed download leaves no workspace
    }
  }
}

TEST_F(UpdateControllerIntegrationTest, DestroyedMidDownloadCancelsAndRemovesTheWorkspace) {
  ServeRelease("sha256:" + digest_, false);
  tbx_test::HttpTestResponse slow;
  // 4 MiB in pieces of 4096 bytes makes 1024 pieces, and at 20 ms each the transfer takes about 20
  // seconds. That is longer than the 10 second wait below, so the download is still running when
  // the controller goes.
  slow.body = std::string(4 << 20, 'x');
  slow.piece_size = 4096;
  slow.piece_delay_ms = 20;
  // Replaces the body that ServeRelease had put at this address.
  server_.Serve(kPackageUrl, slow);
  {
    UpdateController controller(Config());
    controller.StartCheck(false);
    WaitWhile(controller, {UpdateStatus::kChecking});
    controller.StartDownload();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Progress above zero shows that data has arrived, so the cancel hits a transfer in full flow
    // and not one about to start.
    while (controller.status().progress <= 0.0f && std::chrono::steady_clock::now() < end) {
      controller.Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(controller.status().state, UpdateStatus::kDownloading);
    // The workspace must exist at this point, or finding none after the destructor would prove
    // nothing.
    ASSERT_EQ(Workspaces(temp_ / "tmp").size(), 1u);
  }
  // Checked without waiting: by the time the destructor returns, the workspace has to be gone.
  EXPECT_TRUE(Workspaces(temp_ / "tmp").empty());
}

TEST_F(UpdateControllerIntegrationTest, ChecksThatFailAndChecksThatNeverStart) {
  {
    // Started automatically: the banner stays hidden, one log line.
    UpdateController controller(Config());
    // No feed has been served in this test, so the request is answered with 404.
    controller.StartCheck(false);
    WaitWhile(controller, {UpdateStatus::kChecking});
    EXPECT_EQ(controller.status().state, UpdateStatus::kIdle);
    EXPECT_EQ(log_, std::vector<std::string>{"Update check failed: The server answered 404."});
    // Through RETRY: failed state, the check's flag.
    controller.StartCheck(true);
    EXPECT_EQ(controller.status().state, UpdateStatus::kChecking);
    EXPECT_TRUE(controller.status().user_started);
    controller.StartCheck(true);  // a second one while it runs does nothing
    WaitWhile(controller, {UpdateStatus::kChecking});
    EXPECT_EQ(controller.status().state, UpdateStatus::kFailed);
    EXPECT_TRUE(controller.status().check_failed);
    EXPECT_EQ(controller.failed_step(), UpdateController::kCheckStep);
  }
  {
    // log_ belongs to the fixture and is compared as a whole, so each block starts with an empty
    // one.
    log_.clear();
    UpdateConfig config = Config();
    config.current_version = "zero";
    UpdateController controller(std::move(config));
    // The local version is read while the controller is constructed, so it has failed before a
    // check is started.
    EXPECT_EQ(controller.status().state, UpdateStatus::kFailed);
    EXPECT_EQ(controller.status().message, "This build's version could not be read.");
    EXPECT_FALSE(controller.status().can_retry);
    controller.StartCheck(true);
    // StartCheck changes nothing here: with no version to compare against, the controller stays
    // failed and logs nothing more.
    EXPECT_EQ(controller.status().state, UpdateStatus::kFailed);
    EXPECT_EQ(log_, std::vector<std::string>{"Update check disabled: invalid local version"});
  }
  {
    log_.clear();
    UpdateConfig config = Config();
    config.release_api_url.clear();
    UpdateController controller(std::move(config));
    controller.StartCheck(false);
    // With no feed address the check ends quietly in the idle state, without a failure.
    EXPECT_EQ(controller.status().state, UpdateStatus::kIdle);
    EXPECT_EQ(log_, std::vector<std::string>{"Update check disabled: no release feed"});
  }
  // One request for the automatic check and one for the player's. The second StartCheck during a
  // running check and the two disabled controllers sent none.
  EXPECT_TRUE(server_.Requests().size() == 2u);
}

// The task's worker cannot be created: the controller says which step could
// not start, and the next try works.
TEST_F(UpdateControllerIntegrationTest, ACheckOrDownloadThatCannotStartSaysWhich) {
  ServeRelease("sha256:" + digest_, false);
  UpdateController controller(Config());
  // Runs one start while the probe answers false, so the task gets no thread. The previous probe
  // is put back at once, which lets later starts work normally.
  const auto without_thread = [](const std::function<void()>& start) {
    const qvx::ThreadStartProbe previous = qvx::SetTaskThreadStartProbe([] { return false; });
    start();
    qvx::SetTaskThreadStartProbe(previous);
  };
  // Started automatically: only the log says so.
  without_thread([&] { controller.StartCheck(false); });
  // Even a failure to start shows in the status only after a poll.
  controller.Poll();
  EXPECT_EQ(controller.status().state, UpdateStatus::kIdle);
  EXPECT_EQ(log_, std::vector<std::string>{"Update check failed: The update check could not start."});
  // Started by the player: the banner shows it, with RETRY.
  without_thread([&] { controller.StartCheck(true); });
  controller.Poll();
  EXPECT_EQ(controller.status().state, UpdateStatus::kFailed);
  EXPECT_EQ(controller.status().message, "The update check could not start.");
  EXPECT_TRUE(controller.status().check_failed);
  EXPECT_TRUE(controller.status().can_retry);
  // The failure ends the player's check and clears this flag; check_failed now tells the banner
  // which title to use.
  EXPECT_FALSE(controller.status().user_started);
  EXPECT_EQ(controller.failed_step(), UpdateController::kCheckStep);

  controller.StartCheck(false);
  WaitWhile(controller, {UpdateStatus::kChecking});
  // Neither failed start left anything behind that blocks the next check.
  ASSERT_EQ(controller.status().state, UpdateStatus::kAvailable) << controller.status().message;
  without_thread([&] { controller.StartDownload(); });
  controller.Poll();
  EXPECT_EQ(controller.status().state, UpdateStatus::kFailed);
  EXPECT_EQ(controller.status().message, "The update download could not start.");
  EXPECT_EQ(controller.failed_step(), UpdateController::kDownloadStep);
  EXPECT_TRUE(controller.status().can_retry);
  // The download never ran, so no workspace may remain from the attempt.
  EXPECT_TRUE(Workspaces(temp_ / "tmp").empty());
  EXPECT_EQ(log_.back(), "Update error: The update download could not start.");

  // The failed step was the download, so the release found earlier is used again without another
  // check.
  controller.Retry();  // RETRY runs the download again
  WaitWhile(controller, {UpdateStatus::kDownloading, UpdateStatus::kVerifying});
  EXPECT_EQ(controller.status().state, UpdateStatus::kReady) << controller.status().message;
}

TEST_F(UpdateControllerIntegrationTest, InstallWritesTheJobAndStartsTheCopiedHelper) {
  ServeRelease("sha256:" + digest_, false);
  // Replaces the idle script by one that notes its working folder and first two arguments. It
  // writes to a temporary name and renames it, so started.txt is complete as soon as it can be
  // seen.
  tbx::test::WriteFileBytes(install_ / "qvx-updater",
                            "#!/bin/sh\n{ pwd; echo \"$1\"; echo \"$2\"; } > \"$PWD/started.tmp\"; "
                            "mv \"$PWD/started.tmp\" \"$PWD/started.txt\"\n");
  UpdateController controller(Config());
  CheckAndDownload(controller);
  ASSERT_EQ(controller.status().state, UpdateStatus::kReady);
  const fs::path workspace = controller.workspace();
  ASSERT_TRUE(controller.InstallAndRestart());
  EXPECT_EQ(log_.back(), "Update helper started");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The helper runs as a process of its own, so its output is waited for, at most 10 seconds.
  while (!fs::exists(workspace / "started.txt") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The helper is started inside the workspace and told where its job is by --job and the full
  // path of job.txt.
  EXPECT_EQ(tbx::test::ReadFileBytes(workspace / "started.txt"),
            workspace.string() + "\n--job\n" + (workspace / "job.txt").string() + "\n");
  UpdateJob job;
  std::string error;
  // Read back through the same reader interface, so the file has to be well formed as well as
  // present.
  ASSERT_TRUE(ReadUpdateJob(workspace / "job.txt", job, error)) << error;
  // The job names this process as the parent, because it is the program being updated that starts
  // the helper.
  EXPECT_EQ(job.parent_pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(job.install_dir, install_);
  // Points at the release's top folder and not at staging itself, so that the manifest's relative
  // paths fit both here and below install_dir.
  EXPECT_EQ(job.staging_dir, workspace / "staging/TumboRacers");
  EXPECT_EQ(job.backup_dir, workspace / "backup");
  EXPECT_EQ(job.manifest, workspace / "manifest.txt");
  EXPECT_EQ(job.log_file, workspace / "qvx-updater.log");
  EXPECT_EQ(job.arguments, std::vector<std::string>{"--tbx_launcher=true"});
  // The workspace now belongs to the helper: it outlives the controller.
}

TEST_F(UpdateControllerIntegrationTest, HelperWithoutExecuteBitsFailsTheInstallStep) {
  ServeRelease("sha256:" + digest_, false);
  // With no execute bit set for anyone, Linux refuses to run the file even for root, so the test
  // does not depend on who runs it.
  fs::permissions(install_ / "qvx-updater", fs::perms::owner_read | fs::perms::owner_write);
  {
    UpdateController controller(Config());
    CheckAndDownload(controller);
    ASSERT_EQ(controller.status().state, UpdateStatus::kReady);
    EXPECT_FALSE(controller.InstallAndRestart());
    EXPECT_EQ(controller.status().state, UpdateStatus::kFailed);
    // 13 is EACCES, the system's permission error.
    EXPECT_EQ(controller.status().message, "Could not start the program (13).");
    EXPECT_EQ(controller.failed_step(), UpdateController::kInstallStep);
    // Mending the installed helper is enough for the retry to succeed, so the install step goes
    // back to that file and does not reuse what the failed attempt had.
    fs::permissions(install_ / "qvx-updater", fs::perms::owner_all);
    EXPECT_TRUE(controller.Retry());  // the install step again, with the same staged release
  }
}

TEST_F(UpdateControllerIntegrationTest, MissingHelperRefusesTheDownload) {
  ServeRelease("sha256:" + digest_, false);
  UpdateConfig config = Config();
  config.helper_available = false;
  config.helper_missing_text = "The update helper is missing from this installation.";
  UpdateController controller(std::move(config));
  controller.StartCheck(false);
  WaitWhile(controller, {UpdateStatus::kChecking});
  // The missing helper does not hinder the check, only the download, which is refused before a
  // workspace is made.
  controller.StartDownload();
  EXPECT_EQ(controller.status().state, UpdateStatus::kFailed);
  EXPECT_EQ(controller.status().message, "The update helper is missing from this installation.");
  // The refused download does not count as a failed download step; the step reported is still the
  // check.
  EXPECT_EQ(controller.failed_step(), UpdateController::kCheckStep);
  EXPECT_TRUE(Workspaces(temp_ / "tmp").empty());
}

TEST_F(UpdateControllerIntegrationTest, WorkspaceInsideTheInstallationIsRefused) {
  ServeRelease("sha256:" + digest_, false);
  UpdateConfig config = Config();
  // Workspaces are made in this same temporary folder, so any new one would lie inside the
  // installation.
  config.install_dir = temp_ / "tmp";
  // A helper file is present, so that the refusal can only come from the workspace's place.
  tbx::test::WriteFileBytes(temp_ / "tmp/qvx-updater", "x");
  UpdateController controller(std::move(config));
  CheckAndDownload(controller);
  EXPECT_EQ(controller.status().message, "The update workspace cannot be inside the installation.");
  EXPECT_TRUE(Workspaces(temp_ / "tmp").empty());
}

// Builds one folder entry for each rule of the sweep, gives them ages around the limit and checks
// which are left. Only the old ones with the right prefix, owner and kind, and without a journal,
// may go.
TEST(UpdateControllerSweepTest, OnlyThisUsersOldWorkspaceFoldersGo) {
  tbx::test::TempFolder temp;
  // Sets access and modification time the given number of hours back. lutimes changes a symbolic
  // link itself and not its target, which the link case needs.
  const auto age = [&](const fs::path& path, int hours) {
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= hours * 3600;
    times[1] = times[0];
    lutimes(path.c_str(), times);
  };
  for (const char* name : {"qvx-update-1-1-old", "qvx-update-1-2-young", "qvx-update-x", "other-old"}) {
    fs::create_directories(temp / name / "inside");
  }
  fs::create_directories(temp / "target");
  tbx::test::WriteFileBytes(temp / "target/keep.txt", "keep");
  // The link has a matching name and is old enough, so only its being a link can save it and the
  // folder it leads to.
  fs::create_directory_symlink(temp / "target", temp / "qvx-update-1-3-link");
  tbx::test::WriteFileBytes(temp / "qvx-update-1-4-file", "x");
  // An install not yet undone keeps its backups for the next start.
  fs::create_directories(temp / "qvx-update-1-6-journal/backup");
  tbx::test::WriteFileBytes(temp / "qvx-update-1-6-journal/journal.txt", "format=1\n");
  // Ages are set after all contents are in place, since creating something in a folder renews its
  // modification time. 25 and 23 hours lie on either side of the limit.
  age(temp / "qvx-update-1-1-old", 25);
  age(temp / "qvx-update-1-2-young", 23);
  age(temp / "qvx-update-x", 25);
  age(temp / "other-old", 25);
  age(temp / "qvx-update-1-3-link", 25);
  age(temp / "qvx-update-1-4-file", 25);
  age(temp / "qvx-update-1-6-journal", 25);
  bool other_user = false;
  // Only root can give a folder to another user, so without those rights this case is left out. If
  // chown fails, the folder is still ours and nothing is expected of it.
  if (geteuid() == 0) {
    fs::create_directories(temp / "qvx-update-1-5-theirs");
    age(temp / "qvx-update-1-5-theirs", 25);
    other_user = chown((temp / "qvx-update-1-5-theirs").c_str(), 65534, 65534) == 0;
  }
  RemoveStaleWorkspaces(temp.path());
  EXPECT_FALSE(fs::exists(temp / "qvx-update-1-1-old"));
  EXPECT_TRUE(fs::exists(temp / "qvx-update-1-2-young"));
  // The prefix is enough for a match; the numbers in the other names are not required.
  EXPECT_FALSE(fs::exists(temp / "qvx-update-x"));
  EXPECT_TRUE(fs::exists(temp / "other-old"));
  // The link stays and, on the next line, so does the file behind it: the sweep neither removes
  // the link nor follows it.
  EXPECT_TRUE(fs::is_symlink(temp / "qvx-update-1-3-link"));
  EXPECT_TRUE(fs::exists(temp / "target/keep.txt"));
  // A plain file with a matching name is left alone, since only folders count as workspaces.
  EXPECT_TRUE(fs::exists(temp / "qvx-update-1-4-file"));
  EXPECT_TRUE(fs::exists(temp / "qvx-update-1-6-journal/backup"));
  if (other_user) {
    EXPECT_TRUE(fs::exists(temp / "qvx-update-1-5-theirs"));
  }
}

}  // namespace

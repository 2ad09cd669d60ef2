/*
 * Takes an update from the check to the launch of the install helper. StartCheck and StartDownload
 * hand work to one background task, and Poll, which must be called repeatedly, turns its progress
 * and result into status_. The workers get copies of the configuration and shared result objects
 * instead of access to status_. Each download has its own temporary workspace, which
 * ClearWorkspace removes on failure and InstallAndRestart hands to the helper on success.
 * failed_step_ remembers where a failure happened so that Retry can resume there. Before any of
 * this, the constructor undoes interrupted installations and deletes old workspaces.
 */
#include "qvx/update/update_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "qvx/update/download_job.h"
#include "qvx/update/install_journal.h"
#include "qvx/update/path_rules.h"
#include "qvx/update/update_job.h"

namespace qvx::update {

namespace fs = std::filesystem;

namespace {

constexpr auto kStaleAge = std::chrono::hours(24);

// The extension the package file keeps: at most 12 characters of dots, ASCII
// letters and digits, else ".bin".
std::string PackageExtension(const std::string& name) {
  // Only the part from the last dot counts: "app.tar.gz" gives ".gz" and "app.AppImage" gives
  // ".AppImage".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return ".bin";
  const std::string extension = name.substr(dot);
  if (extension.size() > 12) return ".bin";
  for (char c : extension) {
    const bool ok = c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return ".bin";
  }
  return extension;
}

bool TempFolder(fs::path& folder) {
  std::error_code ec;
  folder = fs::temp_directory_path(ec);
  return !ec && !folder.empty();
}

// A workspace folder with its modification time in whole seconds, which RemoveStaleWorkspaces uses
// as its age.
struct OwnWorkspace {
  fs::path path;
  std::chrono::system_clock::time_point written;
};

// This user's workspace folders in the temporary folder. lstat: a link is
// never followed, and a shared temporary folder holds other users'
// workspaces, which are theirs to handle.
std::vector<OwnWorkspace> OwnWorkspaces(const fs::path& temp_folder) {
  const std::string prefix = kWorkspacePrefix;
  std::vector<OwnWorkspace> found;
  std::error_code ec;
  fs::directory_iterator it(temp_folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // The prefix is the one StartDownload puts in front of new workspace names; if the two
    // differed, old workspaces would no longer be found.
    if (name.size() < 11 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    found.push_back({it->path(), std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec)});
  }
  return found;
}

// An update helper that ended part-way left its journal unlocked: the
// installation gets its previous files back before anything else runs. The
// newest journal first, as a later install would have backed up the earlier
// one's files.
void UndoInterruptedInstalls(const fs::path& temp_folder, const fs::path& install_dir,
                             const std::function<void(const std::string&)>& log) {
  if (install_dir.empty()) return;
  std::vector<std::pair<fs::path, std::int64_t>> journals;
  for (const OwnWorkspace& workspace : OwnWorkspaces(temp_folder)) {
    const fs::path journal = workspace.path / kInstallJournalName;
    struct stat info {};
    if (::lstat(journal.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Seconds and nanoseconds are joined into one number so that journals written within the same
    // second still sort correctly: 5 s and 7 ns become 5000000007.
    journals.push_back({journal, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec});
  }
  std::sort(journals.begin(), journals.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [journal, written] : journals) UndoInterruptedInstall(journal, install_dir, log);
}

}  // namespace

// Uses the error_code overload so that a failed removal does not throw out of the destructor.
ScopedFolder::~ScopedFolder() {
  if (armed_ && !path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

void ScopedFolder::Arm(fs::path path) {
  path_ = std::move(path);
  armed_ = true;
}

// Only forgets the folder; nothing is deleted here. ClearWorkspace removes the files itself
// beforehand.
void ScopedFolder::Clear() {
  path_.clear();
  armed_ = false;
}

void RemoveStaleWorkspaces(const fs::path& temp_folder) {
  const auto now = std::chrono::system_clock::now();
  for (const OwnWorkspace& workspace : OwnWorkspaces(temp_folder)) {
    // A folder exactly 24 hours old is kept, and so is one dated in the future, since its age is
    // negative.
    if (now - workspace.written <= kStaleAge) continue;
    // A journal still there is an update not yet undone: its backups stay for the next start.
    struct stat journal {};
    if (::lstat((workspace.path / kInstallJournalName).c_str(), &journal) == 0) continue;
    std::error_code remove_error;
    fs::remove_all(workspace.path, remove_error);
  }
}

UpdateController::UpdateController(UpdateConfig config) : config_(std::move(config)) {
  fs::path temp;
  if (TempFolder(temp)) {
    // Runs before the cleanup so that journals are read while all workspaces are still on disk.
    UndoInterruptedInstalls(temp, config_.install_dir, [this](const std::string& line) { Log(line); });
    RemoveStaleWorkspaces(temp);
  }
  status_.current_version = config_.current_version;
  status_.helper_available = config_.helper_available;
  status_.helper_missing_text = config_.helper_missing_text;
  local_version_ = ParseSemanticVersion(config_.current_version);
  // Without a readable local version there is nothing to compare a release with; StartCheck tests
  // local_version_ and does nothing for the life of this object.
  if (!local_version_) {
    status_.state = UpdateStatus::kFailed;
    status_.message = "This build's version could not be read.";
    Log("Update check disabled: invalid local version");
  }
}

UpdateController::~UpdateController() {
  // The task joins its worker when it goes, before the workspace guard
  // removes a workspace that is still armed.
  task_.cancel.store(true);
}

void UpdateController::Log(const std::string& line) const {
  if (config_.log) config_.log(line);
}

void UpdateController::StartCheck(bool user_started) {
  if (!local_version_ || running_job_ != Job::kNone) return;
  // Calls in any other state, such as up to date, available or ready, are ignored and leave
  // status_ untouched.
  if (status_.state != UpdateStatus::kIdle && status_.state != UpdateStatus::kFailed) return;
  if (config_.release_api_url.empty() && !config_.test_release_json) {
    // A build without a release feed never checks.
    Log("Update check disabled: no release feed");
    return;
  }
  status_.state = UpdateStatus::kChecking;
  status_.user_started = user_started;
  status_.message.clear();
  status_.progress = -1.0f;
  status_.can_retry = false;
  status_.check_failed = false;
  failed_step_ = kCheckStep;
  // The worker fills this object and FinishCheck reads it after the task has ended. Shared
  // ownership keeps it alive for the worker even if the controller lets go of its pointer.
  check_outcome_ = std::make_shared<CheckOutcome>();
  running_job_ = Job::kCheck;
  const bool started = task_.Start("Checking for updates...",
                                   [config = config_, version = *local_version_, outcome = check_outcome_](Task& task) {
                                     return RunReleaseCheck(task, config, version, outcome);
                                   });
  // No worker exists to end the job, so it is reset here; otherwise Poll would wait on a job that
  // never ran and later starts would be refused.
  if (!started) {
    running_job_ = Job::kNone;
    status_.user_started = false;
    FailCheck("The update check could not start.", user_started);
  }
}

void UpdateController::Poll() {
  if (running_job_ == Job::kNone) return;
  if (task_.state.load() == Task::kRunning) {
    if (running_job_ == Job::kCheck) {
      status_.state = UpdateStatus::kChecking;
    } else {
      // The download job covers both phases; the worker sets verifying_ to announce the change
      // from one to the other.
      status_.state = verifying_.load() ? UpdateStatus::kVerifying : UpdateStatus::kDownloading;
    }
    status_.progress = task_.Progress();
    return;
  }
  // The job is cleared before its result is handled, so each result is processed once and a new
  // job can start afterwards.
  const Job job = running_job_;
  running_job_ = Job::kNone;
  std::string result;
  const int final_state = task_.TakeResult(&result);
  if (job == Job::kCheck) {
    FinishCheck(final_state, result);
  } else {
    FinishDownload(final_state, result);
  }
}

void UpdateController::FinishCheck(int final_state, const std::string& result) {
  // Read before it is cleared, because FailCheck needs it to choose between showing the failure
  // and only logging it.
  const bool user_started = status_.user_started;
  status_.user_started = false;
  std::shared_ptr<CheckOutcome> outcome = std::move(check_outcome_);
  if (final_state != Task::kDone || !outcome) {
    FailCheck(result.empty() ? "The update check failed." : result, user_started);
    return;
  }
  if (!outcome->release) {
    FailCheck("The update check failed.", user_started);
    return;
  }
  release_ = outcome->release;
  // Dropping both assets makes StartDownload return early, even though release_ stays set.
  if (outcome->ignored || outcome->not_newer || !outcome->available) {
    package_asset_.reset();
    checksum_asset_.reset();
    status_.state = UpdateStatus::kUpToDate;
    status_.progress = -1.0f;
    status_.message.clear();
    status_.can_retry = false;
    Log("No update available");
    return;
  }
  package_asset_ = outcome->package;
  checksum_asset_ = outcome->checksum;
  status_.state = UpdateStatus::kAvailable;
  status_.latest_version = FormatSemanticVersion(release_->version);
  // An address that does not pass the host check is replaced by an empty one, and the banner then
  // draws no link.
  status_.notes_url =
      IsAllowedHttpsAddress(release_->notes_url, config_.allowed_hosts) ? release_->notes_url : std::string();
  status_.progress = -1.0f;
  status_.message.clear();
  status_.can_retry = false;
  Log("Update available: " + status_.latest_version + " (current " + status_.current_version + ")");
}

// A failed background check returns quietly to idle and leaves only a log line, so a later
// StartCheck is accepted. A check the user asked for becomes a visible failure with a retry.
void UpdateController::FailCheck(const std::string& message, bool user_started) {
  if (user_started) {
    Fail(message, kCheckStep, true);
    return;
  }
  status_.state = UpdateStatus::kIdle;
  Log("Update check failed: " + message);
}

// The step decides what Retry runs again, while check_failure only selects the title and text of
// the card. The workspace is not touched, so callers that must discard it call ClearWorkspace
// first.
void UpdateController::Fail(const std::string& message, std::int32_t step, bool check_failure) {
  status_.state = UpdateStatus::kFailed;
  status_.user_started = false;
  status_.message = message;
  status_.progress = -1.0f;
  status_.can_retry = true;
  status_.check_failed = check_failure;
  failed_step_ = step;
  Log("Update error: " + message);
}

void UpdateController::StartDownload() {
  if (running_job_ != Job::kNone || !release_ || !package_asset_) return;
  if (!config_.helper_available) {
    Fail(config_.helper_missing_text.empty() ? "Automatic installation is not available in this build."
                                             : config_.helper_missing_text,
         kCheckStep, false);
    return;
  }
  // Removes what an earlier download left, so at most one workspace is tracked at a time.
  ClearWorkspace();
  fs::path temp;
  if (!TempFolder(temp)) {
    Fail("Cannot find a temporary folder for the update.", kDownloadStep, false);
    return;
  }
  // An exclusive, owner-only create: a folder planted under this name in a
  // shared temporary folder is never taken over.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string pattern =
      (temp / (std::string(kWorkspacePrefix) + std::to_string(::getpid()) + "-" + std::to_string(now) + "-XXXXXX"))
          .native();
  // mkdtemp replaces the six X characters inside pattern itself, so the string must be writable
  // and candidate can only be taken from it after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    Fail(
        errno == EEXIST ? "Cannot find a free temporary folder for the update." : "Cannot create the update workspace.",
        kDownloadStep, false);
    return;
  }
  const fs::path candidate = pattern;
  std::error_code ec;
  // Tested in both directions, so neither tree may contain the other. The new folder is still
  // empty, so removing it deletes nothing else.
  if (IsPathWithin(candidate, config_.install_dir) || IsPathWithin(config_.install_dir, candidate)) {
    fs::remove_all(candidate, ec);
    Fail("The update workspace cannot be inside the installation.", kDownloadStep, false);
    return;
  }
  if (::mkdir((candidate / "staging").c_str(), 0700) != 0 || ::mkdir((candidate / "backup").c_str(), 0700) != 0) {
    // workspace_ is not set yet, so ClearWorkspace would not find this folder and it has to be
    // removed directly.
    fs::remove_all(candidate, ec);
    Fail("Cannot create the update workspace.", kDownloadStep, false);
    return;
  }
  workspace_ = candidate;
  workspace_guard_.Arm(candidate);
  // The asset name contributes only its extension; "app-2.0.zip" is stored as "update.zip".
  package_file_ = candidate / ("update" + PackageExtension(package_asset_->name));
  staging_dir_ = candidate / "staging";
  backup_dir_ = candidate / "backup";
  manifest_file_ = candidate / "manifest.txt";
  staged_root_ = std::make_shared<fs::path>();

  // Reset before the worker starts, or a second download would be shown as verifying from its
  // first moment.
  verifying_.store(0);
  status_.state = UpdateStatus::kDownloading;
  status_.progress = 0.0f;
  status_.message.clear();
  status_.can_retry = false;
  running_job_ = Job::kDownload;
  DownloadJobInput input;
  input.config = config_;
  input.package = *package_asset_;
  input.checksum = checksum_asset_;
  input.package_file = package_file_;
  input.staging_dir = staging_dir_;
  input.manifest_file = manifest_file_;
  input.staged_root = staged_root_;
  // A plain pointer into this object, unlike the other inputs, so the worker must have ended
  // before verifying_ is destroyed.
  input.verifying = &verifying_;
  const bool started = task_.Start("Downloading update...",
                                   [input = std::move(input)](Task& task) { return RunDownloadJob(task, input); });
  if (!started) {
    running_job_ = Job::kNone;
    ClearWorkspace();
    Fail("The update download could not start.", kDownloadStep, false);
  }
}

void UpdateController::FinishDownload(int final_state, const std::string& result) {
  status_.user_started = false;
  // An empty result means success; any text is the error message, even if the task itself ran to
  // its end.
  if (final_state != Task::kDone || !result.empty()) {
    ClearWorkspace();
    Fail(result.empty() ? "The update download failed." : result, kDownloadStep, false);
    return;
  }
  // The worker stores the folder to install from in staged_root_. When it is set, it replaces the
  // plain staging folder, and InstallAndRestart passes it to the helper.
  if (config_.linux_without_appimage == 0 && staged_root_ && !staged_root_->empty()) staging_dir_ = *staged_root_;
  status_.state = UpdateStatus::kReady;
  status_.progress = 1.0f;
  status_.message.clear();
  status_.can_retry = false;
  Log("Update downloaded and verified: " + status_.latest_version);
}

void UpdateController::ClearWorkspace() {
  // After the launch, the helper's program file, its job file and the staged files lie in this
  // workspace, so it must not be removed any more.
  if (helper_started_) return;
  if (!workspace_.empty()) {
    std::error_code ec;
    fs::remove_all(workspace_, ec);
  }
  workspace_.clear();
  package_file_.clear();
  staging_dir_.clear();
  backup_dir_.clear();
  manifest_file_.clear();
  staged_root_.reset();
  workspace_guard_.Clear();
}

bool UpdateController::InstallAndRestart() {
  const bool ready = status_.state == UpdateStatus::kReady;
  // A failed installation keeps its workspace and can be tried again without a new download;
  // failures of other steps are turned away here.
  const bool install_failed = status_.state == UpdateStatus::kFailed && failed_step_ == kInstallStep;
  if (!ready && !install_failed) return false;
  if (!config_.helper_available) {
    status_.state = UpdateStatus::kFailed;
    status_.message = config_.helper_missing_text.empty() ? "Automatic installation is not available in this build."
                                                          : config_.helper_missing_text;
    // The fields are set directly because Fail would offer a retry, and trying again cannot supply
    // a missing helper.
    status_.can_retry = false;
    return false;
  }
  if (config_.linux_without_appimage != 0) {
    Fail("Automatic updates are only available in the Linux AppImage build.", kInstallStep, false);
    return false;
  }
  const fs::path helper = workspace_ / kUpdateHelperName;
  std::error_code ec;
  // The helper is started from a copy in the workspace, so the running program is not the file in
  // the installation folder. Overwriting is allowed because a repeated attempt finds the copy of
  // the previous one.
  if (workspace_.empty() || !IsPlainFile(config_.install_dir / kUpdateHelperName) ||
      !fs::copy_file(config_.install_dir / kUpdateHelperName, helper, fs::copy_options::overwrite_existing, ec) || ec) {
    Fail("The update helper is missing from this installation.", kInstallStep, false);
    return false;
  }
  UpdateJob job;
  job.parent_pid = static_cast<std::uint32_t>(::getpid());
  job.install_dir = config_.install_dir;
  job.staging_dir = staging_dir_;
  job.backup_dir = backup_dir_;
  job.manifest = manifest_file_;
  job.restart_program = config_.restart_program;
  job.arguments = config_.restart_args;
  job.log_file = workspace_ / "qvx-updater.log";
  const fs::path job_file = workspace_ / "job.txt";
  workspace_guard_.Disarm();
  std::string error;
  // The job file must be complete before the launch, as its path is the helper's input.
  if (!WriteUpdateJob(job_file, job, error)) {
    Fail(error, kInstallStep, false);
    return false;
  }
  if (!LaunchProgram(helper, job_file, error)) {
    Fail(error, kInstallStep, false);
    return false;
  }
  helper_started_ = true;
  Log("Update helper started");
  return true;
}

bool UpdateController::Retry() {
  if (status_.state != UpdateStatus::kFailed) return false;
  // True means the helper was launched. A restarted check or download returns false as well, and
  // its outcome appears in status_ through Poll.
  switch (failed_step_) {
    case kInstallStep:
      return InstallAndRestart();
    case kDownloadStep:
      StartDownload();
      return false;
    default:
      StartCheck(true);
      return false;
  }
}

}  // namespace qvx::update

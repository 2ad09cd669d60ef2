#pragma once

// The updater as the launcher drives it, on the UI thread: one check for a
// newer release, its download, verification and staging on a background task,
// and the hand-over to the update helper. What the player sees is one status
// record, drawn every frame by the update banner.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qvx/task.h"
#include "qvx/update/release_check.h"
#include "qvx/update/semantic_version.h"
#include "qvx/update/update_config.h"

namespace qvx::update {

struct UpdateStatus {
  enum : std::int32_t {
    kIdle = 0,
    kChecking = 1,
    kUpToDate = 2,
    kAvailable = 3,
    kDownloading = 4,
    kVerifying = 5,
    kReady = 6,
    kFailed = 7,
  };
  std::int32_t state = kIdle;
  std::string current_version;
  std::string latest_version;
  std::string notes_url;
  std::string message;  // the failure sentence of state 7
  std::string helper_missing_text;
  float progress = -1.0f;
  bool helper_available = false;
  bool can_retry = false;
  bool check_failed = false;  // the failure was a check the player started
  bool user_started = false;  // the running check was started by the player
};

// A folder removed with everything in it when this is destroyed while armed.
class ScopedFolder {
 public:
  ScopedFolder() = default;
  ~ScopedFolder();
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;
  void Arm(std::filesystem::path path);
  void Disarm() { armed_ = false; }
  void Clear();

 private:
  std::filesystem::path path_;
  bool armed_ = false;
};

// Workspaces are "<temp>/qvx-update-<pid>-<ms>-XXXXXX"; older ones than this go.
inline constexpr const char* kWorkspacePrefix = "qvx-update-";
// The helper's file name in the installation and in the workspace.
inline constexpr const char* kUpdateHelperName = "qvx-updater";

// Removes this user's workspaces last written more than 24 hours ago, except
// one that still holds an install journal; never follows a link, never
// touches another user's folder.
void RemoveStaleWorkspaces(const std::filesystem::path& temp_folder);

class UpdateController {
 public:
  enum Step : std::int32_t { kCheckStep = 0, kDownloadStep = 1, kInstallStep = 2 };

  explicit UpdateController(UpdateConfig config);
  ~UpdateController();
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  void StartCheck(bool user_started);
  void StartDownload();
  // True only when the update helper was started.
  bool Retry();
  bool InstallAndRestart();
  void Poll();

  const UpdateStatus& status() const { return status_; }
  std::int32_t failed_step() const { return failed_step_; }
  Task& task() { return task_; }
  const std::filesystem::path& workspace() const { return workspace_; }

 private:
  // The background job the task runs for the controller.
  enum class Job { kNone, kCheck, kDownload };

  void FinishCheck(int final_state, const std::string& result);
  void FinishDownload(int final_state, const std::string& result);
  void FailCheck(const std::string& message, bool user_started);
  void Fail(const std::string& message, std::int32_t step, bool check_failure);
  void ClearWorkspace();
  void Log(const std::string& line) const;

  UpdateConfig config_;
  std::optional<SemanticVersion> local_version_;
  UpdateStatus status_;
  ScopedFolder workspace_guard_;
  // Before the task: its worker writes here until the task has joined it.
  std::atomic<std::int32_t> verifying_{0};
  Task task_;
  Job running_job_ = Job::kNone;
  std::int32_t failed_step_ = kCheckStep;
  std::shared_ptr<CheckOutcome> check_outcome_;
  std::optional<ReleaseInfo> release_;
  std::optional<ReleaseAsset> package_asset_;
  std::optional<ReleaseAsset> checksum_asset_;
  std::filesystem::path workspace_;
  std::filesystem::path package_file_;
  std::filesystem::path staging_dir_;
  std::filesystem::path backup_dir_;
  std::filesystem::path manifest_file_;
  std::shared_ptr<std::filesystem::path> staged_root_;
  bool helper_started_ = false;
};

}  // namespace qvx::update

// The program's updater as the launcher drives it: one check for a newer
// release, its download, and the hand-over to the update helper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "qvx/launcher_frame.h"
#include "qvx/task.h"

namespace qvx::update {

struct UpdateConfig {
  std::filesystem::path program_folder;
};

struct UpdateStatus {
  int32_t state = 0;        // 7 failed
  int32_t failed_step = 0;  // 2 install
};

class UpdateController {
 public:
  explicit UpdateController(UpdateConfig config);
  ~UpdateController();
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  void StartCheck(bool user_started);
  void Poll();
  void StartDownload();
  bool Retry();
  bool InstallAndRestart();
  const UpdateStatus& status() const { return status_; }
  Task& task() { return task_; }

 private:
  UpdateConfig config_;
  UpdateStatus status_;
  Task task_;
};

// 0 nothing, 1 update now, 2 retry, 3 restart to update.
int DrawUpdateBanner(const UpdateStatus& status, const ColorPalette& palette, const LauncherFonts& fonts);

}  // namespace qvx::update

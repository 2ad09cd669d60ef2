// The updater until it exists: no newer release is ever found, nothing runs,
// and the banner stays hidden.
#include "qvx/update/update_controller.h"

#include <utility>

namespace qvx::update {

UpdateController::UpdateController(UpdateConfig config) : config_(std::move(config)) {}

UpdateController::~UpdateController() { task_.cancel.store(true); }

void UpdateController::StartCheck(bool user_started) { (void)user_started; }
void UpdateController::Poll() {}
void UpdateController::StartDownload() {}
bool UpdateController::Retry() { return false; }
bool UpdateController::InstallAndRestart() { return false; }

int DrawUpdateBanner(const UpdateStatus& status, const ColorPalette& palette, const LauncherFonts& fonts) {
  (void)status;
  (void)palette;
  (void)fonts;
  return 0;
}

}  // namespace qvx::update

#include "shell/hard_exit.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "pacing/debug_telemetry.h"
#include "pacing/frame_counter_overlay.h"
#include "pacing/frame_rate_setting.h"
#include "online/runtime/online_services.h"
#include "rex/logging.h"
#include "platform/session_log.h"
#include "platform/core_log.h"

namespace tbx {

void HardExit(const char* reason) {
  const rex::LogCategoryId core = CoreLogCategory();
  REX_LOG(core, info, "{}", reason != nullptr ? reason : "");
  if (online::NotifyWindowClose()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  LogTelemetrySummary();
  FlushLogs();
  std::_Exit(0);
}

}  // namespace tbx

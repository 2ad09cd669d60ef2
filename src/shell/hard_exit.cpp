/*
 * Holds the application's exit steps in one atomic pointer and runs them on the way out through
 * std::_Exit.
 */
#include "shell/hard_exit.h"

#include <atomic>
#include <cstdlib>

#include "platform/core_log.h"
#include "platform/session_log.h"
#include "rex/logging.h"

namespace tbx {

namespace {

constinit std::atomic<HardExitSteps> g_steps{nullptr};

}  // namespace

void SetHardExitSteps(HardExitSteps steps) { g_steps.store(steps); }

void HardExit(const char* reason) {
  const rex::LogCategoryId core = CoreLogCategory();
  REX_LOG(core, info, "{}", reason != nullptr ? reason : "");
  if (const HardExitSteps steps = g_steps.load()) steps();
  // Comes after the steps so that lines they log are written too.
  FlushLogs();
  std::_Exit(0);
}

}  // namespace tbx

// Feeds arbitrary bytes to the update helper's job-file reader: an accepted
// job writes back into a file that reads as the same job.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvx/update/update_job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qvx::update::UpdateJob job;
  std::string error;
  if (!qvx::update::ParseUpdateJob(text, job, error)) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  if (job.parent_pid == 0 || !job.install_dir.is_absolute()) __builtin_trap();
  qvx::update::UpdateJob again;
  if (!qvx::update::ParseUpdateJob(qvx::update::FormatUpdateJob(job), again, error)) __builtin_trap();
  if (again.parent_pid != job.parent_pid || again.install_dir != job.install_dir ||
      again.staging_dir != job.staging_dir || again.backup_dir != job.backup_dir || again.manifest != job.manifest ||
      again.restart_program != job.restart_program || again.log_file != job.log_file ||
      again.arguments != job.arguments) {
    __builtin_trap();
  }
  (void)qvx::update::QuoteWindowsArgument(text);
  return 0;
}

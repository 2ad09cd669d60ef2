/*
 * Builds the texts for the session log's opening and closing lines from build data, uname, cpuid
 * and a monotonic clock. The functions return strings and keep no state except the start time,
 * which CaptureStartTime resets and FormatDuration subtracts from the current time.
 */
#include "platform/startup_banner.h"

#include <cpuid.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace tbx {
namespace {

// The steady clock keeps the uptime correct when the system time is changed.
int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Set during static initialisation and again when logging starts; the uptime
// counts from the later of the two.
int64_t g_start_time_ns = MonotonicNanoseconds();

}  // namespace

std::string FormatPortTitle(const BuildDescription& d) { return d.product_name + " port " + d.program_version; }

std::string FormatBuildLine(const BuildDescription& d) {
  return "Build: " + d.build_configuration + " " + d.architecture + " | ReXGlue SDK " + d.sdk_version + " | " +
         d.renderer;
}

std::string FormatOsVersionText(const char* system, const char* release, const char* machine) {
  // A null or empty system name becomes "Linux"; a missing release or machine is left out with its
  // space.
  std::string text = (system != nullptr && system[0] != '\0') ? system : "Linux";
  if (release != nullptr && release[0] != '\0') text += std::string(" ") + release;
  if (machine != nullptr && machine[0] != '\0') text += std::string(" ") + machine;
  return text;
}

std::string WindowsVersionText() {
  utsname info{};
  if (uname(&info) != 0) return "Linux";
  return FormatOsVersionText("Linux", info.release, info.machine);
}

std::string BrandTextFromCpuidBytes(const char (&bytes)[48]) {
  // The text may fill all 48 bytes without a terminator, so the length is bounded.
  std::string text(bytes, strnlen(bytes, sizeof(bytes)));
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "unknown";
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string CpuBrandText() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The first call reports the highest extended function; the brand text needs all three up to
  // 0x80000004.
  if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000004u) return "unknown";
  char bytes[48] = {};
  for (unsigned int i = 0; i < 3; ++i) {
    unsigned int regs[4] = {};
    __get_cpuid(0x80000002u + i, &regs[0], &regs[1], &regs[2], &regs[3]);
    // The registers hold the text in the order eax, ebx, ecx, edx, 16 bytes per function.
    std::memcpy(bytes + 16 * i, regs, 16);
  }
  return BrandTextFromCpuidBytes(bytes);
}

std::string FormatElapsedNanoseconds(int64_t elapsed) {
  // 3725 seconds become 01:02:05.
  const long long hours = elapsed / 3600000000000LL;
  const long long minutes = (elapsed / 60000000000LL) % 60;
  const long long seconds = (elapsed / 1000000000LL) % 60;
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%02lld:%02lld:%02lld", hours, minutes, seconds);
  return buffer;
}

std::string FormatDuration() { return FormatElapsedNanoseconds(MonotonicNanoseconds() - g_start_time_ns); }

std::string FormatCleanExitMessage(const std::string& uptime) {
  return "Execution complete: clean exit, uptime " + uptime;
}

void CaptureStartTime() { g_start_time_ns = MonotonicNanoseconds(); }

}  // namespace tbx

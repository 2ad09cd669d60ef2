// Startup banner and system information: the two lines that open every
// session log, the OS and processor texts, the uptime text and the clean-exit
// line. They format; they do not log.
#pragma once

#include <cstdint>
#include <string>

namespace tbx {

struct BuildDescription {
  std::string product_name;
  std::string program_version;
  std::string build_configuration;
  std::string architecture;
  std::string sdk_version;
  std::string renderer;
};

// "Tumbo Racers port 0.1.0"
std::string FormatPortTitle(const BuildDescription& description);
// "Build: Release x86-64 | ReXGlue SDK 0.10.0 | OpenGL"
std::string FormatBuildLine(const BuildDescription& description);

// The operating-system text: "Linux <release> <machine>".
std::string WindowsVersionText();
std::string FormatOsVersionText(const char* system, const char* release, const char* machine);

// The processor brand from cpuid, trimmed; "unknown" when absent or blank.
std::string CpuBrandText();
// Brand text from the 48 bytes of the three cpuid brand functions.
std::string BrandTextFromCpuidBytes(const char (&bytes)[48]);

// Uptime since the start time as HH:MM:SS (hours not wrapped).
std::string FormatDuration();
std::string FormatElapsedNanoseconds(int64_t elapsed_ns);
// "Execution complete: clean exit, uptime " + uptime
std::string FormatCleanExitMessage(const std::string& uptime);

// Stores the current monotonic time as the start time.
void CaptureStartTime();

}  // namespace tbx

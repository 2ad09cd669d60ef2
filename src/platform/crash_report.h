// Crash reports: when the process dies of a fatal signal, a plain-text report
// is appended to the session log that is current at that moment.
//
// The report is built inside the signal handler, so everything on that path
// lives in static storage or on the (alternate) signal stack: no allocation,
// no stdio, one 16 KiB text buffer, async-signal-safe system calls only.
#pragma once

#include <cstdint>

namespace tbx {

struct GuestFunctionInfo {
  uint32_t guest_address;
  char name[32];
  bool found;
};

struct CrashModuleInfo {
  char name[64];
  uint64_t base;
  bool found;
};

// Texts of the last runtime state; a null pointer stands for an empty text.
struct CrashRuntimeState {
  const char* gpu;
  const char* selected_adapter;
  const char* display;
  const char* timing;
  const char* renderer;
  const char* language;
  const char* online;
};

inline constexpr uint32_t kCrashMaxParameters = 15;
inline constexpr uint32_t kCrashMaxFrames = 16;
inline constexpr uint64_t kCrashReportCapacity = 16384;

struct CrashFrame {
  uint64_t return_address;
  CrashModuleInfo module;
};

struct CrashSnapshot {
  uint32_t year, month, day, hour, minute, second, milliseconds;
  uint32_t signal_number;
  uint32_t exception_code;
  uint32_t exception_flags;
  uint64_t exception_address;
  uint32_t parameter_count;
  uint64_t parameters[kCrashMaxParameters];
  CrashModuleInfo faulting_module;
  uint32_t thread_id;
  uint32_t process_id;
  const char* product;
  const char* architecture;
  const char* version;
  const char* build_configuration;
  uint64_t uptime_ms;
  GuestFunctionInfo guest_function;
  bool context_present;
  uint64_t instruction_pointer;
  uint64_t stack_pointer;
  uint64_t frame_pointer;
  uint32_t frame_count;
  CrashFrame frames[kCrashMaxFrames];
  char sdk[32];
  char os[96];
  char cpu[96];
  char gpu[96];
  char selected_adapter[96];
  char display[128];
  char timing[128];
  char renderer[160];
  char language[16];
  char online[16];
  // A signal another process sent (kill, sigqueue): there is no fault
  // address or access kind, only the sender.
  bool sent_by_process;
  uint32_t sender_pid;
  uint32_t sender_uid;
};

// Guest-name callback: fills the record for a host code address.
using GuestNameCallback = void (*)(uint64_t host_address, GuestFunctionInfo* out);

// Turns crash reports on for the log at `log_path` (UTF-8); null or empty
// turns them off. The handlers are installed once; later calls replace the path.
void EnableCrashReports(const char* log_path);
void SetCrashVersion(const char* version);
void SetCrashBuildInfo(const char* sdk_version, const char* os, const char* cpu);
void SetCrashRuntimeState(const CrashRuntimeState& state);

// The recompiled image's guest function table: pairs of (u64 guest address,
// u64 host function address) ended by a pair of zeros; and the name callback.
void SetCrashGuestFunctionTable(const uint64_t* table, GuestNameCallback callback);
void GuestFunctionNameForAddress(uint64_t host_address, GuestFunctionInfo* out);

void LookupModuleForAddress(CrashModuleInfo* out, uint64_t address);

// Called by the handler before it writes the report, to put the log lines
// still held in memory into the file first. It must not wait on a lock.
using CrashFlushHook = void (*)();
void SetCrashFlushHook(CrashFlushHook hook);
// Builds the report text from the snapshot; returns its length.
uint64_t WriteCrashReport();

// The handler installed for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT.
void CrashSignalHandler(int signal_number, void* info, void* context);

// For tests: the snapshot the report is built from, and the report text.
CrashSnapshot& CrashSnapshotStorage();
const char* CrashReportText();

}  // namespace tbx

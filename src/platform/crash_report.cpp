/*
 * Turns a fatal signal into a readable report at the end of the log. Beforehand the setters copy
 * what is known into fixed buffers, and EnableCrashReports stores the path and installs the
 * handlers. At the crash CrashSignalHandler fills g_snapshot, calls the flush hook, lets
 * WriteCrashReport format the snapshot into g_report, appends that to the log and ends the process
 * by the signal's default action. Snapshot, report and settings are static and of fixed size, and
 * the text is built by small Put functions, because neither the heap nor stdio may be used inside
 * a signal handler.
 */
#include "platform/crash_report.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tbx {
namespace {

// Counts the NUL, so the longest path accepted has 1023 bytes.
constexpr size_t kPathCapacity = 1024;
// SIGABRT is among them because abort() raises it, and with it an uncaught C++ exception through
// std::terminate.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Settings written by the setters on the UI thread and read by the handler.
char g_log_path[kPathCapacity];
// 0 means not started yet; the report then shows an uptime of zero.
uint64_t g_start_tick_ms = 0;
// Seconds to add to UTC, for example 7200 for two hours ahead.
long g_utc_offset_seconds = 0;
std::atomic<int> g_handlers_installed{0};
// Set by the first fatal signal and never cleared, since the process does not outlive it.
std::atomic<int> g_reentered{0};
// Has a default because its line is printed regardless; the buffers below start empty, and an
// empty one drops its line from the report.
char g_version[32] = "unknown";
char g_sdk[32];
char g_os[96];
char g_cpu[96];
char g_gpu[96];
char g_selected_adapter[96];
char g_display[128];
char g_timing[128];
char g_renderer[160];
char g_language[16];
char g_online[16];
std::atomic<CrashFlushHook> g_flush_hook{nullptr};
// Pairs of guest address and host address, closed by a pair of zeros.
const uint64_t* g_guest_table = nullptr;
GuestNameCallback g_guest_callback = nullptr;

CrashSnapshot g_snapshot;
char g_report[kCrashReportCapacity];

// The handler runs on its own stack, so a stack overflow can still be reported.
alignas(16) unsigned char g_alt_stack[256 * 1024];

// Always leaves a terminated string, cut to fit: "abcdef" into 4 bytes becomes "abc", and null
// becomes empty. The capacity must be at least 1.
void CopyBounded(char* dst, size_t capacity, const char* src) {
  size_t i = 0;
  if (src != nullptr) {
    for (; i + 1 < capacity && src[i] != '\0'; ++i) dst[i] = src[i];
  }
  dst[i] = '\0';
}

// The monotonic clock is not moved by changes of the system time, so the difference of two
// readings is a true uptime.
uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian); avoids
// localtime_r, which is not safe inside a signal handler.
void CivilFromDays(int64_t z, uint32_t& year, uint32_t& month, uint32_t& day) {
  // Counts from 1 March of year 0, so that a leap day is the last day of its year. Day 0 becomes
  // 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of that year, month index
  // 10, which comes out as 1 January 1970.
  z += 719468;
  // An era is 400 years or 146097 days. Division truncates toward zero, so a negative count is
  // shifted first to round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  // Month index 0 is March; 10 and 11 are January and February, which belong to the next calendar
  // year, hence the 1 added to the year below.
  month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<uint32_t>(y + (month <= 2 ? 1 : 0));
}

void RecordLocalTime(CrashSnapshot& s) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t local = static_cast<int64_t>(ts.tv_sec) + g_utc_offset_seconds;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // The remainder takes the sign of the dividend: one second before the epoch gives -1, which
  // becomes 86399 on the day before, that is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilFromDays(days, s.year, s.month, s.day);
  s.hour = static_cast<uint32_t>(rem / 3600);
  s.minute = static_cast<uint32_t>((rem / 60) % 60);
  s.second = static_cast<uint32_t>(rem % 60);
  s.milliseconds = static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

struct ExceptionName {
  uint32_t code;
  const char* name;
};

// Only supplies the name in brackets; a code not listed is printed as a bare number.
constexpr ExceptionName kExceptionNames[] = {
    {0x40000015u, "STATUS_FATAL_APP_EXIT"},
    {0xC0000005u, "ACCESS_VIOLATION"},
    {0xC0000006u, "IN_PAGE_ERROR"},
    {0xC0000017u, "STATUS_NO_MEMORY"},
    {0xC000001Du, "ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "STATUS_NONCONTINUABLE_EXCEPTION"},
    {0xC0000094u, "INTEGER_DIVIDE_BY_ZERO"},
    {0xC0000095u, "INTEGER_OVERFLOW"},
    {0xC0000096u, "PRIVILEGED_INSTRUCTION"},
    {0xC00000FDu, "STATUS_STACK_OVERFLOW"},
    {0xC000013Au, "STATUS_CONTROL_C_EXIT"},
    {0xC0000374u, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409u, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xE06D7363u, "C++ EXCEPTION"},
};

// The exception code a fatal signal stands for, so that the report reads the
// same on every platform.
uint32_t ExceptionCodeForSignal(int signal_number, int si_code) {
  switch (signal_number) {
    case SIGSEGV:
      return 0xC0000005u;
    case SIGBUS:
      return 0xC0000006u;
    case SIGILL:
      return 0xC000001Du;
    case SIGFPE:
      // Integer overflow is told apart by si_code; every other cause of this signal gets the
      // divide-by-zero code.
      return si_code == FPE_INTOVF ? 0xC0000095u : 0xC0000094u;
    case SIGABRT:
      return 0x40000015u;
    default:
      return 0;
  }
}

// Report writer: appends through a cursor, keeping one byte for the NUL.
struct Cursor {
  char* text;
  uint64_t capacity;
  uint64_t length;
};

void PutChar(Cursor& c, char ch) {
  // A full buffer drops further characters silently, so a long report is cut and never overruns.
  // With a capacity of 8, 7 characters fit and the last byte stays free.
  if (c.length + 1 < c.capacity) c.text[c.length++] = ch;
}

void PutText(Cursor& c, const char* s) {
  if (s == nullptr) return;
  while (*s != '\0') PutChar(c, *s++);
}

// Digits are produced from the lowest up and written out in reverse; 7 with three digits gives
// "007", and 0 still prints one digit. A 64-bit value needs at most 20 digits, and min_digits must
// not exceed the 24 of the buffer.
void PutDecimal(Cursor& c, uint64_t value, int min_digits = 1) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < min_digits) digits[n++] = '0';
  while (n > 0) PutChar(c, digits[--n]);
}

// Prints exactly `digits` places from the highest down: 0x1A with 4 gives 0x001A. Higher bits of a
// value too wide for them are left out.
void PutHex(Cursor& c, uint64_t value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  PutText(c, "0x");
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) PutChar(c, kHex[(value >> shift) & 0xF]);
}

// The time comes from the snapshot, so all lines of one report carry the same stamp. Padding keeps
// the columns fixed: 42 milliseconds print as 042.
void BeginLine(Cursor& c, const CrashSnapshot& s) {
  PutChar(c, '[');
  PutDecimal(c, s.year, 4);
  PutChar(c, '-');
  PutDecimal(c, s.month, 2);
  PutChar(c, '-');
  PutDecimal(c, s.day, 2);
  PutChar(c, ' ');
  PutDecimal(c, s.hour, 2);
  PutChar(c, ':');
  PutDecimal(c, s.minute, 2);
  PutChar(c, ':');
  PutDecimal(c, s.second, 2);
  PutChar(c, '.');
  PutDecimal(c, s.milliseconds, 3);
  PutText(c, "] [error] [core] [t");
  PutDecimal(c, s.thread_id);
  PutText(c, "] ");
}

void Line(Cursor& c, const CrashSnapshot& s, const char* text) {
  BeginLine(c, s);
  PutText(c, text);
  PutChar(c, '\n');
}

void RuleLine(Cursor& c, const CrashSnapshot& s) {
  BeginLine(c, s);
  for (int i = 0; i < 60; ++i) PutChar(c, '=');
  PutChar(c, '\n');
}

void PutModuleAndOffset(Cursor& c, const CrashModuleInfo& module, uint64_t address) {
  PutText(c, module.name);
  PutText(c, " + ");
  // An address below the base gives 0 instead of a huge wrapped number.
  PutHex(c, address >= module.base ? address - module.base : 0, 16);
}

bool Populated(const CrashModuleInfo& module) { return module.found && module.name[0] != '\0'; }

// Scans the guest table for `host`. False when the body is registered under
// two guest addresses (then it has no single name).
bool FindGuestEntry(uint64_t host, const uint64_t*& match) {
  match = nullptr;
  // Goes on to the end after a match, since only that shows whether there is a second one. The
  // table must not be null; GuestFunctionNameForAddress tests that before it calls.
  for (const uint64_t* entry = g_guest_table; entry[0] != 0 || entry[1] != 0; entry += 2) {
    if (entry[1] != host) continue;
    if (match != nullptr) return false;
    match = entry;
  }
  return true;
}

void InstallHandlers() {
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof(g_alt_stack);
  sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = [](int sig, siginfo_t* info, void* context) { CrashSignalHandler(sig, info, context); };
  // SA_ONSTACK makes the handler use the stack registered above; without it that stack would lie
  // idle. SA_SIGINFO brings the cause and the saved registers that the report is built from.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
}

// Lets the process die by the signal itself, so that its parent sees the real cause and a core
// dump stays possible.
[[noreturn]] void EndWithDefaultAction(int signal_number) {
  signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  // A signal is blocked while its own handler runs; without this, raise would only leave it
  // pending.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  // Reached only if the signal did not end the process. The status follows the shell's convention,
  // for example 128 + 11 = 139 for SIGSEGV.
  _exit(128 + signal_number);
}

void AppendReportToLog(uint64_t length) {
  // open, write, fsync and close may be called in a signal handler, stdio may not. O_APPEND puts
  // the report after whatever the log holds by then.
  const int fd = open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  uint64_t written = 0;
  while (written < length) {
    uint64_t piece = length - written;
    if (piece > 1048576) piece = 1048576;
    // A write may take less than asked for, so the loop goes on from where it stopped; an error or
    // 0 ends it with what has been written.
    const ssize_t n = write(fd, g_report + written, piece);
    if (n <= 0) break;
    written += static_cast<uint64_t>(n);
  }
  fsync(fd);
  close(fd);
}

}  // namespace

void EnableCrashReports(const char* log_path) {
  // Cleared first, so a null, empty or overlong path turns reports off even if an earlier call had
  // set one. An overlong path is refused because a cut one would name another file.
  g_log_path[0] = '\0';
  if (log_path == nullptr || log_path[0] == '\0') return;
  if (std::strlen(log_path) >= kPathCapacity) return;
  CopyBounded(g_log_path, kPathCapacity, log_path);
  // Kept from the first accepted path on, so a later change of log file does not restart the
  // uptime.
  if (g_start_tick_ms == 0) g_start_tick_ms = MonotonicMs();

  int expected = 0;
  // The first accepted call installs the handlers; later ones only replace the path.
  if (g_handlers_installed.compare_exchange_strong(expected, 1)) {
    // The local time offset is taken now: converting time zones is not
    // possible inside the handler.
    time_t now = time(nullptr);
    tm local{};
    // If the conversion fails the offset stays 0 and the report shows UTC.
    if (localtime_r(&now, &local) != nullptr) g_utc_offset_seconds = local.tm_gmtoff;
    // backtrace() loads its unwinder on first use; do that outside the handler.
    void* warm[2];
    backtrace(warm, 2);
    InstallHandlers();
  }
}

void SetCrashVersion(const char* version) { CopyBounded(g_version, sizeof(g_version), version); }

void SetCrashBuildInfo(const char* sdk_version, const char* os, const char* cpu) {
  CopyBounded(g_sdk, sizeof(g_sdk), sdk_version);
  CopyBounded(g_os, sizeof(g_os), os);
  CopyBounded(g_cpu, sizeof(g_cpu), cpu);
}

// Replaces the whole set each time: a field passed as null becomes empty and disappears from the
// report.
void SetCrashRuntimeState(const CrashRuntimeState& state) {
  CopyBounded(g_gpu, sizeof(g_gpu), state.gpu);
  CopyBounded(g_selected_adapter, sizeof(g_selected_adapter), state.selected_adapter);
  CopyBounded(g_display, sizeof(g_display), state.display);
  CopyBounded(g_timing, sizeof(g_timing), state.timing);
  CopyBounded(g_renderer, sizeof(g_renderer), state.renderer);
  CopyBounded(g_language, sizeof(g_language), state.language);
  CopyBounded(g_online, sizeof(g_online), state.online);
}

// Only the pointer is kept, so the table must stay in memory, with its closing pair of zeros, as
// long as a crash can occur. The handler looks up guest names through the callback alone; without
// one the report has no guest function.
void SetCrashGuestFunctionTable(const uint64_t* table, GuestNameCallback callback) {
  g_guest_table = table;
  g_guest_callback = callback;
}

void GuestFunctionNameForAddress(uint64_t host_address, GuestFunctionInfo* out) {
  // On every failure `out` is left as it was, so the caller must start with found = false.
  if (host_address == 0 || out == nullptr || g_guest_table == nullptr) return;
  // An entry address matches as it is; an address inside a body is taken
  // back to the start of the function the symbol table places it in.
  const uint64_t* match = nullptr;
  if (!FindGuestEntry(host_address, match)) return;
  if (match == nullptr) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(host_address), &info) == 0 || info.dli_saddr == nullptr) return;
    if (!FindGuestEntry(reinterpret_cast<uint64_t>(info.dli_saddr), match) || match == nullptr) return;
  }
  const uint32_t guest = static_cast<uint32_t>(match[0]);
  out->guest_address = guest;
  static const char kHex[] = "0123456789ABCDEF";
  char* name = out->name;
  std::memcpy(name, "sub_", 4);
  // Takes the address from its highest digit down: 0x82001234 becomes "sub_82001234", 12
  // characters and the NUL.
  for (int i = 0; i < 8; ++i) name[4 + i] = kHex[(guest >> (28 - 4 * i)) & 0xF];
  name[12] = '\0';
  out->found = true;
}

// Leaves `out` untouched when no loaded module holds the address, so it has to be cleared
// beforehand, as the handler does with the whole snapshot.
void LookupModuleForAddress(CrashModuleInfo* out, uint64_t address) {
  if (out == nullptr || address == 0) return;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return;
  out->found = true;
  out->base = reinterpret_cast<uint64_t>(info.dli_fbase);
  const char* file = info.dli_fname != nullptr ? info.dli_fname : "";
  const char* base = file;
  // Keeps what follows the last separator: "/usr/lib/libm.so" becomes "libm.so".
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  CopyBounded(out->name, sizeof(out->name), base);
}

uint64_t WriteCrashReport() {
  const CrashSnapshot& s = g_snapshot;
  // Starts at the beginning of the buffer, so each report replaces the one before.
  Cursor c{g_report, kCrashReportCapacity, 0};

  RuleLine(c, s);
  Line(c, s, "CRASH REPORT");
  RuleLine(c, s);
  // The signal number selects the form of the report: 0 leaves out the signal and sender lines.
  if (s.signal_number == 0) {
    Line(c, s, "Windows unhandled exception");
  } else {
    Line(c, s, "Linux fatal signal");
    BeginLine(c, s);
    PutText(c, "Signal: ");
    PutDecimal(c, s.signal_number);
    PutChar(c, '\n');
    if (s.sent_by_process) {
      BeginLine(c, s);
      PutText(c, "Sent by process ");
      PutDecimal(c, s.sender_pid);
      PutText(c, " (user ");
      PutDecimal(c, s.sender_uid);
      PutText(c, ")\n");
    }
  }
  auto text_line = [&](const char* label, const char* value) {
    BeginLine(c, s);
    PutText(c, label);
    PutText(c, value);
    PutChar(c, '\n');
  };
  if (s.product != nullptr) text_line("Product: ", s.product);
  if (s.version != nullptr) text_line("Version: ", s.version);
  if (s.build_configuration != nullptr) {
    BeginLine(c, s);
    PutText(c, "Build: ");
    PutText(c, s.build_configuration);
    if (s.architecture != nullptr) {
      PutChar(c, ' ');
      PutText(c, s.architecture);
    }
    PutChar(c, '\n');
  }
  if (s.sdk[0] != '\0') text_line("ReXGlue SDK: ", s.sdk);
  if (s.os[0] != '\0') text_line("OS: ", s.os);
  if (s.cpu[0] != '\0') text_line("CPU: ", s.cpu);

  BeginLine(c, s);
  PutText(c, "Uptime: ");
  // Hours do not roll over into days; 3723000 ms prints as 01:02:03.
  PutDecimal(c, s.uptime_ms / 3600000, 2);
  PutChar(c, ':');
  PutDecimal(c, (s.uptime_ms / 60000) % 60, 2);
  PutChar(c, ':');
  PutDecimal(c, (s.uptime_ms / 1000) % 60, 2);
  PutChar(c, '\n');

  BeginLine(c, s);
  PutText(c, "Exception code: ");
  PutHex(c, s.exception_code, 8);
  for (const ExceptionName& known : kExceptionNames) {
    if (known.code == s.exception_code) {
      PutText(c, " (");
      PutText(c, known.name);
      PutChar(c, ')');
      break;
    }
  }
  PutChar(c, '\n');

  BeginLine(c, s);
  PutText(c, "Exception address: ");
  PutHex(c, s.exception_address, 16);
  PutChar(c, '\n');
  BeginLine(c, s);
  PutText(c, "Exception flags: ");
  PutHex(c, s.exception_flags, 8);
  PutChar(c, '\n');

  // Limited to the size of the array, as is the frame count further down, so a count set too high
  // cannot lead the loop past its end.
  const uint32_t count = s.parameter_count > kCrashMaxParameters ? kCrashMaxParameters : s.parameter_count;
  BeginLine(c, s);
  PutText(c, "Exception parameters: ");
  PutDecimal(c, count);
  PutChar(c, '\n');
  for (uint32_t i = 0; i < count; ++i) {
    BeginLine(c, s);
    PutText(c, "  parameter[");
    PutDecimal(c, i);
    PutText(c, "]: ");
    PutHex(c, s.parameters[i], 16);
    PutChar(c, '\n');
  }
  // For this code the first parameter is the kind of access and the second the address. An unknown
  // kind leaves out both lines.
  if (s.exception_code == 0xC0000005u && count >= 1) {
    const char* access = nullptr;
    if (s.parameters[0] == 0) access = "read";
    if (s.parameters[0] == 1) access = "write";
    if (s.parameters[0] == 8) access = "execute";
    if (access != nullptr) {
      text_line("Memory access: ", access);
      if (count >= 2) {
        BeginLine(c, s);
        PutText(c, "Referenced address: ");
        PutHex(c, s.parameters[1], 16);
        PutChar(c, '\n');
      }
    }
  }

  BeginLine(c, s);
  PutText(c, "Faulting module: ");
  if (Populated(s.faulting_module)) {
    PutText(c, s.faulting_module.name);
    PutText(c, " (base ");
    PutHex(c, s.faulting_module.base, 16);
    PutText(c, ", offset ");
    PutHex(c, s.exception_address >= s.faulting_module.base ? s.exception_address - s.faulting_module.base : 0, 16);
    PutChar(c, ')');
  } else {
    PutText(c, "unknown");
  }
  PutChar(c, '\n');

  BeginLine(c, s);
  PutText(c, "Thread ID: ");
  PutDecimal(c, s.thread_id);
  PutChar(c, '\n');
  BeginLine(c, s);
  PutText(c, "Process ID: ");
  PutDecimal(c, s.process_id);
  PutChar(c, '\n');

  if (s.guest_function.found) {
    text_line("Guest function: ", s.guest_function.name[0] != '\0' ? s.guest_function.name : "unknown");
    BeginLine(c, s);
    PutText(c, "Guest address: ");
    PutHex(c, s.guest_function.guest_address, 8);
    PutChar(c, '\n');
  }

  if (s.context_present) {
    const struct {
      const char* label;
      uint64_t value;
    } registers[] = {{"Instruction pointer: ", s.instruction_pointer},
                     {"Stack pointer: ", s.stack_pointer},
                     {"Frame pointer: ", s.frame_pointer}};
    for (const auto& reg : registers) {
      BeginLine(c, s);
      PutText(c, reg.label);
      PutHex(c, reg.value, 16);
      PutChar(c, '\n');
    }
  }

  const uint32_t frames = s.frame_count > kCrashMaxFrames ? kCrashMaxFrames : s.frame_count;
  BeginLine(c, s);
  // The heading is still written without frames, so that a missing trace is told apart from a cut
  // report.
  if (frames == 0) {
    PutText(c, "Stack trace: unavailable\n");
  } else {
    PutText(c, "Stack trace: ");
    PutDecimal(c, frames);
    PutText(c, " frames\n");
    for (uint32_t i = 0; i < frames; ++i) {
      const CrashFrame& frame = s.frames[i];
      BeginLine(c, s);
      PutText(c, "  #");
      PutDecimal(c, i, 2);
      PutChar(c, ' ');
      PutHex(c, frame.return_address, 16);
      PutChar(c, ' ');
      if (Populated(frame.module)) {
        PutModuleAndOffset(c, frame.module, frame.return_address);
      } else {
        PutText(c, "[unknown module]");
      }
      PutChar(c, '\n');
    }
  }

  const struct {
    const char* key;
    const char* value;
  } state[] = {{"gpu", s.gpu},           {"selected_adapter", s.selected_adapter},
               {"display", s.display},   {"timing", s.timing},
               {"renderer", s.renderer}, {"language", s.language},
               {"online", s.online}};
  bool any_state = false;
  // The heading appears only if at least one value follows it.
  for (const auto& entry : state) any_state = any_state || entry.value[0] != '\0';
  if (any_state) {
    Line(c, s, "Last runtime state:");
    for (const auto& entry : state) {
      if (entry.value[0] == '\0') continue;
      BeginLine(c, s);
      PutText(c, "  ");
      PutText(c, entry.key);
      PutChar(c, '=');
      PutText(c, entry.value);
      PutChar(c, '\n');
    }
  }
  RuleLine(c, s);

  // There is always room for this byte because PutChar stops one short of the capacity. The
  // returned length does not count it.
  c.text[c.length] = '\0';
  return c.length;
}

void CrashSignalHandler(int signal_number, void* info_ptr, void* context_ptr) {
  // The exchange lets exactly one thread through to the shared snapshot and report buffer.
  if (g_reentered.exchange(1) != 0) {
    // Another thread is writing the report: give it time to finish before
    // this fault ends the process. A fault inside the handler itself never
    // gets here (the signal is blocked while it runs) and ends at once.
    for (int i = 0; i < 500; ++i) {
      timespec pause{0, 10 * 1000 * 1000};
      // 500 pauses of 10 ms, about five seconds at most if the reporting thread never finishes.
      nanosleep(&pause, nullptr);
    }
    EndWithDefaultAction(signal_number);
  }
  // No log path, no report: the process ends as it would without the handler.
  if (g_log_path[0] == '\0') EndWithDefaultAction(signal_number);

  auto* info = static_cast<siginfo_t*>(info_ptr);
  auto* context = static_cast<ucontext_t*>(context_ptr);
  CrashSnapshot& s = g_snapshot;
  // The lookups below write nothing when they fail, so the found flags and names must start at
  // zero.
  std::memset(&s, 0, sizeof(s));

  RecordLocalTime(s);
  s.signal_number = static_cast<uint32_t>(signal_number);
  s.exception_code = ExceptionCodeForSignal(signal_number, info != nullptr ? info->si_code : 0);
  const uint64_t fault_address = info != nullptr && info->si_code > 0 ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  if (context != nullptr) {
    s.context_present = true;
    s.instruction_pointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
    s.stack_pointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
    s.frame_pointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
    // The address of the instruction at fault. For a memory fault the address it tried to reach
    // goes into parameters[1] instead.
    s.exception_address = s.instruction_pointer;
  } else {
    s.exception_address = fault_address;
  }
  // si_code > 0: the kernel raised it for this thread's own fault. Otherwise
  // another process (or this one) sent it, and si_addr holds no address.
  const bool sent = info != nullptr && info->si_code <= 0;
  if (sent) {
    s.sent_by_process = true;
    s.sender_pid = static_cast<uint32_t>(info->si_pid);
    s.sender_uid = static_cast<uint32_t>(info->si_uid);
  }
  if (!sent && (signal_number == SIGSEGV || signal_number == SIGBUS)) {
    // As on the other platform: access kind, then the referenced address.
    uint64_t access = 0;
    if (context != nullptr) {
      const uint64_t error = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_ERR]);
      // Bits of the x86 page-fault error code: 0x10 is an instruction fetch, 0x2 a write, and
      // neither a read. The results 8, 1 and 0 are the values WriteCrashReport turns into words.
      if (error & 0x10) {
        access = 8;
      } else if (error & 0x2) {
        access = 1;
      }
    }
    s.parameter_count = 2;
    s.parameters[0] = access;
    s.parameters[1] = fault_address;
  }
  s.thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
  s.process_id = static_cast<uint32_t>(getpid());
  s.product = "Tumbo Racers";
  s.architecture = "x86-64";
  s.version = g_version;
  s.build_configuration = "Release";
  s.uptime_ms = g_start_tick_ms == 0 ? 0 : MonotonicMs() - g_start_tick_ms;

  // Needs exception_address, so it has to follow the reading of the context.
  LookupModuleForAddress(&s.faulting_module, s.exception_address);

  void* frames[kCrashMaxFrames];
  // The trace starts in this handler, so its first frames belong to the handling of the signal and
  // the faulting code comes after them.
  const int count = backtrace(frames, static_cast<int>(kCrashMaxFrames));
  s.frame_count = count > 0 ? static_cast<uint32_t>(count) : 0;
  for (uint32_t i = 0; i < s.frame_count; ++i) {
    s.frames[i].return_address = reinterpret_cast<uint64_t>(frames[i]);
    LookupModuleForAddress(&s.frames[i].module, s.frames[i].return_address);
  }

  if (g_guest_callback != nullptr) g_guest_callback(s.exception_address, &s.guest_function);

  // Copied into the snapshot because WriteCrashReport takes its values from there and not from the
  // setters' buffers.
  CopyBounded(s.sdk, sizeof(s.sdk), g_sdk);
  CopyBounded(s.os, sizeof(s.os), g_os);
  CopyBounded(s.cpu, sizeof(s.cpu), g_cpu);
  CopyBounded(s.gpu, sizeof(s.gpu), g_gpu);
  CopyBounded(s.selected_adapter, sizeof(s.selected_adapter), g_selected_adapter);
  CopyBounded(s.display, sizeof(s.display), g_display);
  CopyBounded(s.timing, sizeof(s.timing), g_timing);
  CopyBounded(s.renderer, sizeof(s.renderer), g_renderer);
  CopyBounded(s.language, sizeof(s.language), g_language);
  CopyBounded(s.online, sizeof(s.online), g_online);

  // The lines logged just before the crash go to the file ahead of the report.
  if (CrashFlushHook flush = g_flush_hook.load()) flush();

  const uint64_t length = WriteCrashReport();
  if (length != 0) AppendReportToLog(length);
  // Does not return: going back would run the faulting instruction again.
  EndWithDefaultAction(signal_number);
}

// The hook runs inside the signal handler, so it must not wait for a lock the crashed thread may
// hold. Null removes it.
void SetCrashFlushHook(CrashFlushHook hook) { g_flush_hook.store(hook); }

// The live snapshot, not a copy: a caller can fill it, run WriteCrashReport and read the result
// through CrashReportText without a signal.
CrashSnapshot& CrashSnapshotStorage() { return g_snapshot; }
// Empty before the first report, and overwritten by the next one.
const char* CrashReportText() { return g_report; }

}  // namespace tbx

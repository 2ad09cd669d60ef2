#include "rex/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace rex {
namespace {

// Enough for the crash report writer (backtrace, module lookup), with one
// inaccessible page below it so that an overflow of the handler itself faults
// instead of running into other memory.
constexpr std::size_t kStackBytes = 128 * 1024;

class ThreadSignalStack {
 public:
  bool Set() {
    if (memory_ != nullptr) return true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;  // one is set
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, kStackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kStackBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, kStackBytes + page);
      return false;
    }
    memory_ = memory;
    size_ = kStackBytes + page;
    return true;
  }

  ~ThreadSignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, size_);
  }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

thread_local ThreadSignalStack t_stack;

}  // namespace

bool EnsureSignalStack() { return t_stack.Set(); }

}  // namespace rex

// Guest threads: a host thread that runs one title function with its own guest
// register context and a stack in guest memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "rex/ppc.h"

namespace rex::system {

class KernelState;

inline constexpr uint32_t X_STATUS_SUCCESS = 0x00000000;
inline constexpr uint32_t X_STATUS_TIMEOUT = 0x00000102;
inline constexpr uint32_t X_STATUS_UNSUCCESSFUL = 0xC0000001;

// A waitable kernel object; signalled once, for good.
class XObject {
 public:
  virtual ~XObject() = default;

  // Blocks until the object is signalled. `timeout` null waits without limit; otherwise
  // its magnitude is the longest wait in 100 ns units (0 polls). Returns X_STATUS_SUCCESS
  // or X_STATUS_TIMEOUT.
  uint32_t Wait(uint32_t wait_reason, uint32_t processor_mode, uint32_t alertable, int64_t* timeout);
  bool signaled() const;

 protected:
  void Signal();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

class XThread : public XObject {
 public:
  // The thread is created suspended: nothing runs until Resume. The stack is taken
  // from the guest system heap.
  XThread(KernelState* kernel_state, uint32_t stack_size, uint32_t start_address, uint32_t start_context);
  ~XThread() override;
  XThread(const XThread&) = delete;
  XThread& operator=(const XThread&) = delete;

  // False when the stack could not be placed or the host thread not started.
  bool is_valid() const { return valid_; }
  uint32_t Resume();
  bool is_running() const;

  uint32_t start_address() const { return start_address_; }
  uint32_t stack_base() const { return stack_base_; }
  uint32_t stack_size() const { return stack_size_; }
  // r3 when the title function returned.
  uint32_t exit_code() const;

  // The guest thread running on the calling host thread, or null.
  static XThread* GetCurrentThread();

 private:
  void Run();

  KernelState* kernel_state_;
  uint32_t stack_size_;
  uint32_t start_address_;
  uint32_t start_context_;
  uint32_t stack_base_ = 0;
  bool valid_ = false;

  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  bool resumed_ = false;
  bool cancelled_ = false;
  bool running_ = false;
  uint32_t exit_code_ = 0;
  std::thread host_thread_;
};

}  // namespace rex::system

/*
 * Runs guest functions on host threads and lets other threads wait for them to finish. An XThread
 * allocates its guest stack and starts its host thread at construction, but Run blocks until
 * Resume releases it or the destructor cancels it. Run then calls the guest entry point, stores
 * the exit code and signals the object, which releases callers blocked in Wait. state_mutex_
 * guards the run state, while mutex_ guards the signal.
 */
#include "rex/thread.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "rex/kernel.h"
#include "rex/signal_stack.h"

namespace rex::system {
namespace {
thread_local XThread* t_current_thread = nullptr;
// Room above the initial stack pointer for the callee's back chain.
constexpr uint32_t kStackTopReserve = 0x100;
}  // namespace

uint32_t XObject::Wait(uint32_t, uint32_t, uint32_t, int64_t* timeout) {
  std::unique_lock lock(mutex_);
  if (!timeout) {
    cv_.wait(lock, [this] { return signaled_; });
    return X_STATUS_SUCCESS;
  }
  // Units are 100 ns, and a negative value counts by its magnitude: -10000 becomes 10000 units, or
  // 1 ms.
  int64_t units = *timeout < 0 ? -(*timeout + 1) + 1 : *timeout;
  units = std::min<int64_t>(units, INT64_MAX / 100);
  bool done = cv_.wait_for(lock, std::chrono::nanoseconds(units) * 100, [this] { return signaled_; });
  return done ? X_STATUS_SUCCESS : X_STATUS_TIMEOUT;
}

bool XObject::signaled() const {
  std::lock_guard lock(mutex_);
  return signaled_;
}

void XObject::Signal() {
  {
    std::lock_guard lock(mutex_);
    signaled_ = true;
  }
  cv_.notify_all();
}

XThread::XThread(KernelState* kernel_state, uint32_t stack_size, uint32_t start_address, uint32_t start_context)
    : kernel_state_(kernel_state),
      stack_size_(stack_size ? stack_size : 0x100000),
      start_address_(start_address),
      start_context_(start_context) {
  memory::Memory* memory = kernel_state_ ? kernel_state_->memory() : nullptr;
  if (memory) stack_base_ = memory->SystemHeapAlloc(stack_size_, 0x1000, 0);
  if (stack_base_ == 0) {
    Signal();  // nothing will run; a waiter must not hang
    return;
  }
  try {
    host_thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    Signal();  // no host thread: the launch answers none
    return;
  }
  valid_ = true;
}

XThread::~XThread() {
  {
    std::lock_guard lock(state_mutex_);
    // Only a thread that was never resumed is cancelled. A resumed one is left to finish, so the
    // join below waits until its guest function returns.
    if (!resumed_) cancelled_ = true;
  }
  state_cv_.notify_all();
  if (host_thread_.joinable()) host_thread_.join();
}

uint32_t XThread::Resume() {
  if (!valid_) return X_STATUS_UNSUCCESSFUL;
  {
    std::lock_guard lock(state_mutex_);
    resumed_ = true;
  }
  state_cv_.notify_all();
  return X_STATUS_SUCCESS;
}

bool XThread::is_running() const {
  std::lock_guard lock(state_mutex_);
  return running_;
}

uint32_t XThread::exit_code() const {
  std::lock_guard lock(state_mutex_);
  return exit_code_;
}

XThread* XThread::GetCurrentThread() { return t_current_thread; }

void XThread::Run() {
  EnsureSignalStack();
  {
    std::unique_lock lock(state_mutex_);
    state_cv_.wait(lock, [this] { return resumed_ || cancelled_; });
    if (cancelled_) {
      lock.unlock();
      Signal();
      return;
    }
    running_ = true;
  }
  const runtime::FunctionTable* table = kernel_state_->function_table();
  // A start address that does not resolve runs nothing, yet the thread still ends with exit code 0
  // and a signal.
  PPCFunc* entry = table ? table->Resolve(start_address_) : nullptr;
  uint32_t exit_code = 0;
  if (entry) {
    t_current_thread = this;
    PPCContext ctx{};
    // With a stack of 0x100000 bytes at 0x70000000, r1 starts at 0x700FFF00. r3 carries the
    // argument in and the result out.
    ctx.r1.u64 = stack_base_ + stack_size_ - kStackTopReserve;
    ctx.r3.u64 = start_context_;
    entry(ctx, kernel_state_->memory()->virtual_membase());
    exit_code = ctx.r3.u32;
    t_current_thread = nullptr;
  }
  {
    std::lock_guard lock(state_mutex_);
    running_ = false;
    // Stored before Signal, so a caller released by Wait reads the final exit code.
    exit_code_ = exit_code;
  }
  Signal();
}

}  // namespace rex::system

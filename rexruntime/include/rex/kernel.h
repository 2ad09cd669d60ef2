// Kernel state of a set-up runtime: the title's identity, its guest memory and
// achievements, and the kernel exports the port calls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rex/memory.h"

namespace rex {
class Runtime;
namespace runtime {
class FunctionTable;
}
}  // namespace rex

namespace rex::system {

struct AchievementInfo {
  uint32_t id = 0;
  std::string name;
  std::string description;
  std::string unachieved_description;  // shown while locked
  std::string image_path;
  uint32_t image_id = 0;
  uint32_t gamerscore = 0;
  uint32_t flags = 0;
};

// What the achievement source supplies for a title.
struct AchievementTable {
  std::vector<AchievementInfo> achievements;
  std::vector<uint32_t> unlocked;                   // ids
  std::map<uint32_t, std::vector<uint8_t>> images;  // image id -> encoded picture
};
// Reads the table of a title (by title id). The product has none: every list is empty.
using AchievementSource = std::function<AchievementTable(uint32_t title_id)>;
// Process-wide; an empty function restores the product's empty source. Runtimes read it when
// they load the title image.
void SetAchievementSource(AchievementSource source);

using AchievementNotificationCallback = std::function<void(const AchievementInfo& achievement)>;

class AchievementManager {
 public:
  // Replaces the list with the source's table for the title.
  void Load(uint32_t title_id);

  uint64_t RegisterNotificationCallback(AchievementNotificationCallback callback);  // id, never 0
  void UnregisterNotificationCallback(uint64_t id);

  std::vector<AchievementInfo> ListAchievements() const;
  bool IsUnlocked(uint32_t id) const;
  // Encoded picture of an achievement image; empty when there is none.
  std::vector<uint8_t> GetImageData(uint32_t image_id) const;
  // Marks an achievement unlocked and tells every callback; false when unknown or already unlocked.
  bool Unlock(uint32_t id);

 private:
  mutable std::mutex mutex_;
  AchievementTable table_;
  std::map<uint64_t, std::shared_ptr<AchievementNotificationCallback>> callbacks_;
  uint64_t next_callback_id_ = 1;
};

// The arguments of a swap as the kernel received them.
struct SwapArguments {
  std::array<uint32_t, 10> guest{};
  std::array<const void*, 10> host{};
};

class KernelState {
 public:
  KernelState(Runtime* runtime, memory::Memory* memory);
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  Runtime* runtime() const { return runtime_; }
  memory::Memory* memory() const { return memory_; }
  AchievementManager* achievement_manager() { return &achievements_; }

  uint32_t title_id() const { return title_id_.load(); }
  void set_title_id(uint32_t id) { title_id_.store(id); }

  // The table guest threads call through (the owning runtime's).
  const runtime::FunctionTable* function_table() const { return function_table_; }
  void set_function_table(const runtime::FunctionTable* table) { function_table_ = table; }

  // Frames handed to the kernel's swap.
  uint64_t swap_count() const { return swap_count_.load(); }
  SwapArguments last_swap() const;
  void RecordSwap(const SwapArguments& arguments);

  // Set by TerminateTitle; guest code that loops checks it to end.
  bool terminating() const { return terminating_.load(); }
  void RequestTerminate() { terminating_.store(true); }

  bool kernel_initialized() const { return kernel_initialized_.load(); }
  void set_kernel_initialized() { kernel_initialized_.store(true); }

 private:
  Runtime* runtime_;
  memory::Memory* memory_;
  std::atomic<uint32_t> title_id_{0};
  const runtime::FunctionTable* function_table_ = nullptr;
  std::atomic<uint64_t> swap_count_{0};
  mutable std::mutex swap_mutex_;
  SwapArguments last_swap_;
  std::atomic<bool> terminating_{false};
  std::atomic<bool> kernel_initialized_{false};
  AchievementManager achievements_;
};

// The kernel state of the runtime set up last; null when there is none.
KernelState* kernel_state();
void SetKernelState(KernelState* state);

}  // namespace rex::system

namespace rex::kernel {

// The kernel initialiser a runtime configuration names.
void InitializeKernel(Runtime* runtime, system::KernelState* kernel_state);

namespace crt {
// Sets up the title's C-runtime heap in guest memory; false when it cannot be placed.
bool InitHeap(uint32_t size_mb, memory::Memory* memory);
}  // namespace crt

namespace xboxkrnl {
// The kernel's swap: one presented frame.
// The first five arguments are untyped guest pointers, the last five point to big-endian words.
void VdSwap_entry(MappedPtr<void> arg1, MappedPtr<void> arg2, MappedPtr<void> arg3, MappedPtr<void> arg4,
                  MappedPtr<void> arg5, MappedPtr<be<uint32_t>> arg6, MappedPtr<be<uint32_t>> arg7,
                  MappedPtr<be<uint32_t>> arg8, MappedPtr<be<uint32_t>> arg9, MappedPtr<be<uint32_t>> arg10);
}  // namespace xboxkrnl

}  // namespace rex::kernel

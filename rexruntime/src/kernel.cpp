/*
 * Holds the achievement table with its unlock notifications, the pointer to the current
 * KernelState and the record of the last frame swap. Load asks a replaceable source function for a
 * title's table, and the queries and Unlock then work on that table under the manager's mutex.
 * VdSwap_entry reaches its KernelState through the global pointer and passes it ten guest and host
 * pointer pairs, so a swap made before SetKernelState leaves no record.
 */
#include "rex/kernel.h"

#include <utility>

namespace rex::system {
namespace {

std::mutex g_source_mutex;
AchievementSource g_source;
// Not owned. The release store and acquire load make a state's construction visible to a thread
// that finds it here.
std::atomic<KernelState*> g_kernel_state{nullptr};

}  // namespace

void SetAchievementSource(AchievementSource source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

void AchievementManager::Load(uint32_t title_id) {
  AchievementSource source;
  {
    // The source is copied under the lock and called after it is released, so a slow source blocks
    // nobody and may itself call SetAchievementSource.
    std::lock_guard lock(g_source_mutex);
    source = g_source;
  }
  AchievementTable table = source ? source(title_id) : AchievementTable{};
  std::lock_guard lock(mutex_);
  // The whole table is replaced, so an unlock made since the previous Load survives only if the
  // source reports it.
  table_ = std::move(table);
}

uint64_t AchievementManager::RegisterNotificationCallback(AchievementNotificationCallback callback) {
  std::lock_guard lock(mutex_);
  // Ids are counted up and not handed out again after an unregister, so a stale id cannot remove a
  // newer callback.
  uint64_t id = next_callback_id_++;
  // Held by shared_ptr so that Unlock's copy keeps a callback alive when it is unregistered during
  // the notification; it may then still be called once.
  callbacks_[id] = std::make_shared<AchievementNotificationCallback>(std::move(callback));
  return id;
}

void AchievementManager::UnregisterNotificationCallback(uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

std::vector<AchievementInfo> AchievementManager::ListAchievements() const {
  std::lock_guard lock(mutex_);
  return table_.achievements;
}

bool AchievementManager::IsUnlocked(uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (uint32_t unlocked : table_.unlocked) {
    if (unlocked == id) return true;
  }
  return false;
}

std::vector<uint8_t> AchievementManager::GetImageData(uint32_t image_id) const {
  std::lock_guard lock(mutex_);
  auto it = table_.images.find(image_id);
  return it == table_.images.end() ? std::vector<uint8_t>{} : it->second;
}

bool AchievementManager::Unlock(uint32_t id) {
  AchievementInfo info;
  std::vector<std::shared_ptr<AchievementNotificationCallback>> callbacks;
  {
    // The search, the duplicate check and the insertion share one lock, so of two threads
    // unlocking the same id only one gets true and notifies.
    std::lock_guard lock(mutex_);
    bool known = false;
    for (const AchievementInfo& a : table_.achievements) {
      if (a.id == id) {
        info = a;
        known = true;
        break;
      }
    }
    if (!known) return false;
    for (uint32_t unlocked : table_.unlocked) {
      if (unlocked == id) return false;
    }
    table_.unlocked.push_back(id);
    for (const auto& [key, callback] : callbacks_) callbacks.push_back(callback);
  }
  // Outside the lock: a callback may register or unregister callbacks.
  for (const auto& callback : callbacks) {
    if (*callback) (*callback)(info);
  }
  return true;
}

KernelState::KernelState(Runtime* runtime, memory::Memory* memory) : runtime_(runtime), memory_(memory) {}

SwapArguments KernelState::last_swap() const {
  std::lock_guard lock(swap_mutex_);
  return last_swap_;
}

void KernelState::RecordSwap(const SwapArguments& arguments) {
  {
    std::lock_guard lock(swap_mutex_);
    last_swap_ = arguments;
  }
  // Raised after the arguments are stored, so a thread that sees the new count finds this swap or
  // a later one in last_swap().
  swap_count_.fetch_add(1);
}

KernelState* kernel_state() { return g_kernel_state.load(std::memory_order_acquire); }

void SetKernelState(KernelState* state) { g_kernel_state.store(state, std::memory_order_release); }

}  // namespace rex::system

namespace rex::kernel {

void InitializeKernel(Runtime* /*runtime*/, system::KernelState* kernel_state) {
  if (kernel_state) kernel_state->set_kernel_initialized();
}

namespace crt {

bool InitHeap(uint32_t size_mb, memory::Memory* memory) {
  // The upper limit also keeps the byte count within 32 bits: 1024 MB is 0x40000000, while 4096 MB
  // would wrap to 0.
  if (!memory || size_mb == 0 || size_mb > 1024) return false;
  return memory->SystemHeapAlloc(size_mb * 1024u * 1024u, 0x10000, 0) != 0;
}

}  // namespace crt

namespace xboxkrnl {

void VdSwap_entry(MappedPtr<void> arg1, MappedPtr<void> arg2, MappedPtr<void> arg3, MappedPtr<void> arg4,
                  MappedPtr<void> arg5, MappedPtr<be<uint32_t>> arg6, MappedPtr<be<uint32_t>> arg7,
                  MappedPtr<be<uint32_t>> arg8, MappedPtr<be<uint32_t>> arg9, MappedPtr<be<uint32_t>> arg10) {
  // No guest GPU here: a swap is a presented frame and nothing more.
  system::KernelState* state = system::kernel_state();
  if (!state) return;
  system::SwapArguments record;
  const std::array<std::pair<uint32_t, const void*>, 10> args = {{
      {arg1.guest, arg1.host},
      {arg2.guest, arg2.host},
      {arg3.guest, arg3.host},
      {arg4.guest, arg4.host},
      {arg5.guest, arg5.host},
      {arg6.guest, arg6.host},
      {arg7.guest, arg7.host},
      {arg8.guest, arg8.host},
      {arg9.guest, arg9.host},
      {arg10.guest, arg10.host},
  }};
  for (size_t i = 0; i < args.size(); ++i) {
    record.guest[i] = args[i].first;
    record.host[i] = args[i].second;
  }
  state->RecordSwap(record);
}

}  // namespace xboxkrnl
}  // namespace rex::kernel

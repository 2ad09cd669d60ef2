/*
 * Maps guest addresses to host functions and lets overrides replace single entries. A
 * FunctionTable keeps two sorted copies of its mapping, one with the overrides patched in for
 * Resolve and one without them for Original. Overrides are read only while a table is built, so
 * they must be registered before that. The free functions at the end work on whichever table is
 * active.
 */
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>

#include "rex/ppc.h"

namespace rex {
namespace {
std::atomic<const PPCImageInfo*> g_linked_title_image{nullptr};
}  // namespace

const PPCImageInfo* LinkedTitleImage() { return g_linked_title_image.load(); }

LinkedTitleImageRegistrar::LinkedTitleImageRegistrar(const PPCImageInfo* image) { g_linked_title_image.store(image); }

}  // namespace rex

namespace rex::runtime {
namespace {

static_assert(offsetof(PPCContext, r31) == offsetof(PPCContext, r0) + 31 * sizeof(PPCRegister));
static_assert(offsetof(PPCContext, f31) == offsetof(PPCContext, f0) + 31 * sizeof(PPCRegister));

// Filled during static initialisation by the overrides' registrars, so it must
// exist before the first of them runs.
struct OverrideRegistry {
  std::mutex mutex;
  std::map<uint32_t, PPCFunc*> overrides;
};
OverrideRegistry& Registry() {
  // Built on the first call, so it is ready whichever file's static initialisers run first.
  static OverrideRegistry registry;
  return registry;
}

std::atomic<const FunctionTable*> g_active_table{nullptr};

// Needs rows sorted by guest and ending in the terminator, as the constructor leaves them; an
// empty vector would break the end() - 1 below.
PPCFunc* Find(const std::vector<PPCFuncMapping>& rows, uint32_t guest) {
  if (guest == 0) return nullptr;
  // The last row is the zero terminator.
  auto end = rows.end() - 1;
  auto it =
      std::lower_bound(rows.begin(), end, guest, [](const PPCFuncMapping& row, uint64_t g) { return row.guest < g; });
  return (it != end && it->guest == guest) ? it->host : nullptr;
}

}  // namespace

FunctionTable::FunctionTable(const PPCFuncMapping* mappings) {
  rows_.clear();
  if (mappings) {
    // Only a row with both fields zero ends the walk; one with a single field missing is skipped.
    for (const PPCFuncMapping* row = mappings; row->guest != 0 || row->host != nullptr; ++row) {
      if (row->guest != 0 && row->host) rows_.push_back(*row);
    }
  }
  // Stable, so of two rows with the same guest address the earlier one stays in front and is the
  // one Find returns.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const PPCFuncMapping& a, const PPCFuncMapping& b) { return a.guest < b.guest; });
  originals_ = rows_;
  originals_.push_back({0, nullptr});
  {
    OverrideRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    for (PPCFuncMapping& row : rows_) {
      auto it = registry.overrides.find(static_cast<uint32_t>(row.guest));
      // Only addresses in the mapping are patched; an override for another address adds no row.
      if (it != registry.overrides.end()) row.host = it->second;
    }
  }
  rows_.push_back({0, nullptr});
}

PPCFunc* FunctionTable::Resolve(uint32_t guest) const { return Find(rows_, guest); }

PPCFunc* FunctionTable::Original(uint32_t guest) const { return Find(originals_, guest); }

void RegisterFunctionOverride(uint32_t guest, PPCFunc* function) {
  if (guest == 0 || !function) return;
  OverrideRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  // The last registration for an address wins.
  registry.overrides[guest] = function;
}

const FunctionTable* ActiveFunctionTable() { return g_active_table.load(std::memory_order_acquire); }

// The release store pairs with the acquire load above, so a thread that sees the pointer also sees
// the finished rows. The table is not owned and must live as long as it is active.
void SetActiveFunctionTable(const FunctionTable* table) { g_active_table.store(table, std::memory_order_release); }

PPCFunc* ResolveIndirectFunction(uint32_t guest) {
  const FunctionTable* table = ActiveFunctionTable();
  return table ? table->Resolve(guest) : nullptr;
}

PPCFunc* ReplacedFunction(uint32_t guest) {
  const FunctionTable* table = ActiveFunctionTable();
  return table ? table->Original(guest) : nullptr;
}

// Lets an override run the function it replaced. With no active table or no row for the address,
// it returns false and leaves ctx alone.
bool CallReplaced(uint32_t guest, PPCContext& ctx, uint8_t* base) {
  PPCFunc* body = ReplacedFunction(guest);
  if (!body) return false;
  body(ctx, base);
  return true;
}

}  // namespace rex::runtime

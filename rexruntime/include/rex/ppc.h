// Guest register context, the title's image description and its function table.
#pragma once

#include <cstdint>
#include <vector>

namespace rex {

namespace system {
class KernelState;
}

union PPCRegister {
  int8_t s8;
  uint8_t u8;
  int16_t s16;
  uint16_t u16;
  int32_t s32;
  uint32_t u32;
  int64_t s64;
  uint64_t u64;
  float f32;
  double f64;
};

struct PPCCRRegister {
  uint8_t lt;
  uint8_t gt;
  uint8_t eq;
  uint8_t so;
};

struct PPCXERRegister {
  uint8_t so;
  uint8_t ov;
  uint8_t ca;
};

union alignas(16) PPCVRegister {
  uint8_t u8[16];
  uint16_t u16[8];
  uint32_t u32[4];
  uint64_t u64[2];
  float f32[4];
};

struct PPCContext {
  PPCRegister r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, r15, r16, r17, r18, r19, r20, r21, r22,
      r23, r24, r25, r26, r27, r28, r29, r30, r31;
  uint64_t lr;
  PPCRegister ctr;
  PPCXERRegister xer;
  PPCCRRegister cr0, cr1, cr2, cr3, cr4, cr5, cr6, cr7;
  uint32_t fpscr;
  PPCRegister f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22,
      f23, f24, f25, f26, f27, f28, f29, f30, f31;
  PPCVRegister v[128];

  // r0..r31 by number.
  PPCRegister& r(int index) { return (&r0)[index]; }
  PPCRegister& f(int index) { return (&f0)[index]; }
};

// The form of every generated title function and of every override.
using PPCFunc = void(PPCContext& ctx, uint8_t* base);

// One row of the image's function table; the table ends with a zero row.
struct PPCFuncMapping {
  uint64_t guest;
  PPCFunc* host;
};

static_assert(sizeof(PPCFuncMapping) == 16, "rows are pairs of 64-bit values");

// What the recompiled image tells the runtime about itself.
struct PPCImageInfo {
  uint32_t code_base = 0;
  uint32_t code_size = 0;
  uint32_t image_base = 0;
  uint32_t image_size = 0;
  const PPCFuncMapping* func_mappings = nullptr;  // sorted by guest address
  bool init_rexcrt_heap = false;
  void (*post_setup)(system::KernelState* kernel_state) = nullptr;
  uintptr_t reserved = 0;
};

// The image description of the title linked into the program: registered during static
// initialisation by the title's code; null when the program carries none (as here, where
// the recompiled title is not part of the build).
const PPCImageInfo* LinkedTitleImage();
struct LinkedTitleImageRegistrar {
  explicit LinkedTitleImageRegistrar(const PPCImageInfo* image);
};

}  // namespace rex

namespace rex::runtime {

// The guest-address -> host-function table of a set-up runtime: the image's rows
// with every registered override in place of the row it replaces.
class FunctionTable {
 public:
  FunctionTable() = default;
  explicit FunctionTable(const PPCFuncMapping* mappings);

  // The function called for `guest`: the override when one replaced it. Null when unknown.
  PPCFunc* Resolve(uint32_t guest) const;
  // The image's own function at `guest`, whether or not an override replaced it.
  PPCFunc* Original(uint32_t guest) const;
  // The effective rows, sorted, ending with a zero row.
  const PPCFuncMapping* mappings() const { return rows_.data(); }
  bool empty() const { return rows_.size() <= 1; }

 private:
  std::vector<PPCFuncMapping> rows_{PPCFuncMapping{0, nullptr}};
  std::vector<PPCFuncMapping> originals_{PPCFuncMapping{0, nullptr}};
};

// Registers `function` to take the place of the image's function at `guest` in every
// table built afterwards (overrides are fixed before the title runs). A later
// registration for the same address wins.
void RegisterFunctionOverride(uint32_t guest, PPCFunc* function);

struct FunctionOverride {
  FunctionOverride(uint32_t guest, PPCFunc* function) { RegisterFunctionOverride(guest, function); }
};

// The table of the runtime that was set up last (null when none); a runtime installs
// its table in Setup and removes it when destroyed.
const FunctionTable* ActiveFunctionTable();
void SetActiveFunctionTable(const FunctionTable* table);

// Host function for a guest function address, through the active table; null when unknown.
PPCFunc* ResolveIndirectFunction(uint32_t guest);
// The recompiled body an override at `guest` replaced (null when the image has none).
PPCFunc* ReplacedFunction(uint32_t guest);
// Calls the replaced body with the same context; false when there is none.
bool CallReplaced(uint32_t guest, PPCContext& ctx, uint8_t* base);

}  // namespace rex::runtime

// At namespace scope: REX_FUNCTION_OVERRIDE(0x823BF3E8, SkipIntroHook);
#define REX_OVERRIDE_CONCAT2(a, b) a##b
#define REX_OVERRIDE_CONCAT(a, b) REX_OVERRIDE_CONCAT2(a, b)
#define REX_FUNCTION_OVERRIDE(guest, function) \
  static const ::rex::runtime::FunctionOverride REX_OVERRIDE_CONCAT(rex_function_override_, __LINE__)(guest, &function)

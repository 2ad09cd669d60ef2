// Cost of the checked guest reads and of a function-table lookup.
#include <benchmark/benchmark.h>

#include "bench/bench_report.h"
#include "bench/gbench_main.h"

#include "rex/memory.h"
#include "rex/ppc.h"

namespace {

// Both statics are set up on the first call and shared by the checks and the timed loops.
// Initialize must come before LookupHeap, and the 1 MiB read-write range at 0x82000000 backs the
// addresses read and written below.
rex::memory::Memory& SharedMemory() {
  static rex::memory::Memory memory;
  static bool ready = [] {
    memory.Initialize();
    memory.LookupHeap(0x82000000)->AllocFixed(0x82000000, 0x100000, rex::memory::kMemoryProtectReadWrite);
    return true;
  }();
  (void)ready;
  return memory;
}

void CheckedRead32(benchmark::State& state) {
  rex::memory::Memory& memory = SharedMemory();
  uint32_t address = 0x82000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memory.Read<uint32_t>(address));
    // The mask keeps the offset word-aligned and below 1 MiB: after 0x820FFFFC the sum is
    // 0x82100000, which masks to offset 0, so the next read is at 0x82000000 again and stays
    // inside the allocated range.
    address = 0x82000000 + ((address + 4) & 0xFFFFC);
  }
}
BENCHMARK(CheckedRead32);

void QueryRegionInfo(benchmark::State& state) {
  rex::memory::Memory& memory = SharedMemory();
  // Looked up outside the loop, so only the query itself is timed.
  rex::memory::BaseHeap* heap = memory.LookupHeap(0x82000000);
  rex::memory::HeapAllocationInfo info;
  for (auto _ : state) benchmark::DoNotOptimize(heap->QueryRegionInfo(0x82000040, &info));
}
BENCHMARK(QueryRegionInfo);

void Nop(rex::PPCContext&, uint8_t*) {}

std::vector<rex::PPCFuncMapping>& TenThousandRows() {
  static std::vector<rex::PPCFuncMapping> rows = [] {
    std::vector<rex::PPCFuncMapping> r;
    for (uint32_t i = 0; i < 10000; ++i) r.push_back({0x822D0000u + i * 0x40, &Nop});
    // The table is handed over as a bare pointer without a count, so this zero row marks its end.
    r.push_back({0, nullptr});
    return r;
  }();
  return rows;
}

void ResolveInTenThousandRows(benchmark::State& state) {
  rex::runtime::FunctionTable table(TenThousandRows().data());
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Resolve(0x822D0000u + (i % 10000) * 0x40));
    // 7919 shares no factor with 10000, so the index jumps about (0, 7919, 5838, 3757) and reaches
    // each row once before repeating, instead of walking neighbouring rows.
    i += 7919;
  }
}
BENCHMARK(ResolveInTenThousandRows);

// What the timed calls answer, checked before they are timed.
void CheckResults() {
  rex::memory::Memory& memory = SharedMemory();
  // Four different bytes, so the byte check below can tell the order in memory.
  memory.Write<uint32_t>(0x82000010, 0x11223344u);
  bench::Require("guest_memory", memory.Read<uint32_t>(0x82000010) == std::optional<uint32_t>(0x11223344u),
                 "a written word reads back");
  const auto* bytes = memory.TranslateVirtual<uint8_t>(0x82000010);
  bench::Require("guest_memory", bytes != nullptr && bytes[0] == 0x11 && bytes[3] == 0x44,
                 "guest words are big-endian");
  rex::memory::HeapAllocationInfo info;
  bench::Require("guest_memory",
                 memory.LookupHeap(0x82000000)->QueryRegionInfo(0x82000040, &info) &&
                     (info.state & rex::memory::kMemoryAllocationCommit) != 0,
                 "the region query finds the committed range");
  rex::runtime::FunctionTable table(TenThousandRows().data());
  bench::Require("guest_memory", table.Resolve(0x822D0000u + 9999 * 0x40) == &Nop, "the last row resolves");
  // 0x822D0004 lies between row 0 at 0x822D0000 and row 1 at 0x822D0040: a lookup must match a
  // start address exactly, not the nearest row below.
  bench::Require("guest_memory", table.Resolve(0x822D0004u) == nullptr, "an address between rows does not");
}

}  // namespace

int main(int argc, char** argv) {
  CheckResults();
  return bench::RunBenchmarks("guest_memory", argc, argv);
}

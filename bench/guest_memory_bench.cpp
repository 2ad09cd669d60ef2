// Cost of the checked guest reads and of a function-table lookup.
#include <benchmark/benchmark.h>

#include "rex/memory.h"
#include "rex/ppc.h"

namespace {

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
    address = 0x82000000 + ((address + 4) & 0xFFFFC);
  }
}
BENCHMARK(CheckedRead32);

void QueryRegionInfo(benchmark::State& state) {
  rex::memory::Memory& memory = SharedMemory();
  rex::memory::BaseHeap* heap = memory.LookupHeap(0x82000000);
  rex::memory::HeapAllocationInfo info;
  for (auto _ : state) benchmark::DoNotOptimize(heap->QueryRegionInfo(0x82000040, &info));
}
BENCHMARK(QueryRegionInfo);

void Nop(rex::PPCContext&, uint8_t*) {}

void ResolveInTenThousandRows(benchmark::State& state) {
  static std::vector<rex::PPCFuncMapping> rows = [] {
    std::vector<rex::PPCFuncMapping> r;
    for (uint32_t i = 0; i < 10000; ++i) r.push_back({0x822D0000u + i * 0x40, &Nop});
    r.push_back({0, nullptr});
    return r;
  }();
  rex::runtime::FunctionTable table(rows.data());
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Resolve(0x822D0000u + (i % 10000) * 0x40));
    i += 7919;
  }
}
BENCHMARK(ResolveInTenThousandRows);

}  // namespace

BENCHMARK_MAIN();

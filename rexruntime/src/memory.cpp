/*
 * Reserves a 4 GiB guest address space on the host and manages it as heaps with their own page
 * sizes. Each BaseHeap records its pages as a map of runs, where a run is a stretch of pages with
 * equal state and protection. Allocation, protection and decommit all go through ApplyHost, which
 * changes the host mapping first and the runs second. The range checks behind ReadBytes and
 * WriteBytes consult those runs, not the host.
 */
#include "rex/memory.h"

#include <sys/mman.h>

#include <algorithm>

namespace rex::memory {
namespace {

constexpr uint64_t kAddressSpace = 0x100000000ull;
// The top heap sits 0x1000 higher on the host, so the reservation carries one more page.
constexpr size_t kReservation = kAddressSpace + 0x1000;

struct HeapLayout {
  uint32_t base;
  uint64_t size;
  uint32_t page_size;
};
// The ranges follow one another without gaps from 0 to 4 GiB, so every 32-bit address has a heap
// and a walk across a boundary finds the next one.
constexpr HeapLayout kHeaps[] = {
    {0x00000000, 0x40000000, 0x1000},                                        // virtual, 4 KiB pages
    {0x40000000, 0x40000000, 0x10000},                                       // virtual, 64 KiB pages (system heap)
    {0x80000000, 0x10000000, 0x1000},                                        // title image
    {0x90000000, 0x10000000, 0x1000},    {0xA0000000, 0x20000000, 0x10000},  // physical
    {0xC0000000, 0x20000000, 0x1000000}, {0xE0000000, 0x20000000, 0x1000},
};
constexpr uint32_t kSystemHeapBase = 0x40000000;

int HostProtection(uint32_t protect) {
  // A writable page is also readable on the host. The runs keep the requested flags, so the range
  // checks still tell the two apart.
  if (protect & kMemoryProtectWrite) return PROT_READ | PROT_WRITE;
  if (protect & kMemoryProtectRead) return PROT_READ;
  return PROT_NONE;
}

constexpr uint8_t kCommitted = kMemoryAllocationReserve | kMemoryAllocationCommit;

}  // namespace

BaseHeap::BaseHeap(uint8_t* membase, uint32_t heap_base, uint64_t heap_size, uint32_t page_size)
    : membase_(membase),
      heap_base_(heap_base),
      heap_size_(heap_size),
      page_size_(page_size),
      page_count_(static_cast<size_t>(heap_size / page_size)) {
  // One free run covers the heap at first. From then on the runs cover every page without gaps or
  // overlaps, keyed by their first page.
  runs_[0] = Run{page_count_, 0, 0};
}

bool BaseHeap::PageRange(uint32_t address, uint64_t size, size_t* first, size_t* count) const {
  if (size == 0 || !Contains(address)) return false;
  // Computed in 64 bits so that an end past 4 GiB is caught and does not wrap. With 4 KiB pages,
  // offset 0x1800 and size 0x1000 end at byte 0x27FF, so pages 1 and 2 are returned.
  uint64_t offset = address - heap_base_;
  if (offset + size > heap_size_) return false;
  *first = static_cast<size_t>(offset / page_size_);
  *count = static_cast<size_t>((offset + size - 1) / page_size_) - *first + 1;
  return true;
}

std::map<size_t, BaseHeap::Run>::const_iterator BaseHeap::RunAt(size_t page) const {
  // A run starts at page 0, so upper_bound has a predecessor for each page of the heap.
  return std::prev(runs_.upper_bound(page));
}

void BaseHeap::SetRuns(size_t first, size_t count, uint8_t state, uint8_t protect) {
  // Example: with one free run of 16 pages, setting pages 4 and 5 splits it into 0-3, 4-5 and
  // 6-15; the middle run is then replaced, and the outer two stay free.
  size_t end = first + count;
  // Split the runs that straddle the two edges.
  for (size_t edge : {first, end}) {
    // An end equal to page_count_ is the heap's own edge, with no run to split.
    if (edge >= page_count_) continue;
    auto it = RunAt(edge);
    if (it->first != edge) {
      // Copied before the map changes, because the tail's length needs the run's original count.
      Run head = it->second;
      size_t start = it->first;
      runs_[start].count = edge - start;
      runs_[edge] = Run{start + head.count - edge, head.state, head.protect};
    }
  }
  // After the splits no run crosses either edge, so what is erased lies wholly inside the range.
  runs_.erase(runs_.lower_bound(first), runs_.lower_bound(end));
  auto it = runs_.emplace(first, Run{count, state, protect}).first;
  // Merge with equal neighbours.
  auto next = std::next(it);
  if (next != runs_.end() && next->second.state == state && next->second.protect == protect) {
    // The following run is absorbed first, so a merge with the preceding run carries both along.
    it->second.count += next->second.count;
    runs_.erase(next);
  }
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.state == state && prev->second.protect == protect) {
      prev->second.count += it->second.count;
      runs_.erase(it);
    }
  }
}

// Every bit in protect must be present in each run; passing 0 asks only whether the pages are
// committed.
bool BaseHeap::AllCommitted(size_t first, size_t count, uint32_t protect) const {
  size_t end = first + count;
  for (auto it = RunAt(first); it != runs_.end() && it->first < end; ++it) {
    if (!(it->second.state & kMemoryAllocationCommit) || (it->second.protect & protect) != protect) return false;
  }
  return true;
}

bool BaseHeap::ApplyHost(size_t first, size_t count, uint32_t state, uint32_t protect) {
  uint8_t* host = membase_ + heap_base_ + host_address_offset() + first * page_size_;
  size_t length = count * page_size_;
  int prot = (state & kMemoryAllocationCommit) ? HostProtection(protect) : PROT_NONE;
  // On failure the runs are left untouched, so the records do not claim a change the host refused.
  if (mprotect(host, length, prot) != 0) return false;
  // Drops the contents of decommitted pages, so on Linux they read as zero when committed again.
  if (!(state & kMemoryAllocationCommit)) madvise(host, length, MADV_DONTNEED);
  SetRuns(first, count, static_cast<uint8_t>(state), static_cast<uint8_t>(protect));
  return true;
}

bool BaseHeap::QueryRegionInfo(uint32_t address, HeapAllocationInfo* info) const {
  if (!info || !Contains(address)) return false;
  std::lock_guard lock(mutex_);
  size_t index = (address - heap_base_) / page_size_;
  auto it = RunAt(index);
  const Run& run = it->second;
  // Counted from the queried page, not the run's start: page 6 in a run of 6 pages starting at
  // page 4 gives 4 pages.
  uint64_t region = static_cast<uint64_t>(it->first + run.count - index) * page_size_;
  info->base_address = heap_base_ + static_cast<uint32_t>(index * page_size_);
  info->allocation_base = heap_base_;
  info->allocation_protect = run.protect;
  info->region_size = static_cast<uint32_t>(region);  // a heap is at most 1 GiB
  info->state = run.state;
  info->protect = run.protect;
  return true;
}

bool BaseHeap::AllocFixed(uint32_t address, uint32_t size, uint32_t protect) {
  size_t first, count;
  if (!PageRange(address, size, &first, &count)) return false;
  std::lock_guard lock(mutex_);
  // Pages need not be free. Those already committed keep their contents and take the new
  // protection.
  return ApplyHost(first, count, kCommitted, protect);
}

bool BaseHeap::Alloc(uint32_t size, uint32_t alignment, uint32_t protect, uint32_t* out) {
  if (size == 0 || !out) return false;
  // The sum is made in 64 bits, so a size near 4 GiB rounds up without wrapping.
  size_t count = (static_cast<uint64_t>(size) + page_size_ - 1) / page_size_;
  // Alignment becomes a step in pages counted from the heap base: 0x10000 on 4 KiB pages is 16, so
  // a free run starting at page 5 is tried from page 16.
  size_t step = std::max<size_t>(1, (std::max(alignment, page_size_) + page_size_ - 1) / page_size_);
  std::lock_guard lock(mutex_);
  // Runs are visited in address order, so the lowest one that fits is used.
  for (const auto& [start, run] : runs_) {
    if (run.state != 0) continue;
    size_t first = (start + step - 1) / step * step;
    if (first + count > start + run.count) continue;
    // ApplyHost rewrites runs_, which can invalidate the loop's references, so both outcomes must
    // leave the loop.
    if (!ApplyHost(first, count, kCommitted, protect)) return false;
    *out = heap_base_ + static_cast<uint32_t>(first * page_size_);
    return true;
  }
  return false;
}

bool BaseHeap::Protect(uint32_t address, uint32_t size, uint32_t protect) {
  size_t first, count;
  if (!PageRange(address, size, &first, &count)) return false;
  std::lock_guard lock(mutex_);
  // One free page in the range refuses the whole call; otherwise changing protection would also
  // allocate that page.
  if (!AllCommitted(first, count, 0)) return false;
  return ApplyHost(first, count, kCommitted, protect);
}

bool BaseHeap::Decommit(uint32_t address, uint32_t size) {
  size_t first, count;
  if (!PageRange(address, size, &first, &count)) return false;
  std::lock_guard lock(mutex_);
  // State 0 marks the pages free, so a later Alloc may hand them out.
  return ApplyHost(first, count, 0, 0);
}

bool BaseHeap::RangeHas(uint32_t address, uint32_t length, uint32_t protect) const {
  size_t first, count;
  // A length of 0 is checked as 1 byte, so the address itself must still be committed.
  if (!PageRange(address, std::max<uint32_t>(length, 1), &first, &count)) return false;
  std::lock_guard lock(mutex_);
  return AllCommitted(first, count, protect);
}

Memory::Memory() = default;

Memory::~Memory() {
  // The heaps hold raw pointers into the mapping, so they go before it is unmapped.
  heaps_.clear();
  if (membase_) munmap(membase_, reserved_);
}

bool Memory::Initialize() {
  if (membase_) return true;
  // Takes address space only: PROT_NONE makes any access fault until ApplyHost opens the pages.
  void* base = mmap(nullptr, kReservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
  membase_ = static_cast<uint8_t*>(base);
  reserved_ = kReservation;
  for (const HeapLayout& layout : kHeaps) {
    heaps_.push_back(std::make_unique<BaseHeap>(membase_, layout.base, layout.size, layout.page_size));
  }
  return true;
}

BaseHeap* Memory::LookupHeap(uint32_t address) const {
  for (const auto& heap : heaps_) {
    if (heap->Contains(address)) return heap.get();
  }
  return nullptr;
}

uint32_t Memory::SystemHeapAlloc(uint32_t size, uint32_t alignment, uint32_t /*flags*/) {
  BaseHeap* heap = LookupHeap(kSystemHeapBase);
  uint32_t address = 0;
  if (!heap || size == 0) return 0;
  std::lock_guard lock(system_heap_mutex_);
  // 0 can stand for failure because this heap starts at 0x40000000.
  return heap->Alloc(size, alignment, kMemoryProtectReadWrite, &address) ? address : 0;
}

namespace {
// Walks [address, address + length) heap by heap. The host copy of the range is
// contiguous except across 0xE0000000, so a range crossing that line is refused.
template <typename Heaps>
bool RangeCommitted(const Heaps& heaps, uint32_t address, uint32_t length, uint32_t protect) {
  uint64_t start = address;
  uint64_t end = start + std::max<uint32_t>(length, 1);
  if (end > kAddressSpace) return false;
  if (start < 0xE0000000u && end > 0xE0000000u) return false;
  while (start < end) {
    const BaseHeap* heap = heaps.LookupHeap(static_cast<uint32_t>(start));
    if (!heap) return false;
    uint64_t heap_end = uint64_t{heap->heap_base()} + heap->heap_size();
    // Each step stops at the heap's end: 0x20 bytes from 0x3FFFFFF0 are checked as 0x10 in the
    // first heap and 0x10 in the next.
    uint64_t part = std::min(end, heap_end) - start;
    if (!heap->RangeHas(static_cast<uint32_t>(start), static_cast<uint32_t>(part), protect)) return false;
    start += part;
  }
  return true;
}
}  // namespace

bool Memory::IsReadable(uint32_t address, uint32_t length) const {
  return membase_ && RangeCommitted(*this, address, length, kMemoryProtectRead);
}

bool Memory::IsWritable(uint32_t address, uint32_t length) const {
  return membase_ && RangeCommitted(*this, address, length, kMemoryProtectWrite);
}

bool Memory::ReadBytes(uint32_t address, void* out, uint32_t length) const {
  // The whole range is checked before the copy, so a refused read leaves out unchanged.
  if (!IsReadable(address, length)) return false;
  if (length) std::memcpy(out, TranslateGuestAddress(membase_, address), length);
  return true;
}

bool Memory::WriteBytes(uint32_t address, const void* data, uint32_t length) {
  if (!IsWritable(address, length)) return false;
  if (length) std::memcpy(TranslateGuestAddress(membase_, address), data, length);
  return true;
}

}  // namespace rex::memory

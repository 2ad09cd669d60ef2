// Guest memory: one 4 GiB address space reserved on the host and committed by
// page, split into heaps. Every multi-byte guest value is big-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace rex {

namespace detail {
constexpr uint16_t bswap(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint64_t bswap(uint64_t v) { return __builtin_bswap64(v); }
}  // namespace detail

template <typename T>
constexpr T byte_swap(T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (sizeof(T) == 1) {
    return value;
  } else {
    using U = std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>;
    static_assert(sizeof(U) == sizeof(T));
    return std::bit_cast<T>(detail::bswap(std::bit_cast<U>(value)));
  }
}

// A value stored in guest (big-endian) byte order.
template <typename T>
struct be {
  T raw{};
  be() = default;
  be(T value) : raw(byte_swap(value)) {}  // NOLINT: converts like the value it holds
  T get() const { return byte_swap(raw); }
  operator T() const { return get(); }  // NOLINT
  be& operator=(T value) {
    raw = byte_swap(value);
    return *this;
  }
};

// A guest address together with the host pointer it maps to (null for 0).
template <typename T = void>
struct MappedPtr {
  T* host = nullptr;
  uint32_t guest = 0;
  explicit operator bool() const { return host != nullptr; }
  T* operator->() const { return host; }
};

}  // namespace rex

namespace rex::memory {

// HeapAllocationInfo::state bits.
inline constexpr uint32_t kMemoryAllocationReserve = 1;
inline constexpr uint32_t kMemoryAllocationCommit = 2;
// Protection bits.
inline constexpr uint32_t kMemoryProtectRead = 1;
inline constexpr uint32_t kMemoryProtectWrite = 2;
inline constexpr uint32_t kMemoryProtectReadWrite = kMemoryProtectRead | kMemoryProtectWrite;

// Host address of a guest address: base + address, plus 0x1000 from 0xE0000000 up.
inline constexpr uint32_t HostAddressOffset(uint32_t guest_address) {
  return guest_address >= 0xE0000000u ? 0x1000u : 0u;
}
inline uint8_t* TranslateGuestAddress(uint8_t* base, uint32_t guest_address) {
  return base + guest_address + HostAddressOffset(guest_address);
}

struct HeapAllocationInfo {
  uint32_t base_address = 0;     // start of the page holding the address
  uint32_t allocation_base = 0;  // start of the heap
  uint32_t allocation_protect = 0;
  uint32_t region_size = 0;  // bytes of the run of pages alike, from base_address
  uint32_t state = 0;        // kMemoryAllocation* bits, 0 when free
  uint32_t protect = 0;      // kMemoryProtect* bits
};

// One range of the guest address space with a fixed page size.
class BaseHeap {
 public:
  BaseHeap(uint8_t* membase, uint32_t heap_base, uint64_t heap_size, uint32_t page_size);
  BaseHeap(const BaseHeap&) = delete;
  BaseHeap& operator=(const BaseHeap&) = delete;

  uint32_t heap_base() const { return heap_base_; }
  uint64_t heap_size() const { return heap_size_; }
  uint32_t page_size() const { return page_size_; }
  uint32_t host_address_offset() const { return HostAddressOffset(heap_base_); }
  bool Contains(uint32_t address) const { return address >= heap_base_ && address - heap_base_ < heap_size_; }

  bool QueryRegionInfo(uint32_t address, HeapAllocationInfo* info) const;

  // Commits every page touching [address, address + size) with `protect`
  // (pages already committed keep their contents). False when the range leaves the heap.
  bool AllocFixed(uint32_t address, uint32_t size, uint32_t protect);
  // Commits a fresh, zeroed run of free pages; its guest address goes to *out.
  bool Alloc(uint32_t size, uint32_t alignment, uint32_t protect, uint32_t* out);
  bool Protect(uint32_t address, uint32_t size, uint32_t protect);
  // Returns the pages to the reserved, inaccessible state; their contents are lost.
  bool Decommit(uint32_t address, uint32_t size);

  // True when all of [address, address + length) lies in committed pages with every bit of `protect`.
  bool RangeHas(uint32_t address, uint32_t length, uint32_t protect) const;

 private:
  // Runs of pages with the same attributes, keyed by first page; they cover the heap
  // and neighbours always differ, so a query is one lookup.
  struct Run {
    size_t count;
    uint8_t state;
    uint8_t protect;
  };
  bool PageRange(uint32_t address, uint64_t size, size_t* first, size_t* count) const;
  bool ApplyHost(size_t first, size_t count, uint32_t state, uint32_t protect);
  std::map<size_t, Run>::const_iterator RunAt(size_t page) const;
  void SetRuns(size_t first, size_t count, uint8_t state, uint8_t protect);
  bool AllCommitted(size_t first, size_t count, uint32_t protect) const;

  uint8_t* membase_;
  uint32_t heap_base_;
  uint64_t heap_size_;
  uint32_t page_size_;
  size_t page_count_;
  mutable std::mutex mutex_;
  std::map<size_t, Run> runs_;
};

class Memory {
 public:
  Memory();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Reserves the address space (4 GiB + 4 KiB, inaccessible until committed).
  bool Initialize();
  uint8_t* virtual_membase() const { return membase_; }

  // The heap that holds the address, or null.
  BaseHeap* LookupHeap(uint32_t address) const;
  // A committed, zeroed, read-write block; 0 on failure.
  uint32_t SystemHeapAlloc(uint32_t size, uint32_t alignment = 0x20, uint32_t flags = 0);

  template <typename T = uint8_t>
  T* TranslateVirtual(uint32_t address) const {
    return address ? reinterpret_cast<T*>(TranslateGuestAddress(membase_, address)) : nullptr;
  }
  template <typename T = void>
  MappedPtr<T> Map(uint32_t address) const {
    return {TranslateVirtual<T>(address), address};
  }

  bool IsReadable(uint32_t address, uint32_t length) const;
  bool IsWritable(uint32_t address, uint32_t length) const;

  // Checked accesses: refused (empty / false) unless the whole range is committed
  // with the needed access. Values are converted from and to big-endian.
  bool ReadBytes(uint32_t address, void* out, uint32_t length) const;
  bool WriteBytes(uint32_t address, const void* data, uint32_t length);
  template <typename T>
  std::optional<T> Read(uint32_t address) const {
    T value;
    if (!ReadBytes(address, &value, sizeof(T))) return std::nullopt;
    return byte_swap(value);
  }
  template <typename T>
  bool Write(uint32_t address, T value) {
    value = byte_swap(value);
    return WriteBytes(address, &value, sizeof(T));
  }

 private:
  uint8_t* membase_ = nullptr;
  size_t reserved_ = 0;
  std::vector<std::unique_ptr<BaseHeap>> heaps_;
  std::mutex system_heap_mutex_;
};

}  // namespace rex::memory

#include "title/guest_objects.h"

#include <bit>
#include <cstring>

#include "rex/kernel.h"
#include "rex/memory.h"

namespace tbx {
namespace {

constexpr uint32_t kLowestAddress = 0x10000;
constexpr uint64_t kGuestLimit = 0x90000000ull;  // readers stop below the physical ranges

// The end of the run of committed, readable pages that holds `address` (0 when
// the address is not readable), and the heap's host offset.
uint64_t ReadableRunEnd(const rex::memory::Memory& memory, uint32_t address, uint32_t* host_offset) {
  const rex::memory::BaseHeap* heap = memory.LookupHeap(address);
  if (!heap) return 0;
  rex::memory::HeapAllocationInfo info{};
  if (!heap->QueryRegionInfo(address, &info)) return 0;
  if (!(info.state & rex::memory::kMemoryAllocationCommit) || !(info.protect & rex::memory::kMemoryProtectRead)) {
    return 0;
  }
  if (host_offset) *host_offset = heap->host_address_offset();
  return static_cast<uint64_t>(address - address % heap->page_size()) + info.region_size;
}

// The host address of a range that lies in one readable run, or null.
const uint8_t* CheckedHost(uint32_t address, uint32_t length) {
  rex::memory::Memory* memory = GuestMemory();
  if (!memory || !memory->virtual_membase() || address < kLowestAddress) return nullptr;
  if (static_cast<uint64_t>(address) + length > 0x100000000ull) return nullptr;
  uint32_t host_offset = 0;
  if (static_cast<uint64_t>(address) + length > ReadableRunEnd(*memory, address, &host_offset)) return nullptr;
  return memory->virtual_membase() + address + host_offset;
}

// Like CheckedHost, but the range may cross from one readable run into the next
// (pages whose protection differs). Only below 0x90000000, where host addresses
// are contiguous.
bool ReadableAcrossRuns(uint32_t address, uint32_t length) {
  rex::memory::Memory* memory = GuestMemory();
  if (!memory || !memory->virtual_membase() || address < kLowestAddress) return false;
  const uint64_t end = static_cast<uint64_t>(address) + length;
  if (end > kGuestLimit) return false;
  uint64_t at = address;
  while (at < end) {
    const uint64_t run_end = ReadableRunEnd(*memory, static_cast<uint32_t>(at), nullptr);
    if (run_end <= at) return false;
    at = run_end;
  }
  return true;
}

}  // namespace

bool GuestRangeReadable(uint32_t address, uint32_t length) { return CheckedHost(address, length) != nullptr; }

bool GuestRangeWritable(uint32_t address, uint32_t length) {
  rex::memory::Memory* memory = GuestMemory();
  return memory != nullptr && address >= kLowestAddress && static_cast<uint64_t>(address) + length <= 0x100000000ull &&
         memory->IsWritable(address, length);
}

std::optional<uint32_t> ReadGuestU32(uint32_t address) {
  if (address < kLowestAddress || address > kGuestLimit - 4) return std::nullopt;
  const uint8_t* host = CheckedHost(address, 4);
  if (!host) return std::nullopt;
  uint32_t value;
  std::memcpy(&value, host, 4);
  return rex::byte_swap(value);
}

uint8_t ReadGuestByte(uint32_t address) {
  if (address < kLowestAddress || address > kGuestLimit - 1) return 0;
  const uint8_t* host = CheckedHost(address, 1);
  return host ? *host : 0;
}

float ReadGuestFloat(uint32_t address) { return std::bit_cast<float>(ReadGuestU32(address).value_or(0)); }

int32_t ReadGuestI32(uint32_t address) { return static_cast<int32_t>(ReadGuestU32(address).value_or(0)); }

uint32_t FindWorldInfo() {
  uint32_t object = guest::kWorldPointer;
  for (uint32_t offset : {0u, guest::kWorldLink, guest::kWorldLinkTable, guest::kWorldTableInfo}) {
    std::optional<uint32_t> next = ReadGuestU32(object + offset);
    if (!next || *next == 0) return 0;
    object = *next;
  }
  return object;
}

uint32_t FindGameInfo() {
  const uint32_t world_info = FindWorldInfo();
  if (world_info == 0) return 0;
  return ReadGuestU32(world_info + guest::kWorldInfoGameInfo).value_or(0);
}

std::string ReadGuestFString(const uint8_t* base, uint32_t address) {
  if (!base || address < kLowestAddress || static_cast<uint64_t>(address) + 12 > kGuestLimit) return "";
  // The descriptor and the characters are the title's live argument, possibly
  // stale: both go through the region test before they are read.
  const std::optional<uint32_t> data = ReadGuestU32(address + guest::kStringData);
  const std::optional<uint32_t> count = ReadGuestU32(address + guest::kStringCount);
  if (!data || !count) return "";
  if (*data <= 0xFFFF || *count < 12 || *count > 4096) return "";
  if (static_cast<uint64_t>(*data) + 2ull * *count > kGuestLimit) return "";
  if (!ReadableAcrossRuns(*data, 2 * *count)) return "";
  const uint8_t* units = base + *data + rex::memory::HostAddressOffset(*data);
  auto unit = [&](uint32_t i) { return static_cast<uint16_t>(units[2 * i] << 8 | units[2 * i + 1]); };
  const uint16_t first = unit(0);
  if (first != 'O' && first != 'S' && first != 'o' && first != 's') return "";
  std::string text;
  for (uint32_t i = 0; i < *count; ++i) {
    const uint16_t c = unit(i);
    if (c == 0) break;
    text += c < 128 ? static_cast<char>(c) : '?';
  }
  return text;
}

rex::memory::Memory* GuestMemory() {
  rex::system::KernelState* state = rex::system::kernel_state();
  return state ? state->memory() : nullptr;
}

}  // namespace tbx

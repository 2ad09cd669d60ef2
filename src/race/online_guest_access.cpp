#include "race/online_guest_access.h"

#include "title/guest_objects.h"
#include "rex/kernel.h"
#include "rex/memory.h"

namespace tbx {
namespace {

// Below 0x10000 lies no title object: a field of a null pointer is never read.
bool InRange(uint32_t address, uint32_t length) {
  return address >= 0x10000u && static_cast<uint64_t>(address) + length <= 0x100000000ull;
}

}  // namespace

bool ReadGuestBytes(uint32_t address, void* out, uint32_t length) {
  rex::memory::Memory* memory = GuestMemory();
  if (memory == nullptr || !InRange(address, length) || !GuestRangeReadable(address, length)) return false;
  return memory->ReadBytes(address, out, length);
}

std::optional<uint8_t> ReadGuestByteChecked(uint32_t address) {
  uint8_t byte = 0;
  if (!ReadGuestBytes(address, &byte, 1)) return std::nullopt;
  return byte;
}

std::optional<uint16_t> ReadGuestU16(uint32_t address) {
  uint8_t bytes[2];
  if (!ReadGuestBytes(address, bytes, 2)) return std::nullopt;
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

bool WriteGuestBytes(uint32_t address, const void* data, uint32_t length) {
  rex::memory::Memory* memory = GuestMemory();
  return memory != nullptr && InRange(address, length) && memory->WriteBytes(address, data, length);
}

bool WriteGuestU32(uint32_t address, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return WriteGuestBytes(address, bytes, 4);
}

bool WriteGuestU64(uint32_t address, uint64_t value) {
  return WriteGuestU32(address, static_cast<uint32_t>(value >> 32)) &&
         WriteGuestU32(address + 4, static_cast<uint32_t>(value));
}

}  // namespace tbx

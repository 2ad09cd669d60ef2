// Checked access to guest records the online overrides are handed: a value is
// read or written only when its whole range is committed with that access.
#pragma once

#include <cstdint>
#include <optional>

namespace tbx {

bool ReadGuestBytes(uint32_t address, void* out, uint32_t length);
std::optional<uint8_t> ReadGuestByteChecked(uint32_t address);
std::optional<uint16_t> ReadGuestU16(uint32_t address);
bool WriteGuestBytes(uint32_t address, const void* data, uint32_t length);
bool WriteGuestU32(uint32_t address, uint32_t value);
bool WriteGuestU64(uint32_t address, uint64_t value);

}  // namespace tbx

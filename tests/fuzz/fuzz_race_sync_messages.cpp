// Race-sync datagrams from a peer: whatever parses is written again and parsed
// again, and the second reading gives the same fields; the only changes the
// writer may make are its quantising limit (a rotation, velocity or speed of
// -32768 is written as -32767) and kind 3's unit values, clamped when read.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "race/race_sync_messages.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<tbx::RaceSyncMessage> first = tbx::ParseRaceSyncMessage(data, size);
  if (!first) return 0;
  const std::vector<uint8_t> written = tbx::WriteRaceSyncMessage(*first);
  Check(written.size() == size);
  std::optional<tbx::RaceSyncMessage> second = tbx::ParseRaceSyncMessage(written.data(), written.size());
  Check(second.has_value());
  Check(second->index() == first->index());
  Check(tbx::WriteRaceSyncMessage(*second) == written);

  // Byte for byte the same as the input, but where the writer's limits apply.
  std::vector<bool> lossy(size, false);
  const uint8_t kind = data[3];
  if (kind == 3) {
    for (size_t i = 49; i < 57; ++i) lossy[i] = true;
  }
  if (kind == 9) {
    for (size_t kart = 39; kart + 29 <= size; kart += 29) {
      for (size_t c = 0; c < 8; ++c) {  // rotation x4, velocity x3, speed
        const size_t at = kart + 13 + 2 * c;
        if (U16(data + at) == 0x8000) {
          Check(U16(written.data() + at) == 0x8001);
          lossy[at] = lossy[at + 1] = true;
        }
      }
    }
  }
  for (size_t i = 0; i < size; ++i) Check(lossy[i] || written[i] == data[i]);
  return 0;
}

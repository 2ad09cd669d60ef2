/*
 * Lists the hardware adapters and picks one by request; each call enumerates the adapters again.
 */
#include "graphics_adapters.h"

#include "rex/system/graphics_adapters.h"

namespace tbx {

std::vector<GraphicsAdapterEntry> EnumerateGraphicsAdapters() {
  std::vector<GraphicsAdapterEntry> list;
  for (const auto& a : rex::system::EnumerateAdapters()) {
    if (!a.software) list.push_back({a.index, a.description});
  }
  return list;
}

GraphicsAdapterInfo FindGraphicsAdapter(std::int32_t requested) {
  GraphicsAdapterInfo info;
  for (const auto& a : rex::system::EnumerateAdapters()) {
    bool match = false;
    if (requested >= 0) {
      match = a.index == requested;
    } else if (requested == -2) {
      match = a.software;
    } else {
      // -1, like the other negative values except -2, takes the first hardware adapter.
      match = !a.software;
    }
    if (match) {
      info = {a.index, a.description, a.vendor_id, a.device_id, true};
      break;
    }
  }
  // Without a match the caller gets the default-constructed info.
  return info;
}

}  // namespace tbx

#include "graphics_adapters.h"

#if __has_include("rex/system/graphics_adapters.h")
#include "rex/system/graphics_adapters.h"
#define TBX_HAVE_ADAPTER_PROVIDER 1
#endif

namespace tbx {

namespace {

struct ProviderAdapter {
  std::int32_t index = 0;
  std::string description;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  bool software = false;
};

// Every adapter the runtime can create a device on, in enumeration order.
std::vector<ProviderAdapter> ProviderAdapters() {
  std::vector<ProviderAdapter> adapters;
#ifdef TBX_HAVE_ADAPTER_PROVIDER
  for (const auto& a : rex::system::EnumerateAdapters()) {
    adapters.push_back({a.index, a.description, a.vendor_id, a.device_id, a.software});
  }
#endif
  return adapters;
}

}  // namespace

std::vector<GraphicsAdapterEntry> EnumerateGraphicsAdapters() {
  std::vector<GraphicsAdapterEntry> list;
  for (const auto& a : ProviderAdapters()) {
    if (!a.software) list.push_back({a.index, a.description});
  }
  return list;
}

GraphicsAdapterInfo FindGraphicsAdapter(std::int32_t requested) {
  GraphicsAdapterInfo info;
  for (const auto& a : ProviderAdapters()) {
    bool match = false;
    if (requested >= 0) {
      match = a.index == requested;
    } else if (requested == -2) {
      match = a.software;
    } else {
      match = !a.software;
    }
    if (match) {
      info = {a.index, a.description, a.vendor_id, a.device_id, true};
      break;
    }
  }
  return info;
}

}  // namespace tbx

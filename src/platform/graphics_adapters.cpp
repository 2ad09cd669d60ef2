/*
 * Reads the runtime's adapter list afresh on every call and copies out either the hardware cards
 * or the one adapter that matches a request.
 */
#include "platform/graphics_adapters.h"

#include "rex/system/graphics_adapters.h"

namespace tbx {

std::vector<GraphicsAdapterEntry> EnumerateGraphicsAdapters() {
  std::vector<GraphicsAdapterEntry> list;
  for (const auto& a : rex::system::EnumerateAdapters()) {
    if (!a.software) list.push_back({a.index, a.description});
  }
  return list;
}

std::string GraphicsCardLabel(const std::vector<GraphicsAdapterEntry>& cards, const GraphicsAdapterEntry& card) {
  int same_name = 0;
  for (const GraphicsAdapterEntry& other : cards) same_name += other.name == card.name ? 1 : 0;
  // The count includes the card itself when listed, so two cards X at 0 and 1 become "X (0)" and
  // "X (1)".
  if (same_name >= 2) return card.name + " (" + std::to_string(card.index) + ")";
  return card.name;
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
      match = !a.software;
    }
    if (match) {
      info = {a.index, a.description, a.vendor_id, a.device_id, true};
      break;
    }
  }
  // Without a match the defaults remain: index -1 and found false.
  return info;
}

}  // namespace tbx

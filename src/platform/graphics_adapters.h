// The graphics cards that can run the game, from the runtime's adapter
// provider: the usable hardware cards, and one card picked by the runtime's
// adapter number. Neither keeps state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tbx {

struct GraphicsAdapterEntry {
  std::int32_t index = 0;  // position in the system's adapter enumeration
  std::string name;
};

struct GraphicsAdapterInfo {
  std::int32_t index = -1;
  std::string name;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  bool found = false;
};

// Hardware cards in enumeration order; empty when there is none.
std::vector<GraphicsAdapterEntry> EnumerateGraphicsAdapters();

// A card's name as a list shows it: followed by " (index)" when another listed
// card has exactly the same name.
std::string GraphicsCardLabel(const std::vector<GraphicsAdapterEntry>& cards, const GraphicsAdapterEntry& card);

// requested >= 0: the adapter at that position; -2: the first software
// adapter; any other negative number: the first hardware adapter.
GraphicsAdapterInfo FindGraphicsAdapter(std::int32_t requested);

}  // namespace tbx

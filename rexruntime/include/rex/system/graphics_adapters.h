#pragma once
// The graphics adapters the program can use: one adapter named from the OpenGL renderer when
// a display exists, none headless. Injectable for tests.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rex::system {

struct GraphicsAdapter {
  int32_t index = 0;
  std::string description;  // GL_RENDERER
  uint32_t vendor_id = 0;   // PCI vendor from the GL vendor text when known, else 0
  uint32_t device_id = 0;   // not known through GL: 0
  bool software = false;    // a CPU renderer (llvmpipe, softpipe, swrast)
};

// Any thread; the first answer of the default provider is kept for the process.
std::vector<GraphicsAdapter> EnumerateAdapters();
// An empty function restores the default provider.
void SetAdapterProvider(std::function<std::vector<GraphicsAdapter>()> provider);

}  // namespace rex::system

/*
 * Lists the machine's graphics adapters, either through an installed provider or by asking OpenGL
 * which renderer it runs on. EnumerateAdapters prefers the provider and otherwise returns a cached
 * OpenGL result, filled by the first query made while video is available. The OpenGL path yields
 * at most one adapter, whose vendor and software flag are derived from the driver's strings. One
 * mutex guards both the provider and the cache.
 */
#include "rex/system/graphics_adapters.h"

#include <GL/gl.h>
#include <SDL2/SDL.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "ui/ui_internal.h"

namespace rex::system {
namespace {

std::mutex g_mutex;
std::function<std::vector<GraphicsAdapter>()> g_provider;
std::optional<std::vector<GraphicsAdapter>> g_cached;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Searches the lower-cased strings in a fixed order and answers with a PCI vendor id: a renderer
// "AMD Radeon RX" gives 0x1002. Text that matches none, such as "Mesa" with "llvmpipe", gives 0.
uint32_t VendorFromText(const std::string& vendor, const std::string& renderer) {
  std::string text = Lower(vendor + " " + renderer);
  if (text.find("nvidia") != std::string::npos) return 0x10DE;
  if (text.find("amd") != std::string::npos || text.find("radeon") != std::string::npos) return 0x1002;
  if (text.find("intel") != std::string::npos) return 0x8086;
  return 0;
}

// Reads the renderer through a current GL context, or a short-lived hidden one.
std::vector<GraphicsAdapter> QueryOpenGL() {
  if (!ui::internal::VideoAvailable()) return {};
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  SDL_Window* previous_window = SDL_GL_GetCurrentWindow();
  SDL_GLContext previous_context = SDL_GL_GetCurrentContext();
  // A context that is already current is only read from, so in that case no window is made and
  // nothing has to be torn down.
  if (!previous_context) {
    window = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL);
    if (!window) return {};
    context = SDL_GL_CreateContext(window);
    if (!context) {
      SDL_DestroyWindow(window);
      return {};
    }
  }
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const char* vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
  std::vector<GraphicsAdapter> out;
  if (renderer && *renderer) {
    GraphicsAdapter a;
    a.index = 0;
    a.description = renderer;
    a.vendor_id = VendorFromText(vendor ? vendor : "", a.description);
    std::string lower = Lower(a.description);
    a.software = lower.find("llvmpipe") != std::string::npos || lower.find("softpipe") != std::string::npos ||
                 lower.find("swrast") != std::string::npos;
    out.push_back(std::move(a));
  }
  if (context) {
    SDL_GL_MakeCurrent(nullptr, nullptr);
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    if (previous_context) SDL_GL_MakeCurrent(previous_window, previous_context);
  }
  return out;
}

}  // namespace

std::vector<GraphicsAdapter> EnumerateAdapters() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The provider runs with g_mutex held, so it must not call EnumerateAdapters or
  // SetAdapterProvider itself. Its answer is not stored in g_cached.
  if (g_provider) return g_provider();
  // Headless answers are not kept: a display may come up later in the process.
  if (!g_cached) {
    auto adapters = QueryOpenGL();
    if (!ui::internal::VideoAvailable()) return adapters;
    g_cached = std::move(adapters);
  }
  return *g_cached;
}

void SetAdapterProvider(std::function<std::vector<GraphicsAdapter>()> provider) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_provider = std::move(provider);
}

}  // namespace rex::system

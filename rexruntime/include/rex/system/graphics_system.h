#pragma once
// The GPU plugin: presentation set-up, presenter, immediate drawers and shader storage. The
// stand-in plugin ("opengl") presents ImGui over the window with OpenGL 3; there is no guest GPU.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rex::ui {
class Presenter;
class ImmediateDrawer;
class WindowedAppContext;
}  // namespace rex::ui

namespace rex::system {

inline constexpr const char* kStandInGpuPlugin = "opengl";
inline constexpr uint32_t X_STATUS_GRAPHICS_UNAVAILABLE = 0xC0000001;

class IGraphicsSystem {
 public:
  virtual ~IGraphicsSystem() = default;
  virtual const std::string& name() const = 0;
  // Makes the presenter: OpenGL with a display, headless (no graphics) without one.
  // 0 on success; 0x40000000 and above on failure.
  virtual uint32_t SetupPresentation(ui::WindowedAppContext& context) = 0;
  // Null before SetupPresentation.
  virtual ui::Presenter* presenter() = 0;
  // An immediate drawer bound to the presenter; null before SetupPresentation.
  virtual std::unique_ptr<ui::ImmediateDrawer> CreateImmediateDrawer() = 0;
  // No guest shaders exist here; records the request only.
  virtual void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool blocking) = 0;
  virtual uint32_t shader_storage_title_id() const = 0;
};

// The plugin of that name for the backend ("any" or "opengl"); null when unknown.
std::unique_ptr<IGraphicsSystem> LoadGpuPlugin(std::string_view name, std::string_view backend);

// Tests may add plugins of their own; an empty factory removes the name.
using GpuPluginFactory = std::function<std::unique_ptr<IGraphicsSystem>()>;
void RegisterGpuPlugin(std::string_view name, GpuPluginFactory factory);

}  // namespace rex::system

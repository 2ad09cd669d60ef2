// The runtime of one title: guest memory, the title's function table, the kernel
// state and the systems the title talks to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rex/audio/audio_system.h"
#include "rex/input/input_system.h"
#include "rex/kernel.h"
#include "rex/memory.h"
#include "rex/ppc.h"
#include "rex/system/graphics_system.h"
#include "rex/thread.h"

namespace rex {

namespace ui {
class WindowedAppContext;
class Window;
class ImGuiDrawer;
}  // namespace ui

inline constexpr uint32_t X_STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr uint32_t X_STATUS_NO_MEMORY = 0xC0000017;
inline constexpr uint32_t X_STATUS_INVALID_IMAGE_FORMAT = 0xC000007B;
// 0x40000000 and above: not a success.
inline constexpr bool StatusFailed(uint32_t status) { return status >= 0x40000000u; }

struct RuntimeConfig {
  // Owned by the runtime from Setup on.
  std::unique_ptr<system::IGraphicsSystem> graphics_system;
  std::string gpu_plugin;
  std::function<std::unique_ptr<audio::AudioSystem>(runtime::FunctionDispatcher* dispatcher)> audio_system_factory;
  std::function<std::unique_ptr<input::InputSystem>(bool tool_mode)> input_system_factory;
  // Called once Setup has built the kernel state and the systems.
  std::function<void(Runtime* runtime, system::KernelState* kernel_state)> kernel_init;
  bool tool_mode = false;
};

class Runtime {
 public:
  Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
          std::filesystem::path update_data_root, std::filesystem::path cache_root,
          std::filesystem::path metadata_root);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Reserves guest memory, builds the function table (with the registered overrides)
  // and the kernel state, and makes them the process's current ones. Without an image
  // no title code can run. Returns a status.
  uint32_t Setup(const PPCImageInfo& image, RuntimeConfig config);
  uint32_t Setup(RuntimeConfig config);

  // Loads the title's image header from a guest path ("game:\..." or "d:\..." under the
  // game data root): the file must start with "XEX2"; the title id and entry point come
  // from its header where present. Returns a status.
  uint32_t LoadXexImage(std::string_view guest_path);

  // The title's main thread, created suspended; null when the image has no function at
  // the entry point (or nothing is loaded).
  std::shared_ptr<system::XThread> PrepareModuleLaunch();

  // Asks the running title to end (guest code checks the kernel state's flag).
  void TerminateTitle();

  void set_app_context(ui::WindowedAppContext* context) { app_context_ = context; }
  ui::WindowedAppContext* app_context() const { return app_context_; }
  void set_display_window(ui::Window* window) { display_window_ = window; }
  ui::Window* display_window() const { return display_window_; }
  void set_imgui_drawer(ui::ImGuiDrawer* drawer) { imgui_drawer_ = drawer; }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_; }

  system::KernelState* kernel_state() const { return kernel_state_.get(); }
  memory::Memory* memory() const { return memory_.get(); }
  uint8_t* virtual_membase() const { return memory_ ? memory_->virtual_membase() : nullptr; }
  const runtime::FunctionTable& function_table() const { return function_table_; }
  // Each null when the configuration gave none.
  input::InputSystem* input_system() const { return input_system_.get(); }
  system::IGraphicsSystem* graphics_system() const { return graphics_system_.get(); }
  audio::AudioSystem* audio_system() const { return audio_system_.get(); }
  const std::string& gpu_plugin() const { return gpu_plugin_; }

  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  const std::filesystem::path& user_data_root() const { return user_data_root_; }
  const std::filesystem::path& update_data_root() const { return update_data_root_; }
  const std::filesystem::path& cache_root() const { return cache_root_; }
  const std::filesystem::path& metadata_root() const { return metadata_root_; }

  // Host path of a guest path under the game data root; empty when the path has another device.
  std::filesystem::path ResolveGuestPath(std::string_view guest_path) const;

  bool image_loaded() const { return image_loaded_; }
  uint32_t entry_point() const { return entry_point_; }

 private:
  uint32_t SetupInternal(const PPCImageInfo* image, RuntimeConfig config);

  std::filesystem::path game_data_root_;
  std::filesystem::path user_data_root_;
  std::filesystem::path update_data_root_;
  std::filesystem::path cache_root_;
  std::filesystem::path metadata_root_;

  ui::WindowedAppContext* app_context_ = nullptr;
  ui::Window* display_window_ = nullptr;
  ui::ImGuiDrawer* imgui_drawer_ = nullptr;

  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<system::IGraphicsSystem> graphics_system_;
  std::unique_ptr<audio::AudioSystem> audio_system_;
  std::unique_ptr<input::InputSystem> input_system_;
  std::string gpu_plugin_;
  runtime::FunctionTable function_table_;
  std::unique_ptr<system::KernelState> kernel_state_;
  bool image_loaded_ = false;
  uint32_t entry_point_ = 0;
  uint32_t stack_size_ = 0;
};

}  // namespace rex

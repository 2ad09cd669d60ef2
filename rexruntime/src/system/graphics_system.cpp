/*
 * Creates graphics systems by plugin name and supplies a built-in one that presents through OpenGL
 * or, in a headless context, through a headless presenter. Factories sit in a map behind a mutex;
 * LoadGpuPlugin looks there first and falls back to the built-in class for its own name.
 * SetupPresentation must succeed before that class can hand out a presenter or drawers.
 */
#include "rex/system/graphics_system.h"

#include <map>
#include <mutex>

#include "rex/ui/immediate_drawer.h"
#include "rex/ui/presenter.h"
#include "rex/ui/windowed_app_context.h"

namespace rex::system {
namespace {

class StandInGraphicsSystem : public IGraphicsSystem {
 public:
  const std::string& name() const override { return name_; }

  uint32_t SetupPresentation(ui::WindowedAppContext& context) override {
    // A repeated call keeps the existing presenter. After a failed OpenGL creation presenter_
    // stays null, so a later call tries again.
    if (presenter_) return 0;
    if (context.IsHeadless()) {
      presenter_ = ui::CreateHeadlessPresenter();
      return 0;
    }
    presenter_ = ui::CreateOpenGLPresenter();
    return presenter_ ? 0 : X_STATUS_GRAPHICS_UNAVAILABLE;
  }

  ui::Presenter* presenter() override { return presenter_.get(); }

  std::unique_ptr<ui::ImmediateDrawer> CreateImmediateDrawer() override {
    if (!presenter_) return nullptr;
    auto drawer = std::make_unique<ui::ImmediateDrawer>();
    // The drawer gets a plain pointer; this object keeps ownership of the presenter.
    drawer->SetPresenter(presenter_.get());
    return drawer;
  }

  void InitializeShaderStorage(const std::filesystem::path&, uint32_t title_id, bool) override {
    shader_title_id_ = title_id;
  }
  uint32_t shader_storage_title_id() const override { return shader_title_id_; }

 private:
  std::string name_ = kStandInGpuPlugin;
  std::unique_ptr<ui::Presenter> presenter_;
  uint32_t shader_title_id_ = 0;
};

std::mutex g_plugins_mutex;
std::map<std::string, GpuPluginFactory, std::less<>>& Plugins() {
  static std::map<std::string, GpuPluginFactory, std::less<>> plugins;
  return plugins;
}

}  // namespace

void RegisterGpuPlugin(std::string_view name, GpuPluginFactory factory) {
  std::lock_guard<std::mutex> lock(g_plugins_mutex);
  if (factory) {
    Plugins()[std::string(name)] = std::move(factory);
  } else {
    Plugins().erase(std::string(name));
  }
}

std::unique_ptr<IGraphicsSystem> LoadGpuPlugin(std::string_view name, std::string_view backend) {
  if (backend != "any" && backend != "opengl") return nullptr;
  GpuPluginFactory factory;
  {
    // The factory is copied out so that it runs without the lock and may itself register plugins.
    std::lock_guard<std::mutex> lock(g_plugins_mutex);
    auto it = Plugins().find(name);
    if (it != Plugins().end()) factory = it->second;
  }
  if (factory) return factory();
  if (name == kStandInGpuPlugin) return std::make_unique<StandInGraphicsSystem>();
  return nullptr;
}

}  // namespace rex::system

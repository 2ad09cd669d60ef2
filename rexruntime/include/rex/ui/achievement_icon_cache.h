#pragma once
// Icon textures of a runtime's achievements, decoded once per image and kept.

#include <cstdint>
#include <map>
#include <memory>

#include "rex/ui/immediate_drawer.h"

namespace rex {
class Runtime;
namespace system {
struct AchievementInfo;
}
}  // namespace rex

namespace rex::ui {

class AchievementIconCache {
 public:
  AchievementIconCache(ImmediateDrawer* drawer, Runtime* runtime);
  ~AchievementIconCache();
  AchievementIconCache(const AchievementIconCache&) = delete;
  AchievementIconCache& operator=(const AchievementIconCache&) = delete;

  // The icon of the achievement's image, or null (no drawer, runtime, picture, or it does not
  // decode). A failed image is not tried again.
  ImmediateTexture* GetIcon(const system::AchievementInfo& info);
  void Clear() { icons_.clear(); }

 private:
  ImmediateDrawer* drawer_;
  Runtime* runtime_;
  std::map<uint32_t, std::unique_ptr<ImmediateTexture>> icons_;
};

}  // namespace rex::ui

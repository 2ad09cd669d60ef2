/*
 * Decodes achievement images into textures on first request and keeps them by image id, so later
 * requests for the same image skip the decoding.
 */
#include "rex/ui/achievement_icon_cache.h"

#include "rex/kernel.h"
#include "rex/runtime.h"

namespace rex::ui {

AchievementIconCache::AchievementIconCache(ImmediateDrawer* drawer, Runtime* runtime)
    : drawer_(drawer), runtime_(runtime) {}

AchievementIconCache::~AchievementIconCache() = default;

ImmediateTexture* AchievementIconCache::GetIcon(const system::AchievementInfo& info) {
  if (!drawer_ || !runtime_ || !runtime_->kernel_state()) return nullptr;
  auto it = icons_.find(info.image_id);
  if (it != icons_.end()) return it->second.get();
  std::unique_ptr<ImmediateTexture> texture;
  std::vector<uint8_t> bytes = runtime_->kernel_state()->achievement_manager()->GetImageData(info.image_id);
  int w = 0, h = 0;
  std::vector<uint8_t> rgba = DecodeImageRGBA(bytes.data(), bytes.size(), w, h);
  if (!rgba.empty()) {
    texture = drawer_->CreateTexture(static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                     ImmediateTextureFilter::kLinear, false, rgba.data());
  }
  ImmediateTexture* result = texture.get();
  // A failed decode is stored as null too, so that image is not tried again. The cache owns the
  // texture, and callers get a plain pointer.
  icons_[info.image_id] = std::move(texture);
  return result;
}

}  // namespace rex::ui

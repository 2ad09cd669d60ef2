#pragma once
// Textures for ImGui drawing. With a GL presenter the pixels go to GL textures; without one
// (headless) the texture keeps only its size and a unique id, so drawing code runs unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <imgui.h>

namespace rex::ui {

class Presenter;

enum class ImmediateTextureFilter : uint32_t { kNearest = 0, kLinear = 1 };

class ImmediateTexture {
 public:
  virtual ~ImmediateTexture() = default;
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // What ImGui::Image and ImDrawList::AddImage take.
  ImTextureID texture_id() const { return id_; }
  operator ImTextureID() const { return id_; }

 protected:
  ImmediateTexture(uint32_t width, uint32_t height, ImTextureID id) : width_(width), height_(height), id_(id) {}
  uint32_t width_, height_;
  ImTextureID id_;
};

class ImmediateDrawer {
 public:
  ImmediateDrawer();
  ~ImmediateDrawer();
  ImmediateDrawer(const ImmediateDrawer&) = delete;
  ImmediateDrawer& operator=(const ImmediateDrawer&) = delete;

  void SetPresenter(Presenter* presenter) { presenter_ = presenter; }
  Presenter* presenter() const { return presenter_; }

  // rgba: width * height * 4 bytes, rows top to bottom. Null for an empty size or short data.
  // filter: 0 nearest, 1 linear.
  std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height, ImmediateTextureFilter filter,
                                                  bool repeat, const uint8_t* rgba);
  std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height, int filter, bool repeat,
                                                  const uint8_t* rgba) {
    return CreateTexture(width, height, static_cast<ImmediateTextureFilter>(filter), repeat, rgba);
  }

 private:
  Presenter* presenter_ = nullptr;
};

// Decodes PNG, JPEG, BMP, TGA (stb_image) to 8-bit RGBA. Empty, with 0 x 0, when the bytes do
// not decode.
std::vector<uint8_t> DecodeImageRGBA(const void* bytes, size_t size, int& width, int& height);
std::vector<uint8_t> DecodeImageRGBA(const void* bytes, size_t size, int* width, int* height);

}  // namespace rex::ui

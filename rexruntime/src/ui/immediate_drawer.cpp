/*
 * Turns RGBA pixels into textures that ImGui can draw, and decodes image files held in memory into
 * such pixels with stb_image. The decoder's output fits CreateTexture directly: four bytes per
 * pixel, rows without padding. With a usable GL presenter the texture is a real GL object,
 * otherwise it only carries a unique id. The stb_image bodies are compiled here, so no other unit
 * in the program may define its implementation macro.
 */
#include "rex/ui/immediate_drawer.h"

#include <GL/gl.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "ui/gl_presenter.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#include <stb_image.h>

namespace rex::ui {
namespace {

class GLTexture : public ImmediateTexture {
 public:
  GLTexture(uint32_t w, uint32_t h, GLuint name, std::weak_ptr<internal::GLContextState> state)
      : ImmediateTexture(w, h, reinterpret_cast<ImTextureID>(static_cast<intptr_t>(name))),
        name_(name),
        state_(std::move(state)) {}
  ~GLTexture() override {
    // The texture may outlive the presenter. If the shared state is gone, there is no context left
    // in which to delete the name, so nothing is done.
    if (auto state = state_.lock(); state && state->MakeCurrent()) glDeleteTextures(1, &name_);
  }

 private:
  GLuint name_;
  std::weak_ptr<internal::GLContextState> state_;
};

// Without GL: distinct ids that never collide with GL names (high bit set).
class CpuTexture : public ImmediateTexture {
 public:
  CpuTexture(uint32_t w, uint32_t h, uintptr_t id) : ImmediateTexture(w, h, reinterpret_cast<ImTextureID>(id)) {}
};

// Atomic, so that two threads creating textures cannot draw the same id.
std::atomic<uintptr_t> g_next_cpu_id{1};

}  // namespace

ImmediateDrawer::ImmediateDrawer() = default;
ImmediateDrawer::~ImmediateDrawer() = default;

std::unique_ptr<ImmediateTexture> ImmediateDrawer::CreateTexture(uint32_t width, uint32_t height,
                                                                 ImmediateTextureFilter filter, bool repeat,
                                                                 const uint8_t* rgba) {
  if (width == 0 || height == 0 || !rgba) return nullptr;
  if (width > 16384 || height > 16384) return nullptr;
  auto* gl = dynamic_cast<internal::GLPresenter*>(presenter_);
  if (!gl || !gl->MakeContextCurrent()) {
    // With 64-bit pointers the first id is 0x8000000000000001.
    uintptr_t id = (uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1)) | g_next_cpu_id++;
    return std::make_unique<CpuTexture>(width, height, id);
  }
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  GLint f = filter == ImmediateTextureFilter::kLinear ? GL_LINEAR : GL_NEAREST;
  // The default minification filter expects mipmaps; only level 0 is uploaded, so without this
  // line the texture would be incomplete and not show its image.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  GLint wrap = repeat ? GL_REPEAT : GL_CLAMP_TO_EDGE;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, rgba);
  glBindTexture(GL_TEXTURE_2D, 0);
  return std::make_unique<GLTexture>(width, height, name, gl->state());
}

std::vector<uint8_t> DecodeImageRGBA(const void* bytes, size_t size, int& width, int& height) {
  width = 0;
  height = 0;
  // stb_image takes the length as an int, so larger buffers are refused before the cast could
  // change their size.
  if (!bytes || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(static_cast<const stbi_uc*>(bytes), static_cast<int>(size), &w, &h, &channels, 4);
  if (!pixels) return {};
  if (w <= 0 || h <= 0) {
    stbi_image_free(pixels);
    return {};
  }
  // The final argument 4 above forces RGBA whatever the source holds, so a 64 by 64 image gives
  // 16384 bytes. Widening to size_t first keeps the product from overflowing an int.
  std::vector<uint8_t> out(pixels, pixels + size_t(w) * size_t(h) * 4);
  stbi_image_free(pixels);
  width = w;
  height = h;
  return out;
}

std::vector<uint8_t> DecodeImageRGBA(const void* bytes, size_t size, int* width, int* height) {
  int w = 0, h = 0;
  auto out = DecodeImageRGBA(bytes, size, w, h);
  // Either pointer may be null; after a failed decode the given ones receive 0.
  if (width) *width = w;
  if (height) *height = h;
  return out;
}

}  // namespace rex::ui

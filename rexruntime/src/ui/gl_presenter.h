#pragma once
// The OpenGL presenter's internals, shared with the immediate drawer (textures).

#include <SDL2/SDL.h>

#include <memory>

#include "rex/ui/presenter.h"

namespace rex::ui::internal {

// Lives as long as the GL context; textures hold it weakly so that a texture outliving its
// presenter does not touch a destroyed context.
struct GLContextState {
  SDL_Window* surface = nullptr;  // hidden 1x1 window owning the context's drawable
  SDL_GLContext context = nullptr;
  // Already current (bound to whichever window paints) counts: rebinding mid-frame would send
  // the rest of the frame to the hidden surface.
  bool MakeCurrent() const {
    if (!context) return false;
    if (SDL_GL_GetCurrentContext() == context) return true;
    return SDL_GL_MakeCurrent(surface, context) == 0;
  }
};

class GLPresenter : public Presenter {
 public:
  static std::unique_ptr<GLPresenter> Create();
  ~GLPresenter() override;
  bool HasGraphics() const override { return true; }
  bool MakeContextCurrent() override { return state_->MakeCurrent(); }
  bool BeginFrame(Window& window) override;
  void EndFrame(Window& window) override;
  uint64_t frames_presented() const override { return frames_; }
  std::shared_ptr<GLContextState> state() const { return state_; }

 private:
  GLPresenter() = default;
  std::shared_ptr<GLContextState> state_;
  uint64_t frames_ = 0;
};

class HeadlessPresenter : public Presenter {
 public:
  bool HasGraphics() const override { return false; }
  bool MakeContextCurrent() override { return false; }
  bool BeginFrame(Window&) override { return true; }
  void EndFrame(Window&) override { ++frames_; }
  uint64_t frames_presented() const override { return frames_; }

 private:
  uint64_t frames_ = 0;
};

}  // namespace rex::ui::internal

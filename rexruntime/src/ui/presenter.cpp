/*
 * Puts painted windows on screen through one OpenGL context, made against a hidden 1x1 window and
 * then bound to each real window in turn. BeginFrame binds and clears, the caller paints, and
 * EndFrame swaps, so EndFrame belongs only after a BeginFrame that returned true. Creation gives
 * null when video is down or SDL cannot make the window or context.
 */
#include <GL/gl.h>

#include "ui/gl_presenter.h"
#include "rex/ui/window.h"
#include "ui/ui_internal.h"

namespace rex::ui {
namespace internal {

std::unique_ptr<GLPresenter> GLPresenter::Create() {
  if (!VideoAvailable()) return nullptr;
  auto state = std::make_shared<GLContextState>();
  state->surface = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL);
  if (!state->surface) return nullptr;
  state->context = SDL_GL_CreateContext(state->surface);
  if (!state->context) {
    SDL_DestroyWindow(state->surface);
    return nullptr;
  }
  SDL_GL_MakeCurrent(state->surface, state->context);
  // The UI thread paints on its own timer; never block in a swap.
  SDL_GL_SetSwapInterval(0);
  std::unique_ptr<GLPresenter> presenter(new GLPresenter());
  presenter->state_ = std::move(state);
  return presenter;
}

GLPresenter::~GLPresenter() {
  if (!state_) return;
  SDL_GL_MakeCurrent(nullptr, nullptr);
  SDL_GL_DeleteContext(state_->context);
  SDL_DestroyWindow(state_->surface);
  // The state is shared, so clearing the handles keeps another holder from using the destroyed
  // context.
  state_->context = nullptr;
  state_->surface = nullptr;
}

bool GLPresenter::BeginFrame(Window& window) {
  if (!window.sdl_window()) return false;
  if (SDL_GL_MakeCurrent(window.sdl_window(), state_->context) != 0) return false;
  int w = 0, h = 0;
  // Pixels, not window units, so a HiDPI surface is covered in full.
  SDL_GL_GetDrawableSize(window.sdl_window(), &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  return true;
}

void GLPresenter::EndFrame(Window& window) {
  SDL_GL_SwapWindow(window.sdl_window());
  ++frames_;
}

}  // namespace internal

std::unique_ptr<Presenter> CreateOpenGLPresenter() { return internal::GLPresenter::Create(); }
std::unique_ptr<Presenter> CreateHeadlessPresenter() { return std::make_unique<internal::HeadlessPresenter>(); }

}  // namespace rex::ui

#pragma once
// Presents painted frames in a window. The OpenGL presenter keeps one GL context that it binds
// to whichever window paints; the headless presenter has no graphics.

#include <cstdint>
#include <memory>

namespace rex::ui {

class Window;

class Presenter {
 public:
  virtual ~Presenter() = default;
  // True when frames really reach a GL surface.
  virtual bool HasGraphics() const = 0;
  // Makes the presenter's GL context current (on its own surface). False without graphics.
  virtual bool MakeContextCurrent() = 0;
  // Start and end of a frame painted into window (clears, then swaps).
  virtual bool BeginFrame(Window& window) = 0;
  virtual void EndFrame(Window& window) = 0;
  // Frames presented so far.
  virtual uint64_t frames_presented() const = 0;
};

// An OpenGL 3.3 core presenter; null when no GL context can be made (no display).
std::unique_ptr<Presenter> CreateOpenGLPresenter();
std::unique_ptr<Presenter> CreateHeadlessPresenter();

}  // namespace rex::ui

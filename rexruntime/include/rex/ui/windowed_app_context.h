#pragma once
// The UI thread's context: its message loop and the queue of work posted to it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

union SDL_Event;

namespace rex::ui {

class WindowedAppContext {
 public:
  WindowedAppContext();
  virtual ~WindowedAppContext();
  WindowedAppContext(const WindowedAppContext&) = delete;
  WindowedAppContext& operator=(const WindowedAppContext&) = delete;

  bool IsInUIThread() const { return std::this_thread::get_id() == ui_thread_id_; }

  // Queues fn to run from the message loop after the current UI work (FIFO). UI thread.
  void CallInUIThreadDeferred(std::function<void()> fn);
  // Queues fn from any thread and wakes the loop. False once the loop has ended for good.
  bool CallInUIThread(std::function<void()> fn);
  // Runs what is queued now (work queued meanwhile waits for the next pass). With is_final the
  // queue is drained completely and later posts are refused.
  void ExecutePendingFunctionsFromUIThread(bool is_final = false);

  void QuitFromUIThread();
  bool HasQuitFromUIThread() const { return quit_requested_; }

  virtual int RunMainMessageLoop() = 0;
  // True when the context has no display (no SDL video, no GL); ImGui frames still run.
  virtual bool IsHeadless() const = 0;
  // False when windows were wanted but no display could be reached: making one
  // fails, and the program must say so rather than run on invisible.
  virtual bool CanShowWindows() const { return true; }

 protected:
  virtual void NotifyUILoopOfPendingFunctions() = 0;
  virtual void PlatformQuitFromUIThread() = 0;
  bool HasPendingFunctions();

 private:
  std::thread::id ui_thread_id_;
  std::mutex pending_mutex_;
  std::deque<std::function<void()>> pending_;
  bool pending_closed_ = false;
  bool quit_requested_ = false;
};

// The SDL2 context. Initialize starts SDL's event and game-controller subsystems, and video
// unless the context is headless (asked for, REX_HEADLESS set, or no display reachable).
class SDLWindowedAppContext : public WindowedAppContext {
 public:
  enum class Mode { kAuto, kHeadless };
  explicit SDLWindowedAppContext(Mode mode = Mode::kAuto);
  ~SDLWindowedAppContext() override;

  bool Initialize();
  int RunMainMessageLoop() override;
  bool IsHeadless() const override { return headless_; }
  bool CanShowWindows() const override { return headless_ || video_; }

  // One pass of the loop: events, posted work, frames. Returns false once quit was asked.
  // For tests and tools that drive the loop themselves.
  bool RunOneIteration(uint32_t max_wait_ms);

  // Interval between painted frames of open windows.
  void SetFrameIntervalMs(uint32_t ms) { frame_interval_ms_ = ms; }

  static SDLWindowedAppContext* current() { return current_; }

 protected:
  void NotifyUILoopOfPendingFunctions() override;
  void PlatformQuitFromUIThread() override;

 private:
  void DispatchEvent(const SDL_Event& event);
  void PaintWindows();

  Mode mode_;
  bool initialized_ = false;
  bool headless_ = false;
  bool video_ = false;
  uint32_t wake_event_type_ = 0;
  uint32_t frame_interval_ms_ = 16;
  uint64_t next_frame_ms_ = 0;
  bool quit_ = false;
  int exit_code_ = 0;
  static SDLWindowedAppContext* current_;
};

// Controller events of the SDL loop (device added/removed/remapped, buttons, axes), delivered on
// the UI thread to every subscriber in subscription order. The loop is the only place that
// polls SDL events; gamepad navigation and the input system subscribe here.
using ControllerEventHandler = std::function<void(const SDL_Event&)>;
uint64_t SubscribeControllerEvents(ControllerEventHandler handler);
void UnsubscribeControllerEvents(uint64_t id);
// Pumps SDL and hands queued controller events to the subscribers; for code that runs without
// a message loop (tools, tests). The loop does this itself.
void PumpControllerEvents();

}  // namespace rex::ui

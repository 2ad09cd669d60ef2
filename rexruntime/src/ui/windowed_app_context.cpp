/*
 * Runs the UI thread: a queue of functions posted from other threads, a list of controller
 * subscribers, and the SDL loop that ties both to the windows. Each turn of the loop waits for
 * events, dispatches them, runs the posted functions and paints the open windows when a frame is
 * due. Initialize must succeed before the loop will run. Posting a function or quitting pushes a
 * wake event, so a waiting loop notices early. The queue and the subscriber list each have a
 * mutex, which is not held while a posted function or handler runs.
 */
#include "rex/ui/windowed_app_context.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "rex/ui/window.h"
#include "ui/ui_internal.h"

namespace rex::ui {

// ---- Posted work -------------------------------------------------------------------------------

WindowedAppContext::WindowedAppContext() : ui_thread_id_(std::this_thread::get_id()) {}
WindowedAppContext::~WindowedAppContext() = default;

// Always queues, even when called on the UI thread, and drops the function without notice once the
// final drain has closed the queue.
void WindowedAppContext::CallInUIThreadDeferred(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    if (pending_closed_) return;
    pending_.push_back(std::move(fn));
  }
  NotifyUILoopOfPendingFunctions();
}

// Queues like the deferred call but reports the outcome: true means accepted, not yet run, and
// false means an empty function or a closed queue.
bool WindowedAppContext::CallInUIThread(std::function<void()> fn) {
  if (!fn) return false;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    if (pending_closed_) return false;
    pending_.push_back(std::move(fn));
  }
  NotifyUILoopOfPendingFunctions();
  return true;
}

bool WindowedAppContext::HasPendingFunctions() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return !pending_.empty();
}

// Takes the whole queue in one swap and runs it unlocked, so a function may post more. If A posts
// B, a normal call runs A and leaves B for the next call, while a final one goes round again, runs
// B and returns only once the queue is empty. A function that keeps posting itself would never let
// a final call end.
void WindowedAppContext::ExecutePendingFunctionsFromUIThread(bool is_final) {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      batch.swap(pending_);
      if (batch.empty()) {
        // Closed under the same lock that saw the queue empty, so nothing can be accepted in
        // between and then left unrun.
        if (is_final) pending_closed_ = true;
        return;
      }
    }
    for (auto& fn : batch) fn();
    if (!is_final) return;
  }
}

void WindowedAppContext::QuitFromUIThread() {
  quit_requested_ = true;
  PlatformQuitFromUIThread();
}

// ---- Controller subscribers --------------------------------------------------------------------

namespace {

struct Subscriber {
  uint64_t id;
  ControllerEventHandler handler;
};
std::vector<Subscriber>& Subscribers() {
  static std::vector<Subscriber> subscribers;
  return subscribers;
}
// Starts at 1 because 0 is the answer to an empty handler.
uint64_t g_next_subscriber = 1;
// Subscribers are called without it held, so a handler may (un)subscribe.
std::mutex g_subscribers_mutex;
// Shared by the whole process: set when a context starts video, cleared when that context is
// destroyed, and checked before a GL presenter is made.
bool g_video = false;

}  // namespace

uint64_t SubscribeControllerEvents(ControllerEventHandler handler) {
  if (!handler) return 0;
  std::lock_guard<std::mutex> lock(g_subscribers_mutex);
  uint64_t id = g_next_subscriber++;
  Subscribers().push_back({id, std::move(handler)});
  return id;
}

// An unknown id, 0 included, removes nothing. A dispatch on another thread may already have copied
// the handler and can still run it after this returns, so what the handler uses must outlive that
// call.
void UnsubscribeControllerEvents(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_subscribers_mutex);
  auto& s = Subscribers();
  s.erase(std::remove_if(s.begin(), s.end(), [id](const Subscriber& e) { return e.id == id; }), s.end());
}

namespace internal {

// Covers SDL's joystick and game controller events as one number range. PumpControllerEvents takes
// the same range from the queue, so the two must change together.
bool IsControllerEvent(uint32_t type) { return (type >= SDL_JOYAXISMOTION && type <= SDL_CONTROLLERSENSORUPDATE); }

void DispatchControllerEvent(const SDL_Event& event) {
  // Subscribers may (un)subscribe from their handler; work on a copy of the ids.
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(g_subscribers_mutex);
    for (const auto& s : Subscribers()) ids.push_back(s.id);
  }
  for (uint64_t id : ids) {
    ControllerEventHandler handler;
    {
      std::lock_guard<std::mutex> lock(g_subscribers_mutex);
      auto& s = Subscribers();
      auto it = std::find_if(s.begin(), s.end(), [id](const Subscriber& e) { return e.id == id; });
      // Unsubscribed since the ids were taken, by an earlier handler or another thread.
      if (it == s.end()) continue;
      // A copy, so that the handler survives if it unsubscribes itself while running.
      handler = it->handler;
    }
    handler(event);
  }
}

bool VideoAvailable() { return g_video; }

}  // namespace internal

// Serves controllers without a turn of the main loop. Only the controller range is taken out;
// window, keyboard and mouse events stay queued for RunOneIteration.
void PumpControllerEvents() {
  SDL_PumpEvents();
  SDL_Event events[64];
  for (;;) {
    // At most 64 per round: 150 waiting events go out as 64, 64 and 22, and the next round finds
    // none. A negative result is an error and also ends the loop.
    int n = SDL_PeepEvents(events, 64, SDL_GETEVENT, SDL_JOYAXISMOTION, SDL_CONTROLLERSENSORUPDATE);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) internal::DispatchControllerEvent(events[i]);
  }
}

// ---- SDL context -------------------------------------------------------------------------------

namespace {

// The video driver SDL chose talks to a display server (or the user named one).
bool OnDisplayServer() {
  const char* chosen = std::getenv("SDL_VIDEODRIVER");
  // A driver named by the user is accepted as it is, even one with no visible output.
  if (chosen != nullptr && *chosen) return true;
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr) return false;
  const std::string_view name(driver);
  return name == "x11" || name == "wayland";
}

}  // namespace

SDLWindowedAppContext* SDLWindowedAppContext::current_ = nullptr;

SDLWindowedAppContext::SDLWindowedAppContext(Mode mode) : mode_(mode) {}

SDLWindowedAppContext::~SDLWindowedAppContext() {
  // A context initialized later may have taken current_ over, and then it must stay.
  if (current_ == this) current_ = nullptr;
  if (initialized_) {
    // Video stays up for the process: quitting it closes the X display, and Mesa then unloads
    // its driver while memory of it is still reachable only from the driver.
    if (video_) g_video = false;
    // SDL counts subsystem starts, so this gives back one count and leaves other users of them
    // running.
    SDL_QuitSubSystem(SDL_INIT_EVENTS | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
  }
}

bool SDLWindowedAppContext::Initialize() {
  // Starting again would raise SDL's subsystem counts more often than the destructor lowers them.
  if (initialized_) return true;
  // Signals belong to the program (crash reports), and pads must report while unfocused.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // The signal hint has to be set before this, since SDL installs its handlers while starting
  // events.
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return false;
  // Without joystick devices (containers) the subsystem still starts; virtual pads work.
  SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
  initialized_ = true;

  const char* env_headless = std::getenv("REX_HEADLESS");
  bool want_headless =
      mode_ == Mode::kHeadless || (env_headless && *env_headless && std::string_view(env_headless) != "0");
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  bool has_display = (display && *display) || (wayland && *wayland);
  // Without a usable display a window cannot be made; that is a failure to
  // report, never a quiet switch to running invisible. Headless only on request.
  bool video = !want_headless && has_display && SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  if (video && !OnDisplayServer()) {
    // A DISPLAY naming no server lets SDL fall back to a driver that shows
    // nothing anyone can see.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    video = false;
  }
  if (video) {
    video_ = true;
    g_video = true;
    // SDL reads these attributes when a window or context is created, so they are set before
    // either and ask for a double-buffered 3.3 core context.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  }
  // Follows the request, not the outcome. With no display and no request for headless, this is
  // false although video did not start, and Initialize still returns true.
  headless_ = want_headless;
  wake_event_type_ = SDL_RegisterEvents(1);
  current_ = this;
  return true;
}

void SDLWindowedAppContext::NotifyUILoopOfPendingFunctions() {
  // SDL_RegisterEvents gives this value when no event number is left. Posted functions still run
  // then, but only after the current wait has ended by itself.
  if (!initialized_ || wake_event_type_ == static_cast<uint32_t>(-1)) return;
  SDL_Event event{};
  event.type = wake_event_type_;
  // SDL allows this from any thread, which is how a worker cuts short the wait in RunOneIteration.
  SDL_PushEvent(&event);
}

void SDLWindowedAppContext::PlatformQuitFromUIThread() {
  // Only marks the end; the loop stops at its next check of quit_, and the wake event brings that
  // check forward.
  quit_ = true;
  exit_code_ = 0;
  NotifyUILoopOfPendingFunctions();
}

void SDLWindowedAppContext::DispatchEvent(const SDL_Event& event) {
  // Its work was done when it ended the wait; the posted functions run after dispatching.
  if (event.type == wake_event_type_) return;
  if (internal::IsControllerEvent(event.type)) {
    internal::DispatchControllerEvent(event);
    return;
  }
  switch (event.type) {
    case SDL_WINDOWEVENT: {
      Window* w = internal::FindWindowBySdlId(event.window.windowID);
      // The window may have been destroyed while its event was queued, or may never have been
      // listed, as with the presenter's hidden one.
      if (!w) return;
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          w->DeliverClosing();
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          w->DeliverFocus(true);
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          w->DeliverFocus(false);
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED: {
          int pw = 0, ph = 0;
          SDL_GL_GetDrawableSize(w->sdl_window(), &pw, &ph);
          w->DeliverResize(static_cast<uint32_t>(std::max(pw, 0)), static_cast<uint32_t>(std::max(ph, 0)));
          break;
        }
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
          // Another display can have another pixel ratio, so this may end in OnDpiChanged, but it
          // sends no OnResize.
          w->UpdateSizesFromSdl();
          break;
        default:
          break;
      }
      return;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      Window* w = internal::FindWindowBySdlId(event.key.windowID);
      if (!w) return;
      int vk = internal::VirtualKeyFromSdlKeycode(event.key.keysym.sym);
      // Keys without a virtual key are dropped here and reach no listener.
      if (!vk) return;
      uint16_t mod = event.key.keysym.mod;
      bool down = event.type == SDL_KEYDOWN;
      // A press passes on SDL's repeat flag, so the first press and held repeats can be told
      // apart; a release always passes true in that place.
      KeyEvent e(w, vk, 1, down ? event.key.repeat != 0 : true, (mod & KMOD_SHIFT) != 0, (mod & KMOD_CTRL) != 0,
                 (mod & KMOD_ALT) != 0, (mod & KMOD_GUI) != 0);
      if (down) {
        w->DeliverKeyDown(e);
      } else {
        w->DeliverKeyUp(e);
      }
      return;
    }
    case SDL_TEXTINPUT: {
      Window* w = internal::FindWindowBySdlId(event.text.windowID);
      if (!w) return;
      TextEvent e(w, event.text.text);
      w->DeliverKeyChar(e);
      return;
    }
    case SDL_MOUSEMOTION: {
      Window* w = internal::FindWindowBySdlId(event.motion.windowID);
      if (!w) return;
      MouseEvent e(w, MouseEvent::Button::kNone, event.motion.x, event.motion.y);
      w->DeliverMouseMove(e);
      return;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      Window* w = internal::FindWindowBySdlId(event.button.windowID);
      if (!w) return;
      MouseEvent::Button b = MouseEvent::Button::kNone;
      switch (event.button.button) {
        case SDL_BUTTON_LEFT:
          b = MouseEvent::Button::kLeft;
          break;
        case SDL_BUTTON_RIGHT:
          b = MouseEvent::Button::kRight;
          break;
        case SDL_BUTTON_MIDDLE:
          b = MouseEvent::Button::kMiddle;
          break;
        case SDL_BUTTON_X1:
          b = MouseEvent::Button::kX1;
          break;
        case SDL_BUTTON_X2:
          b = MouseEvent::Button::kX2;
          break;
        default:
          // Buttons beyond these five are dropped instead of being sent as kNone.
          return;
      }
      MouseEvent e(w, b, event.button.x, event.button.y);
      if (event.type == SDL_MOUSEBUTTONDOWN) {
        w->DeliverMouseDown(e);
      } else {
        w->DeliverMouseUp(e);
      }
      return;
    }
    case SDL_MOUSEWHEEL: {
      Window* w = internal::FindWindowBySdlId(event.wheel.windowID);
      if (!w) return;
      int x = 0, y = 0;
      // Asks for the pointer position at dispatch time, which may have moved on since the wheel
      // turned.
      SDL_GetMouseState(&x, &y);
      int sx = event.wheel.x, sy = event.wheel.y;
      // Flipped scrolling reports both axes reversed. Negating them gives listeners one
      // convention, so a flipped y of -1 arrives as 1.
      if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
        sx = -sx;
        sy = -sy;
      }
      MouseEvent e(w, MouseEvent::Button::kNone, x, y, sx, sy);
      w->DeliverMouseWheel(e);
      return;
    }
    default:
      return;
  }
}

void SDLWindowedAppContext::PaintWindows() {
  std::vector<Window*> windows = internal::LiveWindows();
  for (Window* w : windows) {
    auto& live = internal::LiveWindows();
    // A painter may have destroyed a window from the copy, so the pointer is looked up in the
    // current list before it is used.
    if (std::find(live.begin(), live.end(), w) == live.end()) continue;
    // The list is shared by all contexts, and each paints only its own open windows.
    if (&w->app_context() == this && w->IsOpen()) w->Paint();
  }
}

bool SDLWindowedAppContext::RunOneIteration(uint32_t max_wait_ms) {
  if (!initialized_ || quit_) return false;
  uint64_t now = SDL_GetTicks64();
  uint32_t wait = max_wait_ms;
  bool any_open = false;
  for (Window* w : internal::LiveWindows()) {
    if (&w->app_context() == this && w->IsOpen()) any_open = true;
  }
  if (any_open) {
    // Waits no longer than the next frame allows: with a frame due at 1016, a time of 1010 and a
    // limit of 16, the wait is 6. An overdue frame gives 0, and with no open window the full limit
    // stands.
    uint64_t until = next_frame_ms_ > now ? next_frame_ms_ - now : 0;
    wait = static_cast<uint32_t>(std::min<uint64_t>(wait, until));
  }
  // Functions posted before the wait must not sit through it.
  if (HasPendingFunctions()) wait = 0;
  SDL_Event event;
  // Sleeps only for the first event, then empties the queue, so a burst of input is handled before
  // the next paint.
  if (SDL_WaitEventTimeout(&event, static_cast<int>(wait))) {
    DispatchEvent(event);
    while (SDL_PollEvent(&event)) DispatchEvent(event);
  }
  ExecutePendingFunctionsFromUIThread(false);
  // An event or a posted function may have asked to quit, and then no further frame is painted.
  if (quit_) return false;
  now = SDL_GetTicks64();
  if (any_open && now >= next_frame_ms_) {
    // Counted from now, not from the missed time, so a delay causes no burst of frames. With an
    // interval of 16, a frame due at 1016 but painted at 1050 puts the next at 1066.
    next_frame_ms_ = now + frame_interval_ms_;
    PaintWindows();
  }
  return !quit_;
}

int SDLWindowedAppContext::RunMainMessageLoop() {
  // Exit code 1 stands for a context that was never initialized.
  if (!initialized_) return 1;
  while (RunOneIteration(frame_interval_ms_)) {
  }
  return exit_code_;
}

}  // namespace rex::ui

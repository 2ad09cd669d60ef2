/*
 * Implements the runtime's window, either over an SDL window that stays hidden until Open or, when
 * the context is headless, over plain fields that stand for one. Create puts the window in a
 * process-wide list, through which SDL ids and native handles are turned back into objects, and
 * the destructor takes it out. Events arrive through the Deliver methods, which call listeners
 * over a copy of their list. Placement and maximizing asked for before the first Open are
 * remembered and finished there. Paint runs the painters between the presenter's BeginFrame and
 * EndFrame.
 */
#include "rex/ui/window.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>

#include "rex/cvar.h"
#include "rex/ui/presenter.h"
#include "rex/ui/windowed_app_context.h"
#include "ui/ui_internal.h"

namespace rex::ui {

namespace internal {

// Holds plain pointers and has no lock, so a window must leave the list before it dies, and
// windows have to be handled on one thread.
std::vector<Window*>& LiveWindows() {
  static std::vector<Window*> windows;
  return windows;
}

Window* FindWindowBySdlId(uint32_t sdl_window_id) {
  for (Window* w : LiveWindows()) {
    // Headless windows have no SDL id and are passed over.
    if (w->sdl_window() && SDL_GetWindowID(w->sdl_window()) == sdl_window_id) return w;
  }
  return nullptr;
}

}  // namespace internal

namespace {

// One hook for the whole process, not one per window: the first window to open takes it.
std::function<void(Window&)>& BeforeFirstShowHook() {
  static std::function<void(Window&)> hook;
  return hook;
}

// A runtime size setting that someone changed from its default (the game window rectangle
// writes the fitted size there before the window is made); 0 otherwise.
uint32_t SizeSetting(const char* name) {
  std::string text = rex::cvar::GetFlagByName(name);
  auto info = rex::cvar::GetFlagInfo(name);
  // Text equal to the default counts as unset. With a default of 1280, an explicit 1280 gives 0
  // and 1600 gives 1600; zero, negative or unreadable text also gives 0.
  if (text.empty() || !info || text == info->default_text) return 0;
  auto v = rex::cvar::ParseInt32Text(text);
  return v && *v > 0 ? static_cast<uint32_t>(*v) : 0;
}

template <typename T>
bool Contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

void Window::SetBeforeFirstShowHook(std::function<void(Window&)> hook) { BeforeFirstShowHook() = std::move(hook); }

bool Window::HasBeforeFirstShowHook() { return static_cast<bool>(BeforeFirstShowHook()); }

Window* Window::FromNativeHandle(const void* handle) {
  // Headless windows have a null handle, so without this check a null would match the first of
  // them.
  if (!handle) return nullptr;
  for (Window* w : internal::LiveWindows()) {
    if (w->GetNativeHandle() == handle) return w;
  }
  return nullptr;
}

std::unique_ptr<Window> Window::Create(WindowedAppContext& context, std::string_view title, uint32_t width,
                                       uint32_t height) {
  // The settings replace the caller's size only as a pair; a width of 1600 with no height leaves
  // both arguments as they were.
  if (uint32_t w = SizeSetting("window_width"), h = SizeSetting("window_height"); w && h) {
    width = w;
    height = h;
  }
  if (width == 0 || height == 0) return nullptr;
  std::unique_ptr<Window> window(new Window(context, title, width, height));
  if (!context.IsHeadless()) {
    std::string t(title);
    int pos = SDL_WINDOWPOS_CENTERED;
    auto monitor = rex::cvar::ParseInt32Text(rex::cvar::GetFlagByName("monitor"));
    // The setting counts monitors from 1 and SDL from 0, so 2 picks display 1. A number outside
    // the connected range keeps the plain centred position.
    if (monitor && *monitor >= 1 && *monitor <= SDL_GetNumVideoDisplays()) {
      pos = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(*monitor - 1));
    }
    window->sdl_window_ =
        SDL_CreateWindow(t.c_str(), pos, pos, static_cast<int>(width), static_cast<int>(height),
                         SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window->sdl_window_) return nullptr;
  }
  // Listed only after SDL creation has worked. On the failure return above, the destructor finds
  // nothing to erase or destroy.
  internal::LiveWindows().push_back(window.get());
  return window;
}

Window::Window(WindowedAppContext& context, std::string_view title, uint32_t width, uint32_t height)
    : context_(context),
      title_(title),
      width_(width),
      height_(height),
      physical_width_(width),
      physical_height_(height) {
  headless_rect_ = {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

Window::~Window() {
  auto& live = internal::LiveWindows();
  // Taken off the list before the SDL window goes, so that a lookup cannot reach a destroyed
  // handle.
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  if (sdl_window_) SDL_DestroyWindow(sdl_window_);
}

void* Window::GetNativeHandle() const { return sdl_window_; }

bool Window::Open() {
  if (open_) return true;
  if (!shown_once_) {
    // One-shot: taken before it runs, so a hook that opens another window cannot recurse.
    auto hook = std::move(BeforeFirstShowHook());
    BeforeFirstShowHook() = nullptr;
    // shown_once_ is still false here, so a SetOuterRect or Maximize that the hook makes on a
    // native window is kept for the steps below.
    if (hook) hook(*this);
  }
  if (sdl_window_) SDL_ShowWindow(sdl_window_);
  open_ = true;
  // Must be set before ApplyOuterRectWithFrame, whose SetOuterRect call would otherwise store the
  // rectangle as waiting once more.
  shown_once_ = true;
  if (sdl_window_ && unframed_outer_rect_) ApplyOuterRectWithFrame();
  if (sdl_window_ && maximize_when_shown_) SDL_MaximizeWindow(sdl_window_);
  maximize_when_shown_ = false;
  // Lets DeliverClosing run again for a window that is reopened.
  closing_ = false;
  if (sdl_window_) {
    // SetFullscreen on a window that is not open only records the wish; it takes effect here.
    if (fullscreen_) SDL_SetWindowFullscreen(sdl_window_, SDL_WINDOW_FULLSCREEN_DESKTOP);
    UpdateSizesFromSdl();
  }
  ApplyCursor();
  UIEvent e(this);
  // The copy lets a listener add or remove listeners during the call. One removed meanwhile is
  // skipped, and one added waits for the next event. The other WindowListener loops work the same
  // way.
  for (WindowListener* l : std::vector<WindowListener*>(listeners_)) {
    if (Contains(listeners_, l)) l->OnOpened(e);
  }
  return true;
}

void Window::RequestClose() { DeliverClosing(); }

void Window::SetTitle(std::string_view title) {
  title_ = title;
  if (sdl_window_) SDL_SetWindowTitle(sdl_window_, title_.c_str());
}

void Window::SetFullscreen(bool fullscreen) {
  if (fullscreen == fullscreen_) return;
  fullscreen_ = fullscreen;
  if (sdl_window_ && open_) {
    SDL_SetWindowFullscreen(sdl_window_, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    UpdateSizesFromSdl();
    UIEvent e(this);
    for (WindowListener* l : std::vector<WindowListener*>(listeners_)) {
      if (Contains(listeners_, l)) l->OnResize(e);
    }
  }
}

void Window::UpdateSizesFromSdl() {
  if (!sdl_window_) return;
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(sdl_window_, &w, &h);
  SDL_GL_GetDrawableSize(sdl_window_, &pw, &ph);
  // Zero sizes are not taken over, so the last usable values stay.
  if (w > 0 && h > 0) {
    width_ = static_cast<uint32_t>(w);
    height_ = static_cast<uint32_t>(h);
  }
  if (pw > 0 && ph > 0) {
    physical_width_ = static_cast<uint32_t>(pw);
    physical_height_ = static_cast<uint32_t>(ph);
  }
  // SDL2 on X11 has no per-monitor scale; the pixel ratio of HiDPI surfaces is what differs.
  uint32_t dpi = kBaseDpi;
  // The ratio of pixels to window units scales the base: 1600 pixels over 800 units gives twice
  // kBaseDpi, and equal widths give kBaseDpi itself.
  if (w > 0 && pw > 0) dpi = static_cast<uint32_t>(std::lround(kBaseDpi * double(pw) / double(w)));
  if (dpi == 0) dpi = kBaseDpi;
  // Sent only on a change, and after the sizes are stored, so OnDpiChanged already sees the new
  // ones.
  if (dpi != dpi_) DeliverDpi(dpi);
}

void Window::SetCursorVisibility(CursorVisibility visibility) {
  cursor_visibility_ = visibility;
  ApplyCursor();
}

void Window::ApplyCursor() {
  // SDL keeps one cursor state for the whole program, so a window that is not open leaves it
  // alone. Open calls this again to apply the stored choice.
  if (!sdl_window_ || !open_) return;
  SDL_ShowCursor(cursor_visibility_ == CursorVisibility::kHidden ? SDL_DISABLE : SDL_ENABLE);
}

// The window does not own the presenter, which must stay alive for as long as it is set here and
// the window paints.
void Window::SetPresenter(Presenter* presenter) { presenter_ = presenter; }

std::optional<WindowRect> Window::GetOuterRect() const {
  if (!sdl_window_) return headless_rect_;
  int x = 0, y = 0, w = 0, h = 0, top = 0, left = 0, bottom = 0, right = 0;
  SDL_GetWindowPosition(sdl_window_, &x, &y);
  SDL_GetWindowSize(sdl_window_, &w, &h);
  if (SDL_GetWindowBordersSize(sdl_window_, &top, &left, &bottom, &right) != 0) {
    top = left = bottom = right = 0;
  }
  // Grows the client area by the frame. A client area of 800x600 at (100, 130) with borders of 30
  // on top and 2 elsewhere gives left 98, top 100, right 902, bottom 732.
  return WindowRect{x - left, y - top, x + w + right, y + h + bottom};
}

void Window::SetOuterRect(const WindowRect& rect) {
  if (!sdl_window_) {
    headless_rect_ = rect;
    // Clamped before the cast, since a negative width would become a huge unsigned one.
    // headless_rect_ keeps the rectangle as given.
    width_ = physical_width_ = static_cast<uint32_t>(std::max(rect.width(), 1));
    height_ = physical_height_ = static_cast<uint32_t>(std::max(rect.height(), 1));
    return;
  }
  // A window manager frames the window only when it is first shown.
  if (!shown_once_) unframed_outer_rect_ = rect;
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(sdl_window_, &top, &left, &bottom, &right) != 0) {
    top = left = bottom = right = 0;
  }
  // The reverse of GetOuterRect: an outer width of 804 with side borders of 2 leaves 800 for the
  // client area. A rectangle smaller than its frame still gives 1.
  int w = std::max(1, rect.width() - left - right);
  int h = std::max(1, rect.height() - top - bottom);
  SDL_SetWindowPosition(sdl_window_, rect.left + left, rect.top + top);
  SDL_SetWindowSize(sdl_window_, w, h);
  UpdateSizesFromSdl();
}

// Places the window a second time, now that there are borders to subtract. The caller must have
// checked that unframed_outer_rect_ holds a value.
void Window::ApplyOuterRectWithFrame() {
  const WindowRect rect = *unframed_outer_rect_;
  unframed_outer_rect_.reset();
  // The frame extents arrive with the events of the first show.
  SDL_PumpEvents();
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(sdl_window_, &top, &left, &bottom, &right) != 0) return;
  // Without borders a second pass would have nothing to subtract, so the earlier placement stands.
  if (top != 0 || left != 0 || bottom != 0 || right != 0) SetOuterRect(rect);
}

bool Window::IsMaximized() const {
  if (!sdl_window_) return headless_maximized_;
  // A maximize that still waits for the first show already counts.
  if (maximize_when_shown_) return true;
  return (SDL_GetWindowFlags(sdl_window_) & SDL_WINDOW_MAXIMIZED) != 0;
}

bool Window::IsMinimized() const {
  if (!sdl_window_) return false;
  return (SDL_GetWindowFlags(sdl_window_) & SDL_WINDOW_MINIMIZED) != 0;
}

void Window::Maximize() {
  if (!sdl_window_) {
    headless_maximized_ = true;
    return;
  }
  // Maximized only once shown, so that its normal rectangle is set with the frame known.
  if (!shown_once_) {
    maximize_when_shown_ = true;
    return;
  }
  SDL_MaximizeWindow(sdl_window_);
}

void Window::Restore() {
  if (!sdl_window_) {
    headless_maximized_ = false;
    return;
  }
  // Also cancels a maximize that waits for the first show.
  maximize_when_shown_ = false;
  SDL_RestoreWindow(sdl_window_);
}

// ---- Listeners ---------------------------------------------------------------------------------

void Window::AddListener(WindowListener* listener) {
  // Only the pointer is kept, so a listener must be removed before it is destroyed. Null and
  // repeated additions are ignored.
  if (listener && !Contains(listeners_, listener)) listeners_.push_back(listener);
}

void Window::RemoveListener(WindowListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void Window::AddInputListener(WindowInputListener* listener, int priority) {
  if (!listener) return;
  // Adding a listener again moves it: the old entry goes, the new priority counts, and it lands
  // behind others of equal priority. A at 5, B at 10 and C at 5 are called as B, A, C; adding A at
  // 5 again gives B, C, A.
  RemoveInputListener(listener);
  input_listeners_.push_back({listener, priority, input_order_++});
  // Higher priority first; equal priorities keep the order they were added in.
  std::stable_sort(input_listeners_.begin(), input_listeners_.end(),
                   [](const InputEntry& a, const InputEntry& b) { return a.priority > b.priority; });
}

void Window::RemoveInputListener(WindowInputListener* listener) {
  input_listeners_.erase(std::remove_if(input_listeners_.begin(), input_listeners_.end(),
                                        [listener](const InputEntry& e) { return e.listener == listener; }),
                         input_listeners_.end());
}

// Offers the event to input listeners by priority until one marks it handled. It walks a copy but
// checks the current list before each call, so a listener removed by an earlier one is not called.
template <typename E, typename F>
void Window::DeliverInput(E& e, F method) {
  std::vector<InputEntry> snapshot = input_listeners_;
  for (const InputEntry& entry : snapshot) {
    bool still_there = std::any_of(input_listeners_.begin(), input_listeners_.end(),
                                   [&](const InputEntry& x) { return x.listener == entry.listener; });
    if (!still_there) continue;
    (entry.listener->*method)(e);
    if (e.is_handled()) break;
  }
}

void Window::DeliverKeyDown(KeyEvent& e) { DeliverInput(e, &WindowInputListener::OnKeyDown); }
void Window::DeliverKeyUp(KeyEvent& e) { DeliverInput(e, &WindowInputListener::OnKeyUp); }
void Window::DeliverKeyChar(TextEvent& e) { DeliverInput(e, &WindowInputListener::OnKeyChar); }
void Window::DeliverMouseDown(MouseEvent& e) { DeliverInput(e, &WindowInputListener::OnMouseDown); }
void Window::DeliverMouseMove(MouseEvent& e) { DeliverInput(e, &WindowInputListener::OnMouseMove); }
void Window::DeliverMouseUp(MouseEvent& e) { DeliverInput(e, &WindowInputListener::OnMouseUp); }
void Window::DeliverMouseWheel(MouseEvent& e) { DeliverInput(e, &WindowInputListener::OnMouseWheel); }

void Window::DeliverFocus(bool focused) {
  // A repeated state is dropped, so listeners see gains and losses only in alternation.
  if (focused == has_focus_) return;
  has_focus_ = focused;
  UIEvent e(this);
  for (WindowListener* l : std::vector<WindowListener*>(listeners_)) {
    if (!Contains(listeners_, l)) continue;
    if (focused) {
      l->OnGotFocus(e);
    } else {
      l->OnLostFocus(e);
    }
  }
}

void Window::DeliverResize(uint32_t physical_width, uint32_t physical_height) {
  // A native window measures itself again and ignores the arguments; only a headless one takes
  // them, with at least 1 for each side.
  if (sdl_window_) {
    UpdateSizesFromSdl();
  } else {
    physical_width_ = width_ = std::max<uint32_t>(physical_width, 1);
    physical_height_ = height_ = std::max<uint32_t>(physical_height, 1);
  }
  UIEvent e(this);
  for (WindowListener* l : std::vector<WindowListener*>(listeners_)) {
    if (Contains(listeners_, l)) l->OnResize(e);
  }
}

void Window::DeliverDpi(uint32_t dpi) {
  // Zero falls back to the base value. Unlike UpdateSizesFromSdl, this tells listeners even when
  // the value is unchanged.
  dpi_ = dpi ? dpi : kBaseDpi;
  UIEvent e(this);
  for (WindowListener* l : std::vector<WindowListener*>(listeners_)) {
    if (Contains(listeners_, l)) l->OnDpiChanged(e);
  }
}

void Window::DeliverClosing() {
  // Stays set until the next Open, so a second close request, even one made from OnClosing, does
  // nothing.
  if (closing_) return;
  closing_ = true;
  UIEvent e(this);
  for (WindowListener* l : std::vector<WindowListener*>(listeners_)) {
    if (Contains(listeners_, l)) l->OnClosing(e);
  }
  // The event is not consulted after OnClosing, so a listener cannot stop the close. The SDL
  // window is hidden, not destroyed, which is what allows a later Open.
  if (sdl_window_) SDL_HideWindow(sdl_window_);
  open_ = false;
  has_focus_ = false;
  for (WindowListener* l : std::vector<WindowListener*>(listeners_)) {
    if (Contains(listeners_, l)) l->OnClosed(e);
  }
}

// ---- Painting ----------------------------------------------------------------------------------

uint64_t Window::AddPainter(int z_order, Painter painter) {
  uint64_t id = next_painter_id_++;
  painters_.push_back({id, z_order, std::move(painter)});
  // Lower z_order paints first and so ends up underneath; equal values keep the order they were
  // added in.
  std::stable_sort(painters_.begin(), painters_.end(),
                   [](const PainterEntry& a, const PainterEntry& b) { return a.z_order < b.z_order; });
  return id;
}

void Window::RemovePainter(uint64_t id) {
  painters_.erase(
      std::remove_if(painters_.begin(), painters_.end(), [id](const PainterEntry& p) { return p.id == id; }),
      painters_.end());
}

void Window::Paint() {
  // Without a presenter, or when BeginFrame fails, the painters still run and only the swap is
  // left out.
  bool presenting = presenter_ && presenter_->BeginFrame(*this);
  std::vector<uint64_t> ids;
  for (const auto& p : painters_) ids.push_back(p.id);
  for (uint64_t id : ids) {
    auto it = std::find_if(painters_.begin(), painters_.end(), [id](const PainterEntry& p) { return p.id == id; });
    if (it == painters_.end()) continue;
    // A copy, because a painter may remove itself or add others, which would destroy or move the
    // stored one while it runs.
    Painter painter = it->painter;
    painter();
  }
  if (presenting) presenter_->EndFrame(*this);
}

}  // namespace rex::ui

#pragma once
// The application window: one SDL2 window (none when the context is headless), its listeners
// and the key and mouse events it delivers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SDL_Window;

namespace rex::ui {

class Window;
class WindowedAppContext;
class Presenter;

class UIEvent {
 public:
  explicit UIEvent(Window* target = nullptr) : target_(target) {}
  Window* target() const { return target_; }

 private:
  Window* target_;
};

// Key events carry Windows virtual-key codes (Escape 0x1B, F1 0x70 ... F24 0x87, letters and
// digits as their upper-case ASCII, Backtick 0xC0).
class KeyEvent : public UIEvent {
 public:
  KeyEvent(Window* target, int virtual_key, int repeat_count, bool prev_state, bool shift = false, bool ctrl = false,
           bool alt = false, bool super = false)
      : UIEvent(target),
        virtual_key_(virtual_key),
        repeat_count_(repeat_count),
        prev_state_(prev_state),
        shift_(shift),
        ctrl_(ctrl),
        alt_(alt),
        super_(super) {}

  int virtual_key() const { return virtual_key_; }
  int repeat_count() const { return repeat_count_; }
  // The key was already down before this event (an auto-repeat for key-down).
  bool prev_state() const { return prev_state_; }
  bool is_repeat() const { return prev_state_; }
  bool is_shift_pressed() const { return shift_; }
  bool is_ctrl_pressed() const { return ctrl_; }
  bool is_alt_pressed() const { return alt_; }
  bool is_super_pressed() const { return super_; }
  bool is_handled() const { return handled_; }
  void set_handled(bool handled) { handled_ = handled; }

 private:
  int virtual_key_;
  int repeat_count_;
  bool prev_state_;
  bool shift_, ctrl_, alt_, super_;
  bool handled_ = false;
};

// Text typed into the window (UTF-8).
class TextEvent : public UIEvent {
 public:
  TextEvent(Window* target, std::string text) : UIEvent(target), text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  bool is_handled() const { return handled_; }
  void set_handled(bool handled) { handled_ = handled; }

 private:
  std::string text_;
  bool handled_ = false;
};

class MouseEvent : public UIEvent {
 public:
  enum class Button { kNone = 0, kLeft = 1, kRight = 2, kMiddle = 3, kX1 = 4, kX2 = 5 };
  MouseEvent(Window* target, Button button, int32_t x, int32_t y, int32_t scroll_x = 0, int32_t scroll_y = 0)
      : UIEvent(target), button_(button), x_(x), y_(y), scroll_x_(scroll_x), scroll_y_(scroll_y) {}

  Button button() const { return button_; }
  int32_t x() const { return x_; }
  int32_t y() const { return y_; }
  // Wheel movement in notches (positive: away from the user / to the right).
  int32_t scroll_x() const { return scroll_x_; }
  int32_t scroll_y() const { return scroll_y_; }
  bool is_handled() const { return handled_; }
  void set_handled(bool handled) { handled_ = handled; }

 private:
  Button button_;
  int32_t x_, y_, scroll_x_, scroll_y_;
  bool handled_ = false;
};

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void OnOpened(UIEvent& e) { (void)e; }
  virtual void OnClosing(UIEvent& e) { (void)e; }
  virtual void OnClosed(UIEvent& e) { (void)e; }
  virtual void OnMonitorUpdate(UIEvent& e) { (void)e; }
  virtual void OnPaint(UIEvent& e) { (void)e; }
  virtual void OnDpiChanged(UIEvent& e) { (void)e; }
  virtual void OnResize(UIEvent& e) { (void)e; }
  virtual void OnGotFocus(UIEvent& e) { (void)e; }
  virtual void OnLostFocus(UIEvent& e) { (void)e; }
  virtual void OnFileDrop(UIEvent& e) { (void)e; }
};

// Input listeners are asked in priority order (higher first); delivery of an event stops at
// the first listener that marks it handled.
class WindowInputListener {
 public:
  virtual ~WindowInputListener() = default;
  virtual void OnKeyDown(KeyEvent& e) { (void)e; }
  virtual void OnKeyUp(KeyEvent& e) { (void)e; }
  virtual void OnKeyChar(TextEvent& e) { (void)e; }
  virtual void OnMouseDown(MouseEvent& e) { (void)e; }
  virtual void OnMouseMove(MouseEvent& e) { (void)e; }
  virtual void OnMouseUp(MouseEvent& e) { (void)e; }
  virtual void OnMouseWheel(MouseEvent& e) { (void)e; }
  virtual void OnTouchEvent(UIEvent& e) { (void)e; }
};

// Outer window rectangle in screen coordinates.
struct WindowRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const WindowRect&) const = default;
};

class Window {
 public:
  enum class CursorVisibility { kVisible = 0, kAutoHidden = 1, kHidden = 2 };
  static constexpr uint32_t kBaseDpi = 96;

  // The window is not shown until Open. Its size comes from the arguments, or from the
  // runtime settings window_width/window_height when they hold a positive size.
  static std::unique_ptr<Window> Create(WindowedAppContext& context, std::string_view title, uint32_t width,
                                        uint32_t height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The window whose native handle this is, or null (no such window, or it was destroyed).
  static Window* FromNativeHandle(const void* handle);
  // Runs once, just before the next window is first shown (with the window, still hidden).
  // Replaces an earlier hook that has not run yet; an empty function removes it.
  static void SetBeforeFirstShowHook(std::function<void(Window&)> hook);
  static bool HasBeforeFirstShowHook();

  WindowedAppContext& app_context() const { return context_; }

  bool Open();
  // Asks the window to close: listeners get OnClosing, then OnClosed; the window stays usable
  // as an object until destroyed.
  void RequestClose();
  bool IsOpen() const { return open_; }

  void SetTitle(std::string_view title);
  const std::string& GetTitle() const { return title_; }

  // Borderless fullscreen on the window's display.
  void SetFullscreen(bool fullscreen);
  bool IsFullscreen() const { return fullscreen_; }

  bool HasFocus() const { return has_focus_; }

  uint32_t GetDpi() const { return dpi_; }
  static constexpr uint32_t GetBaseDpi() { return kBaseDpi; }
  // Client area in physical pixels; 0 while the window is not open.
  uint32_t GetActualPhysicalWidth() const { return open_ ? physical_width_ : 0; }
  uint32_t GetActualPhysicalHeight() const { return open_ ? physical_height_ : 0; }
  // The window's own size in its coordinates (what SDL calls the window size); 0 when closed.
  uint32_t GetWidth() const { return open_ ? width_ : 0; }
  uint32_t GetHeight() const { return open_ ? height_ : 0; }

  void SetCursorVisibility(CursorVisibility visibility);
  CursorVisibility GetCursorVisibility() const { return cursor_visibility_; }

  void SetPresenter(Presenter* presenter);
  Presenter* presenter() const { return presenter_; }

  // The native handle: the SDL_Window (null while headless or not created).
  void* GetNativeHandle() const;
  SDL_Window* sdl_window() const { return sdl_window_; }

  // Placement.
  std::optional<WindowRect> GetOuterRect() const;
  void SetOuterRect(const WindowRect& rect);
  bool IsMaximized() const;
  bool IsMinimized() const;
  void Maximize();
  void Restore();

  void AddListener(WindowListener* listener);
  void RemoveListener(WindowListener* listener);
  void AddInputListener(WindowInputListener* listener, int priority);
  void RemoveInputListener(WindowInputListener* listener);

  // Painters draw into the window once per frame, in order of their z-order (lower first).
  using Painter = std::function<void()>;
  uint64_t AddPainter(int z_order, Painter painter);
  void RemovePainter(uint64_t id);
  // One frame: presenter begin, painters, presenter end. Called by the loop for open windows.
  void Paint();

  // Event delivery, used by the message loop; also the way tests drive a window.
  void DeliverKeyDown(KeyEvent& e);
  void DeliverKeyUp(KeyEvent& e);
  void DeliverKeyChar(TextEvent& e);
  void DeliverMouseDown(MouseEvent& e);
  void DeliverMouseMove(MouseEvent& e);
  void DeliverMouseUp(MouseEvent& e);
  void DeliverMouseWheel(MouseEvent& e);
  void DeliverFocus(bool focused);
  void DeliverResize(uint32_t physical_width, uint32_t physical_height);
  void DeliverDpi(uint32_t dpi);
  void DeliverClosing();

 private:
  Window(WindowedAppContext& context, std::string_view title, uint32_t width, uint32_t height);
  template <typename E, typename F>
  void DeliverInput(E& e, F method);
  void UpdateSizesFromSdl();
  void ApplyCursor();
  void ApplyOuterRectWithFrame();

  WindowedAppContext& context_;
  std::string title_;
  SDL_Window* sdl_window_ = nullptr;
  uint32_t width_, height_;
  uint32_t physical_width_, physical_height_;
  uint32_t dpi_ = kBaseDpi;
  bool open_ = false;
  bool shown_once_ = false;
  bool fullscreen_ = false;
  bool has_focus_ = false;
  bool closing_ = false;
  CursorVisibility cursor_visibility_ = CursorVisibility::kVisible;
  Presenter* presenter_ = nullptr;
  WindowRect headless_rect_;
  // Set before the first show, when the window's frame was not known yet.
  std::optional<WindowRect> unframed_outer_rect_;
  bool maximize_when_shown_ = false;
  bool headless_maximized_ = false;
  std::vector<WindowListener*> listeners_;
  struct InputEntry {
    WindowInputListener* listener;
    int priority;
    uint64_t order;
  };
  std::vector<InputEntry> input_listeners_;
  uint64_t input_order_ = 0;
  struct PainterEntry {
    uint64_t id;
    int z_order;
    Painter painter;
  };
  std::vector<PainterEntry> painters_;
  uint64_t next_painter_id_ = 1;

  friend class SDLWindowedAppContext;
};

}  // namespace rex::ui

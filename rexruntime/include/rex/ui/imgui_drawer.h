#pragma once
// Draws the ImGui dialogs over a window: one ImGui context, fed by the window's input events
// (it is an input listener of the window), rendered with OpenGL 3 when the window has a GL
// presenter, and run without rendering when it has none (headless).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <imgui.h>

#include "rex/ui/window.h"

namespace rex::ui {

class ImGuiDialog;
class ImmediateDrawer;
class Presenter;

// The drawer's own colours and metrics, for dialogs that want to match the runtime's look.
struct Style {
  ImVec4 header_color{0.95f, 0.77f, 0.09f, 1.0f};
  ImVec4 gamerscore_color{0.55f, 0.85f, 0.45f, 1.0f};
  ImVec4 accent_color{0.95f, 0.77f, 0.09f, 1.0f};
  ImVec4 title_unlocked_color{1.0f, 1.0f, 1.0f, 1.0f};
  ImVec4 title_locked_color{0.62f, 0.62f, 0.66f, 1.0f};
  ImVec4 text_unlocked_color{0.85f, 0.85f, 0.88f, 1.0f};
  ImVec4 text_locked_color{0.50f, 0.50f, 0.55f, 1.0f};
  ImVec4 icon_tint_unlocked{1.0f, 1.0f, 1.0f, 1.0f};
  ImVec4 icon_tint_locked{0.45f, 0.45f, 0.45f, 0.8f};
  ImVec4 unlocked_row_color{0.95f, 0.77f, 0.09f, 0.10f};
  ImVec4 window_background{0.06f, 0.06f, 0.08f, 0.94f};
  ImVec2 window_padding{12.0f, 10.0f};
  ImVec2 item_spacing{8.0f, 6.0f};
  float icon_size = 48.0f;
  float row_rounding = 4.0f;
  float window_rounding = 6.0f;
};

class ImGuiDrawer : public WindowInputListener {
 public:
  using FontSetup = std::function<void(ImFontAtlas& atlas)>;
  using StyleSetup = std::function<void(ImGuiStyle& imgui_style, Style& style)>;

  // z_order: the drawer's place among the window's painters and its input priority.
  ImGuiDrawer(Window* window, int z_order, FontSetup font_setup = {}, StyleSetup style_setup = {});
  ~ImGuiDrawer() override;
  ImGuiDrawer(const ImGuiDrawer&) = delete;
  ImGuiDrawer& operator=(const ImGuiDrawer&) = delete;

  Window* window() const { return window_; }
  ImGuiContext* context() const { return context_; }
  ImGuiIO& GetIO();
  const Style& GetStyle() const { return style_; }
  Style& style() { return style_; }

  void SetPresenter(Presenter* presenter);
  Presenter* presenter() const { return presenter_; }
  // Attaching (again) rebuilds the font atlas and its texture before the next frame.
  void SetImmediateDrawer(ImmediateDrawer* immediate_drawer);
  ImmediateDrawer* immediate_drawer() const { return immediate_drawer_; }

  // True while ImGui takes keyboard or mouse input (a dialog has focus or is under the mouse).
  bool IsCapturingInput() const;
  bool WantCaptureMouse() const;
  bool WantCaptureKeyboard() const;

  // Hooks run before each NewFrame (after the key layer applied its events), in order.
  uint64_t AddPreNewFrameHook(std::function<void(ImGuiIO&)> hook);
  void RemovePreNewFrameHook(uint64_t id);

  // One ImGui frame: input, hooks, NewFrame, every dialog's OnDraw, Render (and GL drawing
  // when there is a GL presenter), then destruction of the dialogs that closed.
  void Draw();
  uint64_t frame_count() const { return frame_count_; }
  // A fixed frame time (tests); 0, the default, takes it from the clock.
  void SetFixedDeltaTime(float seconds) { fixed_delta_ = seconds; }

  // Dialog registry (ImGuiDialog does this itself).
  void AddDialog(ImGuiDialog* dialog);
  void RemoveDialog(ImGuiDialog* dialog);
  void ScheduleDestroy(ImGuiDialog* dialog);
  size_t dialog_count() const;
  bool HasDialog(const ImGuiDialog* dialog) const;

  // Input (the window calls these; the window host sends synthetic mouse releases).
  void OnKeyDown(KeyEvent& e) override;
  void OnKeyUp(KeyEvent& e) override;
  void OnKeyChar(TextEvent& e) override;
  void OnMouseDown(MouseEvent& e) override;
  void OnMouseMove(MouseEvent& e) override;
  void OnMouseUp(MouseEvent& e) override;
  void OnMouseWheel(MouseEvent& e) override;

 private:
  class Renderer;
  void MakeCurrent();
  void BuildFonts();
  void UpdateDisplay();
  void OnKey(KeyEvent& e, bool down);
  void SetMouseButton(MouseEvent& e, bool down);
  ImVec2 ToDisplay(int32_t x, int32_t y) const;

  Window* window_;
  int z_order_;
  FontSetup font_setup_;
  StyleSetup style_setup_;
  Style style_;
  ImGuiContext* context_ = nullptr;
  Presenter* presenter_ = nullptr;
  ImmediateDrawer* immediate_drawer_ = nullptr;
  std::unique_ptr<Renderer> renderer_;
  bool fonts_dirty_ = true;
  bool fonts_built_once_ = false;
  bool rebake_fonts_ = false;
  uint64_t painter_id_ = 0;
  uint64_t frame_count_ = 0;
  uint64_t last_frame_ns_ = 0;
  float fixed_delta_ = 0.0f;
  bool in_draw_ = false;
  bool mouse_press_unseen_[5] = {};
  bool mouse_release_pending_[5] = {};
  std::vector<ImGuiDialog*> dialogs_;
  std::vector<ImGuiDialog*> to_destroy_;
  struct Hook {
    uint64_t id;
    std::function<void(ImGuiIO&)> fn;
  };
  std::vector<Hook> hooks_;
  uint64_t next_hook_id_ = 1;
};

}  // namespace rex::ui

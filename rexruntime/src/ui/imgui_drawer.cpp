/*
 * Runs one ImGui context over a window: input events are written into the context's IO, and each
 * paint builds a frame from the registered dialogs and renders it through OpenGL 3 when a
 * presenter offers graphics. The window calls in from two sides, as the source of input events and
 * through a painter that runs Draw. Code entered from outside selects this context and puts the
 * previous one back afterwards, so several contexts can exist side by side. Without graphics the
 * dialogs still run, but nothing is rendered. Dialogs closed during a frame wait in to_destroy_
 * until that frame is over.
 */
#include "rex/ui/imgui_drawer.h"

#include <SDL2/SDL.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <chrono>

#include "rex/ui/imgui_dialog.h"
#include "rex/ui/imgui_keys.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/presenter.h"
#include "ui/ui_internal.h"

namespace rex::ui {

// The OpenGL 3 renderer of one ImGui context; made while the presenter's context is current.
class ImGuiDrawer::Renderer {
 public:
  // The drawer's ImGui context must be current too, because the OpenGL 3 backend keeps its state
  // there. On null, Draw runs the frame without a renderer and tries again at the next one.
  static std::unique_ptr<Renderer> Create(Presenter* presenter) {
    if (!presenter || !presenter->MakeContextCurrent()) return nullptr;
    if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return nullptr;
    return std::unique_ptr<Renderer>(new Renderer(presenter));
  }
  // GL objects can be deleted only with their context current. The ImGui context has to be
  // selected as well, which is why the drawer resets its renderer inside a ContextScope.
  ~Renderer() {
    if (presenter_->MakeContextCurrent()) ImGui_ImplOpenGL3_Shutdown();
  }
  Presenter* presenter() const { return presenter_; }
  void RebuildFontTexture() {
    presenter_->MakeContextCurrent();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }

 private:
  explicit Renderer(Presenter* presenter) : presenter_(presenter) {}
  Presenter* presenter_;
};

namespace {

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// ImGui reads the returned pointer after this call ends, so the SDL string stays in a static and
// is freed by the next call. The text is valid only until then.
const char* GetClipboard(void*) {
  static char* last = nullptr;
  if (last) SDL_free(last);
  last = SDL_GetClipboardText();
  return last ? last : "";
}

void SetClipboard(void*, const char* text) { SDL_SetClipboardText(text); }

// ImGui's cursor shape for the pointer (text fields, resize borders); made once per shape.
void ApplyMouseCursor(ImGuiMouseCursor shape) {
  static SDL_Cursor* cursors[ImGuiMouseCursor_COUNT] = {};
  static const SDL_SystemCursor kSystem[ImGuiMouseCursor_COUNT] = {
      SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_IBEAM,  SDL_SYSTEM_CURSOR_SIZEALL,
      SDL_SYSTEM_CURSOR_SIZENS,   SDL_SYSTEM_CURSOR_SIZEWE, SDL_SYSTEM_CURSOR_SIZENESW,
      SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_HAND,   SDL_SYSTEM_CURSOR_NO};
  // ImGuiMouseCursor_None is -1, so it ends up as the arrow; the test also keeps the index inside
  // both arrays.
  if (shape < 0 || shape >= ImGuiMouseCursor_COUNT) shape = ImGuiMouseCursor_Arrow;
  if (!cursors[shape]) cursors[shape] = SDL_CreateSystemCursor(kSystem[shape]);
  if (cursors[shape] && SDL_GetCursor() != cursors[shape]) SDL_SetCursor(cursors[shape]);
}

// Restores the previously current ImGui context when the scope ends.
class ContextScope {
 public:
  explicit ContextScope(ImGuiContext* ctx) : previous_(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(ctx); }
  ~ContextScope() { ImGui::SetCurrentContext(previous_); }

 private:
  ImGuiContext* previous_;
};

// The palette has to come first, as StyleColorsDark would otherwise overwrite the window
// background set here.
void ApplyStyle(ImGuiStyle& s, const Style& style) {
  ImGui::StyleColorsDark(&s);
  s.WindowPadding = style.window_padding;
  s.ItemSpacing = style.item_spacing;
  s.WindowRounding = style.window_rounding;
  s.Colors[ImGuiCol_WindowBg] = style.window_background;
}

}  // namespace

ImGuiDrawer::ImGuiDrawer(Window* window, int z_order, FontSetup font_setup, StyleSetup style_setup)
    : window_(window), z_order_(z_order), font_setup_(std::move(font_setup)), style_setup_(std::move(style_setup)) {
  // CreateContext selects the new context only when none is current, so it is selected by hand and
  // the caller's context is restored below.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.BackendPlatformName = "rex_sdl2";
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  // SDL's clipboard needs its video subsystem; without it ImGui keeps its built-in handlers.
  if (internal::VideoAvailable()) {
    io.GetClipboardTextFn = GetClipboard;
    io.SetClipboardTextFn = SetClipboard;
  }
  io.DisplaySize = ImVec2(1280.0f, 720.0f);
  ApplyStyle(ImGui::GetStyle(), style_);
  if (style_setup_) style_setup_(ImGui::GetStyle(), style_);
  BeginKeyFrame(io);  // maps the named keys into io.KeyMap
  ImGui::SetCurrentContext(previous);
  if (window_) {
    window_->AddInputListener(this, z_order_);
    painter_id_ = window_->AddPainter(z_order_, [this] { Draw(); });
  }
}

ImGuiDrawer::~ImGuiDrawer() {
  if (window_) {
    window_->RemovePainter(painter_id_);
    window_->RemoveInputListener(this);
  }
  // Dialogs that closed are ours to destroy; open ones belong to their owners and only lose
  // their drawer.
  std::vector<ImGuiDialog*> doomed;
  // Swapped out so that changes to to_destroy_ during a delete cannot disturb the loop. Each
  // dialog leaves dialogs_ before it is deleted, or the next loop would write to freed memory.
  doomed.swap(to_destroy_);
  for (ImGuiDialog* d : doomed) {
    dialogs_.erase(std::remove(dialogs_.begin(), dialogs_.end(), d), dialogs_.end());
    d->drawer_ = nullptr;
    delete d;
  }
  for (ImGuiDialog* d : dialogs_) d->drawer_ = nullptr;
  dialogs_.clear();
  {
    // The backend's shutdown works on the ImGui context, so it runs before that is destroyed. The
    // key layer is indexed by the IO's address, and a later context allocated at the same address
    // would inherit a leftover entry.
    ContextScope scope(context_);
    renderer_.reset();
    ForgetKeyState(ImGui::GetIO());
  }
  ImGuiContext* current = ImGui::GetCurrentContext();
  ImGui::DestroyContext(context_);
  // If the destroyed context was the current one, its pointer must not be selected again.
  if (current != context_) ImGui::SetCurrentContext(current);
}

ImGuiIO& ImGuiDrawer::GetIO() {
  ContextScope scope(context_);
  return ImGui::GetIO();
}

void ImGuiDrawer::SetPresenter(Presenter* presenter) {
  if (presenter == presenter_) return;
  // This goes before presenter_ changes: the renderer's destructor still calls the old presenter,
  // which therefore has to be alive here. The next Draw creates a new renderer.
  if (renderer_) {
    ContextScope scope(context_);
    renderer_.reset();
  }
  presenter_ = presenter;
  fonts_dirty_ = true;
}

void ImGuiDrawer::SetImmediateDrawer(ImmediateDrawer* immediate_drawer) {
  immediate_drawer_ = immediate_drawer;
  if (!immediate_drawer_) return;
  // A re-attach is how font users ask for new glyphs (say, at a new scale): bake the atlas
  // again from its sources, not only upload it.
  if (fonts_built_once_) rebake_fonts_ = true;
  fonts_dirty_ = true;
}

bool ImGuiDrawer::WantCaptureMouse() const {
  ContextScope scope(context_);
  return ImGui::GetIO().WantCaptureMouse;
}

bool ImGuiDrawer::WantCaptureKeyboard() const {
  ContextScope scope(context_);
  return ImGui::GetIO().WantCaptureKeyboard;
}

bool ImGuiDrawer::IsCapturingInput() const {
  ContextScope scope(context_);
  const ImGuiIO& io = ImGui::GetIO();
  return io.WantCaptureKeyboard || io.WantCaptureMouse;
}

// An empty function is refused with 0, since Draw calls the stored hooks without testing them.
uint64_t ImGuiDrawer::AddPreNewFrameHook(std::function<void(ImGuiIO&)> hook) {
  if (!hook) return 0;
  uint64_t id = next_hook_id_++;
  hooks_.push_back({id, std::move(hook)});
  return id;
}

void ImGuiDrawer::RemovePreNewFrameHook(uint64_t id) {
  hooks_.erase(std::remove_if(hooks_.begin(), hooks_.end(), [id](const Hook& h) { return h.id == id; }), hooks_.end());
}

void ImGuiDrawer::AddDialog(ImGuiDialog* dialog) {
  if (dialog && !HasDialog(dialog)) dialogs_.push_back(dialog);
}

// Both lists are cleaned, because a pointer left in to_destroy_ would be deleted again later.
void ImGuiDrawer::RemoveDialog(ImGuiDialog* dialog) {
  dialogs_.erase(std::remove(dialogs_.begin(), dialogs_.end(), dialog), dialogs_.end());
  to_destroy_.erase(std::remove(to_destroy_.begin(), to_destroy_.end(), dialog), to_destroy_.end());
}

// Takes over the dialog, which must have come from new; repeated requests are ignored while one
// waits. During a frame the delete is left to the end of Draw, as the dialog may be the one whose
// OnDraw is running.
void ImGuiDrawer::ScheduleDestroy(ImGuiDialog* dialog) {
  if (std::find(to_destroy_.begin(), to_destroy_.end(), dialog) == to_destroy_.end()) {
    to_destroy_.push_back(dialog);
  }
  // Closed outside a frame: nothing is drawing it, so it can go at once.
  if (!in_draw_) {
    std::vector<ImGuiDialog*> doomed;
    doomed.swap(to_destroy_);
    for (ImGuiDialog* d : doomed) delete d;
  }
}

size_t ImGuiDrawer::dialog_count() const { return dialogs_.size(); }

bool ImGuiDrawer::HasDialog(const ImGuiDialog* dialog) const {
  return std::find(dialogs_.begin(), dialogs_.end(), dialog) != dialogs_.end();
}

// Needs this context to be current and must run before NewFrame, which locks the atlas. The setup
// callback is moved out so that it adds its fonts once; later bakes reuse the sources kept in the
// atlas.
void ImGuiDrawer::BuildFonts() {
  ImGuiIO& io = ImGui::GetIO();
  if (font_setup_) {
    auto setup = std::move(font_setup_);
    font_setup_ = nullptr;
    setup(*io.Fonts);
  }
  if (io.Fonts->Fonts.empty()) io.Fonts->AddFontDefault();
  if (rebake_fonts_) io.Fonts->ClearTexData();
  if (!io.Fonts->IsBuilt()) io.Fonts->Build();
  rebake_fonts_ = false;
  fonts_built_once_ = true;
  if (renderer_) {
    renderer_->RebuildFontTexture();
  } else {
    // Asking for the pixels makes sure the atlas is baked. The id only has to be non-zero, since
    // no draw data is submitted without a renderer.
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  }
  fonts_dirty_ = false;
}

void ImGuiDrawer::UpdateDisplay() {
  ImGuiIO& io = ImGui::GetIO();
  if (window_ && window_->GetActualPhysicalWidth() > 0 && window_->GetActualPhysicalHeight() > 0) {
    io.DisplaySize = ImVec2(static_cast<float>(window_->GetActualPhysicalWidth()),
                            static_cast<float>(window_->GetActualPhysicalHeight()));
  }
  // DisplaySize already counts physical pixels, so a further scale would be applied twice.
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
  uint64_t now = NowNs();
  float dt = fixed_delta_;
  // A positive fixed_delta_ replaces the measured time. Otherwise the first frame counts as 1/60
  // s, a gap of 20,000,000 ns gives 0.02 s, and a stall of 3 s is cut to 0.5 s. The lower bound
  // keeps the delta above zero, as ImGui demands.
  if (dt <= 0.0f) {
    dt = last_frame_ns_ ? static_cast<float>(double(now - last_frame_ns_) / 1e9) : 1.0f / 60.0f;
    dt = std::clamp(dt, 1e-4f, 0.5f);
  }
  last_frame_ns_ = now;
  io.DeltaTime = dt;
}

void ImGuiDrawer::Draw() {
  if (in_draw_) return;
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  bool gl = presenter_ && presenter_->HasGraphics() && window_ && window_->sdl_window();
  if (gl && !renderer_) {
    renderer_ = Renderer::Create(presenter_);
    fonts_dirty_ = true;
  }
  if (!gl && renderer_) renderer_.reset();
  if (fonts_dirty_ || !io.Fonts->IsBuilt()) BuildFonts();
  UpdateDisplay();
  BeginKeyFrame(io);
  // A hook may add or remove hooks, which can move the vector's storage, so the loop goes by index
  // and calls a copy. in_draw_ is still false, so a dialog closed by a hook is deleted at once.
  for (size_t i = 0; i < hooks_.size(); ++i) {
    auto fn = hooks_[i].fn;
    fn(io);
  }
  in_draw_ = true;
  if (renderer_) {
    presenter_->MakeContextCurrent();
    ImGui_ImplOpenGL3_NewFrame();
  }
  ImGui::NewFrame();
  // Dialogs made during this frame are drawn from the next; destroyed ones are skipped.
  std::vector<ImGuiDialog*> snapshot = dialogs_;
  for (ImGuiDialog* d : snapshot) {
    // HasDialog compares pointers only, so a dialog deleted earlier in this frame is skipped
    // before its memory is read. The test is repeated below because OnShow may close or remove the
    // dialog.
    if (!HasDialog(d) || d->closing_) continue;
    if (!d->shown_) {
      d->shown_ = true;
      d->OnShow();
      if (!HasDialog(d) || d->closing_) continue;
    }
    d->OnDraw(io);
  }
  ImGui::Render();
  if (window_ && window_->sdl_window() && window_->HasFocus()) ApplyMouseCursor(ImGui::GetMouseCursor());
  if (renderer_ && window_->sdl_window()) {
    // The window's frame has the context bound to the window; keep it so.
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  }
  // Deferred mouse releases (press and release within one frame).
  for (int i = 0; i < 5; ++i) {
    if (mouse_release_pending_[i]) {
      io.MouseDown[i] = false;
      mouse_release_pending_[i] = false;
    }
    mouse_press_unseen_[i] = false;
  }
  // Cleared before the deletes, so that a dialog closed from one of these destructors is deleted
  // directly by ScheduleDestroy.
  in_draw_ = false;
  ++frame_count_;
  std::vector<ImGuiDialog*> doomed;
  doomed.swap(to_destroy_);
  for (ImGuiDialog* d : doomed) delete d;
}

// ---- Input -------------------------------------------------------------------------------------

void ImGuiDrawer::OnKey(KeyEvent& e, bool down) {
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  int named = NamedKeyFromVirtualKey(e.virtual_key());
  if (named) AddKeyEvent(io, named, down);
  // Modifier state as the event reports it; a modifier key's own event reports the change.
  auto mod = [&](int mod_key, int left, int right, bool flag) {
    // When left Ctrl goes down, ModCtrl becomes true whatever the event's flag says; when A goes
    // down, ModCtrl follows the flag.
    AddKeyEvent(io, mod_key, (named == left || named == right) ? down : flag);
  };
  mod(key::ModCtrl, key::LeftCtrl, key::RightCtrl, e.is_ctrl_pressed());
  mod(key::ModShift, key::LeftShift, key::RightShift, e.is_shift_pressed());
  mod(key::ModAlt, key::LeftAlt, key::RightAlt, e.is_alt_pressed());
  mod(key::ModSuper, key::LeftSuper, key::RightSuper, e.is_super_pressed());
  // Keys go on to the other listeners (binds, the title) unless the player types into a field.
  if (io.WantTextInput) e.set_handled(true);
}

void ImGuiDrawer::OnKeyDown(KeyEvent& e) { OnKey(e, true); }
void ImGuiDrawer::OnKeyUp(KeyEvent& e) { OnKey(e, false); }

void ImGuiDrawer::OnKeyChar(TextEvent& e) {
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.AddInputCharactersUTF8(e.text().c_str());
  if (io.WantTextInput) e.set_handled(true);
}

// Mouse events come in window coordinates; ImGui's display is in physical pixels (HiDPI).
ImVec2 ImGuiDrawer::ToDisplay(int32_t x, int32_t y) const {
  // In a window of 800 by 600 backed by 1600 by 1200 pixels, (100, 50) becomes (200, 100). The
  // scale stays 1 while the window has no size, which also prevents a division by zero.
  float sx = 1.0f, sy = 1.0f;
  if (window_ && window_->GetWidth() > 0 && window_->GetHeight() > 0) {
    sx = float(window_->GetActualPhysicalWidth()) / float(window_->GetWidth());
    sy = float(window_->GetActualPhysicalHeight()) / float(window_->GetHeight());
  }
  return ImVec2(float(x) * sx, float(y) * sy);
}

void ImGuiDrawer::SetMouseButton(MouseEvent& e, bool down) {
  int i = static_cast<int>(e.button()) - 1;
  if (i < 0 || i >= 5) return;
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  if (e.x() >= 0 && e.y() >= 0) io.MousePos = ToDisplay(e.x(), e.y());
  // ImGui samples MouseDown once per frame, so a click that starts and ends between two frames
  // would go unseen. The press marks itself unseen; a release that finds the mark is only noted,
  // and Draw lifts the button after one frame has shown it down. Any other release takes effect
  // directly.
  if (down) {
    io.MouseDown[i] = true;
    mouse_press_unseen_[i] = true;
    mouse_release_pending_[i] = false;
  } else if (mouse_press_unseen_[i] && in_draw_ == false && io.MouseDown[i]) {
    mouse_release_pending_[i] = true;
  } else {
    io.MouseDown[i] = false;
  }
  // Only a press is withheld from other listeners; they still get the release, so a press they saw
  // earlier can end.
  if (io.WantCaptureMouse && down) e.set_handled(true);
}

void ImGuiDrawer::OnMouseDown(MouseEvent& e) { SetMouseButton(e, true); }
void ImGuiDrawer::OnMouseUp(MouseEvent& e) { SetMouseButton(e, false); }

void ImGuiDrawer::OnMouseMove(MouseEvent& e) {
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ToDisplay(e.x(), e.y());
  if (io.WantCaptureMouse) e.set_handled(true);
}

void ImGuiDrawer::OnMouseWheel(MouseEvent& e) {
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Added up, because several wheel events can arrive before the next frame consumes them.
  io.MouseWheel += float(e.scroll_y());
  io.MouseWheelH += float(e.scroll_x());
  if (io.WantCaptureMouse) e.set_handled(true);
}

}  // namespace rex::ui

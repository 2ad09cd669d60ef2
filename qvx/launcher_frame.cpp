/*
 * Draws a full-window launcher with Dear ImGui: header, page sidebar, page content, footer buttons
 * and an optional modal prompt. The host calls DrawFrame once per UI frame and acts on the code it
 * returns. Widgets, shortcuts, the prompt and the autoplay countdown only set the quit and play
 * flags, which DrawFrame reads after the window is closed; a play request then goes through
 * OnPlay. Fonts and style are changed for the length of one frame and put back, so other ImGui
 * code keeps its own look. Sizes are multiplied by scale_, which is worked out at the start of the
 * frame.
 */
#include "qvx/launcher_frame.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "qvx/file_helpers.h"
#include "rex/ui/imgui_keys.h"

namespace qvx {

namespace key = rex::ui::key;

// --- Translator hook ---------------------------------------------------------

namespace {
// Null means no translation: Translate then hands back its argument. One hook serves the whole
// process, not one launcher.
Translator g_translator = nullptr;
}  // namespace

void SetTranslator(Translator translator) { g_translator = translator; }

// A null text is returned as it is and never reaches the hook. The result is a borrowed pointer,
// so ShowNotice copies it into a string before keeping it for later frames.
const char* Translate(const char* text) {
  if (g_translator && text) return g_translator(text);
  return text;
}

// --- Colours -----------------------------------------------------------------

namespace {

// The row order of the table has to match the order of entries below, because colours are assigned
// by index. Swapping two rows in a palette compiles and silently swaps two roles.
ColorPalette MakePalette(const float (&v)[15][4]) {
  ColorPalette p{};
  ImVec4* entries[15] = {&p.window,     &p.panel,  &p.frame,          &p.frame_hovered, &p.frame_active,
                         &p.popup,      &p.accent, &p.accent_hovered, &p.on_accent,     &p.text,
                         &p.text_muted, &p.good,   &p.warning,        &p.good_strong,   &p.warning_strong};
  for (int i = 0; i < 15; ++i) *entries[i] = ImVec4(v[i][0], v[i][1], v[i][2], v[i][3]);
  // These three are optional colours. The drawing code asks IsColorSet before using them and
  // otherwise falls back, for example from highlight to accent in ApplyFrameStyle.
  p.accent_active = p.accent_outline = p.highlight = ImVec4(0, 0, 0, 0);
  return p;
}

ImU32 Pack(const ImVec4& color) { return ImGui::ColorConvertFloat4ToU32(color); }

ImVec4 WithAlpha(ImVec4 color, float alpha) {
  color.w = alpha;
  return color;
}

}  // namespace

ColorPalette LauncherPalette1() {
  static const float v[15][4] = {
      {0.027f, 0.039f, 0.086f, 1}, {0.055f, 0.082f, 0.165f, 1}, {0.09f, 0.129f, 0.247f, 1},
      {0.125f, 0.176f, 0.325f, 1}, {0.153f, 0.212f, 0.384f, 1}, {0.075f, 0.11f, 0.212f, 0.99f},
      {0.545f, 0.835f, 0.314f, 1}, {0.651f, 0.91f, 0.416f, 1},  {0.035f, 0.09f, 0.031f, 1},
      {0.95f, 0.97f, 1, 1},        {0.58f, 0.659f, 0.8f, 1},    {0.118f, 0.42f, 0.239f, 1},
      {0.49f, 0.318f, 0.09f, 1},   {0.55f, 0.95f, 0.7f, 1},     {1, 0.7f, 0.3f, 1}};
  return MakePalette(v);
}

ColorPalette LauncherPalette2() {
  static const float v[15][4] = {{0.035f, 0.1f, 0.2f, 1},     {0.07f, 0.17f, 0.32f, 1},
                                 {0.12f, 0.27f, 0.49f, 1},    {0.18f, 0.37f, 0.64f, 1},
                                 {0.22f, 0.43f, 0.72f, 1},    {0.08f, 0.19f, 0.36f, 0.98f},
                                 {1, 0.79f, 0.24f, 1},        {1, 0.62f, 0.2f, 1},
                                 {0.08f, 0.12f, 0.22f, 1},    {1, 1, 1, 1},
                                 {0.66f, 0.76f, 0.91f, 1},    {0.11f, 0.431f, 0.282f, 1},
                                 {0.588f, 0.322f, 0.078f, 1}, {0.47f, 0.9f, 0.63f, 1},
                                 {1, 0.78f, 0.35f, 1}};
  return MakePalette(v);
}

ColorPalette LauncherPalette3() {
  static const float v[15][4] = {{0.055f, 0.047f, 0.051f, 1}, {0.098f, 0.082f, 0.086f, 1}, {0.157f, 0.129f, 0.133f, 1},
                                 {0.212f, 0.173f, 0.176f, 1}, {0.255f, 0.204f, 0.208f, 1}, {0.12f, 0.1f, 0.104f, 0.99f},
                                 {0.91f, 0.3f, 0.24f, 1},     {0.97f, 0.42f, 0.34f, 1},    {1, 1, 1, 1},
                                 {0.97f, 0.95f, 0.94f, 1},    {0.7f, 0.63f, 0.62f, 1},     {0.118f, 0.4f, 0.239f, 1},
                                 {0.52f, 0.3f, 0.08f, 1},     {0.55f, 0.95f, 0.7f, 1},     {1, 0.7f, 0.3f, 1}};
  return MakePalette(v);
}

// Replaces only accent, accent_hovered and on_accent in a copy of the palette; ImGui's style is
// not touched here. The hover colour moves each channel 18% of the way to 1, so 0.545 becomes
// about 0.627.
ColorPalette ApplyLauncherStyle(const ColorPalette& palette, const ImVec4& a) {
  ColorPalette p = palette;
  p.accent = a;
  auto toward = [](float c, float f, float target) { return c + f * (target - c); };
  p.accent_hovered = ImVec4(toward(a.x, 0.18f, 1), toward(a.y, 0.18f, 1), toward(a.z, 0.18f, 1), toward(a.w, 0.18f, 1));
  // Picks readable text for the accent by its weighted brightness. The green of LauncherPalette1
  // gives about 0.74, over 0.45, so its text is a very dark green (12% of each channel); the red
  // of LauncherPalette3 gives about 0.43 and gets white.
  const float luminance = 0.2126f * a.x + 0.7152f * a.y + 0.0722f * a.z;
  if (luminance > 0.45f) {
    p.on_accent = ImVec4(0.12f * a.x, 0.12f * a.y, 0.12f * a.z, toward(a.w, 0.88f, 1));
  } else {
    p.on_accent = ImVec4(1, 1, 1, 1);
  }
  return p;
}

// Multiplies the alpha the colour already has instead of replacing it. Factor 0 keeps red, green
// and blue, so a gradient to it fades out without drifting towards black.
ImU32 PackColorWithAlpha(const ImVec4& color, float factor) { return Pack(WithAlpha(color, color.w * factor)); }

// --- Fonts ---------------------------------------------------------------------

namespace {

// Tested before the atlas is asked for the file, because AddFontFromFileTTF raises an assertion in
// debug builds when a file can't be opened.
bool FileReadable(const std::string& path) {
  std::FILE* f = OpenFileUtf8(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// Sizes of PushFontAtSize, innermost last (UI thread only).
std::vector<float>& FontSizeStack() {
  static std::vector<float> stack;
  return stack;
}

// Writes ImGui's internal font state directly, as ImGui itself does when a font becomes current,
// but with a free size instead of the one the font was loaded at. FontBaseSize is what later Begin
// calls derive their size from; FontSize and the draw list copy serve the current window. The
// minimum of 1 keeps the base from reaching zero.
void ApplyFontSize(float size) {
  ImGuiContext& g = *GImGui;
  g.FontBaseSize = std::max(1.0f, size);
  g.FontSize = g.CurrentWindow ? g.CurrentWindow->CalcFontSize() : 0.0f;
  g.DrawListSharedData.FontSize = g.FontSize;
}

}  // namespace

// Needs a current ImGui context, and has to run before the font atlas is built, since it adds
// fonts to it. On return all three fonts are set, whichever files were found.
LauncherFonts LoadLauncherFonts(float size) {
  const std::string folder = "/usr/share/fonts/truetype/dejavu/";
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  auto load = [&](const char* name) -> ImFont* {
    const std::string path = folder + name;
    if (!FileReadable(path)) return nullptr;
    return atlas->AddFontFromFileTTF(path.c_str(), size);
  };
  LauncherFonts fonts;
  fonts.size = size;
  fonts.regular = load("DejaVuSans.ttf");
  fonts.semibold = load("DejaVuSans-Bold.ttf");
  fonts.bold = load("DejaVuSans-Bold.ttf");
  // The order of these fallbacks matters: regular is settled first, bold may borrow it, and
  // semibold may then borrow bold. With no file readable, all three are ImGui's built-in font.
  if (!fonts.regular) fonts.regular = atlas->AddFontDefault();
  if (!fonts.bold) fonts.bold = fonts.regular;
  if (!fonts.semibold) fonts.semibold = fonts.bold;
  ImGui::GetIO().FontDefault = fonts.regular;
  return fonts;
}

// PushFont resets the size to the font's own, so the wanted size is applied after it. Each call
// needs a matching PopFontAtSize; a plain PopFont would leave the size stack one entry too long.
void PushFontAtSize(ImFont* font, float size) {
  ImGui::PushFont(font ? font : ImGui::GetFont());
  FontSizeStack().push_back(size);
  ApplyFontSize(size);
}

void PopFontAtSize() {
  ImGui::PopFont();
  auto& stack = FontSizeStack();
  if (!stack.empty()) stack.pop_back();
  // PopFont brings back the outer font at its natural size, so the outer pushed size has to be
  // applied again. After a 26.1 title inside an 18 frame, this returns to 18. With nothing left on
  // the stack, the size PopFont chose stands.
  if (!stack.empty()) ApplyFontSize(stack.back());
}

// --- The launcher ----------------------------------------------------------------

Launcher::Launcher(LauncherConfig config) : config_(std::move(config)), ui_(this) {
  // The size is the divisor of scale_ in DrawFrame, so it must be above zero.
  if (config_.fonts.size <= 0.0f) config_.fonts.size = 18.0f;
  const int count = static_cast<int>(config_.pages.size());
  // Counts an empty page list as one page, so the clamp below never yields -1. With 8 pages, an
  // initial_page of 9 becomes 7 and -1 becomes 0; with no pages the result is 0, and DrawContent
  // checks for the empty list itself.
  const int n = count < 2 ? 1 : count;
  if (config_.initial_page >= n) {
    current_page_ = n - 1;
  } else if (config_.initial_page < 1) {
    current_page_ = 0;
  } else {
    current_page_ = config_.initial_page;
  }
  if (config_.settings) {
    // Values are stored in the order of tracked_keys, and HasUnsavedChanges pairs them up by
    // index. The key list must therefore keep its order for the life of the launcher.
    for (const std::string& k : config_.tracked_keys) baseline_.push_back(config_.settings->Get(k, ""));
  }
  const char* autoplay = std::getenv("QVX_LAUNCHER_AUTOPLAY");
  // Unset, empty or starting with '0' leaves autoplay off. Otherwise the number is a count of
  // frames: "30" waits 30 frames, while "1" or a word, which atoi reads as 0, waits 120.
  if (autoplay && *autoplay && *autoplay != '0') {
    const int frames = std::atoi(autoplay);
    autoplay_frames_ = frames < 2 ? 120 : frames;
  }
}

Launcher::~Launcher() {
  // A launcher destroyed while a capture is still active would otherwise leave keyboard navigation
  // off for the rest of the program. GetIO needs a context, so nothing is restored once ImGui has
  // been shut down.
  if (navigation_suspended_ && ImGui::GetCurrentContext()) {
    ImGui::GetIO().ConfigFlags |= saved_navigation_bit_;
  }
}

// The text is translated here, once, and DrawFooter draws it as stored. A new notice replaces the
// one showing, and its end is measured on ImGui's clock.
void Launcher::ShowNotice(const std::string& text, double seconds) {
  notice_text_ = Translate(text.c_str());
  notice_until_ = ImGui::GetTime() + seconds;
}

bool Launcher::SaveSettings() {
  bool ok = config_.settings ? config_.settings->Save() : false;
  // save_extra stands first in the condition so that it runs even when the main save failed.
  // Without a settings store the result is a failure, although save_extra is still called.
  if (config_.save_extra) ok = config_.save_extra() && ok;
  if (ok) {
    ShowNotice("Settings saved.", 3);
  } else {
    ShowNotice("Could not save the settings.", 6);
  }
  return ok;
}

// Compares the current values with those read in the constructor. Both reads pass the same
// default, so a key that is missing both times does not count as changed.
bool Launcher::HasUnsavedChanges() const {
  if (baseline_.empty() || !config_.settings) return false;
  for (size_t i = 0; i < config_.tracked_keys.size() && i < baseline_.size(); ++i) {
    if (config_.settings->Get(config_.tracked_keys[i], "") != baseline_[i]) return true;
  }
  return false;
}

// Compares with the untranslated title and returns the first match. The -1 for no match can be
// passed straight to SelectPage, which ignores it.
int Launcher::FindPage(std::string_view title) const {
  for (size_t i = 0; i < config_.pages.size(); ++i) {
    if (config_.pages[i].title == title) return static_cast<int>(i);
  }
  return -1;
}

void Launcher::SelectPage(int index) {
  if (index < 0 || index >= static_cast<int>(config_.pages.size())) return;
  current_page_ = index;
  // A capture belongs to what the user was doing on the page being left, so it ends with the
  // change of page. This also happens when the current page is selected again.
  ui_.EndCapture();
}

void Launcher::ShowPrompt(Prompt prompt) {
  // Guarantees one button that does not continue to play, so the prompt can be declined and Escape
  // has something to choose in DrawPrompt.
  const bool has_back = std::any_of(prompt.buttons.begin(), prompt.buttons.end(),
                                    [](const PromptButton& b) { return !b.continues_play; });
  if (!has_back) prompt.buttons.push_back({"Back", false, false, {}});
  prompt_ = std::move(prompt);
  // The popup is not opened here because ImGui derives its id from the current window, and OnPlay
  // calls this after the launcher window has ended. DrawPrompt opens it in the next frame.
  prompt_needs_opening_ = true;
}

// Overwrites the global ImGui style, relying on DrawFrame to set scale_ beforehand and to restore
// the saved style afterwards.
void Launcher::ApplyFrameStyle() {
  const float s = scale_;
  const ColorPalette& p = config_.palette;
  ImGuiStyle& st = ImGui::GetStyle();
  st.WindowPadding = ImVec2(14 * s, 12 * s);
  st.WindowRounding = 0;
  st.WindowBorderSize = 0;
  st.ChildRounding = 12 * s;
  st.ChildBorderSize = 0;
  st.PopupRounding = 8 * s;
  st.PopupBorderSize = 0;
  st.FramePadding = ImVec2(12 * s, 8 * s);
  st.FrameRounding = 7 * s;
  st.FrameBorderSize = 0;
  st.ItemSpacing = ImVec2(10 * s, 10 * s);
  st.ItemInnerSpacing = ImVec2(8 * s, 6 * s);
  st.CellPadding = ImVec2(0, 12 * s);
  st.ScrollbarSize = 10 * s;
  st.ScrollbarRounding = 8 * s;
  st.GrabMinSize = 14 * s;
  st.GrabRounding = 7 * s;
  st.TabRounding = 7 * s;
  st.SelectableTextAlign = ImVec2(0, 0.5f);

  ImVec4* c = st.Colors;
  const ImVec4 clear(0, 0, 0, 0);
  const ImVec4 highlight = IsColorSet(p.highlight) ? p.highlight : p.accent;
  c[ImGuiCol_Text] = p.text;
  c[ImGuiCol_TextDisabled] = p.text_muted;
  c[ImGuiCol_WindowBg] = p.window;
  c[ImGuiCol_ChildBg] = p.panel;
  c[ImGuiCol_PopupBg] = p.popup;
  c[ImGuiCol_FrameBg] = c[ImGuiCol_Button] = c[ImGuiCol_Header] = p.frame;
  c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_ButtonHovered] = c[ImGuiCol_HeaderHovered] = p.frame_hovered;
  c[ImGuiCol_FrameBgActive] = c[ImGuiCol_ButtonActive] = c[ImGuiCol_HeaderActive] = p.frame_active;
  c[ImGuiCol_ScrollbarBg] = clear;
  c[ImGuiCol_ScrollbarGrab] = p.frame_hovered;
  c[ImGuiCol_ScrollbarGrabHovered] = c[ImGuiCol_ScrollbarGrabActive] = p.frame_active;
  c[ImGuiCol_CheckMark] = highlight;
  c[ImGuiCol_NavHighlight] = highlight;
  c[ImGuiCol_SliderGrab] = c[ImGuiCol_PlotHistogram] = p.accent;
  c[ImGuiCol_SliderGrabActive] = c[ImGuiCol_PlotHistogramHovered] = p.accent_hovered;
  c[ImGuiCol_Separator] = ImVec4(1, 1, 1, 0.07f);
  c[ImGuiCol_TableBorderStrong] = ImVec4(1, 1, 1, 0.08f);
  c[ImGuiCol_TableBorderLight] = ImVec4(1, 1, 1, 0.06f);
  c[ImGuiCol_TableRowBg] = c[ImGuiCol_TableRowBgAlt] = clear;
  c[ImGuiCol_TextSelectedBg] = WithAlpha(p.accent, 0.35f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.6f);
}

int Launcher::DrawFrame() {
  LauncherFonts& f = config_.fonts;
  // Filled in here rather than in the constructor because the current font is known only during a
  // frame. Afterwards none of the three is null, which DrawPlayButton relies on when it measures
  // text with bold.
  if (!f.regular) f.regular = ImGui::GetFont();
  if (!f.bold) f.bold = f.semibold ? f.semibold : f.regular;
  if (!f.semibold) f.semibold = f.bold;

  const ImGuiStyle saved_style = ImGui::GetStyle();
  // Sizes follow the global font scale as the display scaling of fonts.
  PushFontAtSize(f.regular, f.size * ImGui::GetIO().FontGlobalScale);
  // With a configured size of 18 and a global font scale of 1.5, the pushed size is 27 and scale_
  // is 1.5. This has to follow the font push and come before ApplyFrameStyle, which reads it.
  scale_ = ImGui::GetFontSize() / f.size;
  ui_.set_scale(scale_);
  const float s = scale_;
  ApplyFrameStyle();

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos, ImGuiCond_Always, ImVec2(0, 0));
  ImGui::SetNextWindowSize(viewport->Size, ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("##qvx_launcher", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Begin has already read the zero padding, so popping it here limits it to the root window.
  ImGui::PopStyleVar();

  const float X = viewport->Pos.x, Y = viewport->Pos.y;
  const float W = viewport->Size.x, H = viewport->Size.y;
  const float m = 22 * s;
  // Header and sidebar take a share of the window within scaled limits, and the body gets the rest
  // above the 78s footer. At scale 1 in 1280x720 the header is 144 high, the sidebar 217.6 wide
  // and the body 484.8 high (720 - 157.2 - 78).
  const float hh = std::min(190 * s, std::max(120 * s, 0.2f * H));
  const float sw = std::min(230 * s, std::max(170 * s, 0.17f * W));
  const float bh = std::max(100 * s, H - (hh + 0.6f * m) - 78 * s);

  DrawHeader(ImVec2(X, Y), ImVec2(X + W, Y + hh));
  ImGui::SetCursorPos(ImVec2(m, hh + 0.6f * m));
  DrawSidebar(sw, bh);
  ImGui::SetCursorPos(ImVec2(sw + 2 * m, hh + 0.6f * m));
  // Three margins are taken off: left of the sidebar, between sidebar and content, and right of
  // the content.
  DrawContent(W - sw - 3 * m, bh);
  DrawFooter(ImVec2(X + m, Y + H - 78 * s), W - 2 * m);
  // Runs before DrawPrompt on purpose. While prompt_ is still set the shortcuts do nothing, so the
  // Escape press that closes a prompt does not also quit the launcher in the same frame.
  HandleShortcuts();
  DrawPrompt();
  // In 1.86 keyboard navigation closes a combo list on Escape before the
  // widgets run, so the shortcuts look at the popups of the previous frame too.
  popup_was_open_ = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);

  ImGui::End();
  PopFontAtSize();
  ImGui::GetStyle() = saved_style;

  ImGuiIO& io = ImGui::GetIO();
  // Keyboard navigation is off while something is being captured, so that the captured keys don't
  // move the focus as well. Only the saved bit is put back, so navigation that was off before
  // stays off.
  if (!ui_.capture_id().empty() && !navigation_suspended_) {
    saved_navigation_bit_ = io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard;
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    navigation_suspended_ = true;
  } else if (ui_.capture_id().empty() && navigation_suspended_) {
    io.ConfigFlags |= saved_navigation_bit_;
    navigation_suspended_ = false;
  }

  // Quit wins when both were requested in one frame, and the play request is dropped so that it
  // cannot take effect in a later frame.
  if (quit_requested_) {
    quit_requested_ = false;
    play_requested_ = false;
    return kQuit;
  }
  if (autoplay_frames_ > 0) {
    --autoplay_frames_;
    if (autoplay_frames_ == 0) {
      // Marked as confirmed, so OnPlay skips before_play and no prompt holds up an unattended
      // start. play_check can still refuse, and the countdown does not start again.
      play_confirmed_ = true;
      play_requested_ = true;
    }
  }
  if (play_requested_) {
    // Cleared before OnPlay, so one request is one attempt even when it is refused or answered
    // with a prompt.
    play_requested_ = false;
    return OnPlay();
  }
  return kNothing;
}

void Launcher::DrawHeader(const ImVec2& min, const ImVec2& max) {
  const float s = scale_;
  const ColorPalette& p = config_.palette;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float w = max.x - min.x, hh = max.y - min.y;
  dl->PushClipRect(min, max, true);
  if (config_.header_painter) {
    config_.header_painter(HeaderContext{dl, min, max, static_cast<float>(ImGui::GetTime()), s, &p});
  } else {
    dl->AddRectFilledMultiColor(min, max, Pack(p.panel), Pack(p.window), Pack(p.window), Pack(p.panel));
  }
  if (config_.shade_left) {
    // Both ends of the fade use the window colour, with the second fully transparent. The corners
    // run clockwise from the top left, so the dark side is on the left here and at the bottom in
    // the next fade.
    const ImU32 dark = PackColorWithAlpha(p.window, 0.82f), none = PackColorWithAlpha(p.window, 0);
    dl->AddRectFilledMultiColor(min, ImVec2(min.x + 0.65f * w, max.y), dark, none, none, dark);
  }
  if (config_.shade_bottom) {
    const ImU32 none = PackColorWithAlpha(p.window, 0), full = Pack(p.window);
    dl->AddRectFilledMultiColor(ImVec2(min.x, max.y - 0.35f * hh), max, none, none, full, full);
  }
  float x = min.x + 30 * s;
  if (config_.logo) {
    // The logo is a square of 46% of the header height, with 45% of the spare height above it. A
    // header of 144 gives a side of about 66 and an offset of about 35. The title then starts 20s
    // to its right, or at the left margin without a logo.
    const float g = 0.46f * hh;
    const ImVec2 at(x, min.y + 0.45f * (hh - g));
    dl->AddImageRounded(config_.logo, at, ImVec2(at.x + g, at.y + g), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE,
                        10 * s);
    x += g + 20 * s;
  }
  const float ts = std::min(46 * s, std::max(30 * s, 0.27f * hh));
  const float y = min.y + 0.5f * hh - 0.85f * ts;
  const LauncherFonts& f = config_.fonts;
  // The shadow goes first because a draw list paints in order and the title must cover it.
  dl->AddText(f.bold, ts, ImVec2(x + 2 * s, y + 3 * s), config_.title_shadow, config_.title.c_str());
  dl->AddText(f.bold, ts, ImVec2(x, y), IM_COL32_WHITE, config_.title.c_str());

  ImVec2 credit(x + 2 * s, y + 1.15f * ts);
  const ImU32 color = Pack(config_.subtitle_color ? *config_.subtitle_color : p.accent);
  // Credits take precedence over the plain subtitle. Each segment starts where the width returned
  // by DrawLink says the last one ended, and the pushed index keeps their shared "##segment" id
  // distinct.
  if (!config_.credits.empty()) {
    ImGui::PushID("##subtitle");
    for (size_t i = 0; i < config_.credits.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      const HeaderSegment& seg = config_.credits[i];
      credit.x += DrawLink(dl, "##segment", credit, f.semibold, 16 * s, color, Translate(seg.text), seg.address);
      ImGui::PopID();
    }
    ImGui::PopID();
  } else if (!config_.subtitle.empty()) {
    dl->AddText(f.semibold, 16 * s, credit, color, config_.subtitle.c_str());
  }
  dl->PopClipRect();
}

void Launcher::DrawSidebar(float width, float height) {
  const float s = scale_;
  const ColorPalette& p = config_.palette;
  const size_t count = config_.pages.size();
  // The entries' natural pitch: a 46s entry, a 2s gap, and the item spacing
  // after each of the two. When they do not all fit (the default window with
  // eight pages, or a small one), entries and gaps shrink together down to a
  // legible height; below that the sidebar scrolls with a visible bar and
  // keeps the selected page in view.
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float natural_row = 46 * s;
  const float natural_gap = 2 * s + 2 * spacing;
  const float room = height - 20 * s;  // 10s above the first entry and below the last
  float row = natural_row;
  float gap = natural_gap;
  // Tests all entries with one gap fewer than entries. At scale 1, eight pages need 8 * 68 - 22 =
  // 522; a sidebar 484.8 high has room for 464.8, so they don't fit.
  const bool fits = count == 0 || count * (row + gap) - gap <= room;
  bool scrolls = false;
  if (!fits) {
    const float n = static_cast<float>(count);
    // One factor shrinks entries and gaps alike. In that example k is about 0.89, giving rows of
    // 41 and gaps of 19.6, which fill the 464.8 exactly.
    const float k = std::max(0.0f, room) / (n * natural_row + (n - 1) * natural_gap);
    row = natural_row * k;
    gap = natural_gap * k;
    // The smallest row is a line of text plus 8s, or 26 at an 18 font. Once it applies, the gap
    // drops to 4s, so eight pages need 236, and the sidebar scrolls only if even that is too much.
    const float min_row = ImGui::GetFontSize() + 8 * s;
    if (row < min_row) {
      row = min_row;
      gap = 4 * s;
      scrolls = n * row + (n - 1) * gap > room;
    }
  }
  sidebar_scrolls_ = scrolls;
  sidebar_entries_.clear();

  ImGui::BeginChild("##sidebar", ImVec2(width, height), false, scrolls ? 0 : ImGuiWindowFlags_NoScrollbar);
  {
    const ImVec2 min = ImGui::GetWindowPos();
    sidebar_visible_ = {min, ImVec2(min.x + width, min.y + height)};
  }
  ImGui::SetCursorPos(ImVec2(10 * s, 10 * s));
  PushFontAtSize(config_.fonts.semibold, ImGui::GetFontSize());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float entry_width = width - 20 * s - (scrolls ? ImGui::GetStyle().ScrollbarSize : 0.0f);
  for (size_t i = 0; i < count; ++i) {
    const LauncherPage& page = config_.pages[i];
    // In the natural layout ImGui's item spacing advances the cursor. A shrunken layout can't use
    // that fixed spacing, so each entry is placed by its index.
    if (fits) {
      ImGui::SetCursorPosX(10 * s);
    } else {
      ImGui::SetCursorPos(ImVec2(10 * s, 10 * s + static_cast<float>(i) * (row + gap)));
    }
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::InvisibleButton("##page", ImVec2(entry_width, row))) SelectPage(static_cast<int>(i));
    const bool hovered = ImGui::IsItemHovered();
    // Read after the click was handled, so a clicked entry is drawn as selected in the same frame.
    const bool selected = current_page_ == static_cast<int>(i);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    sidebar_entries_.push_back({a, b});
    // Scrolls once per selection and remembers the page; doing it every frame would pull the list
    // back whenever the user scrolls away.
    if (scrolls && selected && sidebar_scrolled_to_ != current_page_) {
      ImGui::SetScrollHereY(0.5f);
      sidebar_scrolled_to_ = current_page_;
    }
    if (hovered || selected) dl->AddRectFilled(a, b, Pack(selected ? p.accent : p.frame), 8 * s);
    if (selected && IsColorSet(p.accent_outline)) {
      dl->AddRect(a, b, Pack(p.accent_outline), 8 * s, 0, std::max(1.5f * s, 1.0f));
    }
    dl->AddText(ImVec2(a.x + 16 * s, a.y + (row - ImGui::GetFontSize()) / 2), Pack(selected ? p.on_accent : p.text),
                Translate(page.title.c_str()));
    // The badge callback runs for each page in every frame, so it should be cheap.
    if (page.badge && page.badge()) {
      dl->AddCircleFilled(ImVec2(b.x - 18 * s, a.y + row / 2), 4.5f * s,
                          Pack(selected ? p.on_accent : p.warning_strong));
    }
    ImGui::PopID();
    if (fits) ImGui::Dummy(ImVec2(0, 2 * s));
  }
  if (!fits && count > 0) {
    // Room below the last entry, so that scrolling reaches it whole.
    ImGui::SetCursorPos(ImVec2(0, 10 * s + static_cast<float>(count) * (row + gap) - gap));
    ImGui::Dummy(ImVec2(1, 10 * s));
  }
  // Forgets the page, so that the selected entry is brought into view again if a smaller window
  // makes the list scroll later.
  if (!scrolls) sidebar_scrolled_to_ = -1;
  PopFontAtSize();
  ImGui::EndChild();
}

void Launcher::DrawContent(float width, float height) {
  const float s = scale_;
  ImGui::BeginChild("##content", ImVec2(width, height), false, ImGuiWindowFlags_NoScrollbar);
  if (!config_.pages.empty()) {
    const int index = current_page_;
    // A reference into the page list, used until the page has been drawn, so page.draw must not
    // add or remove pages. It may select another page, which shows from the next frame.
    const LauncherPage& page = config_.pages[index];
    const float c = 26 * s;
    ImGui::SetCursorPos(ImVec2(c, 0.8f * c));
    ImGui::BeginGroup();
    PushFontAtSize(config_.fonts.semibold, 1.45f * config_.fonts.size * s);
    ImGui::TextUnformatted(Translate(page.title.c_str()));
    PopFontAtSize();
    if (!page.subtitle.empty()) {
      ImGui::PushStyleColor(ImGuiCol_Text, config_.palette.text_muted);
      ImGui::TextUnformatted(Translate(page.subtitle.c_str()));
      ImGui::PopStyleColor();
    }
    ImGui::EndGroup();
    ImGui::SetCursorPos(ImVec2(c, ImGui::GetCursorPosY() + 8 * s));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    // Takes the height left under the title, less a bottom margin. Only this inner child has a
    // scrollbar, so title and subtitle stay in place while the page scrolls.
    ImGui::BeginChild(
        "##page_body",
        ImVec2(ImGui::GetWindowWidth() - 2 * c, ImGui::GetWindowHeight() - ImGui::GetCursorPosY() - 0.6f * c), false,
        0);
    // Keeps widgets with the same label on different pages from sharing an id.
    ImGui::PushID(index);
    ui_.ResetRows();
    if (page.draw) page.draw(ui_);
    ui_.EndRows();
    ImGui::Dummy(ImVec2(0, 8 * s));
    ImGui::PopID();
    ImGui::EndChild();
    ImGui::PopStyleColor();
  }
  ImGui::EndChild();
}

void Launcher::DrawFooter(const ImVec2& origin, float width) {
  const float s = scale_;
  const ColorPalette& p = config_.palette;
  const LauncherFonts& f = config_.fonts;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float text_size = 0.84f * f.size * s;
  // The middle of the 78s footer band: the two text lines lie around it and the 48s buttons are
  // centred on it.
  const float fx = origin.x, ym = origin.y + 39 * s;
  dl->AddText(f.regular, text_size, ImVec2(fx, ym - 20 * s), Pack(p.text_muted),
              Translate(config_.footer_hint.c_str()));
  if (!notice_text_.empty() && ImGui::GetTime() < notice_until_) {
    dl->AddText(f.semibold, text_size, ImVec2(fx, ym + 2 * s), Pack(p.accent), notice_text_.c_str());
  } else {
    dl->AddText(f.regular, text_size, ImVec2(fx, ym + 2 * s), Pack(p.text_muted),
                Translate(config_.footer_status.c_str()));
  }

  // 494 is the width of the button row, 130 + 12 + 130 + 12 + 210, which ends at the right margin.
  // It has to change with any button width or gap.
  ImGui::SetCursorScreenPos(ImVec2(fx + width - 494 * s, ym - 24 * s));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 12 * s);
  if (ImGui::Button(Translate("Quit"), ImVec2(130 * s, 48 * s))) quit_requested_ = true;
  ImGui::SameLine(0, 12 * s);
  if (ImGui::Button(Translate("Save"), ImVec2(130 * s, 48 * s))) SaveSettings();
  ImGui::SameLine(0, 12 * s);
  // Asked in every frame, only to choose the look of the button. OnPlay asks again before it acts.
  const PlayCheck check = config_.play_check ? config_.play_check() : PlayCheck{};
  DrawPlayButton(ImVec2(210 * s, 48 * s), check.ok);
  ImGui::PopStyleVar();
}

void Launcher::DrawPlayButton(const ImVec2& size, bool enabled) {
  const float s = scale_;
  const ColorPalette& p = config_.palette;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // A click counts even when the button is drawn as disabled, so that OnPlay can show why play is
  // refused and go to the page concerned.
  if (ImGui::InvisibleButton("##play", size)) play_requested_ = true;
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const float r = size.y / 2;
  const bool has_outline = IsColorSet(p.accent_outline);
  if (enabled) {
    const ImVec4& glow = has_outline ? p.accent_outline : p.accent;
    const float g = 3 * s;
    dl->AddRectFilled(ImVec2(a.x - g, a.y - g), ImVec2(b.x + g, b.y + g),
                      PackColorWithAlpha(glow, hovered ? 0.35f : 0.18f), r + g);
    // Swings between 0 and 1 about every 2.1 seconds. The ring grows from 3s to 7s outside the
    // button while its opacity falls from 0.45 to 0, so it seems to spread and vanish.
    const float pulse = 0.5f * std::sin(3.0f * static_cast<float>(ImGui::GetTime())) + 0.5f;
    const float e = (4 * pulse + 3) * s;
    dl->AddRect(ImVec2(a.x - e, a.y - e), ImVec2(b.x + e, b.y + e), PackColorWithAlpha(glow, 0.45f * (1 - pulse)),
                r + e, 0, 2 * s);
  }
  ImVec4 body;
  if (enabled) {
    if (hovered && ImGui::IsMouseDown(0) && IsColorSet(p.accent_active)) {
      body = p.accent_active;
    } else {
      body = hovered ? p.accent_hovered : p.accent;
    }
  } else {
    body = hovered ? p.frame_hovered : p.frame;
  }
  dl->AddRectFilled(a, b, Pack(body), r);
  if (enabled && has_outline) dl->AddRect(a, b, Pack(p.accent_outline), r, 0, std::max(1.5f * s, 1.0f));

  const char* label = Translate("PLAY");
  const ImU32 color = Pack(enabled ? p.on_accent : p.text_muted);
  ImFont* font = config_.fonts.bold;
  // Measured with the bold font at its drawn size, since neither need be current. Text, gap and
  // triangle are then centred as one group.
  const ImVec2 text = font->CalcTextSizeA(22 * s, FLT_MAX, 0, label);
  const float t = 11 * s, gap = 12 * s;
  const float mid_y = (a.y + b.y) / 2;
  const float x = (a.x + b.x) / 2 - (text.x + gap + t) / 2;
  dl->AddText(font, 22 * s, ImVec2(x, mid_y - text.y / 2), color, label);
  const float x0 = x + text.x + gap;
  dl->AddTriangleFilled(ImVec2(x0, mid_y - 0.6f * t), ImVec2(x0, mid_y + 0.6f * t), ImVec2(x0 + t, mid_y), color);
}

void Launcher::HandleShortcuts() {
  if (!ui_.capture_id().empty() || prompt_ || popup_was_open_ || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
    return;
  }
  using rex::ui::IsKeyDown;
  using rex::ui::IsKeyPressed;
  // Checked before the text input test, so Ctrl+S also saves while a text field is being edited.
  if ((IsKeyDown(key::LeftCtrl) || IsKeyDown(key::RightCtrl)) && IsKeyPressed(key::S, false)) {
    SaveSettings();
    return;
  }
  const ImGuiIO& io = ImGui::GetIO();
  // From here on the keys belong to an active text field, where Enter and Escape have their own
  // meaning.
  if (io.WantTextInput) return;
  if (IsKeyPressed(key::GamepadStart, false)) play_requested_ = true;
  // Enter starts play only when no item is active and no navigation cursor is visible; otherwise
  // it is meant for the focused widget.
  if ((IsKeyPressed(key::Enter, false) || IsKeyPressed(key::KeypadEnter, false)) && !io.NavVisible &&
      !ImGui::IsAnyItemActive()) {
    play_requested_ = true;
  }
  if (IsKeyPressed(key::Escape, false)) quit_requested_ = true;
}

void Launcher::DrawPrompt() {
  if (!prompt_) return;
  const float s = scale_;
  const ColorPalette& p = config_.palette;
  if (prompt_needs_opening_) {
    // Opened in the same window and id scope as BeginPopupModal below, as both must arrive at the
    // same popup id.
    ImGui::OpenPopup("##qvx_prompt");
    prompt_needs_opening_ = false;
  }
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x / 2, viewport->Pos.y + viewport->Size.y / 2),
                          ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(std::min(viewport->Size.x - 40 * s, 600 * s), 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24 * s, 20 * s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, p.panel);
  ImGui::PushStyleColor(ImGuiCol_Border, p.warning);
  const bool open = ImGui::BeginPopupModal("##qvx_prompt", nullptr,
                                           ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  // Popped before the early return, so the style stacks balance whether or not the popup is open.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  if (!open) {
    // The popup was closed by something other than its buttons. The prompt is dropped without
    // running an action, and EndPopup must not be called when BeginPopupModal returned false.
    prompt_.reset();
    return;
  }
  PushFontAtSize(config_.fonts.bold, 1.2f * ImGui::GetFontSize());
  ImGui::TextUnformatted(Translate(prompt_->title.c_str()));
  PopFontAtSize();
  ImGui::Dummy(ImVec2(0, 6 * s));
  ImGui::PushTextWrapPos(0.0f);
  for (const std::string& line : prompt_->lines) {
    ImGui::TextUnformatted(Translate(line.c_str()));
    ImGui::Dummy(ImVec2(0, 6 * s));
  }
  if (!prompt_->note.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted);
    ImGui::TextUnformatted(Translate(prompt_->note.c_str()));
    ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 10 * s));

  // These point into prompt_->buttons, so they are valid only until prompt_ is reset. Buttons that
  // continue to play share one row; the others follow below at full width.
  std::vector<const PromptButton*> row, others;
  for (const PromptButton& b : prompt_->buttons) (b.continues_play ? row : others).push_back(&b);
  const PromptButton* chosen = nullptr;
  auto button = [&](const PromptButton& b, const ImVec2& size) {
    if (b.primary) PushAccentButtonStyle(p, s);
    if (ImGui::Button(Translate(b.label.c_str()), size)) chosen = &b;
    if (b.primary) {
      // These counts must match what PushAccentButtonStyle pushes.
      ImGui::PopStyleColor(5);
      ImGui::PopStyleVar();
    }
  };
  if (!row.empty()) {
    const float n = static_cast<float>(row.size());
    // Splits the row evenly after taking off the gaps: two buttons in 552 units at scale 1 are
    // (552 - 8) / 2 = 272 wide each.
    const float w = (ImGui::GetContentRegionAvail().x - (n - 1) * 8 * s) / n;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) ImGui::SameLine(0, 8 * s);
      ImGui::PushID(static_cast<int>(i));
      button(*row[i], ImVec2(w, 0));
      ImGui::PopID();
    }
  }
  for (size_t i = 0; i < others.size(); ++i) {
    // The offset keeps these ids apart from those of the row above, which count from 0.
    ImGui::PushID(100 + static_cast<int>(i));
    button(*others[i], ImVec2(-FLT_MIN, 0));
    ImGui::PopID();
  }
  if (!chosen && !others.empty() && rex::ui::IsKeyPressed(key::Escape, false)) chosen = others.front();
  if (chosen) {
    ImGui::CloseCurrentPopup();
    // The button is copied because resetting prompt_ destroys it. The action runs last, after the
    // popup has ended and prompt_ is empty, so a new prompt shown by the action is not wiped out.
    const PromptButton choice = *chosen;
    prompt_.reset();
    ImGui::EndPopup();
    if (choice.action) choice.action();
    if (choice.continues_play) {
      // DrawFrame handles the request later in this same frame, and the confirmation keeps
      // before_play from asking the same question again.
      play_confirmed_ = true;
      play_requested_ = true;
    }
    return;
  }
  ImGui::EndPopup();
}

// The checks run in a fixed order: play_check may refuse, before_play may put up a prompt, and
// only then are the settings saved. kNothing keeps the launcher open.
int Launcher::OnPlay() {
  if (config_.play_check) {
    const PlayCheck check = config_.play_check();
    if (!check.ok) {
      if (!check.message.empty()) ShowNotice(check.message, 5);
      // An index outside the page list means there is no page to go to; the current one stays.
      if (check.page >= 0 && check.page < static_cast<int>(config_.pages.size())) SelectPage(check.page);
      return kNothing;
    }
  }
  if (!play_confirmed_ && config_.before_play) {
    std::optional<Prompt> prompt = config_.before_play();
    if (prompt) {
      ShowPrompt(std::move(*prompt));
      return kNothing;
    }
  }
  // A confirmation is good for one start; the next one asks before_play again.
  play_confirmed_ = false;
  if (config_.save_on_play) {
    bool ok = config_.settings && config_.settings->Save();
    if (config_.save_extra) ok = config_.save_extra() && ok;
    // A failed save is only logged and does not hold up play.
    if (!ok) std::fputs("[qvx-launcher] could not save the settings\n", stderr);
  }
  return kPlay;
}

// A forced launcher, or one that may not be skipped, ignores the stored choice. Holding Shift also
// overrides it, which gives users a way back after turning the launcher off. Without a store or a
// stored value the launcher is shown.
bool ShouldShowLauncher(const SettingsStore* store, std::string_view key, bool allow_skip, bool force) {
  if (!allow_skip || force) return true;
  if (IsShiftHeld()) return true;
  return store ? store->GetBool(key, true) : true;
}

}  // namespace qvx

#pragma once

// The launcher window: a header band, the page list, the current page, and a
// footer with hints, notices and the Quit, Save and PLAY buttons; plus the
// library's translator hook, palettes and the startup decision.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvx/settings_rows.h"
#include "qvx/settings_store.h"

namespace qvx {

// --- Translator hook ---------------------------------------------------------

using Translator = const char* (*)(const char* text);
void SetTranslator(Translator translator);
const char* Translate(const char* text);
inline const char* Translate(const std::string& text) { return Translate(text.c_str()); }

// --- Colours -----------------------------------------------------------------

struct ColorPalette {
  ImVec4 window;
  ImVec4 panel;
  ImVec4 frame;
  ImVec4 frame_hovered;
  ImVec4 frame_active;
  ImVec4 popup;
  ImVec4 accent;
  ImVec4 accent_hovered;
  ImVec4 on_accent;
  ImVec4 text;
  ImVec4 text_muted;
  ImVec4 good;
  ImVec4 warning;
  ImVec4 good_strong;
  ImVec4 warning_strong;
  // Optional: alpha 0 means unset.
  ImVec4 accent_active;
  ImVec4 accent_outline;
  ImVec4 highlight;
};

inline bool IsColorSet(const ImVec4& color) { return color.w != 0.0f; }

ColorPalette LauncherPalette1();
ColorPalette LauncherPalette2();
ColorPalette LauncherPalette3();
ColorPalette ApplyLauncherStyle(const ColorPalette& palette, const ImVec4& accent);
ImU32 PackColorWithAlpha(const ImVec4& color, float factor);

// --- Fonts ---------------------------------------------------------------------

struct LauncherFonts {
  ImFont* regular = nullptr;
  ImFont* semibold = nullptr;
  ImFont* bold = nullptr;
  float size = 18.0f;
};

// Loads the system's DejaVu Sans (regular; bold for semibold and bold) into the
// current context's atlas at the given size; a missing file falls back
// (regular -> built-in font, bold -> regular, semibold -> bold).
LauncherFonts LoadLauncherFonts(float size);

// ImGui 1.86 fonts have one baked size: PushFont at a chosen pixel size (times
// io.FontGlobalScale), nestable; each push needs its pop.
void PushFontAtSize(ImFont* font, float size);
void PopFontAtSize();

// --- Description of a launcher -------------------------------------------------

struct HeaderSegment {
  std::string text;
  std::string address;
};

struct HeaderContext {
  ImDrawList* draw_list = nullptr;
  ImVec2 min;
  ImVec2 max;
  float time = 0.0f;
  float scale = 1.0f;
  const ColorPalette* palette = nullptr;
};

struct LauncherPage {
  std::string title;
  std::string subtitle;
  std::function<void(Ui&)> draw;
  std::function<bool()> badge;
};

struct PlayCheck {
  bool ok = true;
  std::string message;
  std::int32_t page = -1;
};

struct PromptButton {
  std::string label;
  bool primary = false;
  bool continues_play = false;
  std::function<void()> action;
};

struct Prompt {
  std::string title;
  std::vector<std::string> lines;
  std::string note;
  std::vector<PromptButton> buttons;
};

struct LauncherConfig {
  std::string title;
  std::string subtitle;
  std::vector<HeaderSegment> credits;
  ImTextureID logo = nullptr;
  std::function<void(const HeaderContext&)> header_painter;
  bool shade_left = false;
  bool shade_bottom = false;
  std::optional<ImVec4> subtitle_color;
  ImU32 title_shadow = IM_COL32(0, 0, 0, 160);
  ColorPalette palette = LauncherPalette1();
  LauncherFonts fonts;
  SettingsStore* settings = nullptr;
  std::vector<LauncherPage> pages;
  std::int32_t initial_page = 0;
  std::function<PlayCheck()> play_check;
  std::function<bool()> save_extra;
  std::function<void()> on_reset;
  std::function<std::optional<Prompt>()> before_play;
  std::vector<std::string> tracked_keys;
  std::string footer_hint;
  std::string footer_status;
  bool save_on_play = false;
};

// --- The launcher ----------------------------------------------------------------

class Launcher {
 public:
  enum FrameResult : int { kNothing = 0, kPlay = 1, kQuit = 2 };

  explicit Launcher(LauncherConfig config);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Inside an ImGui frame, once per frame.
  int DrawFrame();

  void ShowNotice(const std::string& text, double seconds);
  void ShowPrompt(Prompt prompt);
  bool SaveSettings();
  bool HasUnsavedChanges() const;
  int FindPage(std::string_view title) const;
  void SelectPage(int index);

  const ColorPalette& palette() const { return config_.palette; }
  const LauncherFonts& fonts() const { return config_.fonts; }
  SettingsStore* settings() const { return config_.settings; }
  const LauncherConfig& config() const { return config_; }
  Ui& ui() { return ui_; }

  // Observers for the owner and tests.
  int current_page() const { return current_page_; }
  float scale() const { return scale_; }
  const std::string& notice_text() const { return notice_text_; }
  double notice_until() const { return notice_until_; }
  bool has_prompt() const { return prompt_.has_value(); }
  int autoplay_frames() const { return autoplay_frames_; }
  // Where the last frame drew each page's sidebar entry, and the part of the
  // sidebar that shows (screen coordinates, min then max).
  struct DrawnRect {
    ImVec2 min;
    ImVec2 max;
  };
  const std::vector<DrawnRect>& sidebar_entries() const { return sidebar_entries_; }
  DrawnRect sidebar_visible() const { return sidebar_visible_; }
  bool sidebar_scrolls() const { return sidebar_scrolls_; }

 private:
  void ApplyFrameStyle();
  void DrawHeader(const ImVec2& min, const ImVec2& max);
  void DrawSidebar(float width, float height);
  void DrawContent(float width, float height);
  void DrawFooter(const ImVec2& origin, float width);
  void DrawPlayButton(const ImVec2& size, bool enabled);
  void HandleShortcuts();
  void DrawPrompt();
  int OnPlay();

  LauncherConfig config_;
  Ui ui_;
  float scale_ = 1.0f;
  int current_page_ = 0;
  bool play_requested_ = false;
  bool quit_requested_ = false;
  std::string notice_text_;
  double notice_until_ = 0.0;
  bool navigation_suspended_ = false;
  int saved_navigation_bit_ = 0;
  std::optional<Prompt> prompt_;
  bool prompt_needs_opening_ = false;
  bool popup_was_open_ = false;
  bool play_confirmed_ = false;
  std::vector<std::string> baseline_;
  int autoplay_frames_ = -1;
  std::vector<DrawnRect> sidebar_entries_;
  DrawnRect sidebar_visible_{};
  bool sidebar_scrolls_ = false;
  int sidebar_scrolled_to_ = -1;  // the page last scrolled into view
};

// True when the launcher is to be shown at start.
bool ShouldShowLauncher(const SettingsStore* store, std::string_view key, bool allow_skip, bool force);

}  // namespace qvx

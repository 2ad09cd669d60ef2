#pragma once

// The launcher's building blocks: settings rows bound to keys of the settings
// store, buttons, confirmations, key capture, status cards, task progress,
// links and achievement cards. Pages draw through one Ui, which the launcher
// owns and hands to them.

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvx {

class Launcher;
class SettingsStore;
enum class ShellOpenResult;
class Task;
struct ColorPalette;
struct LauncherFonts;

struct ChoiceOption {
  std::string value;
  std::string label;
};

struct AchievementEntry {
  ImTextureID icon = nullptr;
  std::string name;
  std::string description;
  std::string locked_description;
  std::int32_t gamerscore = 0;
  bool unlocked = false;
};

class Ui {
 public:
  explicit Ui(Launcher* launcher) : launcher_(launcher) {}

  const ColorPalette& Palette() const;
  const LauncherFonts& Fonts() const;
  SettingsStore* Settings() const;
  void Notify(const std::string& text, double seconds);

  void BeginRows(const std::string& label, const std::string& help);
  void EndRows();

  int SegmentedChoice(const std::string& id, const std::vector<std::string>& labels, int current);
  bool PrimaryButton(const std::string& label, const ImVec2& size);

  bool ChoiceRow(const std::string& label, const std::string& help, const std::string& key, const std::string& fallback,
                 const std::vector<ChoiceOption>& options, int max_segments);
  bool ComboRow(const std::string& label, const std::string& help, const std::string& key, const std::string& fallback,
                const std::vector<ChoiceOption>& options);
  bool ToggleRow(const std::string& label, const std::string& help, const std::string& key, bool fallback,
                 const std::string& off_label, const std::string& on_label);
  bool SliderIntRow(const std::string& label, const std::string& help, const std::string& key, int fallback, int min,
                    int max, const char* format, int step);
  bool SliderFloatRow(const std::string& label, const std::string& help, const std::string& key, float fallback,
                      float min, float max, const char* format);
  bool TextRow(const std::string& label, const std::string& help, const std::string& key, const std::string& hint);
  void InfoRow(const std::string& label, const std::string& text);
  bool ButtonRow(const std::string& label, const std::string& help, const std::string& button_text, bool primary);
  bool ConfirmButton(const std::string& label, const std::string& help, const std::string& button_text,
                     const std::string& question, const std::string& confirm_text, const std::string& cancel_text);
  // Nothing while the button is not clicked; after a click, what revealing
  // the path came to.
  std::optional<ShellOpenResult> RevealButtonRow(const std::string& label, const std::string& help,
                                                 const std::string& button_text, const std::string& path);
  bool StartupToggleRow(const std::string& key);
  bool ResetAllSettingsRow();
  // The ImGui key (newer numbering, 512..631) in the frame one is captured.
  std::optional<int> KeyCaptureButton(const std::string& id, const std::string& current_name, float width);
  std::optional<int> KeyCaptureRow(const std::string& label, const std::string& help, const std::string& current_name);

  enum CardState : int { kCardOk = 0, kCardWarning = 1, kCardBusy = 2 };
  void StatusCard(int state, const std::string& title, const std::string& text, float progress);
  bool TaskProgress(Task& task);

  void Section(const std::string& title);
  void Paragraph(const std::string& text);
  void Note(const std::string& text);
  void LinkText(const std::string& text, const std::string& address);
  void Spacing(float amount);
  bool CollapsingSection(const std::string& title, bool open_by_default);

  void AchievementSummary(int unlocked, int total, int unlocked_gamerscore, int total_gamerscore);
  void AchievementCard(const AchievementEntry& entry, float width);
  void AchievementList(const std::vector<AchievementEntry>& entries, int max_columns);

  // State the launcher drives.
  float scale() const { return scale_; }
  void set_scale(float scale) { scale_ = scale; }
  void ResetRows() {
    rows_open_ = false;
    rows_counter_ = 0;
  }
  const std::string& capture_id() const { return capture_id_; }
  void EndCapture() { capture_id_.clear(); }
  bool rows_open() const { return rows_open_; }

 private:
  void CloseRows();
  void SetStore(const std::string& key, std::string value);
  std::string GetStore(const std::string& key, const std::string& fallback) const;

  Launcher* launcher_;
  float scale_ = 1.0f;
  bool rows_open_ = false;
  bool rows_in_table_ = false;
  int rows_counter_ = 0;
  std::string capture_id_;
  int capture_frame_ = 0;
};

// Pushes 5 colours and 1 style variable; the caller pops them after its button.
void PushAccentButtonStyle(const ColorPalette& palette, float scale);
// Text with an optional web address; returns the text's width.
float DrawLink(ImDrawList* draw_list, const char* id, const ImVec2& position, ImFont* font, float size, ImU32 color,
               const std::string& text, const std::string& address);
// Windows virtual-key code of an ImGui key (newer numbering), 0 when none.
int ImGuiKeyToVirtualKey(int key);
// The integer slider's value snapped to the nearest multiple of step counted from min.
int SnapSliderValue(int value, int min, int max, int step);

}  // namespace qvx

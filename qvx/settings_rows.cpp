/*
 * Draws the controls a launcher page is built from, in immediate mode: a setting row reads its
 * value from the settings store by key, shows it, and writes back in the same frame when the user
 * changes it. Consecutive rows share one two-column table that opens with the first row and stays
 * open until CloseRows. Full-width blocks such as cards and headings close it themselves; after a
 * trailing row the page must call EndRows. Palette, fonts, store and notices come through the
 * launcher, and pixel sizes are multiplied by scale_. Key capture is the one control here whose
 * state spans frames in Ui's own members.
 */
#include "qvx/settings_rows.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qvx/file_helpers.h"
#include "qvx/launcher_frame.h"
#include "qvx/task.h"
#include "rex/ui/imgui_keys.h"

namespace qvx {

namespace key = rex::ui::key;

namespace {

ImU32 Pack(const ImVec4& color) { return ImGui::ColorConvertFloat4ToU32(color); }

// The counts mirror PushAccentButtonStyle: five colours and one style variable. Change both
// together, or ImGui's style stacks go out of balance.
void PopAccentButtonStyle() {
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar();
}

// PushTextWrapPos takes window-local x; this gives it for a screen x.
float LocalX(float screen_x) { return screen_x - ImGui::GetWindowPos().x + ImGui::GetScrollX(); }

}  // namespace

// --- Free functions ----------------------------------------------------------

void PushAccentButtonStyle(const ColorPalette& p, float scale) {
  // An unset outline still pushes a transparent border and a zero border size, so the number of
  // pushes is the same either way and one pop function fits both cases.
  const bool outline = IsColorSet(p.accent_outline);
  ImGui::PushStyleColor(ImGuiCol_Button, p.accent);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, p.accent_hovered);
  // The pressed colour is optional in a palette; without it the button keeps its hover colour
  // while held down.
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, IsColorSet(p.accent_active) ? p.accent_active : p.accent_hovered);
  ImGui::PushStyleColor(ImGuiCol_Text, p.on_accent);
  ImGui::PushStyleColor(ImGuiCol_Border, outline ? p.accent_outline : ImVec4(0, 0, 0, 0));
  // The outline never gets thinner than one pixel: at scale 0.5, 1.5 * 0.5 = 0.75 is raised to 1.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outline ? std::max(1.5f * scale, 1.0f) : 0.0f);
}

// Draws text at a fixed screen position and returns its width, so a caller can place the next
// piece after it. With an address, an invisible button of the same extent takes the click and
// moves the layout cursor; with an empty address the text is only painted and no item is
// submitted.
float DrawLink(ImDrawList* draw_list, const char* id, const ImVec2& position, ImFont* font, float size, ImU32 color,
               const std::string& text, const std::string& address) {
  if (!font) font = ImGui::GetFont();
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
  bool hovered = false;
  // A zero-sized button is refused by ImGui; an empty text has nothing to click.
  if (!address.empty() && extent.x > 0 && extent.y > 0) {
    ImGui::PushID(id);
    ImGui::SetCursorScreenPos(position);
    if (ImGui::InvisibleButton("##link", extent)) OpenWebAddress(address);
    hovered = ImGui::IsItemHovered();
    if (hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      // The address goes through "%s" because SetTooltip takes a format string, and a web address
      // may contain percent signs.
      ImGui::SetTooltip("%s", address.c_str());
    }
    ImGui::PopID();
  }
  draw_list->AddText(font, size, position, color, text.c_str());
  // The underline shows while the mouse is elsewhere and goes away on hover. It is 6% of the text
  // height but at least one pixel: height 20 gives 1.2, height 10 gives 0.6, raised to 1.
  if (!address.empty() && !hovered) {
    const float t = std::max(1.0f, 0.06f * extent.y);
    const float y = position.y + extent.y - t;
    draw_list->AddRectFilled(ImVec2(position.x, y), ImVec2(position.x + extent.x, y + t), color);
  }
  return extent.x;
}

// Translates a key index of the rex::ui::key set to a Windows virtual-key code, or 0 when there is
// no mapping. The range tests rely on digits, letters, function keys and keypad digits being
// consecutive in that set: F3 gives 112 + 2 = 114, Keypad7 gives 96 + 7 = 103.
int ImGuiKeyToVirtualKey(int k) {
  if (k >= key::Key0 && k <= key::Key9) return '0' + (k - key::Key0);
  if (k >= key::A && k <= key::Z) return 'A' + (k - key::A);
  if (k >= key::F1 && k <= key::F24) return 112 + (k - key::F1);
  if (k >= key::Keypad0 && k <= key::Keypad9) return 96 + (k - key::Keypad0);
  switch (k) {
    case key::Tab:
      return 9;
    case key::LeftArrow:
      return 37;
    case key::RightArrow:
      return 39;
    case key::UpArrow:
      return 38;
    case key::DownArrow:
      return 40;
    case key::PageUp:
      return 33;
    case key::PageDown:
      return 34;
    case key::Home:
      return 36;
    case key::End:
      return 35;
    case key::Insert:
      return 45;
    case key::Delete:
      return 46;
    case key::Backspace:
      return 8;
    case key::Space:
      return 32;
    // Both Enter keys give the same code, so the mapping can't be reversed to tell them apart.
    case key::Enter:
    case key::KeypadEnter:
      return 13;
    case key::Escape:
      return 27;
    // Modifiers map to the separate left and right codes, not to the generic Ctrl, Shift and Alt
    // ones.
    case key::LeftCtrl:
      return 162;
    case key::LeftShift:
      return 160;
    case key::LeftAlt:
      return 164;
    case key::LeftSuper:
      return 91;
    case key::RightCtrl:
      return 163;
    case key::RightShift:
      return 161;
    case key::RightAlt:
      return 165;
    case key::RightSuper:
      return 92;
    case key::Menu:
      return 93;
    case key::Apostrophe:
      return 222;
    case key::Comma:
      return 188;
    case key::Minus:
      return 189;
    case key::Period:
      return 190;
    case key::Slash:
      return 191;
    case key::Semicolon:
      return 186;
    case key::Equal:
      return 187;
    case key::LeftBracket:
      return 219;
    case key::Backslash:
      return 220;
    case key::RightBracket:
      return 221;
    case key::GraveAccent:
      return 192;
    case key::CapsLock:
      return 20;
    case key::KeypadDecimal:
      return 110;
    case key::KeypadDivide:
      return 111;
    case key::KeypadMultiply:
      return 106;
    case key::KeypadSubtract:
      return 109;
    case key::KeypadAdd:
      return 107;
    default:
      return 0;
  }
}

// Rounds to the nearest step counted from min, not from zero. With min 10, max 100, step 25, value
// 30: d = 30 + 12 - 10 = 32, r = 7, result 30 + 12 - 7 = 35, which is min plus one step. A step of
// 1 or less returns the value untouched, which also keeps the modulo away from zero.
int SnapSliderValue(int value, int min, int max, int step) {
  if (step <= 1) return value;
  const int d = value + step / 2 - min;
  const int r = d % step;
  int snapped = value + step / 2 - r;
  // Rounding up can pass max when the range is no multiple of the step: with min 0, max 98, step
  // 5, value 98 rounds to 100 and is cut back to 98. So max itself can be returned although it is
  // off the grid.
  if (snapped > max) snapped = max;
  // A negative distance from min means the value lay below the range, so min is the result.
  if (d - r < 0) snapped = min;
  return snapped;
}

// --- Ui: accessors and store ----------------------------------------------------

const ColorPalette& Ui::Palette() const { return launcher_->palette(); }
// launcher_ is used here without a null test, so it must be set before anything is drawn. The
// settings pointer it returns may be null, and the rows below allow for that.
const LauncherFonts& Ui::Fonts() const { return launcher_->fonts(); }
SettingsStore* Ui::Settings() const { return launcher_->settings(); }
void Ui::Notify(const std::string& text, double seconds) { launcher_->ShowNotice(text, seconds); }

// Without a store the fallback is shown, and SetStore drops the write, so rows can be drawn with
// no settings attached.
std::string Ui::GetStore(const std::string& k, const std::string& fallback) const {
  SettingsStore* store = Settings();
  return store ? store->Get(k, fallback) : fallback;
}

void Ui::SetStore(const std::string& k, std::string value) {
  if (SettingsStore* store = Settings()) store->Set(k, std::move(value));
}

// --- Rows ----------------------------------------------------------------------------

void Ui::CloseRows() {
  // EndTable may only follow a BeginTable that returned true, which is what rows_open_ records.
  // Calling this with no table open does nothing.
  if (rows_open_) ImGui::EndTable();
  rows_open_ = false;
}

void Ui::EndRows() { CloseRows(); }

// Starts a row: opens the table if needed, writes the label and help text in the left column, then
// leaves the cursor in the right column for the caller's control.
void Ui::BeginRows(const std::string& label, const std::string& help) {
  const float s = scale_;
  if (!rows_open_) {
    char id[32];
    // The counter gives successive tables different ids, so two groups of rows split by a heading
    // are not treated as one table.
    std::snprintf(id, sizeof id, "##rows%d", rows_counter_++);
    // BeginTable returns false when the table is clipped away. The row is then laid out without
    // columns, and rows_open_ stays false so that no EndTable is issued.
    if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_BordersInnerH)) {
      ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthStretch, 0.46f);
      ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch, 0.54f);
      rows_open_ = true;
    }
  }
  if (rows_open_) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
  }
  if (!label.empty()) {
    PushFontAtSize(Fonts().semibold, ImGui::GetFontSize());
    ImGui::TextUnformatted(Translate(label.c_str()));
    PopFontAtSize();
  }
  if (!help.empty()) {
    PushFontAtSize(ImGui::GetFont(), 0.84f * Fonts().size * s);
    ImGui::PushStyleColor(ImGuiCol_Text, Palette().text_muted);
    // The wrap position is window-local, so it is built from the cursor's local x plus the width
    // left in the cell, less a gap before the control column.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - 24 * s);
    ImGui::TextUnformatted(Translate(help.c_str()));
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    PopFontAtSize();
  }
  if (rows_open_) ImGui::TableSetColumnIndex(1);
  // A tiny negative width means "up to the right edge". It applies to the next item only and has
  // no effect on buttons, which is why the button rows pass their own width.
  ImGui::SetNextItemWidth(-FLT_MIN);
}

// Draws one equal-width button per label and returns the index of a newly clicked one. The result
// is -1 for no click, for a click on the current choice and for an empty list. A current of -1
// highlights nothing, so a click on any segment then counts.
int Ui::SegmentedChoice(const std::string& id, const std::vector<std::string>& labels, int current) {
  if (labels.empty()) return -1;
  const float s = scale_;
  ImGui::PushID(id.c_str());
  const float g = 6 * s;
  const float n = static_cast<float>(labels.size());
  // The gaps are taken off before dividing: three labels in 312 pixels at scale 1 give (312 - 2 *
  // 6) / 3 = 100 each.
  const float w = (ImGui::GetContentRegionAvail().x - (n - 1) * g) / n;
  int clicked = -1;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) ImGui::SameLine(0, g);
    // The index serves as id scope, so two labels with the same text remain separate buttons.
    ImGui::PushID(static_cast<int>(i));
    const bool is_current = static_cast<int>(i) == current;
    if (is_current) PushAccentButtonStyle(Palette(), s);
    if (ImGui::Button(Translate(labels[i].c_str()), ImVec2(w, 0)) && !is_current) clicked = static_cast<int>(i);
    if (is_current) PopAccentButtonStyle();
    ImGui::PopID();
  }
  ImGui::PopID();
  return clicked;
}

bool Ui::PrimaryButton(const std::string& label, const ImVec2& size) {
  PushAccentButtonStyle(Palette(), scale_);
  const bool clicked = ImGui::Button(Translate(label.c_str()), size);
  PopAccentButtonStyle();
  return clicked;
}

namespace {
// Compares the stored text exactly and returns -1 when no option matches. If two options share a
// value, the later one is reported.
int CurrentOption(const std::vector<ChoiceOption>& options, const std::string& value) {
  int current = -1;
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i].value == value) current = static_cast<int>(i);
  }
  return current;
}
}  // namespace

bool Ui::ChoiceRow(const std::string& label, const std::string& help, const std::string& k, const std::string& fallback,
                   const std::vector<ChoiceOption>& options, int max_segments) {
  // Too many options for buttons switch the row to a drop-down: with max_segments 3, three options
  // stay as segments and four become a combo. This happens before BeginRows, since ComboRow starts
  // its own row.
  if (static_cast<int>(options.size()) > max_segments) return ComboRow(label, help, k, fallback, options);
  BeginRows(label, help);
  ImGui::PushID(k.c_str());
  std::vector<std::string> labels;
  for (const ChoiceOption& o : options) labels.push_back(o.label);
  const int current = CurrentOption(options, GetStore(k, fallback));
  const int clicked = SegmentedChoice("##choice", labels, current);
  if (clicked >= 0) SetStore(k, options[clicked].value);
  ImGui::PopID();
  return clicked >= 0;
}

bool Ui::ComboRow(const std::string& label, const std::string& help, const std::string& k, const std::string& fallback,
                  const std::vector<ChoiceOption>& options) {
  BeginRows(label, help);
  ImGui::PushID(k.c_str());
  const std::string value = GetStore(k, fallback);
  const int current = CurrentOption(options, value);
  // A stored value outside the list, such as one edited by hand, is shown as it is rather than
  // replaced. The store changes only once the user picks an option.
  const char* preview = Translate(current >= 0 ? options[current].label.c_str() : value.c_str());
  bool changed = false;
  if (ImGui::BeginCombo("##combo", preview, ImGuiComboFlags_HeightLarge)) {
    for (size_t i = 0; i < options.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      const bool selected = static_cast<int>(i) == current;
      // Picking the entry that is already selected is not a change, so the store isn't written and
      // false is returned.
      if (ImGui::Selectable(Translate(options[i].label.c_str()), selected) && !selected) {
        SetStore(k, options[i].value);
        changed = true;
      }
      if (selected) ImGui::SetItemDefaultFocus();
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::PopID();
  return changed;
}

bool Ui::ToggleRow(const std::string& label, const std::string& help, const std::string& k, bool fallback,
                   const std::string& off_label, const std::string& on_label) {
  BeginRows(label, help);
  ImGui::PushID(k.c_str());
  SettingsStore* store = Settings();
  const bool on = store ? store->GetBool(k, fallback) : fallback;
  // The labels are passed in the order off, on, so index 1 means on both for the highlight and for
  // the click below.
  const int clicked = SegmentedChoice("##toggle", {off_label, on_label}, on ? 1 : 0);
  // The store supplies its own words for true and false, so the written text follows that store's
  // convention.
  if (clicked >= 0 && store) store->Set(k, clicked == 1 ? store->true_word : store->false_word);
  ImGui::PopID();
  return clicked >= 0;
}

bool Ui::SliderIntRow(const std::string& label, const std::string& help, const std::string& k, int fallback, int min,
                      int max, const char* format, int step) {
  BeginRows(label, help);
  ImGui::PushID(k.c_str());
  SettingsStore* store = Settings();
  int value = store ? store->GetInt(k, fallback) : fallback;
  // The slider edits a local copy. AlwaysClamp also limits numbers typed in with Ctrl+click, which
  // ImGui would otherwise let past the range.
  const bool changed = ImGui::SliderInt("##slider", &value, min, max, format, ImGuiSliderFlags_AlwaysClamp);
  // The snapped number is stored, not the raw one, so the handle settles on a step when the next
  // frame reads the store again.
  if (changed) SetStore(k, std::to_string(SnapSliderValue(value, min, max, step)));
  ImGui::PopID();
  return changed;
}

bool Ui::SliderFloatRow(const std::string& label, const std::string& help, const std::string& k, float fallback,
                        float min, float max, const char* format) {
  BeginRows(label, help);
  ImGui::PushID(k.c_str());
  SettingsStore* store = Settings();
  float value = store ? store->GetFloat(k, fallback) : fallback;
  const bool changed = ImGui::SliderFloat("##slider", &value, min, max, format, ImGuiSliderFlags_AlwaysClamp);
  if (changed && store) store->SetFloat(k, value, 2);
  ImGui::PopID();
  return changed;
}

bool Ui::TextRow(const std::string& label, const std::string& help, const std::string& k, const std::string& hint) {
  BeginRows(label, help);
  ImGui::PushID(k.c_str());
  char buffer[2048];
  const std::string value = GetStore(k, "");
  // One byte is kept for the terminator, so the edit field holds at most 2047 bytes. The store is
  // written only on frames where the text was edited.
  const size_t n = std::min(value.size(), sizeof buffer - 1);
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  const bool changed = ImGui::InputTextWithHint("##text", hint.c_str(), buffer, sizeof buffer);
  if (changed) SetStore(k, buffer);
  ImGui::PopID();
  return changed;
}

void Ui::InfoRow(const std::string& label, const std::string& text) {
  BeginRows(label, "");
  ImGui::PushStyleColor(ImGuiCol_Text, Palette().text_muted);
  // A wrap position of 0 wraps at the right edge of the window or, inside a table, of the current
  // cell.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(Translate(text.c_str()));
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

bool Ui::ButtonRow(const std::string& label, const std::string& help, const std::string& button_text, bool primary) {
  BeginRows(label, help);
  // The row label is the id scope, so equal button texts in different rows don't clash; the labels
  // themselves must differ within a page.
  ImGui::PushID(label.c_str());
  if (primary) PushAccentButtonStyle(Palette(), scale_);
  const bool clicked = ImGui::Button(Translate(button_text.c_str()), ImVec2(-FLT_MIN, 0));
  if (primary) PopAccentButtonStyle();
  ImGui::PopID();
  return clicked;
}

// A button that asks before it acts. The first click only opens the modal; true is returned in the
// single frame in which the confirm button is clicked, so the caller must act on it at once.
bool Ui::ConfirmButton(const std::string& label, const std::string& help, const std::string& button_text,
                       const std::string& question, const std::string& confirm_text, const std::string& cancel_text) {
  const float s = scale_;
  BeginRows(label, help);
  ImGui::PushID(label.c_str());
  // OpenPopup and BeginPopupModal must run under the same id stack to mean the same popup, so both
  // sit inside the PushID above.
  if (ImGui::Button(Translate(button_text.c_str()), ImVec2(-FLT_MIN, 0))) ImGui::OpenPopup("##confirm");
  bool confirmed = false;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24 * s, 20 * s));
  const bool open = ImGui::BeginPopupModal(
      "##confirm", nullptr,
      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
  // The window padding is read when the popup begins. Popping it here, before the test of open,
  // balances the push when the popup is closed and keeps it off the contents.
  ImGui::PopStyleVar();
  if (open) {
    PushFontAtSize(Fonts().semibold, ImGui::GetFontSize());
    ImGui::TextUnformatted(Translate(question.c_str()));
    PopFontAtSize();
    // The dummy adds a small gap and also gives the auto-sized popup a minimum width of 320 scaled
    // pixels.
    ImGui::Dummy(ImVec2(320 * s, 6 * s));
    PushAccentButtonStyle(Palette(), s);
    if (ImGui::Button(Translate(confirm_text.c_str()), ImVec2(150 * s, 0))) {
      ImGui::CloseCurrentPopup();
      confirmed = true;
    }
    PopAccentButtonStyle();
    ImGui::SameLine();
    if (ImGui::Button(Translate(cancel_text.c_str()), ImVec2(150 * s, 0)) ||
        (!confirmed && rex::ui::IsKeyPressed(key::Escape, false))) {
      ImGui::CloseCurrentPopup();
    }
    // EndPopup belongs only to a BeginPopupModal that returned true, unlike the style pop above,
    // which runs either way.
    ImGui::EndPopup();
  }
  ImGui::PopID();
  return confirmed;
}

std::optional<ShellOpenResult> Ui::RevealButtonRow(const std::string& label, const std::string& help,
                                                   const std::string& button_text, const std::string& path) {
  // An empty result means the button wasn't clicked this frame; otherwise the caller gets the
  // outcome of opening the folder and can report it.
  if (!ButtonRow(label, help, button_text, false)) return std::nullopt;
  return RevealInExplorer(path);
}

bool Ui::StartupToggleRow(const std::string& k) {
  // The fallback is true, so the toggle reads as on until the key has been stored.
  return ToggleRow("Show this launcher", "Off starts the game directly. Hold Shift while starting to bring it back.", k,
                   true, "Off", "At startup");
}

bool Ui::ResetAllSettingsRow() {
  const bool confirmed = ConfirmButton("Reset settings", "Put every setting back to its default.", "Reset all settings",
                                       "Put every setting back to its default?", "Reset", "Cancel");
  if (confirmed) {
    // The store is reset first, so on_reset runs against the defaults and can adjust them or
    // refresh other state. The callback and the notice also run when there is no store.
    if (SettingsStore* store = Settings()) store->ResetToDefaults();
    if (launcher_->config().on_reset) launcher_->config().on_reset();
    Notify("Settings reset to defaults.", 4);
  }
  return confirmed;
}

// Shows the current key, and after a click waits over the following frames for a key press. It
// returns that key once, as a rex::ui::key index and not a virtual-key code. capture_id_ holds one
// id for the whole Ui, so starting a capture elsewhere ends this one, and ids must be unique
// across the page.
std::optional<int> Ui::KeyCaptureButton(const std::string& id, const std::string& current_name, float width) {
  ImGui::PushID(id.c_str());
  std::optional<int> captured;
  if (capture_id_ != id) {
    const char* text = current_name.empty() ? Translate("(none)") : Translate(current_name.c_str());
    if (ImGui::Button(text, ImVec2(width, 0))) {
      capture_id_ = id;
      capture_frame_ = ImGui::GetFrameCount();
    }
  } else {
    PushAccentButtonStyle(Palette(), scale_);
    // Clicking the waiting button cancels; the cleared id also makes the key scan below skip this
    // frame.
    if (ImGui::Button(Translate("Press a key...  (Esc cancels)"), ImVec2(width, 0))) capture_id_.clear();
    PopAccentButtonStyle();
  }
  // The frame that started the capture (a click or Enter) never gives its key.
  if (capture_id_ == id && ImGui::GetFrameCount() > capture_frame_) {
    // Escape is tested before the scan because it lies among the scanned keys and would otherwise
    // be captured instead of cancelling.
    if (rex::ui::IsKeyPressed(key::Escape, false)) {
      capture_id_.clear();
    } else {
      // If several keys go down in the same frame, the one with the lowest index wins.
      for (int k = key::Tab; k <= key::Oem102; ++k) {
        if (rex::ui::IsKeyPressed(k, false)) {
          captured = k;
          capture_id_.clear();
          break;
        }
      }
    }
  }
  ImGui::PopID();
  return captured;
}

std::optional<int> Ui::KeyCaptureRow(const std::string& label, const std::string& help,
                                     const std::string& current_name) {
  BeginRows(label, help);
  return KeyCaptureButton(label, current_name, -FLT_MIN);
}

// --- Cards, progress, text --------------------------------------------------------------

void Ui::StatusCard(int state, const std::string& title, const std::string& text, float progress) {
  CloseRows();
  const float s = scale_;
  const ColorPalette& p = Palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // A state other than ok or warning gets the neutral frame colour. The background is drawn before
  // the text because a draw list paints in order.
  const ImVec4& background = state == kCardOk ? p.good : state == kCardWarning ? p.warning : p.frame;
  dl->AddRectFilled(at, ImVec2(at.x + width, at.y + 76 * s), Pack(background), 12 * s);
  const ImVec2 centre(at.x + 34 * s, at.y + 38 * s);
  if (state == kCardBusy) {
    const float t = static_cast<float>(ImGui::GetTime());
    // The arc spans 4.2 radians, about two thirds of a circle, and its start moves 5 radians a
    // second, so one turn takes about 1.26 seconds.
    dl->PathArcTo(centre, 11 * s, 5 * t, 5 * t + 4.2f, 24);
    dl->PathStroke(Pack(p.accent), 0, 3.5f * s);
  } else {
    dl->AddCircleFilled(centre, 12 * s, Pack(state == kCardOk ? p.good_strong : p.warning_strong), 24);
  }
  ImGui::SetCursorScreenPos(ImVec2(at.x + 64 * s, at.y + 14 * s));
  ImGui::BeginGroup();
  PushFontAtSize(Fonts().semibold, ImGui::GetFontSize());
  ImGui::TextUnformatted(Translate(title.c_str()));
  PopFontAtSize();
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.88f, 0.92f, 0.96f, 1));
  // A progress of zero or more shows a bar in place of the text; pass a negative value to show the
  // text.
  if (progress >= 0) {
    ImGui::ProgressBar(progress, ImVec2(width - 100 * s, 6 * s), "");
  } else if (!text.empty()) {
    ImGui::PushTextWrapPos(LocalX(at.x + width - 16 * s));
    ImGui::TextUnformatted(Translate(text.c_str()));
    ImGui::PopTextWrapPos();
  }
  ImGui::PopStyleColor();
  ImGui::EndGroup();
  // Wrapped text can run below the 76-unit card, so the next position follows whichever ends
  // lower. At scale 1 with the card at y 100, text ending at 150 gives max(160, 176) + 14 = 190,
  // while text ending at 180 gives 190 + 14 = 204.
  const float bottom = std::max(ImGui::GetItemRectMax().y + 10 * s, at.y + 76 * s) + 14 * s;
  ImGui::SetCursorScreenPos(ImVec2(at.x, bottom));
  ImGui::Dummy(ImVec2(0, 0));
}

bool Ui::TaskProgress(Task& task) {
  // Returns false without drawing unless the task is running, so the caller can show its own
  // content instead.
  if (task.state.load() != Task::kRunning) return false;
  const float s = scale_;
  const float f = task.Progress();
  const std::string status = task.Status();
  char label[160];
  // A negative progress means the amount is unknown. A value of 0.42 with the status "Copying"
  // reads "Copying 42%"; a label longer than the buffer is cut off.
  if (f >= 0) {
    std::snprintf(label, sizeof label, "%s %.0f%%", status.c_str(), 100.0f * f);
  } else {
    std::snprintf(label, sizeof label, "%s", status.c_str());
  }
  // Leaves room for the Cancel button beside the bar: 600 pixels at scale 1 with a spacing of 8
  // give a bar of 472, and the button fills the last 120.
  const float width = ImGui::GetContentRegionAvail().x - 120 * s - ImGui::GetStyle().ItemSpacing.x;
  if (f >= 0) {
    ImGui::ProgressBar(f, ImVec2(width, 0), label);
  } else {
    // 1.86 has no indeterminate bar: an empty one with a block sliding across.
    ImGui::ProgressBar(0.0f, ImVec2(width, 0), label);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const float span = b.x - a.x, block = 0.3f * span;
    const float phase = std::fmod(static_cast<float>(ImGui::GetTime()) * 0.8f, 1.0f);
    // The block starts fully left of the bar and leaves fully on the right, once every 1.25
    // seconds. With span 200 and block 60 its offset runs from -60 to 200 and is 70 at half way,
    // which is centred. The clip rectangle hides the part outside the bar.
    const float x0 = a.x + phase * (span + block) - block;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(a, b, true);
    dl->AddRectFilled(ImVec2(x0, a.y), ImVec2(x0 + block, b.y), Pack(Palette().accent),
                      ImGui::GetStyle().FrameRounding);
    dl->PopClipRect();
  }
  ImGui::SameLine();
  // Cancelling only sets a flag for the task to notice. The row stays, with its button greyed out,
  // until the task leaves the running state.
  ImGui::BeginDisabled(task.cancel.load());
  const std::string cancel = std::string(Translate("Cancel")) + "##task";
  if (ImGui::Button(cancel.c_str(), ImVec2(-FLT_MIN, 0))) task.cancel.exchange(true);
  ImGui::EndDisabled();
  return true;
}

void Ui::Section(const std::string& title) {
  CloseRows();
  ImGui::Dummy(ImVec2(0, 4 * scale_));
  PushFontAtSize(Fonts().semibold, 1.1f * Fonts().size * scale_);
  ImGui::TextUnformatted(Translate(title.c_str()));
  PopFontAtSize();
}

void Ui::Paragraph(const std::string& text) {
  CloseRows();
  ImGui::PushStyleColor(ImGuiCol_Text, Palette().text_muted);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(Translate(text.c_str()));
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Unlike Paragraph this doesn't close the table, so a note after a row's control stays in that
// row's right-hand cell.
void Ui::Note(const std::string& text) {
  PushFontAtSize(ImGui::GetFont(), 0.84f * Fonts().size * scale_);
  ImGui::PushStyleColor(ImGuiCol_Text, Palette().text_muted);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(Translate(text.c_str()));
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  PopFontAtSize();
}

void Ui::LinkText(const std::string& text, const std::string& address) {
  const ColorPalette& p = Palette();
  const ImVec4& color = IsColorSet(p.highlight) ? p.highlight : p.text_muted;
  // The text doubles as the id, so two links with the same text need different id scopes around
  // them.
  DrawLink(ImGui::GetWindowDrawList(), text.c_str(), ImGui::GetCursorScreenPos(), ImGui::GetFont(),
           0.84f * Fonts().size * scale_, Pack(color), text, address);
}

void Ui::Spacing(float amount) {
  CloseRows();
  ImGui::Dummy(ImVec2(0, amount * scale_));
}

bool Ui::CollapsingSection(const std::string& title, bool open_by_default) {
  CloseRows();
  ImGui::Dummy(ImVec2(0, 4 * scale_));
  PushFontAtSize(Fonts().semibold, ImGui::GetFontSize());
  // ImGui remembers the open state under the title, and open_by_default counts only until such a
  // state exists. The caller draws the contents only when true is returned; no closing call is
  // needed.
  const bool open = ImGui::CollapsingHeader(title.c_str(), open_by_default ? ImGuiTreeNodeFlags_DefaultOpen : 0);
  PopFontAtSize();
  return open;
}

// --- Achievements ------------------------------------------------------------------------

void Ui::AchievementSummary(int unlocked, int total, int unlocked_gamerscore, int total_gamerscore) {
  CloseRows();
  PushFontAtSize(Fonts().semibold, ImGui::GetFontSize());
  if (total_gamerscore < 1) {
    // The translated text is itself the format string, so a translation must keep the same %d
    // fields in the same order: two here, four in the other branch.
    ImGui::Text(Translate("%d / %d unlocked"), unlocked, total);
  } else {
    ImGui::Text(Translate("%d / %d unlocked     %d / %d G"), unlocked, total, unlocked_gamerscore, total_gamerscore);
  }
  PopFontAtSize();
  ImGui::Dummy(ImVec2(0, 4 * scale_));
}

void Ui::AchievementCard(const AchievementEntry& entry, float width) {
  CloseRows();
  const float s = scale_;
  const ColorPalette& p = Palette();
  const LauncherFonts& f = Fonts();
  if (width <= 0) width = ImGui::GetContentRegionAvail().x;
  const float height = 86 * s;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The card's space is reserved as one item first, and everything after it is painted at fixed
  // offsets from its corner. Layout therefore doesn't depend on the contents, and SameLine can put
  // another card beside it.
  ImGui::Dummy(ImVec2(width, height));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool on = entry.unlocked;
  dl->AddRectFilled(at, ImVec2(at.x + width, at.y + height), Pack(on ? p.frame_hovered : p.frame), 10 * s);
  if (on) {
    dl->AddRectFilled(at, ImVec2(at.x + 4 * s, at.y + height), Pack(p.accent), 10 * s, ImDrawFlags_RoundCornersLeft);
  }
  // Text starts 18 units in, or 88 when an icon takes 14 to 74. The icon is 60 high in a card of
  // 86, which leaves 13 above and below.
  float tx = 18 * s;
  if (entry.icon) {
    const ImVec2 a(at.x + 14 * s, at.y + 13 * s);
    dl->AddImageRounded(entry.icon, a, ImVec2(a.x + 60 * s, a.y + 60 * s), ImVec2(0, 0), ImVec2(1, 1),
                        on ? IM_COL32_WHITE : 0xC87D6E69u, 8 * s);
    tx = 88 * s;
  }
  const float fs = ImGui::GetFontSize();
  dl->AddText(f.semibold, fs, ImVec2(at.x + tx, at.y + 12 * s), Pack(on ? p.text : p.text_muted),
              Translate(entry.name.c_str()));
  if (entry.gamerscore > 0) {
    const std::string score = std::to_string(entry.gamerscore) + " G";
    // The score is measured with the same font and size it is drawn with, so that its right edge
    // ends 14 units from the card's edge.
    const ImVec2 extent = f.semibold->CalcTextSizeA(0.9f * fs, FLT_MAX, 0, score.c_str());
    dl->AddText(f.semibold, 0.9f * fs, ImVec2(at.x + width - 14 * s - extent.x, at.y + 13 * s),
                Pack(on ? p.accent : p.text_muted), score.c_str());
  }
  // A locked entry shows its own description if it has one; an empty one falls back to the normal
  // text.
  const std::string& description =
      (!entry.locked_description.empty() && !on) ? entry.locked_description : entry.description;
  // The last argument is the wrap width: a 400-wide card with an icon at scale 1 leaves 400 - 14 -
  // 88 = 298.
  dl->AddText(f.regular, 0.84f * fs, ImVec2(at.x + tx, at.y + 38 * s), Pack(p.text_muted),
              Translate(description.c_str()), nullptr, width - 14 * s - tx);
  if (on) {
    dl->AddText(f.semibold, 0.72f * fs, ImVec2(at.x + tx, at.y + height - 22 * s), Pack(p.accent),
                Translate("UNLOCKED"));
  }
}

void Ui::AchievementList(const std::vector<AchievementEntry>& entries, int max_columns) {
  CloseRows();
  const float s = scale_;
  const float available = ImGui::GetContentRegionAvail().x;
  int columns = available > 700 * s ? 2 : 1;
  // The lower bound of 1 holds even for a max_columns of 0, which protects the division and the
  // modulo below.
  columns = std::max(1, std::min(columns, max_columns));
  // The gap between columns comes off first: 812 available at scale 1 gives two cards of (812 -
  // 12) / 2 = 400.
  const float width = (available - (columns - 1) * 12 * s) / columns;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i % columns != 0) ImGui::SameLine(0, 12 * s);
    ImGui::PushID(static_cast<int>(i));
    AchievementCard(entries[i], width);
    ImGui::PopID();
    // Adds the row gap after the last card of a row and after a final, incomplete row: five cards
    // in two columns get it after the second, fourth and fifth.
    if (i % columns == static_cast<size_t>(columns - 1) || i + 1 == entries.size()) ImGui::Dummy(ImVec2(0, 6 * s));
  }
}

}  // namespace qvx

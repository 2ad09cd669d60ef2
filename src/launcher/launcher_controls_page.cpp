// The Controls page: the keyboard switch for gameplay and the 24 keyboard
// bindings of the runtime's input system, captured one key at a time.
#include <imgui.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher_dialog.h"
#include "qvx/settings_rows.h"
#include "qvx/settings_store.h"
#include "rex/ui/imgui_keys.h"
#include "settings/settings_at_start.h"
#include "qvx/launcher_frame.h"

namespace tbx {

namespace {

namespace key = rex::ui::key;

// One row of the page. The key names the setting, and default_binding uses the same text syntax as
// a stored binding, because the reset writes it to the store as it stands.
struct KeyBindingRow {
  const char* key;
  const char* label;
  const char* default_binding;
};

// A comma separates alternatives and "+" joins a modifier to its key, so "A,Left" means either key
// and "Shift+Up" means both together. The size must match the number of rows: a missing row would
// be filled with null pointers, which the loops over this table would then use. Nothing checks the
// defaults before they are shown.
constexpr std::array<KeyBindingRow, 24> KeyBindingRows = {{
    {"keybind_right_trigger", "Accelerate (RT)", "W"},
    {"keybind_left_trigger", "Brake / reverse (LT)", "S"},
    {"keybind_lstick_left", "Steer left", "A,Left"},
    {"keybind_lstick_right", "Steer right", "D,Right"},
    {"keybind_lstick_up", "Left stick up", "Up"},
    {"keybind_lstick_down", "Left stick down", "Down"},
    {"keybind_a", "Jump / drift (A)", "Space"},
    {"keybind_b", "Boost / back (B)", "E,Backspace"},
    {"keybind_x", "Use item (X)", "Q"},
    {"keybind_y", "Look back (Y)", "C"},
    {"keybind_left_shoulder", "Left bumper", "Z"},
    {"keybind_right_shoulder", "Right bumper", "R"},
    {"keybind_back", "Return to track (Back)", "Tab"},
    {"keybind_start", "Pause / Start", "Return,P"},
    {"keybind_dpad_up", "D-pad up", "Shift+Up"},
    {"keybind_dpad_down", "D-pad down", "Shift+Down"},
    {"keybind_dpad_left", "D-pad left", "Shift+Left"},
    {"keybind_dpad_right", "D-pad right", "Shift+Right"},
    {"keybind_rstick_up", "Right stick up", "I"},
    {"keybind_rstick_down", "Right stick down", "K"},
    {"keybind_rstick_left", "Right stick left", "J"},
    {"keybind_rstick_right", "Right stick right", "L"},
    {"keybind_lstick_press", "Left stick press", "V"},
    {"keybind_rstick_press", "Right stick press", "M"},
}};

// The name a binding text gives a keyboard key; keys without one cannot be bound.
std::optional<std::string> KeyName(int k) {
  // The range tests rely on consecutive key numbers inside each group, so Key7 lies 7 above Key0
  // and gives "7".
  if (k >= key::Key0 && k <= key::Key9) return std::string(1, static_cast<char>('0' + (k - key::Key0)));
  if (k >= key::A && k <= key::Z) return std::string(1, static_cast<char>('A' + (k - key::A)));
  // Function keys count from 1 while the offset counts from 0: F5 is 4 above F1, and 1 + 4 gives
  // "F5".
  if (k >= key::F1 && k <= key::F24) return "F" + std::to_string(1 + (k - key::F1));
  if (k >= key::Keypad0 && k <= key::Keypad9) return "Numpad" + std::to_string(k - key::Keypad0);
  switch (k) {
    case key::Tab:
      return "Tab";
    case key::LeftArrow:
      return "Left";
    case key::RightArrow:
      return "Right";
    case key::UpArrow:
      return "Up";
    case key::DownArrow:
      return "Down";
    case key::PageUp:
      return "PageUp";
    case key::PageDown:
      return "PageDown";
    case key::Home:
      return "Home";
    case key::End:
      return "End";
    case key::Insert:
      return "Insert";
    case key::Delete:
      return "Delete";
    case key::Backspace:
      return "Backspace";
    case key::Space:
      return "Space";
    case key::Enter:
      return "Return";
    case key::Escape:
      return "Escape";
    case key::Apostrophe:
      return "Quote";
    // Spelled as a word because "," itself separates the entries of a binding text.
    case key::Comma:
      return "Comma";
    case key::Minus:
      return "Minus";
    case key::Period:
      return "Period";
    case key::Slash:
      return "Slash";
    case key::Semicolon:
      return "Semicolon";
    // Spelled as a word because "+" itself ends a modifier in a binding text.
    case key::Equal:
      return "Plus";
    case key::LeftBracket:
      return "LBracket";
    case key::Backslash:
      return "Backslash";
    case key::RightBracket:
      return "RBracket";
    case key::GraveAccent:
      return "Backtick";
    case key::CapsLock:
      return "CapsLock";
    case key::ScrollLock:
      return "ScrollLock";
    case key::NumLock:
      return "NumLock";
    case key::PrintScreen:
      return "PrintScreen";
    case key::Pause:
      return "Pause";
    case key::KeypadDivide:
      return "NumpadSlash";
    case key::KeypadMultiply:
      return "NumpadStar";
    case key::KeypadSubtract:
      return "NumpadMinus";
    case key::KeypadAdd:
      return "NumpadPlus";
    case key::KeypadEnter:
      return "NumpadEnter";
    default:
      return std::nullopt;
  }
}

// Keys the program or the runtime keep for themselves (Escape, the overlay and
// window keys, the console key).
bool IsReservedKey(int k) {
  // Asked both for a captured key and for names in stored text, so a key added here can no longer
  // be captured, and a row whose stored binding uses it shows its default instead.
  switch (k) {
    case key::Escape:
    case key::F2:
    case key::F3:
    case key::F4:
    case key::F7:
    case key::F10:
    case key::F11:
    case key::F12:
    case key::GraveAccent:
      return true;
    default:
      return false;
  }
}

// Looks a name up by running KeyName over the keyboard keys, so reading and writing share one
// spelling list. The comparison is exact: "W" is found, "w" is not, and an empty name matches
// nothing.
bool IsBindableKeyName(std::string_view name) {
  for (int k = key::Tab; k <= key::Oem102; ++k) {
    if (IsReservedKey(k)) continue;
    const std::optional<std::string> known = KeyName(k);
    if (known && *known == name) return true;
  }
  return false;
}

// The entries of a binding text, split at every ",", each without its outer spaces.
std::vector<std::string_view> BindingEntries(std::string_view text) {
  // The entries are views into the caller's text, which must outlive them.
  std::vector<std::string_view> entries;
  for (;;) {
    const std::size_t comma = text.find(',');
    // Without a comma, substr takes the whole rest. Empty text therefore yields one empty entry,
    // and a trailing comma yields an empty last one.
    entries.push_back(TrimNameSpaces(text.substr(0, comma)));
    if (comma == std::string_view::npos) return entries;
    text.remove_prefix(comma + 1);
  }
}

// Modifiers, each followed by "+", then one bindable key name.
bool IsValidEntry(std::string_view entry) {
  // Each pass takes one modifier off the front: "Shift+Up" passes "Shift" and leaves "Up" to be
  // looked up as a key. Text ending in "+" leaves an empty name and fails. Spaces around "+" are
  // not trimmed, so "Shift + Up" fails at the modifier "Shift ".
  for (;;) {
    const std::size_t plus = entry.find('+');
    if (plus == std::string_view::npos) return IsBindableKeyName(entry);
    const std::string_view modifier = entry.substr(0, plus);
    if (modifier != "Alt" && modifier != "Ctrl" && modifier != "Shift" && modifier != "Control") return false;
    entry.remove_prefix(plus + 1);
  }
}

// A single bad entry rejects the whole text. Empty text is rejected too, since it splits into one
// empty entry; this is how a row with nothing stored comes to show its default.
bool IsValidBinding(std::string_view text) {
  for (const std::string_view entry : BindingEntries(text)) {
    if (entry.empty() || !IsValidEntry(entry)) return false;
  }
  return true;
}

// The binding as the row shows it: the stored text when the page can read it,
// else the row's default (the stored text is left as it is).
std::string ReadableBinding(const std::string& stored, const char* default_binding) {
  // Both choices are views of text that outlives this call, so the entries taken from it below
  // stay valid.
  const std::string_view shown = IsValidBinding(stored) ? std::string_view(stored) : default_binding;
  const std::string separator = std::string(" ") + qvx::Translate("or") + " ";
  std::string readable;
  // The separator goes before each entry but the first: "E,Backspace" reads "E or Backspace" in
  // English.
  for (const std::string_view entry : BindingEntries(shown)) {
    if (!readable.empty()) readable += separator;
    readable += entry;
  }
  return readable.empty() ? "None" : readable;
}

// Draws one row and, once a key has been captured, replaces the row's whole binding with it.
// Alternatives are not kept: pressing F on a row holding "A,Left" stores just "F". Without a
// settings store the row shows its default and a capture changes nothing.
void KeyBindingRowDraw(qvx::Ui& ui, const KeyBindingRow& row) {
  qvx::SettingsStore* store = ui.Settings();
  const std::string stored = store ? store->Get(row.key, "") : std::string();
  const std::optional<int> captured = ui.KeyCaptureRow(row.label, "", ReadableBinding(stored, row.default_binding));
  if (!captured) return;
  // Enter also presses PLAY and activates widgets: the capture keeps it to itself.
  if (*captured == key::Enter || *captured == key::KeypadEnter) rex::ui::LockKeyThisFrame(*captured);
  const ImGuiIO& io = ImGui::GetIO();
  const std::optional<std::string> name = KeyName(*captured);
  // Only the key itself is tested, so a reserved key stays refused with modifiers held, as with
  // Shift+F2. The stored binding is left as it was.
  if (!name || IsReservedKey(*captured)) {
    ui.Notify("That key cannot be used.", 4);
    return;
  }
  // Modifiers held at the capture come first, in a fixed order, then the key: Ctrl, Shift and K
  // give "Shift+Ctrl+K" whichever was pressed first. The words must be ones IsValidEntry accepts,
  // or the row would show its default instead of the new binding.
  std::string binding;
  if (io.KeyShift) binding += "Shift+";
  if (io.KeyCtrl) binding += "Ctrl+";
  if (io.KeyAlt) binding += "Alt+";
  binding += *name;
  if (store) store->Set(row.key, binding);
}

}  // namespace

void LauncherDialog::DrawControlsPage(qvx::Ui& ui) {
  ui.InfoRow("Controller", "Automatic: Xbox controllers work without setup.");
  ui.ToggleRow("Keyboard", "Use the keyboard for gameplay controls together with the controller.", "mnk_mode", true,
               "Off", "On");
  if (ui.ConfirmButton("Keyboard defaults", "Puts the keyboard controls back to their standard layout.",
                       "Reset to defaults", "Put every key back to its default?", "Reset", "Cancel")) {
    // The defaults are written out as values, not left unset, and before the rows are drawn below.
    // The keyboard switch is not touched.
    if (qvx::SettingsStore* store = ui.Settings()) {
      for (const KeyBindingRow& row : KeyBindingRows) store->Set(row.key, row.default_binding);
    }
    ui.Notify("Keyboard controls reset to defaults.", 4);
  }
  // The header's id stays the same in every language, so its open state does too.
  if (!ui.CollapsingSection(std::string(qvx::Translate("Keyboard controls")) + "###keyboard_controls", true)) return;
  ui.Note("Click a key, then press the new one. Esc cancels.");
  qvx::SettingsStore* store = ui.Settings();
  // The fallback has to match the default given to the Keyboard toggle above, or an unset key
  // would show the switch on with the rows greyed out.
  const bool keyboard_on = store ? store->GetBool("mnk_mode", true) : true;
  if (!keyboard_on) {
    // A capture begun before the keyboard was switched off would still take a key.
    if (!ui.capture_id().empty()) ui.EndCapture();
    // The rows stay visible but take no input. The collapsed section returns before this point, so
    // BeginDisabled is always paired with the EndDisabled after the loop.
    ImGui::BeginDisabled(true);
  }
  for (const KeyBindingRow& row : KeyBindingRows) KeyBindingRowDraw(ui, row);
  if (!keyboard_on) ImGui::EndDisabled();
}

}  // namespace tbx

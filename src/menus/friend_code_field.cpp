/*
 * Draws the friend code field and handles Ctrl+V in two stages. Draw reads the clipboard and
 * prepares the replacement, then the ImGui callback, running inside the same InputTextWithHint
 * call, swaps it into the text being edited. The swap happens there because ImGui keeps its own
 * copy of the text while a field is active. Field contents and pasted text pass through
 * FriendCodeDisplayText before they are logged.
 */
#include "menus/friend_code_field.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "online/service_texts.h"
#include "rex/ui/imgui_keys.h"

namespace tbx {

namespace {

constexpr std::size_t kMaxPastedCharacters = 32;

void Write(const FriendLog& log, const std::string& line) {
  if (log) log(line);
}

// Printable ASCII without blanks, upper-cased, at most 32 characters.
std::string PrintableUpper(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // std::toupper is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) continue;
    out.push_back(static_cast<char>(std::toupper(byte)));
    if (out.size() == kMaxPastedCharacters) break;
  }
  return out;
}

}  // namespace

std::string FriendCodeDisplayText(std::string_view text) {
  return online::NormalizeFriendCode(text).empty() ? std::string("<not a friend code>") : std::string(text);
}

bool CopyFriendCode(const std::string& code, const std::function<bool(const std::string&, const FriendLog&)>& copy,
                    const FriendLog& log) {
  Write(log, "online friend copy clicked code=" + code);
  const bool copied = copy ? copy(code, log) : false;
  Write(log, std::string(copied ? "online friend copy success code=" : "online friend copy failed code=") + code);
  return copied;
}

// Runs on every frame the field is active, and does nothing unless Draw has left a paste waiting.
int FriendCodeField::Callback(ImGuiInputTextCallbackData* data) {
  auto* field = static_cast<FriendCodeField*>(data->UserData);
  if (data->EventFlag != ImGuiInputTextFlags_CallbackAlways || !field->replace_pending_) return 0;
  field->replace_pending_ = false;
  field->value_report_pending_ = true;
  // Clears the whole text, including anything ImGui itself may have pasted, so the replacement
  // never mixes with what was typed.
  data->DeleteChars(0, data->BufTextLen);
  // A replacement longer than the buffer would be refused whole.
  const std::size_t room = data->BufSize > 0 ? static_cast<std::size_t>(data->BufSize - 1) : 0;
  // One byte is kept for the terminator: a 10-byte buffer takes 9 characters, just enough for
  // "XXXX-XXXX".
  const std::string text = field->replacement_.substr(0, room);
  data->InsertChars(0, text.c_str(), text.c_str() + text.size());
  data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
  return 0;
}

void FriendCodeField::Draw(char* buffer, std::size_t size, const FriendLog& log) {
  namespace key = rex::ui::key;
  const bool left_ctrl = rex::ui::IsKeyDown(key::LeftCtrl);
  const bool right_ctrl = rex::ui::IsKeyDown(key::RightCtrl);
  const bool ctrl = ImGui::GetIO().KeyCtrl || left_ctrl || right_ctrl;
  // active_ still holds the previous frame's state, since the field is drawn further down. The
  // false turns key repeat off, so holding V pastes once.
  if (active_ && ctrl && rex::ui::IsKeyPressed(key::V, false)) {
    Write(log, std::string("online friend ctrl-v detected left_ctrl=") + (left_ctrl ? "1" : "0") +
                   " right_ctrl=" + (right_ctrl ? "1" : "0"));
    const ClipboardText clip = clipboard_reader_ ? clipboard_reader_(log) : ClipboardText{};
    if (clip.status == ClipboardStatus::kFailed) {
      // On a failed read, the clip's text carries the step that failed, not clipboard content.
      Write(log, "online friend paste failed step=" + clip.text);
    } else if (clip.status != ClipboardStatus::kRead) {
      Write(log, "online friend paste empty");
    } else {
      replacement_ = online::NormalizeFriendCode(clip.text);
      // Text that is no friend code still goes in, cleaned up, so the player can correct it: "ab
      // c" becomes "ABC".
      if (replacement_.empty()) replacement_ = PrintableUpper(clip.text);
      Write(log, "online friend paste normalized=" + FriendCodeDisplayText(replacement_));
      // A clipboard with nothing printable leaves the typed text alone.
      replace_pending_ = !replacement_.empty();
    }
  }

  ImGui::SetNextItemWidth(0.6f * ImGui::GetContentRegionAvail().x);
  const bool edited = ImGui::InputTextWithHint("##add_code", "XXXX-XXXX", buffer, size,
                                               ImGuiInputTextFlags_CharsUppercase | ImGuiInputTextFlags_CallbackAlways,
                                               &FriendCodeField::Callback, this);
  const bool active = ImGui::IsItemActive();

  if (active != active_) Write(log, active ? "online friend field focused" : "online friend field unfocused");
  // Checked before `edited`, so a paste logs one value line and not a change line as well.
  if (value_report_pending_) {
    value_report_pending_ = false;
    Write(log, "online friend field value=" + FriendCodeDisplayText(buffer));
  } else if (edited) {
    Write(log, "online friend input changed value=" + FriendCodeDisplayText(buffer));
  }
  // A paste goes in only while the field keeps the focus.
  if (!active) replace_pending_ = false;
  active_ = active;
}

}  // namespace tbx

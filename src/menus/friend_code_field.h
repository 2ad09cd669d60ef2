#pragma once

// The "Add a friend" text field: typed letters are upper-cased, and Ctrl+V
// reads the clipboard itself so that a code pasted with blanks, line breaks or
// in lower case lands in the field as "XXXX-XXXX". Every step goes to a log
// function, but clipboard text that is no friend code is never logged.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "online/clipboard_text.h"

struct ImGuiInputTextCallbackData;

namespace tbx {

using FriendLog = std::function<void(const std::string&)>;

class FriendCodeField {
 public:
  using ClipboardReader = std::function<ClipboardText(const ClipboardLog&)>;

  explicit FriendCodeField(ClipboardReader reader = {}) : clipboard_reader_(std::move(reader)) {}

  // Draws the field over the caller's null-terminated buffer in the current
  // layout; an empty log drops the lines.
  void Draw(char* buffer, std::size_t size, const FriendLog& log);

 private:
  static int Callback(ImGuiInputTextCallbackData* data);

  ClipboardReader clipboard_reader_;
  bool active_ = false;                // active in the previous frame
  bool replace_pending_ = false;       // a paste waits to go into the buffer
  bool value_report_pending_ = false;  // the buffer was just replaced
  std::string replacement_;
};

// The text when it normalizes to a friend code, else "<not a friend code>":
// what of a typed or pasted text may appear in a log line.
std::string FriendCodeDisplayText(std::string_view text);

// Copies the own code with `copy` (none counts as a failure), logging the
// click and the outcome.
bool CopyFriendCode(const std::string& code, const std::function<bool(const std::string&, const FriendLog&)>& copy,
                    const FriendLog& log);

}  // namespace tbx

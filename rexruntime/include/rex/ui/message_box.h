#pragma once
// A simple message to the player: always logged; shown in an SDL message box only when a
// display exists and REX_NO_MESSAGE_BOX is not set.

#include <string_view>

namespace rex {

enum class SimpleMessageBoxType : int { kHelp = 0, kWarning = 1, kError = 2 };

// True when a box was shown (the call blocks until the player dismisses it).
bool ShowSimpleMessageBox(SimpleMessageBoxType type, std::string_view message);
inline bool ShowSimpleMessageBox(int type, std::string_view message) {
  return ShowSimpleMessageBox(static_cast<SimpleMessageBoxType>(type), message);
}

}  // namespace rex

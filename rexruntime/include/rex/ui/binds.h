#pragma once
// Key bindings: a named action on a key of the game window, run on the UI thread by
// ProcessKeyEvent (the application's input listener passes key-down events to it).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rex/ui/window.h"

namespace rex::ui {

struct BindInfo {
  std::string name;
  std::string key;  // the key text as registered ("F2", "Backtick", ...)
  int virtual_key;  // its virtual-key code, 0 when the text names no key
  std::string label;
};

// Key texts: "F1".."F24", "A".."Z", "0".."9", "Backtick" (also "`" and "Grave"), "Escape",
// "Tab", "Enter", "Space", "Backspace", "Insert", "Delete", "Home", "End", "PageUp",
// "PageDown", "Up", "Down", "Left", "Right", "Minus", "Equals", "Pause", "NumpadN".
// Registering a name again replaces its binding. A key text that names no key is kept (it
// shows in BindList) but never fires; false is returned then.
bool RegisterBind(std::string_view name, std::string_view key, std::string_view label, std::function<void()> action);
// Removes a binding; unknown names are ignored.
void UnregisterBind(std::string_view name);
// Runs the actions bound to the event's key, in registration order, on a first press (not on
// auto-repeat); marks the event handled when one ran. Returns whether one ran.
bool ProcessKeyEvent(KeyEvent& e);
std::vector<BindInfo> BindList();
// The virtual-key code of a key text, 0 when unknown.
int VirtualKeyFromName(std::string_view key);

}  // namespace rex::ui

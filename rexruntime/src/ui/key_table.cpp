/*
 * Links three numberings of the same key, SDL keycodes, virtual keys and named keys, through one
 * table of rows. SDL keycodes are turned into virtual keys by one lookup, and the input code turns
 * virtual keys into named keys by the other. Both scan from the top and return the first match, so
 * the order of rows is part of the behaviour. A result of 0 means that no row matches.
 */
#include <SDL2/SDL.h>

#include "rex/ui/imgui_keys.h"
#include "ui/ui_internal.h"

namespace rex::ui::internal {
namespace {

std::vector<KeyRow> BuildTable() {
  // Columns are SDL keycode, virtual key, named key and display name. Left and right Ctrl, Shift
  // and Alt share a virtual key, as do the two Enter keys. The first row of each pair wins the
  // lookup by virtual key: 0x11 gives LeftCtrl and 0x0D gives Enter. The later row has no display
  // name, so code that reads names must accept null. Moving a right-hand row above its partner
  // would change those results.
  std::vector<KeyRow> t = {
      {SDLK_TAB, 0x09, key::Tab, "Tab"},
      {SDLK_LEFT, 0x25, key::LeftArrow, "Left"},
      {SDLK_RIGHT, 0x27, key::RightArrow, "Right"},
      {SDLK_UP, 0x26, key::UpArrow, "Up"},
      {SDLK_DOWN, 0x28, key::DownArrow, "Down"},
      {SDLK_PAGEUP, 0x21, key::PageUp, "PageUp"},
      {SDLK_PAGEDOWN, 0x22, key::PageDown, "PageDown"},
      {SDLK_HOME, 0x24, key::Home, "Home"},
      {SDLK_END, 0x23, key::End, "End"},
      {SDLK_INSERT, 0x2D, key::Insert, "Insert"},
      {SDLK_DELETE, 0x2E, key::Delete, "Delete"},
      {SDLK_BACKSPACE, 0x08, key::Backspace, "Backspace"},
      {SDLK_SPACE, 0x20, key::Space, "Space"},
      {SDLK_RETURN, 0x0D, key::Enter, "Enter"},
      {SDLK_ESCAPE, 0x1B, key::Escape, "Escape"},
      {SDLK_LCTRL, 0x11, key::LeftCtrl, "Ctrl"},
      {SDLK_LSHIFT, 0x10, key::LeftShift, "Shift"},
      {SDLK_LALT, 0x12, key::LeftAlt, "Alt"},
      {SDLK_LGUI, 0x5B, key::LeftSuper, "LeftSuper"},
      {SDLK_RCTRL, 0x11, key::RightCtrl, nullptr},
      {SDLK_RSHIFT, 0x10, key::RightShift, nullptr},
      {SDLK_RALT, 0x12, key::RightAlt, nullptr},
      {SDLK_RGUI, 0x5C, key::RightSuper, "RightSuper"},
      {SDLK_APPLICATION, 0x5D, key::Menu, "Menu"},
      {SDLK_QUOTE, 0xDE, key::Apostrophe, "Apostrophe"},
      {SDLK_COMMA, 0xBC, key::Comma, "Comma"},
      {SDLK_MINUS, 0xBD, key::Minus, "Minus"},
      {SDLK_PERIOD, 0xBE, key::Period, "Period"},
      {SDLK_SLASH, 0xBF, key::Slash, "Slash"},
      {SDLK_SEMICOLON, 0xBA, key::Semicolon, "Semicolon"},
      {SDLK_EQUALS, 0xBB, key::Equal, "Equals"},
      {SDLK_LEFTBRACKET, 0xDB, key::LeftBracket, "LeftBracket"},
      {SDLK_BACKSLASH, 0xDC, key::Backslash, "Backslash"},
      {SDLK_RIGHTBRACKET, 0xDD, key::RightBracket, "RightBracket"},
      {SDLK_BACKQUOTE, 0xC0, key::GraveAccent, "Backtick"},
      {SDLK_CAPSLOCK, 0x14, key::CapsLock, "CapsLock"},
      {SDLK_SCROLLLOCK, 0x91, key::ScrollLock, "ScrollLock"},
      {SDLK_NUMLOCKCLEAR, 0x90, key::NumLock, "NumLock"},
      {SDLK_PRINTSCREEN, 0x2C, key::PrintScreen, "PrintScreen"},
      {SDLK_PAUSE, 0x13, key::Pause, "Pause"},
      {SDLK_KP_PERIOD, 0x6E, key::KeypadDecimal, "NumpadDecimal"},
      {SDLK_KP_DIVIDE, 0x6F, key::KeypadDivide, "NumpadDivide"},
      {SDLK_KP_MULTIPLY, 0x6A, key::KeypadMultiply, "NumpadMultiply"},
      {SDLK_KP_MINUS, 0x6D, key::KeypadSubtract, "NumpadSubtract"},
      {SDLK_KP_PLUS, 0x6B, key::KeypadAdd, "NumpadAdd"},
      {SDLK_KP_ENTER, 0x0D, key::KeypadEnter, nullptr},
      {SDLK_AC_BACK, 0xA6, key::AppBack, "AppBack"},
      {SDLK_AC_FORWARD, 0xA7, key::AppForward, "AppForward"},
      {SDL_SCANCODE_TO_KEYCODE(SDL_SCANCODE_NONUSBACKSLASH), 0xE2, key::Oem102, "Oem102"},
  };
  static const char* kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  static const char* kNumpad[] = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                  "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};
  for (int i = 0; i < 10; ++i) {
    // SDL's keycode for a digit is its character, so i = 3 gives '3', 0x33 and Key0 + 3. The named
    // keys for digits, letters and function keys must each be numbered consecutively for this
    // arithmetic to hold.
    t.push_back({'0' + i, 0x30 + i, key::Key0 + i, kDigits[i]});
    // SDL places keypad 0 after keypad 9, so zero needs its own case; i = 4 gives SDLK_KP_1 + 3,
    // which is keypad 4.
    int kp = i == 0 ? SDLK_KP_0 : SDLK_KP_1 + (i - 1);
    t.push_back({kp, 0x60 + i, key::Keypad0 + i, kNumpad[i]});
  }
  static const char* kLetters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                   "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
  // SDL reports letters by their lower-case character, while the virtual key uses the upper-case
  // code: i = 2 gives 'c' and 0x43.
  for (int i = 0; i < 26; ++i) t.push_back({'a' + i, 0x41 + i, key::A + i, kLetters[i]});
  static const char* kF[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
                             "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
  for (int i = 0; i < 24; ++i) {
    // SDL numbers F1 to F12 and F13 to F24 in two separate runs. For i = 11 the first run gives
    // F12 with 0x7B; for i = 12 the second starts at F13 with 0x7C.
    int sc = i < 12 ? SDL_SCANCODE_F1 + i : SDL_SCANCODE_F13 + (i - 12);
    t.push_back({SDL_SCANCODE_TO_KEYCODE(sc), 0x70 + i, key::F1 + i, kF[i]});
  }
  return t;
}

}  // namespace

const std::vector<KeyRow>& KeyTable() {
  // Built on the first call and then kept until the program ends, so the reference stays valid and
  // initialization is thread-safe.
  static const std::vector<KeyRow> table = BuildTable();
  return table;
}

int VirtualKeyFromSdlKeycode(int sdl_keycode) {
  for (const auto& row : KeyTable()) {
    if (row.sdl_keycode == sdl_keycode) return row.virtual_key;
  }
  return 0;
}

}  // namespace rex::ui::internal

namespace rex::ui {

int NamedKeyFromVirtualKey(int virtual_key) {
  for (const auto& row : internal::KeyTable()) {
    if (row.virtual_key == virtual_key) return row.named_key;
  }
  return 0;
}

}  // namespace rex::ui

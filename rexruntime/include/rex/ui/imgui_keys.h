#pragma once
// The named-key layer over Dear ImGui 1.86. Key numbers are those of newer ImGui releases
// (512-666); 1.86 knows only io.KeysDown and io.NavInputs. Every named key lives in
// io.KeysDown[key - 512] (io.KeyMap points there), so 1.86's own widgets and keyboard
// navigation see the keyboard keys; gamepad keys also feed io.NavInputs, mouse keys read
// io.MouseDown. Events are queued and applied by BeginKeyFrame before each NewFrame (the
// ImGui drawer calls it), one change per key and frame, so a press and release within one
// frame show as two frames.

#include <imgui.h>

namespace rex::ui {
namespace key {
enum : int {
  Tab = 512,
  LeftArrow,
  RightArrow,
  UpArrow,
  DownArrow,
  PageUp,
  PageDown,
  Home,
  End,
  Insert,
  Delete,
  Backspace,
  Space,
  Enter,
  Escape,
  LeftCtrl,
  LeftShift,
  LeftAlt,
  LeftSuper,
  RightCtrl,
  RightShift,
  RightAlt,
  RightSuper,
  Menu,
  Key0,
  Key1,
  Key2,
  Key3,
  Key4,
  Key5,
  Key6,
  Key7,
  Key8,
  Key9,
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
  F21,
  F22,
  F23,
  F24,
  Apostrophe,
  Comma,
  Minus,
  Period,
  Slash,
  Semicolon,
  Equal,
  LeftBracket,
  Backslash,
  RightBracket,
  GraveAccent,
  CapsLock,
  ScrollLock,
  NumLock,
  PrintScreen,
  Pause,
  Keypad0,
  Keypad1,
  Keypad2,
  Keypad3,
  Keypad4,
  Keypad5,
  Keypad6,
  Keypad7,
  Keypad8,
  Keypad9,
  KeypadDecimal,
  KeypadDivide,
  KeypadMultiply,
  KeypadSubtract,
  KeypadAdd,
  KeypadEnter,
  KeypadEqual,
  AppBack,
  AppForward,
  Oem102,
  GamepadStart,
  GamepadBack,
  GamepadFaceLeft,
  GamepadFaceRight,
  GamepadFaceUp,
  GamepadFaceDown,
  GamepadDpadLeft,
  GamepadDpadRight,
  GamepadDpadUp,
  GamepadDpadDown,
  GamepadL1,
  GamepadR1,
  GamepadL2,
  GamepadR2,
  GamepadL3,
  GamepadR3,
  GamepadLStickLeft,
  GamepadLStickRight,
  GamepadLStickUp,
  GamepadLStickDown,
  GamepadRStickLeft,
  GamepadRStickRight,
  GamepadRStickUp,
  GamepadRStickDown,
  MouseLeft,
  MouseRight,
  MouseMiddle,
  MouseX1,
  MouseX2,
  MouseWheelX,
  MouseWheelY,
  ModCtrl,
  ModShift,
  ModAlt,
  ModSuper,
  NamedKeyEnd,
  NamedKeyBegin = Tab,
  NamedKeyCount = NamedKeyEnd - NamedKeyBegin,
};
static_assert(Escape == 526 && F11 == 582 && GamepadStart == 632 && GamepadFaceRight == 635);
static_assert(GamepadDpadUp == 640 && GamepadLStickUp == 650 && MouseLeft == 656);
static_assert(MouseWheelY == 662 && ModSuper == 666 && NamedKeyCount == 155);
}  // namespace key

inline bool IsNamedKey(int k) { return k >= key::NamedKeyBegin && k < key::NamedKeyEnd; }
inline bool IsGamepadKey(int k) { return k >= key::GamepadStart && k <= key::GamepadRStickDown; }
inline bool IsMouseKey(int k) { return k >= key::MouseLeft && k <= key::MouseWheelY; }

// Queue a key change for the io's context (UI thread). Unknown keys are ignored.
void AddKeyEvent(ImGuiIO& io, int key, bool down);
void AddKeyAnalogEvent(ImGuiIO& io, int key, bool down, float value);
// Applies queued events to io (KeysDown, analog values, NavInputs, modifier flags). Before
// ImGui::NewFrame, once per frame.
void BeginKeyFrame(ImGuiIO& io);
// Releases every named key at once (queue dropped) / every mouse button.
void ClearInputKeys(ImGuiIO& io);
void ClearInputMouse(ImGuiIO& io);
// Forget the layer's state of io (its context is going away).
void ForgetKeyState(ImGuiIO& io);

// Queries for the current ImGui context, valid between NewFrame and Render.
bool IsKeyDown(int key);
bool IsKeyPressed(int key, bool repeat = true);
bool IsKeyReleased(int key);
// 0..1 for analog keys (sticks, triggers); 1 or 0 for digital ones.
float GetKeyAnalogValue(int key);

// For the rest of this frame a keyboard key pressed in it no longer reads as pressed
// (it stays down): a widget that took the key keeps later readers of the frame from
// acting on it too. The key layer's stand-in for locking a key's owner for one frame.
void LockKeyThisFrame(int key);

// The named key of a Windows virtual-key code (as key events carry), 0 when none.
int NamedKeyFromVirtualKey(int virtual_key);

}  // namespace rex::ui

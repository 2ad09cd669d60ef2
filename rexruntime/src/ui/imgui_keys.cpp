/*
 * Feeds key, modifier and gamepad state into ImGui's KeysDown and NavInputs arrays, and answers
 * key queries by named key. Events go through AddKeyAnalogEvent, which applies them at once or
 * queues them when a key would change twice before a frame. BeginKeyFrame then has to run once
 * before each NewFrame: it releases queued events and derives the modifier flags and navigation
 * inputs. The state is kept per ImGuiIO address without a lock, so calls must come from one
 * thread, and ForgetKeyState must precede the end of a context.
 */
#include "rex/ui/imgui_keys.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <deque>
#include <unordered_map>

namespace rex::ui {
namespace {

// Sizes the arrays below and bounds the indices into io.KeysDown, so it must not exceed that
// array's length.
constexpr int kCount = key::NamedKeyCount;

struct KeyEventRecord {
  int index;
  bool down;
  float value;
};

// changed marks keys whose up or down state flipped since the last BeginKeyFrame; queue holds the
// events that must wait, in order of arrival.
struct KeyLayerState {
  std::array<float, kCount> analog{};
  std::array<bool, kCount> changed{};
  std::deque<KeyEventRecord> queue;
};

std::unordered_map<ImGuiIO*, KeyLayerState>& States() {
  static std::unordered_map<ImGuiIO*, KeyLayerState> states;
  return states;
}

// KeyMap tells ImGui which KeysDown slot stands for each key it handles itself. Slots count from
// zero, hence the subtraction of NamedKeyBegin throughout.
void MapKeys(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = key::Tab - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_LeftArrow] = key::LeftArrow - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_RightArrow] = key::RightArrow - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_UpArrow] = key::UpArrow - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_DownArrow] = key::DownArrow - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_PageUp] = key::PageUp - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_PageDown] = key::PageDown - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_Home] = key::Home - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_End] = key::End - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_Insert] = key::Insert - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_Delete] = key::Delete - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_Backspace] = key::Backspace - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_Space] = key::Space - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_Enter] = key::Enter - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_Escape] = key::Escape - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_KeyPadEnter] = key::KeypadEnter - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_A] = key::A - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_C] = key::C - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_V] = key::V - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_X] = key::X - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_Y] = key::Y - key::NamedKeyBegin;
  io.KeyMap[ImGuiKey_Z] = key::Z - key::NamedKeyBegin;
}

void Apply(ImGuiIO& io, KeyLayerState& st, const KeyEventRecord& e) {
  // Only a flip counts as a change, so a trigger moving from 0.4 to 0.7 while down does not hold
  // back later events.
  if (io.KeysDown[e.index] != e.down) st.changed[e.index] = true;
  io.KeysDown[e.index] = e.down;
  st.analog[e.index] = e.value;
}

bool Down(const ImGuiIO& io, int k) { return io.KeysDown[k - key::NamedKeyBegin]; }

}  // namespace

void AddKeyAnalogEvent(ImGuiIO& io, int k, bool down, float value) {
  // Mouse buttons are not kept in this layer; the queries below ask ImGui for them.
  if (!IsNamedKey(k) || IsMouseKey(k)) return;
  KeyLayerState& st = States()[&io];
  KeyEventRecord e{k - key::NamedKeyBegin, down, std::clamp(value, 0.0f, 1.0f)};
  bool queued =
      std::any_of(st.queue.begin(), st.queue.end(), [&](const KeyEventRecord& q) { return q.index == e.index; });
  // An event also waits behind earlier queued ones for its key, or it would overtake them. If a
  // key is pressed and released before a frame, the press applies now and the release is queued,
  // so the frame sees the key down.
  if (queued || (st.changed[e.index] && io.KeysDown[e.index] != down)) {
    st.queue.push_back(e);
    return;
  }
  Apply(io, st, e);
}

void AddKeyEvent(ImGuiIO& io, int k, bool down) { AddKeyAnalogEvent(io, k, down, down ? 1.0f : 0.0f); }

void BeginKeyFrame(ImGuiIO& io) {
  MapKeys(io);
  KeyLayerState& st = States()[&io];
  // A key that changed since the last NewFrame keeps its queued events for a later frame, so
  // the coming NewFrame sees every state once.
  std::array<bool, kCount> blocked = st.changed;
  std::deque<KeyEventRecord> rest;
  // Lets through at most one flip per key and frame. With a release and a new press queued, the
  // release applies now and blocks the key, and the press stays for the next call. Events that
  // repeat the present state do not block.
  for (const KeyEventRecord& e : st.queue) {
    if (blocked[e.index]) {
      rest.push_back(e);
      continue;
    }
    bool before = io.KeysDown[e.index];
    Apply(io, st, e);
    if (before != e.down) blocked[e.index] = true;
  }
  st.queue.swap(rest);
  st.changed.fill(false);

  // Either the physical keys or the Mod key reported with events can set a modifier, so letting go
  // of one Ctrl keeps KeyCtrl on while the other is held.
  io.KeyCtrl = Down(io, key::LeftCtrl) || Down(io, key::RightCtrl) || Down(io, key::ModCtrl);
  io.KeyShift = Down(io, key::LeftShift) || Down(io, key::RightShift) || Down(io, key::ModShift);
  io.KeyAlt = Down(io, key::LeftAlt) || Down(io, key::RightAlt) || Down(io, key::ModAlt);
  io.KeySuper = Down(io, key::LeftSuper) || Down(io, key::RightSuper) || Down(io, key::ModSuper);

  auto nav = [&](int nav_input, int k) {
    int i = k - key::NamedKeyBegin;
    // A button held with value 0 still yields 0.001, so navigation notices it. Stick directions
    // pass their analog value even when not flagged down; the comparison relies on them following
    // the other gamepad keys in the numbering.
    float v = io.KeysDown[i] ? std::max(st.analog[i], 1e-3f) : 0.0f;
    if (IsGamepadKey(k) && k >= key::GamepadLStickLeft) v = st.analog[i];
    // The larger value wins, so input already written to the slot is not lost.
    io.NavInputs[nav_input] = std::max(io.NavInputs[nav_input], v);
  };
  nav(ImGuiNavInput_Activate, key::GamepadFaceDown);
  nav(ImGuiNavInput_Cancel, key::GamepadFaceRight);
  nav(ImGuiNavInput_Input, key::GamepadFaceUp);
  nav(ImGuiNavInput_Menu, key::GamepadFaceLeft);
  nav(ImGuiNavInput_DpadLeft, key::GamepadDpadLeft);
  nav(ImGuiNavInput_DpadRight, key::GamepadDpadRight);
  nav(ImGuiNavInput_DpadUp, key::GamepadDpadUp);
  nav(ImGuiNavInput_DpadDown, key::GamepadDpadDown);
  nav(ImGuiNavInput_LStickLeft, key::GamepadLStickLeft);
  nav(ImGuiNavInput_LStickRight, key::GamepadLStickRight);
  nav(ImGuiNavInput_LStickUp, key::GamepadLStickUp);
  nav(ImGuiNavInput_LStickDown, key::GamepadLStickDown);
  nav(ImGuiNavInput_FocusPrev, key::GamepadL1);
  nav(ImGuiNavInput_FocusNext, key::GamepadR1);
  nav(ImGuiNavInput_TweakSlow, key::GamepadL1);
  nav(ImGuiNavInput_TweakFast, key::GamepadR1);
}

void ClearInputKeys(ImGuiIO& io) {
  KeyLayerState& st = States()[&io];
  // Queued events go too, or an old press would reappear in a later frame.
  st.queue.clear();
  st.analog.fill(0.0f);
  for (int i = 0; i < kCount; ++i) io.KeysDown[i] = false;
  io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
  for (float& n : io.NavInputs) n = 0.0f;
  io.ClearInputCharacters();
}

void ClearInputMouse(ImGuiIO& io) {
  for (bool& b : io.MouseDown) b = false;
  io.MouseWheel = 0.0f;
  io.MouseWheelH = 0.0f;
}

void ForgetKeyState(ImGuiIO& io) { States().erase(&io); }

bool IsKeyDown(int k) {
  if (!ImGui::GetCurrentContext() || !IsNamedKey(k)) return false;
  // Mouse buttons up to MouseX2 match ImGui's button numbers counted from MouseLeft; mouse keys
  // beyond that report false.
  if (IsMouseKey(k)) return k <= key::MouseX2 && ImGui::IsMouseDown(k - key::MouseLeft);
  return ImGui::IsKeyDown(k - key::NamedKeyBegin);
}

bool IsKeyPressed(int k, bool repeat) {
  if (!ImGui::GetCurrentContext() || !IsNamedKey(k)) return false;
  if (IsMouseKey(k)) return k <= key::MouseX2 && ImGui::IsMouseClicked(k - key::MouseLeft, repeat);
  return ImGui::IsKeyPressed(k - key::NamedKeyBegin, repeat);
}

bool IsKeyReleased(int k) {
  if (!ImGui::GetCurrentContext() || !IsNamedKey(k)) return false;
  if (IsMouseKey(k)) return k <= key::MouseX2 && ImGui::IsMouseReleased(k - key::MouseLeft);
  return ImGui::IsKeyReleased(k - key::NamedKeyBegin);
}

void LockKeyThisFrame(int k) {
  if (!ImGui::GetCurrentContext() || !IsNamedKey(k) || IsMouseKey(k)) return;
  // 1.86 reads a press as a held time of exactly 0; the next frame adds on to this.
  float& held = ImGui::GetIO().KeysDownDuration[k - key::NamedKeyBegin];
  // The smallest positive float ends the "just pressed" state while the key still counts as held,
  // and it is too small to affect repeat timing.
  if (held == 0.0f) held = FLT_MIN;
}

float GetKeyAnalogValue(int k) {
  if (!ImGui::GetCurrentContext() || !IsNamedKey(k)) return 0.0f;
  if (IsMouseKey(k)) return IsKeyDown(k) ? 1.0f : 0.0f;
  ImGuiIO& io = ImGui::GetIO();
  // Uses find rather than the index operator, so a mere query does not create an entry.
  auto it = States().find(&io);
  int i = k - key::NamedKeyBegin;
  if (it == States().end()) return io.KeysDown[i] ? 1.0f : 0.0f;
  return it->second.analog[i];
}

}  // namespace rex::ui

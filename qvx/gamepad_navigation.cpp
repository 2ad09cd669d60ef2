/*
 * Merges the state of the open SDL controllers into one set of buttons and one left stick, and
 * hands that to ImGui each frame. The first Feed that can start the SDL subsystem also subscribes
 * to device events and opens the pads already present. The subscription callback just queues
 * events in pending_; the next Feed opens or closes pads from that queue before it reads them.
 * ReleaseAll and Close both go through Stop, after which a later Feed starts everything again.
 */
#include "qvx/gamepad_navigation.h"

#include <algorithm>

#include "rex/ui/imgui_keys.h"
#include "rex/ui/windowed_app_context.h"

namespace tbx {

namespace key = rex::ui::key;

namespace {

struct ButtonKey {
  SDL_GameControllerButton button;
  int key;
};

constexpr ButtonKey kButtons[] = {
    {SDL_CONTROLLER_BUTTON_START, key::GamepadStart},        {SDL_CONTROLLER_BUTTON_BACK, key::GamepadBack},
    {SDL_CONTROLLER_BUTTON_A, key::GamepadFaceDown},         {SDL_CONTROLLER_BUTTON_B, key::GamepadFaceRight},
    {SDL_CONTROLLER_BUTTON_X, key::GamepadFaceLeft},         {SDL_CONTROLLER_BUTTON_Y, key::GamepadFaceUp},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, key::GamepadDpadLeft}, {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, key::GamepadDpadRight},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, key::GamepadDpadUp},     {SDL_CONTROLLER_BUTTON_DPAD_DOWN, key::GamepadDpadDown},
};

// Left, right, up, down: stick, v and kDpad in Feed use the same order, because one index runs
// through them together.
constexpr int kStickKeys[4] = {key::GamepadLStickLeft, key::GamepadLStickRight, key::GamepadLStickUp,
                               key::GamepadLStickDown};

// The instance id stays with a pad while it is connected, whereas device indices shift as others
// come and go, so pads are matched by this id.
SDL_JoystickID PadId(SDL_GameController* pad) { return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad)); }

// Maps the travel past the dead zone to 0..1: 7849 gives 0, 20308 gives 0.5 and 32767 gives 1. A
// negated -32768 would land just above 1, hence the clamp.
float StickValue(int raw_in_direction) {
  const float v = static_cast<float>(raw_in_direction - GamepadNavigation::kDeadZone) / GamepadNavigation::kLiveRange;
  return std::clamp(v, 0.0f, 1.0f);
}

}  // namespace

bool GamepadNavigation::HasPad(SDL_JoystickID id) const {
  return std::any_of(pads_.begin(), pads_.end(), [id](SDL_GameController* p) { return PadId(p) == id; });
}

void GamepadNavigation::OpenDevice(int device_index) {
  if (!SDL_IsGameController(device_index)) return;
  const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(device_index);
  // A negative id means the index no longer names a device. HasPad drops a device reported twice,
  // which would otherwise be opened and listed twice.
  if (id < 0 || HasPad(id)) return;
  if (SDL_GameController* pad = SDL_GameControllerOpen(device_index)) pads_.push_back(pad);
}

void GamepadNavigation::Feed(ImGuiIO& io, bool active) {
  if (!started_) {
    // A failed start leaves started_ false, so the next frame tries again and this one feeds
    // nothing.
    started_ = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    if (!started_) return;
    // Added and removed devices arrive through the loop; keep them for the next Feed.
    subscription_ = rex::ui::SubscribeControllerEvents([this](const SDL_Event& e) {
      if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED) pending_.push_back(e);
    });
    // The scan comes after subscribing, so a pad plugged in meanwhile is not missed.
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) OpenDevice(i);
  }

  std::vector<SDL_Event> events;
  events.swap(pending_);
  for (const SDL_Event& e : events) {
    // For a removal, `which` is an instance id, so it can be compared with PadId.
    if (e.type == SDL_CONTROLLERDEVICEREMOVED) {
      auto it =
          std::find_if(pads_.begin(), pads_.end(), [&](SDL_GameController* p) { return PadId(p) == e.cdevice.which; });
      if (it != pads_.end()) {
        SDL_GameControllerClose(*it);
        pads_.erase(it);
      }
    } else {
      // An added device's `which` is its device index.
      OpenDevice(e.cdevice.which);
    }
  }

  io.BackendFlags |= ImGuiBackendFlags_HasGamepad;

  bool down[std::size(kButtons)] = {};
  float stick[4] = {};
  // While inactive the arrays stay zero, so the calls below report every key as released and
  // nothing stays held.
  if (active) {
    for (SDL_GameController* pad : pads_) {
      for (size_t b = 0; b < std::size(kButtons); ++b) {
        // A button counts as down when any pad holds it; the stick likewise takes the strongest
        // deflection per direction.
        if (!down[b]) down[b] = SDL_GameControllerGetButton(pad, kButtons[b].button) != 0;
      }
      const int x = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
      const int y = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY);
      const float v[4] = {StickValue(-x), StickValue(x), StickValue(-y), StickValue(y)};
      for (int d = 0; d < 4; ++d) stick[d] = std::max(stick[d], v[d]);
    }
  }
  for (size_t b = 0; b < std::size(kButtons); ++b) rex::ui::AddKeyEvent(io, kButtons[b].key, down[b]);
  for (int d = 0; d < 4; ++d) rex::ui::AddKeyAnalogEvent(io, kStickKeys[d], stick[d] > 0.1f, stick[d]);
  // ImGui 1.86 moves the navigation cursor with its D-pad inputs only; newer releases move it with
  // a left stick held past the threshold as well.
  constexpr int kDpad[4] = {ImGuiNavInput_DpadLeft, ImGuiNavInput_DpadRight, ImGuiNavInput_DpadUp,
                            ImGuiNavInput_DpadDown};
  for (int d = 0; d < 4; ++d) {
    // The maximum keeps a stronger value that is already in the slot.
    if (stick[d] > 0.1f) io.NavInputs[kDpad[d]] = std::max(io.NavInputs[kDpad[d]], stick[d]);
  }
}

// Pads are closed before their subsystem quits, and unsubscribing ends the callback that captured
// `this`. Calling it again does nothing more.
void GamepadNavigation::Stop() noexcept {
  for (SDL_GameController* pad : pads_) SDL_GameControllerClose(pad);
  pads_.clear();
  pending_.clear();
  if (subscription_) {
    rex::ui::UnsubscribeControllerEvents(subscription_);
    subscription_ = 0;
  }
  if (started_) {
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    started_ = false;
  }
}

void GamepadNavigation::ReleaseAll(ImGuiIO& io) {
  for (const ButtonKey& b : kButtons) rex::ui::AddKeyEvent(io, b.key, false);
  for (int k : kStickKeys) rex::ui::AddKeyAnalogEvent(io, k, false, 0.0f);
  Stop();
}

void GamepadNavigation::Close() noexcept {
  Stop();
  pads_.shrink_to_fit();
  pending_.shrink_to_fit();
}

std::string ListControllerNames() {
  if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return {};
  std::string names;
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    if (!SDL_IsGameController(i)) continue;
    const char* name = SDL_GameControllerNameForIndex(i);
    if (!name || !*name) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

}  // namespace tbx

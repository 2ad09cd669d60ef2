/*
 * Tracks SDL game controllers and serves their state in the console's big-endian layout.
 * Controller events open and close pads and refresh a cached state, which GetState reads without
 * touching SDL. mutex_ guards the pads and the active callback, a global mutex guards the activity
 * callback, and both callbacks are copied out and called unlocked. A user index is a position in
 * the pad list, so removing a pad moves the later ones down by one.
 */
#include "rex/input/input_system.h"

#include <SDL2/SDL.h>

#include <algorithm>

#include "rex/ui/windowed_app_context.h"

namespace rex::input {
namespace {

std::mutex g_activity_mutex;
InputActivityCallback g_activity;

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>(__builtin_bswap16(v)); }
// Swaps the bit pattern through uint16_t, so 1 becomes 256.
int16_t SwapS16(int16_t v) { return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(v))); }

// The triggers are single bytes and need no swap.
X_INPUT_GAMEPAD ToBigEndian(const X_INPUT_GAMEPAD& host) {
  X_INPUT_GAMEPAD be = host;
  be.buttons = Swap16(host.buttons);
  be.thumb_lx = SwapS16(host.thumb_lx);
  be.thumb_ly = SwapS16(host.thumb_ly);
  be.thumb_rx = SwapS16(host.thumb_rx);
  be.thumb_ry = SwapS16(host.thumb_ry);
  return be;
}

// SDL's vertical axes grow downwards, the console's upwards. -32768 has no positive int16
// counterpart, so it becomes 32767.
int16_t InvertAxis(int16_t v) { return v == -32768 ? int16_t{32767} : static_cast<int16_t>(-v); }

// Scales 0..32767 to 0..255, rounding to the nearest by adding half the divisor: 16384 gives
// (4177920 + 16383) / 32767 = 128. Negative values count as released.
uint8_t Trigger(int16_t v) { return v <= 0 ? uint8_t{0} : static_cast<uint8_t>((int32_t{v} * 255 + 16383) / 32767); }

// The pad as the console reads it, in host order.
X_INPUT_GAMEPAD ReadPad(SDL_GameController* gc) {
  struct Map {
    SDL_GameControllerButton button;
    uint16_t bit;
  };
  static const Map kMap[] = {
      {SDL_CONTROLLER_BUTTON_DPAD_UP, X_INPUT_GAMEPAD_DPAD_UP},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, X_INPUT_GAMEPAD_DPAD_DOWN},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, X_INPUT_GAMEPAD_DPAD_LEFT},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, X_INPUT_GAMEPAD_DPAD_RIGHT},
      {SDL_CONTROLLER_BUTTON_START, X_INPUT_GAMEPAD_START},
      {SDL_CONTROLLER_BUTTON_BACK, X_INPUT_GAMEPAD_BACK},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, X_INPUT_GAMEPAD_LEFT_THUMB},
      {SDL_CONTROLLER_BUTTON_RIGHTSTICK, X_INPUT_GAMEPAD_RIGHT_THUMB},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, X_INPUT_GAMEPAD_LEFT_SHOULDER},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, X_INPUT_GAMEPAD_RIGHT_SHOULDER},
      {SDL_CONTROLLER_BUTTON_GUIDE, X_INPUT_GAMEPAD_GUIDE},
      {SDL_CONTROLLER_BUTTON_A, X_INPUT_GAMEPAD_A},
      {SDL_CONTROLLER_BUTTON_B, X_INPUT_GAMEPAD_B},
      {SDL_CONTROLLER_BUTTON_X, X_INPUT_GAMEPAD_X},
      {SDL_CONTROLLER_BUTTON_Y, X_INPUT_GAMEPAD_Y},
  };
  X_INPUT_GAMEPAD pad{};
  for (const Map& m : kMap) {
    if (SDL_GameControllerGetButton(gc, m.button)) pad.buttons |= m.bit;
  }
  pad.left_trigger = Trigger(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
  pad.right_trigger = Trigger(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
  pad.thumb_lx = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTX);
  pad.thumb_ly = InvertAxis(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTY));
  pad.thumb_rx = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTX);
  pad.thumb_ry = InvertAxis(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTY));
  return pad;
}

}  // namespace

void SetInputActivityCallback(InputActivityCallback callback) {
  std::lock_guard<std::mutex> lock(g_activity_mutex);
  g_activity = std::move(callback);
}

// One open controller. It does not close its handle itself, so whatever removes a pad has to call
// SDL_GameControllerClose first.
struct InputSystem::Pad {
  SDL_GameController* controller = nullptr;
  int32_t instance_id = -1;
  std::string name;
  X_INPUT_GAMEPAD state{};  // host order
  uint32_t packet = 0;
};

InputSystem::InputSystem(bool tool_mode) : tool_mode_(tool_mode) {
  // In tool mode no pad is ever opened, so GetState reports every index as not connected.
  if (tool_mode_) return;
  // SDL's controller subsystem has to be running before this object is built; otherwise it stays
  // without pads for good.
  if (!(SDL_WasInit(SDL_INIT_GAMECONTROLLER) & SDL_INIT_GAMECONTROLLER)) return;
  subscription_ = ui::SubscribeControllerEvents([this](const SDL_Event& event) { OnControllerEvent(&event); });
  // Opens the pads that are already attached. SDL may announce the same ones by event as well, and
  // OpenPad drops the repeat.
  for (int i = 0; i < SDL_NumJoysticks(); ++i) OpenPad(i);
}

InputSystem::~InputSystem() {
  // Comes first, so that no later event is delivered to an object whose pads are gone.
  if (subscription_) ui::UnsubscribeControllerEvents(subscription_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& pad : pads_) SDL_GameControllerClose(pad->controller);
  pads_.clear();
}

void InputSystem::OpenPad(int joystick_index) {
  if (!SDL_IsGameController(joystick_index)) return;
  SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(joystick_index);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The instance id stays the same while a device is connected, unlike the joystick index, so it
    // is what identifies a pad already open.
    for (auto& pad : pads_) {
      if (pad->instance_id == id) return;
    }
  }
  SDL_GameController* gc = SDL_GameControllerOpen(joystick_index);
  if (!gc) return;
  auto pad = std::make_unique<Pad>();
  pad->controller = gc;
  pad->instance_id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gc));
  const char* name = SDL_GameControllerName(gc);
  // SDL may have no name for the device, and a std::string must not be built from null.
  pad->name = name ? name : "";
  pad->state = ReadPad(gc);
  std::lock_guard<std::mutex> lock(mutex_);
  pads_.push_back(std::move(pad));
}

void InputSystem::ClosePad(int32_t instance_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(pads_.begin(), pads_.end(), [&](const auto& p) { return p->instance_id == instance_id; });
  if (it == pads_.end()) return;
  SDL_GameControllerClose((*it)->controller);
  pads_.erase(it);
}

void InputSystem::OnControllerEvent(const void* raw) {
  const SDL_Event& event = *static_cast<const SDL_Event*>(raw);
  switch (event.type) {
    case SDL_CONTROLLERDEVICEADDED:
      // For an added device, which is a joystick index; in the other events handled here it is an
      // instance id.
      OpenPad(event.cdevice.which);
      return;
    case SDL_CONTROLLERDEVICEREMOVED:
      ClosePad(event.cdevice.which);
      return;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
    case SDL_CONTROLLERAXISMOTION: {
      int32_t which = event.type == SDL_CONTROLLERAXISMOTION ? event.caxis.which : event.cbutton.which;
      X_INPUT_GAMEPAD be{};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(pads_.begin(), pads_.end(), [&](const auto& p) { return p->instance_id == which; });
        // Events from a controller that was not opened here are ignored.
        if (it == pads_.end()) return;
        (*it)->state = ReadPad((*it)->controller);
        // Counts button and axis events, even where the state read comes out the same as before.
        ++(*it)->packet;
        be = ToBigEndian((*it)->state);
      }
      InputActivityCallback callback;
      {
        std::lock_guard<std::mutex> lock(g_activity_mutex);
        callback = g_activity;
      }
      // Sent whether or not IsActive() holds; only GetState takes that into account.
      if (callback) callback(static_cast<DeviceId>(which), be);
      return;
    }
    default:
      return;
  }
}

void InputSystem::SetActiveCallback(std::function<bool()> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_callback_ = std::move(callback);
}

void InputSystem::ClearActiveCallback() { SetActiveCallback(nullptr); }

// Counts as active when no callback is set. The callback runs with the mutex released, so it may
// call into this object.
bool InputSystem::IsActive() const {
  std::function<bool()> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = active_callback_;
  }
  return !callback || callback();
}

uint32_t InputSystem::GetState(uint32_t user_index, X_INPUT_STATE* state) {
  X_INPUT_GAMEPAD pad{};
  uint32_t packet = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (user_index >= pads_.size()) return X_ERROR_DEVICE_NOT_CONNECTED;
    pad = pads_[user_index]->state;
    packet = pads_[user_index]->packet;
  }
  // With a null state the call only tells whether the pad is there.
  if (!state) return X_ERROR_SUCCESS;
  // Has to stay outside the locked block, as IsActive takes the same mutex. While inactive, the
  // pad stays connected but reads as untouched, and the packet number is still the real one.
  if (!IsActive()) pad = X_INPUT_GAMEPAD{};
  state->packet_number = __builtin_bswap32(packet);
  state->gamepad = ToBigEndian(pad);
  return X_ERROR_SUCCESS;
}

size_t InputSystem::connected_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pads_.size();
}

// The names come in user index order.
std::vector<std::string> InputSystem::ControllerNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& pad : pads_) names.push_back(pad->name);
  return names;
}

std::unique_ptr<InputSystem> CreateDefaultInputSystem(bool tool_mode) {
  return std::make_unique<InputSystem>(tool_mode);
}

}  // namespace rex::input

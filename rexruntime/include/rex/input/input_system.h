#pragma once
// The title's controllers: SDL2 game controllers, read by the title through GetState, and
// the activity callback that tells the port which device the player used last.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rex::ui {
class Window;
}

namespace rex::input {

using DeviceId = uint32_t;

// Console pad state. Multi-byte fields hold big-endian values (as guest memory does);
// swap them before use.
struct X_INPUT_GAMEPAD {
  uint16_t buttons;
  uint8_t left_trigger;
  uint8_t right_trigger;
  int16_t thumb_lx;
  int16_t thumb_ly;
  int16_t thumb_rx;
  int16_t thumb_ry;
};
static_assert(sizeof(X_INPUT_GAMEPAD) == 12);

struct X_INPUT_STATE {
  uint32_t packet_number;  // big-endian
  X_INPUT_GAMEPAD gamepad;
};

// Button bits (host order, before swapping into the big-endian field).
enum : uint16_t {
  X_INPUT_GAMEPAD_DPAD_UP = 0x0001,
  X_INPUT_GAMEPAD_DPAD_DOWN = 0x0002,
  X_INPUT_GAMEPAD_DPAD_LEFT = 0x0004,
  X_INPUT_GAMEPAD_DPAD_RIGHT = 0x0008,
  X_INPUT_GAMEPAD_START = 0x0010,
  X_INPUT_GAMEPAD_BACK = 0x0020,
  X_INPUT_GAMEPAD_LEFT_THUMB = 0x0040,
  X_INPUT_GAMEPAD_RIGHT_THUMB = 0x0080,
  X_INPUT_GAMEPAD_LEFT_SHOULDER = 0x0100,
  X_INPUT_GAMEPAD_RIGHT_SHOULDER = 0x0200,
  X_INPUT_GAMEPAD_GUIDE = 0x0400,
  X_INPUT_GAMEPAD_A = 0x1000,
  X_INPUT_GAMEPAD_B = 0x2000,
  X_INPUT_GAMEPAD_X = 0x4000,
  X_INPUT_GAMEPAD_Y = 0x8000,
};

inline constexpr uint32_t X_ERROR_SUCCESS = 0;
inline constexpr uint32_t X_ERROR_DEVICE_NOT_CONNECTED = 0x48F;

// Called on the UI thread for every button or axis change of a controller, with the pad's
// whole state (big-endian fields). Process-wide; an empty function removes it.
using InputActivityCallback = std::function<void(DeviceId device, X_INPUT_GAMEPAD& pad)>;
void SetInputActivityCallback(InputActivityCallback callback);

class InputSystem {
 public:
  // UI thread: subscribes to the loop's controller events and opens the pads present.
  explicit InputSystem(bool tool_mode = false);
  ~InputSystem();
  InputSystem(const InputSystem&) = delete;
  InputSystem& operator=(const InputSystem&) = delete;

  void AttachWindow(ui::Window* window) { window_ = window; }
  ui::Window* window() const { return window_; }

  // While the callback answers false the title reads neutral pads (still connected).
  // Called on the title's threads.
  void SetActiveCallback(std::function<bool()> callback);
  // Drops the active callback (the title reads the pads again).
  void ClearActiveCallback();
  bool IsActive() const;

  // Pad of user 0..3 (pads in connection order). Any thread.
  uint32_t GetState(uint32_t user_index, X_INPUT_STATE* state);
  size_t connected_count() const;
  std::vector<std::string> ControllerNames() const;

 private:
  struct Pad;
  void OnControllerEvent(const void* sdl_event);
  void OpenPad(int joystick_index);
  void ClosePad(int32_t instance_id);

  bool tool_mode_;
  ui::Window* window_ = nullptr;
  uint64_t subscription_ = 0;
  mutable std::mutex mutex_;
  std::function<bool()> active_callback_;
  std::vector<std::unique_ptr<Pad>> pads_;
};

std::unique_ptr<InputSystem> CreateDefaultInputSystem(bool tool_mode);

}  // namespace rex::input

namespace rex::system {
using IInputSystem = rex::input::InputSystem;
}

#pragma once

// Lets a game controller drive ImGui's gamepad navigation: the connected
// controllers' buttons and left stick go into the frame's ImGuiIO as gamepad
// keys. Controller events come from the runtime's message loop (the only place
// that polls SDL), through its controller-event subscription.

#include <SDL2/SDL.h>
#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tbx {

class GamepadNavigation {
 public:
  GamepadNavigation() = default;
  ~GamepadNavigation() { Close(); }
  GamepadNavigation(const GamepadNavigation&) = delete;
  GamepadNavigation& operator=(const GamepadNavigation&) = delete;

  // Once per frame, before the frame's widgets.
  void Feed(ImGuiIO& io, bool active);
  // When the owning window closes: every key released, every pad closed.
  void ReleaseAll(ImGuiIO& io);
  // When the owner goes away; feeds nothing.
  void Close() noexcept;

  size_t pad_count() const { return pads_.size(); }
  bool started() const { return started_; }

  // Dead zone of the left stick in raw axis units, and the range above it.
  static constexpr int kDeadZone = 7849;
  static constexpr float kLiveRange = 24918.0f;

 private:
  bool HasPad(SDL_JoystickID id) const;
  void OpenDevice(int device_index);
  void Stop() noexcept;

  std::vector<SDL_GameController*> pads_;
  bool started_ = false;
  std::uint64_t subscription_ = 0;
  std::vector<SDL_Event> pending_;
};

// The connected controllers' names joined with ", "; empty when none or when
// no controller subsystem runs.
std::string ListControllerNames();

}  // namespace tbx

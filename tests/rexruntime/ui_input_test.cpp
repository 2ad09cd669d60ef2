// Game controllers through the message loop, the input system and the activity callback;
// graphics plugin, adapters and displays.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "rex/audio/audio_system.h"
#include "rex/input/input_system.h"
#include "rex/system/graphics_adapters.h"
#include "rex/system/graphics_system.h"
#include "rex/ui/displays.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/presenter.h"
#include "rex/ui/windowed_app_context.h"

namespace {

using namespace rex;

// Drives a virtual SDL game controller through a headless application context and checks what
// reaches event subscribers, the input system and the activity callback. The fixture owns the
// context and the pad; a test changes the pad's state, pumps the message loop and then looks at
// the results. The other tests load graphics plugins by name, inject adapter, display and keyboard
// providers, and create an audio system. Plugins and providers are registered through free
// functions, so a test that installs one also removes it. The two swap helpers here turn the
// big-endian gamepad fields into host order.
uint16_t Be16(uint16_t v) { return static_cast<uint16_t>(__builtin_bswap16(v)); }
// The swap works on the unsigned bit pattern, and the cast back restores the sign: -20000 is
// 0xB1E0, stored swapped as 0xE0B1, and swapping again gives 0xB1E0.
int16_t BeS16(int16_t v) { return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(v))); }

class VirtualPadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<ui::SDLWindowedAppContext>(ui::SDLWindowedAppContext::Mode::kHeadless);
    ASSERT_TRUE(ctx_->Initialize());
    // Skipping here keeps the test body from running, but TearDown still runs, so it must cope
    // with a pad that was never attached.
    if (!(SDL_WasInit(SDL_INIT_GAMECONTROLLER) & SDL_INIT_GAMECONTROLLER)) {
      GTEST_SKIP() << "SDL game controllers unavailable: " << SDL_GetError();
    }
  }
  void TearDown() override {
    // The callback captures locals of the test body, which are gone by now, so it is cleared
    // before anything else is taken down.
    input::SetInputActivityCallback(nullptr);
    if (joystick_) SDL_JoystickClose(joystick_);
    if (device_index_ >= 0) SDL_JoystickDetachVirtual(device_index_);
    input_.reset();
    ctx_.reset();
  }
  // Subscribers that should see the pad arrive must be in place before this call, because the
  // closing Pump already delivers the device-added event.
  void Attach() {
    SDL_VirtualJoystickDesc desc;
    // Zeroing leaves the descriptor's optional callbacks null, so SDL has none to call.
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "Virtual Test Pad";
    device_index_ = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(device_index_, 0) << SDL_GetError();
    joystick_ = SDL_JoystickOpen(device_index_);
    ASSERT_TRUE(joystick_);
    Pump();
  }
  void Pump() {
    for (int i = 0; i < 5; ++i) ctx_->RunOneIteration(1);
  }
  std::unique_ptr<ui::SDLWindowedAppContext> ctx_;
  std::unique_ptr<input::InputSystem> input_;
  // Zero is a valid device index, so -1 marks "not attached" and TearDown tests for >= 0.
  int device_index_ = -1;
  SDL_Joystick* joystick_ = nullptr;
};

TEST_F(VirtualPadTest, ControllerEventsReachSubscribersTheInputSystemAndTheActivityCallback) {
  std::vector<uint32_t> seen;
  uint64_t sub = ui::SubscribeControllerEvents([&](const SDL_Event& e) { seen.push_back(e.type); });
  input_ = input::CreateDefaultInputSystem(false);
  std::vector<input::X_INPUT_GAMEPAD> activity;
  std::vector<input::DeviceId> devices;
  input::SetInputActivityCallback([&](input::DeviceId id, input::X_INPUT_GAMEPAD& pad) {
    devices.push_back(id);
    activity.push_back(pad);
  });
  Attach();
  EXPECT_NE(std::find(seen.begin(), seen.end(), SDL_CONTROLLERDEVICEADDED), seen.end());
  ASSERT_EQ(input_->connected_count(), 1u);
  EXPECT_EQ(input_->ControllerNames()[0], "Virtual Test Pad");

  SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_LEFTY, 20000);  // down on SDL
  SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  // Setting virtual buttons and axes only changes the pad's state; the loop has to run before
  // events come of it.
  Pump();
  EXPECT_NE(std::find(seen.begin(), seen.end(), SDL_CONTROLLERBUTTONDOWN), seen.end());
  ASSERT_FALSE(activity.empty());
  // The button and axis changes need not arrive in one call, so only the last report is expected
  // to hold all of them.
  const input::X_INPUT_GAMEPAD& last = activity.back();
  EXPECT_EQ(Be16(last.buttons), input::X_INPUT_GAMEPAD_A);
  EXPECT_EQ(BeS16(last.thumb_ly), -20000);  // the console's Y points up
  // The full SDL axis value 32767 maps to 255, the top of the eight-bit trigger range.
  EXPECT_EQ(last.left_trigger, 255);
  // The device id is SDL's instance id, which stays with the pad while it is open, unlike the
  // device index.
  EXPECT_EQ(devices.back(), static_cast<input::DeviceId>(SDL_JoystickInstanceID(joystick_)));

  input::X_INPUT_STATE state{};
  EXPECT_EQ(input_->GetState(0, &state), input::X_ERROR_SUCCESS);
  EXPECT_EQ(Be16(state.gamepad.buttons), input::X_INPUT_GAMEPAD_A);
  EXPECT_EQ(input_->GetState(1, &state), input::X_ERROR_DEVICE_NOT_CONNECTED);

  // The active callback gates what the title reads; the pad stays connected.
  bool active = false;
  // The flag is captured by reference, so flipping it changes the next GetState without another
  // Pump.
  input_->SetActiveCallback([&] { return active; });
  // An inactive title still gets success with a zeroed pad, so it sees idle controls and not a
  // disconnection.
  EXPECT_EQ(input_->GetState(0, &state), input::X_ERROR_SUCCESS);
  EXPECT_EQ(state.gamepad.buttons, 0);
  EXPECT_EQ(state.gamepad.left_trigger, 0);
  active = true;
  input_->GetState(0, &state);
  EXPECT_EQ(Be16(state.gamepad.buttons), input::X_INPUT_GAMEPAD_A);
  input_->SetActiveCallback([] { return false; });
  // With no callback set the input passes through; had the one returning false stayed, buttons
  // would read 0.
  input_->ClearActiveCallback();
  input_->GetState(0, &state);
  EXPECT_EQ(Be16(state.gamepad.buttons), input::X_INPUT_GAMEPAD_A);

  SDL_JoystickClose(joystick_);
  // Clearing both members keeps TearDown from closing and detaching the same pad a second time.
  joystick_ = nullptr;
  SDL_JoystickDetachVirtual(device_index_);
  device_index_ = -1;
  Pump();
  EXPECT_EQ(input_->connected_count(), 0u);
  ui::UnsubscribeControllerEvents(sub);
}

TEST_F(VirtualPadTest, AnUnsubscribedHandlerHearsNothingMore) {
  int calls = 0;
  uint64_t sub = ui::SubscribeControllerEvents([&](const SDL_Event&) { ++calls; });
  ui::UnsubscribeControllerEvents(sub);
  // A handler may leave from inside its own call.
  int once = 0;
  uint64_t self = 0;
  // The lambda reads self when it is called, by which time the assignment has stored the id.
  // Attaching and pressing a button raise more than one event, so a count of 1 shows that leaving
  // took effect at once.
  self = ui::SubscribeControllerEvents([&](const SDL_Event&) {
    ++once;
    ui::UnsubscribeControllerEvents(self);
  });
  Attach();
  SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_B, 1);
  Pump();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(once, 1);
}

TEST(GraphicsSystemTest, StandInPluginLoadsByNameAndPresentsHeadless) {
  EXPECT_FALSE(system::LoadGpuPlugin("xenos", "any"));
  EXPECT_FALSE(system::LoadGpuPlugin("", "any"));
  // A known plugin name is not enough: a backend the plugin does not offer also gives null.
  EXPECT_FALSE(system::LoadGpuPlugin(system::kStandInGpuPlugin, "vulkan"));
  auto gpu = system::LoadGpuPlugin(system::kStandInGpuPlugin, "any");
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->name(), "opengl");
  // Neither presenter nor drawer exists until SetupPresentation has run. In headless mode it then
  // creates a presenter that reports no graphics.
  EXPECT_EQ(gpu->presenter(), nullptr);
  EXPECT_EQ(gpu->CreateImmediateDrawer(), nullptr);
  ui::SDLWindowedAppContext ctx(ui::SDLWindowedAppContext::Mode::kHeadless);
  ASSERT_TRUE(ctx.Initialize());
  EXPECT_EQ(gpu->SetupPresentation(ctx), 0u);
  ASSERT_TRUE(gpu->presenter());
  EXPECT_FALSE(gpu->presenter()->HasGraphics());
  auto drawer = gpu->CreateImmediateDrawer();
  ASSERT_TRUE(drawer);
  EXPECT_EQ(drawer->presenter(), gpu->presenter());
  gpu->InitializeShaderStorage("/tmp/cache", 0x5C3E91A4, true);
  EXPECT_EQ(gpu->shader_storage_title_id(), 0x5C3E91A4u);
}

TEST(GraphicsSystemTest, RegisteredPluginsTakePrecedenceAndCanBeRemoved) {
  int made = 0;
  system::RegisterGpuPlugin("test_gpu", [&] {
    ++made;
    return system::LoadGpuPlugin(system::kStandInGpuPlugin, "any");
  });
  EXPECT_TRUE(system::LoadGpuPlugin("test_gpu", "any"));
  // Registering a null factory under the same name removes the plugin. The factory captures a
  // local by reference, so it must not stay registered after the test.
  system::RegisterGpuPlugin("test_gpu", nullptr);
  EXPECT_FALSE(system::LoadGpuPlugin("test_gpu", "any"));
  EXPECT_EQ(made, 1);
}

TEST(PlatformProvidersTest, HeadlessHasNoAdaptersNoDisplaysAndInjectedOnesAreReturned) {
  ui::SDLWindowedAppContext ctx(ui::SDLWindowedAppContext::Mode::kHeadless);
  ASSERT_TRUE(ctx.Initialize());
  EXPECT_TRUE(system::EnumerateAdapters().empty());
  EXPECT_TRUE(ui::ListDisplays().empty());
  EXPECT_FALSE(ui::GetWindowFrameSize(96).has_value());

  system::SetAdapterProvider([] {
    system::GraphicsAdapter a;
    a.description = "Test GPU";
    a.vendor_id = 0x10DE;
    return std::vector<system::GraphicsAdapter>{a};
  });
  ui::SetDisplayProvider([] {
    ui::DisplayInfo secondary, primary;
    secondary.width = 1280;
    primary.width = 1920;
    primary.primary = true;
    return std::vector<ui::DisplayInfo>{secondary, primary};
  });
  ui::SetWindowFrameSizeProvider([](uint32_t dpi) -> std::optional<ui::FrameSize> {
    // Multiplying before dividing keeps the fraction: 16 * 144 / 96 is 24, whereas 144 / 96 first
    // would truncate to 1 and give 16.
    return ui::FrameSize{static_cast<int32_t>(16 * dpi / 96), 39};
  });
  ui::SetShiftKeyProvider([] { return true; });
  EXPECT_EQ(system::EnumerateAdapters().at(0).description, "Test GPU");
  EXPECT_EQ(ui::ListDisplays().size(), 2u);
  EXPECT_EQ(ui::GetWindowFrameSize(144)->width, 24);
  EXPECT_TRUE(ui::IsShiftKeyHeld());
  // Null puts the default provider back, which again finds no adapters in headless mode.
  system::SetAdapterProvider(nullptr);
  ui::SetDisplayProvider(nullptr);
  ui::SetWindowFrameSizeProvider(nullptr);
  ui::SetShiftKeyProvider(nullptr);
  EXPECT_TRUE(system::EnumerateAdapters().empty());
}

TEST(AudioSystemTest, FactoryMakesASilentSystem) {
  auto audio = audio::sdl::SDLAudioSystem::Create(nullptr);
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->is_silent());
}

}  // namespace

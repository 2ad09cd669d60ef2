// Gamepad navigation with SDL2 virtual game controllers on headless frames.
#include "qvx/gamepad_navigation.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "tests/fixtures/virtual_game_controller.h"
#include "launcher_fixture.h"

namespace qvx::test {
namespace {

namespace key = rex::ui::key;

using VirtualPad = tbx::test::VirtualGameController;

// Drives GamepadNavigation with virtual controllers and reads the effect back from ImGui. A test
// changes a pad's state, then runs PadFrame to carry it through events, key state and a drawn
// frame.
class GamepadNavigationTest : public HeadlessFrames {
 protected:
  void SetUp() override {
    HeadlessFrames::SetUp();
    // SDL holds back joystick events while the program has no focused window, and headless frames
    // have none.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  }
  void TearDown() override {
    // Pads are closed while the base fixture is still set up, the reverse of the order in which
    // they were opened.
    nav_.Close();
    HeadlessFrames::TearDown();
  }
  // The loop's work for a test: controller events to the subscribers, then the frame.
  void PadFrame(bool active = true) {
    rex::ui::PumpControllerEvents();
    // Feed has to come before Frame, since ImGui acts on the key state it finds when a frame
    // begins.
    nav_.Feed(io(), active);
    Frame();
  }
  tbx::GamepadNavigation nav_;
};

TEST_F(GamepadNavigationTest, TheDpadMovesTheFocusAndTheSouthButtonPressesTheFocusedButton) {
  VirtualPad pad("Test Pad");
  ASSERT_TRUE(pad.ok());
  // ImGui moves focus by gamepad only if this flag is set and the backend reports a pad, which is
  // checked below through HasGamepad.
  io().ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
  int focused = -1;
  std::vector<int> pressed;
  dialog_->draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowFocus();
    ImGui::Begin("pad test", nullptr, ImGuiWindowFlags_NoSavedSettings);
    for (int i = 0; i < 3; ++i) {
      // All three buttons share one label, so without an ID of their own they would collide.
      ImGui::PushID(i);
      if (ImGui::Button("entry", ImVec2(120, 30))) pressed.push_back(i);
      if (ImGui::IsItemFocused()) focused = i;
      ImGui::PopID();
    }
    ImGui::End();
  };
  for (int i = 0; i < 3; ++i) PadFrame();
  EXPECT_EQ(nav_.pad_count(), 1u);
  EXPECT_TRUE(io().BackendFlags & ImGuiBackendFlags_HasGamepad);
  EXPECT_EQ(focused, 0);

  pad.Button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
  PadFrame();
  // Released after a single frame so that a held direction does not repeat and skip past entry 1.
  // The extra frame lets the move show up in the recorded focus.
  pad.Button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false);
  PadFrame();
  PadFrame();
  EXPECT_EQ(focused, 1);

  pad.Button(SDL_CONTROLLER_BUTTON_A, true);
  PadFrame();
  pad.Button(SDL_CONTROLLER_BUTTON_A, false);
  PadFrame();
  PadFrame();
  // Exactly one entry: holding A and letting it go counts as one press.
  EXPECT_EQ(pressed, std::vector<int>{1});

  // The stick inside the dead zone moves nothing; outside it, it moves the focus.
  for (int y : {7849, 10340, -7000, 0}) {
    // 10340 lies beyond the dead zone but reads just under 0.1, too little to count as a pressed
    // direction.
    pad.Axis(SDL_CONTROLLER_AXIS_LEFTY, y);
    for (int i = 0; i < 3; ++i) PadFrame();
    EXPECT_EQ(focused, 1) << y;
  }
  // Positive Y is down in SDL, so the focus goes from 1 to 2.
  pad.Axis(SDL_CONTROLLER_AXIS_LEFTY, 30000);
  PadFrame();
  pad.Axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
  PadFrame();
  PadFrame();
  EXPECT_EQ(focused, 2);
  // About (12000 - 7849) / (32767 - 7849) = 0.167, past the 0.1 needed, and negative, so the focus
  // goes back up.
  pad.Axis(SDL_CONTROLLER_AXIS_LEFTY, -12000);
  PadFrame();
  pad.Axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
  PadFrame();
  PadFrame();
  EXPECT_EQ(focused, 1);
}

TEST_F(GamepadNavigationTest, StickValuesFollowTheDeadZoneAndTheLargerPadWins) {
  VirtualPad first("First Pad"), second("Second Pad");
  ASSERT_TRUE(first.ok() && second.ok());
  std::vector<float> right, left;
  std::vector<bool> right_down, south_down;
  // Key state is sampled while a frame is drawn, and the checks read the newest sample with
  // back().
  dialog_->draw = [&] {
    right.push_back(rex::ui::GetKeyAnalogValue(key::GamepadLStickRight));
    left.push_back(rex::ui::GetKeyAnalogValue(key::GamepadLStickLeft));
    right_down.push_back(rex::ui::IsKeyDown(key::GamepadLStickRight));
    south_down.push_back(rex::ui::IsKeyDown(key::GamepadFaceDown));
  };
  PadFrame();
  ASSERT_EQ(nav_.pad_count(), 2u);

  struct Case {
    int x;
    float value;
    bool down;
  };
  for (const Case& c : {Case{7849, 0.0f, false},
                        {5000, 0.0f, false},
                        {10340, 0.09992f, false},
                        {10341, 0.10000f, true},
                        {32767, 1.0f, true},
                        {20000, 0.48764f, true}}) {
    first.Axis(SDL_CONTROLLER_AXIS_LEFTX, c.x);
    PadFrame();
    PadFrame();
    // The range from 7849 to 32767 is stretched over 0 to 1: 20000 gives 12151 / 24918 = 0.48764.
    // A direction counts as down from about 0.1, which falls between 10340 (0.09997) and 10341
    // (0.10001).
    EXPECT_NEAR(right.back(), c.value, 1e-4) << c.x;
    EXPECT_EQ(right_down.back(), c.down) << c.x;
  }
  // Two pads: the larger deflection counts.
  first.Axis(SDL_CONTROLLER_AXIS_LEFTX, 20000);
  second.Axis(SDL_CONTROLLER_AXIS_LEFTX, 30000);
  PadFrame();
  PadFrame();
  // 30000 gives 22151 / 24918 = 0.889, while the first pad's 20000 would give 0.488; the values
  // are neither added nor averaged.
  EXPECT_NEAR(right.back(), 0.889f, 1e-3);
  first.Axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
  second.Axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
  PadFrame();
  PadFrame();
  // -32768 is one step further from zero than the positive end, yet the value must not go above 1.
  EXPECT_FLOAT_EQ(left.back(), 1.0f);
  EXPECT_FLOAT_EQ(right.back(), 0.0f);

  // A on the second pad only is still A.
  second.Button(SDL_CONTROLLER_BUTTON_A, true);
  PadFrame();
  PadFrame();
  EXPECT_TRUE(south_down.back());
  // Not active: pads stay open but every key reads released.
  PadFrame(false);
  PadFrame(false);
  // The second pad still holds A and the first pad's stick is still fully left, so these releases
  // come from the inactive flag alone.
  EXPECT_FALSE(south_down.back());
  EXPECT_FLOAT_EQ(left.back(), 0.0f);
  EXPECT_EQ(nav_.pad_count(), 2u);
}

TEST_F(GamepadNavigationTest, PadsComeAndGoWithoutDuplicatesAndReleaseAllClosesThem) {
  PadFrame();
  // Counted first because the machine may have controllers of its own; later checks are relative
  // to this.
  const size_t before = nav_.pad_count();
  EXPECT_TRUE(nav_.started());
  auto pad = std::make_unique<VirtualPad>("Hot Pad");
  ASSERT_TRUE(pad->ok());
  PadFrame();
  PadFrame();
  // One more, not two: a pad must not be counted twice however it is discovered.
  EXPECT_EQ(nav_.pad_count(), before + 1);
  EXPECT_NE(tbx::ListControllerNames().find("Hot Pad"), std::string::npos);
  pad->Button(SDL_CONTROLLER_BUTTON_START, true);
  PadFrame();
  PadFrame();
  // KeysDown is indexed from the first named key, hence the subtraction.
  EXPECT_TRUE(io().KeysDown[key::GamepadStart - key::NamedKeyBegin]);
  // Unplugged with Start still held, so no button release is ever sent by the test.
  pad.reset();
  PadFrame();
  PadFrame();
  EXPECT_EQ(nav_.pad_count(), before);
  EXPECT_EQ(tbx::ListControllerNames().find("Hot Pad"), std::string::npos);
  // The unplugged pad's button is released, not stuck.
  EXPECT_FALSE(io().KeysDown[key::GamepadStart - key::NamedKeyBegin]);

  pad = std::make_unique<VirtualPad>("Hot Pad");
  PadFrame();
  PadFrame();
  EXPECT_EQ(nav_.pad_count(), before + 1);
  // The virtual pad stays plugged in; only the navigation lets go of it, which is why a later Feed
  // can find it again.
  nav_.ReleaseAll(io());
  EXPECT_EQ(nav_.pad_count(), 0u);
  EXPECT_FALSE(nav_.started());
  Frame();
  // A later Feed starts again and finds the pad.
  PadFrame();
  EXPECT_TRUE(nav_.started());
  EXPECT_EQ(nav_.pad_count(), before + 1);
}

}  // namespace
}  // namespace qvx::test

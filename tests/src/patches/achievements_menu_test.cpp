// The achievements menu override on the fake title, and the achievements overlay
// on headless frames: its rows and totals, texts, icons and scrolling.
#include "patches/achievements_menu.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "shell/window_host.h"
#include "fake_title.h"
#include "rex/kernel.h"
#include "rex/runtime.h"
#include "rex/ui/imgui_keys.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/windowed_app_context.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/headless_overlay.h"
#include "tests/fixtures/png_writer.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/virtual_game_controller.h"
#include "unlock_title.h"

namespace tbx::test {
namespace {

namespace key = rex::ui::key;

// Compared as a whole line, so any change to the logged wording must be made here too, or the test
// that expects its absence would pass without checking anything.
constexpr const char* kRequestLine = "[Achievement] game menu requested the achievements UI";

bool HasLine(CapturedLog& log, const std::string& text) {
  std::vector<std::string> lines = log.Texts(spdlog::level::info);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class AchievementsMenuTest : public ::testing::Test {
 protected:
  // The folder must exist before the runtime starts from it. Counters are reset last, so calls
  // made during start-up don't count towards a test.
  void SetUp() override {
    fake_title::WriteGameFolder(game_.path());
    runtime_ = fake_title::StartRuntime(game_.path());
    ASSERT_NE(runtime_, nullptr);
    fake_title::ResetCounters();
  }
  void TearDown() override {
    // The callback is global and captures locals of the test body by reference; clearing it stops
    // a later test from calling into a dead stack frame.
    SetAchievementsMenuCallback({});
    runtime_.reset();
  }
  // The title's menu asks for the achievements UI, through its function table.
  rex::PPCContext AskForAchievements() {
    rex::PPCContext ctx{};
    // A non-zero marker in the result register, so a result of 0 proves that the callee wrote it.
    ctx.r3.u64 = 0xDEAD;
    rex::PPCFunc* call = rex::runtime::ResolveIndirectFunction(fake_title::kAchievementsUi);
    EXPECT_NE(call, nullptr);
    // EXPECT_NE does not end the function, so the null check is still needed before the call.
    if (call) call(ctx, runtime_->virtual_membase());
    return ctx;
  }
  TempFolder game_;
  std::unique_ptr<rex::Runtime> runtime_;
};

TEST_F(AchievementsMenuTest, WithoutACallbackTheTitlesOwnUiRuns) {
  CapturedLog log;
  rex::PPCContext ctx = AskForAchievements();
  EXPECT_EQ(ctx.r3.u32, fake_title::kAchievementsUiResult);
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kAchievementsUi), 1u);
  EXPECT_FALSE(HasLine(log, kRequestLine));
}

TEST_F(AchievementsMenuTest, WithACallbackTheCallbackRunsAndTheTitleHearsSuccess) {
  CapturedLog log;
  int calls = 0;
  SetAchievementsMenuCallback([&] { ++calls; });
  // Two rounds show that the callback stays set after it has run; the title's own body must not
  // run in either.
  for (int i = 1; i <= 2; ++i) {
    rex::PPCContext ctx = AskForAchievements();
    EXPECT_EQ(ctx.r3.u32, 0u);
    EXPECT_EQ(calls, i);
  }
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kAchievementsUi), 0u);
  EXPECT_TRUE(HasLine(log, kRequestLine));

  // The callback runs outside the callback's lock: it may replace itself.
  SetAchievementsMenuCallback([&] {
    ++calls;
    SetAchievementsMenuCallback({});
  });
  // The third call still reports success although its callback has just removed itself; the fourth
  // finds none and goes back to the title's own UI, so the count stays at 3.
  EXPECT_EQ(AskForAchievements().r3.u32, 0u);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(AskForAchievements().r3.u32, fake_title::kAchievementsUiResult);
  EXPECT_EQ(calls, 3);
}

// --- The overlay ----------------------------------------------------------------

// 40 achievements listed out of order: ids 1-38 once, 2 a second time; every
// third unlocked; id 1 locked with an empty locked description; pictures for 1-3.
rex::system::AchievementTable ListedAchievements() {
  rex::system::AchievementTable table;
  auto add = [&](uint32_t id, std::string name, std::string description, std::string locked, uint32_t image) {
    rex::system::AchievementInfo a;
    a.id = id;
    a.name = std::move(name);
    a.description = std::move(description);
    a.unachieved_description = std::move(locked);
    a.image_id = image;
    a.gamerscore = 10;
    table.achievements.push_back(a);
  };
  // Ids 38 down to 3 make 36 rows and the four adds below make 40. They are listed backwards so
  // that the overlay has to sort them.
  for (uint32_t id = 38; id >= 3; --id) {
    add(id, "Achievement " + std::to_string(id), "Do thing " + std::to_string(id), "Secret " + std::to_string(id),
        id <= 3 ? id : 0);
  }
  add(2, "Second listed first", "first of two", "", 2);
  add(1, "Only one", "Win a race", "", 1);
  add(2, "Second listed next", "second of two", "", 2);
  add(39, "Achievement 39", "Do thing 39", "", 0);
  // Ids 3, 6, up to 39 are 13 unlocked rows, at 10 gamerscore each 130 of 400.
  for (uint32_t id = 3; id <= 39; id += 3) table.unlocked.push_back(id);
  const std::vector<uint8_t> rgba(8 * 8 * 4, 200);
  for (uint32_t image = 1; image <= 3; ++image) table.images[image] = EncodePng(8, 8, rgba);
  return table;
}

// Registered before the overlay: starts ImGui's text log, which the overlay's
// window hands to the clipboard when it ends.
class TextLogProbe final : public rex::ui::ImGuiDialog {
 public:
  using rex::ui::ImGuiDialog::ImGuiDialog;
  bool capture = false;

 protected:
  void OnDraw(ImGuiIO&) override {
    // ImGui logs only what is drawn after this call, so the probe has to draw ahead of the
    // overlay.
    if (capture) ImGui::LogToClipboard();
  }
};

class AchievementsOverlayTest : public HeadlessOverlayTest {
 protected:
  // The base set-up creates the drawer used below, and the source is in place before the runtime
  // starts. The probe is built before the overlay so that it draws first.
  void SetUp() override {
    HeadlessOverlayTest::SetUp();
    rex::system::SetAchievementSource([](uint32_t) { return ListedAchievements(); });
    fake_title::WriteGameFolder(game_.path());
    runtime_ = fake_title::StartRuntime(game_.path());
    ASSERT_NE(runtime_, nullptr);
    ImGuiIO& io = drawer_->GetIO();
    io.SetClipboardTextFn = [](void* user, const char* text) {
      static_cast<AchievementsOverlayTest*>(user)->shown_ = text ? text : "";
    };
    // The clipboard function casts this pointer back to AchievementsOverlayTest, so it must be set
    // to exactly that type.
    io.ClipboardUserData = this;
    probe_ = std::make_unique<TextLogProbe>(drawer_.get());
    overlay_ = new AchievementsOverlay(drawer_.get(), &immediate_, runtime_.get(),
                                       runtime_->kernel_state()->achievement_manager(), [this] { closed_ = true; });
  }
  // The overlay goes first because it was given the drawer and the runtime's achievement manager,
  // so both must outlive it. Once closed_ is set the overlay must not be deleted here again. The
  // active modal is global and is emptied for the next test.
  void TearDown() override {
    if (!closed_) delete overlay_;
    probe_.reset();
    HeadlessOverlayTest::TearDown();
    ActiveModalDialog().store(nullptr);
    runtime_.reset();
    rex::system::SetAchievementSource({});
  }
  // Controller events are pumped before each draw, so a pad change made by a test can reach the
  // frames that follow.
  void Frames(int n) {
    for (int i = 0; i < n; ++i) {
      rex::ui::PumpControllerEvents();
      drawer_->Draw();
    }
  }
  // Captures exactly one frame: the probe starts the log, the clipboard function fills shown_ when
  // the log ends, and the text stays empty if nothing was logged.
  std::string ShownText() {
    probe_->capture = true;
    shown_.clear();
    Frames(1);
    probe_->capture = false;
    return shown_;
  }
  ImGuiWindow* List() {
    // ImGui builds a child window's name from its parent's name and an id, so the list is found by
    // a part of its name.
    for (ImGuiWindow* w : drawer_->context()->Windows) {
      if (std::string(w->Name).find("##achlist") != std::string::npos) return w;
    }
    return nullptr;
  }
  float Scroll() {
    ImGuiWindow* list = List();
    // -1 stands for a missing list, which can't be mistaken for a list resting at the top, 0.
    return list ? list->Scroll.y : -1.0f;
  }

  TempFolder game_;
  std::unique_ptr<rex::Runtime> runtime_;
  rex::ui::ImmediateDrawer immediate_;
  std::unique_ptr<TextLogProbe> probe_;
  // Not owned through a smart pointer: it is valid only until closed_ becomes true.
  AchievementsOverlay* overlay_ = nullptr;
  bool closed_ = false;
  std::string shown_;
};

TEST_F(AchievementsOverlayTest, ShowsTotalsAndRowsInIdOrderWithTheDescriptionALockedRowHasToShow) {
  Frames(2);
  const std::string text = ShownText();
  EXPECT_NE(text.find("13 / 40 unlocked"), std::string::npos) << text;
  EXPECT_NE(text.find("130G / 400G"), std::string::npos) << text;
  EXPECT_NE(text.find("Unlock progress is saved automatically"), std::string::npos);
  EXPECT_NE(text.find("B  Back"), std::string::npos);
  // Id 1 first; its locked description is empty, so its description shows.
  const size_t only = text.find("Only one");
  const size_t first = text.find("Second listed first");
  const size_t next = text.find("Second listed next");
  ASSERT_NE(only, std::string::npos) << text;
  EXPECT_NE(text.find("[ ] 10G Only one\nWin a race\n"), std::string::npos);
  // Equal ids keep the order the manager listed them in.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(next, std::string::npos);
  EXPECT_LT(only, first);
  EXPECT_LT(first, next);
  // Row 3 is unlocked (its description), row 4 locked (its locked description).
  EXPECT_NE(text.find("[*]"), std::string::npos);
  EXPECT_NE(text.find("Achievement 3\nDo thing 3\n"), std::string::npos);
  // The line break matters: without it the search would also find "Secret 31" and other locked
  // rows in the thirties.
  EXPECT_EQ(text.find("Secret 3\n"), std::string::npos);
  EXPECT_NE(text.find("Achievement 4\nSecret 4\n"), std::string::npos);
}

TEST_F(AchievementsOverlayTest, RowsWithAPictureDrawTheirIcon) {
  Frames(2);
  ImGuiWindow* list = List();
  ASSERT_NE(list, nullptr);
  const ImTextureID font = drawer_->GetIO().Fonts->TexID;
  int icons = 0;
  // A draw command with a texture other than the font atlas is a picture; commands without
  // elements draw nothing and are skipped.
  for (const ImDrawCmd& cmd : list->DrawList->CmdBuffer) icons += cmd.TextureId != font && cmd.ElemCount > 0;
  EXPECT_GE(icons, 1);
}

TEST_F(AchievementsOverlayTest, TheListScrollsByKeysAndByTheStickPastItsDeadZone) {
  // SDL drops joystick events while the application has no focused window, which would leave the
  // virtual pad without effect here.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  VirtualGameController pad("Test Pad");
  ASSERT_TRUE(pad.ok());
  InputFocusActive().store(true);
  Frames(3);
  ASSERT_EQ(Scroll(), 0.0f);
  // A short list would stop at its end and cut off the 480 that a case expects.
  ASSERT_GT(List()->ScrollMax.y, 1000.0f);

  struct Case {
    const char* name;
    bool keyboard_up_and_down;
    bool dpad_up_and_down;
    bool keyboard_down;
    int stick_y;  // raw axis, positive down
    float moved;  // in 60 frames
  };
  // Full speed is 480 in 60 frames, or 8 a frame, for key and stick alike. Opposite keys cancel
  // out but leave the stick working. The 0.25 case lies above GamepadNavigation::kDeadZone and
  // still must not scroll, so the list needs more deflection than that. The upward case comes last
  // because it needs the distance scrolled by the three downward cases; from the top it could not
  // move.
  const Case cases[] = {
      {"Up and Down held, stick at rest", true, false, false, 0, 0.0f},
      {"D-pad Up and Down held, stick at rest", false, true, false, 0, 0.0f},
      {"stick at 0.25", false, false, false, GamepadNavigation::kDeadZone + 6229, 0.0f},
      {"full stick down", false, false, false, 32767, 480.0f},
      {"Down arrow", false, false, true, 0, 480.0f},
      {"Up and Down held, full stick down", true, false, false, 32767, 480.0f},
      {"full stick up", false, false, false, -32768, -480.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImGuiIO& io = drawer_->GetIO();
    if (c.keyboard_up_and_down) {
      rex::ui::AddKeyEvent(io, key::UpArrow, true);
      rex::ui::AddKeyEvent(io, key::DownArrow, true);
    }
    if (c.keyboard_down) rex::ui::AddKeyEvent(io, key::DownArrow, true);
    if (c.dpad_up_and_down) {
      pad.Button(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
      pad.Button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
    }
    pad.Axis(SDL_CONTROLLER_AXIS_LEFTY, c.stick_y);
    // The held state reaches the overlay one frame after it is set (the pads'
    // feed) and is gone one frame after the release.
    Frames(1);
    // Measured after the one frame of delay, so the difference covers 60 frames of full movement.
    const float before = Scroll();
    Frames(60);
    EXPECT_NEAR(Scroll() - before, c.moved, 1.0f);
    // Everything is released whether or not this case pressed it, and the list comes to rest
    // before the next case takes its starting position.
    rex::ui::AddKeyEvent(io, key::UpArrow, false);
    rex::ui::AddKeyEvent(io, key::DownArrow, false);
    pad.Button(SDL_CONTROLLER_BUTTON_DPAD_UP, false);
    pad.Button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false);
    pad.Axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
    Frames(2);
  }
  // The flag is global, so it is put back for the tests that follow.
  InputFocusActive().store(false);
}

TEST_F(AchievementsOverlayTest, TheCloseButtonClosesThroughTheBaseAndTheOnClosedFunctionRuns) {
  Frames(2);
  ImGuiWindow* window = nullptr;
  for (ImGuiWindow* w : drawer_->context()->Windows) {
    if (std::string(w->Name) == "Achievements##overlay") window = w;
  }
  ASSERT_NE(window, nullptr);
  // ImGui's internal window functions used below can read the current context, so it has to be
  // this drawer's.
  ImGui::SetCurrentContext(drawer_->context());
  // Where the button sits: the window's right edge less the padding, level with the header.
  const rex::ui::Style& style = drawer_->GetStyle();
  // The button is 22 wide and high, hence 11 to its centre. With a font size of 18, for example,
  // the centre lies (18 - 22) * 0.5 - 2 + 11 = 7 below the window's content start.
  const ImVec2 centre(window->Pos.x + window->Size.x - style.window_padding.x - 11.0f,
                      window->DC.CursorStartPos.y + (window->CalcFontSize() - 22.0f) * 0.5f - 2.0f + 11.0f);
  rex::ui::MouseEvent move(window_.get(), rex::ui::MouseEvent::Button::kNone, int(centre.x), int(centre.y));
  window_->DeliverMouseMove(move);
  Frames(2);
  // Confirms that the computed point really is over the close button, so a layout change fails
  // here and not as a click without effect.
  EXPECT_EQ(drawer_->context()->HoveredId, window->GetID("X##close_achievements"));
  rex::ui::MouseEvent down(window_.get(), rex::ui::MouseEvent::Button::kLeft, int(centre.x), int(centre.y));
  window_->DeliverMouseDown(down);
  Frames(1);
  // Press and release fall in separate frames, since an ImGui button by default fires on the
  // release.
  rex::ui::MouseEvent up(window_.get(), rex::ui::MouseEvent::Button::kLeft, int(centre.x), int(centre.y));
  window_->DeliverMouseUp(up);
  Frames(1);
  // closed_ is tested first: once it is true the overlay may be gone, and the short circuit keeps
  // the pointer from being used.
  EXPECT_TRUE(closed_ || overlay_->close_requested());
  Frames(2);
  EXPECT_TRUE(closed_);
  // Checked before TearDown empties the slot itself, so this shows that closing released the
  // modal.
  EXPECT_EQ(ActiveModalDialog().load(), nullptr);
}

}  // namespace
}  // namespace tbx::test

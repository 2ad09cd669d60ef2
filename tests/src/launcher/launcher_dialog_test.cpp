// The launcher dialog: PLAY's start sequence, quitting, the translation switch
// and the header picture.
#include <fstream>
#include <string>
#include <vector>

#include "launcher/launcher_dialog.h"
#include "rex/filesystem.h"
#include "rex/ui/immediate_drawer.h"
#include "settings/settings_at_start.h"
#include "tests/fixtures/captured_log.h"
#include "tests/src/launcher/launcher_dialog_fixture.h"

namespace tbx::test {
namespace {

namespace fs = std::filesystem;
using rex::ui::key::Escape;

// Compared with the notice as a whole, so a change of wording in the launcher has to be made here
// too.
constexpr const char* kRelaunchFailed = "Could not start the game in a new window. Press Play to try again.";

// Adds a game folder the manifest accepts, since Play refuses to start without one. The dialog
// leaves the drawer when it closes, so after that launcher_ must not be read through; DialogOpen
// only hands the pointer to the drawer.
class LauncherStartTest : public LauncherDialogTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it creates the game folder that is filled next.
    LauncherDialogTest::SetUp();
    WriteReadyGame(game());
  }
  // Clicks PLAY and counts the frames until the dialog has gone (at most `limit`).
  int FramesUntilClosed(int limit) {
    // Counts from 1, so closing in the first frame gives 1. A dialog still open after the limit
    // gives -1, which fails the lower bounds the callers check.
    for (int i = 1; i <= limit; ++i) {
      Frame();
      if (!DialogOpen()) return i;
    }
    return -1;
  }
};

TEST_F(LauncherStartTest, PlayWaitsAFewTenthsThenStartsTheTitleInThisWindow) {
  Open();
  Frame();
  // Confirms the starting point, so a failure further down concerns the start sequence and not the
  // game files.
  ASSERT_EQ(launcher_->game_files_status(), GameFilesStatus::kReady);
  Click(PlayButton());
  ASSERT_TRUE(launcher_->starting());
  EXPECT_EQ(launcher_->launcher().notice_text(), "");  // "Settings saved." is cleared at once
  // 1/60 s per frame: nothing starts before 0.4 s have passed.
  const int frames = FramesUntilClosed(60);
  // 0.4 s at 60 frames a second is 24 frames; two either way allow for rounding and for the frames
  // the click itself uses.
  EXPECT_GE(frames, 22);
  EXPECT_LE(frames, 26);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(relaunches_, 0);
  EXPECT_EQ(quits_, 0);
  EXPECT_TRUE(fullscreen_requests_.empty());
}

TEST_F(LauncherStartTest, WhileStartingThePageIgnoresInput) {
  Open();
  Frame();
  Click(PlayButton());
  ASSERT_TRUE(launcher_->starting());
  // Quit is clicked during the wait: the click is cleared and the title still starts.
  Click(QuitButton());
  EXPECT_EQ(quits_, 0);
  FramesUntilClosed(60);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(quits_, 0);
}

TEST_F(LauncherStartTest, PlayInFullscreenLeavesItFirst) {
  struct Case {
    const char* name;
    // The test plays the window's part: follows_requests_ stays false here, so the callback
    // records the request and fullscreen_ changes only in the loop below.
    int windowed_after;  // frames after the request until the window reports windowed; -1 never
    int min_frames, max_frames;
  };
  // Frames counted from the PLAY click: 24 frames of wait, then the leave step.
  const Case cases[] = {
      {"window follows at once", 0, 22, 28},
      {"window follows after 0.5 s", 30, 50, 58},
      {"window never follows: 1.5 s at most", -1, 108, 118},
  };
  // Every case opens a new dialog on the same fixture, so the counters and the recorded requests
  // have to be cleared by hand.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    starts_ = 0;
    fullscreen_requests_.clear();
    fullscreen_ = false;
    Open();
    Frame();
    fullscreen_ = true;  // the player pressed F11 since
    Click(PlayButton());
    ASSERT_TRUE(launcher_->starting());
    int frames = -1;
    int requested_at = -1;
    for (int i = 1; i <= 200 && frames < 0; ++i) {
      // A request made during one frame is noticed at the top of the next pass. With
      // windowed_after at 0 the window then reports windowed in that same pass; with 30 it does so
      // 30 passes later, about 24 + 30 = 54 frames after the click.
      if (requested_at < 0 && !fullscreen_requests_.empty()) requested_at = i;
      if (requested_at >= 0 && c.windowed_after >= 0 && i - requested_at >= c.windowed_after) fullscreen_ = false;
      Frame();
      if (!DialogOpen()) frames = i;
    }
    // When the window never follows, the 1.5 s limit adds 90 frames to the 24 of the wait, about
    // 114 in all, inside 108 to 118.
    EXPECT_GE(frames, c.min_frames);
    EXPECT_LE(frames, c.max_frames);
    // One request to leave, not one for each frame spent waiting.
    EXPECT_EQ(fullscreen_requests_, std::vector<bool>{false});
    EXPECT_EQ(starts_, 1);
  }
}

TEST_F(LauncherStartTest, AStartOnlyChangeRelaunchesAndAFailedRelaunchGoesBackToIdle) {
  // These two make Play ask for a new process and have that attempt fail.
  needs_restart_ = true;
  relaunch_result_ = false;
  Open();
  Frame();
  fullscreen_ = true;
  follows_requests_ = true;
  Click(PlayButton());
  // Enough for the 24 frames of wait and the step out of fullscreen, with some left over to show
  // that the dialog stays open.
  Frames(40);
  ASSERT_TRUE(DialogOpen());
  EXPECT_EQ(relaunches_, 1);
  EXPECT_EQ(starts_, 0);
  EXPECT_FALSE(launcher_->starting());
  EXPECT_EQ(launcher_->launcher().notice_text(), kRelaunchFailed);
  // The notice is posted when the relaunch fails, partway through the 40 frames, so part of its
  // eight seconds has already passed; hence the wider tolerance.
  EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 8.0, 0.8);
  EXPECT_EQ(fullscreen_requests_, std::vector<bool>{false});

  // The launcher is usable again; back in fullscreen, the next Play leaves it again and relaunches.
  fullscreen_ = true;
  relaunch_result_ = true;
  Click(PlayButton());
  ASSERT_TRUE(launcher_->starting());
  Frames(40);
  EXPECT_FALSE(DialogOpen());
  EXPECT_EQ(relaunches_, 2);
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(quits_, 0);
  // The failed attempt leaves nothing behind that would make the second one skip its own request.
  EXPECT_EQ(fullscreen_requests_, (std::vector<bool>{false, false}));
}

TEST_F(LauncherStartTest, PlaySavesTheSettingsFirstAndAFailedSaveStaysIdle) {
  Open();
  Frame();
  // Gives the save a change to write, which is looked for in the file further down.
  settings_.Set("tbx_skip_intro", "true");
  // The settings file cannot be written: a folder stands in its place.
  fs::create_directories(dir_ / "user_data" / "settings.toml");
  Click(PlayButton());
  // The save happens on the click itself, so its failure is known before any wait begins.
  EXPECT_FALSE(launcher_->starting());
  EXPECT_EQ(launcher_->launcher().notice_text(), "Could not save the settings.");
  // Longer than the 24 frames of wait, so a start that was merely delayed would show up.
  Frames(40);
  EXPECT_EQ(starts_, 0);

  fs::remove_all(dir_ / "user_data" / "settings.toml");
  Click(PlayButton());
  EXPECT_TRUE(launcher_->starting());
  // Read while the wait is still running: the change that failed to save was kept, and it is on
  // disk before the title starts.
  EXPECT_NE(ReadFileBytes(dir_ / "user_data" / "settings.toml").find("tbx_skip_intro = true"), std::string::npos);
  Frames(40);
  EXPECT_EQ(starts_, 1);
}

TEST_F(LauncherStartTest, MissingCallbacksStillCloseOrStayUsable) {
  // No needs-new-process callback: the title starts in place; no start callback: the dialog just closes.
  LauncherPaths paths;
  paths.game_folder = game();
  paths.user_data_folder = dir_ / "user_data";
  // With no callback set there is nothing to count, so the test can only watch the dialog start
  // and then close.
  launcher_ = new LauncherDialog(drawer_.get(), paths, settings_, LauncherCallbacks{});
  Frame();
  Click(PlayButton());
  EXPECT_TRUE(launcher_->starting());
  EXPECT_GT(FramesUntilClosed(60), 0);
}

TEST_F(LauncherStartTest, EscapeNeverQuitsTheQuitButtonDoes) {
  Open();
  Frame();
  Tap(Escape);
  Frames(3);
  EXPECT_TRUE(DialogOpen());
  EXPECT_EQ(quits_, 0);
  Click(QuitButton());
  EXPECT_FALSE(DialogOpen());
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(starts_, 0);
}

TEST_F(LauncherStartTest, PlayWithTheGameFilesNotReadyNeverStarts) {
  // Removing one of the two files the manifest lists is enough to make the game not ready. It is
  // done before the dialog opens.
  fs::remove(game() / "default.xex");
  Open();
  Frame();
  Click(PlayButton());
  EXPECT_FALSE(launcher_->starting());
  EXPECT_EQ(launcher_->launcher().notice_text(), "The game files are not ready: see the Play page.");
  Frames(40);
  EXPECT_TRUE(DialogOpen());
  EXPECT_EQ(starts_, 0);
}

TEST_F(LauncherStartTest, ClosingRestoresTheNavigationBits) {
  // Both navigation bits start off and an unrelated one on, so the test can tell putting the old
  // bits back from clearing or keeping all the flags.
  io().ConfigFlags &= ~(ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
  io().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  Open();
  Frame();
  EXPECT_TRUE(io().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
  EXPECT_TRUE(io().ConfigFlags & ImGuiConfigFlags_NavEnableGamepad);
  Click(QuitButton());
  EXPECT_FALSE(DialogOpen());
  EXPECT_FALSE(io().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
  EXPECT_FALSE(io().ConfigFlags & ImGuiConfigFlags_NavEnableGamepad);
  EXPECT_TRUE(io().ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
}

TEST_F(LauncherDialogTest, TheLanguageInTheStoreSwitchesTranslationEveryFrame) {
  Open();
  const struct {
    const char* value;
    bool translated;
  } rows[] = {{"pt-BR", true}, {"pt-br", false}, {" pt-BR", false}, {"pt-BR ", false},
              {"", false},     {"es-MX", false}, {"pt-BR", true},   {"en-US", false}};
  // Only the exact text "pt-BR" turns translation on; another case or a stray space does not. The
  // second "pt-BR" row shows that it comes back on after being off.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("'") + row.value + "'");
    settings_.Set("tbx_language", row.value);
    Frame();
    EXPECT_EQ(TranslationEnabled.load(), row.translated);
  }
  // The switch is shared beyond this fixture, so it is put back even when a row above has failed.
  TranslationEnabled.store(false);
}

// The header picture lives beside the program: here, the test binary's folder.
class HeaderArtTest : public ::testing::Test {
 protected:
  // Removes the whole assets folder beside the test program, so nothing else may be kept there.
  void TearDown() override { fs::remove_all(rex::filesystem::GetExecutableFolder() / "assets"); }
  static fs::path ArtFile() {
    return rex::filesystem::GetExecutableFolder() / "assets" / "launcher" / "header-art.png";
  }
  static void WriteArt(const std::string& bytes) {
    fs::create_directories(ArtFile().parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the picture is loaded.
    std::ofstream(ArtFile(), std::ios::binary) << bytes;
  }
  // A 2 x 1 picture (stb decodes by content, not by name).
  static std::string TwoPixelBitmap() {
    std::string b = "BM";
    // Bitmap fields are little-endian, lowest byte first: 62 becomes 3E 00 00 00.
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](uint16_t v) {
      b.push_back(static_cast<char>(v & 0xFF));
      b.push_back(static_cast<char>(v >> 8));
    };
    // 54 bytes of headers and 8 of pixels.
    u32(62);  // file size
    u32(0);
    u32(54);  // pixel offset
    u32(40);  // header size
    u32(2);   // width
    u32(1);   // height
    // One colour plane, then 24 bits for each pixel.
    u16(1);
    u16(24);
    u32(0);
    u32(8);
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    // Two pixels of three bytes make 6, and bitmap rows are padded to a multiple of four, so 8.
    // The length is given because the string would otherwise end at the first zero byte and lose
    // the padding.
    b += std::string("\x10\x20\x30\x40\x50\x60\x00\x00", 8);
    return b;
  }
  rex::ui::ImmediateDrawer drawer_;
  CapturedLog log_;
};

TEST_F(HeaderArtTest, MissingUndecodableAndReadablePictures) {
  // A folder left by an interrupted run would spoil the missing-picture case. A missing picture is
  // normal and logs nothing; one that cannot be decoded logs a warning.
  fs::remove_all(rex::filesystem::GetExecutableFolder() / "assets");
  EXPECT_EQ(LoadHeaderArt(&drawer_), nullptr);
  EXPECT_TRUE(log_.Texts(spdlog::level::warn).empty());

  WriteArt("not a picture");
  EXPECT_EQ(LoadHeaderArt(&drawer_), nullptr);
  EXPECT_EQ(log_.Texts(spdlog::level::warn),
            std::vector<std::string>{"Launcher header art could not be decoded: " + ArtFile().string()});

  WriteArt(TwoPixelBitmap());
  auto texture = LoadHeaderArt(&drawer_);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->width(), 2u);
  EXPECT_EQ(texture->height(), 1u);
  // Still the one warning from the undecodable file: a readable picture adds none.
  EXPECT_EQ(log_.Texts(spdlog::level::warn).size(), 1u);
  EXPECT_EQ(LoadHeaderArt(nullptr), nullptr);
}

TEST(LauncherHeaderTest, GradientThenThePictureAgainstTheRightEdge) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // no layout file in the working folder
  ImGui::GetIO().DisplaySize = ImVec2(800, 600);
  // No renderer is attached to build the font atlas, and NewFrame needs it built.
  ImGui::GetIO().Fonts->Build();
  ImGui::NewFrame();
  ImDrawList* list = ImGui::GetForegroundDrawList();
  const size_t before = list->CmdBuffer.Size;
  const size_t vertices = list->VtxBuffer.Size;
  qvx::HeaderContext header;
  header.draw_list = list;
  header.min = ImVec2(0, 0);
  header.max = ImVec2(800, 90);
  LauncherHeader(nullptr, 8.888889f)(header);
  EXPECT_EQ(list->VtxBuffer.Size - vertices, 4u);  // one gradient rectangle
  // Any non-null handle will do: the test only inspects the draw list, and nothing is rendered.
  const ImTextureID picture = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(77));
  const size_t with_picture = list->VtxBuffer.Size;
  LauncherHeader(picture, 2.0f)(header);
  ASSERT_EQ(list->VtxBuffer.Size - with_picture, 8u);  // gradient, then the picture
  // The picture spans the header's height at its aspect, up to the right edge.
  const ImDrawVert* image = &list->VtxBuffer[with_picture + 4];
  // Taking the smallest and largest x makes the check independent of the order of the corners.
  float left = 1e9f, right = -1e9f;
  for (int i = 0; i < 4; ++i) {
    left = std::min(left, image[i].pos.x);
    right = std::max(right, image[i].pos.x);
  }
  // The header is 90 high, so at aspect 2 the picture is 180 wide and starts at 620.
  EXPECT_FLOAT_EQ(left, 800 - 90 * 2.0f);
  EXPECT_FLOAT_EQ(right, 800);
  EXPECT_GE(static_cast<size_t>(list->CmdBuffer.Size), before);
  ImGui::EndFrame();
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace tbx::test

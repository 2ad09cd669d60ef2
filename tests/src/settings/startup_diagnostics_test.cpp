/*
 * Checks how flags, stored settings, monitor, adapters and window sizes become one StartupSummary,
 * and how that summary is then worded twice: as log lines and as the shorter fields of a crash
 * digest. The fixture supplies made-up hardware and an empty folder; a test changes a few inputs,
 * builds the summary again and compares texts. Tests that set flags go through Summary(), which
 * binds the store afresh, while those that call store_.Set build the summary directly, without
 * another Bind.
 */
#include "settings/startup_diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qvx/sha256.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/system/graphics_adapters.h"
#include "platform/startup_banner.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using tbx::test::TempFolder;
using tbx::test::WriteFileBytes;

namespace {

using Adapters = std::vector<rex::system::GraphicsAdapter>;

// The starting state is a 1280x720 window on a 1920x1080 primary monitor with one adapter, so a
// test states only what differs from that.
class StartupDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The index comes first, then the name and the vendor and device numbers, which the log prints
    // in hex as 10DE/2204.
    Provide({{0, "Test GPU", 0x10DE, 0x2204, false}});
    monitor_.width = 1920;
    monitor_.height = 1080;
    monitor_.refresh_rate = 60;
    monitor_.scale = 1.0f;
    window_.requested_width = 1280;
    window_.requested_height = 720;
    window_.window_width = 1280;
    window_.window_height = 720;
    window_.output_width = 1280;
    window_.output_height = 720;
  }
  // The provider is global, so it is cleared to keep the made-up adapters out of later tests.
  void TearDown() override { rex::system::SetAdapterProvider({}); }
  static void Provide(Adapters adapters) {
    // The list is captured by copy because the provider is called long after Provide has returned;
    // a reference would dangle.
    rex::system::SetAdapterProvider([adapters] { return adapters; });
  }
  tbx::StartupSummary Summary() {
    // Neither of these two files is ever written by the tests here, so the summary rests on flags,
    // defaults and the fixture's members. Binding on every call comes after the flags a test has
    // just set.
    store_.Bind(dir_ / "settings.toml", dir_ / "tumbo_racers.toml");
    // The temporary folder also serves as the game folder, where default.xex is looked for.
    return tbx::BuildStartupSummary(store_, monitor_, monitor_index_, dir_.path(), window_);
  }
  std::vector<std::string> Lines() { return tbx::FormatSettingsSummary(Summary()); }
  // The line that starts with `prefix`, or "" when none does.
  std::string LineStarting(const std::string& prefix) {
    // Lines() builds the whole summary again, so the result reflects flags changed just before the
    // call.
    for (const std::string& line : Lines()) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
  }

  TempFolder dir_;
  tbx::GameSettings store_;
  tbx::MonitorInfo monitor_;
  // 0 is worded as the primary monitor; 2 becomes "Display 2" in the launcher text and "monitor=2"
  // in the runtime line.
  std::int32_t monitor_index_ = 0;
  tbx::LaunchWindowInfo window_;
  tbx::test::CapturedLog log_;
};

}  // namespace

TEST_F(StartupDiagnosticsTest, DefaultRunLogsTheWholeBlockAndTheDigest) {
  store_.Bind(dir_ / "settings.toml", dir_ / "tumbo_racers.toml");
  tbx::LogStartupDiagnostics(store_, monitor_, 0, dir_.path(), window_);
  // The order is part of what is tested, and other tests pick lines out by position. OS, CPU and
  // processor count come from the running machine, so they are computed here to let the block
  // match anywhere. With no default.xex in the folder, the game line has no size, reads
  // status=missing, and no sha256 line follows.
  const std::vector<std::string> expected = {
      "Runtime configuration:",
      "Launcher Display: Display mode=Windowed | Window size=1280x720 | Monitor=Default (primary) | VSync=On",
      "Launcher Gameplay: Language=English | Skip intro=Off | Unlock secret characters=Off | Unlock race tracks=Off"
      " | Frame rate=60 | Frame rate in title=On | Render resolution in title=Off | Frame counter=Hidden",
      "Launcher Graphics: Graphics card=Test GPU | Render resolution=Original (1280x720) | Internal render "
      "resolution=100% Native | Anti-aliasing=Off | Multisampling=2x MSAA | Texture filtering=Game",
      "Runtime OS: " + tbx::WindowsVersionText(),
      "Runtime CPU: " + tbx::CpuBrandText() + " | logical processors=" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)),
      "Runtime GPU: Test GPU | adapter=0 | vendor/device=10DE/2204",
      "Runtime display: 1920x1080@60Hz | scale=100% | monitor=primary | windowed | window=1280x720 | output=1280x720",
      "Runtime game: title_id=5C3E91A4 | default.xex | fingerprint=version 0.0.0.3 | status=missing",
      "Runtime language: English | package=INT | user_language=1 | user_country=103",
      "Runtime frame pacing: frame rate=60 | simulation=real-time delta | interpolation=off | present=immediate flip"
      " | host VBlank (VSync On)",
      "Runtime renderer: render=1280x720 | guest=1280x720 | internal=100% (host 4/4, resolve 1x) | msaa=2x native"
      " | anti-aliasing=Off | texture filtering=Game | target=default",
      "Runtime input: keyboard_mode=On",
  };
  const auto captured = log_.Lines();
  // Stops the test on a different count, since the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(captured.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(captured[i].text, expected[i]);
    EXPECT_EQ(captured[i].level, spdlog::level::info);
    EXPECT_EQ(captured[i].logger, "core");
    EXPECT_EQ(captured[i].file, "src/settings/settings.cpp");
    EXPECT_EQ(captured[i].function, "tbx::LogStartupDiagnostics");
  }

  // Built from a new summary with the same inputs. The digest words some things differently from
  // the log: the language is the tag en-US instead of English, and online is a field of its own.
  const tbx::CrashDigest digest = tbx::BuildCrashDigest(Summary());
  EXPECT_EQ(digest.gpu, "Test GPU");
  EXPECT_EQ(digest.selected_adapter, "Test GPU");
  EXPECT_EQ(digest.display, "1920x1080 | windowed | window=1280x720 | output=1280x720");
  EXPECT_EQ(digest.timing, "frame_rate=60 | immediate flip | host VBlank (VSync On)");
  EXPECT_EQ(digest.renderer,
            "render=1280x720 | internal=100% | msaa=2x native | anti-aliasing=Off | texture filtering=Game");
  EXPECT_EQ(digest.language, "en-US");
  EXPECT_EQ(digest.online, "disabled");
}

TEST_F(StartupDiagnosticsTest, FrameRateTexts) {
  store_.Bind(dir_ / "settings.toml", dir_ / "tumbo_racers.toml");
  // The text must be a complete number: " 144" is accepted, but "144 " and "120abc" fall back to
  // 60. Being a number is not enough either, as 75, -30 and 100001 also become 60. 0 is worded
  // "Unlimited" and 30 gets the suffix "Original".
  const std::pair<const char*, const char*> cases[] = {{"75", "60"},     {"0", "Unlimited"}, {"30", "30 Original"},
                                                       {"120abc", "60"}, {"240", "240"},     {"-30", "60"},
                                                       {" 144", "144"},  {"144 ", "60"},     {"100001", "60"}};
  for (const auto& [value, text] : cases) {
    store_.Set("tbx_frame_rate", value);
    const auto summary = tbx::BuildStartupSummary(store_, monitor_, 0, dir_.path(), window_);
    // The launcher text and the runtime text are separate fields, and both must show the value
    // after the fallback.
    EXPECT_EQ(summary.frame_rate, text) << value;
    EXPECT_EQ(summary.runtime_frame_rate, text) << value;
  }
}

TEST_F(StartupDiagnosticsTest, SelectedCardAndAdapterInUse) {
  Provide({{0, "Card", 0x1002, 0x73BF, false}, {1, "Other", 0, 0, false}});
  // An index that no adapter has, a negative one, a non-number and an empty text all lead to the
  // first card.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "Other"}, {"7", "Card"}, {"-1", "Card"}, {"x", "Card"}, {"", "Card"}};
  for (const auto& [value, text] : cases) {
    ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_graphics_adapter", value));
    EXPECT_EQ(Summary().graphics_card, text) << value;
  }
  // The chosen card and the adapter in use come from different flags. The loop ended with an empty
  // choice, which means "Card", yet the runtime line follows d3d12_adapter and names "Other". Its
  // vendor and device are both 0, so that part is left out.
  ASSERT_TRUE(rex::cvar::SetFlagByName("d3d12_adapter", "1"));
  EXPECT_EQ(LineStarting("Runtime GPU:"), "Runtime GPU: Other | adapter=1");

  // The choice matches the adapter's own index, not its place in the list: 3 finds the second
  // entry. As both cards share a name, the index is added to tell them apart.
  Provide({{0, "Twin", 0, 0, false}, {3, "Twin", 0, 0, false}});
  ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_graphics_adapter", "3"));
  EXPECT_EQ(Summary().graphics_card, "Twin (3)");

  // With no adapters the two fields use different words: "Unavailable" for the chosen card and
  // "unknown" for the one in use, although d3d12_adapter still says 1.
  Provide({});
  const auto summary = Summary();
  EXPECT_EQ(summary.graphics_card, "Unavailable");
  EXPECT_EQ(tbx::BuildCrashDigest(summary).selected_adapter, "Unavailable");
  EXPECT_EQ(tbx::BuildCrashDigest(summary).gpu, "unknown");
  const auto lines = tbx::FormatSettingsSummary(summary);
  EXPECT_EQ(lines[3].rfind("Launcher Graphics: Graphics card=Unavailable | ", 0), 0u);
  EXPECT_EQ(lines[6], "Runtime GPU: unknown");
}

TEST_F(StartupDiagnosticsTest, DisplayAndWindowTexts) {
  monitor_index_ = 2;
  // A refresh rate of 0 drops the @Hz part, and a scale of 1.25 is printed as 125%.
  monitor_.refresh_rate = 0;
  monitor_.scale = 1.25f;
  window_.window_height = 0;
  window_.fullscreen = true;
  const auto summary = Summary();
  EXPECT_EQ(summary.monitor, "Display 2");
  EXPECT_EQ(tbx::FormatSettingsSummary(summary)[7],
            "Runtime display: 1920x1080 | scale=125% | monitor=2 | fullscreen | output=1280x720");
  // In the same state the digest keeps the window size, even with a height of 0, and says
  // "borderless fullscreen" where the log line says "fullscreen" and has no window part.
  EXPECT_EQ(tbx::BuildCrashDigest(summary).display,
            "1920x1080 | borderless fullscreen | window=1280x0 | output=1280x720");

  // A request of 0x0 reads as "Default", whatever size the window really has.
  window_.requested_width = 0;
  window_.requested_height = 0;
  EXPECT_EQ(Summary().window_size, "Default");
  // Width and height are settled separately: the negative width is replaced by the real window's
  // 1600, while the height keeps the requested 720.
  window_.requested_width = -1;
  window_.requested_height = 720;
  window_.window_width = 1600;
  EXPECT_EQ(Summary().window_size, "1600x720");
}

TEST_F(StartupDiagnosticsTest, RendererAndOptionTexts) {
  // Scale 3 turns the guest's 1280x720 into 3840x2160. At 75% the host scale is 3 x 0.75 = 2.25,
  // printed in quarters as 9/4, and the resolve factor is the next whole number, 3.
  ASSERT_TRUE(rex::cvar::SetFlagByName("resolution_scale", "3"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_internal_render_scale", "75"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("render_target_path_d3d12", "rtv"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_msaa_compatibility", "true"));
  // This effect name has no text of its own in the summary, so anti-aliasing reads "Off".
  ASSERT_TRUE(rex::cvar::SetFlagByName("swap_post_effect", "smaa"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("anisotropic_override", "1"));
  auto summary = Summary();
  EXPECT_EQ(summary.render_resolution, "3x (3840x2160)");
  EXPECT_EQ(summary.internal_render_resolution, "75% Performance");
  EXPECT_EQ(summary.anti_aliasing, "Off");
  EXPECT_EQ(summary.texture_filtering, "1");
  EXPECT_EQ(summary.multisampling, "4x MSAA (Compatibility)");
  EXPECT_EQ(LineStarting("Runtime renderer:"),
            "Runtime renderer: render=3840x2160 | guest=1280x720 | internal=75% (host 9/4, resolve 3x) | "
            "msaa=4x compatibility | anti-aliasing=Off | texture filtering=1 | target=rtv");
  EXPECT_EQ(tbx::BuildCrashDigest(summary).renderer,
            "render=3840x2160 | internal=75% | msaa=4x compatibility | anti-aliasing=Off | texture filtering=1");

  // From 2 to 5 the stored number is a power-of-two step: 2 is 2x, 3 is 4x, 4 is 8x and 5 is 16x.
  // -1 leaves the choice to the game and 0 turns filtering off. Numbers without a wording, 7 here
  // and 1 above, are shown as they stand.
  const std::pair<const char*, const char*> filtering[] = {{"-1", "Game"}, {"0", "Off"}, {"2", "2x"}, {"3", "4x"},
                                                           {"4", "8x"},    {"5", "16x"}, {"7", "7"}};
  for (const auto& [value, text] : filtering) {
    store_.Set("anisotropic_override", value);
    EXPECT_EQ(tbx::BuildStartupSummary(store_, monitor_, 0, dir_.path(), window_).texture_filtering, text);
  }
  // Naming std::pair lets both texts decay to const char*, so the three entries have one type
  // although their lengths differ.
  for (const auto& [value, text] :
       {std::pair{"fxaa", "FXAA"}, std::pair{"fxaa_extreme", "FXAA Extreme"}, std::pair{"none", "Off"}}) {
    store_.Set("swap_post_effect", value);
    EXPECT_EQ(tbx::BuildStartupSummary(store_, monitor_, 0, dir_.path(), window_).anti_aliasing, text);
  }

  // The two scales cancel out: 2 x 0.5 = 1, which is 4 quarters and a resolve factor of 1,
  // although the render resolution still reads 2560x1440.
  ASSERT_TRUE(rex::cvar::SetFlagByName("resolution_scale", "2"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_internal_render_scale", "50"));
  summary = Summary();
  EXPECT_EQ(summary.render_resolution, "2x (2560x1440)");
  EXPECT_EQ(summary.internal_render_resolution, "50% Low-end");
  EXPECT_EQ(summary.host_quarters, 4);
  EXPECT_EQ(summary.resolve_factor, 1);
}

TEST_F(StartupDiagnosticsTest, LanguageTearingOnlineAndControllers) {
  ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_language", "es-ES"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("user_language", "5"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("user_country", "31"));
  // One flag drives two texts: with tearing allowed, VSync reads Off and the frame pacing line
  // ends in "host Immediate" instead of "host VBlank".
  ASSERT_TRUE(rex::cvar::SetFlagByName("d3d12_allow_variable_refresh_rate_and_tearing", "true"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_online_enabled", "true"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("mnk_mode", "false"));
  // The controller part is added only when there is text for it; the default run's input line ends
  // after keyboard_mode.
  window_.controllers = "Pad A, Pad B";
  const auto summary = Summary();
  const auto lines = tbx::FormatSettingsSummary(summary);
  // "VSync=Off" is nine characters long and closes the display line, so the last nine characters
  // are compared.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 9), "VSync=Off");
  EXPECT_EQ(LineStarting("Runtime language:"),
            "Runtime language: Español (España) | package=ESN | user_language=5 | user_country=31");
  EXPECT_EQ(LineStarting("Runtime frame pacing:"),
            "Runtime frame pacing: frame rate=60 | simulation=real-time delta | interpolation=off | "
            "present=immediate flip | host Immediate (tearing allowed)");
  EXPECT_EQ(LineStarting("Runtime input:"), "Runtime input: keyboard_mode=Off | controller=Pad A, Pad B");
  const auto digest = tbx::BuildCrashDigest(summary);
  EXPECT_EQ(digest.language, "es-ES");
  EXPECT_EQ(digest.online, "enabled");
  EXPECT_EQ(digest.timing, "frame_rate=60 | immediate flip | host Immediate (tearing allowed)");
}

TEST_F(StartupDiagnosticsTest, GameFilesLine) {
  // Fifteen bytes, which is where size=15 in the expected line comes from.
  const std::string xex = "XEX2 test image";
  WriteFileBytes(dir_ / "default.xex", xex);
  // Size and hash are computed from the same bytes that were written as default.xex, so the two
  // must agree and the status becomes "verified".
  WriteFileBytes(dir_ / "manifest.toml", "[default_xex]\nsize = " + std::to_string(xex.size()) + "\nsha256 = \"" +
                                             qvx::Sha256Hex(xex) + "\"\n");
  // A named object keeps the variable set until the test ends; a temporary would be gone before
  // Lines() reads the manifest.
  const tbx::test::ScopedEnv manifest("TBX_GAME_MANIFEST", (dir_ / "manifest.toml").string());
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Runtime game: title_id=5C3E91A4 | default.xex | size=15 | fingerprint=version 0.0.0.3 | "
                      "status=verified"),
            lines.end());
  // The hash has a line to itself, which the default run lacks because it has no game file.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Runtime game sha256: " + qvx::Sha256Hex(xex)), lines.end());
}

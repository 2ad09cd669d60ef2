/*
 * Tests the settings store against real files in a temporary folder and the process-wide flag
 * registry. Bind takes the registry's values as the loaded state, Set changes the store's copy,
 * and Save writes what differs from the loaded state to the player file. The registry gets edited
 * values through ApplyLiveSettings, not through Save. Further tests cover start-only settings, the
 * launcher's placement and the game window's size, with made-up monitors and window frames in
 * place of the real ones.
 */
#include "settings/game_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/system/graphics_adapters.h"
#include "rex/ui/displays.h"
#include "settings/setting_flags.h"
#include "settings/settings.h"
#include "settings/settings_at_start.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using tbx::test::ReadFileBytes;
using tbx::test::TempFolder;
using tbx::test::WriteFileBytes;

namespace {

// Expected at the start of the player file byte for byte; a change to the writer's header has to
// be repeated here.
const std::string kHeader =
    "# Tumbo Racers player settings, written by the launcher.\n"
    "# Loaded after tumbo_racers.toml. Remove a line to use the shipped value.\n";

rex::ui::DisplayInfo Display(int width, int height, int work_width, int work_height, float scale, bool primary) {
  rex::ui::DisplayInfo d;
  d.width = width;
  d.height = height;
  d.work_width = work_width;
  d.work_height = work_height;
  d.scale = scale;
  d.primary = primary;
  return d;
}

class GameSettingsTest : public ::testing::Test {
 protected:
  // The marker is process-wide and makes Bind write a file, so one left over from another test
  // would break the checks that no file exists.
  void SetUp() override { tbx::AdapterValueCorrected = false; }
  // The providers outlive the fixture unless removed, and one test installs a provider that refers
  // to a local variable of its body.
  void TearDown() override {
    rex::ui::SetDisplayProvider({});
    rex::ui::SetWindowFrameSizeProvider({});
  }

  fs::path player() const { return dir_ / "user_data" / "settings.toml"; }
  fs::path shipped() const { return dir_ / "tumbo_racers.toml"; }
  void Bind() { store_.Bind(player(), shipped()); }
  // A failed ASSERT returns from this helper, not from the calling test, which goes on with the
  // old flag value.
  static void SetFlag(const char* key, const std::string& value) {
    ASSERT_TRUE(rex::cvar::SetFlagByName(key, value)) << key;
  }
  std::vector<std::string> Texts(spdlog::level::level_enum level) { return log_.Texts(level); }
  void Monitors(std::vector<rex::ui::DisplayInfo> displays) {
    rex::ui::SetDisplayProvider([displays] { return displays; });
  }
  static void Frame(int width, int height) {
    rex::ui::SetWindowFrameSizeProvider([width, height](uint32_t) {
      return std::optional<rex::ui::FrameSize>(rex::ui::FrameSize{width, height});
    });
  }

  TempFolder dir_;
  tbx::GameSettings store_;
  tbx::test::CapturedLog log_;
};

}  // namespace

TEST_F(GameSettingsTest, UnchangedSaveWritesNoFileAndAnUndoneEditNeither) {
  SetFlag("tbx_language", "es-MX");
  Bind();
  EXPECT_EQ(store_.Get("tbx_language", "x"), "es-MX");
  EXPECT_EQ(store_.Get("tbx_graphics_adapter", "fallback"), "fallback");  // empty counts as absent
  EXPECT_EQ(store_.Get("not_a_key", "fb"), "fb");
  EXPECT_TRUE(store_.GetBool("tbx_show_fps", false));
  EXPECT_TRUE(store_.Save());
  EXPECT_FALSE(fs::exists(player()));
  EXPECT_FALSE(fs::exists(player().parent_path()));

  // Save compares values with the loaded ones instead of remembering that a key was touched, so
  // setting a key back leaves nothing to write.
  store_.Set("tbx_language", "pt-BR");
  store_.Set("tbx_language", "es-MX");
  EXPECT_TRUE(store_.Save());
  EXPECT_FALSE(fs::exists(player()));
}

// Keys are written in alphabetical order, not in the order they were set. Text is quoted and
// escaped, booleans are bare.
TEST_F(GameSettingsTest, SaveWritesOnlyChangedKeysAndThenHoldsThemAsLoaded) {
  Bind();
  store_.Set("tbx_skip_intro", "true");
  store_.Set("tbx_online_name", "Say \"hi\"");
  ASSERT_TRUE(store_.Save());
  EXPECT_EQ(ReadFileBytes(player()), kHeader +
                                         "\n# Set from the launcher\n"
                                         "tbx_online_name = \"Say \\\"hi\\\"\"\n"
                                         "tbx_skip_intro = true\n");
  // The registry is not touched by a save.
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_skip_intro"), "false");
  // With the file gone, a second save would recreate it if any difference were left. It does not,
  // because the saved values have become the loaded state.
  fs::remove(player());
  EXPECT_TRUE(store_.Save());
  EXPECT_FALSE(fs::exists(player()));
}

TEST_F(GameSettingsTest, PlayerNamesAreCheckedBeforeSaving) {
  Bind();
  store_.Set("tbx_player_2_name", std::string(16, 'q'));
  // Eight letters of two bytes each make 16 bytes, and the name is refused like the 16 letters
  // above: the limit counts UTF-8 bytes, not characters.
  store_.Set("tbx_player_3_name", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  store_.Set("tbx_player_4_name", "  Ann ");
  ASSERT_TRUE(store_.Save());
  EXPECT_EQ(store_.Get("tbx_player_2_name", ""), "Player 2");
  EXPECT_EQ(store_.Get("tbx_player_3_name", ""), "Player 3");
  // Names falling back to what was loaded are no change; the valid one keeps its blanks.
  EXPECT_EQ(ReadFileBytes(player()), kHeader + "\n# Set from the launcher\ntbx_player_4_name = \"  Ann \"\n");
}

TEST_F(GameSettingsTest, UnregisteredChangedKeyFailsTheWholeSave) {
  // Makes the store track a key that has no flag behind it. Saving it fails before anything is
  // written, so the valid tbx_skip_intro change stays out of the file too.
  tbx::AddLauncherKey("tbx_test_missing_key");
  Bind();
  store_.Set("tbx_skip_intro", "true");
  store_.Set("tbx_test_missing_key", "1");
  EXPECT_FALSE(store_.Save());
  EXPECT_FALSE(fs::exists(player()));
  const auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "Cannot save tbx_test_missing_key: the setting is not registered");
  EXPECT_EQ(lines.back().level, spdlog::level::err);
  EXPECT_EQ(lines.back().file, "src/settings/settings.cpp");
  EXPECT_EQ(lines.back().function, "tbx::GameSettings::Save");
}

TEST_F(GameSettingsTest, FailedWriteKeepsThePairsForTheNextSave) {
  Bind();
  store_.Set("tbx_skip_intro", "true");
  fs::create_directories(player().parent_path());
  // Save writes to a .tmp file beside the target. A non-empty folder of that name blocks it, which
  // makes the write fail without relying on file permissions.
  fs::create_directories(fs::path(player().string() + ".tmp") / "blocker");
  EXPECT_FALSE(store_.Save());
  EXPECT_EQ(Texts(spdlog::level::err).back(), "Cannot write player settings to " + player().string());

  fs::remove_all(player().string() + ".tmp");
  // No Set is repeated here: the edit has to survive the failed save as a pending difference.
  ASSERT_TRUE(store_.Save());
  EXPECT_NE(ReadFileBytes(player()).find("tbx_skip_intro = true\n"), std::string::npos);
}

// Reset prefers the shipped value and falls back to the registered default. Save still compares
// with the values at Bind: tbx_show_fps is in the shipped file but was already true, so it is not
// written, while tbx_unlock_race_tracks goes from true to false and is. The number 1.5 turns into
// the text 1.500000 and is quoted, since tbx_online_name is a text setting.
TEST_F(GameSettingsTest, ResetTakesShippedValuesAndSaveWritesOnlyWhatDiffers) {
  WriteFileBytes(shipped(),
                 "tbx_show_fps = true\n"
                 "tbx_skip_intro = true\n"
                 "tbx_frame_rate = 120\n"
                 "tbx_online_name = 1.5\n"
                 "window_width = [1, 2]\n"
                 "[section]\n"
                 "tbx_language = \"pt-BR\"\n");
  SetFlag("tbx_unlock_race_tracks", "true");
  SetFlag("window_width", "1600");
  Bind();
  store_.ResetToDefaults();
  EXPECT_EQ(store_.Get("tbx_skip_intro", ""), "true");
  EXPECT_EQ(store_.Get("tbx_frame_rate", ""), "120");
  EXPECT_EQ(store_.Get("tbx_online_name", ""), "1.500000");
  EXPECT_EQ(store_.Get("tbx_unlock_race_tracks", ""), "false");  // registered default
  EXPECT_EQ(store_.Get("window_width", ""), "1280");             // an array: registered default
  EXPECT_EQ(store_.Get("tbx_language", ""), "en-US");            // only the top level counts
  ASSERT_TRUE(store_.Save());
  EXPECT_EQ(ReadFileBytes(player()), kHeader +
                                         "\n# Set from the launcher\n"
                                         "tbx_frame_rate = 120\n"
                                         "tbx_online_name = \"1.500000\"\n"
                                         "tbx_skip_intro = true\n"
                                         "tbx_unlock_race_tracks = false\n"
                                         "window_width = 1280\n");
}

TEST_F(GameSettingsTest, ResetWithoutShippedFileWarnsAndUsesRegisteredDefaults) {
  SetFlag("tbx_skip_intro", "true");
  Bind();
  store_.ResetToDefaults();
  EXPECT_EQ(store_.Get("tbx_skip_intro", ""), "false");
  const auto warnings = Texts(spdlog::level::warn);
  // One warning for the whole file, not one for each key that falls back.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Cannot read " + shipped().string() + ": ", 0), 0u) << warnings[0];
  EXPECT_GT(warnings[0].size(), ("Cannot read " + shipped().string() + ": ").size());
}

TEST_F(GameSettingsTest, KeysRegisteredLaterAreTakenInOnRefresh) {
  tbx::AddLauncherKey("tbx_test_late_key");
  Bind();
  EXPECT_EQ(store_.Get("tbx_test_late_key", "none"), "none");
  // Static, so the storage bound into the flag entry stays valid after the test body ends.
  static rex::cvar::StringCell cell;
  rex::cvar::FlagEntry entry;
  entry.name = "tbx_test_late_key";
  entry.default_text = "late";
  rex::cvar::BindCell(entry, cell);
  const rex::cvar::FlagRegistrar handle{tbx::RegisterSettingFlag(std::move(entry))};
  ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_test_late_key", "late"));
  // The refreshed value counts as loaded, so the save that follows finds no difference; the later
  // Set does make one.
  store_.RefreshFromFlags();
  EXPECT_EQ(store_.Get("tbx_test_late_key", "none"), "late");
  EXPECT_TRUE(store_.Save());
  EXPECT_FALSE(fs::exists(player()));
  store_.Set("tbx_test_late_key", "changed");
  EXPECT_TRUE(store_.Save());
  EXPECT_NE(ReadFileBytes(player()).find("tbx_test_late_key = \"changed\"\n"), std::string::npos);
}

TEST_F(GameSettingsTest, CorrectedGraphicsCardIsSavedAtBind) {
  SetFlag("tbx_graphics_adapter", "2");
  // Bind takes the corrected flag as the loaded value, so a normal save would see no change and
  // the correction would never reach the file. The marker makes Bind write it at once and is then
  // cleared.
  tbx::AdapterValueCorrected = true;
  Bind();
  EXPECT_FALSE(tbx::AdapterValueCorrected);
  EXPECT_EQ(ReadFileBytes(player()), kHeader + "\n# Set from the launcher\ntbx_graphics_adapter = \"2\"\n");
  // What was saved is what was loaded.
  fs::remove(player());
  EXPECT_TRUE(store_.Save());
  EXPECT_FALSE(fs::exists(player()));
}

TEST_F(GameSettingsTest, MissingGraphicsCardIsCorrectedAtStartAndTheCorrectionSaved) {
  rex::system::SetAdapterProvider([] {
    // The setting holds a card's index, not its place in the list. Indexes 0 and 2 leave a gap, so
    // 1 matches no card, although the list has a second entry.
    return std::vector<rex::system::GraphicsAdapter>{{0, "Card Zero", 0, 0, false}, {2, "Card Two", 0, 0, false}};
  });
  SetFlag("tbx_graphics_adapter", "1");  // a card that is gone
  tbx::ApplyGraphicsAdapter();
  // Removed here because TearDown does not reset the adapter provider.
  rex::system::SetAdapterProvider({});
  EXPECT_EQ(rex::cvar::GetFlagByName("d3d12_adapter"), "0");
  Bind();
  EXPECT_EQ(store_.Get("tbx_graphics_adapter", ""), "0");
  EXPECT_EQ(ReadFileBytes(player()), kHeader + "\n# Set from the launcher\ntbx_graphics_adapter = \"0\"\n");
  EXPECT_FALSE(tbx::AdapterValueCorrected);
  EXPECT_EQ(Texts(spdlog::level::warn).back(), "Graphics card 1 is not available, using Card Zero");
}

TEST_F(GameSettingsTest, SaveNowWritesPairsWithoutTouchingTheStore) {
  Bind();
  // The pairs go straight to the file; the store and the registry keep their old values, as the
  // last two checks show.
  ASSERT_TRUE(store_.SaveNow({{"tbx_launcher_x", "40"}, {"tbx_skip_intro", "true"}}));
  EXPECT_EQ(ReadFileBytes(player()),
            kHeader + "\n# Set from the launcher\ntbx_launcher_x = 40\ntbx_skip_intro = true\n");
  EXPECT_EQ(store_.Get("tbx_skip_intro", ""), "false");
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_skip_intro"), "false");
}

TEST_F(GameSettingsTest, StartOnlyChangesNeedARestart) {
  SetFlag("monitor", "0");
  SetFlag("tbx_graphics_adapter", "");
  Bind();
  store_.SnapshotStartOnlySettings(false);
  EXPECT_FALSE(store_.StartOnlySettingsChanged());
  // For monitor, 0, 1 and an empty value all mean the primary one, so changing between them needs
  // no restart. The graphics card has no such rule: empty and 0 count as different below.
  store_.Set("monitor", "1");
  EXPECT_FALSE(store_.StartOnlySettingsChanged());
  store_.Set("monitor", "");
  EXPECT_FALSE(store_.StartOnlySettingsChanged());
  store_.Set("monitor", "2");
  EXPECT_TRUE(store_.StartOnlySettingsChanged());
  // Puts monitor back first, so that the graphics card alone decides the next check.
  store_.Set("monitor", "0");
  store_.Set("tbx_graphics_adapter", "0");
  EXPECT_TRUE(store_.StartOnlySettingsChanged());
  store_.Set("tbx_graphics_adapter", "");
  store_.Set("tbx_skip_intro", "true");  // live: no restart
  EXPECT_FALSE(store_.StartOnlySettingsChanged());
}

TEST_F(GameSettingsTest, LauncherWindowSnapshotIsInDevicePixels) {
  // The flags hold logical units, and the snapshot multiplies them by the primary monitor's scale:
  // 1280x720 at 1.5 is 1920x1080, which therefore counts as unchanged. The other monitor's 1.25
  // would give 1600x900, so the last check also catches a snapshot that takes the first monitor in
  // the list.
  Monitors({Display(2560, 1440, 2560, 1400, 1.25f, false), Display(3840, 2160, 3840, 2100, 1.5f, true)});
  SetFlag("window_width", "1280");
  SetFlag("window_height", "720");
  store_.SnapshotStartOnlySettings(true);
  Bind();
  store_.Set("window_width", "1920");
  store_.Set("window_height", "1080");
  EXPECT_FALSE(store_.StartOnlySettingsChanged());
  store_.Set("window_width", "1600");
  store_.Set("window_height", "900");
  EXPECT_TRUE(store_.StartOnlySettingsChanged());
}

TEST_F(GameSettingsTest, ApplyLiveSettingsPushesValuesThenTheStartSettings) {
  Bind();
  store_.Set("tbx_skip_intro", "true");
  store_.Set("tbx_language", "pt-BR");
  store_.Set("tbx_msaa_compatibility", "true");
  store_.Set("tbx_player_2_name", "Lia");
  store_.Set("window_width", "999");  // start-only: left for the restart
  // Cleared first, so that finding it true afterwards proves that ApplyLiveSettings set it.
  tbx::TranslationEnabled = false;
  store_.ApplyLiveSettings();
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_skip_intro"), "true");
  EXPECT_EQ(rex::cvar::GetFlagByName("window_width"), "1280");
  // The compatibility setting is the inverse of the flag it drives: true turns native 2x MSAA off,
  // false turns it on.
  EXPECT_EQ(rex::cvar::GetFlagByName("native_2x_msaa"), "false");
  EXPECT_EQ(rex::cvar::GetFlagByName("user_language"), "9");
  EXPECT_EQ(rex::cvar::GetFlagByName("local_player_2_name"), "Lia");
  EXPECT_TRUE(tbx::TranslationEnabled.load());
  store_.Set("tbx_msaa_compatibility", "false");
  store_.ApplyLiveSettings();
  EXPECT_EQ(rex::cvar::GetFlagByName("native_2x_msaa"), "true");
}

TEST_F(GameSettingsTest, LauncherPlacementFromItsKeys) {
  SetFlag("tbx_launcher_x", "100");
  SetFlag("tbx_launcher_y", "-20");
  SetFlag("tbx_launcher_width", "1280");
  SetFlag("tbx_launcher_height", "720");
  SetFlag("tbx_launcher_maximized", "true");
  const tbx::SavedPlacement placement = tbx::ReadLauncherPlacement();
  // The rectangle holds edges, not a size: right is 100 + 1280 and bottom is -20 + 720. A negative
  // origin is kept.
  EXPECT_EQ(placement.rect, (tbx::ScreenRect{100, -20, 1380, 700}));
  EXPECT_TRUE(placement.maximised);
}

TEST_F(GameSettingsTest, GameWindowIsFittedIntoTheWorkArea) {
  // A secondary 1600x900 work area at 100 %, the primary at 125 %.
  Monitors({Display(2560, 1440, 2560, 1400, 1.25f, true), Display(1600, 900, 1600, 900, 1.0f, false)});
  Frame(16, 39);
  uint32_t asked_dpi = 0;
  rex::ui::SetWindowFrameSizeProvider([&asked_dpi](uint32_t dpi) {
    asked_dpi = dpi;
    return std::optional<rex::ui::FrameSize>(rex::ui::FrameSize{16, 39});
  });
  SetFlag("window_width", "1920");
  SetFlag("window_height", "1080");
  SetFlag("monitor", "2");
  // The frame leaves 1600 - 16 = 1584 by 900 - 39 = 861 for the client area. Height is the tighter
  // limit, 861 / 1080, so the width becomes 1530.67, cut to 1530. The logical size divides by the
  // primary's scale of 1.25, not the chosen monitor's: 1224 by 688.8, rounded to 689. That size is
  // written back to the flags, while the frame is asked for at the chosen monitor's 96 DPI.
  const tbx::GameWindowRect rect = tbx::ComputeGameWindowRect();
  ASSERT_TRUE(rect.valid);
  EXPECT_EQ(asked_dpi, 96u);
  EXPECT_EQ(rect.requested_width, 1920);
  EXPECT_EQ(rect.requested_height, 1080);
  EXPECT_EQ(rect.client_width, 1530);
  EXPECT_EQ(rect.client_height, 861);
  EXPECT_EQ(rect.logical_width, 1224);
  EXPECT_EQ(rect.logical_height, 689);
  EXPECT_TRUE(rect.fitted);
  EXPECT_EQ(rect.monitor_width, 1600);
  EXPECT_EQ(rect.work_height, 900);
  EXPECT_EQ(rect.frame_width, 16);
  EXPECT_EQ(rect.frame_height, 39);
  EXPECT_EQ(rex::cvar::GetFlagByName("window_width"), "1224");
  EXPECT_EQ(rex::cvar::GetFlagByName("window_height"), "689");
}

TEST_F(GameSettingsTest, GameWindowRequestAndMonitorChoice) {
  Monitors({Display(1920, 1080, 1920, 1040, 1.0f, false), Display(2560, 1440, 2560, 1400, 1.5f, true)});
  rex::ui::SetWindowFrameSizeProvider([](uint32_t) { return std::optional<rex::ui::FrameSize>(); });
  {
    SCOPED_TRACE("width 0 asks for 1280x720; monitor 3 of two is the primary");
    // A zero width discards the height of 900 as well, so the default size is used as a pair. At
    // scale 1.5 the flags get 1280 / 1.5 = 853 and 720 / 1.5 = 480.
    SetFlag("window_width", "0");
    SetFlag("window_height", "900");
    SetFlag("monitor", "3");
    const auto rect = tbx::ComputeGameWindowRect();
    ASSERT_TRUE(rect.valid);
    EXPECT_EQ(rect.requested_width, 1280);
    EXPECT_EQ(rect.requested_height, 720);
    EXPECT_EQ(rect.client_width, 1280);
    EXPECT_FALSE(rect.fitted);
    EXPECT_EQ(rect.monitor_width, 2560);
    EXPECT_FLOAT_EQ(rect.monitor_scale, 1.5f);
    EXPECT_EQ(rect.frame_width, 0);  // unknown frame size
    EXPECT_EQ(rex::cvar::GetFlagByName("window_width"), "853");
    EXPECT_EQ(rex::cvar::GetFlagByName("window_height"), "480");
  }
  {
    SCOPED_TRACE("a tall request is fitted by height");
    // Set again because the call above overwrote both size flags. The frame size is still unknown
    // and counts as 0, so the full work height of 1040 is available, and the 1:2 shape gives a
    // width of 520.
    SetFlag("window_width", "1000");
    SetFlag("window_height", "2000");
    SetFlag("monitor", "2");  // the list holds the primary first
    const auto rect = tbx::ComputeGameWindowRect();
    EXPECT_EQ(rect.client_height, 1040);
    EXPECT_EQ(rect.client_width, 520);
    EXPECT_TRUE(rect.fitted);
  }
  {
    SCOPED_TRACE("no monitor: invalid and nothing written");
    Monitors({});
    SetFlag("window_width", "1000");
    EXPECT_FALSE(tbx::ComputeGameWindowRect().valid);
    EXPECT_EQ(rex::cvar::GetFlagByName("window_width"), "1000");
    // A monitor without any area is treated like no monitor.
    Monitors({Display(0, 0, 0, 0, 1.0f, true)});
    EXPECT_FALSE(tbx::ComputeGameWindowRect().valid);
    EXPECT_EQ(rex::cvar::GetFlagByName("window_width"), "1000");
  }
}

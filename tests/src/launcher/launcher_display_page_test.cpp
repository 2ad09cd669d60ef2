// The launcher's Display page driven with the mouse: display mode, window size
// presets fitted to the monitor's work area, the monitor list and VSync.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rex/cvar.h"
#include "rex/ui/displays.h"
#include "settings/settings_at_start.h"
#include "tests/src/launcher/launcher_page_probe.h"

namespace tbx::test {
namespace {

// Drives the page with made-up monitors and window frame sizes, then compares what it shows, what
// it puts in the settings in memory and what Save writes out. The fixture installs both providers
// before the base set-up; a test that needs other monitors replaces the display provider, loads
// its stored values and only then opens the page. The rows are then read by position, so a change
// in the page's row order breaks the indices used here. The keys below are reset before and after
// each test, so that no value carries over into the next one.
const char* const kKeys[] = {"fullscreen", "window_width", "window_height", "monitor",
                             "d3d12_allow_variable_refresh_rate_and_tearing"};

// The work area starts at the monitor's own left edge, so only its size can differ from the
// monitor's. Fields not set here keep the defaults of DisplayInfo.
rex::ui::DisplayInfo Display(int left, int width, int height, int work_width, int work_height, bool primary,
                             float scale = 1.0f) {
  rex::ui::DisplayInfo d;
  d.left = left;
  d.width = width;
  d.height = height;
  d.work_left = left;
  d.work_width = work_width;
  d.work_height = work_height;
  d.primary = primary;
  d.scale = scale;
  return d;
}

// A full HD monitor whose task bar leaves 1920 x 1040.
const rex::ui::DisplayInfo kFullHd = Display(0, 1920, 1080, 1920, 1040, true);
// Stands to the right of kFullHd, whose width is this one's left edge. Its work height of 860 less
// a 39 pixel frame leaves 821: enough for 768, too little for 900.
const rex::ui::DisplayInfo kSmall = Display(1920, 1600, 900, 1600, 860, false);

class LauncherDisplayPageTest : public LauncherPageTest {
 protected:
  void SetUp() override {
    for (const char* key : kKeys) rex::cvar::ResetToDefault(key);
    UseDisplays({kFullHd});
    // A normal window's frame: 16 x 39 at 96 DPI, 24 x 58 at 144 DPI, unknown otherwise.
    rex::ui::SetWindowFrameSizeProvider([this](uint32_t dpi) -> std::optional<rex::ui::FrameSize> {
      // Recorded before the frame_known_ check, so a request is counted even when the answer is
      // "unknown".
      frame_dpis_.push_back(dpi);
      if (!frame_known_) return std::nullopt;
      if (dpi == 96) return rex::ui::FrameSize{16, 39};
      if (dpi == 144) return rex::ui::FrameSize{24, 58};
      return std::nullopt;
    });
    // Runs last, so that whatever the base fixture sets up already finds the test monitors and
    // frame sizes.
    LauncherPageTest::SetUp();
  }
  void TearDown() override {
    // The base fixture goes first, while the providers it may have used are still in place.
    LauncherPageTest::TearDown();
    rex::ui::SetDisplayProvider(nullptr);
    // The provider captures this fixture, so it must be gone before the fixture is destroyed.
    rex::ui::SetWindowFrameSizeProvider(nullptr);
    for (const char* key : kKeys) rex::cvar::ResetToDefault(key);
    // The flag outlives a test, and the preview test ends with it switched on.
    TranslationEnabled = false;
  }
  void OpenPage() {
    Open();
    ShowPage("Display");
    Frame();
  }
  static void UseDisplays(std::vector<rex::ui::DisplayInfo> displays) {
    // The lambda holds its own copy of the list, so callers may pass a temporary and each call
    // gives the same monitors.
    rex::ui::SetDisplayProvider([displays] { return displays; });
  }

  // Rows: 0 display mode, 1 window size, 2 monitor, 3 VSync.
  std::vector<WidgetSpot> Rows() {
    std::vector<WidgetSpot> rows = PageControls();
    EXPECT_EQ(rows.size(), 4u);
    // An EXPECT does not stop the function, and an ASSERT cannot be used in one that returns a
    // value. The resize keeps rows[0] to rows[3] valid after a wrong count.
    rows.resize(4);
    return rows;
  }

  std::vector<uint32_t> frame_dpis_;
  bool frame_known_ = true;
};

TEST_F(LauncherDisplayPageTest, EachRowWritesItsKeysAndSaveKeepsThemInTheSettingsFile) {
  UseDisplays({kFullHd, kSmall});
  OpenPage();
  const std::vector<WidgetSpot> rows = Rows();

  const std::vector<WidgetSpot> mode = Segments(rows[0]);
  ASSERT_EQ(mode.size(), 2u);
  // Clicking there, back and there again shows that both segments write, and leaves "true" for the
  // check after Save.
  ClickAt(mode[1]);
  EXPECT_EQ(settings_.Get("fullscreen", ""), "true");
  ClickAt(mode[0]);
  EXPECT_EQ(settings_.Get("fullscreen", ""), "false");
  ClickAt(mode[1]);
  EXPECT_EQ(settings_.Get("fullscreen", ""), "true");

  // 1280 x 720 is stored (the default): the third preset is 1600 x 900.
  ChooseInCombo(rows[1], 2);
  EXPECT_EQ(settings_.Get("window_width", ""), "1600");
  EXPECT_EQ(settings_.Get("window_height", ""), "900");
  // Picking an option must also close the list, or it would still be open for the next row's
  // clicks.
  EXPECT_EQ(OpenPopupWindow(), nullptr);

  const std::vector<WidgetSpot> monitors = OpenCombo(rows[2]);
  ASSERT_EQ(monitors.size(), 2u);
  ClickAt(monitors[1]);
  // Stored positions count from 1, so the list's index 1 is stored as "2".
  EXPECT_EQ(settings_.Get("monitor", ""), "2");

  // VSync is on (no tearing) by default: "Off" allows tearing.
  const std::vector<WidgetSpot> vsync = Segments(rows[3]);
  ASSERT_EQ(vsync.size(), 2u);
  ClickAt(vsync[0]);
  EXPECT_EQ(settings_.Get("d3d12_allow_variable_refresh_rate_and_tearing", ""), "true");

  Click(SaveButton());
  EXPECT_EQ(launcher_->launcher().notice_text(), "Settings saved.");
  const std::pair<const char*, const char*> saved[] = {{"fullscreen", "true"},
                                                       {"window_width", "1600"},
                                                       {"window_height", "900"},
                                                       {"monitor", "2"},
                                                       {"d3d12_allow_variable_refresh_rate_and_tearing", "true"}};
  for (const auto& [key, value] : saved) EXPECT_EQ(SavedSetting(key), value) << key;
}

// A preset is listed when it fits the work area less the frame in both directions. On a work area
// of 1610 x 960 at 96 DPI, 1594 x 921 is left: 900 fits in height, but 1600 is too wide, so the
// list ends at 1366 x 768.
TEST_F(LauncherDisplayPageTest, PresetsAreThoseThatFitTheWorkAreaOnceTheWindowFrameIsTakenOff) {
  const std::vector<std::string> up_to_1600 = {"1280 × 720", "1366 × 768", "1600 × 900"};
  const std::vector<std::string> all = {"1280 × 720",  "1366 × 768",  "1600 × 900", "1920 × 1080",
                                        "2560 × 1440", "3200 × 1800", "3840 × 2160"};
  // An empty dpis means that the frame must not be asked for at all, as when there is no monitor
  // to measure.
  struct Case {
    const char* name;
    std::vector<rex::ui::DisplayInfo> displays;
    const char* width;
    const char* height;
    const char* monitor;
    bool frame_known;
    std::vector<std::string> listed;
    std::vector<uint32_t> dpis;  // the DPIs the frame was asked for
  };
  // In the last case position 3 does not exist among two monitors, so the primary counts although
  // the system lists it second: 1040 less 39 leaves 1001, which holds 900. Measuring kSmall by
  // mistake would drop 1600 x 900 and show up in the list.
  const Case cases[] = {
      {"1920 x 1080 is too tall for 1040 less the frame", {kFullHd}, "1280", "720", "0", true, up_to_1600, {96}},
      {"the stored size stays listed though too large",
       {kFullHd},
       "3840",
       "2160",
       "0",
       true,
       {"1280 × 720", "1366 × 768", "1600 × 900", "3840 × 2160"},
       {96}},
      {"the frame's width alone rules 1600 x 900 out",
       {Display(0, 1610, 1000, 1610, 960, true)},
       "1280",
       "720",
       "0",
       true,
       {"1280 × 720", "1366 × 768"},
       {96}},
      // 1620 x 940 less 16 x 39 would hold 1600 x 900; less 24 x 58 it does not.
      {"150 % measures the frame at 144 DPI",
       {Display(0, 1620, 980, 1620, 940, true, 1.5f)},
       "1280",
       "720",
       "0",
       true,
       {"1280 × 720", "1366 × 768"},
       {144}},
      {"an unknown frame counts as none",
       {Display(0, 1920, 1080, 1920, 1080, true)},
       "1280",
       "720",
       "0",
       false,
       {"1280 × 720", "1366 × 768", "1600 × 900", "1920 × 1080"},
       {96}},
      {"no monitor: every preset", {}, "1280", "720", "0", true, all, {}},
      {"an empty work area: every preset", {Display(0, 1920, 1080, 0, 0, true)}, "1280", "720", "0", true, all, {96}},
      {"the chosen monitor is measured",
       {kFullHd, kSmall},
       "1280",
       "720",
       "2",
       true,
       {"1280 × 720", "1366 × 768"},
       {96}},
      {"a monitor not connected: the primary is measured",
       {kSmall, kFullHd},
       "1280",
       "720",
       "3",
       true,
       up_to_1600,
       {96}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDisplays(c.displays);
    frame_known_ = c.frame_known;
    Load({{"window_width", c.width}, {"window_height", c.height}, {"monitor", c.monitor}});
    OpenPage();
    const std::vector<WidgetSpot> rows = Rows();
    // Opening the page may already have asked for the frame. Only the requests made while the list
    // opens are compared.
    frame_dpis_.clear();
    const std::vector<WidgetSpot> items = OpenCombo(rows[1]);
    EXPECT_EQ(ListedTexts(), c.listed);
    EXPECT_EQ(items.size(), c.listed.size());
    // The frame may be asked for more than once while the list is open, so only the first DPI is
    // kept. An empty record stays empty, so "not asked" can still be told from "asked".
    if (!frame_dpis_.empty()) frame_dpis_.resize(1);
    EXPECT_EQ(frame_dpis_, c.dpis);
    CloseList();
    // Each case opens a launcher of its own. The pointer is cleared so that nothing later touches
    // the deleted one.
    delete launcher_;
    launcher_ = nullptr;
  }
}

// Both numbers must be usable for a size to show: a zero on either side, text or nothing at all
// gives "Default". A usable size that is no preset, such as 1500 x 800, is shown as it is.
TEST_F(LauncherDisplayPageTest, ThePreviewShowsTheStoredSizeOrDefaultAndAPresetWritesBothKeys) {
  struct Case {
    const char* width;
    const char* height;
    const char* preview;
  };
  const Case cases[] = {
      {"1280", "720", "1280 × 720"}, {"1500", "800", "1500 × 800"},  // a size of one's own shows only here
      {"0", "720", "Default"},       {"1280", "0", "Default"},      {"wide", "720", "Default"}, {"", "", "Default"},
  };
  OpenPage();
  const std::vector<WidgetSpot> rows = Rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.width) + " x " + c.height);
    // The page stays open between cases, so the preview has to follow the settings as they change.
    settings_.Set("window_width", c.width);
    settings_.Set("window_height", c.height);
    const std::vector<std::string> previews = Previews();
    // Only the two combo rows have a preview: 0 is the window size and 1 the monitor.
    ASSERT_EQ(previews.size(), 2u);
    EXPECT_EQ(previews[0], c.preview);
  }
  // Nothing stored: the first preset writes both keys.
  settings_.Set("window_width", "0");
  settings_.Set("window_height", "720");
  ChooseInCombo(rows[1], 0);
  EXPECT_EQ(settings_.Get("window_width", ""), "1280");
  EXPECT_EQ(settings_.Get("window_height", ""), "720");
  EXPECT_EQ(Previews()[0], "1280 × 720");

  TranslationEnabled = true;
  settings_.Set("tbx_language", "pt-BR");
  // A size reads the same in both languages, so the width goes back to 0 to bring up the word that
  // is translated.
  settings_.Set("window_width", "0");
  EXPECT_EQ(Previews()[0], "Padrão");
}

TEST_F(LauncherDisplayPageTest, MonitorLabelsNameThePrimaryFirstAndMonitorsNotConnected) {
  // The system lists the primary second; the launcher's list puts it first.
  UseDisplays({Display(0, 2560, 1440, 2560, 1400, false), Display(2560, 1920, 1080, 1920, 1040, true)});
  // Only two monitors are connected, so the stored 3 points past the end of the list.
  Load({{"monitor", "3"}});
  OpenPage();
  struct Case {
    int32_t position;
    const char* english;
    const char* portuguese;
  };
  const Case cases[] = {
      {-1, "Default", "Padrão"},
      {0, "Default", "Padrão"},
      {1, "Display 1 (primary)   1920 × 1080", "Tela 1 (principal)   1920 × 1080"},
      {2, "Display 2   2560 × 1440", "Tela 2   2560 × 1440"},
      {3, "Display 3 (not connected)", "Tela 3 (não conectado)"},
  };
  for (const Case& c : cases) {
    // The label follows the flag at the moment of the call, so one open page can be asked in both
    // languages.
    TranslationEnabled = false;
    EXPECT_EQ(launcher_->MonitorLabel(c.position), c.english);
    TranslationEnabled = true;
    EXPECT_EQ(launcher_->MonitorLabel(c.position), c.portuguese);
  }
  // The previews and list texts below are compared in English.
  TranslationEnabled = false;

  // A stored monitor above the count keeps its value and says so; the list offers the connected ones.
  const std::vector<WidgetSpot> rows = Rows();
  EXPECT_EQ(Previews()[1], "Display 3 (not connected)");
  EXPECT_EQ(settings_.Get("monitor", ""), "3");
  // The missing monitor gets no entry of its own: the list has two items, and index 1 stands for
  // position 2.
  const std::vector<WidgetSpot> items = OpenCombo(rows[2]);
  EXPECT_EQ(ListedTexts(), (std::vector<std::string>{"Display 1 (primary)   1920 × 1080", "Display 2   2560 × 1440"}));
  ASSERT_EQ(items.size(), 2u);
  ClickAt(items[1]);
  EXPECT_EQ(settings_.Get("monitor", ""), "2");
  EXPECT_EQ(Previews()[1], "Display 2   2560 × 1440");
  // Choosing the current monitor keeps it; the other one writes its position.
  ChooseInCombo(rows[2], 1);
  EXPECT_EQ(settings_.Get("monitor", ""), "2");
  // The first entry writes "1", the primary's own position, and not 0, which is labelled
  // "Default".
  ChooseInCombo(rows[2], 0);
  EXPECT_EQ(settings_.Get("monitor", ""), "1");
}

TEST_F(LauncherDisplayPageTest, WithoutMonitorsTheListIsEmptyAndEveryPositionIsNotConnected) {
  UseDisplays({});
  Load({{"monitor", "1"}});
  OpenPage();
  const std::vector<WidgetSpot> rows = Rows();
  EXPECT_EQ(Previews()[1], "Display 1 (not connected)");
  // Opening the empty list must not disturb the stored position, which is checked again at the
  // end.
  EXPECT_TRUE(OpenCombo(rows[2]).empty());
  CloseList();
  // Position 0 names no particular monitor, so it stays "Default" even with none connected.
  EXPECT_EQ(launcher_->MonitorLabel(0), "Default");
  EXPECT_EQ(settings_.Get("monitor", ""), "1");
}

TEST_F(LauncherDisplayPageTest, VSyncOnMeansNoTearing) {
  // Starts with tearing allowed, the opposite of the default, so that the click on "On" has a
  // value to change.
  Load({{"d3d12_allow_variable_refresh_rate_and_tearing", "true"}});
  OpenPage();
  const std::vector<WidgetSpot> vsync = Segments(Rows()[3]);
  ASSERT_EQ(vsync.size(), 2u);
  ClickAt(vsync[1]);
  EXPECT_EQ(settings_.Get("d3d12_allow_variable_refresh_rate_and_tearing", ""), "false");
  Click(SaveButton());
  EXPECT_EQ(SavedSetting("d3d12_allow_variable_refresh_rate_and_tearing"), "false");
  // The row must still write its key after a save.
  ClickAt(vsync[0]);
  EXPECT_EQ(settings_.Get("d3d12_allow_variable_refresh_rate_and_tearing", ""), "true");
}

}  // namespace
}  // namespace tbx::test

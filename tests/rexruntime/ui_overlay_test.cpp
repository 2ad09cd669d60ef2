// Log capture sink and the runtime's own overlays, headless.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/log_capture_sink.h"
#include "rex/runtime.h"
#include "rex/ui/achievement_icon_cache.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/overlay_dialogs.h"
#include "rex/ui/window.h"
#include "rex/ui/windowed_app_context.h"
#include "tests/fixtures/png_writer.h"

namespace {

using namespace rex;

// Checks a log sink that keeps recent lines in memory, and the runtime's ImGui dialogs drawn
// without a display. The sink tests write through a private spdlog logger and compare a snapshot
// with the sink's own counters. The overlay tests share a fixture with a headless window, a drawer
// and a folder per test; each frame lasts a fixed half second, so timing depends on the number of
// Draw calls. Achievements come from a sample table installed as the source, which the runtime's
// manager loads. MakeSink uses a message-only pattern, so stored text equals logged text, and
// trace level, so debug lines get through.
std::shared_ptr<LogCaptureSink> MakeSink(std::shared_ptr<spdlog::logger>& logger) {
  auto sink = std::make_shared<LogCaptureSink>();
  sink->set_pattern("%v");
  logger = std::make_shared<spdlog::logger>("capture_test", sink);
  logger->set_level(spdlog::level::trace);
  return sink;
}

TEST(LogCaptureSinkTest, RingKeepsTheLast2048LinesAndCountsAll) {
  std::shared_ptr<spdlog::logger> logger;
  auto sink = MakeSink(logger);
  EXPECT_EQ(sink->count(), 0u);
  for (int i = 0; i < 2049; ++i) logger->info("line {}", i);
  EXPECT_EQ(sink->count(), 2048u);
  EXPECT_EQ(sink->total(), 2049u);
  // The head is the slot of the oldest line: the 2049th write wrapped round to slot 0, which
  // leaves slot 1 as the oldest. The total goes on counting past the ring's size.
  EXPECT_EQ(sink->head(), 1u);
  auto lines = sink->Snapshot();
  ASSERT_EQ(lines.size(), 2048u);
  EXPECT_EQ(lines.front().text, "line 1");  // line 0 was overwritten
  EXPECT_EQ(lines.back().text, "line 2048");
  EXPECT_EQ(lines.back().logger, "capture_test");
  EXPECT_EQ(lines.back().level, static_cast<int>(spdlog::level::info));
}

// Counts the logger name as well as the text, the same measure the sink reports through bytes().
uint64_t KeptBytes(const std::vector<LogCaptureSink::Entry>& lines) {
  uint64_t bytes = 0;
  for (const LogCaptureSink::Entry& e : lines) bytes += e.logger.size() + e.text.size();
  return bytes;
}

// Long lines: the capture keeps at most 1 MiB, dropping the oldest; a line
// longer than that keeps its start, cut where a character ends.
TEST(LogCaptureSinkTest, CaptureKeepsAtMostOneMebibyte) {
  std::shared_ptr<spdlog::logger> logger;
  auto sink = MakeSink(logger);
  const std::string long_line(100 * 1024, 'x');
  for (int i = 0; i < 30; ++i) logger->info("{} {}", long_line, i);
  auto lines = sink->Snapshot();
  EXPECT_LE(KeptBytes(lines), 1024u * 1024u);
  EXPECT_EQ(sink->bytes(), KeptBytes(lines));
  // Each kept line takes 102400 bytes of x, 3 of suffix and 12 of logger name, 102415 in all. Ten
  // make 1024150, under the limit of 1048576; an eleventh would pass it.
  EXPECT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.back().text, long_line + " 29");
  EXPECT_EQ(sink->total(), 30u);

  std::string euros;
  for (int i = 0; i < 1024 * 1024; ++i) euros += "\xE2\x82\xAC";  // three bytes each
  logger->info(euros);
  lines = sink->Snapshot();
  // This one line fills the whole budget, so the ten before it are dropped.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(KeptBytes(lines), 1024u * 1024u);
  EXPECT_GT(lines[0].text.size(), 1024u * 1024u - 16u);
  // The 12-byte logger name leaves 1048564 bytes for text. The largest multiple of three within
  // that is 1048563, so the cut falls one byte short of the limit and splits no character.
  EXPECT_EQ(lines[0].text.size() % 3, 0u);
  EXPECT_EQ(lines[0].text, euros.substr(0, lines[0].text.size()));

  // Short lines again: the count bound holds as before.
  for (int i = 0; i < 3000; ++i) logger->info("line {}", i);
  EXPECT_EQ(sink->count(), 2048u);
  // Of 3000 lines the last 2048 remain, so the oldest is 3000 - 2048 = 952. The huge line has gone
  // too, and the byte total must have shrunk with it.
  EXPECT_EQ(sink->Snapshot().front().text, "line 952");
  EXPECT_EQ(sink->bytes(), KeptBytes(sink->Snapshot()));
}

TEST(LogCaptureSinkTest, TrailingLineBreaksAreRemoved) {
  std::shared_ptr<spdlog::logger> logger;
  auto sink = MakeSink(logger);
  sink->set_pattern("%v\r\n");  // as a platform formatter would end lines
  logger->warn("with crlf");
  logger->error("breaks\n\r\n\n");
  // A message made only of line breaks is kept as an empty line, not skipped, so four entries are
  // expected. Breaks inside a message stay.
  logger->debug("\r\n");
  logger->info("inner\nbreak");
  auto lines = sink->Snapshot();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "with crlf");
  EXPECT_EQ(lines[0].level, static_cast<int>(spdlog::level::warn));
  EXPECT_EQ(lines[1].text, "breaks");
  EXPECT_EQ(lines[2].text, "");
  EXPECT_EQ(lines[3].text, "inner\nbreak");
}

TEST(LogCaptureSinkTest, ConcurrentWritersLoseNoCount) {
  std::shared_ptr<spdlog::logger> logger;
  auto sink = MakeSink(logger);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) logger->info("x");
    });
  }
  // Snapshots are taken while the writers may still be running, so reading and writing overlap.
  // The totals are checked only after the joins, when they can no longer change.
  for (int i = 0; i < 100; ++i) (void)sink->Snapshot();
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink->total(), 4000u);
  EXPECT_EQ(sink->count(), 2048u);
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<ui::SDLWindowedAppContext>(ui::SDLWindowedAppContext::Mode::kHeadless);
    ASSERT_TRUE(ctx_->Initialize());
    window_ = ui::Window::Create(*ctx_, "overlays", 1280, 720);
    ASSERT_TRUE(window_->Open());
    drawer_ = std::make_unique<ui::ImGuiDrawer>(window_.get(), 64);
    drawer_->SetFixedDeltaTime(0.5f);
    drawer_->SetImmediateDrawer(&immediate_);
    // Process id and test name together keep test processes running side by side out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("rex_overlay_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The drawer was given the window and the window the context, so they are released in the
    // reverse order of creation.
    drawer_.reset();
    window_.reset();
    ctx_.reset();
    std::filesystem::remove_all(dir_);
    // The source is set through a free function and would otherwise carry over into the next test.
    system::SetAchievementSource(nullptr);
  }
  std::unique_ptr<ui::SDLWindowedAppContext> ctx_;
  std::unique_ptr<ui::Window> window_;
  // The drawer is handed this object's address, so it has to outlive drawer_.
  ui::ImmediateDrawer immediate_;
  std::unique_ptr<ui::ImGuiDrawer> drawer_;
  std::filesystem::path dir_;
};

std::vector<uint8_t> TinyPng() { return tbx::test::EncodePng(1, 1, {10, 20, 30, 255}); }

// Covers three picture cases: image 7 is a valid PNG, image 8 holds bytes that do not decode, and
// image 9 has no entry. Only id 1 starts unlocked, which leaves 2 and 3 for the toast test to
// unlock.
system::AchievementTable SampleTable() {
  system::AchievementTable t;
  system::AchievementInfo a;
  a.id = 1;
  a.name = "First Lap";
  a.description = "Finish a lap";
  a.image_id = 7;
  a.gamerscore = 10;
  system::AchievementInfo b = a;
  b.id = 2;
  b.name = "Broken Picture";
  b.image_id = 8;
  system::AchievementInfo c = a;
  c.id = 3;
  c.name = "No Picture";
  c.image_id = 9;
  t.achievements = {a, b, c};
  t.unlocked = {1};
  t.images[7] = TinyPng();
  t.images[8] = {1, 2, 3};
  return t;
}

TEST_F(OverlayTest, TheTemplateDialogsDrawWithoutADisplay) {
  std::shared_ptr<spdlog::logger> logger;
  auto sink = MakeSink(logger);
  logger->error("something failed");
  int stats_calls = 0;
  // Creating a dialog adds it to the drawer, but the test keeps ownership and deletes it before
  // TearDown releases the drawer.
  auto* debug = new ui::DebugOverlayDialog(drawer_.get(), [&] {
    ++stats_calls;
    return ui::FrameStats{60.0, 16.7, 120};
  });
  auto* plain_debug = new ui::DebugOverlayDialog(drawer_.get(), nullptr);
  auto* console = new ui::ConsoleDialog(drawer_.get(), sink);
  auto* settings = new ui::SettingsDialog(drawer_.get(), dir_ / "tumbo_racers.toml");
  for (int i = 0; i < 3; ++i) drawer_->Draw();
  // The callback runs once per frame; the second debug dialog has none and must still draw.
  EXPECT_EQ(stats_calls, 3);
  EXPECT_EQ(drawer_->dialog_count(), 4u);
  delete settings;
  delete console;
  delete plain_debug;
  delete debug;
}

TEST_F(OverlayTest, SettingsDialogSavesTheFileWholeAndAppliesIt) {
  auto path = dir_ / "tumbo_racers.toml";
  { std::ofstream(path) << "window_width = 1280\n"; }
  ui::SettingsDialog dialog(drawer_.get(), path);
  EXPECT_EQ(dialog.text(), "window_width = 1280\n");
  dialog.set_text("log_level = \"debug\"\n");
  ASSERT_TRUE(dialog.Save(true));
  EXPECT_EQ(rex::cvar::GetFlagByName("log_level"), "debug");
  // Applying the file changed a flag that lives outside the dialog, so it is reset to keep later
  // tests at the default level.
  rex::cvar::ResetToDefault("log_level");
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "log_level = \"debug\"\n");
  // The text goes to the target by way of a temporary file, and none may be left after a
  // successful save.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tumbo_racers.toml.tmp"));
  // The unclosed array is not valid TOML, so Save returns false and gives the reason in status().
  dialog.set_text("not = [valid");
  EXPECT_FALSE(dialog.Save(true));
  EXPECT_NE(dialog.status().find("not valid"), std::string::npos);

  // A missing file opens as empty text, not as an error.
  ui::SettingsDialog missing(drawer_.get(), dir_ / "none" / "x.toml");
  EXPECT_TRUE(missing.text().empty());
  EXPECT_FALSE(missing.Save(false));  // the folder does not exist
}

TEST_F(OverlayTest, IconCacheDecodesOnceAndKeepsFailures) {
  // The source must be in place before Load asks for the table; it ignores the title id and gives
  // the same table for any title.
  system::SetAchievementSource([](uint32_t) { return SampleTable(); });
  Runtime runtime(dir_, dir_, {}, {}, {});
  ASSERT_EQ(runtime.Setup(RuntimeConfig{}), 0u);
  auto* manager = runtime.kernel_state()->achievement_manager();
  manager->Load(0x5C3E91A4);
  auto list = manager->ListAchievements();
  ASSERT_EQ(list.size(), 3u);
  ui::AchievementIconCache cache(&immediate_, &runtime);
  ui::ImmediateTexture* icon = cache.GetIcon(list[0]);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->width(), 1u);
  // The same pointer coming back shows that the second request was served from the cache.
  EXPECT_EQ(cache.GetIcon(list[0]), icon);
  EXPECT_EQ(cache.GetIcon(list[1]), nullptr);  // does not decode
  EXPECT_EQ(cache.GetIcon(list[2]), nullptr);  // no picture
  // An icon needs both the runtime, for the picture's bytes, and the drawer, for the texture;
  // without either one the result is null.
  ui::AchievementIconCache no_runtime(&immediate_, nullptr);
  EXPECT_EQ(no_runtime.GetIcon(list[0]), nullptr);
  ui::AchievementIconCache no_drawer(nullptr, &runtime);
  EXPECT_EQ(no_drawer.GetIcon(list[0]), nullptr);

  auto* overlay = new ui::AchievementsOverlayDialog(drawer_.get(), &immediate_, &runtime, manager);
  drawer_->Draw();
  drawer_->Draw();
  // The overlay holds pointers to the local runtime and its manager, so it is deleted while both
  // still exist.
  delete overlay;
}

TEST_F(OverlayTest, ToastShowsEachUnlockInTurnForItsTime) {
  system::SetAchievementSource([](uint32_t) { return SampleTable(); });
  Runtime runtime(dir_, dir_, {}, {}, {});
  ASSERT_EQ(runtime.Setup(RuntimeConfig{}), 0u);
  auto* manager = runtime.kernel_state()->achievement_manager();
  manager->Load(1);
  auto toast = std::make_shared<ui::AchievementToastDialog>(drawer_.get(), &immediate_, &runtime);
  // The callback holds only a weak reference, so it neither keeps the toast alive nor calls into
  // one already destroyed.
  std::weak_ptr<ui::AchievementNotificationDialog> weak = toast;
  uint64_t id = manager->RegisterNotificationCallback([weak](const system::AchievementInfo& a) {
    if (auto t = weak.lock()) t->OnAchievementUnlocked(a);
  });
  // Unlocks arrive on another thread and are only queued; the dialog takes them up when drawn.
  // Joining first makes sure both are queued before the count is read.
  std::thread([&] {
    manager->Unlock(2);
    manager->Unlock(3);
  }).join();
  EXPECT_EQ(toast->pending(), 2u);
  drawer_->Draw();  // frame time 0.5 s
  EXPECT_EQ(toast->current_name(), "Broken Picture");
  // Ten frames of 0.5 s make 5 s, enough to end the first toast and bring up the second.
  for (int i = 0; i < 10; ++i) drawer_->Draw();  // 5 s later
  EXPECT_EQ(toast->current_name(), "No Picture");
  // Eleven more frames add 5.5 s, which outlasts the second toast. With the queue empty, the
  // current name goes blank.
  for (int i = 0; i < 11; ++i) drawer_->Draw();
  EXPECT_EQ(toast->current_name(), "");
  EXPECT_EQ(toast->pending(), 0u);
  manager->UnregisterNotificationCallback(id);
  toast.reset();
  // Destroying the toast takes it out of the drawer, which must happen while the drawer still
  // exists.
  EXPECT_EQ(drawer_->dialog_count(), 0u);
}

}  // namespace

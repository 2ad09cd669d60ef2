#pragma once
// The port's launcher dialog on the headless window and drawer, with the
// program's settings store in a temporary user folder, a game manifest of the
// test's own and callbacks that record what the dialog asks of the application.

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_title.h"
#include "settings/game_settings.h"
#include "launcher/launcher_dialog.h"
#include "qvx/sha256.h"
#include "rex/cvar.h"
#include "tests/fixtures/disc_image_writer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/src/launcher/scripted_online_runtime.h"
#include "tests/qvx/launcher_fixture.h"

namespace tbx::test {

// The title's image header (its title id included), as the runtimes read it.
inline const std::string kTestXex = [] {
  const std::vector<std::uint8_t> header =
      fake_title::MakeXexHeader(fake_title::kTitleId, fake_title::kEntryPoint, fake_title::kStackSize);
  return std::string(header.begin(), header.end());
}();
inline constexpr std::uint64_t kTestCoreSize = 4096;

// The test's supported manifest, written once for the process: TBX_GAME_MANIFEST
// names it while the fixture lives (the manifest read is forgotten between
// tests).
inline const std::filesystem::path& TestManifestFile() {
  static const std::filesystem::path file = [] {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tbx_launcher_manifest_" + std::to_string(getpid()) + ".toml");
    WriteFileBytes(path, "[default_xex]\nsize = " + std::to_string(kTestXex.size()) + "\nsha256 = \"" +
                             qvx::Sha256Hex(kTestXex) + "\"\n\n[[files]]\npath = \"TumboRacersGame/Core.xxx\"\n" +
                             "size = " + std::to_string(kTestCoreSize) + "\n");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(
          std::filesystem::temp_directory_path() / ("tbx_launcher_manifest_" + std::to_string(getpid()) + ".toml"), ec);
    });
    return path;
  }();
  return file;
}

// A disc image holding the test's game.
inline tbx_test::DiscImageWriter TestGameImage(std::uint64_t core_padding = 0) {
  tbx_test::DiscImageWriter image;
  image.AddFile("default.xex", kTestXex);
  image.AddPatternFile("TumboRacersGame/Core.xxx", kTestCoreSize, 3);
  if (core_padding > 0) image.AddPatternFile("TumboRacersGame/Movies/Big.bik", core_padding, 4);
  return image;
}

// A game folder the manifest accepts.
inline void WriteReadyGame(const std::filesystem::path& folder) {
  tbx_test::WriteTestFile(folder / "default.xex", kTestXex);
  tbx_test::WriteTestFile(folder / "TumboRacersGame" / "Core.xxx", std::string(kTestCoreSize, 'c'));
}

class LauncherDialogTest : public qvx::test::HeadlessFrames {
 protected:
  void SetUp() override {
    manifest_.emplace("TBX_GAME_MANIFEST", TestManifestFile().string());
    online_ = ScriptOnlineRuntime();  // no launcher test reaches a lobby service
    unsetenv("QVX_LAUNCHER_AUTOPLAY");
    rex::cvar::SetFlagByName("tbx_launcher_fullscreen", "false");
    HeadlessFrames::SetUp();
    std::filesystem::create_directories(game());
    settings_.Bind(dir_ / "user_data" / "settings.toml", dir_ / "tumbo_racers.toml");
  }
  void TearDown() override {
    if (launcher_ && drawer_->HasDialog(launcher_)) delete launcher_;
    launcher_ = nullptr;
    HeadlessFrames::TearDown();
  }

  std::filesystem::path game() const { return dir_ / "game"; }

  LauncherCallbacks Callbacks() {
    LauncherCallbacks callbacks;
    callbacks.start_game = [this] { ++starts_; };
    callbacks.needs_restart = [this] { return needs_restart_; };
    callbacks.relaunch = [this] {
      ++relaunches_;
      return relaunch_result_;
    };
    callbacks.quit = [this] { ++quits_; };
    callbacks.is_fullscreen = [this] { return fullscreen_; };
    callbacks.set_fullscreen = [this](bool on) {
      fullscreen_requests_.push_back(on);
      if (follows_requests_) fullscreen_ = on;
    };
    return callbacks;
  }

  void Open() {
    LauncherPaths paths;
    paths.game_folder = game();
    paths.user_data_folder = dir_ / "user_data";
    paths.settings_file = dir_ / "user_data" / "settings.toml";
    paths.logs_folder = dir_ / "logs";
    launcher_ = new LauncherDialog(drawer_.get(), paths, settings_, Callbacks());
  }
  bool DialogOpen() const { return launcher_ && drawer_->HasDialog(launcher_); }

  // The file picker runs on a thread of its own: frames until the launcher has
  // taken its answer (and started the install it asked for).
  void WaitForFilePicker() {
    for (int i = 0; i < 5000 && launcher_->file_picker_open(); ++i) {
      Frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(launcher_->file_picker_open()) << "the file picker did not close";
  }

  // Footer buttons at the default font (scale 1) in the 1280 x 720 window.
  static ImVec2 PlayButton() { return ImVec2(1280 - 22 - 105, 720 - 78 + 39); }
  static ImVec2 QuitButton() { return ImVec2(828, 720 - 78 + 39); }
  static ImVec2 SaveButton() { return ImVec2(828 + 130 + 12, 720 - 78 + 39); }

  // The first widget the mouse hovers going down from y0 at x: the page's rows
  // have no other hoverable items above their buttons.
  ImVec2 FirstWidgetBelow(float x, float y0, float y1) {
    for (float y = y0; y < y1; y += 4) {
      MoveMouse(ImVec2(x, y));
      Frame();
      if (drawer_->context()->HoveredIdPreviousFrame != 0 || drawer_->context()->HoveredId != 0) {
        return ImVec2(x, y + 6);
      }
    }
    ADD_FAILURE() << "no widget between " << y0 << " and " << y1;
    return ImVec2(x, y0);
  }

  std::optional<ScopedEnv> manifest_;
  ScriptedOnlineRuntime online_;
  TempFolder dir_;
  GameSettings settings_;
  LauncherDialog* launcher_ = nullptr;
  int starts_ = 0;
  int relaunches_ = 0;
  int quits_ = 0;
  bool needs_restart_ = false;
  bool relaunch_result_ = true;
  bool fullscreen_ = false;
  bool follows_requests_ = false;
  std::vector<bool> fullscreen_requests_;
};

}  // namespace tbx::test

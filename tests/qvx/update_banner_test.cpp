/*
 * Draws the update banner in headless frames for a hand-set UpdateStatus and checks what appeared.
 * The fixture's draw callback runs within each frame, and records the banner's answer, its
 * window's place and the texts it sent to the translator. Tests therefore set the status first,
 * run frames, and then read the recorded members. Visible text is checked through those
 * translation requests and not through pixels. The last test calls LocalizeUpdateMessage directly,
 * without drawing.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <set>
#include <string>

#include "qvx/launcher_frame.h"
#include "qvx/update/update_banner.h"
#include "tests/qvx/launcher_fixture.h"

using namespace qvx::update;

namespace {

// Texts the banner asked to translate this frame, and a small pt-BR table.
std::set<std::string> g_asked;
// Shared by the whole process, so TearDown sets it back for the next test.
bool g_portuguese = false;

// Plain function without captured state, hence the globals. Text missing from the table comes back
// unchanged. Two of the entries are only beginnings of messages, with the rest supplied by the
// caller.
const char* RecordingTranslator(const char* text) {
  g_asked.insert(text);
  if (!g_portuguese) return text;
  if (!std::strcmp(text, "The update archive contains an unsafe path ("))
    return "O arquivo contém um caminho inseguro (";
  if (!std::strcmp(text, "path traversal")) return "travessia de caminho";
  if (!std::strcmp(text, "Cannot write the update file ")) return "Não foi possível gravar o arquivo ";
  if (!std::strcmp(text, "Cancelled.")) return "Cancelado.";
  return text;
}

class UpdateBannerTest : public qvx::test::HeadlessFrames {
 protected:
  void SetUp() override {
    HeadlessFrames::SetUp();
    previous_ = nullptr;
    qvx::SetTranslator(&RecordingTranslator);
    palette_ = qvx::LauncherPalette1();
    // Clearing g_asked first means that it holds the texts of the latest frame only, however many
    // frames a test runs.
    dialog_->draw = [this] {
      g_asked.clear();
      result_ = DrawUpdateBanner(status_, palette_, fonts_);
      ImGuiWindow* window = ImGui::FindWindowByName("##qvx_update_banner");
      // ImGui keeps a window's record after it stops being drawn, so finding it is not enough;
      // Active tells whether it was submitted this frame.
      shown_ = window && window->Active;
      if (shown_) {
        pos_ = window->Pos;
        size_ = window->Size;
      }
    };
  }
  void TearDown() override {
    // The translator is global too and must not stay set for tests that follow.
    qvx::SetTranslator(nullptr);
    g_portuguese = false;
    HeadlessFrames::TearDown();
  }
  bool Asked(const char* text) const { return g_asked.count(text) > 0; }

  UpdateStatus status_;
  qvx::ColorPalette palette_;
  qvx::LauncherFonts fonts_;
  // -1 differs from the 0 of a frame without a click, so a draw callback that never ran is
  // noticed.
  int result_ = -1;
  bool shown_ = false;
  ImVec2 pos_, size_;
  qvx::Translator previous_;
};

TEST_F(UpdateBannerTest, ShownOnlyInItsStates) {
  struct Case {
    int state;
    bool user_started;
    bool shown;
    const char* title;
  };
  const Case cases[] = {
      {UpdateStatus::kIdle, false, false, nullptr},
      {UpdateStatus::kUpToDate, false, false, nullptr},
      {UpdateStatus::kChecking, false, false, nullptr},
      {UpdateStatus::kChecking, true, true, "Checking for updates"},
      {UpdateStatus::kAvailable, false, true, "Update available"},
      {UpdateStatus::kDownloading, false, true, "Downloading update"},
      {UpdateStatus::kVerifying, false, true, "Verifying update"},
      {UpdateStatus::kReady, false, true, "Update ready"},
      {UpdateStatus::kFailed, false, true, "Update failed"},
  };
  for (const Case& c : cases) {
    status_ = UpdateStatus();
    status_.state = c.state;
    status_.user_started = c.user_started;
    Frames(2);
    EXPECT_EQ(shown_, c.shown) << c.state;
    EXPECT_EQ(result_, 0);
    if (c.title) {
      EXPECT_TRUE(Asked(c.title)) << c.title;
    }
  }
  // The status still holds the last case, and only check_failed changes the title and adds the
  // advice.
  status_.state = UpdateStatus::kFailed;
  status_.check_failed = true;
  Frame();
  EXPECT_TRUE(Asked("Update check failed"));
  EXPECT_TRUE(Asked("Check your connection and try again."));
}

TEST_F(UpdateBannerTest, PlacedAtTheTopRightOfTheViewport) {
  status_.state = UpdateStatus::kAvailable;
  status_.helper_available = true;
  Frames(3);
  ASSERT_TRUE(shown_);
  EXPECT_FLOAT_EQ(size_.x, 400.0f);
  // 858 + 400 + 22 = 1280: the card keeps 22 pixels to the right edge, as it does after the resize
  // below.
  EXPECT_FLOAT_EQ(pos_.x, 858.0f);
  EXPECT_FLOAT_EQ(pos_.y, 20.0f);
  window_->DeliverResize(560, 400);
  Frames(3);
  // In the smaller window the card narrows from 400 to 260 and its top margin shrinks from 20 to
  // 8.
  EXPECT_FLOAT_EQ(size_.x, 260.0f);
  EXPECT_FLOAT_EQ(pos_.x, 560.0f - 260.0f - 22.0f);
  EXPECT_FLOAT_EQ(pos_.y, 8.0f);
}

TEST_F(UpdateBannerTest, ButtonsAnswerTheirAction) {
  struct Case {
    int state;
    bool can_retry;
    const char* label;
    int action;
  };
  const Case cases[] = {
      {UpdateStatus::kAvailable, false, "UPDATE NOW", kBannerUpdateNow},
      {UpdateStatus::kReady, false, "RESTART TO UPDATE", kBannerRestart},
      {UpdateStatus::kFailed, true, "RETRY", kBannerRetry},
  };
  for (const Case& c : cases) {
    status_ = UpdateStatus();
    status_.state = c.state;
    status_.helper_available = true;
    status_.can_retry = c.can_retry;
    status_.latest_version = "0.2.0";
    Frames(2);
    ASSERT_TRUE(Asked(c.label)) << c.label;
    // The button spans the card's width at its bottom.
    const ImVec2 at(pos_.x + size_.x / 2, pos_.y + size_.y - 8.0f - 14.0f);
    int answer = 0;
    // Hover, press and release each get a frame of their own, since an ImGui button answers on a
    // release that follows a press seen on the same item.
    MoveMouse(at);
    Frame();
    Press(at);
    Frame();
    Release(at);
    Frame();
    // Read straight after the release frame; another frame would overwrite the answer with 0.
    answer = result_;
    EXPECT_EQ(answer, c.action) << c.label;
  }
  // No helper: the sentence instead of the button; no retry without can_retry.
  status_ = UpdateStatus();
  status_.state = UpdateStatus::kAvailable;
  Frames(2);
  EXPECT_FALSE(Asked("UPDATE NOW"));
  EXPECT_TRUE(Asked("Automatic installation is not available."));
  status_.state = UpdateStatus::kFailed;
  status_.message = "The update download failed.";
  Frames(2);
  EXPECT_FALSE(Asked("RETRY"));
  EXPECT_TRUE(Asked("The update download failed."));
}

TEST_F(UpdateBannerTest, DownloadBodyAndBar) {
  status_.state = UpdateStatus::kDownloading;
  // Covers both ends and values outside the range: 1.7 still draws its text, while a negative
  // progress drops the amount but keeps the banner.
  for (float progress : {0.0f, 0.996f, 1.7f, -1.0f}) {
    status_.progress = progress;
    Frames(2);
    EXPECT_TRUE(shown_);
    EXPECT_EQ(Asked("Downloading update "), progress >= 0.0f) << progress;
  }
}

TEST_F(UpdateBannerTest, MessagesTranslatedByTheirFixedBeginning) {
  g_portuguese = true;
  // Beginning and reason are looked up separately, and the closing ")." is put back unchanged.
  EXPECT_EQ(LocalizeUpdateMessage("The update archive contains an unsafe path (path traversal)."),
            "O arquivo contém um caminho inseguro (travessia de caminho).");
  EXPECT_EQ(LocalizeUpdateMessage("Cannot write the update file bin/tumbo_racers."),
            "Não foi possível gravar o arquivo bin/tumbo_racers.");
  EXPECT_EQ(LocalizeUpdateMessage("Cancelled."), "Cancelado.");
  EXPECT_EQ(LocalizeUpdateMessage("Something else entirely."), "Something else entirely.");
  // The known beginning "Cancelled." is replaced, and the rest has no entry and stays in English.
  EXPECT_EQ(LocalizeUpdateMessage("Cancelled. The previous AppImage could not be restored."),
            "Cancelado. The previous AppImage could not be restored.");
}

}  // namespace

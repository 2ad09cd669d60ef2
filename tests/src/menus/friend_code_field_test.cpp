// The "Add a friend" field on headless frames: typing, Ctrl+V with either
// Ctrl key, focus, and what reaches the log; the copy of the own code.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "menus/friend_code_field.h"
#include "rex/ui/imgui_keys.h"
#include "tests/qvx/launcher_fixture.h"

namespace tbx {
namespace {

namespace key = rex::ui::key;

// Draws the field in a 600 by 200 window on each frame, with a button after it that can take the
// focus away. The field reads its clipboard through the lambda given to field_, so a test sets
// clip_ and counts the reads in reads_; the log lines gather in log_.
class FriendCodeFieldTest : public qvx::test::HeadlessFrames {
 protected:
  void SetUp() override {
    HeadlessFrames::SetUp();
    dialog_->draw = [this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 200));
      ImGui::Begin("friend code", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      field_.Draw(buffer_, sizeof buffer_, [this](const std::string& line) { log_.push_back(line); });
      // GetItemRectMin and GetItemRectMax describe the last item submitted, so this must directly
      // follow Draw. Another item in between would move the point that Focus clicks.
      field_at_ = qvx::test::Centre(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      ImGui::Button("elsewhere");
      elsewhere_at_ = qvx::test::Centre(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      ImGui::End();
    };
    // The click points are known only after a frame has been drawn. Without this one, the first
    // Focus or Leave would click at 0,0.
    Frame();
  }
  void TearDown() override {
    // The draw lambda holds this, so it is dropped before the base class tears down and cannot run
    // against a fixture on its way out.
    dialog_->draw = nullptr;
    HeadlessFrames::TearDown();
  }

  void Focus() { Click(field_at_); }
  void Leave() { Click(elsewhere_at_); }
  void Type(const char* text) {
    io().AddInputCharactersUTF8(text);
    Frame();
  }
  // Ctrl goes down a frame before V, so it already counts as held when the press of V is seen. A V
  // without it would not be a paste.
  void CtrlV(int ctrl = key::LeftCtrl) {
    Key(ctrl, true);
    Frame();
    Key(key::V, true);
    Frame();
    Key(key::V, false);
    Key(ctrl, false);
    Frame();
  }
  // Hands over the lines gathered so far and leaves log_ empty, so each check sees only what was
  // logged since the last call.
  std::vector<std::string> TakeLog() { return std::exchange(log_, {}); }

  ClipboardText clip_;
  int reads_ = 0;
  FriendCodeField field_{[this](const ClipboardLog&) {
    ++reads_;
    return clip_;
  }};
  char buffer_[64] = {};
  std::vector<std::string> log_;
  ImVec2 field_at_, elsewhere_at_;
};

// Each Type call is one frame and so one edit in the log. After "ab" the field holds AB, which is
// no whole code, so the log withholds it; after "cd-efgh" it holds ABCD-EFGH, which is logged as
// it stands.
TEST_F(FriendCodeFieldTest, TypedLettersAreUpperCasedAndFocusAndEditsLogOneLineEach) {
  Focus();
  Type("ab");
  Type("cd-efgh");
  Leave();
  EXPECT_STREQ(buffer_, "ABCD-EFGH");
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                           "online friend field focused", "online friend input changed value=<not a friend code>",
                           "online friend input changed value=ABCD-EFGH", "online friend field unfocused"}));
}

TEST_F(FriendCodeFieldTest, CtrlVPutsTheNormalizedClipboardInPlaceOfTheText) {
  // Without blanks this is 43 characters long. The field is expected to keep the first 32, up to
  // the comma after ALL, although buffer_ would have room for the rest.
  const std::string sentence = "Hello there, my code is not here at all, sorry friend";
  const struct {
    const char* what;
    std::string clipboard;
    int ctrl;
    const char* field;
    const char* ctrl_line;
    const char* shown;  // in the log
  } cases[] = {
      {"code with blanks", " abcd efgh\n", key::LeftCtrl, "ABCD-EFGH",
       "online friend ctrl-v detected left_ctrl=1 right_ctrl=0", "ABCD-EFGH"},
      {"right Ctrl", "wxyz-2345", key::RightCtrl, "WXYZ-2345", "online friend ctrl-v detected left_ctrl=0 right_ctrl=1",
       "WXYZ-2345"},
      {"a sentence", sentence, key::LeftCtrl, "HELLOTHERE,MYCODEISNOTHEREATALL,",
       "online friend ctrl-v detected left_ctrl=1 right_ctrl=0", "<not a friend code>"},
      {"control characters only count as blanks", "\t\x01x\x7f", key::LeftCtrl, "X",
       "online friend ctrl-v detected left_ctrl=1 right_ctrl=0", "<not a friend code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The old text shows whether the paste replaces or appends. It is written while the field is
    // inactive, because an active ImGui text input works on its own copy and would not pick it up.
    std::strcpy(buffer_, "OLD");
    clip_ = {ClipboardStatus::kRead, c.clipboard};
    Focus();
    // Drops the line logged for the focus, so that log[0] is the Ctrl+V line.
    TakeLog();
    CtrlV(c.ctrl);
    EXPECT_STREQ(buffer_, c.field);
    const std::vector<std::string> log = TakeLog();
    // Stops the test before the three lookups below could read past a short log. The exact count
    // is checked after them, so an extra line is reported with the first three already compared.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], c.ctrl_line);
    EXPECT_EQ(log[1], std::string("online friend paste normalized=") + c.shown);
    EXPECT_EQ(log[2], std::string("online friend field value=") + c.shown);
    EXPECT_EQ(log.size(), 3u);
    for (const std::string& line : log) {
      // HELLO would betray the normalized text in the log and ello the raw clipboard, so the pair
      // covers both forms of the pasted sentence.
      EXPECT_EQ(line.find("HELLO"), std::string::npos) << line;
      EXPECT_EQ(line.find("ello"), std::string::npos) << line;
    }
    // Takes the focus away, so that the next case can write buffer_ again and its Focus starts
    // from an unfocused field.
    Leave();
  }
  // One clipboard read for each of the four pastes.
  EXPECT_EQ(reads_, 4);
}

TEST_F(FriendCodeFieldTest, AnEmptyOrFailingClipboardLeavesTheTextAndCtrlVOutsideTheFieldDoesNothing) {
  // The field has not been clicked yet, so this Ctrl+V must not even read the clipboard, though a
  // valid code waits there.
  std::strcpy(buffer_, "ABC");
  clip_ = {ClipboardStatus::kRead, "abcd-efgh"};
  CtrlV();
  EXPECT_EQ(reads_, 0);
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_STREQ(buffer_, "ABC");

  // For a failed read the text of the clip carries the name of the step, which ends up after
  // "step=" in the log.
  const struct {
    ClipboardText clip;
    const char* line;
  } cases[] = {{{ClipboardStatus::kFailed, "open"}, "online friend paste failed step=open"},
               {{ClipboardStatus::kFailed, "utf8"}, "online friend paste failed step=utf8"},
               {{ClipboardStatus::kNoText, ""}, "online friend paste empty"}};
  Focus();
  for (const auto& c : cases) {
    clip_ = c.clip;
    TakeLog();
    CtrlV();
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"online friend ctrl-v detected left_ctrl=1 right_ctrl=0", c.line}));
    EXPECT_STREQ(buffer_, "ABC");
  }
  Leave();
}

TEST(FriendCodeTextTest, DisplayTextAndCopy) {
  EXPECT_EQ(FriendCodeDisplayText(""), "<not a friend code>");
  // A code passes in lower case with a blank and comes back as given, not normalized. The next one
  // differs from ABCD-EFGH only in its last letter and is withheld.
  EXPECT_EQ(FriendCodeDisplayText("abcd efgh"), "abcd efgh");
  EXPECT_EQ(FriendCodeDisplayText("ABCD-EFGI"), "<not a friend code>");

  const struct {
    const char* what;
    bool has_copy;
    bool copy_result;
    const char* outcome;
  } cases[] = {{"copied", true, true, "online friend copy success code=ABCD-EFGH"},
               {"copy fails", true, false, "online friend copy failed code=ABCD-EFGH"},
               {"no copy function", false, false, "online friend copy failed code=ABCD-EFGH"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> log;
    std::string copied;
    std::function<bool(const std::string&, const FriendLog&)> copy;
    // Without has_copy the std::function stays empty. CopyFriendCode must then report a failure
    // instead of calling it, since calling an empty std::function throws.
    if (c.has_copy) {
      copy = [&](const std::string& text, const FriendLog& copy_log) {
        copied = text;
        // Shows that the copy function is handed a log that writes to the same list, with its line
        // landing between the click and the outcome.
        copy_log("inner");
        return c.copy_result;
      };
    }
    const bool result = CopyFriendCode("ABCD-EFGH", copy, [&](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(result, c.copy_result);
    EXPECT_EQ(copied, c.has_copy ? "ABCD-EFGH" : "");
    std::vector<std::string> expected = {"online friend copy clicked code=ABCD-EFGH"};
    if (c.has_copy) expected.push_back("inner");
    expected.push_back(c.outcome);
    EXPECT_EQ(log, expected);
  }
}

}  // namespace
}  // namespace tbx

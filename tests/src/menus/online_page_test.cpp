// The launcher's Online page through the launcher dialog, its online service
// talking to a scripted lobby channel: the PLAY gate and the saved connection
// test, the name field, the friend code and its copy, adding, answering and
// removing friends, and names drawn as given in Portuguese.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "menus/online_page.h"
#include "online/protocol/json_reader.h"
#include "rex/ui/imgui_keys.h"
#include "settings/settings_at_start.h"
#include "tests/fixtures/online_service_access.h"
#include "tests/qvx/launcher_fixture.h"
#include "tests/src/launcher/launcher_page_probe.h"

namespace tbx::test {
namespace {

namespace key = rex::ui::key;

// Must match TestedPortRange() to the letter, which the first test checks. The later tests use it
// as the saved value that releases PLAY.
constexpr const char* kRange = "udp 7101-7110";
// The scripted lobby hands this code out in its answer to "hello", so a request sent to it counts
// as a request to oneself.
constexpr const char* kOwnCode = "AAAA-BBBB";

// A clipboard in memory behind the page's function table.
struct FakeClipboard {
  // Makes COpen fail, which drives the failure branches of both copy and paste.
  bool fail_open = false;
  bool has_text = false;
  std::u16string text;
  // Handles given to the page are pointers to these strings. Each string has its own allocation,
  // so a handle stays valid when the vector grows, and all of them live until the fake is
  // destroyed.
  std::vector<std::unique_ptr<std::u16string>> blocks;
};
// The backend is a table of plain function pointers that carry no state, so they reach the fake
// through this pointer. It must be set before a backend function runs.
FakeClipboard* g_clip = nullptr;

bool COpen(void*) { return !g_clip->fail_open; }
bool CClose() { return true; }
bool CEmpty() {
  g_clip->has_text = false;
  g_clip->text.clear();
  return true;
}
bool CAvailable(unsigned format) { return format == kClipboardFormatUnicodeText && g_clip->has_text; }
// Hands out a copy in a new block, so a later change to the text leaves an earlier handle as it
// was.
void* CGetData(unsigned) {
  g_clip->blocks.push_back(std::make_unique<std::u16string>(g_clip->text));
  return g_clip->blocks.back().get();
}
// Assigning from c_str() stops at the first zero, so a terminator or padding in the block does not
// end up in the text that tests compare.
void* CSetData(unsigned, void* memory) {
  g_clip->text = static_cast<std::u16string*>(memory)->c_str();
  g_clip->has_text = true;
  return memory;
}
// The size arrives in bytes and the string counts 16-bit units: 20 bytes give 10 units, enough for
// a nine-character code and its terminator. The block starts zeroed.
void* CAlloc(unsigned, size_t bytes) {
  g_clip->blocks.push_back(std::make_unique<std::u16string>(bytes / 2, u'\0'));
  return g_clip->blocks.back().get();
}
// The handle is the string object itself, while the page needs the characters, so locking is where
// one becomes the other.
void* CLock(void* memory) { return static_cast<std::u16string*>(memory)->data(); }
bool CUnlock(void*) { return true; }
void* CFree(void*) { return nullptr; }  // the blocks go with the fake
uint32_t CError() { return 5; }
void CSleep(uint32_t) {}
// The entries are matched by position, so their order has to follow the fields of
// ClipboardBackend.
const ClipboardBackend kFakeClipboard = {COpen,  CClose, CEmpty,  CAvailable, CGetData, CSetData,
                                         CAlloc, CLock,  CUnlock, CFree,      CError,   CSleep};

// Broken JSON, a missing member and a member that is not a string all give "", so a comparison
// with an expected value fails instead of crashing.
std::string Member(const std::string& text, const char* name) {
  auto value = online::json::ParseText(text, nullptr);
  const online::json::Value* member = value ? value->Find(name) : nullptr;
  return member && member->IsString() ? member->text : "";
}
// Gives -1 when there is no integer "seq", so a message without one cannot crash the caller.
int SeqOf(const std::string& text) {
  auto value = online::json::ParseText(text, nullptr);
  const online::json::Value* seq = value ? value->Find("seq") : nullptr;
  return seq && seq->IsInteger() ? static_cast<int>(seq->integer) : -1;
}

// The values are pasted in without escaping, so a name must not contain a quote or a backslash.
// Several friends are joined with commas by the caller, since SignIn adds the brackets.
std::string FriendJson(const std::string& player, const std::string& name, bool compatible = true,
                       const char* state = "online") {
  return "{\"player\":\"" + player + "\",\"name\":\"" + name + "\",\"online\":true,\"state\":\"" + state +
         "\",\"platform\":\"Linux\",\"version\":\"0.1.0\",\"compatible\":" + (compatible ? "true" : "false") + "}";
}
std::string RequestJson(const std::string& player, const std::string& name) {
  return "{\"player\":\"" + player + "\",\"name\":\"" + name + "\"}";
}

// Drives the page from both ends: clicks and keys go in through the launcher dialog, while lobby
// answers are queued on the scripted channel. Nothing queued is seen until a frame is drawn, so
// the helpers and tests draw frames between an action and its check.
class OnlinePageTest : public LauncherPageTest {
 protected:
  // The base set-up runs first because drawer_ is used right after it. ImGui's own paste callback
  // is replaced separately from the page's clipboard table, so the two paste routes can be fed
  // different text.
  void SetUp() override {
    LauncherPageTest::SetUp();
    g_clip = &clip_;
    ImGuiIO& io = drawer_->GetIO();
    previous_get_clipboard_ = io.GetClipboardTextFn;
    io.GetClipboardTextFn = [](void* user) { return static_cast<OnlinePageTest*>(user)->imgui_clipboard_.c_str(); };
  }
  // The callback goes back while drawer_ still exists. The fake clipboard is detached after the
  // base teardown, so it can still be reached while the dialog is taken down.
  void TearDown() override {
    drawer_->GetIO().GetClipboardTextFn = previous_get_clipboard_;
    LauncherPageTest::TearDown();
    g_clip = nullptr;
    TranslationOff();
  }
  // Clears the shared flag as well as the setting, because the flag is not part of this test's
  // settings and would otherwise carry translated text into the next test.
  void TranslationOff() {
    settings_.Set("tbx_language", "en-US");
    TranslationEnabled.store(false);
  }

  // The dialog on the Online page with online play as given.
  void OpenOnline(bool online) {
    // Set before the dialog opens, so that its first frame already sees the wanted state.
    settings_.Set("tbx_online_enabled", online ? "true" : "false");
    Open();
    Frame();
    ShowPage("Online");
  }
  online::OnlineService& Service() { return *online::GetOnlineRuntime(); }

  // --- The lobby side -------------------------------------------------------
  void Event(online::ChannelEventKind kind, std::string text = "") {
    online_.script->events.push_back({kind, std::move(text)});
  }
  // Searches from the newest message back, so when an op was sent several times the latest one is
  // returned. Gives "" when it was never sent.
  std::string LastSent(const std::string& op) const {
    for (auto it = online_.script->sent.rbegin(); it != online_.script->sent.rend(); ++it) {
      if (Member(*it, "op") == op) return *it;
    }
    return "";
  }
  int Count(const std::string& op) const {
    return static_cast<int>(std::count_if(online_.script->sent.begin(), online_.script->sent.end(),
                                          [&](const std::string& text) { return Member(text, "op") == op; }));
  }
  // Replies to the latest message with this op by repeating its "seq" as "re". A hello with seq 1
  // gets {"re":1,"code":"ok","friend_code":"AAAA-BBBB"}, so a body that is not empty must start
  // with a comma. A failed assertion leaves only this function, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Answer(const std::string& op, const std::string& body) {
    const std::string sent = LastSent(op);
    ASSERT_FALSE(sent.empty()) << "no " << op << " was sent";
    Event(online::ChannelEventKind::Text, "{\"re\":" + std::to_string(SeqOf(sent)) + ",\"code\":\"ok\"" + body + "}");
  }
  // Signed in as kOwnCode with these friends and requests.
  void SignIn(const std::string& friends = "", const std::string& incoming = "", const std::string& outgoing = "") {
    // The frames between the steps let the service take one event and send the request that the
    // next Answer looks for. Without them Answer would find nothing to reply to.
    Frame();
    Event(online::ChannelEventKind::Opened);
    Frame();
    ASSERT_NO_FATAL_FAILURE(Answer("hello", std::string(",\"friend_code\":\"") + kOwnCode + "\""));
    Frame();
    // Both lists are answered without a frame in between, so both requests must already have gone
    // out after the hello answer.
    ASSERT_NO_FATAL_FAILURE(Answer("friends.list", ",\"friends\":[" + friends + "]"));
    ASSERT_NO_FATAL_FAILURE(
        Answer("friends.requests", ",\"incoming\":[" + incoming + "],\"outgoing\":[" + outgoing + "]"));
    Frames(2);
    ASSERT_EQ(Service().GetSnapshot().status, online::ServiceStatus::Online);
  }

  // --- Reading and typing -----------------------------------------------------
  bool Shows(const std::string& text) {
    const std::string shown = ShownText();
    return shown.find(text) != std::string::npos;
  }
  void Type(const char* utf8) {
    io().AddInputCharactersUTF8(utf8);
    Frame();
  }
  // Ctrl goes down a frame before V, so the modifier is already held when V arrives. Both keys are
  // released before the last frame, so later typing is not taken as a shortcut.
  void CtrlV(int ctrl = key::LeftCtrl) {
    Key(ctrl, true);
    Frame();
    Key(key::V, true);
    Frame();
    Key(key::V, false);
    Key(ctrl, false);
    Frame();
  }
  // Reads ImGui's edit buffer, which belongs to the field being edited and not to a named widget.
  // A test must therefore click the field first. The buffer pointer is null before any editing,
  // which gives "".
  std::string FieldText() {
    const ImGuiInputTextState& state = drawer_->context()->InputTextState;
    return state.TextA.Data ? std::string(state.TextA.Data) : std::string();
  }
  // Clicks 4 pixels inside the corner of the page body, so the field loses focus and its editing
  // ends.
  void LeaveField() { Click(ImVec2(PageBody()->InnerRect.Min.x + 4, PageBody()->InnerRect.Min.y + 4)); }
  bool Logged(const std::string& line) {
    const std::vector<std::string> lines = online_.log->Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // rfind with position 0 can match at the start of the line only, and the comparison adds 0 or 1
  // to the count.
  int LoggedCount(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : online_.log->Lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  FakeClipboard clip_;
  std::string imgui_clipboard_;
  const char* (*previous_get_clipboard_)(void*) = nullptr;
};

TEST(OnlinePlayGateTest, HeldOnlyWithOnlinePlayOnAndNoMatchingCompletedTest) {
  // The rows below are built on kRange, so they mean something only while it equals the real
  // range.
  EXPECT_EQ(TestedPortRange(), kRange);
  // With online play off nothing is held, whatever else is set. With it on, a running test holds
  // PLAY even if the range is saved, and the saved text must match exactly: capital letters, a
  // trailing space or 7109 instead of 7110 all count as not tested.
  const struct {
    const char* online;
    bool running;
    const char* saved;
    bool held;
  } rows[] = {
      {"false", false, "", false},
      {"false", true, "", false},
      {"false", false, "udp 7101-7109", false},
      {"true", true, kRange, true},
      {"true", false, "udp 7101-7109", true},
      {"true", false, "UDP 7101-7110", true},
      {"true", false, "udp 7101-7110 ", true},
      {"true", false, "", true},
      {"true", false, kRange, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.online) + (row.running ? " running '" : " '") + row.saved + "'");
    // A new store for each row keeps the values of one row out of the next.
    qvx::test::MemoryStore store;
    store.values = {{"tbx_online_enabled", row.online}, {"tbx_online_connection_test", row.saved}};
    EXPECT_EQ(ConnectionTestRequired(store, row.running, kRange), row.held);
  }
}

TEST_F(OnlinePageTest, OnlinePlayOffShowsOnlyItsSwitchAndForgetsTheSavedTest) {
  // With a game in place, the PlayCheck below can pass once online play is out of the way.
  WriteReadyGame(game());
  Load({{"tbx_online_enabled", "false"}, {"tbx_online_connection_test", kRange}});
  // Written to the saved settings as well, so the test can tell that the page clears the stored
  // copy and not just the one in memory.
  settings_.SaveNow({{"tbx_online_connection_test", kRange}});
  ASSERT_EQ(SavedSetting("tbx_online_connection_test"), kRange);
  OpenOnline(false);
  EXPECT_EQ(settings_.Get("tbx_online_connection_test", "none"), "none");  // stored empty
  EXPECT_EQ(SavedSetting("tbx_online_connection_test"), "");
  const std::vector<std::string> shown = TranslatedTexts();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "Online play"), 1);
  for (const char* other : {"Online name", "Your friend code", "Connection test", "Ping display", "Friends"}) {
    EXPECT_EQ(std::count(shown.begin(), shown.end(), other), 0) << other;
  }
  EXPECT_TRUE(launcher_->PlayCheck().ok);

  // On again: PLAY waits for a new test and opens the page.
  ASSERT_TRUE(ClickWidget({"tbx_online_enabled", "##toggle", "1", "On"}));
  EXPECT_EQ(settings_.Get("tbx_online_enabled", ""), "true");
  EXPECT_TRUE(Shows("Connection test required"));
  // Leaves the Online page first, so that the page found after the PLAY click was opened by that
  // click.
  launcher_->launcher().SelectPage(0);
  Frame();
  Click(PlayButton());
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(launcher_->launcher().current_page(), launcher_->launcher().FindPage("Online"));
  EXPECT_EQ(launcher_->launcher().notice_text(), "Run the Connection test on the Online page before playing online.");
}

TEST_F(OnlinePageTest, ACompletedTestIsSavedAtOnceWhateverItsVerdictAndItsReportShown) {
  // Holds the test callback back until the running state has been checked. It is shared because
  // the callback keeps its own copy and may outlive this scope. The callback has to run off this
  // thread, or its waiting loop would block the frames that lead up to the release.
  auto release = std::make_shared<std::atomic<bool>>(false);
  online::OnlineServiceTestAccess::Edit(Service(), [&](online::OnlineServiceTestAccess::Records& s) {
    s.config.connection_test = [release](const online::ConnectionTestRequest&) {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      online::ConnectionReport report;
      // The verdict is bad on purpose: PLAY is released by a test that completed, not by one that
      // went well.
      report.ready = false;
      report.summary = "Not ready: cannot reach the online service";
      report.items = {{online::ReportStatus::Good, "Online service", "Reachable."},
                      {online::ReportStatus::Warning, "Direct connections", "Maybe."},
                      {online::ReportStatus::Problem, "Relay", "Not offered."}};
      return report;
    };
  });
  WriteReadyGame(game());
  // A range from a different set of ports is saved, so PLAY is held from the start and the final
  // value can only come from this run.
  settings_.Set("tbx_online_connection_test", "udp 7101-7109");
  OpenOnline(true);
  ASSERT_TRUE(ClickWidget({"Connection test", "Run test"}));
  Frames(2);
  const std::string running = ShownText();
  EXPECT_NE(running.find("Testing..."), std::string::npos);
  EXPECT_NE(running.find("If a firewall on this PC blocks incoming connections, allow UDP ports 7101-7110 so other "
                         "players can connect to you."),
            std::string::npos);
  // The hint gives way to "Testing..." while the test runs, yet PLAY stays held.
  EXPECT_EQ(running.find("Connection test required"), std::string::npos);
  EXPECT_FALSE(launcher_->PlayCheck().ok);
  {
    // Held while running even with the right range saved.
    qvx::test::MemoryStore store;
    store.values = {{"tbx_online_enabled", "true"}, {"tbx_online_connection_test", kRange}};
    EXPECT_TRUE(ConnectionTestRequired(store, Service().GetSnapshot().test_running, kRange));
  }

  release->store(true);
  // The page takes up the finished report while it is drawn, so each round draws a frame. The loop
  // ends once the range is saved and gives up after 500 rounds, at least one second of waiting.
  for (int i = 0; i < 500 && settings_.Get("tbx_online_connection_test", "") != kRange; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Frame();
  }
  EXPECT_EQ(settings_.Get("tbx_online_connection_test", ""), kRange);
  EXPECT_EQ(SavedSetting("tbx_online_connection_test"), kRange);  // without Save
  EXPECT_TRUE(Logged("online connection test completion saved udp 7101-7110"));
  EXPECT_TRUE(launcher_->PlayCheck().ok);
  // The status of an item becomes its prefix: OK for Good, -- for Warning and !! for Problem.
  const std::vector<std::string> lines = ShownLines();
  for (const char* line : {"Not ready: cannot reach the online service", "OK Online service: Reachable.",
                           "-- Direct connections: Maybe.", "!! Relay: Not offered."}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  EXPECT_FALSE(Shows("Testing..."));

  // A test that completes while online play is off is only taken as seen.
  ASSERT_TRUE(ClickWidget({"tbx_online_enabled", "##toggle", "0", "Off"}));
  Frame();
  EXPECT_EQ(SavedSetting("tbx_online_connection_test"), "");
  // Raising the serial alone looks to the page like another completed test.
  online::OnlineServiceTestAccess::Edit(Service(),
                                        [](online::OnlineServiceTestAccess::Records& s) { s.test.serial += 1; });
  // This frame is drawn with online play still off, so the page notes the new serial now. Without
  // it the page would first meet that serial after the switch and could save it.
  Frame();
  settings_.Set("tbx_online_enabled", "true");
  Frames(2);
  EXPECT_EQ(settings_.Get("tbx_online_connection_test", ""), "");
  EXPECT_EQ(SavedSetting("tbx_online_connection_test"), "");
  // The one line is from the first run; the completion during the off state added none.
  EXPECT_EQ(LoggedCount("online connection test completion saved"), 1);
  EXPECT_FALSE(launcher_->PlayCheck().ok);
}

TEST_F(OnlinePageTest, TheNameFieldTakesOnlyWhatOtherPlayersCanSee) {
  settings_.Set("tbx_online_name", "");
  OpenOnline(true);
  ASSERT_TRUE(ClickWidget({"tbx_online_name", "##text"}));
  Type("Ann");
  // The space and the accented letter are refused as they are typed, so the field stays at "Ann".
  Type(" ");
  Type("\xC3\xA9");
  EXPECT_EQ(FieldText(), "Ann");
  EXPECT_EQ(settings_.Get("tbx_online_name", ""), "Ann");
  Tap(key::Backspace);
  Tap(key::Backspace);
  Tap(key::Backspace);
  imgui_clipboard_ = "a b!c";
  // Pasted text goes through the same filter: "a b!c" loses the space and the exclamation mark.
  CtrlV();
  EXPECT_EQ(settings_.Get("tbx_online_name", ""), "abc");
  LeaveField();
  // The hint stays away because "abc" is already what others see.
  EXPECT_FALSE(Shows("Other players see "));

  // Setting the value directly goes around the field's filter. The 20 letters are cut to the first
  // 16, A to P.
  settings_.Set("tbx_online_name", "ABCDEFGHIJKLMNOPQRST");
  EXPECT_TRUE(Shows("Other players see ABCDEFGHIJKLMNOP."));
  settings_.Set("tbx_online_name", "Bad Name!");
  EXPECT_TRUE(Shows("Other players see BadName."));
}

TEST_F(OnlinePageTest, TheOwnCodeIsCopiedAndAPastedCodeNormalized) {
  OpenOnline(true);
  EXPECT_TRUE(Shows("Connecting..."));
  ASSERT_NO_FATAL_FAILURE(SignIn());
  // The table is swapped before the first click on Copy, so the system clipboard is not touched.
  launcher_->online_page().clipboard = &kFakeClipboard;
  ASSERT_TRUE(ClickWidget({"Copy"}));
  EXPECT_EQ(clip_.text, u"AAAA-BBBB");
  EXPECT_EQ(launcher_->launcher().notice_text(), "Friend code copied.");
  // The notice lasts 4 seconds; the tolerance covers the time spent on frames since it was set.
  EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 4.0, 0.5);
  EXPECT_TRUE(Logged("online friend copy clicked code=AAAA-BBBB"));
  EXPECT_TRUE(Logged("online friend copy success code=AAAA-BBBB"));

  clip_.fail_open = true;
  ASSERT_TRUE(ClickWidget({"Copy"}));
  EXPECT_EQ(launcher_->launcher().notice_text(), "Could not copy the friend code.");
  EXPECT_TRUE(Logged("online friend copy failed code=AAAA-BBBB"));

  // Ctrl+V in the "Add a friend" field reads the same clipboard.
  clip_.fail_open = false;
  // Lower case, a space for the hyphen and surrounding blanks are all put right by the paste: the
  // field ends up with ABCD-EFGH.
  clip_.text = u" abcd efgh\n";
  clip_.has_text = true;
  ASSERT_TRUE(ClickWidget({"##add_code"}));
  CtrlV(key::RightCtrl);
  EXPECT_EQ(FieldText(), "ABCD-EFGH");
  EXPECT_TRUE(Logged("online friend paste normalized=ABCD-EFGH"));
  clip_.fail_open = true;
  CtrlV();
  EXPECT_TRUE(Logged("online friend paste failed step=open"));
  LeaveField();
}

TEST_F(OnlinePageTest, SendRequestWaitsForACodeAndEmptiesTheFieldOnlyWhenSent) {
  OpenOnline(true);
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(ClickWidget({"##add_code"}));
  Type("abcdefg");
  EXPECT_EQ(FieldText(), "ABCDEFG");
  EXPECT_FALSE(Shows("That is not a valid friend code."));  // 7 characters
  // The eighth character brings the text to full length, so it is now judged, and the exclamation
  // mark makes it invalid.
  Type("!");
  EXPECT_TRUE(Shows("That is not a valid friend code."));
  ASSERT_TRUE(ClickWidget({"Send request"}));  // disabled
  EXPECT_EQ(Count("friends.add"), 0);

  ASSERT_TRUE(ClickWidget({"##add_code"}));
  // A click may put the caret anywhere in the text, so End makes sure that Backspace removes the
  // exclamation mark.
  Tap(key::End);
  Tap(key::Backspace);
  Type("h");
  EXPECT_FALSE(Shows("That is not a valid friend code."));
  ASSERT_TRUE(ClickWidget({"Send request"}));
  EXPECT_EQ(Member(LastSent("friends.add"), "code"), "ABCD-EFGH");
  // Sending took the focus away, and FieldText needs the field active again.
  ASSERT_TRUE(ClickWidget({"##add_code"}));
  EXPECT_EQ(FieldText(), "");

  // The own code is refused: the text stays and the notice shows for 6 s.
  Type("aaaa bbbb");
  ASSERT_TRUE(ClickWidget({"Send request"}));
  Frame();  // the service's notices reach the launcher in the next frame
  // Still the one request from before, so the own code never reached the lobby.
  EXPECT_EQ(Count("friends.add"), 1);
  EXPECT_EQ(launcher_->launcher().notice_text(), "That is your own friend code.");
  EXPECT_NEAR(launcher_->launcher().notice_until() - ImGui::GetTime(), 6.0, 0.5);
  ASSERT_TRUE(ClickWidget({"##add_code"}));
  // The text stays as typed, in capitals but with its space; a hyphen is put in by pasting or
  // sending, not by typing.
  EXPECT_EQ(FieldText(), "AAAA BBBB");
  LeaveField();
}

// One friend is named "Decline", the same word as a button, so a page that translated names would
// show it as "Recusar". The lobby answers none of the clicks here, so each change on the page
// comes from the click itself.
TEST_F(OnlinePageTest, RequestsAreAnsweredAndFriendsShownAndRemoved) {
  OpenOnline(true);
  ASSERT_NO_FATAL_FAILURE(
      SignIn(FriendJson("CCCC-DDDD", "Decline") + "," + FriendJson("LLLL-MMMM", "Zed", false, "in_game"),
             RequestJson("EEEE-FFFF", "Cy") + "," + RequestJson("JJJJ-KKKK", "Ed"), RequestJson("GGGG-HHHH", "Di")));
  std::string shown = ShownText();
  for (const char* text :
       {"Friend requests", "Cy", "Ed", "wants to be your friend", "Di", "Your request is waiting for an answer.",
        "Online \u00B7 Linux \u00B7 v0.1.0", "In game \u00B7 Linux \u00B7 v0.1.0", "Version mismatch"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text;
  }
  EXPECT_FALSE(Shows("No friends yet."));

  // Names are shown as given, in Portuguese too.
  settings_.Set("tbx_language", "pt-BR");
  Frame();
  shown = ShownText();
  EXPECT_NE(shown.find("| Decline\n"), std::string::npos) << shown;
  // The first and the last match are at the same place, so the word occurs once.
  EXPECT_EQ(shown.find("Decline"), shown.rfind("Decline"));  // the name only: the cards say "Recusar"
  EXPECT_NE(shown.find("Pedidos de amizade"), std::string::npos);
  TranslationOff();
  Frame();

  // The card's buttons sit at the left of the page.
  const std::vector<float> card_columns = {0.02f, 0.05f, 0.08f, 0.11f, 0.14f};
  ASSERT_TRUE(ClickFound(FindWidget({"requestJJJJ-KKKK", "Decline"}, card_columns), {"Decline"}));
  EXPECT_EQ(Member(LastSent("friends.decline"), "player"), "JJJJ-KKKK");
  // One incoming request is left, so the heading stays until that one is accepted too.
  EXPECT_TRUE(Shows("Friend requests"));
  ASSERT_TRUE(ClickFound(FindWidget({"requestEEEE-FFFF", "Accept"}, card_columns), {"Accept"}));
  EXPECT_EQ(Member(LastSent("friends.accept"), "player"), "EEEE-FFFF");
  EXPECT_FALSE(Shows("Friend requests"));

  ASSERT_TRUE(ClickWidget({"outGGGG-HHHH", "Cancel request"}));
  // Withdrawing an own request uses the same op as declining someone else's, with the other
  // player's code.
  EXPECT_EQ(Member(LastSent("friends.decline"), "player"), "GGGG-HHHH");
  ASSERT_TRUE(ClickWidget({"fCCCC-DDDD", "Remove"}));
  EXPECT_EQ(Member(LastSent("friends.remove"), "player"), "CCCC-DDDD");
  ASSERT_TRUE(ClickWidget({"fLLLL-MMMM", "Remove"}));
  EXPECT_EQ(Member(LastSent("friends.remove"), "player"), "LLLL-MMMM");
  EXPECT_TRUE(Shows("No friends yet. Add someone with their friend code."));
}

TEST_F(OnlinePageTest, AnUnreachableServiceShowsItsStatusInPlaceOfTheCode) {
  // Cleared before the page opens, so that the service has no lobby to connect to from the first
  // frame.
  online::OnlineServiceTestAccess::Edit(
      Service(), [](online::OnlineServiceTestAccess::Records& s) { s.config.lobby_address.clear(); });
  OpenOnline(true);
  const std::string shown = ShownText();
  EXPECT_NE(shown.find("Not available right now"), std::string::npos);
  EXPECT_NE(shown.find("Unable to connect"), std::string::npos);
}

}  // namespace
}  // namespace tbx::test

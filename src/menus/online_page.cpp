/*
 * Keeps the online service going while the launcher shows, and draws the page that controls it.
 * Update hands the settings to the service, pumps it and saves the port range once a connection
 * test completes. Draw works from one snapshot of the service and turns button presses into
 * service calls, whose effects show in a later snapshot. PlayCheck compares the saved range with
 * the current one to decide whether PLAY has to wait. The settings store and the shared service
 * object carry the state between these calls.
 */
#include "menus/online_page.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "menus/friend_rows.h"
#include "online/online_service.h"
#include "online/protocol/identity.h"
#include "online/runtime/online_runtime.h"
#include "online/service_config.h"
#include "online/service_texts.h"
#include "qvx/launcher_frame.h"
#include "qvx/settings_rows.h"
#include "qvx/settings_store.h"

namespace tbx {

namespace {

constexpr const char* kEnabledKey = "tbx_online_enabled";
constexpr const char* kNameKey = "tbx_online_name";
constexpr const char* kPingKey = "tbx_online_ping_display";
// Holds the port range of the last completed test as text, not a yes or no; empty means that no
// test counts.
constexpr const char* kTestKey = "tbx_online_connection_test";

const char* T(const char* text) { return qvx::Translate(text); }

// The sink can be empty, so Update tests it before calling it.
FriendLog ServiceLog(online::OnlineService* service) { return service->LogSink(); }

// No sign-in has succeeded, or the service refused or cannot be used.
bool Unreachable(const online::Snapshot& snapshot) {
  return snapshot.status == online::ServiceStatus::Unreachable || snapshot.status == online::ServiceStatus::Error;
}

// Undoes qvx::PushAccentButtonStyle. The counts, five colors and one style variable, must equal
// what that function pushes, or ImGui's style stacks go out of balance.
void PopAccentButtonStyle() {
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar();
}

// The kit's note, for texts shown as they are given (service texts, names).
void PlainNote(qvx::Ui& ui, const std::string& text) {
  qvx::PushFontAtSize(ImGui::GetFont(), 0.84f * ui.Fonts().size * ui.scale());
  ImGui::PushStyleColor(ImGuiCol_Text, ui.Palette().text_muted);
  // A wrap position of 0 wraps at the right edge of the window or table column.
  ImGui::PushTextWrapPos(0.0f);
  // Unformatted, so a percent sign in a service text or a name is drawn and not read as a format.
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  qvx::PopFontAtSize();
}

// A row labelled with a player's name. The kit's row label goes through the
// translator, which would turn a friend called "Decline" into "Recusar": the
// name is drawn as given, the help translated. `under_name` draws more of the
// label column. Ends in the control column.
void NameRow(qvx::Ui& ui, const std::string& name, const char* help, const std::function<void()>& under_name = {}) {
  // The row is opened with empty texts so that no name reaches the translator; the label column is
  // then filled by hand.
  ui.BeginRows("", "");
  if (ui.rows_open()) ImGui::TableSetColumnIndex(0);
  qvx::PushFontAtSize(ui.Fonts().semibold, ImGui::GetFontSize());
  ImGui::TextUnformatted(name.c_str());
  qvx::PopFontAtSize();
  if (help != nullptr) {
    qvx::PushFontAtSize(ImGui::GetFont(), 0.84f * ui.Fonts().size * ui.scale());
    ImGui::PushStyleColor(ImGuiCol_Text, ui.Palette().text_muted);
    // The wrap position is an x within the window, not a width: with the cursor at 10, 300
    // available and scale 1, the help wraps at 286.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - 24 * ui.scale());
    ImGui::TextUnformatted(T(help));
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    qvx::PopFontAtSize();
  }
  // Runs before the switch to column 1, so whatever it draws stays below the name.
  if (under_name) under_name();
  if (ui.rows_open()) ImGui::TableSetColumnIndex(1);
  // A negative width stretches the next field to the right edge. Buttons ignore it, which is why
  // the friend rows pass their own -FLT_MIN size.
  ImGui::SetNextItemWidth(-FLT_MIN);
}

// The player's name: ASCII letters, digits, '-' and '_' only.
int NameFilter(ImGuiInputTextCallbackData* data) {
  // ImGui calls this for each typed character, and returning 1 drops it. The test against 128 must
  // come before the cast: U+0141 cut to one byte would be 0x41, the letter A, and would pass.
  const ImWchar c = data->EventChar;
  const bool allowed = c < 128 && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  return allowed ? 0 : 1;
}

// One incoming request as a card: a group drawn over a background channel,
// so that the card's height follows its content.
void DrawRequestCard(qvx::Ui& ui, online::OnlineService* service, const online::FriendRequest& request) {
  const qvx::ColorPalette& palette = ui.Palette();
  // Sizes in the card are given for an 18 pixel font and grow with it: at 27 pixels, s is 1.5 and
  // the side margin of 14 becomes 21.
  const float s = ImGui::GetFontSize() / 18.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;

  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 14 * s, start.y + 10 * s));
  ImGui::BeginGroup();
  // The lower bound keeps the wrap position to the right of the cursor when the page is narrower
  // than both margins: a width of 20 at s = 1 would give -8, and 1 is used.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(width - 28 * s, 1.0f));
  qvx::PushFontAtSize(ui.Fonts().semibold, ImGui::GetFontSize());
  ImGui::TextUnformatted(request.name.c_str());
  qvx::PopFontAtSize();
  ImGui::PushStyleColor(ImGuiCol_Text, palette.text_muted);
  ImGui::TextUnformatted(T("wants to be your friend"));
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 2 * s));
  qvx::PushAccentButtonStyle(palette, ui.scale());
  const bool accept = ImGui::Button(T("Accept"));
  PopAccentButtonStyle();
  ImGui::SameLine();
  const bool decline = ImGui::Button(T("Decline"));
  ImGui::EndGroup();
  // After EndGroup the last item is the whole group, so its bottom edge is known here whatever the
  // text wrapped to.
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + 10 * s);

  // ChannelsMerge puts channel 0 beneath channel 1, so the panel ends up behind the text although
  // it is drawn later.
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, end, qvx::PackColorWithAlpha(palette.panel, 0.96f), 10 * s);
  draw->AddRect(start, end, qvx::PackColorWithAlpha(palette.accent, 0.55f), 10 * s, 0, s);
  draw->ChannelsMerge();
  // The cursor returns to the card's corner and one item of the card's full size is submitted, so
  // that the next card starts below the bottom margin too. A card from y 100 to 170 takes 70.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, end.y - start.y));

  if (accept) service->AcceptFriend(request.player);
  if (decline) service->DeclineFriend(request.player);
}

}  // namespace

// Needs a non-empty port list, and names just its two ends. Changing either end changes the text,
// which makes a range saved earlier count as untested.
std::string TestedPortRange() {
  const std::vector<uint16_t> ports = online::DefaultGamePorts();
  return "udp " + std::to_string(ports.front()) + "-" + std::to_string(ports.back());
}

// With online play off no test is asked for. A running test holds PLAY even if an earlier one was
// saved, and a missing entry reads as empty and so differs from `expected`.
bool ConnectionTestRequired(qvx::SettingsStore& settings, bool test_running, std::string_view expected) {
  if (!settings.GetBool(kEnabledKey, false)) return false;
  if (test_running) return true;
  return settings.Get(kTestKey, "") != expected;
}

// The callback reads the clipboard and window handle when it runs, because the launcher sets the
// handle after construction. It keeps `this`, so the page must stay at its address; copying is
// deleted for the class.
OnlinePage::OnlinePage()
    : add_field_([this](const ClipboardLog& log) { return ReadClipboardText(*clipboard, window_handle, log); }) {}

// The store gets the value first, so PlayCheck sees it at once even if no save_setting callback is
// set.
void OnlinePage::SaveTestedRange(qvx::SettingsStore& settings, const std::string& value) {
  settings.Set(kTestKey, value);
  // Kept at once: leaving the launcher without Save must not forget it.
  if (save_setting) save_setting(kTestKey, value);
}

std::vector<std::string> OnlinePage::Update(qvx::SettingsStore& settings) {
  const bool enabled = settings.GetBool(kEnabledKey, false);
  online::OnlineService* service = online::GetOnlineRuntime();
  // The settings go in before the pump, so the service works with this frame's switch and name,
  // and the notices are taken after it, so this pump's can be returned right away.
  service->ApplySettings({enabled, settings.Get(kNameKey, "Player")});
  service->Pump(online::OnlineClockSeconds());
  std::vector<std::string> notices = service->TakeNotices();

  // Switching online play off forgets the test.
  if (!enabled && !settings.Get(kTestKey, "").empty()) SaveTestedRange(settings, "");

  // Taken after the pump so that a test completed by it is noticed in this frame.
  const online::Snapshot snapshot = service->GetSnapshot();
  if (snapshot.test_serial != last_test_count_) {
    // The serial is noted before `enabled` is looked at: a test that ends with online play off
    // counts as seen and is not saved when play is switched on again. Noting it also limits the
    // save to once per change instead of once per frame.
    last_test_count_ = snapshot.test_serial;
    if (enabled) {
      // Saved whatever the verdict: the test has been seen to run.
      const std::string range = TestedPortRange();
      SaveTestedRange(settings, range);
      if (const FriendLog log = ServiceLog(service)) log("online connection test completion saved " + range);
    }
  }
  return notices;
}

// Builds the range with the same function whose result Update saved, so a completed test satisfies
// it until the ports change.
bool OnlinePage::PlayCheck(qvx::SettingsStore& settings) {
  const std::string range = TestedPortRange();
  const online::Snapshot snapshot = online::GetOnlineRuntime()->GetSnapshot();
  return ConnectionTestRequired(settings, snapshot.test_running, range);
}

void OnlinePage::Draw(qvx::Ui& ui) {
  qvx::SettingsStore* store = ui.Settings();
  const bool enabled = store != nullptr && store->GetBool(kEnabledKey, false);
  ui.ToggleRow("Online play",
               "Lets you race with up to 3 invited friends. Players meet through the online service; the race "
               "itself runs directly between your PCs.",
               kEnabledKey, false, "Off", "On");
  // Also ends the page when there is no settings store, so the code below may use `store` without
  // a test.
  if (!enabled) return;

  online::OnlineService* service = online::GetOnlineRuntime();
  const online::Snapshot snapshot = service->GetSnapshot();

  if (!snapshot.incoming_requests.empty()) {
    ui.Section("Friend requests");
    for (const online::FriendRequest& request : snapshot.incoming_requests) {
      // The cards share their button labels, so the player id is what lets ImGui tell them apart.
      // The lists use different prefixes, which keeps one player's entries in two lists distinct.
      ImGui::PushID(("request" + request.player).c_str());
      DrawRequestCard(ui, service, request);
      ImGui::PopID();
      ui.Spacing(4);
    }
  }

  // Online name.
  const std::string name = store->Get(kNameKey, "");
  ui.BeginRows("Online name", "What other players see: up to 16 letters, digits, - or _.");
  ImGui::PushID(kNameKey);
  // Sixteen characters and the terminator. A longer saved name is cut for display: of 20
  // characters, 16 are copied.
  char buffer[17];
  const std::size_t length = std::min(name.size(), sizeof buffer - 1);
  std::memcpy(buffer, name.data(), length);
  buffer[length] = '\0';
  ImGui::SetNextItemWidth(-FLT_MIN);
  // True only in a frame where the text was edited, so merely showing a name that was cut does not
  // write the short form back.
  if (ImGui::InputTextWithHint("##text", "Player", buffer, sizeof buffer, ImGuiInputTextFlags_CallbackCharFilter,
                               &NameFilter)) {
    store->Set(kNameKey, buffer);
  }
  ImGui::PopID();
  if (!name.empty()) {
    // The character filter acts on typing only; a name that came from the settings in another way
    // can still differ from what others see, and the note then tells the player.
    const std::string shown = online::SanitizePlayerName(name);
    if (shown != name) PlainNote(ui, std::string(T("Other players see ")) + shown + ".");
  }

  DrawFriendCode(ui, snapshot);
  DrawConnectionTest(ui, snapshot);
  ui.ToggleRow("Ping display", "Shows the round trip to the other player in game. F3 switches it while playing.",
               kPingKey, false, "Off", "On");
  DrawFriends(ui, snapshot);
}

void OnlinePage::DrawFriendCode(qvx::Ui& ui, const online::Snapshot& snapshot) {
  ui.BeginRows("Your friend code", "Share this code so another player can add you.");
  if (snapshot.player_id.empty()) {
    ImGui::TextDisabled("%s", T(Unreachable(snapshot) ? "Not available right now" : "Connecting..."));
    return;
  }
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(snapshot.player_id.c_str());
  ImGui::SameLine();
  // Everything below runs only in the frame of the click.
  if (!ImGui::SmallButton(T("Copy"))) return;
  const FriendLog log = ServiceLog(online::GetOnlineRuntime());
  const ClipboardBackend* backend = clipboard;
  void* owner = window_handle;
  // The writer gets copies of the backend and window pointers, and with a null backend it reports
  // failure instead of writing.
  const bool copied = CopyFriendCode(
      snapshot.player_id,
      [backend, owner](const std::string& text, const FriendLog& copy_log) {
        return backend != nullptr && WriteClipboardText(*backend, owner, text, copy_log);
      },
      log);
  ui.Notify(copied ? "Friend code copied." : "Could not copy the friend code.", 4.0);
}

void OnlinePage::DrawConnectionTest(qvx::Ui& ui, const online::Snapshot& snapshot) {
  qvx::SettingsStore* store = ui.Settings();
  const bool running = snapshot.test_running;
  // A running test is ruled out first because ConnectionTestRequired also returns true during one.
  // `required` therefore means just that the saved range is missing or differs.
  const bool required = !running && ConnectionTestRequired(*store, false, TestedPortRange());
  // ButtonRow stands first in the condition so that the row is drawn during a test too; a press is
  // then ignored.
  if (ui.ButtonRow("Connection test",
                   "Checks that you can reach the online service and that other players can reach you. Takes a "
                   "few seconds.",
                   running ? "Testing..." : "Run test", required) &&
      !running) {
    online::GetOnlineRuntime()->StartConnectionTest();
  }
  const qvx::ColorPalette& palette = ui.Palette();
  if (required) {
    qvx::PushFontAtSize(ui.Fonts().semibold, ImGui::GetFontSize());
    ImGui::PushStyleColor(ImGuiCol_Text, palette.accent);
    ImGui::TextUnformatted(T("Connection test required"));
    ImGui::PopStyleColor();
    qvx::PopFontAtSize();
  }
  if (running) {
    // The ports are spelled out in this text, so a change to online::DefaultGamePorts needs the
    // text changed as well.
    ui.Note(
        "If a firewall on this PC blocks incoming connections, allow UDP ports 7101-7110 so other players can "
        "connect to you.");
  }
  // The report of an earlier test is hidden while a new one runs.
  if (!snapshot.test_report || running) return;
  ui.Section(snapshot.test_report->summary);
  for (const online::ReportItem& item : snapshot.test_report->items) {
    // Any status other than Good and Warning counts as a failure here, and the color below has to
    // choose by the same cases.
    const char* mark = item.status == online::ReportStatus::Good      ? "OK"
                       : item.status == online::ReportStatus::Warning ? "--"
                                                                      : "!!";
    const ImVec4& color = item.status == online::ReportStatus::Good      ? palette.good_strong
                          : item.status == online::ReportStatus::Warning ? palette.text_muted
                                                                         : palette.warning_strong;
    ImGui::TextColored(color, "%s", mark);
    ImGui::SameLine();
    ImGui::TextWrapped("%s: %s", T(item.title.c_str()), item.text.c_str());
  }
  ui.Spacing(8);
}

void OnlinePage::DrawFriends(qvx::Ui& ui, const online::Snapshot& snapshot) {
  online::OnlineService* service = online::GetOnlineRuntime();
  const FriendLog log = ServiceLog(service);
  const qvx::ColorPalette& palette = ui.Palette();
  ui.Section("Friends");

  // At most one note is shown: failure first, then connecting, and the last notice only when
  // neither applies. For the first two, the service's own text goes before the general one.
  if (Unreachable(snapshot)) {
    PlainNote(ui, snapshot.status_text.empty()
                      ? T("Cannot reach the online service right now. Run the Connection test for details.")
                      : snapshot.status_text);
  } else if (snapshot.status == online::ServiceStatus::Connecting) {
    PlainNote(ui, snapshot.status_text.empty() ? T("Connecting...") : snapshot.status_text);
  } else if (!snapshot.last_notice.empty()) {
    PlainNote(ui, snapshot.last_notice);
  }

  ui.BeginRows("Add a friend", "Their friend code, for example ABCD-EFGH.");
  add_field_.Draw(add_friend_text_, sizeof add_friend_text_, log);
  ImGui::SameLine();
  // Read after the field is drawn, so the button and the hint below follow what was typed in this
  // frame.
  const std::string code = online::NormalizeFriendCode(add_friend_text_);
  ImGui::BeginDisabled(code.empty());
  // AddFriend is called only on a click, and the field is cleared only when the request was sent,
  // so a refused code stays there to be corrected.
  if (ImGui::Button(T("Send request")) && service->AddFriend(code) == online::FriendRequestResult::Sent) {
    add_friend_text_[0] = '\0';
  }
  ImGui::EndDisabled();
  // The hint waits for the eighth character so that it does not disturb typing: "ABCD-EF" has 7
  // and gives none. `code` still holds the old value after a successful send, so clearing the
  // field does not bring the hint up.
  if (code.empty() && std::strlen(add_friend_text_) > 7) {
    ImGui::TextDisabled("%s", T("That is not a valid friend code."));
  }

  for (const online::FriendRequest& request : snapshot.outgoing_requests) {
    NameRow(ui, request.name, "Your request is waiting for an answer.");
    ImGui::PushID(("out" + request.player).c_str());
    // Withdrawing an own request uses the same service call as refusing an incoming one, with the
    // other player's id.
    if (ImGui::Button(T("Cancel request"), ImVec2(-FLT_MIN, 0))) service->DeclineFriend(request.player);
    ImGui::PopID();
  }

  for (const online::FriendInfo& info : snapshot.friends) {
    const FriendActivity activity = FriendActivityText(snapshot, info);
    // NameRow runs the callback before it returns, so capturing the loop's locals by reference
    // holds.
    NameRow(ui, info.name, nullptr, [&] {
      qvx::PushFontAtSize(ImGui::GetFont(), 0.84f * ui.Fonts().size * ui.scale());
      ImGui::PushStyleColor(ImGuiCol_Text, palette.text_muted);
      ImGui::TextUnformatted(activity.text.c_str());
      if (activity.version_mismatch) {
        // Zero spacing joins the activity, the dot and the warning into one line; only the last
        // part gets the warning color, pushed over the muted one.
        ImGui::SameLine(0, 0);
        ImGui::TextUnformatted(" \u00B7 ");
        ImGui::SameLine(0, 0);
        ImGui::PushStyleColor(ImGuiCol_Text, palette.warning_strong);
        ImGui::TextUnformatted(T("Version mismatch"));
        ImGui::PopStyleColor();
      }
      ImGui::PopStyleColor();
      qvx::PopFontAtSize();
    });
    ImGui::PushID(("f" + info.player).c_str());
    if (ImGui::Button(T("Remove"), ImVec2(-FLT_MIN, 0))) service->RemoveFriend(info.player);
    ImGui::PopID();
  }

  // An empty list means "no friends" only once it has been loaded, and a pending request in either
  // direction also keeps this note away.
  if (snapshot.friends_loaded && snapshot.friends.empty() && snapshot.incoming_requests.empty() &&
      snapshot.outgoing_requests.empty()) {
    ui.Note("No friends yet. Add someone with their friend code.");
  }
}

}  // namespace tbx

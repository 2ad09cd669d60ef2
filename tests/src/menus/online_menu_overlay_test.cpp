// The online overlay on headless frames over a scripted menu::Api: the items
// of each page, selection and disabled rows, what activating and cancelling
// send, when a page closes by itself, and faults kept inside the frame. The
// service adapter against a real service: what reaches it and its lock.
#include "menus/online_menu_overlay.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "online/online_service.h"
#include "rex/ui/imgui_keys.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/headless_overlay.h"
#include "tests/fixtures/online_service_access.h"
#include "tests/fixtures/scripted_channel.h"

namespace tbx::test {
namespace {

namespace key = rex::ui::key;

// The service as the overlay sees it; records every call.
class FakeApi final : public menu::Api {
 public:
  // The count rises before the throw, so a failing call is counted too. The snapshot is returned
  // by value: a test edits `snapshot` between frames and the overlay sees the change at its next
  // call.
  online::Snapshot Snapshot() override {
    ++snapshots;
    if (throw_snapshot) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    return snapshot;
  }
  // Records the call whatever the answer. A true answer also puts the player in
  // `queued_invite_player`, as an invitation on its way; nothing here empties that field again, so
  // a test has to clear it to move on.
  bool InviteFriend(const std::string& player, const menu::Rules& rules) override {
    invited.push_back(player);
    invite_rules = rules;
    if (invite_answer) snapshot.queued_invite_player = player;
    return invite_answer;
  }
  bool AcceptInvite(const std::string& id) override {
    accepted.push_back(id);
    return false;  // the overlay closes whatever the service answers
  }
  void DeclineInvite(const std::string& id) override { declined.push_back(id); }
  void Leave(const char* source) override { leaves.emplace_back(source); }

  online::Snapshot snapshot;
  // What InviteFriend returns; false is a refusal and leaves the snapshot as it was.
  bool invite_answer = true;
  bool throw_snapshot = false;
  int snapshots = 0;
  std::vector<std::string> invited, accepted, declined, leaves;
  menu::Rules invite_rules;
};

// Sets `online` and `state` together so that the two never disagree: an offline friend also gets
// FriendState::None.
online::FriendInfo Friend(const std::string& player, const std::string& name, bool online = true) {
  online::FriendInfo info;
  info.player = player;
  info.name = name;
  info.online = online;
  info.state = online ? online::FriendState::Online : online::FriendState::None;
  return info;
}

// Seats the players in order from seat 0 and leaves the other seats without a player. Room(4,
// {"p-host", "p-me"}) has seats 0 to 3, players in 0 and 1, and a player count of 2. Pass no more
// players than `capacity`: extra ones would be counted but get no seat.
online::RoomView Room(int capacity, std::vector<std::string> players) {
  online::RoomView room;
  room.room = "r1";
  room.capacity = capacity;
  room.players = static_cast<int32_t>(players.size());
  for (int i = 0; i < capacity; ++i) {
    online::SeatView seat;
    seat.seat = i;
    if (i < static_cast<int>(players.size())) {
      seat.player = players[i];
      seat.state = online::SeatState::Connected;
    }
    room.seats.push_back(seat);
  }
  return room;
}

online::Invite Invitation(const std::string& id, const std::string& host_name) {
  online::Invite invite;
  invite.id = id;
  invite.host = "p-host";
  invite.host_name = host_name;
  return invite;
}

// The part of an OverlayItem the tests compare. The defaulted equality lets EXPECT_EQ check a
// whole page at once, order included.
struct ItemView {
  std::string label;
  int32_t action;
  bool enabled;
  bool operator==(const ItemView&) const = default;
};
// GoogleTest finds this operator by argument type and prints rows readably when a comparison
// fails.
std::ostream& operator<<(std::ostream& out, const ItemView& item) {
  return out << "{" << item.label << ", " << item.action << ", " << item.enabled << "}";
}

class OnlineMenuOverlayTest : public HeadlessOverlayTest {
 protected:
  // The active dialog is global and outlives a test, so one left behind would keep the next
  // overlay from opening; the assert reports that here. The status starts as Online because other
  // statuses replace the picker's friend rows with a label.
  void SetUp() override {
    HeadlessOverlayTest::SetUp();
    ASSERT_EQ(ActiveModalDialog().load(), nullptr);
    api_.snapshot.status = online::ServiceStatus::Online;
  }
  void TearDown() override {
    // The drawer destroys only closed dialogs; one still open is the test's.
    delete ActiveModalDialog().load();
    HeadlessOverlayTest::TearDown();
  }
  // Starts with the pending flag set and expects it cleared, so each test that opens a page this
  // way checks that too. The pointer returned is dead once GoneWithin has returned true.
  OnlineMenuOverlay* Open(menu::Page page, std::optional<online::Invite> invite = std::nullopt,
                          bool setup_unavailable = false, menu::Rules rules = std::nullopt) {
    bool pending = true;
    OnlineMenuOverlay* overlay = OpenOnlineMenuOverlay(
        drawer_.get(), {page, std::move(invite), setup_unavailable, std::move(rules)}, &pending, &api_);
    EXPECT_FALSE(pending);
    return overlay;
  }
  // Builds the rows straight from the overlay, so it needs no frame drawn first.
  std::vector<ItemView> Items(OnlineMenuOverlay* overlay) {
    std::vector<ItemView> views;
    for (const OverlayItem& item : overlay->BuildOverlayItems())
      views.push_back({item.label, item.action, item.enabled});
    return views;
  }
  // Rebuilds the rows, so the selected index is read against the current snapshot. An index past
  // the end, as on a page with no rows, gives an empty string.
  std::string SelectedLabel(OnlineMenuOverlay* overlay) {
    std::vector<OverlayItem> items = overlay->BuildOverlayItems();
    return overlay->selected() < static_cast<int32_t>(items.size()) ? items[overlay->selected()].label : "";
  }
  void Frames(int n) {
    for (int i = 0; i < n; ++i) drawer_->Draw();
  }
  // Down for one frame, then up for one.
  void Press(int k) {
    rex::ui::AddKeyEvent(drawer_->GetIO(), k, true);
    drawer_->Draw();
    // ImGui drops a key event that repeats the state it already has. Without this release a second
    // Press of the same key would be no new press.
    rex::ui::AddKeyEvent(drawer_->GetIO(), k, false);
    drawer_->Draw();
  }
  // The overlay is destroyed within `limit` frames.
  bool GoneWithin(int limit) {
    // The pointer is tested before each frame, so a dialog already gone costs no frame and `limit`
    // is only the upper bound.
    for (int i = 0; i < limit && ActiveModalDialog().load() != nullptr; ++i) drawer_->Draw();
    return ActiveModalDialog().load() == nullptr;
  }
  // ImGui keeps a window in its list after the program stops submitting it, so finding the name is
  // not enough: `Active` tells whether the latest frame drew it. A window never drawn is not in
  // the list and gives false.
  bool WindowDrawn() {
    for (ImGuiWindow* window : drawer_->context()->Windows) {
      if (std::string(window->Name) == "##tbx_online_menu") return window->Active;
    }
    return false;
  }

  FakeApi api_;
};

TEST_F(OnlineMenuOverlayTest, LeaveMenuWarnsOnlyTheHostAndLeavesWithTheSourceOfTheOwnSeat) {
  // Warning and source do not follow the same rule: seat 0 gets both the warning and "host_menu",
  // while -1, no seat, gets "host_menu" without the warning.
  struct Case {
    int32_t own_seat;
    bool warning;
    const char* source;
  } cases[] = {{0, true, "host_menu"}, {1, false, "guest_menu"}, {3, false, "guest_menu"}, {-1, false, "host_menu"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own_seat);
    api_.leaves.clear();
    api_.snapshot.room = Room(4, {"p-host", "p-me"});
    api_.snapshot.own_seat = c.own_seat;
    // A new log for each case, made before opening, so the message found below belongs to this
    // case's opening.
    CapturedLog log;
    OnlineMenuOverlay* overlay = Open(menu::Page::LeaveMenu);
    ASSERT_NE(overlay, nullptr);
    std::vector<ItemView> expected;
    if (c.warning) expected.push_back({"This ends the race for everyone", kOverlayLabel, true});
    expected.push_back({"Resume", kOverlayResume, true});
    expected.push_back({"Leave Multiplayer", kOverlayLeave, true});
    EXPECT_EQ(Items(overlay), expected);
    EXPECT_EQ(SelectedLabel(overlay), "Resume");  // the warning is never selected
    std::vector<std::string> info = log.Texts(spdlog::level::info);
    EXPECT_NE(std::find(info.begin(), info.end(), "[ONLINE] leave menu opened"), info.end());

    Frames(1);
    EXPECT_TRUE(WindowDrawn());
    // One step down is enough with or without the warning. In the host's list the selection goes
    // from index 1 to 2, in the others from 0 to 1, which is why labels are compared and not
    // indices.
    Press(key::DownArrow);
    EXPECT_EQ(SelectedLabel(overlay), "Leave Multiplayer");
    Press(key::Enter);
    EXPECT_EQ(api_.leaves, std::vector<std::string>{c.source});
    EXPECT_TRUE(GoneWithin(5));
  }
}

TEST_F(OnlineMenuOverlayTest, ResumeClosesWithoutLeavingAndARoomGoneClosesTheLeaveMenu) {
  api_.snapshot.room = Room(2, {"p-host", "p-me"});
  api_.snapshot.own_seat = 1;
  Open(menu::Page::LeaveMenu);
  Frames(1);
  Press(key::GamepadFaceDown);
  EXPECT_TRUE(GoneWithin(5));
  EXPECT_TRUE(api_.leaves.empty());

  Open(menu::Page::LeaveMenu);
  Frames(2);
  // The room disappears while the menu is shown. The page must close without any key, and closing
  // this way must not send a leave.
  api_.snapshot.room.reset();
  EXPECT_TRUE(GoneWithin(5));
  EXPECT_TRUE(api_.leaves.empty());
}

TEST_F(OnlineMenuOverlayTest, PickerListsInvitableFriendsFirstAndSelectionSkipsLabelsAndDisabledRows) {
  // Bob is offline and stands between the others here, but his row is expected after Cy's: friends
  // who can be invited come first.
  api_.snapshot.friends = {Friend("p-a", "Ann"), Friend("p-b", "Bob", false), Friend("p-c", "Cy")};
  OnlineMenuOverlay* overlay = Open(menu::Page::InvitePicker);
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(Items(overlay), (std::vector<ItemView>{{"Ann    Online", kOverlayInviteFriend, true},
                                                   {"Cy    Online", kOverlayInviteFriend, true},
                                                   {"Bob    Offline", kOverlayInviteFriend, false},
                                                   {"Back", kOverlayBack, true}}));
  Frames(1);
  EXPECT_EQ(SelectedLabel(overlay), "Ann    Online");
  Press(key::DownArrow);
  EXPECT_EQ(SelectedLabel(overlay), "Cy    Online");
  // The rows are Ann 0, Cy 1, Bob 2, Back 3. Bob's is disabled, so this step goes from 1 to 3; the
  // next one down wraps to 0, and up from 0 goes back to 3.
  Press(key::GamepadDpadDown);
  EXPECT_EQ(SelectedLabel(overlay), "Back");
  Press(key::DownArrow);  // wraps
  EXPECT_EQ(SelectedLabel(overlay), "Ann    Online");
  Press(key::UpArrow);
  EXPECT_EQ(SelectedLabel(overlay), "Back");
  Press(key::Enter);
  EXPECT_TRUE(GoneWithin(5));
  EXPECT_TRUE(api_.invited.empty());
}

TEST_F(OnlineMenuOverlayTest, PickerRowsByRoomStatusAndSetup) {
  struct Case {
    const char* name;
    online::ServiceStatus status;
    std::optional<online::RoomView> room;
    // Open invitations take up room like seated players: with 2 seated and 2 sent, a room of 4 is
    // full and the friends' rows are disabled. With 2 seated and none sent, Cy can still be
    // invited.
    int sent_invites;
    bool setup_unavailable;
    std::vector<ItemView> items;
  } cases[] = {
      {"seated friend is not listed",
       online::ServiceStatus::Online,
       Room(4, {"p-me", "p-a"}),
       0,
       false,
       {{"Cy    Online", kOverlayInviteFriend, true}, {"Back", kOverlayBack, true}}},
      {"room full with open invitations",
       online::ServiceStatus::Online,
       Room(4, {"p-me", "p-x"}),
       2,
       false,
       {{"Ann    Online", kOverlayInviteFriend, false},
        {"Cy    Online", kOverlayInviteFriend, false},
        {"Back", kOverlayBack, true}}},
      {"setup unavailable",
       online::ServiceStatus::Online,
       std::nullopt,
       0,
       true,
       {{"Game setup unavailable", kOverlayLabel, true},
        {"Ann    Online", kOverlayInviteFriend, false},
        {"Cy    Online", kOverlayInviteFriend, false},
        {"Back", kOverlayBack, true}}},
      {"connecting",
       online::ServiceStatus::Connecting,
       std::nullopt,
       0,
       false,
       {{"Connecting", kOverlayLabel, true}, {"Back", kOverlayBack, true}}},
      {"off",
       online::ServiceStatus::Off,
       std::nullopt,
       0,
       false,
       {{"Unable to connect", kOverlayLabel, true}, {"Back", kOverlayBack, true}}},
      {"unable",
       online::ServiceStatus::Error,
       std::nullopt,
       0,
       false,
       {{"Unable to connect", kOverlayLabel, true}, {"Back", kOverlayBack, true}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.snapshot.status = c.status;
    api_.snapshot.friends = {Friend("p-a", "Ann"), Friend("p-c", "Cy")};
    api_.snapshot.room = c.room;
    api_.snapshot.sent_invites.clear();
    for (int i = 0; i < c.sent_invites; ++i) {
      // These players are nobody's friends in the list, so the rows below are disabled by the
      // number of invitations, not because that friend already has one.
      api_.snapshot.sent_invites.push_back({"i" + std::to_string(i), "p-other" + std::to_string(i), "O", 0});
    }
    OnlineMenuOverlay* overlay = Open(menu::Page::InvitePicker, std::nullopt, c.setup_unavailable);
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(Items(overlay), c.items);
    // The first row that can be chosen: labels and disabled rows are skipped.
    const auto first = std::find_if(c.items.begin(), c.items.end(),
                                    [](const ItemView& item) { return item.action != kOverlayLabel && item.enabled; });
    // Dereferenced without a check for the end, so every case in the table needs an enabled row
    // that is not a label; Back is that row at the latest.
    EXPECT_EQ(SelectedLabel(overlay), first->label);
    // Each case has to close its picker, since the next one cannot open while another modal is
    // active.
    overlay->OnCancel();
    EXPECT_TRUE(GoneWithin(5));
  }
  api_.snapshot.status = online::ServiceStatus::Online;
  api_.snapshot.friends.clear();
  api_.snapshot.room.reset();
  OnlineMenuOverlay* overlay = Open(menu::Page::InvitePicker);
  EXPECT_EQ(Items(overlay),
            (std::vector<ItemView>{{"No friends to invite", kOverlayLabel, true}, {"Back", kOverlayBack, true}}));
}

TEST_F(OnlineMenuOverlayTest, AnInvitationSentDisablesEveryRowAndClosesThePickerOnceItIsListed) {
  api_.snapshot.friends = {Friend("p-a", "Ann"), Friend("p-c", "Cy")};
  // Handed to the page when it opens; the test expects them to reach InviteFriend unchanged.
  const std::vector<online::RoomRule> rules = {{"setup", 1}, {"game_type", 3}};
  OnlineMenuOverlay* overlay = Open(menu::Page::InvitePicker, std::nullopt, false, rules);
  Frames(1);
  Press(key::DownArrow);
  Press(key::Enter);
  EXPECT_EQ(api_.invited, std::vector<std::string>{"p-c"});
  EXPECT_EQ(api_.invite_rules, menu::Rules(rules));
  EXPECT_EQ(overlay->invite_target(), "p-c");
  // FakeApi has queued p-c by now. Her row changes from Online to Connecting, and no friend can be
  // chosen until the invitation is settled; Back stays enabled.
  EXPECT_EQ(Items(overlay), (std::vector<ItemView>{{"Ann    Online", kOverlayInviteFriend, false},
                                                   {"Cy    Connecting", kOverlayInviteFriend, false},
                                                   {"Back", kOverlayBack, true}}));
  Frames(3);
  EXPECT_EQ(ActiveModalDialog().load(), overlay) << "open while the invitation is on its way";
  // Both fields change between two frames, so the overlay sees the queue emptied and the
  // invitation listed in the same snapshot. That is what tells success from the refusal in the
  // next test, where the queue empties and nothing is listed.
  api_.snapshot.queued_invite_player.clear();
  api_.snapshot.sent_invites.push_back({"i1", "p-c", "Cy", 0});
  EXPECT_TRUE(GoneWithin(5));
}

TEST_F(OnlineMenuOverlayTest, RefusedInvitationsBecomeTheNoticeUnderTheTitle) {
  api_.snapshot.friends = {Friend("p-a", "Ann"), Friend("p-c", "Cy")};
  // First way to be refused: InviteFriend itself answers false, and the notice is there without
  // waiting for another snapshot.
  api_.invite_answer = false;
  OnlineMenuOverlay* overlay = Open(menu::Page::InvitePicker);
  Frames(1);
  Press(key::Enter);
  EXPECT_EQ(overlay->notice(), "Ann cannot be invited");
  std::vector<ItemView> items = Items(overlay);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], (ItemView{"Ann cannot be invited", kOverlayLabel, true}));
  EXPECT_EQ(ActiveModalDialog().load(), overlay);

  // Taken by the service, then refused by the lobby: the counter moved.
  api_.invite_answer = true;
  // The notice took row 0 and moved Ann to row 1, yet the same key still invites her: the
  // selection stayed with her row.
  Press(key::Enter);
  EXPECT_EQ(overlay->invite_target(), "p-a");
  api_.snapshot.invite_result_serial += 1;
  api_.snapshot.invite_result_name = "Ann";
  api_.snapshot.queued_invite_player.clear();
  Frames(1);
  EXPECT_EQ(overlay->notice(), "Ann cannot be invited");
  EXPECT_EQ(overlay->invite_target(), "") << "the service no longer invites her";
  // Index 1 because the notice is still row 0.
  EXPECT_TRUE(Items(overlay)[1].enabled);

  // Under the setup line when that is shown.
  overlay->OnCancel();
  ASSERT_TRUE(GoneWithin(5));
  api_.invite_answer = false;
  overlay = Open(menu::Page::InvitePicker, std::nullopt, true);
  // Called directly, because disabled rows cannot be selected with a key. The argument counts
  // friends, not rows: 1 is Cy, although row 1 of the page, after the setup line, was Ann.
  overlay->InviteOverlayRow(1);
  items = Items(overlay);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0].label, "Game setup unavailable");
  EXPECT_EQ(items[1].label, "Cy cannot be invited");
}

TEST_F(OnlineMenuOverlayTest, PromptAnswersTheInvitationAndCancelDeclinesOnlyThere) {
  // The name holds printf directives. It has to be shown as plain text; used as a format string it
  // would read arguments that were never passed. The frames drawn below take it through the
  // drawing code as well.
  const online::Invite invite = Invitation("inv-7", "Ann%s%n");
  // The prompt closes by itself when its invitation is not in the snapshot, so it has to be listed
  // here as well as passed to the page.
  api_.snapshot.invites = {invite};
  OnlineMenuOverlay* overlay = Open(menu::Page::InvitePrompt, invite);
  EXPECT_EQ(Items(overlay), (std::vector<ItemView>{{"Ann%s%n invited you to a Multiplayer race", kOverlayLabel, true},
                                                   {"Accept", kOverlayAcceptInvite, true},
                                                   {"Decline", kOverlayDeclineInvite, true}}));
  Frames(2);
  Press(key::KeypadEnter);
  EXPECT_EQ(api_.accepted, std::vector<std::string>{"inv-7"});
  EXPECT_TRUE(GoneWithin(5));

  Open(menu::Page::InvitePrompt, invite);
  Frames(1);
  // The same cancel button is used on both pages: on the prompt it sends a decline, on the picker
  // further down it only closes.
  Press(key::GamepadFaceRight);
  EXPECT_EQ(api_.declined, std::vector<std::string>{"inv-7"});
  EXPECT_TRUE(GoneWithin(5));

  api_.declined.clear();
  Open(menu::Page::InvitePicker);
  Frames(1);
  Press(key::GamepadFaceRight);
  EXPECT_TRUE(GoneWithin(5));
  EXPECT_TRUE(api_.declined.empty());
  EXPECT_TRUE(api_.accepted.size() == 1);
}

TEST_F(OnlineMenuOverlayTest, APromptWithoutItsInvitationIsNeverDrawn) {
  Open(menu::Page::InvitePrompt);
  Frames(1);
  EXPECT_FALSE(WindowDrawn());
  EXPECT_TRUE(GoneWithin(3));

  // The invitation goes away (expired or taken back) while shown.
  const online::Invite invite = Invitation("inv-1", "Ann");
  api_.snapshot.invites = {invite};
  Open(menu::Page::InvitePrompt, invite);
  Frames(2);
  EXPECT_TRUE(WindowDrawn());
  // The list is not empty, but it holds another id. The prompt has to look for its own invitation,
  // not just for any.
  api_.snapshot.invites = {Invitation("inv-2", "Bob")};
  EXPECT_TRUE(GoneWithin(3));
  // Closing by itself is not an answer, so no decline goes out.
  EXPECT_TRUE(api_.declined.empty());
}

TEST_F(OnlineMenuOverlayTest, NothingOpensOverAnotherModalAndThePendingFlagClearsEitherWay) {
  class Other final : public ModalDialog {
   public:
    using ModalDialog::ModalDialog;

   protected:
    void DrawContent(ImGuiIO&) override {}
  };
  // Constructing the dialog makes it the active modal. No frame is drawn, so it is still open at
  // the end and TearDown deletes it.
  auto* other = new Other(drawer_.get());
  CapturedLog log;
  bool pending = true;
  EXPECT_EQ(OpenOnlineMenuOverlay(drawer_.get(), {menu::Page::LeaveMenu, {}, false, {}}, &pending, &api_), nullptr);
  EXPECT_FALSE(pending);
  EXPECT_EQ(ActiveModalDialog().load(), other);
  // The opening is turned down before the service is asked for anything.
  EXPECT_EQ(api_.snapshots, 0);
  EXPECT_TRUE(log.Texts(spdlog::level::info).empty());
}

TEST_F(OnlineMenuOverlayTest, AFaultInTheFrameSkipsItAndIsLoggedOnce) {
  api_.snapshot.room = Room(2, {"p-host", "p-me"});
  api_.snapshot.own_seat = 1;
  Open(menu::Page::LeaveMenu);
  CapturedLog log;
  // Set only after opening, so the fault arises in the drawn frames. All three throw, but just one
  // line may be logged.
  api_.throw_snapshot = true;
  EXPECT_NO_THROW(Frames(3));
  std::vector<std::string> info = log.Texts(spdlog::level::info);
  // rfind with position 0 matches only at the start of the line, so whatever follows this prefix
  // does not matter.
  EXPECT_EQ(std::count_if(
                info.begin(), info.end(),
                [](const std::string& line) { return line.rfind("[ONLINE] online overlay frame skipped", 0) == 0; }),
            1);
  EXPECT_FALSE(WindowDrawn());
  api_.throw_snapshot = false;
  // The overlay stayed open through the faults and draws again as soon as a snapshot can be had.
  Frames(1);
  EXPECT_TRUE(WindowDrawn());
}

// The window's rows are also ImGui widgets: a key must not act through both.
TEST_F(OnlineMenuOverlayTest, APressActsOnceNotAlsoThroughImGuiNavigation) {
  api_.snapshot.friends = {Friend("p-a", "Ann"), Friend("p-c", "Cy")};
  // A refusal keeps the picker open with its rows enabled. After an accepted invitation the rows
  // would be disabled, and a second action from the same press would go unnoticed.
  api_.invite_answer = false;
  Open(menu::Page::InvitePicker);
  Frames(2);
  Press(key::GamepadFaceDown);
  // Extra frames, so that an activation ImGui carries out later than the press is counted as well.
  Frames(2);
  EXPECT_EQ(api_.invited.size(), 1u);
  // Space activates the focused widget in ImGui's keyboard navigation but is not a key of the
  // overlay, so the count must stay at 1.
  Press(key::Space);
  EXPECT_EQ(api_.invited.size(), 1u);
}

// --- The adapter over a real service ------------------------------------------

// Records, for every text sent, whether another thread could take the service lock.
class LockProbeChannel final : public online::ScriptedChannel {
 public:
  LockProbeChannel(std::shared_ptr<online::Script> script, online::OnlineService* service)
      : ScriptedChannel(std::move(script)), service_(service) {}
  void SendText(const std::string& text) override {
    // Asked from a second thread, because the sending thread may hold the lock itself and could
    // not tell whether others are kept out. The join makes the result visible before the send goes
    // on. The flag is only ever set, so one send without the lock is enough to show.
    std::thread probe([this] {
      if (online::OnlineServiceTestAccess::LockIsFree(*service_)) lock_free_while_sending = true;
    });
    probe.join();
    ScriptedChannel::SendText(text);
  }
  bool lock_free_while_sending = false;

 private:
  // Not owned. The service holds the channel, not the other way round.
  online::OnlineService* service_;
};

class MenuServiceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    online::ServiceConfig config;
    config.log_sink = [this](const std::string& line) { lines_.push_back(line); };
    service_ = std::make_unique<online::OnlineService>(std::move(config));
    // Made after the service, which the probe needs. Once SetUp returns, the service's records
    // hold the only shared pointer, so `channel_` is good only while they keep the channel.
    auto channel = std::make_shared<LockProbeChannel>(script_, service_.get());
    channel_ = channel.get();
    // Writes the online state straight into the records, so the tests need no connection or
    // sign-in first.
    online::OnlineServiceTestAccess::Edit(*service_, [&](online::OnlineServiceTestAccess::Records& s) {
      s.connection.channel = channel;
      s.connection.state = online::LinkState::Online;
      s.connection.status = online::ServiceStatus::Online;
    });
  }
  // Counts the sent texts by a plain search for the quoted pair, so it relies on JSON written
  // without spaces around the colon.
  int Sent(const std::string& op) {
    return static_cast<int>(std::count_if(script_->sent.begin(), script_->sent.end(), [&](const std::string& text) {
      return text.find("\"op\":\"" + op + "\"") != std::string::npos;
    }));
  }

  std::shared_ptr<online::Script> script_ = std::make_shared<online::Script>();
  std::unique_ptr<online::OnlineService> service_;
  LockProbeChannel* channel_ = nullptr;
  std::vector<std::string> lines_;
};

TEST_F(MenuServiceApiTest, LeaveRunsUnderTheServiceLockWithTheGivenSource) {
  online::OnlineServiceTestAccess::Edit(*service_, [](online::OnlineServiceTestAccess::Records& s) {
    s.session.room = Room(4, {"p-host", "p-me"});
    s.session.own_seat = 1;
  });
  menu::ServiceApi api(service_.get());
  api.Leave("guest_menu");
  EXPECT_EQ(Sent("room.leave"), 1);
  // Means something only together with the count above: the flag would also be false if nothing
  // had been sent.
  EXPECT_FALSE(channel_->lock_free_while_sending);
  EXPECT_NE(std::find_if(lines_.begin(), lines_.end(),
                         [](const std::string& line) {
                           return line.find("local_leave requested seat=1 source=guest_menu") != std::string::npos;
                         }),
            lines_.end());
  // An assert, so the test stops here and makes no more calls on a service whose lock was left
  // held.
  ASSERT_TRUE(online::OnlineServiceTestAccess::LockIsFree(*service_)) << "free afterwards";
  EXPECT_FALSE(api.Snapshot().room.has_value());

  // Without a room there is nothing to leave.
  api.Leave("host_menu");
  // Still 1, the message from the first call.
  EXPECT_EQ(Sent("room.leave"), 1);
}

TEST_F(MenuServiceApiTest, InviteWithoutRulesOrRoomIsRefusedAndSendsNothing) {
  menu::ServiceApi api(service_.get());
  // Neither rules nor a room are present, so there is nothing to invite into. The refusal must
  // come before any text reaches the channel.
  EXPECT_FALSE(api.InviteFriend("p-a", std::nullopt));
  EXPECT_TRUE(script_->sent.empty());
  EXPECT_EQ(api.Snapshot().status, online::ServiceStatus::Online);
}

}  // namespace
}  // namespace tbx::test

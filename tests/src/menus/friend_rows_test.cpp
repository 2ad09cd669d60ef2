// Friend rows: whom the invite picker offers first, and the activity line of
// the launcher's friend list, in English and in Portuguese.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menus/friend_rows.h"
#include "settings/settings_at_start.h"

namespace tbx {
namespace {

using online::FriendInfo;
using online::FriendState;
using online::SeatState;

// Builds a friend whose name differs from the player id ("A" becomes "NA"), so a mix-up of the two
// shows. An offline friend gets FriendState::None whatever state was passed, and has no platform
// or version.
FriendInfo Friend(const std::string& player, bool online, FriendState state = FriendState::Online,
                  bool compatible = true) {
  FriendInfo info;
  info.player = player;
  info.name = "N" + player;
  info.online = online;
  info.state = online ? state : FriendState::None;
  info.compatible = compatible;
  if (online) {
    info.platform = "Linux";
    info.version = "0.1.0";
  }
  return info;
}

online::SeatView Seat(int index, const std::string& player, SeatState state) {
  online::SeatView seat;
  seat.seat = index;
  seat.player = player;
  seat.state = state;
  return seat;
}

// The rows split into invitable friends and the others, and both groups keep the order of the
// list. In the last case C (hosting) and F (online) move up, while A (offline), B (in game), D
// (connecting) and E (another build) follow as they came.
TEST(FriendRowsTest, InvitableFriendsComeFirstInListOrder) {
  const struct {
    const char* what;
    std::vector<FriendInfo> friends;
    std::vector<std::string> order;
  } cases[] = {
      {"none", {}, {}},
      {"A online, B offline, C online", {Friend("A", true), Friend("B", false), Friend("C", true)}, {"A", "C", "B"}},
      {"busy and offline keep their order",
       {Friend("A", false), Friend("B", true, FriendState::InGame), Friend("C", true, FriendState::Hosting),
        Friend("D", true, FriendState::Connecting), Friend("E", true, FriendState::Online, false), Friend("F", true)},
       {"C", "F", "A", "B", "D", "E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> order;
    for (const FriendRow& row : BuildFriendRows(c.friends)) order.push_back(row.player);
    EXPECT_EQ(order, c.order);
  }
}

// Being offline outweighs a different build, and a different build outweighs being in a game. So
// an incompatible friend in a game reads "Version mismatch", and the same friend offline just
// "Offline". Connecting counts as in game.
TEST(FriendRowsTest, StatusAndSelectableByPresenceAndBuild) {
  const struct {
    FriendInfo info;
    const char* status;
    bool selectable;
  } cases[] = {
      {Friend("A", true), "Online", true},
      {Friend("A", true, FriendState::Hosting), "Online", true},
      {Friend("A", true, FriendState::Connecting), "In game", false},
      {Friend("A", true, FriendState::InGame), "In game", false},
      {Friend("A", true, FriendState::InGame, false), "Version mismatch", false},
      {Friend("A", true, FriendState::Online, false), "Version mismatch", false},
      {Friend("A", false, FriendState::None, false), "Offline", false},
      {Friend("A", false), "Offline", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.info.state)) + (c.info.online ? " online" : " offline") +
                 (c.info.compatible ? "" : " incompatible"));
    const std::vector<FriendRow> rows = BuildFriendRows({c.info});
    // Guards the rows[0] lookups below against an empty result.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "NA");
    EXPECT_EQ(rows[0].status, c.status);
    EXPECT_EQ(rows[0].selectable, c.selectable);
  }
}

// A seat in the own room replaces the presence text: the line loses platform and version, and the
// mismatch flag is cleared. Without such a seat the presence decides, and the flag is set for an
// online friend with another build.
TEST(FriendRowsTest, ActivityIsThePresenceOrTheSeatInTheOwnRoom) {
  online::Snapshot snapshot;
  // Deliberately an incompatible friend: the mismatch flag then tells the two paths apart, false
  // when the seat decides and true when the presence does.
  const FriendInfo playing = Friend("B", true, FriendState::InGame, false);
  const struct {
    const char* what;
    std::vector<online::SeatView> seats;  // no room when empty
    FriendInfo info;
    const char* text;
    bool mismatch;
  } cases[] = {
      {"no room, compatible", {}, Friend("B", true), "Online \u00B7 Linux \u00B7 v0.1.0", false},
      {"no room, other build", {}, playing, "In game \u00B7 Linux \u00B7 v0.1.0", true},
      {"offline, other build", {}, Friend("B", false, FriendState::None, false), "Offline", false},
      {"seated", {Seat(0, "A", SeatState::Connected), Seat(1, "B", SeatState::Connected)}, playing, "In game", false},
      {"seat reconnecting",
       {Seat(0, "A", SeatState::Connected), Seat(1, "B", SeatState::Reconnecting)},
       playing,
       "Connecting",
       false},
      {"an empty seat naming the friend does not count",
       {Seat(0, "A", SeatState::Connected), Seat(1, "B", SeatState::Empty)},
       playing,
       "In game \u00B7 Linux \u00B7 v0.1.0",
       true},
      {"the first seat decides",
       {Seat(0, "B", SeatState::Reconnecting), Seat(1, "B", SeatState::Connected)},
       playing,
       "Connecting",
       false},
      {"another player's room",
       {Seat(0, "A", SeatState::Connected)},
       playing,
       "In game \u00B7 Linux \u00B7 v0.1.0",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The snapshot is shared by all cases, so the room of the previous one has to go before a case
    // without seats runs.
    snapshot.room.reset();
    if (!c.seats.empty()) {
      online::RoomView room;
      room.seats = c.seats;
      snapshot.room = std::move(room);
    }
    const FriendActivity activity = FriendActivityText(snapshot, c.info);
    EXPECT_EQ(activity.text, c.text);
    EXPECT_EQ(activity.version_mismatch, c.mismatch);
  }
}

TEST(FriendRowsTest, TextsAreTranslated) {
  // The switch is global to the program. exchange turns it on and returns the earlier value, which
  // is put back below.
  const bool translating = TranslationEnabled.exchange(true);
  const std::vector<FriendRow> rows =
      BuildFriendRows({Friend("A", true), Friend("B", false), Friend("C", true, FriendState::InGame, false)});
  online::Snapshot snapshot;
  snapshot.room.emplace();
  // Friend C is seated here and reconnecting, so the text comes from the seat ("Connecting") and
  // not from the presence.
  snapshot.room->seats = {Seat(0, "C", SeatState::Reconnecting)};
  const std::string seated = FriendActivityText(snapshot, Friend("C", true)).text;
  // Restored before the first check, because a failing ASSERT_EQ leaves the test at once and would
  // keep translation on for later tests. The texts were already built above, so they stay in
  // Portuguese.
  TranslationEnabled.store(translating);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "Online");
  EXPECT_EQ(rows[1].status, "Offline");
  EXPECT_EQ(rows[2].status, "Vers\u00F5es diferentes");
  EXPECT_EQ(seated, "Conectando");
}

// An unseated friend's line is the online library's presence text, which the
// program translates through the translation it registers at start.
TEST(FriendRowsTest, PresenceFromTheOnlineLibraryIsTranslated) {
  const bool translating = TranslationEnabled.exchange(true);
  // An empty snapshot has no room, which forces the presence path.
  const std::string hosting = FriendActivityText({}, Friend("H", true, FriendState::Hosting)).text;
  TranslationEnabled.store(translating);
  // The escapes are the UTF-8 bytes of the middle dot. Only the state is translated; platform and
  // version stay as they are.
  EXPECT_EQ(hosting, "Hospedando \xC2\xB7 Linux \xC2\xB7 v0.1.0");
}

}  // namespace
}  // namespace tbx

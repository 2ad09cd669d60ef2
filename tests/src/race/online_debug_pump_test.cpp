// The debug pump's texts from hand-built snapshots, and its steps with the
// clock and switches given.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "race/online_debug_pump.h"
#include "race/online_probe_guest.h"
#include "tests/fixtures/captured_log.h"

namespace tbx {
namespace {

online::SeatView Seat(int32_t seat, online::SeatState state) {
  online::SeatView view;
  view.seat = seat;
  view.state = state;
  return view;
}

// Capacity is the number of seats given, and a reconnecting seat still counts as a player. The
// peers stay empty and network_ready keeps its default until a test sets them.
online::Snapshot InRoom(int32_t own_seat, std::vector<online::SeatView> seats) {
  online::Snapshot s;
  s.status = online::ServiceStatus::Online;
  s.room = online::RoomView{};
  s.room->capacity = static_cast<int32_t>(seats.size());
  s.room->state = online::RoomState::Open;
  // Has to run before the next line, which moves the seats away.
  for (const online::SeatView& seat : seats) s.room->players += seat.state != online::SeatState::Empty;
  s.room->seats = std::move(seats);
  s.own_seat = own_seat;
  return s;
}

using online::SeatState;

TEST(OnlineDebugPumpTest, StatusTexts) {
  online::Snapshot offline;
  offline.status = online::ServiceStatus::Connecting;
  EXPECT_EQ(DescribeOnlineStatus(offline), "connection=1 room=none");
  EXPECT_TRUE(BuildLobbySeatList(offline).empty());

  online::Snapshot two = InRoom(0, {Seat(0, SeatState::Connected), Seat(1, SeatState::Reconnecting)});
  two.network_ready = true;
  two.peers = {{1, "Bo", true, online::PathState::Direct, std::nullopt}};
  // A dry-run entry is the kart slot, then L, R or B for local, remote or bot, then the seat: 1R1
  // is slot 1, driven remotely from seat 1. Slots without a player are filled with bots up to 7.
  EXPECT_EQ(
      DescribeOnlineStatus(two),
      "connection=2 room=2/2 state=0 seat=0 paths_ready=1 peers=1:direct, dry_run_karts=0L0,1R1,2B,3B,4B,5B,6B,7B,");
  EXPECT_EQ(DescribeSeatRows(BuildLobbySeatList(two)),
            "seat=0 role=local kart_slot=0 cpu=no | seat=1 role=remote kart_slot=1 cpu=no");

  online::Snapshot alone = InRoom(0, {Seat(0, SeatState::Connected), Seat(1, SeatState::Empty)});
  // A number past the known paths prints as pending.
  alone.peers = {{1, "", false, online::PathState::Failed, std::nullopt},
                 {2, "", true, static_cast<online::PathState>(7), std::nullopt},
                 {3, "", true, online::PathState::Relay, std::nullopt}};
  // With one occupied seat there is no race to plan, so the kart part reads n/a. A peer whose
  // connected flag is false gets the suffix (lost) after its path.
  EXPECT_EQ(DescribeOnlineStatus(alone),
            "connection=2 room=1/2 state=0 seat=0 paths_ready=0 peers=1:failed(lost),2:pending,3:relay, karts=n/a");
  EXPECT_EQ(DescribeSeatRows(BuildLobbySeatList(alone)), "");

  // A guest of three: its own row is local, seats in seat order.
  online::Snapshot guest = InRoom(2, {Seat(0, SeatState::Connected), Seat(1, SeatState::Empty),
                                      Seat(2, SeatState::Connected), Seat(3, SeatState::Connected)});
  // Seat 1 is empty, so kart slots and seat numbers part ways: seat 2 takes slot 1 and seat 3
  // takes slot 2.
  guest.room->state = online::RoomState::Racing;
  EXPECT_TRUE(DescribeOnlineStatus(guest).ends_with(
      " state=2 seat=2 paths_ready=0 peers= dry_run_karts=0R0,1L2,2R3,3B,4B,5B,6B,7B,"))
      << DescribeOnlineStatus(guest);
  // Not seated among the joined seats: no rows.
  EXPECT_TRUE(BuildLobbySeatList(InRoom(-1, {Seat(0, SeatState::Connected), Seat(1, SeatState::Connected)})).empty());
}

class OnlineDebugPumpStepTest : public ::testing::Test {
 protected:
  // The published state is shared by the whole process, so it is cleared on both sides of a test.
  void SetUp() override { online_probe::ResetOnlineProbes(); }
  void TearDown() override { online_probe::ResetOnlineProbes(); }
  std::vector<std::string> Lines() { return log.Texts(spdlog::level::info); }
  // The pump asks for a snapshot through the callback, and the counter shows whether a step really
  // took one.
  void Run(double now, bool enabled, bool debug) {
    pump.Run(now, enabled, debug, [this] {
      ++snapshots;
      return snapshot;
    });
  }

  test::CapturedLog log;
  OnlineDebugPump pump;
  online::Snapshot snapshot = InRoom(0, {Seat(0, SeatState::Connected), Seat(1, SeatState::Connected)});
  int snapshots = 0;
};

TEST_F(OnlineDebugPumpStepTest, DebugOffPublishesTheStateOnly) {
  Run(0.0, false, false);
  EXPECT_EQ(online_probe::OnlineProbeState().load(), online_probe::kProbeStateUnset);
  EXPECT_EQ(snapshots, 0);
  Run(1.0, true, false);
  // The state is packed by bytes: the connection lowest, then the own seat, then 1 while there is
  // a room. Without a room the third byte is 0, and seat -1 becomes 255.
  EXPECT_EQ(online_probe::OnlineProbeState().load(), 2u | 0u << 8 | 1u << 16);
  snapshot.room.reset();
  snapshot.own_seat = -1;
  Run(2.0, true, false);
  EXPECT_EQ(online_probe::OnlineProbeState().load(), 2u | 255u << 8);
  // Half a second after the last step the pump does nothing, so the count stays at the two
  // snapshots taken at 1.0 and 2.0.
  Run(2.5, true, false);  // within the second
  EXPECT_EQ(snapshots, 2);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(OnlineDebugPumpStepTest, LinesOnlyWhenTheirTextChanges) {
  Run(0.0, true, true);
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[ONLINE-GAME] connection=2 room=2/2 state=0 seat=0 paths_ready=0 peers= "
            "dry_run_karts=0L0,1R1,2B,3B,4B,5B,6B,7B,");
  EXPECT_EQ(lines[1], "[ONLINE-RACE] seat=0 role=local kart_slot=0 cpu=no | seat=1 role=remote kart_slot=1 cpu=no");
  EXPECT_EQ(lines[2], "[ONLINE-RACE] engine=none");  // the roster step, without a title
  // The roster step may add more lines, so later checks count from here.
  const size_t first = lines.size();
  Run(1.0, true, true);
  Run(2.0, true, true);
  EXPECT_EQ(Lines().size(), first);
  snapshot.network_ready = true;
  // The path flag is part of the status text but not of the seat text, so one line is added and
  // not two.
  Run(3.0, true, true);
  ASSERT_EQ(Lines().size(), first + 1);
  EXPECT_NE(Lines().back().find(" paths_ready=1 "), std::string::npos);
  // Alone again: the status changes, the empty seat text is not written.
  snapshot.room->seats[1].state = SeatState::Empty;
  // Just the seat's state was changed and room->players is still 2, so the kart part follows the
  // seat states.
  Run(4.0, true, true);
  ASSERT_EQ(Lines().size(), first + 2);
  EXPECT_TRUE(Lines().back().ends_with(" karts=n/a"));
}

// The roster step needs no snapshot: its two lines appear although the callback is never asked and
// the state stays unset.
TEST_F(OnlineDebugPumpStepTest, OnlinePlayOffKeepsTheStateAndStillRunsTheRoster) {
  Run(0.0, false, true);
  EXPECT_EQ(online_probe::OnlineProbeState().load(), online_probe::kProbeStateUnset);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[ONLINE-RACE] engine=none", "[ONLINE-RACE] pawns=0"}));
  EXPECT_EQ(snapshots, 0);
}

}  // namespace
}  // namespace tbx

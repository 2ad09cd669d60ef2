// The guest state's starting values: valid before any code runs, and neutral
// pads so that physical input passes through until the engine tick writes them.
#include "race/online_guest_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace {

TEST(OnlineGuestStateTest, FreshRecordHoldsTheStartingValues) {
  auto state = std::make_unique<tbx::OnlineGuestState>();
  const tbx::RacePlan& plan = state->plan;
  EXPECT_EQ(plan.player_select, 0);
  EXPECT_EQ(plan.racing, 0);
  EXPECT_EQ(plan.own_seat, -1);
  EXPECT_EQ(plan.race, tbx::RacePayload{});
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(plan.peers[k].seat, -1);
    EXPECT_EQ(plan.seat_picks[k].state, tbx::CharacterPick::None);
    EXPECT_EQ(plan.seat_picks[k].character, -1);
    EXPECT_EQ(plan.panels[k], 0u);
    EXPECT_EQ(plan.remote_seats[k], 0);
    const tbx::PadOverride& pad = state->pads[k];
    EXPECT_EQ(pad.is_virtual, 0);
    EXPECT_EQ(pad.user_redirect, -1);
    EXPECT_EQ(pad.and_mask, 0xFFFF);
    EXPECT_EQ(pad.or_buttons | pad.merge_mask | pad.edge_mask | pad.buttons, 0);
    EXPECT_EQ(pad.capture | pad.b_edge, 0);
    EXPECT_EQ(state->pad_slots.seat_of_slot[k], -1);
    EXPECT_FALSE(state->race_sync.round_trip_ms[k].has_value());
  }
  EXPECT_EQ(state->travel.kind, tbx::TravelKind::None);
  EXPECT_EQ(state->travel.game_type, 3);
  EXPECT_EQ(state->travel.own_seat, -1);
  EXPECT_EQ(state->pad_slots.primary_pad, 0);
  EXPECT_TRUE(state->held_race.command.empty());
  EXPECT_FALSE(state->host_return.command.has_value());
  EXPECT_EQ(state->own_pick.valid, 0);
}

TEST(OnlineGuestStateTest, ProcessRecordIsOneAndTheSame) {
  EXPECT_EQ(&tbx::GuestState(), &tbx::GuestState());
  EXPECT_EQ(&tbx::UnplannedRaceSeen(), &tbx::UnplannedRaceSeen());
  EXPECT_EQ(&tbx::VirtualPacketCounters(), &tbx::VirtualPacketCounters());
  // A record held by the caller (race sync takes one as an argument) is its own.
  tbx::OnlineGuestState local;
  std::lock_guard lock(local.lock);
  local.plan.own_seat = 2;
  EXPECT_NE(&local, &tbx::GuestState());
}

}  // namespace

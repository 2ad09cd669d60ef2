// The character-select bridge: the panel scan over the fake title's panels and
// the presses that bring the other seats' panels to their players' picks.

#include "race/online_select_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_title.h"
#include "title/guest_objects.h"
#include "race/online_game_hook.h"
#include "tests/fixtures/captured_log.h"
#include "tests/src/race/fake_title_runtime.h"

namespace tbx {
namespace {

// Feeds hand-built select panels in guest memory to the port's panel scan and select bridge, and
// checks which buttons the bridge presses. A test lays out the panels, fills in the race plan and
// then lets time run in ticks. In each tick the scan reads the panels, the bridge writes pad
// overrides into the shared guest state, and the fixture applies those pads to the panels, so the
// next scan sees the result. The panels have to be laid out before their state can be set or read.
constexpr uint16_t kStart = 0x0010, kLeft = 0x0004, kRight = 0x0008, kA = 0x1000, kB = 0x2000;
// A tick the clock adds up exactly: a 0.07 s press lasts 9 ticks, a 0.09 s release 12.
constexpr double kTick = 1.0 / 128.0;

class CharacterSelectBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(title.ok());
    ForgetSelectLayoutForTesting();
    ForgetLogThrottlesForTesting();
    game = FindGameInfo();
    ASSERT_NE(game, 0u);
  }
  void TearDown() override { ForgetSelectLayoutForTesting(); }
  rex::memory::Memory& M() { return title.memory(); }

  // Four panels with their pad field at `k`.
  void Panels(uint32_t k, std::array<uint32_t, 4> pads = {0, 1, 2, 3}) {
    // Each call allocates new guest blocks and replaces the addresses in the plan, so a test may
    // call it once per layout and the earlier panels drop out of the scan.
    const uint32_t screen = M().SystemHeapAlloc(0x100, 32, 1);
    const uint32_t parent = M().SystemHeapAlloc(0x100, 32, 1);
    M().Write<uint32_t>(parent + 0x34, screen + 8);
    this->k = k;
    for (int i = 0; i < 4; ++i) {
      const uint32_t panel = M().SystemHeapAlloc(0x800, 32, 1);
      M().Write<uint32_t>(panel + 0x34, screen);
      M().Write<uint32_t>(panel + k, pads[i]);
      M().Write<uint32_t>(panel + k + 4, game);
      M().Write<uint32_t>(panel + k + 0x4C, parent);
      plan.panels[i] = panel;
    }
    plan.player_select = 1;
  }
  // The offsets count from the pad field, so this works for whichever `k` the last layout used.
  void Show(int i, uint8_t state, uint32_t character) {
    M().Write<uint8_t>(plan.panels[i] + k + 0x51, state);
    M().Write<uint32_t>(plan.panels[i] + k + 0x5C, character);
  }
  int32_t State(int i) { return M().Read<uint8_t>(plan.panels[i] + k + 0x51).value(); }
  int32_t Character(int i) { return static_cast<int32_t>(M().Read<uint32_t>(plan.panels[i] + k + 0x5C).value()); }
  std::vector<std::string> LinesWith(const std::string& part) {
    std::vector<std::string> out;
    const auto lines = log->Lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].text.find(part) != std::string::npos) out.push_back(lines[i].text);
    return out;
  }

  // One bridge tick, then every panel reacts to the press edges of its pad as
  // the title's panels do (START joins, D-pad steps the ring, A confirms, B
  // backs out).
  void Tick() {
    // The scan comes before the bridge and the panels react last, so a press made in this tick
    // shows up in the bridge's input one tick later.
    auto fields = ScanSelectPanels(plan, game, now);
    ASSERT_TRUE(fields.has_value());
    RunSelectBridge(plan, *fields, 0, now, state);
    std::array<PadOverride, 4> pads;
    {
      std::lock_guard lock(state.lock);
      pads = state.pads;
    }
    for (int i = 0; i < 4; ++i) {
      // No physical controller is modelled here: a pad that is not virtual holds just the buttons
      // the bridge forces on.
      const uint16_t b = pads[i].is_virtual ? pads[i].buttons : pads[i].or_buttons;
      // Only newly pressed bits count: RIGHT held for 9 ticks gives 0x0008 once and then 0, so the
      // ring moves one place.
      const uint16_t edge = b & ~previous[i];
      previous[i] = b;
      if (edge) presses[i].push_back({now, b});
      // State and character are read once, before the reactions, so START on a panel that is out
      // cannot also let RIGHT step it in the same tick.
      const int32_t st = State(i), ch = Character(i);
      if ((edge & kStart) && st == 0) Show(i, 1, ch);
      if ((edge & kRight) && st == 1) Show(i, 1, (ch + 1) % 12);
      // Adding 11 modulo 12 steps back one place without going negative: 0 becomes 11 and 5
      // becomes 4.
      if ((edge & kLeft) && st == 1) Show(i, 1, (ch + 11) % 12);
      if ((edge & kA) && st == 1) Show(i, 2, ch);
      if ((edge & kB) && st > 0) Show(i, static_cast<uint8_t>(st - 1), ch);
    }
    now += kTick;
  }
  void Run(double seconds) {
    // The time is rounded up to whole ticks: 0.3 s is 38.4 ticks, so 39 are run.
    for (double end = now + seconds; now < end;) Tick();
  }
  PadOverride Pad(int i) {
    std::lock_guard lock(state.lock);
    return state.pads[i];
  }

  // Declared before the title so that it is constructed first and destroyed last, and spans the
  // runtime's whole life.
  std::unique_ptr<test::CapturedLog> log = std::make_unique<test::CapturedLog>();
  test::FakeTitleRuntime title;
  size_t from = 0;  // lines before this one are not looked at
  uint32_t game = 0;
  uint32_t k = 0;
  RacePlan plan{};
  OnlineGuestState state;
  double now = 10.0;
  std::array<uint16_t, 4> previous{};
  struct Press {
    double time;
    uint16_t buttons;
  };
  std::array<std::vector<Press>, 4> presses;
};

// The shift is the pad offset less 0x44C as an unsigned 32-bit number: 0x400 is 76 lower, which
// prints as 4294967220. Pads in another order are accepted, while the repeated pad 1 of the last
// case makes the layout unusable.
TEST_F(CharacterSelectBridgeTest, ScanFindsTheLayoutAndReportsItsShift) {
  struct Case {
    uint32_t k;
    std::array<uint32_t, 4> pads;
    const char* scan;
    const char* bridge;
  } cases[] = {
      {0x44C, {0, 1, 2, 3}, "shift=0 ", "remote_panel_bridge=available reason=none"},
      {0x400, {3, 1, 0, 2}, "shift=4294967220 ", "remote_panel_bridge=available reason=none"},
      {0x44C, {0, 1, 1, 3}, "shift=0 ", "remote_panel_bridge=unavailable reason=layout_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    ForgetSelectLayoutForTesting();
    from = log->Count();
    Panels(c.k, c.pads);
    // The equals sign matters: "available" alone would also match inside "unavailable".
    const bool found = std::string(c.bridge).find("=available") != std::string::npos;
    EXPECT_EQ(ScanSelectPanels(plan, game, now).has_value(), found);
    ASSERT_EQ(LinesWith("panel_scan").size(), 1u);
    EXPECT_NE(LinesWith("panel_scan")[0].find(c.scan), std::string::npos) << LinesWith("panel_scan")[0];
    EXPECT_EQ(LinesWith("remote_panel_bridge").at(0), std::string("[ONLINE-GAME] ") + c.bridge);
    if (found) {
      EXPECT_EQ(LinesWith("panel_candidate").at(0).find("failed=none") != std::string::npos, true);
    }
    ScanSelectPanels(plan, game, now + 2.0);
    EXPECT_EQ(LinesWith("panel_scan").size(), 1u) << "a repeated result is not logged again";
  }
  ForgetSelectLayoutForTesting();
  // A panel address of 0 gives a reason of its own. The last case's layout_not_found line is still
  // in view, so the newest line is the one compared.
  plan.panels[2] = 0;
  EXPECT_FALSE(ScanSelectPanels(plan, game, now));
  EXPECT_EQ(LinesWith("remote_panel_bridge").back(),
            "[ONLINE-GAME] remote_panel_bridge=unavailable reason=panels_not_seen");
  EXPECT_EQ(JoinIntList({}), "none");
  EXPECT_EQ(JoinIntList({1100, 4}), "1100,4");
}

TEST_F(CharacterSelectBridgeTest, RemotePanelsConvergeOnTheirPlayersPicks) {
  Panels(0x44C);
  plan.own_seat = 0;
  plan.remote_seats = {0, 1, 1, 0};
  plan.seat_picks[1] = {CharacterPick::Confirmed, 2};   // three places left of 5
  plan.seat_picks[2] = {CharacterPick::Confirmed, 11};  // six places away from 5
  for (int i = 0; i < 4; ++i) Show(i, 0, 5);
  Show(0, 1, 0);  // the own panel has joined
  // Seat 2 needs the most presses: START, six RIGHT and A. At 21 ticks each that is 168 of the 384
  // ticks run.
  Run(3.0);
  EXPECT_EQ(State(1), 2);
  EXPECT_EQ(Character(1), 2);
  EXPECT_EQ(State(2), 2);
  EXPECT_EQ(Character(2), 11);
  EXPECT_EQ(State(3), 0);

  std::vector<Press> lefts;
  for (const Press& p : presses[1])
    if (p.buttons == kLeft) lefts.push_back(p);
  ASSERT_EQ(lefts.size(), 3u);
  // One press and its release take 9 + 12 = 21 ticks, and the times are exact sums of 1/128.
  for (size_t i = 1; i < lefts.size(); ++i) EXPECT_DOUBLE_EQ(lefts[i].time - lefts[i - 1].time, 21 * kTick);
  size_t rights = 0;
  for (const Press& p : presses[2]) rights += p.buttons == kRight;
  // Six places is half the ring of 12, so both ways are equally long and RIGHT is the way taken.
  EXPECT_EQ(rights, 6u);
  for (const Press& p : presses[2]) EXPECT_NE(p.buttons, kLeft);

  const PadOverride own = Pad(0);
  EXPECT_EQ(own.capture, 1);
  EXPECT_EQ(own.user_redirect, 0);
  EXPECT_EQ(own.and_mask, 0xFFFF) << "the host's own panel is not masked";
  OwnPick pick;
  {
    std::lock_guard lock(state.lock);
    pick = state.own_pick;
    EXPECT_EQ(state.pad_slots.seat_of_slot, (std::array<int32_t, 4>{0, 1, 2, -1}));
  }
  EXPECT_EQ(pick.valid, 1);
  EXPECT_EQ(pick.state, CharacterPick::Choosing);
  // The first tick's lines (later changes fall within the lines' throttle).
  EXPECT_EQ(LinesWith("panel0 seat=0 owner=local physical=0 character=0 state=1").size(), 1u);
  EXPECT_EQ(LinesWith("panel1 seat=1 owner=remote virtual=1 character=5 state=0").size(), 1u);
  EXPECT_EQ(LinesWith("panel3 empty").size(), 1u);

  // The remote player goes back to choosing: the confirmed panel gets B.
  plan.seat_picks[1] = {CharacterPick::Choosing, 2};
  // One B takes the panel from 2 to 1. A second would put it out of the selection, so the state
  // has to stop at exactly 1.
  Run(0.3);
  EXPECT_EQ(State(1), 1);
  EXPECT_EQ(Character(1), 2);
  // The player leaves: B until the panel is out.
  plan.remote_seats[1] = 0;
  Run(0.5);
  EXPECT_EQ(State(1), 0);
}

TEST_F(CharacterSelectBridgeTest, ATargetAnotherPanelShowsIsNotSteppedTowards) {
  Panels(0x44C);
  plan.own_seat = 0;
  plan.remote_seats = {0, 1, 0, 0};
  plan.seat_picks[1] = {CharacterPick::Choosing, 4};
  Show(0, 1, 4);  // the own panel shows the character
  Show(1, 1, 6);
  // The 128 ticks would hold six presses, so an empty press list means the bridge waits and does
  // not merely lag.
  Run(1.0);
  EXPECT_EQ(Character(1), 6);
  EXPECT_TRUE(presses[1].empty());
}

TEST_F(CharacterSelectBridgeTest, GuestOwnPanelJoinsThenHidesAAndStart) {
  Panels(0x44C);
  plan.own_seat = 2;
  plan.remote_seats = {1, 0, 0, 0};
  plan.seat_picks[0] = {CharacterPick::Choosing, 0};
  Show(0, 1, 0);
  Run(0.2);
  EXPECT_EQ(State(2), 1) << "START pulsed on the own panel until it joined";
  EXPECT_EQ(Pad(2).user_redirect, 0);
  EXPECT_EQ(Pad(2).and_mask, 0xFFFF) << "the host's panel is still choosing";
  plan.seat_picks[0] = {CharacterPick::Confirmed, 0};
  Run(0.3);
  EXPECT_EQ(State(0), 2);
  // 0xEFEF is every bit but A (0x1000) and START (0x0010); the mask appears once the host's panel
  // is confirmed.
  EXPECT_EQ(Pad(2).and_mask, 0xEFEF);
  Show(2, 2, 3);
  Tick();
  EXPECT_EQ(Pad(2).edge_mask, kStart);
}

TEST_F(CharacterSelectBridgeTest, AfterLeavingTheRoomDrivenPanelsBackOut) {
  Panels(0x44C);
  plan.own_seat = 0;
  plan.remote_seats = {0, 1, 0, 0};
  plan.seat_picks[1] = {CharacterPick::Confirmed, 5};
  Show(0, 1, 0);
  Show(1, 2, 5);
  Show(2, 0, 5);
  // This tick in the room makes panel 1 a driven one before the seat is given up.
  Tick();
  plan.own_seat = -1;
  // Seat 1 is still marked remote in the plan, so the own seat of -1 is what makes the panel back
  // out. Two B presses from state 2 need about 42 of the 77 ticks.
  Run(0.6);
  EXPECT_EQ(State(1), 0);
  EXPECT_EQ(State(2), 0) << "never driven: left alone";
  // B does nothing to a panel in state 0, so only the press list can show that none was sent.
  EXPECT_TRUE(presses[2].empty());
  EXPECT_EQ(Pad(0).capture, 1);
}

}  // namespace
}  // namespace tbx

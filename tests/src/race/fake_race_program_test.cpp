// The fake title's race program as the port sees it, one title driven by
// scripted pads on an injected clock: the race a command builds, the phases,
// pads read through the input function (with the port's override), karts that
// move from their pawns' own state, the actor move and the select panels.

#include <gtest/gtest.h>

#include <cmath>

#include "title/guest_objects.h"
#include "race/online_select_bridge.h"
#include "race_hooks_fixture.h"
#include "race_program.h"
#include "race_sync_title.h"

namespace {

using fake_title::PadScript;

// Runs the fake title's race program on a clock that the test moves by hand, and checks what it
// leaves in guest memory and in its own status and samples. A test starts the program with its
// settings, sends a console command, scripts the pads and ticks the world; each tick reads the
// pads and moves phases, karts or select panels on. Taking the samples also empties them, so tests
// discard the old ones before the tick they want to look at. The pads are read through the port's
// input override, whose state is shared with the test under a lock.
constexpr uint16_t kUp = 0x0001, kLeft = 0x0004, kRight = 0x0008, kStart = 0x0010, kA = 0x1000, kB = 0x2000,
                   kY = 0x8000;
constexpr double kTick = 1.0 / 64.0;  // adds up exactly
// The tests rely on these values: karts 0 and 1 are humans with characters 3 and 7 on pads 1 and
// 0, and karts 2 and 3 are bots without a pad. The primary pad is 1, so a program that wrongly
// took pad 0 would be noticed.
constexpr char kRace[] =
    "start Arena?CharArray=3-7-0-0?IsBotArray=0-0-1-1?PlayersArray=1-0-99-99?TeamData=0-0-0-0-"
    "?PrimaryControllerID=1?NumSelectedTrack=2?NumHumanKarts=2?TotalKarts=4?KartAIDiffculty=1?GameType0";

class FakeRaceProgramTest : public race_test::RaceHookFixture {
 protected:
  void SetUp() override {
    RaceHookFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so this check keeps the
    // rest from running on a half-built fixture.
    if (HasFatalFailure()) return;
    ctx_ = fake_title::TitleContext();
  }
  void TearDown() override {
    // The program's clock refers to this fixture, so the program is stopped first, while the
    // fixture is still whole.
    fake_title::StopRaceProgram();
    RaceHookFixture::TearDown();
  }
  // Replaces any clock in the settings with the test's own. Starting again within a test applies
  // new settings, as the panel layout cases do.
  void Start(fake_title::RaceProgramSettings settings = {}) {
    settings.clock = [this] { return now_; };
    fake_title::StartRaceProgram(settings);
  }
  void Command(const std::string& text) {
    // Works on a copy, so the arguments of one command do not stay in the context that the ticks
    // use.
    rex::PPCContext c = ctx_;
    c.r3.u64 = Alloc(16);
    c.r4.u64 = fake_title::Objects().game_info;
    c.r5.u64 = EngineString(text);
    Call(fake_title::kConsoleCommand, c);
  }
  // One world tick through the table, `seconds` after the last.
  void Tick(double seconds = kTick) {
    // The clock moves before the call, so what the tick records carries the new `now_`.
    now_ += seconds;
    Call(fake_title::kWorldTick, ctx_);
  }
  void TickFor(double seconds) {
    // The small margin keeps a rounding error from adding a tick: 0.5 s is 32 ticks, and 3.0 -
    // kTick is 191.
    for (double t = 0.0; t < seconds - 1e-9; t += kTick) Tick();
  }
  // The whole script of the pad is replaced, so a call with buttons alone also lets go of the
  // trigger and centres the stick.
  void Pad(uint32_t n, uint16_t buttons, uint8_t right_trigger = 0, int16_t left_x = 0) {
    PadScript pad;
    pad.buttons = buttons;
    pad.right_trigger = right_trigger;
    pad.left_x = left_x;
    fake_title::SetPad(n, pad);
  }
  std::array<float, 3> Position(uint32_t pawn) {
    return {Memory().Read<float>(pawn + 0x54).value(), Memory().Read<float>(pawn + 0x58).value(),
            Memory().Read<float>(pawn + 0x5C).value()};
  }
  // Follows the title's own pointers from the world table to the phase byte, which checks guest
  // memory apart from the status the program reports.
  uint8_t TitlePhase() {
    const uint32_t world_info = Memory().Read<uint32_t>(fake_title::Objects().world_table).value();
    return Memory().Read<uint8_t>(Memory().Read<uint32_t>(world_info + 1072).value() + 992).value();
  }

  rex::PPCContext ctx_{};
  double now_ = 1000.0;
};

TEST_F(FakeRaceProgramTest, RaceOfACommandAfterTheLoadTimeThroughItsPhases) {
  fake_title::RaceProgramSettings settings;
  settings.load_seconds = 3.0;
  settings.race_seconds = 2.0;
  Start(settings);
  Tick();
  Command("start StartMenu?GoBackType=0?PrimaryControllerID=0");
  EXPECT_FALSE(fake_title::RaceProgramState().command_seen) << "a menu command builds no race";
  Command(kRace);
  const double command_time = now_;
  // Stops one tick short of the load time: after 191 of the 192 ticks the command is known but
  // there is no race, no phase and no kart sample.
  TickFor(3.0 - kTick);
  fake_title::RaceProgramStatus s = fake_title::RaceProgramState();
  EXPECT_TRUE(s.command_seen);
  EXPECT_FALSE(s.loaded);
  EXPECT_EQ(s.phase, -1);
  EXPECT_TRUE(fake_title::TakeRaceSamples().karts.empty());

  Tick();
  s = fake_title::RaceProgramState();
  ASSERT_TRUE(s.loaded);
  EXPECT_DOUBLE_EQ(s.loaded_time, command_time + 3.0);
  EXPECT_EQ(s.phase, 0);
  EXPECT_EQ(TitlePhase(), 0);
  EXPECT_EQ(s.primary_pad, 1u);
  EXPECT_EQ(s.kart_pads, (std::vector<int32_t>{1, 0, -1, -1}));
  ASSERT_EQ(s.pawns.size(), 4u);
  // The karts that IsBotArray marks with 1 have the additional bit 0x400000.
  const uint32_t expected_flags[] = {0x2, 0x2, 0x400002, 0x400002};
  const uint8_t expected_characters[] = {3, 7, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const uint32_t pawn = s.pawns[i];
    EXPECT_EQ(Memory().Read<uint32_t>(pawn + 1172).value(), expected_flags[i]);
    EXPECT_EQ(Memory().Read<int32_t>(pawn + 2144).value(), static_cast<int32_t>(i));
    EXPECT_EQ(Memory().Read<int32_t>(pawn + 1808).value(), static_cast<int32_t>(i) + 1) << "grid place";
    const uint32_t character = Memory().Read<uint32_t>(pawn + 2140).value();
    EXPECT_EQ(Memory().Read<uint8_t>(character + 452).value(), expected_characters[i]);
    if (i > 0) {
      EXPECT_NE(Position(pawn), Position(s.pawns[i - 1])) << "every kart has its own grid place";
    }
  }
  // Each human kart's controller belongs to the entry of its pad.
  const uint32_t engine = fake_title::Objects().engine;
  ASSERT_EQ(Memory().Read<uint32_t>(engine + 1208).value(), 2u);
  const uint32_t entries = Memory().Read<uint32_t>(engine + 1204).value();
  for (uint32_t e = 0; e < 2; ++e) {
    const uint32_t entry = Memory().Read<uint32_t>(entries + 4 * e).value();
    // Goes from the entry to its controller at +64 and from there to the kart's pawn at +456.
    // Entry 0 has pad 1 and entry 1 has pad 0, the order in PlayersArray.
    const uint32_t kart = Memory().Read<uint32_t>(Memory().Read<uint32_t>(entry + 64).value() + 456).value();
    EXPECT_EQ(Memory().Read<uint32_t>(entry + 100).value(), e == 0 ? 1u : 0u);
    EXPECT_EQ(kart, s.pawns[e]);
  }

  // Phase 0 waits for A or START of the primary pad (pad 1), not of another pad.
  struct Step {
    const char* what;
    uint32_t pad;
    uint16_t buttons;
    // How long the pad is held before the check. A row one tick short followed by a row of one
    // tick pins the change to its tick: after 63 ticks the countdown still runs, and the 64th
    // starts the race.
    double seconds;
    int32_t phase;
  } steps[] = {
      {"another pad's A", 0, kA, 0.5, 0},
      {"the primary pad's Y", 1, kY, 0.5, 0},
      {"the primary pad's START", 1, kStart, kTick, 1},
      {"the countdown", 1, 0, 1.0 - kTick, 1},
      {"1 s after the countdown began", 1, 0, kTick, 2},
      {"racing", 1, 0, 2.0 - kTick, 2},
      {"the race length after racing began", 1, 0, kTick, 4},
      {"finished", 1, kA, 0.5, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Both pads are released first, or a button from an earlier row would still be down and could
    // move the phase in its place.
    Pad(0, 0);
    Pad(1, 0);
    Pad(step.pad, step.buttons);
    TickFor(step.seconds);
    EXPECT_EQ(fake_title::RaceProgramState().phase, step.phase);
    EXPECT_EQ(TitlePhase(), step.phase);
  }
  s = fake_title::RaceProgramState();
  // Taken from the recorded times, so the lengths are checked apart from the ticks counted above.
  // The phase goes from 2 straight to 4.
  EXPECT_DOUBLE_EQ(s.phase_times[2] - s.phase_times[1], 1.0);
  EXPECT_DOUBLE_EQ(s.phase_times[4] - s.phase_times[2], 2.0);
  EXPECT_EQ(Memory().Read<int32_t>(s.pawns[1] + 1816).value(), 2) << "finish positions at the end";
}

TEST_F(FakeRaceProgramTest, KartsMoveFromTheirPawnsAndThePadsAreReadThroughTheOverride) {
  fake_title::RaceProgramSettings settings;
  settings.ai_speed_factor = 0.8;
  settings.race_seconds = 100.0;
  Start(settings);
  Command(kRace);
  Pad(1, kStart);
  // One tick is enough to load the race and take START. The countdown then ends with the 64th tick
  // after it.
  Tick();
  TickFor(1.0);
  ASSERT_EQ(fake_title::RaceProgramState().phase, 2);
  const std::vector<uint32_t> pawns = fake_title::RaceProgramState().pawns;
  fake_title::TakeRaceSamples();

  // Kart 0 (pad 1) at full throttle straight on; kart 1 (pad 0) coasts.
  Pad(1, 0, 255);
  Pad(0, 0);
  std::vector<std::array<float, 3>> before;
  for (uint32_t pawn : pawns) before.push_back(Position(pawn));
  TickFor(1.0);
  // Straight-line distance on the ground plane; the height is left out.
  const auto moved = [&](size_t i) {
    const auto p = Position(pawns[i]);
    return std::hypot(p[0] - before[i][0], p[1] - before[i][1]);
  };
  // 600 units in the first second leaves no room for a slow start: full throttle gives full speed
  // at once.
  EXPECT_NEAR(moved(0), 600.0, 1.0) << "600 units/s at full right trigger";
  EXPECT_NEAR(Position(pawns[0])[0], before[0][0], 0.01) << "the grid faces +y";
  EXPECT_NEAR(moved(1), 0.0, 0.01);
  for (size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    // 300 * 0.8 = 240 units are driven along the arc. The straight line between its ends is a
    // little shorter, hence the wider tolerance.
    EXPECT_NEAR(moved(i), 240.0, 2.0) << "the AI's 300 units/s at factor 0.8, as a chord of the circle";
    const auto p = Position(pawns[i]);
    // An unchanged distance from the origin shows that the circle is centred there.
    EXPECT_NEAR(std::hypot(p[0], p[1]), std::hypot(before[i][0], before[i][1]), 0.05) << "round the circle";
    EXPECT_NEAR(Memory().Read<float>(pawns[i] + 0x564).value(), 240.0f, 0.01f);
  }

  // The left stick steers: pushed right, kart 0 turns from +y towards +x.
  Pad(1, 0, 255, 32767);
  const auto turn_from = Position(pawns[0]);
  TickFor(0.5);
  EXPECT_GT(Position(pawns[0])[0], turn_from[0] + 50.0f);

  // A placement through the actor move (r5's floats into pawn r4): the karts
  // go on from there, and the next tick records the placed positions.
  Pad(1, 0);
  const uint32_t floats = Alloc(16);
  const std::array<float, 3> placed[] = {{-4000.0f, 10.0f, 7.0f}, {0.0f, -2500.0f, 3.0f}};
  // The first placement goes to kart 1, a human kart that coasts, and the second to kart 2, which
  // the AI drives.
  for (int i = 0; i < 2; ++i) {
    Memory().Write<float>(floats, placed[i][0]);
    Memory().Write<float>(floats + 4, placed[i][1]);
    Memory().Write<float>(floats + 8, placed[i][2]);
    rex::PPCContext c = ctx_;
    c.r4.u64 = pawns[i == 0 ? 1 : 2];
    c.r5.u64 = floats;
    Call(0x825D4E10, c);
    // The pawn has the new position as soon as the call returns, before any tick.
    EXPECT_EQ(Position(pawns[i == 0 ? 1 : 2]), placed[i]);
  }
  fake_title::TakeRaceSamples();
  Tick();
  const fake_title::RaceSamples samples = fake_title::TakeRaceSamples();
  ASSERT_EQ(samples.karts.size(), 4u);
  // The sample holds the position from before the tick's own movement, so even the moving AI kart
  // matches the placed values exactly.
  EXPECT_EQ(samples.karts[1].position, placed[0]);
  EXPECT_EQ(samples.karts[2].position, placed[1]);
  EXPECT_DOUBLE_EQ(samples.karts[2].time, now_);
  const auto ai = Position(pawns[2]);
  EXPECT_NEAR(std::hypot(ai[0], ai[1]), 2500.0f, 0.5f) << "the AI goes on round the circle it was placed on";
  // One tick at 240 units/s is 240 / 64 = 3.75 units. From (0, -2500) the circle leads towards +x.
  EXPECT_NEAR(ai[0], 240.0f * kTick, 0.1f);

  // What the title read, pad by pad: the scripted pads, and through the port's
  // override a virtual pad in place of the absent pad 2.
  {
    tbx::OnlineGuestState& g = tbx::GuestState();
    std::lock_guard lock(g.lock);
    g.pads[2].is_virtual = 1;
    g.pads[2].buttons = kY;
    g.pads[2].pad.right_trigger = 90;
    // The complement is computed as an int, so it is cast back to 16 bits: 0xEFFF, every button
    // but A.
    g.pads[1].and_mask = static_cast<uint16_t>(~kA);
  }
  // A and B are 0x3000 together; with 0xEFFF only B, 0x2000, is left. The trigger and the stick
  // pass unchanged.
  Pad(1, kA | kB, 128, -5);
  Tick();
  const fake_title::RaceSamples reads = fake_title::TakeRaceSamples();
  ASSERT_EQ(reads.pads.size(), 4u);
  // Pad 0 is connected but idle, so it reads 0 as its result, while pad 3 has neither a script nor
  // an override and reads as absent.
  struct Expect {
    uint32_t result;
    uint16_t buttons;
    uint8_t right_trigger;
    int16_t left_x;
  } expected[] = {{0, 0, 0, 0}, {0, kB, 128, -5}, {0, kY, 90, 0}, {fake_title::kPadAbsent, 0, 0, 0}};
  for (uint32_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const fake_title::PadSample& r = reads.pads[n];
    EXPECT_EQ(r.pad, n);
    EXPECT_DOUBLE_EQ(r.time, now_);
    EXPECT_EQ(r.result, expected[n].result);
    EXPECT_EQ(r.buttons, expected[n].buttons);
    EXPECT_EQ(r.right_trigger, expected[n].right_trigger);
    EXPECT_EQ(r.left_x, expected[n].left_x);
  }
}

TEST_F(FakeRaceProgramTest, SelectPanelsReactToTheirPadsAndThePortFindsThem) {
  Start();
  const auto panels = fake_title::SelectPanels();
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_NE(panels[i].address, 0u);
    EXPECT_EQ(panels[i].pad, i);
    EXPECT_EQ(panels[i].state, 0);
  }
  // Pad 2 walks its panel; each press is released before the next.
  struct Press {
    uint16_t buttons;
    // State and character after the press. RIGHT and A do nothing before START, LEFT from 0 wraps
    // to 11, and RIGHT is ignored once A has confirmed. Backing out keeps the character, so the
    // last START joins again at 11.
    uint8_t state;
    int32_t character;
  } presses[] = {
      {kRight, 0, 0}, {kA, 0, 0},   {kStart, 1, 0}, {kRight, 1, 1},  {kRight, 1, 2}, {kLeft, 1, 1}, {kLeft, 1, 0},
      {kLeft, 1, 11}, {kUp, 1, 11}, {kA, 2, 11},    {kRight, 2, 11}, {kB, 1, 11},    {kB, 0, 11},   {kStart, 1, 11},
  };
  for (const Press& p : presses) {
    SCOPED_TRACE(p.buttons);
    Pad(2, p.buttons);
    Tick();
    // If a held button counted on each tick, the first RIGHT after joining would give 2 where the
    // table has 1.
    Tick();  // held: one edge only
    Pad(2, 0);
    // The release needs a tick of its own, or the second of two equal presses would have no edge.
    Tick();
    const auto view = fake_title::SelectPanels();
    EXPECT_EQ(view[2].state, p.state);
    EXPECT_EQ(view[2].character, p.character);
    EXPECT_EQ(view[0].state, 0) << "other panels read other pads";
  }
  // The panels of a race command's title stay as they were.
  Command(kRace);
  Pad(2, kB);
  Tick();
  // The last row left the panel in state 1, where B would otherwise have taken it to 0.
  EXPECT_EQ(fake_title::SelectPanels()[2].state, 1);

  // The port's scan finds the layout at the settable offset, and none when the
  // pad fields repeat.
  struct Layout {
    uint32_t k;
    bool repeat;
    const char* scan;
    const char* bridge;
  } layouts[] = {
      {0x44C, false, "shift=0 ", "remote_panel_bridge=available reason=none"},
      {0x400, false, "shift=4294967220 ", "remote_panel_bridge=available reason=none"},
      {0x44C, true, "shift=0 ", "remote_panel_bridge=unavailable reason=layout_not_found"},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.k);
    fake_title::RaceProgramSettings settings;
    settings.panel_pad_offset = l.k;
    settings.repeat_panel_pads = l.repeat;
    Start(settings);
    // Makes the scan search afresh, so that a layout found for the previous row does not answer
    // for this one.
    tbx::ForgetSelectLayoutForTesting();
    tbx::RacePlan plan;
    plan.player_select = 1;
    for (int i = 0; i < 4; ++i) plan.panels[i] = fake_title::SelectPanels()[i].address;
    // Counts the lines already logged, so the checks below see only what this one scan writes.
    const size_t first = Lines().size();
    const auto fields = tbx::ScanSelectPanels(plan, tbx::FindGameInfo(), now_);
    const std::vector<std::string> all = Lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    // The scan line comes first and the verdict on the bridge last; the content of the middle line
    // is not compared.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(l.scan), std::string::npos) << lines[0];
    EXPECT_EQ(lines[2], std::string("[ONLINE-GAME] ") + l.bridge);
    EXPECT_EQ(fields.has_value(), !l.repeat);
  }
  // The remembered layout outlives the program's settings, so it is dropped before another test
  // scans.
  tbx::ForgetSelectLayoutForTesting();
}

}  // namespace

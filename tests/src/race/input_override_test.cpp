// The controller-input override against the fake title's scripted controllers.
#include "race_hooks_fixture.h"

namespace {

using fake_title::PadScript;
using tbx::PadOverride;

// Calls the title's input function for one controller and checks how the port's override changes
// the answer. A test scripts the physical pad, puts an override into the shared guest state under
// its lock, and then reads the controller. The result code comes back in a register and the rest
// in a 16-byte guest record, which is unpacked into this struct. Some reads also have effects that
// later reads depend on: they advance packet counters, keep a captured copy of the pad and set
// latches on button edges.
struct PadRead {
  uint32_t result = 0;
  uint32_t packet = 0;
  uint16_t buttons = 0;
  uint8_t left_trigger = 0;
  int16_t left_x = 0;
  int16_t right_y = 0;
};

class InputOverrideTest : public race_test::RaceHookFixture {
 protected:
  void SetUp() override {
    RaceHookFixture::SetUp();
    // One record serves all reads of a test, so values from an earlier read stay in it until
    // something overwrites them.
    record_ = Alloc(16);
  }
  // Replaces the whole override, so fields the caller did not set go back to their defaults.
  void SetPadOverride(uint32_t n, const PadOverride& pad) {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    s.pads[n] = pad;
  }
  // The controller number goes in r3 and the record's address in r5. With an address of 0 only the
  // result is filled in and the other fields stay 0.
  PadRead Read(uint32_t controller, uint32_t record) {
    rex::PPCContext ctx = fake_title::TitleContext();
    ctx.r3.u64 = controller;
    ctx.r5.u64 = record;
    PadRead r;
    r.result = Call(fake_title::kInputGetState, ctx).r3.u32;
    if (record != 0) {
      r.packet = Memory().Read<uint32_t>(record).value_or(0);
      r.buttons = Memory().Read<uint16_t>(record + 4).value_or(0);
      r.left_trigger = Memory().Read<uint8_t>(record + 6).value_or(0);
      r.left_x = Memory().Read<int16_t>(record + 8).value_or(0);
      r.right_y = Memory().Read<int16_t>(record + 14).value_or(0);
    }
    return r;
  }
  PadRead Read(uint32_t controller) { return Read(controller, record_); }
  // Takes the lock itself, so the tests call it outside their own locked blocks.
  uint8_t Latch(uint8_t tbx::OnlineGuestState::*field) {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    return s.*field;
  }
  uint32_t record_ = 0;
};

// The trigger and the sticks are not 0, so a test can tell hidden buttons from a pad that was not
// read at all.
PadScript Pad(uint16_t buttons, uint32_t packet = 7) {
  PadScript pad;
  pad.packet = packet;
  pad.buttons = buttons;
  pad.left_trigger = 40;
  pad.left_x = -1200;
  pad.right_y = 300;
  return pad;
}

TEST_F(InputOverrideTest, EdgeCases) {
  struct Case {
    const char* what;
    uint32_t controller;
    PadOverride pad;
    std::optional<PadScript> physical;  // controller `controller` as the title reads it; absent when none
    // Put into the captured pad before the read; the merge row is the one that uses it.
    uint16_t captured_buttons;
    uint32_t expected_result;
    uint16_t expected_buttons;
    int16_t expected_left_x;
  };
  PadOverride neutral;
  PadOverride hide_all;
  hide_all.and_mask = 0;
  PadOverride merge_a;
  merge_a.is_virtual = 1;
  // Only the captured buttons within the mask come through: 0x3000 with mask 0x1000 gives 0x1000.
  // The stick value 99 shows that the axes come from the virtual pad.
  merge_a.merge_mask = 0x1000;
  merge_a.pad.left_x = 99;
  PadOverride start_on_absent;
  start_on_absent.or_buttons = 0x0010;
  PadOverride hide_a_start;
  // 0x1011 with this mask leaves 0x0001, so UP still reaches the title.
  hide_a_start.and_mask = 0xEFEF;
  const std::vector<Case> cases = {
      {"neutral passes the pad through", 1, neutral, Pad(0x1010), 0, 0, 0x1010, -1200},
      {"AND 0 and OR 0 hide the buttons, not the sticks", 1, hide_all, Pad(0x3001), 0, 0, 0, -1200},
      {"AND 0xEFEF hides A and START", 1, hide_a_start, Pad(0x1011), 0, 0, 0x0001, -1200},
      {"virtual pad with merge mask shows the captured A", 3, merge_a, std::nullopt, 0x3000, 0, 0x1000, 99},
      {"absent pad with OR START reads connected", 2, start_on_absent, std::nullopt, 0, 0, 0x0010, 0},
      {"absent pad without OR buttons keeps the title's error", 2, neutral, std::nullopt, 0, fake_title::kPadAbsent, 0,
       0},
  };
  for (const Case& c : cases) {
    fake_title::ResetRaceHookTitle();
    tbx::ResetGuestStateForTesting();
    // Clears what the row before left behind. Otherwise a read that does not touch the record
    // would show, in the last row, the 0x0010 of the row above it.
    Memory().WriteBytes(record_, std::array<uint8_t, 16>{}.data(), 16);
    if (c.physical) fake_title::SetPad(c.controller, *c.physical);
    {
      tbx::OnlineGuestState& s = tbx::GuestState();
      std::lock_guard lock(s.lock);
      s.captured_pad.buttons = c.captured_buttons;
    }
    SetPadOverride(c.controller, c.pad);
    const PadRead r = Read(c.controller);
    EXPECT_EQ(r.result, c.expected_result) << c.what;
    EXPECT_EQ(r.buttons, c.expected_buttons) << c.what;
    EXPECT_EQ(r.left_x, c.expected_left_x) << c.what;
  }
}

TEST_F(InputOverrideTest, VirtualPadsCountTheirOwnPacketsAndAbsentPadsShareOne) {
  PadOverride virtual_pad;
  virtual_pad.is_virtual = 1;
  virtual_pad.buttons = 0x0008;
  virtual_pad.pad.left_trigger = 255;
  virtual_pad.pad.right_y = -32768;
  SetPadOverride(1, virtual_pad);
  // The counters may have moved in earlier tests, so the expected packets count from the value
  // found here.
  const int32_t before = tbx::VirtualPacketCounters()[1].load();
  const PadRead first = Read(1);
  const PadRead second = Read(1);
  EXPECT_EQ(first.result, 0u);
  EXPECT_EQ(first.packet, static_cast<uint32_t>(before + 1));
  EXPECT_EQ(second.packet, static_cast<uint32_t>(before + 2));
  EXPECT_EQ(first.buttons, 0x0008);
  EXPECT_EQ(first.left_trigger, 255);
  EXPECT_EQ(first.right_y, -32768);

  PadOverride forced;
  forced.or_buttons = 0x0010;
  SetPadOverride(2, forced);
  SetPadOverride(3, forced);
  // Counter 4 belongs to the absent pads together: the read of pad 2 takes the next number and the
  // read of pad 3 the one after it. Pad 1 above counts in its own entry.
  const int32_t shared = tbx::VirtualPacketCounters()[4].load();
  EXPECT_EQ(Read(2).packet, static_cast<uint32_t>(shared + 1));
  EXPECT_EQ(Read(3).packet, static_cast<uint32_t>(shared + 2));
}

// The packet counters wrap as unsigned numbers: past INT32_MAX and past 0xFFFFFFFF.
TEST_F(InputOverrideTest, PacketNumbersWrapPastTheTopOfTheCounter) {
  PadOverride virtual_pad;
  virtual_pad.is_virtual = 1;
  SetPadOverride(1, virtual_pad);
  PadOverride forced;
  forced.or_buttons = 0x0010;
  SetPadOverride(2, forced);
  struct Case {
    const char* name;
    uint32_t controller;
    int counter;
    // The counter is a signed 32-bit atomic, whose additions wrap without overflow trouble:
    // INT32_MAX + 1 reads as 0x80000000 unsigned, and -1, which is 0xFFFFFFFF, goes on to 0.
    int32_t start;
    uint32_t first, second;
  };
  const Case cases[] = {
      {"virtual pad at INT32_MAX", 1, 1, INT32_MAX, 0x80000000u, 0x80000001u},
      {"absent pad at INT32_MAX", 2, 4, INT32_MAX, 0x80000000u, 0x80000001u},
      {"virtual pad at 0xFFFFFFFF", 1, 1, -1, 0u, 1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int32_t>& counter = tbx::VirtualPacketCounters()[c.counter];
    // The old value is put back after the two reads, as the counters are shared beyond this test.
    // The checks in between do not end the test, so the restore is reached even when they fail.
    const int32_t saved = counter.exchange(c.start);
    EXPECT_EQ(Read(c.controller).packet, c.first);
    EXPECT_EQ(Read(c.controller).packet, c.second);
    counter.store(saved);
  }
}

// A caller may pass no record. The virtual pad still answers with success, even with all its
// buttons down.
TEST_F(InputOverrideTest, VirtualPadWithoutARecordSucceedsWithoutWriting) {
  PadOverride virtual_pad;
  virtual_pad.is_virtual = 1;
  virtual_pad.buttons = 0xFFFF;
  SetPadOverride(0, virtual_pad);
  EXPECT_EQ(Read(0, 0).result, 0u);
}

TEST_F(InputOverrideTest, RedirectReadsAnotherControllerIntoThisRecord) {
  fake_title::SetPad(0, Pad(0x4000, 55));
  PadOverride redirect;
  // 0 is a real controller number here and does not mean "no redirect". Packet 55, unlike the
  // helper's usual 7, proves whose state arrived.
  redirect.user_redirect = 0;
  SetPadOverride(2, redirect);
  const PadRead r = Read(2);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.packet, 55u);
  EXPECT_EQ(r.buttons, 0x4000);
}

TEST_F(InputOverrideTest, CaptureLatchesBOnceAndTheShortcutOnItsEdge) {
  PadOverride capture;
  capture.capture = 1;
  capture.b_edge = 1;
  capture.edge_mask = 0x0010;
  SetPadOverride(0, capture);
  fake_title::SetPad(0, Pad(0x2000));
  Read(0);
  // B is held over two reads, and the latch has to be set just as after one.
  Read(0);
  EXPECT_EQ(Latch(&tbx::OnlineGuestState::b_latch), 1);
  {
    tbx::OnlineGuestState& s = tbx::GuestState();
    std::lock_guard lock(s.lock);
    s.b_latch = 0;  // the menu driver takes it
    EXPECT_EQ(s.captured_pad.buttons, 0x2000);
    EXPECT_EQ(s.captured_pad.left_x, -1200);
  }
  Read(0);  // still held: no new edge
  EXPECT_EQ(Latch(&tbx::OnlineGuestState::b_latch), 0);
  fake_title::SetPad(0, Pad(0x0000));
  // An edge is found by comparing one read with the next, so the release has to be read too before
  // a new press can count.
  Read(0);
  // B and START (0x0010, the bit in edge_mask) go down together, and each sets its own latch.
  fake_title::SetPad(0, Pad(0x2010));
  Read(0);
  EXPECT_EQ(Latch(&tbx::OnlineGuestState::b_latch), 1);
  EXPECT_EQ(Latch(&tbx::OnlineGuestState::shortcut_latch), 1);

  // The pad goes away: the capture is emptied.
  fake_title::SetPad(0, PadScript{fake_title::kPadAbsent});
  EXPECT_EQ(Read(0).result, fake_title::kPadAbsent);
  tbx::OnlineGuestState& s = tbx::GuestState();
  std::lock_guard lock(s.lock);
  EXPECT_EQ(s.captured_pad.buttons, 0);
  EXPECT_EQ(s.captured_pad.left_x, 0);
}

TEST_F(InputOverrideTest, InactiveOverrideLeavesTheTitlesAnswer) {
  PadOverride hide_all;
  hide_all.and_mask = 0;
  // With this override in force the pad would be virtual with its buttons hidden, so 0x1000 and
  // packet 7 can only come from the title.
  hide_all.is_virtual = 1;
  SetPadOverride(1, hide_all);
  fake_title::SetPad(1, Pad(0x1000));
  rex::cvar::SetFlagByName("tbx_online_enabled", "false");
  const PadRead r = Read(1);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.buttons, 0x1000);
  EXPECT_EQ(r.packet, 7u);
  // Controller numbers from 4 on always go to the title.
  rex::cvar::SetFlagByName("tbx_online_enabled", "true");
  EXPECT_EQ(Read(4).result, fake_title::kPadAbsent);
}

}  // namespace

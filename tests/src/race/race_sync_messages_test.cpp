// The race-sync datagram codec and the seat table built from a roster.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "race/race_sync_messages.h"

namespace tbx {
namespace {

std::optional<RaceSyncMessage> Parse(const std::vector<uint8_t>& bytes) {
  return ParseRaceSyncMessage(bytes.data(), bytes.size());
}

// Writes v into place low byte first, which is the byte order of the format. The four bytes must
// already exist, since nothing here grows the vector: 0x01020304 at 4 leaves 04 03 02 01 in bytes
// 4 to 7.
void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Copies the bit pattern instead of converting the value, so NaN and infinity reach the parser
// exactly as given.
void PutF32(std::vector<uint8_t>& bytes, size_t at, float v) { PutU32(bytes, at, std::bit_cast<uint32_t>(v)); }

// Fields hold distinct or extreme values, so that two swapped or narrowed fields would break the
// round trip. The buttons are all sixteen bits except 0x0400 and 0x0800, which the parser refuses;
// the left stick takes both ends of the signed range.
RaceInputFrame Input() {
  RaceInputFrame f;
  f.generation = 0x01020304;
  f.seat = 2;
  f.sequence = 77;
  f.acked_snapshot = 76;
  f.active = true;
  f.buttons = 0xF3FF;
  f.left_trigger = 200;
  f.right_trigger = 1;
  f.left_x = -32768;
  f.left_y = 32767;
  f.right_x = -1;
  f.right_y = 5;
  return f;
}

// Values are picked to survive quantising, so the parsed snapshot can be compared with ==. Kart
// indices run down from 7, which keeps up to eight karts distinct and in range; past eight the
// subtraction wraps to 255, then 254, which suits a test of the writer's cut but not a round trip.
RaceSnapshot Snapshot(size_t karts) {
  RaceSnapshot s;
  s.generation = 3;
  s.sequence = 9;
  // Sixteen short of the 32-bit wrap, so the full unsigned range has to survive.
  s.host_clock_ms = 0xFFFFFFF0;
  s.phase = 2;
  s.begun = true;
  s.acked_input = {1, 2, 3, 4};
  s.input_age_ms = {0, 16, 255, 7};
  for (size_t i = 0; i < karts; ++i) {
    SnapshotKart k;
    k.index = static_cast<uint8_t>(7 - i);
    k.position = {1.5f, -2.25f, 10000000.0f};
    k.rotation = {0.0f, 1.0f, -1.0f, 1.0f};  // exact after quantising
    k.velocity = {12.0f, -3.0f, 0.0f};
    k.speed = 40.0f;
    s.karts.push_back(k);
  }
  return s;
}

TEST(RaceSyncMessageTest, InputFrameRoundTripsAtExactlyThirtyBytes) {
  const std::vector<uint8_t> bytes = WriteRaceSyncMessage(Input());
  ASSERT_EQ(bytes.size(), 30u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{'Z', 'R', 2, 8}));
  std::optional<RaceSyncMessage> parsed = Parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<RaceInputFrame>(*parsed), Input());
  // The length must match exactly: one byte less and one byte more are both refused.
  std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(Parse(shorter));
  EXPECT_FALSE(Parse(longer));
}

// Each edit starts from a frame that parses and changes one byte, so the refusal can be laid to
// that byte. Offsets follow the 30-byte layout: a 4-byte header, generation at 4, seat at 8,
// sequence at 9, acked snapshot at 13, active at 17 and buttons at 18. Byte 19 is the high half of
// the buttons, 0xF3 in a good frame, so 0xFB adds bit 0x0800 and 0xF7 adds 0x0400.
TEST(RaceSyncMessageTest, RefusalsOfHeaderAndInputFields) {
  const std::vector<uint8_t> good = WriteRaceSyncMessage(Input());
  struct Edit {
    size_t at;
    uint8_t value;
    const char* what;
  } edits[] = {
      {0, 'z', "magic"},
      {1, 'Q', "magic"},
      {2, 1, "version 1"},
      {2, 3, "version 3"},
      {3, 0, "kind 0"},
      {3, 10, "kind 10"},
      {8, 4, "seat 4"},
      {17, 2, "active 2"},
      {19, 0xFB, "button 0x0800"},
      {19, 0xF7, "button 0x0400"},
  };
  for (const Edit& e : edits) {
    std::vector<uint8_t> bytes = good;
    bytes[e.at] = e.value;
    EXPECT_FALSE(Parse(bytes)) << e.what;
  }
  // The size is that of a valid input frame, so the null pointer itself has to be caught. The next
  // call is one byte short of a header.
  EXPECT_FALSE(ParseRaceSyncMessage(nullptr, 30));
  EXPECT_FALSE(ParseRaceSyncMessage(good.data(), 3));
  // Magic, version and kind are all acceptable here, so the refusal has to come from what follows
  // the header or from the length.
  std::vector<uint8_t> big(321, 0);
  big[0] = 'Z';
  big[1] = 'R';
  big[2] = 2;
  big[3] = 9;
  EXPECT_FALSE(Parse(big));
}

TEST(RaceSyncMessageTest, SnapshotSizesCountsAndKartIndices) {
  // 271 is 39 bytes before the karts plus 8 * 29. A kart takes 1 byte of index, 12 of position, 8
  // of rotation, 6 of velocity and 2 of speed.
  const std::vector<uint8_t> eight = WriteRaceSyncMessage(Snapshot(8));
  ASSERT_EQ(eight.size(), 271u);
  std::optional<RaceSyncMessage> parsed = Parse(eight);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<RaceSnapshot>(*parsed), Snapshot(8));
  EXPECT_EQ(WriteRaceSyncMessage(Snapshot(10)), eight);  // the writer keeps the first eight

  // Byte 38 is the kart count. The size is raised to 300, which is 39 + 9 * 29, so length and
  // count agree and the refusal is not a plain size mismatch.
  std::vector<uint8_t> nine = eight;
  nine[38] = 9;
  nine.resize(300);
  EXPECT_FALSE(Parse(nine));

  // The second kart's index lies 29 bytes after the first one's. Copying 7 over 6 gives two karts
  // the same index.
  std::vector<uint8_t> twice = WriteRaceSyncMessage(Snapshot(2));
  twice[39 + 29] = twice[39];
  EXPECT_FALSE(Parse(twice));
  // Kart indices stop at 7, whatever the number of karts sent.
  std::vector<uint8_t> index8 = WriteRaceSyncMessage(Snapshot(1));
  index8[39] = 8;
  EXPECT_FALSE(Parse(index8));
  std::vector<uint8_t> phase5 = WriteRaceSyncMessage(Snapshot(1));
  phase5[16] = 5;
  EXPECT_FALSE(Parse(phase5));
}

// The value is patched into finished bytes instead of being set in the struct, so the parser is
// tested apart from anything the writer might do to it. The bound of ten million is inclusive on
// both sides, and 10000001 is still exact in a float, so it tests the very next whole number.
TEST(RaceSyncMessageTest, PositionsMustBeBounded) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float value;
    bool accepted;
  } cases[] = {{10000000.0f, true}, {-10000000.0f, true}, {10000001.0f, false},
               {inf, false},        {-inf, false},        {nan, false}};
  for (size_t axis = 0; axis < 3; ++axis) {
    for (const Case& c : cases) {
      std::vector<uint8_t> bytes = WriteRaceSyncMessage(Snapshot(1));
      // Skips the 39 leading bytes and the kart's index byte, which puts x, y and z at 40, 44 and
      // 48.
      PutF32(bytes, 39 + 1 + 4 * axis, c.value);
      EXPECT_EQ(Parse(bytes).has_value(), c.accepted) << c.value << " axis " << axis;
    }
  }
}

// Rotation is scaled by 32767 and velocity is kept in whole units, both as signed 16-bit values.
// Out-of-range input is clamped to plus or minus 32767, not wrapped: rotation 1.5 and velocity
// 1e30 both become 32767.
TEST(RaceSyncMessageTest, QuantisedKartFields) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  RaceSnapshot s = Snapshot(1);
  s.karts[0].rotation = {1.5f, -1.0f, nan, -inf};
  s.karts[0].velocity = {1e30f, -1e30f, 2.5f};
  s.karts[0].speed = nan;
  const std::vector<uint8_t> bytes = WriteRaceSyncMessage(s);
  // Joins two bytes, low one first, and narrows to int16_t so that the top bit becomes the sign.
  auto i16 = [&](size_t at) { return static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8); };
  const size_t kart = 39;
  EXPECT_EQ(i16(kart + 13), 32767);
  EXPECT_EQ(i16(kart + 15), -32767);
  EXPECT_EQ(i16(kart + 17), 0);  // not finite: written as 0
  EXPECT_EQ(i16(kart + 19), 0);
  EXPECT_EQ(i16(kart + 21), 32767);
  EXPECT_EQ(i16(kart + 23), -32767);
  EXPECT_EQ(i16(kart + 25), 3);  // rounded half away from zero
  EXPECT_EQ(i16(kart + 27), 0);

  // The clamped values above stop at -32767, but the parser still takes -32768. It divides by
  // 32767 without clamping, hence a result slightly below -1.
  std::vector<uint8_t> raw = bytes;
  raw[kart + 13] = 0x00;
  raw[kart + 14] = 0x80;  // -32768
  std::optional<RaceSyncMessage> parsed = Parse(raw);
  ASSERT_TRUE(parsed);
  const SnapshotKart& k = std::get<RaceSnapshot>(*parsed).karts[0];
  EXPECT_NEAR(k.rotation[0], -1.00003f, 1e-5f);
  EXPECT_FLOAT_EQ(k.rotation[1], -1.0f);
  EXPECT_FLOAT_EQ(k.velocity[2], 3.0f);
}

TEST(RaceSyncMessageTest, OlderKindsRoundTripWithTheirRules) {
  RaceSyncRoster roster;
  roster.first_word = 1;
  roster.second_word = 2;
  roster.selector = 3;
  roster.kart_count = 6;
  roster.third_word = 9;
  // One entry more than the writer keeps. Four entries of 3 bytes follow 19 leading bytes, giving
  // 31 bytes, and byte 18 holds the count actually written.
  for (uint8_t i = 0; i < 5; ++i) roster.entries.push_back({i, static_cast<uint8_t>(i + 10), 0});
  std::vector<uint8_t> bytes = WriteRaceSyncMessage(roster);
  EXPECT_EQ(bytes.size(), 19u + 3 * 4);
  EXPECT_EQ(bytes[18], 4);
  // The original is cut to the four entries that were sent, as the comparison would fail with
  // five.
  roster.entries.resize(4);
  EXPECT_EQ(std::get<RaceSyncRoster>(*Parse(bytes)), roster);

  RaceSyncBody3 three;
  three.index = 3;
  three.first_vector = {1, 2, 3};
  three.second_vector = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
  three.unit_values = {4.0f, -0.5f};
  bytes = WriteRaceSyncMessage(three);
  ASSERT_EQ(bytes.size(), 62u);
  std::optional<RaceSyncMessage> parsed = Parse(bytes);
  ASSERT_TRUE(parsed);  // the second vector is not checked
  // 4.0 comes back as 1.0, so the result cannot be compared with the original as a whole.
  EXPECT_EQ(std::get<RaceSyncBody3>(*parsed).unit_values, (std::array<float, 2>{1.0f, -0.5f}));
  // 2e7 lies beyond the position bound. Unlike the NaN in the second vector, a bad value at this
  // offset is refused.
  PutF32(bytes, 37, 2e7f);
  EXPECT_FALSE(Parse(bytes));

  // The message must parse and compare equal before its rule byte is changed, which shows that the
  // later refusal comes from that byte and not from the default contents.
  struct Sized {
    RaceSyncMessage message;
    size_t size;
    size_t rule_at;  // a byte whose value 9 breaks a rule
  } sized[] = {
      {RaceSyncBody2{}, 10, 8}, {RaceSyncBody4{}, 14, 8}, {RaceSyncBody5{0, 0, {{1, 2, 3, 4}, {0, 0, 0, 0}}}, 24, 10},
      {RaceSyncBody6{}, 9, 8},  {RaceSyncBody7{}, 9, 8},
  };
  for (const Sized& s : sized) {
    bytes = WriteRaceSyncMessage(s.message);
    SCOPED_TRACE(static_cast<int>(RaceSyncKind(s.message)));
    ASSERT_EQ(bytes.size(), s.size);
    parsed = Parse(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, s.message);
    bytes[s.rule_at] = 9;
    EXPECT_FALSE(Parse(bytes));
  }
}

// Entries arrive with seat 2 first, yet row 0 is seat 0. Seats need not be contiguous: seat 2
// takes row 1 and, being the own seat, local index 0, while the other human has -1. Two humans in
// a race of six leave four bot rows, with -1 for seat and local index and all bits set in both
// words.
TEST(SeatTableTest, HumansInSeatOrderThenBots) {
  RaceSyncRoster roster;
  roster.selector = 3;
  roster.kart_count = 6;
  roster.entries = {{2, 7, 8}, {0, 1, 2}};
  const std::vector<SeatRow> rows = BuildSeatTable(roster, 2);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (SeatRow{0, 0, -1, 1, 2, true, false, true, false}));
  EXPECT_EQ(rows[1], (SeatRow{1, 2, 0, 7, 8, true, true, false, false}));
  for (uint32_t i = 2; i < 6; ++i)
    EXPECT_EQ(rows[i], (SeatRow{i, -1, -1, 0xFFFFFFFFu, 0xFFFFFFFFu, false, false, false, true}));
  // With as many karts as entries there is no room for bots.
  roster.kart_count = 2;
  EXPECT_EQ(BuildSeatTable(roster, 0).size(), 2u);
}

// The defaults of 8 karts and selector 3 are acceptable, so a case spells out what it breaks. Five
// entries cannot avoid repeating a seat, since seats stop at 3.
TEST(SeatTableTest, RefusedRosters) {
  auto roster = [](std::vector<RaceSyncRosterEntry> entries, uint8_t karts = 8, uint8_t selector = 3) {
    RaceSyncRoster r;
    r.selector = selector;
    r.kart_count = karts;
    r.entries = std::move(entries);
    return r;
  };
  const struct {
    RaceSyncRoster roster;
    int32_t own;
    const char* what;
  } cases[] = {
      {roster({{0}}), 0, "one entry"},
      {roster({{0}, {1}, {2}, {3}, {0}}), 0, "five entries"},
      {roster({{0}, {0}}), 0, "repeated seat"},
      {roster({{0}, {4}}), 0, "seat 4"},
      {roster({{0}, {1}}, 9), 0, "nine karts"},
      {roster({{0}, {1}, {2}}, 2), 0, "fewer karts than entries"},
      {roster({{0}, {1}}, 8, 0), 0, "selector 0"},
      {roster({{0}, {1}}, 8, 21), 0, "selector 21"},
      {roster({{0}, {1}}), 2, "own seat missing"},
  };
  // A refusal gives an empty table, never a partial one.
  for (const auto& c : cases) EXPECT_TRUE(BuildSeatTable(c.roster, c.own).empty()) << c.what;
}

}  // namespace
}  // namespace tbx

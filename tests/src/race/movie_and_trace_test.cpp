// What the movie and traced overrides read from the title: guarded strings,
// movie arguments and method records, the socket's port; counters and lines.
#include <bit>
#include <cstdio>
#include <limits>

#include "race/online_guest_state.h"
#include "race_hooks_fixture.h"

namespace {

// Whole numbers from -1 to 65535 are accepted, and -1 comes back as 0xFFFFFFFF. The other values
// must be refused before the cast: converting NaN, infinity or an out-of-range double to an
// integer is undefined in C++.
TEST(MovieDecoderTest, WholeNumbersFromMinusOneTo65535) {
  struct Case {
    double value;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {{2.0, 2u},
                        {0.0, 0u},
                        {-1.0, 0xFFFFFFFFu},
                        {65535.0, 65535u},
                        {2.5, std::nullopt},
                        {-2.0, std::nullopt},
                        {70000.0, std::nullopt},
                        {65536.0, std::nullopt},
                        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                        {std::numeric_limits<double>::infinity(), std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(tbx::MovieWholeNumber(c.value), c.expected) << c.value;
}

class MovieReadTest : public race_test::RaceHookFixture {
 protected:
  // Allocates one byte more than the text for the zero, so a string from here ends inside its own
  // block.
  uint32_t Text(const std::string& bytes) {
    const uint32_t at = Alloc(static_cast<uint32_t>(bytes.size() + 1));
    Memory().WriteBytes(at, bytes.data(), static_cast<uint32_t>(bytes.size()));
    Memory().Write<uint8_t>(at + static_cast<uint32_t>(bytes.size()), 0);
    return at;
  }
  // One movie value: type word at +12, value at +16.
  uint32_t Value(uint32_t type_word, uint64_t value_bits, bool as_double) {
    const uint32_t at = Alloc(32);
    Memory().Write<uint32_t>(at + 12, type_word);
    // A number takes all 64 bits at +16; the other types use the 32-bit word there, an integer or
    // a guest address.
    if (as_double) {
      Memory().Write<uint64_t>(at + 16, value_bits);
    } else {
      Memory().Write<uint32_t>(at + 16, static_cast<uint32_t>(value_bits));
    }
    return at;
  }
  // An address whose page is followed by an uncommitted one.
  uint32_t BeforeHole(uint32_t bytes_before) {
    // The last `bytes_before` bytes ahead of the hole can be read, and the byte after them cannot.
    // A reader that checks just its start address would fail here.
    const uint32_t hole = race_test::UncommittedPage(Memory());
    return hole - bytes_before;
  }
};

// A string is returned whole or not at all. 31 characters is the longest accepted; 32, a control
// character, a null or low address, or an unreadable byte each give an empty string instead of a
// shortened one.
TEST_F(MovieReadTest, GuardedCStringsAreShortAndPrintable) {
  EXPECT_EQ(tbx::ReadGuestCString(base_, Text("SelectMenu")), "SelectMenu");
  EXPECT_EQ(tbx::ReadGuestCString(base_, Text(std::string(31, 'a'))), std::string(31, 'a'));
  EXPECT_EQ(tbx::ReadGuestCString(base_, Text(std::string(32, 'a'))), "");
  EXPECT_EQ(tbx::ReadGuestCString(base_, Text("Tab\there")), "");
  EXPECT_EQ(tbx::ReadGuestCString(base_, 0), "");
  EXPECT_EQ(tbx::ReadGuestCString(base_, 0x9000), "");
  // Four good characters fill the page and the terminator would lie in the hole, so the result
  // must be empty and not "abcd".
  const uint32_t edge = BeforeHole(4);
  Memory().WriteBytes(edge, "abcd", 4);
  EXPECT_EQ(tbx::ReadGuestCString(base_, edge), "");
}

TEST_F(MovieReadTest, FirstArgumentByType) {
  const uint32_t name = Text("Exhibition");
  // A managed string has one more step: the value points to a word, and that word holds the
  // address of the characters.
  const uint32_t managed = Alloc(4);
  Memory().Write<uint32_t>(managed, name);
  struct Case {
    const char* what;
    uint32_t args;
    uint32_t count;
    // At most one of `number` and `text` is filled. An argument that cannot be used leaves both
    // empty, so a caller can tell a missing number from the number 0.
    std::optional<uint32_t> number;
    std::string text;
  };
  const Case cases[] = {
      {"integer", Value(0x03, 7, false), 1, 7u, ""},
      {"unsigned, other flags", Value(0x84, 2, false), 1, 2u, ""},
      {"number 2.0", Value(0x05, std::bit_cast<uint64_t>(2.0), true), 1, 2u, ""},
      {"number 2.5", Value(0x05, std::bit_cast<uint64_t>(2.5), true), 1, std::nullopt, ""},
      {"number -1", Value(0x05, std::bit_cast<uint64_t>(-1.0), true), 1, 0xFFFFFFFFu, ""},
      {"string", Value(0x06, name, false), 1, std::nullopt, "Exhibition"},
      {"managed string", Value(0x46, managed, false), 1, std::nullopt, "Exhibition"},
      {"string at 0", Value(0x06, 0, false), 1, std::nullopt, ""},
      {"other type", Value(0x02, 9, false), 1, std::nullopt, ""},
      {"no arguments", Value(0x03, 7, false), 0, std::nullopt, ""},
      {"array below 0x10000", 0x8000, 1, std::nullopt, ""},
      {"array running into a hole", BeforeHole(16), 1, std::nullopt, ""},
  };
  // The rows with type words 0x84 and 0x46 carry extra bits above the type. In the last row 16
  // bytes are readable, which covers the type word at +12 but not the value at +16.
  for (const Case& c : cases) {
    const tbx::MovieArgument argument = tbx::ReadMovieArgument(base_, c.args, c.count);
    EXPECT_EQ(argument.number, c.number) << c.what;
    EXPECT_EQ(argument.text, c.text) << c.what;
  }
}

TEST_F(MovieReadTest, MethodRecordStartsWith1F) {
  EXPECT_EQ(tbx::ReadMovieMethodName(base_, Text("\x1F"
                                                 "HideScreen")),
            "HideScreen");
  EXPECT_EQ(tbx::ReadMovieMethodName(base_, Text("\x1E"
                                                 "HideScreen")),
            "");
  // Unlike ReadGuestCString, which refuses a long string, a method name of 40 characters is cut to
  // its first 32.
  EXPECT_EQ(tbx::ReadMovieMethodName(base_, Text("\x1F" + std::string(40, 'm'))), std::string(32, 'm'));
  EXPECT_EQ(tbx::ReadMovieMethodName(base_, 0), "");
  const uint32_t edge = BeforeHole(3);
  // The literal is split because a hex escape takes in as many hex digits as follow: written in
  // one piece, the a and b would become part of the escape. The three bytes end at the hole
  // without a terminator.
  Memory().WriteBytes(edge,
                      "\x1F"
                      "ab",
                      3);
  EXPECT_EQ(tbx::ReadMovieMethodName(base_, edge), "");
}

class TracedCallTest : public race_test::RaceHookFixture {};

TEST_F(TracedCallTest, SocketLinesCarryThePortTheTitleWrote) {
  const uint32_t record = Alloc(16);
  const uint32_t page = race_test::UncommittedPage(Memory());
  struct Case {
    // Guest address of the socket address record the port is read from. Null and an uncommitted
    // page must both log port 0 and still let the call finish.
    uint32_t r7;
    uint32_t lr;
    uint32_t port;
  };
  // The two rows with port 0 differ in lr alone, which lets the check below find exactly one line
  // for each call.
  const Case cases[] = {{record, 0x82001000, fake_title::kSocketPort}, {0, 0x82001004, 0}, {page, 0x82001008, 0}};
  // The counters outlive a single test, so the checks compare with the value from before the
  // calls.
  const uint64_t before = tbx::HookCallCounters()[2].load();
  for (const Case& c : cases) {
    tbx::ForgetLogThrottlesForTesting();  // one line per key each half second
    rex::PPCContext ctx = fake_title::TitleContext();
    ctx.r3.u64 = 0x100;
    ctx.r5.u64 = 64;
    ctx.r6.u64 = 0;
    ctx.r7.u64 = c.r7;
    ctx.lr = c.lr;
    EXPECT_EQ(Call(fake_title::kNetRecvFrom, ctx).r3.u32, 64u);
    char expected[128];
    std::snprintf(expected, sizeof(expected), "args=sock=0x100 len=64 flags=0x0 port=%u lr=0x%08X result=0x00000040",
                  c.port, c.lr);
    EXPECT_EQ(CountLines(expected), 1u) << expected;
  }
  EXPECT_EQ(tbx::HookCallCounters()[2].load(), before + 3);
  EXPECT_EQ(LinesWith("api=NetDll_recvfrom t_ms=").size(), 3u);
}

// The counter goes up on each call, while the log writes one line for a call site within its
// throttle time. All five calls share one lr and so one site.
TEST_F(TracedCallTest, RepeatedCallsFromOneSiteWriteOneLineAndAreCounted) {
  const uint64_t before = tbx::HookCallCounters()[7].load();
  rex::PPCContext ctx = fake_title::TitleContext();
  ctx.lr = 0x82002000;
  for (int i = 0; i < 5; ++i) Call(0x82B76128, ctx);
  EXPECT_EQ(tbx::HookCallCounters()[7].load(), before + 5);
  EXPECT_EQ(CountLines("[ONLINE-XBOX] api=XSessionCreate t_ms="), 1u);
  EXPECT_EQ(CountLines("args=msg=0x000B0010 lr=0x82002000"), 1u);
}

class TracedBrokenGroupTest : public race_test::RaceHookFixture {
 protected:
  // Makes one site of the group differ, before the hooks are first used by the test.
  std::vector<std::string> BrokenSites() const override { return {"SessionEnd"}; }
};

// The mismatch is at SessionEnd, yet XSessionCreate is affected too: the check holds for the group
// as a whole. The title's body still runs once, so the game keeps working without the counter and
// the line.
TEST_F(TracedBrokenGroupTest, MismatchedGroupRunsTheTitleUncountedAndUnlogged) {
  const uint64_t before = tbx::HookCallCounters()[7].load();
  const uint64_t body = fake_title::BodyCalls(0x82B76128);
  Call(0x82B76128, fake_title::TitleContext());
  EXPECT_EQ(fake_title::BodyCalls(0x82B76128), body + 1);
  EXPECT_EQ(tbx::HookCallCounters()[7].load(), before);
  EXPECT_EQ(CountLines("api=XSessionCreate"), 0u);
  EXPECT_EQ(CountLines("fingerprint group=2 MISMATCH at SessionEnd"), 1u);
}

}  // namespace

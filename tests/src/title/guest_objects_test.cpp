// The checked guest readers against pages committed, protected and freed by
// the test, and the engine-string reader on the fake title's strings.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fake_title.h"
#include "title/guest_objects.h"
#include "race_title.h"
#include "rex/kernel.h"
#include "tests/src/race/fake_title_runtime.h"

namespace tbx {
namespace {

using rex::memory::kMemoryProtectRead;
using rex::memory::kMemoryProtectReadWrite;

class GuestObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(title.ok()); }

  // Commits one 4 KiB page at `address` with `protect` and fills it with a pattern.
  void Page(uint32_t address, uint32_t protect) {
    rex::memory::BaseHeap* heap = title.memory().LookupHeap(address);
    ASSERT_NE(heap, nullptr);
    ASSERT_TRUE(heap->AllocFixed(address, 0x1000, kMemoryProtectReadWrite));
    for (uint32_t i = 0; i < 0x1000; i += 4) title.memory().Write<uint32_t>(address + i, 0xA0B0C000u + i);
    if (protect != kMemoryProtectReadWrite) {
      ASSERT_TRUE(heap->Protect(address, 0x1000, protect));
    }
  }

  test::FakeTitleRuntime title;
};

TEST_F(GuestObjectsTest, ReadsStopAtTheRegionAndTheGuestLimit) {
  Page(0x8FFFF000, kMemoryProtectRead);
  Page(0x90000000, kMemoryProtectReadWrite);  // committed, but beyond what the readers serve
  Page(0x8FFFD000, kMemoryProtectReadWrite);
  Page(0x8FFFE000, 0);                        // committed without read access
  Page(0x8FFFB000, kMemoryProtectReadWrite);  // 0x8FFFC000 stays free
  Page(0x8FFF8000, kMemoryProtectReadWrite);
  Page(0x8FFF9000, kMemoryProtectRead);  // readable too, other attributes

  struct Case {
    uint32_t address;
    bool word;
    bool byte;
  } cases[] = {
      {0x8FFFFFFC, true, true},   {0x8FFFFFFD, false, true}, {0x8FFFFFFF, false, true},  {0x90000000, false, false},
      {0x8FFFDFFC, true, true},   {0x8FFFDFFE, false, true}, {0x8FFFE000, false, false}, {0x8FFFBFFD, false, true},
      {0x8FFFC000, false, false}, {0x8FFF8FFE, false, true}, {0x0000FFFC, false, false}, {0x00000000, false, false},
      {0xFFFFFFFF, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    EXPECT_EQ(ReadGuestU32(c.address).has_value(), c.word);
    EXPECT_EQ(GuestRangeReadable(c.address, 4) && c.address <= 0x8FFFFFFC, c.word);
    if (c.word) {
      EXPECT_EQ(*ReadGuestU32(c.address), 0xA0B0C000u + (c.address & 0xFFF));
    }
  }
  EXPECT_EQ(ReadGuestByte(0x8FFFFFFF), 0xFCu);  // last byte of the big-endian word 0xA0B0CFFC
  EXPECT_EQ(ReadGuestByte(0x8FFFFFFC), 0xA0u);
  EXPECT_EQ(ReadGuestByte(0x90000000), 0u);
  EXPECT_EQ(ReadGuestByte(0x8FFFE000), 0u);
  EXPECT_EQ(ReadGuestByte(0x8FFFC000), 0u);

  // The region test itself, as the title patches use it.
  EXPECT_TRUE(GuestRangeReadable(0x90000000, 0x1000));
  EXPECT_FALSE(GuestRangeReadable(0x90000000, 0x1001));
  EXPECT_FALSE(GuestRangeReadable(0xFFFFFFF0, 0x20));  // wraps
  EXPECT_FALSE(GuestRangeReadable(0x8000, 4));
}

TEST_F(GuestObjectsTest, FindGameInfoFollowsTheWorldChain) {
  const fake_title::GuestObjects& o = fake_title::Objects();
  EXPECT_EQ(FindGameInfo(), o.game_info);
  EXPECT_EQ(ReadGuestByte(FindGameInfo() + guest::kGameInfoRacePhase), fake_title::kRacePhaseMenu);

  struct Break {
    uint32_t address;
    const char* what;
  } breaks[] = {
      {fake_title::kWorldPointer, "world"},
      {o.world + guest::kWorldLink, "link"},
      {o.world_link + guest::kWorldLinkTable, "table"},
      {o.world_table, "world info"},
      {o.world_info + guest::kWorldInfoGameInfo, "game info"},
  };
  for (const Break& b : breaks) {
    const uint32_t saved = *ReadGuestU32(b.address);
    title.memory().Write<uint32_t>(b.address, 0);
    EXPECT_EQ(FindGameInfo(), 0u) << b.what;
    title.memory().Write<uint32_t>(b.address, saved);
  }
  // A link into freed memory ends the chain as well.
  title.memory().Write<uint32_t>(o.world + guest::kWorldLink, 0x8FFFC000);
  EXPECT_EQ(FindGameInfo(), 0u);
}

TEST_F(GuestObjectsTest, EngineStringsAreReadOnlyWhereReadable) {
  const std::string command = "start TA-PistaVillo_Circuito0?NumHumanKarts=2";
  const uint32_t good = fake_title::WriteEngineString(command);
  EXPECT_EQ(ReadGuestFString(title.base(), good), command);
  EXPECT_EQ(ReadGuestFString(title.base(), fake_title::WriteEngineString("Open Map")), "");  // count 9
  EXPECT_EQ(ReadGuestFString(title.base(), fake_title::WriteEngineString("open PistaHeroes")), "open PistaHeroes");
  EXPECT_EQ(ReadGuestFString(title.base(), fake_title::WriteEngineString("quit the game now")), "");
  EXPECT_EQ(ReadGuestFString(nullptr, good), "");

  rex::memory::Memory& m = title.memory();
  const uint32_t data = *ReadGuestU32(good);
  const uint32_t count = *ReadGuestU32(good + 4);
  auto descriptor = [&](uint32_t d, uint32_t n) {
    const uint32_t at = m.SystemHeapAlloc(12, 32, 1);
    m.Write<uint32_t>(at, d);
    m.Write<uint32_t>(at + 4, n);
    return at;
  };
  EXPECT_EQ(ReadGuestFString(title.base(), descriptor(data, 11)), "");
  EXPECT_EQ(ReadGuestFString(title.base(), descriptor(data, 12)), command.substr(0, 12));
  EXPECT_EQ(ReadGuestFString(title.base(), descriptor(data, 4097)), "");
  EXPECT_EQ(ReadGuestFString(title.base(), descriptor(0xFFFF, count)), "");
  EXPECT_EQ(ReadGuestFString(title.base(), 0xFFF0), "");

  // A unit outside ASCII becomes '?', a zero unit ends the text early.
  m.Write<uint16_t>(data + 2, 0x00E9);
  m.Write<uint16_t>(data + 10, 0);
  EXPECT_EQ(ReadGuestFString(title.base(), good), "s?art");

  // Characters in an uncommitted page, and a descriptor there, read as empty.
  Page(0x8FFFB000, kMemoryProtectReadWrite);
  const uint32_t tail = 0x8FFFBFF0;  // 8 units fit before the free page 0x8FFFC000
  for (uint32_t i = 0; i < 8; ++i) m.Write<uint16_t>(tail + 2 * i, static_cast<uint16_t>("start xy"[i]));
  EXPECT_EQ(ReadGuestFString(title.base(), descriptor(tail, 12)), "");
  EXPECT_EQ(ReadGuestFString(title.base(), 0x8FFFBFFC), "");  // count word in the free page
  EXPECT_EQ(ReadGuestFString(title.base(), 0x8FFFFFF8), "");  // descriptor would end past the limit
}

TEST(GuestObjectsNoRuntimeTest, EveryReadIsEmptyWithoutAKernelState) {
  ASSERT_EQ(rex::system::kernel_state(), nullptr);
  EXPECT_FALSE(ReadGuestU32(fake_title::kWorldPointer).has_value());
  EXPECT_EQ(ReadGuestByte(fake_title::kWorldPointer), 0u);
  EXPECT_EQ(FindGameInfo(), 0u);
  EXPECT_FALSE(GuestRangeReadable(fake_title::kWorldPointer, 4));
}

}  // namespace
}  // namespace tbx

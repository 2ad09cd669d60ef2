/*
 * Exercises guest memory through two layers: heaps, which commit, protect and decommit pages, and
 * Memory, which translates guest addresses and checks each read or write against the state of
 * those pages. A test first commits pages with AllocFixed on the heap that owns the address, then
 * goes through Memory. A refused read comes back as an empty optional and a refused write as
 * false. The fixture gives each test a fresh Memory, so fixed addresses can be reused between
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rex/memory.h"

namespace {

using rex::memory::BaseHeap;
using rex::memory::HeapAllocationInfo;
using rex::memory::kMemoryAllocationCommit;
using rex::memory::kMemoryProtectRead;
using rex::memory::kMemoryProtectReadWrite;
using rex::memory::Memory;

class GuestMemoryTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on an
  // initialized memory.
  void SetUp() override { ASSERT_TRUE(memory.Initialize()); }
  // ASSERT_* needs a function that returns void, so this helper can only use EXPECT. Pass it only
  // addresses that belong to a heap, since the result is dereferenced either way.
  BaseHeap& Heap(uint32_t address) {
    BaseHeap* heap = memory.LookupHeap(address);
    EXPECT_NE(heap, nullptr);
    return *heap;
  }
  Memory memory;
};

TEST_F(GuestMemoryTest, BigEndianValuesRoundTripAndAreStoredBigEndian) {
  const uint32_t a = 0x82100000;
  ASSERT_TRUE(Heap(a).AllocFixed(a, 0x1000, kMemoryProtectReadWrite));

  ASSERT_TRUE(memory.Write<uint32_t>(a, 0x11223344u));
  // This pointer serves all the byte checks below, which stay within the one page committed above.
  const uint8_t* host = memory.TranslateVirtual(a);
  EXPECT_EQ(host[0], 0x11);
  EXPECT_EQ(host[3], 0x44);
  EXPECT_EQ(memory.Read<uint32_t>(a), 0x11223344u);

  ASSERT_TRUE(memory.Write<uint16_t>(a + 8, 0xBEEF));
  EXPECT_EQ(host[8], 0xBE);
  EXPECT_EQ(memory.Read<uint16_t>(a + 8), 0xBEEF);

  ASSERT_TRUE(memory.Write<uint64_t>(a + 16, 0x0102030405060708ull));
  EXPECT_EQ(host[16], 0x01);
  EXPECT_EQ(memory.Read<uint64_t>(a + 16), 0x0102030405060708ull);

  // 1.0 / 60.0 has no exact binary form and fills the whole mantissa, so a lost or swapped byte
  // would change the value read back.
  ASSERT_TRUE(memory.Write<double>(a + 24, 1.0 / 60.0));
  EXPECT_EQ(host[24], 0x3F);  // sign and exponent first
  EXPECT_EQ(memory.Read<double>(a + 24), 1.0 / 60.0);

  ASSERT_TRUE(memory.Write<float>(a + 32, -2.5f));
  EXPECT_EQ(memory.Read<float>(a + 32), -2.5f);
  ASSERT_TRUE(memory.Write<int32_t>(a + 36, -7));
  EXPECT_EQ(memory.Read<int32_t>(a + 36), -7);

  // The be<> view of the same bytes agrees with the checked reads.
  auto* word = memory.TranslateVirtual<rex::be<uint32_t>>(a);
  EXPECT_EQ(word->get(), 0x11223344u);
  *word = 0xCAFEBABEu;
  EXPECT_EQ(memory.Read<uint32_t>(a), 0xCAFEBABEu);
}

// The page ends at offset 0x1000, and an access passes only if its last byte is below that: 0xFFC
// + 4 = 0x1000 fits, 0xFFE + 4 = 0x1002 does not. Near the top of the address space the end must
// not wrap: 0xFFFFFFFE + 4 is 2 in 32 bits.
TEST_F(GuestMemoryTest, ReadsAreRefusedUnlessTheWholeRangeIsCommittedAndReadable) {
  const uint32_t page = 0x82200000;
  ASSERT_TRUE(Heap(page).AllocFixed(page, 0x1000, kMemoryProtectReadWrite));
  ASSERT_TRUE(memory.Write<uint32_t>(page + 0xFFC, 0x01020304));

  EXPECT_TRUE(memory.Read<uint32_t>(page + 0xFFC).has_value());
  // Straddles into the next, uncommitted page.
  EXPECT_FALSE(memory.Read<uint32_t>(page + 0xFFE).has_value());
  EXPECT_FALSE(memory.Read<uint64_t>(page + 0xFFC).has_value());
  uint8_t buffer[8];
  // 0xFF8 + 9 = 0x1001, one byte too far. The refusal has to come before any copying, as the
  // buffer holds only 8 bytes.
  EXPECT_FALSE(memory.ReadBytes(page + 0xFF8, buffer, 9));
  EXPECT_FALSE(memory.Write<uint32_t>(page + 0xFFE, 1));
  // Before the page, and an address with no page at all.
  EXPECT_FALSE(memory.Read<uint8_t>(page - 1).has_value());
  EXPECT_FALSE(memory.Read<uint32_t>(0x10000).has_value());
  // Past the top of the address space.
  EXPECT_FALSE(memory.IsReadable(0xFFFFFFFE, 4));

  // Read-only: reads pass, writes are refused.
  ASSERT_TRUE(Heap(page).Protect(page, 0x1000, kMemoryProtectRead));
  // Changing the protection keeps the contents, unlike the decommit below.
  EXPECT_EQ(memory.Read<uint32_t>(page + 0xFFC), 0x01020304u);
  EXPECT_FALSE(memory.Write<uint32_t>(page, 5));
  // Decommitted: refused, and the contents are gone when committed again.
  ASSERT_TRUE(Heap(page).Decommit(page, 0x1000));
  EXPECT_FALSE(memory.Read<uint32_t>(page + 0xFFC).has_value());
  ASSERT_TRUE(Heap(page).AllocFixed(page, 0x1000, kMemoryProtectReadWrite));
  EXPECT_EQ(memory.Read<uint32_t>(page + 0xFFC), 0u);
}

TEST_F(GuestMemoryTest, RangesAcrossAdjacentHeapsAreCheckedPageByPage) {
  // 0x8FFFF000 ends the image heap; 0x90000000 starts the next one.
  ASSERT_TRUE(Heap(0x8FFFF000).AllocFixed(0x8FFFF000, 0x1000, kMemoryProtectReadWrite));
  // The eight bytes end at 0x90000004, so four lie in each heap, and the second four are not
  // committed yet.
  EXPECT_FALSE(memory.IsReadable(0x8FFFFFFC, 8));
  ASSERT_TRUE(Heap(0x90000000).AllocFixed(0x90000000, 0x1000, kMemoryProtectReadWrite));
  EXPECT_TRUE(memory.IsReadable(0x8FFFFFFC, 8));
  // One write can span both heaps because neither side of 0x90000000 is shifted on the host, so
  // the bytes are contiguous there.
  ASSERT_TRUE(memory.Write<uint64_t>(0x8FFFFFFC, 0xAABBCCDDEEFF0011ull));
  EXPECT_EQ(memory.Read<uint64_t>(0x8FFFFFFC), 0xAABBCCDDEEFF0011ull);
}

TEST_F(GuestMemoryTest, AddressesFromE0000000UpLie0x1000HigherOnTheHost) {
  uint8_t* base = memory.virtual_membase();
  EXPECT_EQ(memory.TranslateVirtual(0xDFFFF000), base + 0xDFFFF000u);
  EXPECT_EQ(memory.TranslateVirtual(0xE0000000), base + 0xE0000000u + 0x1000);
  // The sum runs left to right from the pointer. Grouped as (0xFFFFF000u + 0x1000) it would wrap
  // to 0 in 32 bits and give base itself.
  EXPECT_EQ(memory.TranslateVirtual(0xFFFFF000), base + 0xFFFFF000u + 0x1000);
  EXPECT_EQ(memory.TranslateVirtual(0), nullptr);
  EXPECT_EQ(rex::memory::TranslateGuestAddress(base, 0xE0000010), base + 0xE0001010u);
  EXPECT_EQ(Heap(0xE0000000).host_address_offset(), 0x1000u);
  EXPECT_EQ(Heap(0xDFFFFFFF).host_address_offset(), 0u);

  // The top page of the space is usable: the reservation carries the extra 4 KiB.
  ASSERT_TRUE(Heap(0xFFFFF000).AllocFixed(0xFFFFF000, 0x1000, kMemoryProtectReadWrite));
  // This is the last word of the guest space. Its host bytes start at base + 0x100000FFC, beyond
  // the first 4 GiB, which is why the extra page is needed.
  ASSERT_TRUE(memory.Write<uint32_t>(0xFFFFFFFC, 0x5C3E91A4));
  EXPECT_EQ(memory.Read<uint32_t>(0xFFFFFFFC), 0x5C3E91A4u);
  const uint8_t* host = base + 0xFFFFFFFCull + 0x1000;
  EXPECT_EQ(host[0], 0x5C);

  // A range that crosses the line is not contiguous on the host and is refused.
  ASSERT_TRUE(Heap(0xDF000000).AllocFixed(0xDF000000, 0x1000000, kMemoryProtectReadWrite));
  // Both sides of the line are now committed, so only the gap on the host can explain the last
  // refusal. Of the range at 0xDFFFFFFE, two bytes lie just below base + 0xE0000000 and the other
  // two start at base + 0xE0001000.
  ASSERT_TRUE(Heap(0xE0000000).AllocFixed(0xE0000000, 0x1000, kMemoryProtectReadWrite));
  EXPECT_TRUE(memory.IsReadable(0xDFFFFFFC, 4));
  EXPECT_TRUE(memory.IsReadable(0xE0000000, 4));
  EXPECT_FALSE(memory.IsReadable(0xDFFFFFFE, 4));
}

TEST_F(GuestMemoryTest, QueryRegionInfoReportsTheRunFromTheAddresssPage) {
  const uint32_t a = 0x82300000;
  BaseHeap& heap = Heap(a);
  EXPECT_EQ(heap.page_size(), 0x1000u);
  ASSERT_TRUE(heap.AllocFixed(a, 0x3000, kMemoryProtectReadWrite));
  ASSERT_TRUE(heap.Protect(a + 0x2000, 0x1000, kMemoryProtectRead));

  HeapAllocationInfo info;
  // The address is rounded down to its page, and the run goes forward while state and protection
  // stay the same. It stops after 0x2000 bytes, where the read-only page begins.
  ASSERT_TRUE(heap.QueryRegionInfo(a + 0x10, &info));
  EXPECT_EQ(info.base_address, a);
  EXPECT_EQ(info.region_size, 0x2000u);
  EXPECT_TRUE(info.state & kMemoryAllocationCommit);
  EXPECT_EQ(info.protect, kMemoryProtectReadWrite);

  // The run does not reach back: from the second page only 0x1000 bytes are left, although the
  // page before it is alike.
  ASSERT_TRUE(heap.QueryRegionInfo(a + 0x1FFF, &info));
  EXPECT_EQ(info.base_address, a + 0x1000);
  EXPECT_EQ(info.region_size, 0x1000u);

  ASSERT_TRUE(heap.QueryRegionInfo(a + 0x2000, &info));
  EXPECT_EQ(info.protect, kMemoryProtectRead);
  EXPECT_EQ(info.region_size, 0x1000u);

  // A page that is not committed still gives a successful query; the state tells the caller that
  // nothing is there.
  ASSERT_TRUE(heap.QueryRegionInfo(a + 0x3000, &info));
  EXPECT_FALSE(info.state & kMemoryAllocationCommit);
  EXPECT_FALSE(info.protect & kMemoryProtectRead);

  // Made alike again, the pages form one run.
  ASSERT_TRUE(heap.Protect(a + 0x2000, 0x1000, kMemoryProtectReadWrite));
  ASSERT_TRUE(heap.QueryRegionInfo(a + 0x800, &info));
  EXPECT_EQ(info.region_size, 0x3000u);
  // Protect refuses a range that is not all committed.
  EXPECT_FALSE(heap.Protect(a + 0x2000, 0x2000, kMemoryProtectRead));

  EXPECT_FALSE(heap.QueryRegionInfo(0x10000000, &info));  // another heap's address
  EXPECT_FALSE(heap.QueryRegionInfo(a, nullptr));
}

TEST_F(GuestMemoryTest, SystemHeapAllocGivesDistinctZeroedAlignedBlocks) {
  uint32_t first = memory.SystemHeapAlloc(100, 32, 1);
  uint32_t second = memory.SystemHeapAlloc(0x20000, 32, 1);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(first % 32, 0u);
  EXPECT_EQ(second % 32, 0u);
  // The blocks must not overlap, but their order is left open.
  EXPECT_TRUE(second >= first + 100 || second + 0x20000 <= first);
  EXPECT_TRUE(memory.IsWritable(second, 0x20000));
  // 0x1FFF8 + 8 = 0x20000, so this reads the very last bytes of the block.
  EXPECT_EQ(memory.Read<uint64_t>(second + 0x1FFF8), 0u);
  HeapAllocationInfo info;
  ASSERT_NE(memory.LookupHeap(first), nullptr);
  ASSERT_TRUE(memory.LookupHeap(first)->QueryRegionInfo(first, &info));
  EXPECT_TRUE(info.state & kMemoryAllocationCommit);
  EXPECT_TRUE(info.protect & kMemoryProtectRead);

  // A refused allocation returns 0, so callers must test for 0 before using the address.
  EXPECT_EQ(memory.SystemHeapAlloc(0, 32, 1), 0u);
  EXPECT_EQ(memory.SystemHeapAlloc(0x80000000u, 32, 1), 0u);  // larger than the heap
}

// Does not use the fixture, because its SetUp would call Initialize. Before that call, lookups,
// reads and allocations must fail in the ordinary way instead of touching memory.
TEST(GuestMemoryUninitializedTest, RefusesEverything) {
  Memory memory;
  EXPECT_EQ(memory.LookupHeap(0x82000000), nullptr);
  EXPECT_FALSE(memory.Read<uint32_t>(0x82000000).has_value());
  EXPECT_EQ(memory.SystemHeapAlloc(16, 32, 1), 0u);
}

}  // namespace

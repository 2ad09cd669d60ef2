/*
 * Checks how a table of guest addresses and host functions combines registered overrides with the
 * rows of an image. The overrides are registered at namespace scope, so a test passes only kImage
 * and still gets them. Lookups go through a table object or through the free functions of
 * rex::runtime, which work on the table last given to SetActiveFunctionTable. The host functions
 * report back through global counters and ctx.r3.
 */
#include <gtest/gtest.h>

#include "rex/ppc.h"

namespace {

using rex::PPCContext;
using rex::PPCFuncMapping;
using rex::runtime::FunctionTable;

int g_body_calls = 0;
int g_override_calls = 0;
int g_other_calls = 0;

void Body(PPCContext& ctx, uint8_t*) {
  ++g_body_calls;
  ctx.r3.u32 += 1;
}
void Other(PPCContext&, uint8_t*) { ++g_other_calls; }
void Unused(PPCContext&, uint8_t*) {}

constexpr uint32_t kHooked = 0x82100000;  // no fake-title body here
void Override(PPCContext& ctx, uint8_t* base) {
  ++g_override_calls;
  ctx.r3.u32 *= 10;
  // Reaches the image's own function for this address, not this override again, so the call does
  // not recurse.
  rex::runtime::CallReplaced(kHooked, ctx, base);
}
REX_FUNCTION_OVERRIDE(kHooked, Override);

// An override for an address the image does not have stays out of the table.
void Stray(PPCContext&, uint8_t*) {}
REX_FUNCTION_OVERRIDE(0x82000004, Stray);

// Deliberately unsorted: the table sorts the image's rows.
const PPCFuncMapping kImage[] = {
    {0x82200000, &Other},
    {kHooked, &Body},
    {0x822D0000, &Unused},
    {0, nullptr},
};

class FunctionTableTest : public ::testing::Test {
 protected:
  void SetUp() override { g_body_calls = g_override_calls = g_other_calls = 0; }
  // The active table is a local of the test body and is gone when TearDown runs, so the global
  // pointer to it must not outlive the test.
  void TearDown() override { rex::runtime::SetActiveFunctionTable(nullptr); }
};

TEST_F(FunctionTableTest, AnOverrideTakesItsAddressAndCallsTheBodyItReplacedOnce) {
  FunctionTable table(kImage);
  rex::runtime::SetActiveFunctionTable(&table);

  rex::PPCFunc* entry = rex::runtime::ResolveIndirectFunction(kHooked);
  ASSERT_EQ(entry, &Override);
  EXPECT_EQ(rex::runtime::ReplacedFunction(kHooked), &Body);

  PPCContext ctx{};
  // Override first gives 4 * 10 + 1 = 41; body first would give (4 + 1) * 10 = 50. The upper half
  // is filled to show that writes to u32 leave it alone.
  ctx.r3.u64 = 0xFFFFFFFF00000004ull;
  entry(ctx, nullptr);
  EXPECT_EQ(g_override_calls, 1);
  EXPECT_EQ(g_body_calls, 1);
  EXPECT_EQ(ctx.r3.u32, 41u);  // override first, body on the same context
  EXPECT_EQ(ctx.r3.u64 >> 32, 0xFFFFFFFFull);
}

TEST_F(FunctionTableTest, RowsAreSortedAndEndWithAZeroRow) {
  FunctionTable table(kImage);
  const PPCFuncMapping* rows = table.mappings();
  EXPECT_EQ(rows[0].guest, kHooked);
  EXPECT_EQ(rows[0].host, &Override);
  EXPECT_EQ(rows[1].guest, 0x82200000u);
  EXPECT_EQ(rows[2].guest, 0x822D0000u);
  EXPECT_EQ(rows[3].guest, 0u);
  EXPECT_EQ(rows[3].host, nullptr);

  EXPECT_EQ(table.Resolve(0x82200000), &Other);
  EXPECT_EQ(table.Resolve(0x82000004), nullptr);  // the stray override
  // Lies between two rows: a lookup needs an exact match and does not fall back to the row below.
  EXPECT_EQ(table.Resolve(0x822000F0), nullptr);
  EXPECT_EQ(table.Resolve(0), nullptr);
  EXPECT_EQ(table.Original(kHooked), &Body);
  EXPECT_EQ(table.Original(0x82200000), &Other);
}

// The override of kHooked is registered here as well, but without an image row to replace it has
// no effect.
TEST_F(FunctionTableTest, AnEmptyImageResolvesNothing) {
  FunctionTable none(nullptr);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.mappings()[0].guest, 0u);
  rex::runtime::SetActiveFunctionTable(&none);
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(kHooked), nullptr);
  PPCContext ctx{};
  EXPECT_FALSE(rex::runtime::CallReplaced(kHooked, ctx, nullptr));

  rex::runtime::SetActiveFunctionTable(nullptr);
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(kHooked), nullptr);
}

TEST(PPCContextTest, RegistersByNumberAliasTheNamedOnes) {
  PPCContext ctx{};
  ctx.r(31).u64 = 7;
  ctx.f(1).f64 = 0.5;
  EXPECT_EQ(ctx.r31.u64, 7u);
  EXPECT_EQ(ctx.f1.f64, 0.5);
  ctx.r3.u64 = 0x1234567890ABCDEFull;
  EXPECT_EQ(ctx.r3.u32, 0x90ABCDEFu);  // low 32 bits
}

}  // namespace

namespace {
TEST(LinkedTitleImageTest, TheProductCarriesNoTitle) {
  // This binary links the fake title's library but not its registrar.
  EXPECT_EQ(rex::LinkedTitleImage(), nullptr);
}
}  // namespace

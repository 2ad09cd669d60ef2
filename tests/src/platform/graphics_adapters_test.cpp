/*
 * Feeds made-up adapter lists to the adapter provider and checks what the tbx listing and lookup
 * make of them. A test calls Provide first and queries afterwards. The provider outlives a single
 * test body, so TearDown puts an empty one back.
 */
#include "platform/graphics_adapters.h"

#include <gtest/gtest.h>

#include <vector>

#include "rex/system/graphics_adapters.h"

namespace {

class GraphicsAdaptersTest : public ::testing::Test {
 protected:
  void Provide(std::vector<rex::system::GraphicsAdapter> adapters) {
    rex::system::SetAdapterProvider([adapters] { return adapters; });
  }
  void TearDown() override { rex::system::SetAdapterProvider({}); }
};

}  // namespace

TEST_F(GraphicsAdaptersTest, ListHoldsHardwareCardsWithTheirPositions) {
  // Index 2 is skipped here. The result keeps the provider's index, not the place in the list:
  // Card B is second in the result but still has index 3.
  Provide({{0, "Software", 0, 0, true}, {1, "Card A", 0x10DE, 0x2204, false}, {3, "Card B", 0x1002, 0x73BF, false}});
  const auto list = tbx::EnumerateGraphicsAdapters();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 1);
  EXPECT_EQ(list[0].name, "Card A");
  EXPECT_EQ(list[1].index, 3);
  EXPECT_EQ(list[1].name, "Card B");

  struct Case {
    int requested;
    bool found;
    int index;
    const char* name;
    unsigned vendor;
  };
  // Negative requests choose by kind: -1 and -5 give the first hardware card, -2 the software
  // adapter. Request 2 matches no index, so it yields -1 and an empty name.
  const Case cases[] = {
      {3, true, 3, "Card B", 0x1002},  {0, true, 0, "Software", 0},  {2, false, -1, "", 0},
      {-1, true, 1, "Card A", 0x10DE}, {-2, true, 0, "Software", 0}, {-5, true, 1, "Card A", 0x10DE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    const auto info = tbx::FindGraphicsAdapter(c.requested);
    EXPECT_EQ(info.found, c.found);
    EXPECT_EQ(info.index, c.index);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.vendor_id, c.vendor);
  }
}

TEST_F(GraphicsAdaptersTest, SoftwareOnlyAndNoAdapterAtAll) {
  Provide({{0, "llvmpipe", 0, 0, true}});
  EXPECT_TRUE(tbx::EnumerateGraphicsAdapters().empty());
  EXPECT_TRUE(tbx::FindGraphicsAdapter(-2).found);
  EXPECT_FALSE(tbx::FindGraphicsAdapter(-1).found);

  Provide({});
  EXPECT_TRUE(tbx::EnumerateGraphicsAdapters().empty());
  const auto none = tbx::FindGraphicsAdapter(-1);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.index, -1);
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.vendor_id, 0u);
  EXPECT_EQ(none.device_id, 0u);
}

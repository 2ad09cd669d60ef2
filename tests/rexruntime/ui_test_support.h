#pragma once
// Checks shared by the headless and the Xvfb UI tests.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rex/ui/windowed_app_context.h"

namespace rex::ui::test {

// n tasks posted from another thread while the loop runs: all on the UI thread, in order; the
// last one quits the loop, which then returns 0.
inline void ExpectPostedWorkRunsOnTheUiThreadInOrder(WindowedAppContext& ctx, int n) {
  std::vector<int> order;
  std::atomic<bool> all_on_ui{true};
  auto ui_thread = std::this_thread::get_id();
  std::thread poster([&] {
    for (int i = 0; i < n; ++i) {
      ctx.CallInUIThread([&, i] {
        if (std::this_thread::get_id() != ui_thread) all_on_ui = false;
        order.push_back(i);
        if (i == n - 1) ctx.QuitFromUIThread();
      });
    }
  });
  int rc = ctx.RunMainMessageLoop();
  poster.join();
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(order.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(all_on_ui);
}

}  // namespace rex::ui::test

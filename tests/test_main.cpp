// Entry point of every test binary. Settings live in process-wide flags, so each
// test starts from the defaults whatever the tests before it in this process
// set; CTest runs one test per process, a developer's run of a whole binary
// does not. Defined here, this main is the one linked; gtest_main stays on the
// link line only for its place in the library order.
#include <gtest/gtest.h>

#include "rex/cvar.h"

namespace {

class FlagDefaultsBetweenTests : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const std::string& name : rex::cvar::ListFlags()) rex::cvar::ResetToDefault(name);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FlagDefaultsBetweenTests);
  return RUN_ALL_TESTS();
}

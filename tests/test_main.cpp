// Entry point of every test binary. Settings live in process-wide flags and
// the program keeps other records for the whole process, so each test starts
// from the defaults and from fresh records whatever the tests before it in
// this process did; CTest runs one test per process, a developer's run of a
// whole binary (or scripts/test's shuffled one) does not. Defined here, this
// main is the one linked; gtest_main stays on the link line only for its place
// in the library order.
#include <gtest/gtest.h>

#include "rex/cvar.h"
#include "tests/fixtures/process_records.h"

namespace {

class FreshProcessBetweenTests : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    tbx::test::ResetProcessRecords();
    for (const std::string& name : rex::cvar::ListFlags()) rex::cvar::ResetToDefault(name);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessBetweenTests);
  return RUN_ALL_TESTS();
}

// What this binary resets between tests: the fake title's counters.
#include "fake_title.h"
#include "tests/fixtures/process_records.h"

namespace {
const tbx::test::ProcessRecordReset kFakeTitleCounters(fake_title::ResetCounters);
}  // namespace

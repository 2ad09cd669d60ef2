// Shared set-up of the race-hook tests: the fake title's runtime with its online
// bodies, online play on, fresh group results and guest state, and the lines
// logged since the test began.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_title.h"
#include "race/online_game_hook.h"
#include "race/online_guest_state.h"
#include "race/online_overrides.h"
#include "race_hooks_title.h"
#include "race_title.h"
#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/memory.h"
#include "rex/runtime.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/temp_folder.h"

namespace race_test {

// A page of the system heap made unreadable (kept allocated, so that no later
// allocation takes it), after a readable one.
inline uint32_t UncommittedPage(rex::memory::Memory& memory) {
  const uint32_t block = memory.SystemHeapAlloc(0x30000, 32, 1);
  rex::memory::BaseHeap* heap = memory.LookupHeap(block);
  const uint32_t page_size = heap->page_size();
  const uint32_t hole = (block + page_size) / page_size * page_size + page_size;
  EXPECT_TRUE(heap->Protect(hole, page_size, 0));
  EXPECT_FALSE(memory.IsReadable(hole, 1));
  EXPECT_TRUE(memory.IsReadable(hole - 1, 1));
  return hole;
}

class RaceHookFixture : public ::testing::Test {
 protected:
  // Sites to break before the runtime starts.
  virtual std::vector<std::string> BrokenSites() const { return {}; }

  void SetUp() override {
    log_ = std::make_unique<tbx::test::CapturedLog>();
    fake_title::RepairFingerprints();
    for (const std::string& site : BrokenSites()) fake_title::BreakFingerprint(site);
    fake_title::ResetRaceHookTitle();
    tbx::ForgetGroupResultsForTesting();
    tbx::ForgetLogThrottlesForTesting();
    tbx::SetLiveProfileForTesting(std::nullopt);
    tbx::ResetGuestStateForTesting();
    rex::cvar::SetFlagByName("tbx_online_enabled", "true");
    fake_title::WriteGameFolder(game_.path());
    runtime_ = fake_title::StartRuntime(game_.path());
    ASSERT_NE(runtime_, nullptr);
    base_ = runtime_->virtual_membase();
    first_line_ = log_->Count();
  }
  void TearDown() override {
    runtime_.reset();
    fake_title::RepairFingerprints();
    tbx::ForgetGroupResultsForTesting();
    tbx::SetLiveProfileForTesting(std::nullopt);
    tbx::ResetGuestStateForTesting();
    rex::cvar::ResetToDefault("tbx_online_enabled");
  }

  rex::memory::Memory& Memory() { return *runtime_->memory(); }
  uint32_t Alloc(uint32_t size) { return Memory().SystemHeapAlloc(size, 32, 1); }

  // Info texts logged since SetUp.
  std::vector<std::string> Lines() {
    std::vector<std::string> texts;
    const auto lines = log_->Lines();
    for (size_t i = first_line_; i < lines.size(); ++i) texts.push_back(lines[i].text);
    return texts;
  }
  size_t CountLines(const std::string& part) {
    const auto texts = Lines();
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(),
                                             [&](const std::string& t) { return t.find(part) != std::string::npos; }));
  }
  // The lines that contain `part`.
  std::vector<std::string> LinesWith(const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& t : Lines()) {
      if (t.find(part) != std::string::npos) found.push_back(t);
    }
    return found;
  }

  rex::PPCContext Call(uint32_t guest, const rex::PPCContext& ctx) { return fake_title::CallThroughTable(guest, ctx); }

  uint32_t EngineString(const std::string& text) { return fake_title::WriteEngineString(text); }

  tbx::test::TempFolder game_;
  std::unique_ptr<tbx::test::CapturedLog> log_;
  std::unique_ptr<rex::Runtime> runtime_;
  uint8_t* base_ = nullptr;
  size_t first_line_ = 0;
};

}  // namespace race_test

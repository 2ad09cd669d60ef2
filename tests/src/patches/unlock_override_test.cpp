// The unlock override on the fake title: the title's script-call routine runs
// the four lock functions; the override changes their outcome as the unlock
// settings and online play ask, and logs what it did once per kind of answer.
#include "patches/unlock_override.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_title.h"
#include "race/online_guest_state.h"
#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/memory.h"
#include "rex/runtime.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/temp_folder.h"
#include "unlock_title.h"

namespace tbx::test {
namespace {

using fake_title::ArgumentKind;
using fake_title::ScriptCaller;
using fake_title::ScriptFunction;
using fake_title::ScriptOutcome;

// Runs script functions of the fake title through ScriptCaller, with CallFunctionHook standing at
// the address of the title's call routine. A test sets flags, or writes the online plan under
// GuestState().lock, then checks three things: whether the title's function ran, what it returned
// and which lines were logged. The flags, the plan, the fingerprint words and the override's own
// memory outlive a single test, so the fixture puts back the last three before and after each one.
// The image check happens on the first call that needs the override, so a test has to break a
// fingerprint before that call.
class UnlockOverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same three resets as in TearDown, done before the runtime starts, so that a test does
    // not depend on how the one before it ended.
    fake_title::RepairFingerprints();
    unlock_override_testing::Reset();
    ClearPlan();
    fake_title::WriteGameFolder(game_.path());
    runtime_ = fake_title::StartRuntime(game_.path());
    ASSERT_NE(runtime_, nullptr);
    memory_ = runtime_->memory();
    // Without the hook at this address the calls would reach the title's own routine alone, and
    // the tests that expect the title's answer would pass for the wrong reason. A fatal failure in
    // SetUp keeps the test body from running.
    ASSERT_EQ(rex::runtime::ResolveIndirectFunction(fake_title::kCallFunction), &CallFunctionHook);
  }
  // Also runs when SetUp stopped at an ASSERT, so runtime_ may still be null; reset() does nothing
  // then.
  void TearDown() override {
    runtime_.reset();
    fake_title::RepairFingerprints();
    unlock_override_testing::Reset();
    ClearPlan();
  }
  // Replaces the whole plan under its lock, which drops the panels and remote seats an online test
  // has set.
  static void ClearPlan() {
    std::lock_guard lock(GuestState().lock);
    GuestState().plan = RacePlan{};
  }
  // ASSERT_TRUE returns from this helper only: if the flag cannot be set the failure is recorded,
  // but the calling test carries on with the old value.
  static void Set(const char* key, bool on) { ASSERT_TRUE(rex::cvar::SetFlagByName(key, on ? "true" : "false")); }
  // How many info (or warning) lines read exactly `text`.
  static int Lines(CapturedLog& log, const std::string& text, spdlog::level::level_enum level = spdlog::level::info) {
    std::vector<std::string> lines = log.Texts(level);
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }
  static int LinesStartingWith(CapturedLog& log, const std::string& prefix) {
    int n = 0;
    // rfind with position 0 can match only at the start of the line, and the comparison adds 0 or
    // 1. Unlike Lines, this does not filter by level.
    for (const CapturedLogLine& line : log.Lines()) n += line.text.rfind(prefix, 0) == 0;
    return n;
  }
  // Copies the start of a function's bytecode out of guest memory. Tests take one copy before a
  // skipped call and compare it with one taken after, to show that nothing stays changed in the
  // code.
  std::vector<uint8_t> CodeBytes(ScriptFunction f, uint32_t n = 6) {
    std::vector<uint8_t> bytes(n);
    memory_->ReadBytes(fake_title::FunctionCode(f), bytes.data(), n);
    return bytes;
  }

  // Declared ahead of runtime_, so it is destroyed after it: the runtime was started from this
  // folder.
  TempFolder game_;
  std::unique_ptr<rex::Runtime> runtime_;
  // Borrowed from runtime_, and not to be used once TearDown has reset that.
  rex::memory::Memory* memory_ = nullptr;
};

TEST_F(UnlockOverrideTest, TheExpectedWordsAreTheFakeTitlesWordsForBothSites) {
  // Sites are paired by name, then compared by address and words, so a change to one table alone
  // fails here. A site that only the fake title has goes unnoticed, because the loop walks the
  // override's table.
  for (const UnlockFingerprintSite& site : UnlockFingerprintSites()) {
    SCOPED_TRACE(std::string(site.name));
    auto it = std::find_if(fake_title::Fingerprints().begin(), fake_title::Fingerprints().end(),
                           [&](const fake_title::FingerprintSite& s) { return site.name == s.name; });
    // Has to stop the test: the iterator is dereferenced in the next lines.
    ASSERT_NE(it, fake_title::Fingerprints().end());
    EXPECT_EQ(site.address, it->address);
    EXPECT_EQ(site.words, it->words);
  }
  EXPECT_TRUE(ImageOk(runtime_->virtual_membase()));
}

TEST_F(UnlockOverrideTest, WithEverySettingOffOnlyTheTitleRunsAndTheImageIsNeverChecked) {
  fake_title::BreakFingerprint("NameToString");  // a check would say so
  CapturedLog log;
  ScriptCaller caller;
  ScriptOutcome outcome = caller.Call(ScriptFunction::kIsCharacterLocked, 3);
  EXPECT_TRUE(outcome.ran);
  EXPECT_EQ(outcome.result, 1u);
  EXPECT_TRUE(caller.Call(ScriptFunction::kLockItem, 19, ArgumentKind::kLocal, 0, false).ran);
  EXPECT_EQ(caller.Call(ScriptFunction::kIsTrackLocked, 19).result, 1u);
  // The broken site would have given a warning, so an empty log shows that no check was made.
  EXPECT_EQ(log.Count(), 0u);
  // One for each of the three calls above: all of them reached the title's own routine.
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kCallFunction), 3u);

  // The first call with a setting on checks the image, once.
  Set("tbx_unlock_secret_characters", true);
  // The setting is on, yet the answer stays 1, because the failed check leaves the title in
  // charge.
  EXPECT_EQ(caller.Call(ScriptFunction::kIsCharacterLocked, 3).result, 1u);
  EXPECT_EQ(caller.Call(ScriptFunction::kIsCharacterLocked, 3).result, 1u);
  EXPECT_EQ(Lines(log, "[CHAR-UNLOCK] fingerprint MISMATCH at NameToString", spdlog::level::warn), 1);
  // The warning is the only line, so the second call neither repeated it nor logged an answer for
  // id 3.
  EXPECT_EQ(log.Count(), 1u);
}

TEST_F(UnlockOverrideTest, ABrokenSiteLeavesEveryAnswerToTheTitle) {
  for (const char* site : {"CallFunction", "NameToString"}) {
    SCOPED_TRACE(site);
    // The outcome of the check is kept after the first call. Without this reset the second round
    // would go by the first round's failure and never name its own site.
    unlock_override_testing::Reset();
    // Mends the site broken in the round before, so that exactly one is wrong and the warning can
    // name it.
    fake_title::RepairFingerprints();
    ASSERT_TRUE(fake_title::BreakFingerprint(site));
    Set("tbx_unlock_secret_characters", true);
    Set("tbx_unlock_race_tracks", true);
    // Made anew in each round, so the counts below start from zero.
    CapturedLog log;
    ScriptCaller caller;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(caller.Call(ScriptFunction::kIsCharacterLocked, 3).result, 1u);
      EXPECT_EQ(caller.Call(ScriptFunction::kIsTrackLocked, 19).result, 1u);
      EXPECT_TRUE(caller.Call(ScriptFunction::kLockItem, 19, ArgumentKind::kLocal, 0, false).ran);
    }
    // Nine calls with two settings on give a single line, the warning.
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_EQ(Lines(log, std::string("[CHAR-UNLOCK] fingerprint MISMATCH at ") + site, spdlog::level::warn), 1);
  }
}

TEST_F(UnlockOverrideTest, SecretCharactersReadUnlockedWhileTheSettingIsOn) {
  Set("tbx_unlock_secret_characters", true);
  CapturedLog log;
  ScriptCaller caller;
  struct Case {
    uint32_t argument;
    ArgumentKind kind;
    uint32_t result;
    const char* line;  // null: nothing new
  };
  // The order of the rows matters. The second repeats the first to show that a known answer is not
  // logged again, and the last expects nothing new because the row before it has already logged
  // id=-1.
  const Case cases[] = {
      {3, ArgumentKind::kLocal, 0, "id=3 name=Dona Mirela original=locked override=available panel=local"},
      {3, ArgumentKind::kLocal, 0, nullptr},
      {5, ArgumentKind::kInstance, 0, "id=5 name=Lulita original=locked override=available panel=local"},
      {0, ArgumentKind::kLocal, 0, "id=0 name=Tumbos original=available override=available panel=local"},
      {11, ArgumentKind::kLocal, 0, "id=11 name=Ramira original=locked override=available panel=local"},
      {12, ArgumentKind::kLocal, 1, "id=12 name=unknown original=locked override=locked panel=local"},
      {0xFFFFFFFF, ArgumentKind::kLocal, 1, "id=-1 name=unknown original=locked override=locked panel=local"},
      {8, ArgumentKind::kIntConstant, 1, nullptr},  // a constant: not read, id=-1 as above
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // Taken before the call, so that a row without a line can show that the log did not grow.
    const size_t before = log.Count();
    ScriptOutcome outcome = caller.Call(ScriptFunction::kIsCharacterLocked, c.argument, c.kind);
    EXPECT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.result, c.result);
    // The title's routine still moves the frame past the argument itself.
    EXPECT_EQ(caller.code_after_call(), caller.code() + (c.kind == ArgumentKind::kIntConstant ? 5u : 9u));
    // Lines counts over the whole log, so 1 also means that no earlier row produced this line.
    if (c.line) {
      EXPECT_EQ(Lines(log, std::string("[CHAR-UNLOCK] ") + c.line), 1);
    }
    if (!c.line && before > 0) {
      EXPECT_EQ(log.Count(), before);
    }
  }
  const std::string found =
      fmt::format("[UNLOCK-HOOK] found KartScreen_PlayerSelectManager.isCharacterLocked at 0x{:08X}",
                  fake_title::FunctionObject(ScriptFunction::kIsCharacterLocked));
  EXPECT_EQ(Lines(log, found), 1);
  // The parts add up, 7 + 5 = 12, so the ids run from 0 to 11. That is why the row with 11 reads
  // unlocked while 12, the first id outside, keeps the title's lock.
  EXPECT_EQ(Lines(log, "[CHAR-UNLOCK] roster total=12 playable=12 default=7 secret=5"), 1);
  EXPECT_EQ(Lines(log, "[CHAR-UNLOCK] enabled=yes source=call_function_hook"), 1);

  // No result wanted: the title's answer is not looked at.
  EXPECT_TRUE(caller.Call(ScriptFunction::kIsCharacterLocked, 10, ArgumentKind::kLocal, 0, false).ran);
  // No row above used id 10, so a line for it could only come from this call. The id is inside the
  // roster and would have been logged had the answer been looked at.
  EXPECT_EQ(LinesStartingWith(log, "[CHAR-UNLOCK] id=10"), 0);

  // Switched off during play (the track setting keeps the override going): said
  // once, and the title's answer stands.
  Set("tbx_unlock_race_tracks", true);
  Set("tbx_unlock_secret_characters", false);
  EXPECT_EQ(caller.Call(ScriptFunction::kIsCharacterLocked, 3).result, 1u);
  EXPECT_EQ(caller.Call(ScriptFunction::kIsCharacterLocked, 3).result, 1u);
  EXPECT_EQ(Lines(log, "[CHAR-UNLOCK] enabled=no source=call_function_hook"), 1);
  // Id 3 is logged a second time because its outcome changed from available to locked; the two
  // calls above still give only one line.
  EXPECT_EQ(Lines(log, "[CHAR-UNLOCK] id=3 name=Dona Mirela original=locked override=locked panel=local"), 1);
  // The function was found once, and changing the settings does not make the override announce it
  // again.
  EXPECT_EQ(LinesStartingWith(log, "[UNLOCK-HOOK]"), 1);
}

TEST_F(UnlockOverrideTest, OnlineAnotherPlayersPanelReadsUnlockedAndTheOwnStaysLocked) {
  // No unlock setting is turned on here: online play alone is enough to bring the override in.
  Set("tbx_online_enabled", true);
  CapturedLog log;
  ScriptCaller caller;
  const uint32_t seat2_panel = fake_title::NewPanelObject();
  {
    std::lock_guard lock(GuestState().lock);
    // Both arrays are indexed by seat. Seat 0 holds the caller's own panel and seat 2 the other
    // one, which the 1 at index 2 of remote_seats marks as remote. The block ends, and frees the
    // lock, before the calls that depend on this plan.
    GuestState().plan.panels = {caller.own_panel(), 0, seat2_panel, 0};
    GuestState().plan.remote_seats = {0, 0, 1, 0};
  }
  EXPECT_EQ(caller.Call(ScriptFunction::kIsCharacterLocked, 3, ArgumentKind::kLocal, seat2_panel).result, 0u);
  // No panel is passed, so the call comes from the caller's own one, which is logged as local and
  // keeps its lock.
  EXPECT_EQ(caller.Call(ScriptFunction::kIsCharacterLocked, 3).result, 1u);
  // The line reports the unlock setting, not the outcome: it says no although the first call above
  // was answered with 0.
  EXPECT_EQ(Lines(log, "[CHAR-UNLOCK] enabled=no source=call_function_hook"), 1);
  EXPECT_EQ(Lines(log, "[CHAR-UNLOCK] id=3 name=Dona Mirela original=locked override=available panel=remote"), 1);
  EXPECT_EQ(Lines(log, "[CHAR-UNLOCK] id=3 name=Dona Mirela original=locked override=locked panel=local"), 1);
}

TEST_F(UnlockOverrideTest, OnlineThePreviewSkipsItsLockPaintOnlyWithARemoteSeat) {
  Set("tbx_online_enabled", true);
  CapturedLog log;
  ScriptCaller caller;
  const std::vector<uint8_t> code = CodeBytes(ScriptFunction::kSetLockVisible);
  // Online play is on but the plan is still empty, so the paint goes ahead.
  EXPECT_TRUE(caller.Call(ScriptFunction::kSetLockVisible, 1, ArgumentKind::kLocal, 0, false).ran);
  {
    std::lock_guard lock(GuestState().lock);
    GuestState().plan.remote_seats = {0, 1, 0, 0};
  }
  // The second pass shows that a skip works again after the bytecode was put back, and that it is
  // logged only once.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(caller.Call(ScriptFunction::kSetLockVisible, 1, ArgumentKind::kLocal, 0, false).ran);
    EXPECT_EQ(CodeBytes(ScriptFunction::kSetLockVisible), code);
  }
  EXPECT_EQ(Lines(log, "[CHAR-UNLOCK] preview_paint=skipped reason=session"), 1);
  // Online play off: the preview paints as the title has it.
  Set("tbx_online_enabled", false);
  // Keeps the override active through another setting. The plan still has its remote seat, so the
  // paint runs because online play is off and not because the override is idle.
  Set("tbx_unlock_secret_characters", true);
  EXPECT_TRUE(caller.Call(ScriptFunction::kSetLockVisible, 1, ArgumentKind::kLocal, 0, false).ran);
}

TEST_F(UnlockOverrideTest, RaceTracksReadUnlockedAndTheListSkipsItsLockStep) {
  Set("tbx_unlock_race_tracks", true);
  CapturedLog log;
  ScriptCaller caller;
  const std::vector<uint8_t> code = CodeBytes(ScriptFunction::kLockItem);
  // With 20 tracks the last id is 19. Id 20 lies outside the roster and keeps the title's answer,
  // and id 2 was open in the title already.
  EXPECT_EQ(caller.Call(ScriptFunction::kIsTrackLocked, 19).result, 0u);
  EXPECT_EQ(caller.Call(ScriptFunction::kIsTrackLocked, 20).result, 1u);
  EXPECT_EQ(caller.Call(ScriptFunction::kIsTrackLocked, 2).result, 0u);
  // This function is called for its effect and not for a result, so the override keeps it from
  // running instead of changing an answer.
  EXPECT_FALSE(caller.Call(ScriptFunction::kLockItem, 19, ArgumentKind::kLocal, 0, false).ran);
  EXPECT_EQ(CodeBytes(ScriptFunction::kLockItem), code);
  EXPECT_TRUE(caller.Call(ScriptFunction::kLockItem, 20, ArgumentKind::kLocal, 0, false).ran);
  // A constant argument is not read. The call counts as id=-1, which matches no track, and the
  // title's step runs.
  EXPECT_TRUE(caller.Call(ScriptFunction::kLockItem, 7, ArgumentKind::kIntConstant, 0, false).ran);
  // Ids 19 and 20 appear twice because the context is part of what makes an answer new:
  // kIsTrackLocked logs free_race and kLockItem logs free_race_list.
  const char* expected[] = {
      "roster total=20 playable=20 default=10 locked=10",
      "enabled=yes source=availability_hook",
      "id=19 name=Milky Way original=locked override=available context=free_race",
      "id=20 name=unknown original=locked override=locked context=free_race",
      "id=2 name=Pueblito original=available override=available context=free_race",
      "id=19 name=Milky Way original=locked override=available context=free_race_list",
      "id=20 name=unknown original=locked override=locked context=free_race_list",
      "id=-1 name=unknown original=locked override=locked context=free_race_list",
  };
  for (const char* line : expected) EXPECT_EQ(Lines(log, std::string("[TRACK-UNLOCK] ") + line), 1) << line;

  Set("tbx_unlock_race_tracks", false);
  // Keeps the override going, so the two answers below show that the track setting alone decides
  // about tracks.
  Set("tbx_unlock_secret_characters", true);
  EXPECT_EQ(caller.Call(ScriptFunction::kIsTrackLocked, 19).result, 1u);
  EXPECT_TRUE(caller.Call(ScriptFunction::kLockItem, 19, ArgumentKind::kLocal, 0, false).ran);
}

TEST_F(UnlockOverrideTest, FunctionsOfOtherClassesOrUnreadableNamesAreNeverMatched) {
  Set("tbx_unlock_secret_characters", true);
  CapturedLog log;
  ScriptCaller caller;
  for (ScriptFunction f : {ScriptFunction::kDecoyIsCharacterLocked, ScriptFunction::kWideNamedLockCheck,
                           ScriptFunction::kLongClassLockCheck, ScriptFunction::kOther}) {
    // Each function is called twice, so that the path taken after a rejection is covered too. The
    // lock checks keep the title's 1, and kOther gives its own 0xFFFFFFFF.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(caller.Call(f, 3).result, f == ScriptFunction::kOther ? 0xFFFFFFFFu : 1u);
  }
  EXPECT_EQ(LinesStartingWith(log, "[UNLOCK-HOOK]"), 0);
  EXPECT_EQ(LinesStartingWith(log, "[CHAR-UNLOCK]"), 0);

  EXPECT_EQ(ReadObjectName(fake_title::FunctionObject(ScriptFunction::kIsCharacterLocked)), "isCharacterLocked");
  EXPECT_EQ(ReadObjectName(fake_title::FunctionObject(ScriptFunction::kWideNamedLockCheck)), "");
  const uint32_t long_class =
      memory_->Read<uint32_t>(fake_title::FunctionObject(ScriptFunction::kLongClassLockCheck) + 40).value();
  EXPECT_EQ(ReadObjectName(long_class), "");
  // An address that holds no object must be survived, not just answered.
  EXPECT_EQ(ReadObjectName(0x1000), "");
  const uint32_t stray = fake_title::NewPanelObject();
  memory_->Write<uint32_t>(stray + 44, 0x10000000);  // an index far past the name array
  // The index has to be checked against the size of the name array before it is used.
  EXPECT_EQ(ReadObjectName(stray), "");
  // A lock function gets a number of its own; 0 means no match, as for the decoy, whose function
  // name alone is not enough.
  EXPECT_EQ(Classify(fake_title::FunctionObject(ScriptFunction::kLockItem)), 4);
  EXPECT_EQ(Classify(fake_title::FunctionObject(ScriptFunction::kDecoyIsCharacterLocked)), 0);
}

TEST_F(UnlockOverrideTest, ARejectedFunctionIsNotLookedAtAgainByThatThreadOnly) {
  Set("tbx_unlock_secret_characters", true);
  CapturedLog log;
  ScriptCaller caller;
  const uint32_t decoy = fake_title::FunctionObject(ScriptFunction::kDecoyIsCharacterLocked);
  // The first call makes this thread reject the decoy and remember it.
  EXPECT_EQ(caller.Call(decoy, 3).result, 1u);
  // Its class now carries the select screen's name: a fresh look would match it.
  const uint32_t select_class =
      memory_->Read<uint32_t>(fake_title::FunctionObject(ScriptFunction::kIsCharacterLocked) + 40).value();
  const uint32_t decoy_class = memory_->Read<uint32_t>(decoy + 40).value();
  // The word at offset 40 of a function leads to its class, and the one at offset 44 of an object
  // is the index of its name. Copying that index renames the decoy's class.
  memory_->Write<uint32_t>(decoy_class + 44, memory_->Read<uint32_t>(select_class + 44).value());
  // Still the title's 1: this thread goes by its earlier rejection and does not read the new name.
  EXPECT_EQ(caller.Call(decoy, 3).result, 1u);
  EXPECT_EQ(LinesStartingWith(log, "[UNLOCK-HOOK]"), 0);
  uint32_t other_thread_result = 0;
  // A new thread has no rejection stored, so it reads the names afresh, matches the function and
  // answers 0. The join comes before the result is read, so the plain variable is enough.
  std::thread([&] {
    ScriptCaller own;
    other_thread_result = own.Call(decoy, 3).result;
  }).join();
  EXPECT_EQ(other_thread_result, 0u);
  EXPECT_EQ(LinesStartingWith(log, "[UNLOCK-HOOK] found KartScreen_PlayerSelectManager.isCharacterLocked"), 1);
}

TEST_F(UnlockOverrideTest, TwoThreadsInTheListsLockStepLeaveItsBytecodeIntact) {
  Set("tbx_unlock_race_tracks", true);
  const std::vector<uint8_t> code = CodeBytes(ScriptFunction::kLockItem);
  // Calls with track 19 begun and finished by both threads together. Equal counts mean that none
  // is under way.
  std::atomic<uint64_t> started19{0}, ended19{0};
  std::atomic<int> checked{0}, skipped_alone{0};
  // Both threads use the same bytecode. Track 19 must be skipped each time, while 20 must run
  // unless a skip of 19 overlaps it, since that skip may touch the code both calls read.
  auto run = [&] {
    ScriptCaller caller;
    for (int i = 0; i < 10000; ++i) {
      started19.fetch_add(1);
      const bool ran19 = caller.Call(ScriptFunction::kLockItem, 19, ArgumentKind::kLocal, 0, false).ran;
      ended19.fetch_add(1);
      // The large step keeps the two kinds of failure apart in the final number: millions for a 19
      // that ran, single units for a 20 that was skipped.
      if (ran19) skipped_alone.fetch_add(1000000);  // 19 must never run
      const uint64_t s0 = started19.load(), e0 = ended19.load();
      const bool ran20 = caller.Call(ScriptFunction::kLockItem, 20, ArgumentKind::kLocal, 0, false).ran;
      // Judges the call with 20 only if no 19 was under way at any time during it. With 5 begun
      // and 5 ended before the call, a 19 starting meanwhile raises the first count to 6 and the
      // call is left out.
      if (s0 == e0 && started19.load() == s0) {
        checked.fetch_add(1);
        if (!ran20) skipped_alone.fetch_add(1);
      }
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(skipped_alone.load(), 0);
  // Guards against an empty success: if each call with 20 had overlapped a 19, the check above
  // would have tested nothing.
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(CodeBytes(ScriptFunction::kLockItem), code);
  ScriptCaller caller;
  EXPECT_TRUE(caller.Call(ScriptFunction::kLockItem, 20, ArgumentKind::kLocal, 0, false).ran);
}

TEST_F(UnlockOverrideTest, BytecodeThatCannotBeWrittenRunsUnpatched) {
  Set("tbx_unlock_race_tracks", true);
  ScriptCaller caller;
  const uint32_t code = fake_title::FunctionCode(ScriptFunction::kLockItem);
  rex::memory::BaseHeap* heap = memory_->LookupHeap(code);
  ASSERT_NE(heap, nullptr);
  // Rounds down to the start of the page, which works because page sizes are powers of two. With a
  // page of 0x1000, for example, 0x12345 becomes 0x12000.
  const uint32_t page = code & ~(heap->page_size() - 1);
  ASSERT_TRUE(heap->Protect(page, heap->page_size(), rex::memory::kMemoryProtectRead));
  // The skip needs to write to the bytecode. When it cannot, the title's step runs unchanged, even
  // though track 19 should be skipped.
  EXPECT_TRUE(caller.Call(ScriptFunction::kLockItem, 19, ArgumentKind::kLocal, 0, false).ran);
  ASSERT_TRUE(heap->Protect(page, heap->page_size(), rex::memory::kMemoryProtectReadWrite));
  // Once the page is writable the skip works again, so the failed attempt was not remembered.
  EXPECT_FALSE(caller.Call(ScriptFunction::kLockItem, 19, ArgumentKind::kLocal, 0, false).ran);
}

}  // namespace
}  // namespace tbx::test

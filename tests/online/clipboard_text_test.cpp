/*
 * Runs clipboard reads and writes against a scripted table of functions and compares status, text
 * and log lines. The table's functions keep their state in a FakeClipboard reached through the
 * global pointer fake, which the fixture sets before a test body runs and clears afterwards. A
 * test scripts contents or failure flags on clip, calls ReadClipboardText or WriteClipboardText
 * with kFake, then looks at the counters and collected lines. The last two tests leave the fake
 * out: one calls the UTF conversions directly, the other uses the SDL backend and needs a display
 * for its round trip.
 */
#include "online/clipboard_text.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace tbx {
namespace {

// A scripted clipboard behind the function table.
struct FakeClipboard {
  int open_failures = 0;  // the next n opens fail
  bool fail_empty = false, fail_alloc = false, fail_lock = false, fail_set = false, fail_handle = false;
  bool has_unicode = false, has_ansi = false;
  std::u16string unicode;  // what the clipboard holds
  int opens = 0, closes = 0, frees = 0, allocs = 0;
  std::vector<uint32_t> sleeps;
  // Blocks from FAlloc and FGetData that FFree has not released. TearDown deletes what is left,
  // including blocks that a successful write handed over.
  std::vector<std::vector<char16_t>*> live;
};
FakeClipboard* fake = nullptr;

bool FOpen(void*) {
  ++fake->opens;
  if (fake->open_failures > 0) {
    --fake->open_failures;
    return false;
  }
  return true;
}
bool FClose() { return ++fake->closes, true; }
// A refused empty returns before touching anything, so the old contents survive it. A successful
// one leaves has_ansi as it was.
bool FEmpty() {
  if (fake->fail_empty) return false;
  fake->has_unicode = false;
  fake->unicode.clear();
  return true;
}
bool FAvailable(unsigned f) { return f == kClipboardFormatUnicodeText ? fake->has_unicode : fake->has_ansi; }
// Hands out a fresh copy with a zero unit added, so later changes to the stored string do not
// reach a block already given out.
void* FGetData(unsigned) {
  if (fake->fail_handle) return nullptr;
  auto* block = new std::vector<char16_t>(fake->unicode.begin(), fake->unicode.end());
  block->push_back(0);
  fake->live.push_back(block);
  return block;
}
void* FAlloc(unsigned flags, size_t bytes) {
  EXPECT_EQ(flags, kClipboardMoveable);
  if (fake->fail_alloc) return nullptr;
  ++fake->allocs;
  // The request is in bytes and the block in UTF-16 units, hence the division by two. Filling with
  // 0xFFFF instead of zero means the writer must store its own terminator; FSetData reads up to
  // the first zero unit.
  auto* block = new std::vector<char16_t>(bytes / 2, u'\xFFFF');
  fake->live.push_back(block);
  return block;
}
// The handle is the vector object and the locked pointer is its data, so the two differ as they do
// for moveable memory. Writing through the unlocked handle would overwrite the vector itself.
void* FLock(void* m) { return fake->fail_lock ? nullptr : static_cast<std::vector<char16_t>*>(m)->data(); }
bool FUnlock(void*) { return true; }
void* FFree(void* m) {
  ++fake->frees;
  // Taken out of live before the delete, otherwise TearDown would delete the block a second time.
  std::erase(fake->live, static_cast<std::vector<char16_t>*>(m));
  delete static_cast<std::vector<char16_t>*>(m);
  return nullptr;
}
// On success the block stays in live, as it now belongs to the clipboard. Null means it was not
// taken and the caller still has to free it.
void* FSetData(unsigned f, void* m) {
  if (fake->fail_set || f != kClipboardFormatUnicodeText) return nullptr;
  fake->unicode = std::u16string(static_cast<std::vector<char16_t>*>(m)->data());
  fake->has_unicode = true;
  return m;
}
uint32_t FError() { return 5; }
// Records the wait instead of sleeping, so the retry test can check the delays without spending
// them.
void FSleep(uint32_t ms) { fake->sleeps.push_back(ms); }

// Filled by position, so the order must follow the members of ClipboardBackend. FClose and FEmpty
// have the same signature, and swapping them would still compile.
const ClipboardBackend kFake = {FOpen,  FClose, FEmpty,  FAvailable, FGetData, FSetData,
                                FAlloc, FLock,  FUnlock, FFree,      FError,   FSleep};

class ClipboardTextTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &clip; }
  void TearDown() override {
    for (auto* b : clip.live) delete b;
    fake = nullptr;
  }
  // The returned function captures the fixture, so it must not be used after the test has ended.
  ClipboardLog Sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  FakeClipboard clip;
  std::vector<std::string> lines;
};

TEST_F(ClipboardTextTest, ReadsUnicodeTextAsUtf8AndLogsEachStep) {
  clip.has_unicode = true;
  clip.unicode = u"ABCD-2345 \u00e9\U0001F600";
  // The owner is just a non-null value that FOpen ignores; it turns the logged owner from none
  // into window.
  ClipboardText r = ReadClipboardText(kFake, reinterpret_cast<void*>(1), Sink());
  EXPECT_EQ(r.status, ClipboardStatus::kRead);
  EXPECT_EQ(r.text, "ABCD-2345 \xc3\xa9\xf0\x9f\x98\x80");
  // The ten ASCII characters, one unit for the accented letter and a surrogate pair for the emoji
  // give 13 units. In UTF-8 these take 10 + 1 * 2 + 4 = 16 bytes.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "online clipboard read begin backend=sdl2", "online clipboard open ok attempt=1 owner=window",
                       "online clipboard format CF_UNICODETEXT available=1", "online clipboard handle ok",
                       "online clipboard lock ok", "online clipboard read chars=13", "online clipboard utf8 len=16",
                       "online clipboard close ok"}));
}

TEST_F(ClipboardTextTest, ReadOutcomes) {
  // Only 8-bit text: both format lines, no text.
  clip.has_ansi = true;
  EXPECT_EQ(ReadClipboardText(kFake, nullptr, Sink()).status, ClipboardStatus::kNoText);
  EXPECT_EQ(lines[1], "online clipboard open ok attempt=1 owner=none");
  EXPECT_EQ(lines[3], "online clipboard format CF_TEXT available=1");
  EXPECT_EQ(clip.closes, 1);

  lines.clear();
  clip.has_unicode = true;  // empty Unicode text
  ClipboardText r = ReadClipboardText(kFake, nullptr, Sink());
  EXPECT_EQ(r.status, ClipboardStatus::kNoText);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(lines[lines.size() - 3], "online clipboard read chars=0");
  EXPECT_EQ(lines[lines.size() - 2], "online clipboard utf8 len=0");

  // The text is ASCII, so one unit becomes one byte and the byte size shows directly where the
  // 65536-unit cut fell.
  clip.unicode = std::u16string(70000, u'x');
  r = ReadClipboardText(kFake, nullptr, Sink());
  EXPECT_EQ(r.text.size(), 65536u) << "cut at 65536 units";

  struct Failure {
    const char* step;
    // Points at the flag to raise for the row. It is null for the utf8 row, where the content
    // itself fails: a high surrogate followed by an ordinary letter.
    bool FakeClipboard::*flag;
    std::u16string content;
    const char* line;
  } failures[] = {
      {"handle", &FakeClipboard::fail_handle, u"x", "online clipboard handle failed error=5"},
      {"lock", &FakeClipboard::fail_lock, u"x", "online clipboard lock failed error=5"},
      {"utf8", nullptr, std::u16string(1, char16_t(0xD800)) + u"x", "online clipboard utf8 conversion failed"},
  };
  for (const auto& f : failures) {
    FakeClipboard fresh;
    fresh.has_unicode = true;
    fresh.unicode = f.content;
    if (f.flag) fresh.*f.flag = true;
    // fake points at clip, so the scripted state has to be moved into clip. After the swap fresh
    // holds the previous state with its blocks, which the end of the loop deletes; the last row's
    // blocks are left to TearDown.
    std::swap(clip, fresh);
    lines.clear();
    r = ReadClipboardText(kFake, nullptr, Sink());
    EXPECT_EQ(r.status, ClipboardStatus::kFailed) << f.step;
    EXPECT_EQ(r.text, f.step);
    EXPECT_EQ(lines[lines.size() - 2], f.line);
    EXPECT_EQ(lines.back(), "online clipboard close ok") << "closed on every path";
    for (auto* b : fresh.live) delete b;
  }
}

TEST_F(ClipboardTextTest, BusyClipboardIsTriedThreeTimesAndNeverClosed) {
  clip.open_failures = 3;
  ClipboardText r = ReadClipboardText(kFake, nullptr, Sink());
  EXPECT_EQ(r.status, ClipboardStatus::kFailed);
  EXPECT_EQ(r.text, "open");
  // Three attempts have two waits between them; there is no wait after the last failure.
  EXPECT_EQ(clip.sleeps, (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(lines.back(), "online clipboard open failed attempt=3 error=5");
  EXPECT_EQ(clip.closes, 0);
  clip.open_failures = 3;
  EXPECT_FALSE(WriteClipboardText(kFake, nullptr, "ABCD-2345", Sink()));
  EXPECT_EQ(clip.closes, 0);
  // Two failures use up two attempts and the third opens, so the write goes through.
  clip.open_failures = 2;
  EXPECT_TRUE(WriteClipboardText(kFake, nullptr, "ABCD-2345", Sink()));
}

TEST_F(ClipboardTextTest, WritesTextAndFreesWhatItDoesNotHandOver) {
  ASSERT_TRUE(WriteClipboardText(kFake, nullptr, "ABCD-2345", Sink()));
  EXPECT_EQ(clip.unicode, u"ABCD-2345");
  EXPECT_EQ(lines.front(), "online clipboard copy begin code=ABCD-2345 backend=sdl2");
  EXPECT_EQ(lines[lines.size() - 2], "online clipboard set ok format=CF_UNICODETEXT");

  lines.clear();
  ASSERT_TRUE(WriteClipboardText(kFake, nullptr, "", Sink()));
  EXPECT_TRUE(clip.has_unicode);
  EXPECT_EQ(clip.unicode, u"");
  // Empty text still needs its terminator: one zero unit, two bytes.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "online clipboard alloc bytes=2"), lines.end());

  clip.unicode = u"kept";
  int opens = clip.opens;
  // The conversion comes before the open, so input that is not UTF-8 leaves the clipboard's
  // contents alone.
  EXPECT_FALSE(WriteClipboardText(kFake, nullptr, "bad \xff text", Sink()));
  EXPECT_EQ(lines.back(), "online clipboard utf16 conversion failed");
  EXPECT_EQ(clip.opens, opens) << "the clipboard is not opened";
  EXPECT_EQ(clip.unicode, u"kept");

  // Both a failed set and a failed lock come after the allocation, so the writer must free the
  // block itself. frees was read before the first, so the two failures raise it by one and then
  // two.
  clip.fail_set = true;
  int frees = clip.frees;
  EXPECT_FALSE(WriteClipboardText(kFake, nullptr, "x", Sink()));
  EXPECT_EQ(clip.frees, frees + 1);
  clip.fail_set = false;
  clip.fail_lock = true;
  EXPECT_FALSE(WriteClipboardText(kFake, nullptr, "x", Sink()));
  EXPECT_EQ(clip.frees, frees + 2);
  clip.fail_lock = false;
  // Here the clipboard is already open when the step fails, so it must still be closed once.
  clip.fail_empty = true;
  int closes = clip.closes;
  EXPECT_FALSE(WriteClipboardText(kFake, nullptr, "x", Sink()));
  EXPECT_EQ(clip.closes, closes + 1);
}

TEST(ClipboardUtfTest, StrictConversions) {
  std::u16string w;
  std::string s;
  // In order: a byte that UTF-8 does not use, a lead byte alone, an overlong slash, an encoded
  // surrogate, a value above U+10FFFF, and a sequence cut short after a good letter.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"}) {
    EXPECT_FALSE(Utf8ToUtf16(bad, &w)) << bad;
  }
  ASSERT_TRUE(Utf8ToUtf16("a\xe2\x82\xac\xf0\x9f\x98\x80", &w));
  EXPECT_EQ(w, u"a\u20ac\U0001F600");
  ASSERT_TRUE(Utf16ToUtf8(w, &s));
  EXPECT_EQ(s, "a\xe2\x82\xac\xf0\x9f\x98\x80");
  // A low surrogate alone and a high one without its partner are both refused rather than
  // replaced.
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00)), &s));
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"a", &s));
}

TEST(ClipboardTextGuiTest, SdlClipboardRoundTrip) {
  std::vector<std::string> lines;
  auto sink = [&](const std::string& l) { lines.push_back(l); };
  // Holds just while video is not initialised, so it has to run before SDL_InitSubSystem below.
  // The failing step comes back in text, as with the fake.
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
    EXPECT_EQ(ReadClipboardText(Sdl2ClipboardBackend, nullptr, sink).text, "open") << "no video, no clipboard";
  }
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test runs under Xvfb)";
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  EXPECT_TRUE(WriteClipboardText(Sdl2ClipboardBackend, nullptr, "WXYZ-6789 \xc3\xa9", sink));
  ClipboardText r = ReadClipboardText(Sdl2ClipboardBackend, nullptr, sink);
  EXPECT_EQ(r.status, ClipboardStatus::kRead);
  EXPECT_EQ(r.text, "WXYZ-6789 \xc3\xa9");
  EXPECT_TRUE(WriteClipboardText(Sdl2ClipboardBackend, nullptr, "", sink));
  EXPECT_EQ(ReadClipboardText(Sdl2ClipboardBackend, nullptr, sink).status, ClipboardStatus::kNoText);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
}  // namespace tbx

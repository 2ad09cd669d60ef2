// The package open and memory-file overrides on the fake title's runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_title.h"
#include "main_menu_title.h"
#include "patches/main_menu_hooks.h"
#include "qvx/sha256.h"
#include "rex/kernel.h"
#include "rex/memory.h"
#include "rex/runtime.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/gfx_movie.h"
#include "tests/fixtures/temp_folder.h"

namespace {

// Sink storage: the hooks are given a plain function, which can't reach fixture members, so the
// paths go into a function-local static. It is shared by the tests of the process, which is why
// SetUp empties it.
std::vector<std::string>& Screens() {
  static std::vector<std::string> screens;
  return screens;
}

// Copies the view into a string of its own, so a recorded path stays valid after the caller's
// buffer is gone.
void RecordScreen(std::string_view path) { Screens().emplace_back(path); }

// Each test gets a new game folder, runtime and title movie. The hook state is global to the
// process, so it is reset before and after each test; otherwise the once-only log lines and line
// limits of one test would carry over into the next.
class MainMenuHooksTest : public ::testing::Test {
 protected:
  // The reset comes first and the sink and the fingerprint are set after it. The fingerprint can
  // only be made once the runtime is up and the title's movie bytes are at hand.
  void SetUp() override {
    tbx::ResetMainMenuHooksForTesting();
    Screens().clear();
    tbx::SetScreenOpenedSink(&RecordScreen);
    fake_title::WriteGameFolder(game_.path());
    runtime_ = fake_title::StartRuntime(game_.path());
    // Ends SetUp here on a failed start, before the pointer is used to fetch the memory.
    ASSERT_NE(runtime_, nullptr);
    memory_ = runtime_->memory();
    movie_ = fake_title::TitleMovieBytes();
    title_ = fake_title::TitleMovieBuffer();
    ASSERT_NE(title_.address, 0u);
    // Size and SHA-256 are taken from the title's own movie, so by default it counts as the known
    // one. Tests that need an unknown or different movie set another fingerprint.
    tbx::SetMainMenuFingerprint({movie_.size(), qvx::Sha256Hex(movie_.data(), movie_.size())});
  }
  void TearDown() override { tbx::ResetMainMenuHooksForTesting(); }

  // Returns the info lines that begin with the prefix. rfind with position 0 can match only at the
  // start, so a prefix that occurs later in a line doesn't count.
  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& text : log_.Texts(spdlog::level::info)) {
      if (text.rfind(prefix, 0) == 0) found.push_back(text);
    }
    return found;
  }
  // A failed read is reported as a test failure, but the zero-filled vector is still returned and
  // the test goes on.
  std::vector<uint8_t> GuestBytes(uint32_t address, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    EXPECT_TRUE(memory_->ReadBytes(address, bytes.data(), size));
    return bytes;
  }
  // An address that can't be read gives 0, so a test sees a mismatch instead of having to unwrap
  // an empty value.
  uint32_t Word(uint32_t address) { return memory_->Read<uint32_t>(address).value_or(0); }
  // A block of guest memory the test lays out itself.
  uint32_t Block(uint32_t size) { return memory_->SystemHeapAlloc(size, 32, 1); }
  // The two values come from different movies: the size is that of the patched copy, the
  // fingerprint is the digest of the bytes before patching.
  std::string AppliedLine(size_t size) {
    return "[MAIN-MENU] scaleform patch applied size=" + std::to_string(size) +
           " fingerprint=" + qvx::Sha256Hex(movie_.data(), movie_.size());
  }
  // An unreadable tag list counts as 0 tags, so a damaged copy fails a comparison with the
  // original's count plus one.
  size_t TopLevelTags(const std::vector<uint8_t>& movie) {
    auto tags = tbx::test::ReadTags(movie, tbx::test::TopLevelStart(movie), movie.size());
    return tags ? tags->size() : 0;
  }

  // Members are destroyed in reverse order, so the runtime goes first, then the folder it was
  // started on, and the log capture last. Keep this order when adding members.
  tbx::test::CapturedLog log_;
  tbx::test::TempFolder game_;
  std::unique_ptr<rex::Runtime> runtime_;
  rex::memory::Memory* memory_ = nullptr;
  std::vector<uint8_t> movie_;
  fake_title::TitleMovie title_;
};

TEST_F(MainMenuHooksTest, PackageOpenHandsTheTitleAPatchedCopyEachTime) {
  // Taken as a starting value, since the checks are about the difference made by one open.
  const uint64_t allocations = fake_title::BodyCalls(fake_title::kAllocatorAlloc);
  const uint32_t file = fake_title::OpenPackage("game:\\TumboRacers_MainMenu/menu.gfx");
  const fake_title::PackageChain chain = fake_title::LastPackageChain();
  EXPECT_EQ(file, chain.file_object);  // r3 is the title's file object again

  const uint32_t copy = Word(chain.pointer_slot);
  const uint32_t size = Word(chain.size_slot);
  // The package's pointer slot has to lead to a new block; the movie grows, so it could not be
  // patched in place.
  EXPECT_NE(copy, title_.address);
  EXPECT_GT(size, movie_.size());
  EXPECT_EQ(Word(chain.size_slot + 4), size);  // the old size after it, rewritten too
  // One open takes exactly one block from the title's own allocator.
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kAllocatorAlloc), allocations + 1);
  const std::vector<uint8_t> patched = GuestBytes(copy, size);
  // Only the added script shows at the top level. The new menu row sits inside a sprite and
  // doesn't change this count.
  EXPECT_EQ(TopLevelTags(patched), TopLevelTags(movie_) + 1);
  EXPECT_EQ(GuestBytes(title_.address, title_.size), movie_);  // the title's buffer as it was
  EXPECT_EQ(Lines("[MAIN-MENU] scaleform patch applied"), std::vector<std::string>{AppliedLine(size)});
  // The file object's address differs from run to run, so the line is matched up to "0x" and its
  // operation is looked up separately.
  const auto opened = Lines("[OPEN-FILE] package=game:\\TumboRacers_MainMenu/menu.gfx file=0x");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find(" operation=patch_main_menu"), std::string::npos);

  // A second open is searched and patched again, into a second block.
  fake_title::OpenPackage("game:\\TumboRacers_MainMenu/menu.gfx");
  const fake_title::PackageChain second = fake_title::LastPackageChain();
  EXPECT_NE(second.file_object, chain.file_object);
  EXPECT_NE(Word(second.pointer_slot), copy);
  // The size of the first copy serves for the second too: the same movie must give the same
  // patched bytes.
  EXPECT_EQ(GuestBytes(Word(second.pointer_slot), size), patched);
  EXPECT_EQ(Lines("[MAIN-MENU] scaleform patch applied").size(), 2u);
  // The hook reports its installation once, however many packages are opened.
  EXPECT_EQ(Lines("[MAIN-MENU] scaleform hook installed address=0x82C22F28 (open file)").size(), 1u);
}

// Unlike the package open, which allocates for each call, the memory-file hook hands the same
// patched copy back when it sees the same bytes again.
TEST_F(MainMenuHooksTest, MemoryFileKeepsOneCopyForIdenticalBytes) {
  const fake_title::MemoryFileCall first = fake_title::MemoryFile(title_.address, title_.size);
  const fake_title::MemoryFileCall second = fake_title::MemoryFile(title_.address, title_.size);
  EXPECT_NE(first.address, title_.address);
  EXPECT_GT(first.size, title_.size);
  EXPECT_EQ(second.address, first.address);
  EXPECT_EQ(second.size, first.size);
  EXPECT_EQ(TopLevelTags(GuestBytes(first.address, first.size)), TopLevelTags(movie_) + 1);
  // Two calls but one line, because the second call reuses the copy and patches nothing.
  EXPECT_EQ(Lines("[MAIN-MENU] scaleform patch applied"), std::vector<std::string>{AppliedLine(first.size)});
  EXPECT_EQ(GuestBytes(title_.address, title_.size), movie_);
  const std::string candidate = "[MAIN-MENU] gfx candidate size=" + std::to_string(title_.size) +
                                " hash=" + qvx::Sha256Hex(movie_.data(), movie_.size());
  // The candidate line, by contrast, is written for both calls and carries the size and digest of
  // the unpatched movie.
  EXPECT_EQ(Lines("[MAIN-MENU] gfx candidate"), (std::vector<std::string>{candidate, candidate}));
  EXPECT_EQ(Lines("[MAIN-MENU] scaleform hook installed address=0x82BD99F8 (memory file)").size(), 1u);
}

TEST_F(MainMenuHooksTest, RightSizeWithAnotherDigestLeavesTheBytesAndSaysSoOnce) {
  // Only the digest is changed. The size still matches, so the hooks get as far as comparing
  // digests.
  tbx::SetMainMenuFingerprint({movie_.size(), std::string(64, 'a')});
  for (int i = 0; i < 2; ++i) {
    const fake_title::MemoryFileCall call = fake_title::MemoryFile(title_.address, title_.size);
    EXPECT_EQ(call.address, title_.address);
    EXPECT_EQ(call.size, title_.size);
  }
  // The package open goes through the same check. With the two memory-file calls above that makes
  // three mismatches by two hooks, and still a single log line is expected.
  fake_title::OpenPackage("game:\\TumboRacers_MainMenu/menu.gfx");
  EXPECT_EQ(Word(fake_title::LastPackageChain().pointer_slot), title_.address);
  EXPECT_EQ(Lines("[MAIN-MENU] expected movie size"),
            std::vector<std::string>{"[MAIN-MENU] expected movie size matched but fingerprint mismatch actual=sha256 " +
                                     qvx::Sha256Hex(movie_.data(), movie_.size())});
  EXPECT_TRUE(Lines("[MAIN-MENU] scaleform patch applied").empty());
}

TEST_F(MainMenuHooksTest, WithoutAKnownMovieNothingIsSearchedOrPatched) {
  // An empty fingerprint means that no movie is known. Both hooks go on logging and the opened
  // path still reaches the sink, but addresses stay the title's and nothing is reported as
  // rejected.
  tbx::SetMainMenuFingerprint({});
  fake_title::OpenPackage("game:\\TumboRacers_MainMenu/menu.gfx");
  const fake_title::MemoryFileCall call = fake_title::MemoryFile(title_.address, title_.size);
  EXPECT_EQ(Word(fake_title::LastPackageChain().pointer_slot), title_.address);
  EXPECT_EQ(call.address, title_.address);
  EXPECT_EQ(Lines("[OPEN-FILE]").size(), 1u);
  EXPECT_EQ(Lines("[MAIN-MENU] gfx candidate").size(), 1u);
  EXPECT_TRUE(Lines("[MAIN-MENU] scaleform patch applied").empty());
  EXPECT_TRUE(Lines("[MAIN-MENU] patch rejected").empty());
  EXPECT_EQ(Screens().size(), 1u);
}

TEST_F(MainMenuHooksTest, StructureRefusalIsLoggedOncePerReason) {
  tbx::test::GfxMovieOptions options;
  // A movie that already has the exit row. Its own size and digest become the fingerprint below,
  // so both pass and the refusal comes from the structure check.
  options.exit_row_present = true;
  const std::vector<uint8_t> other = tbx::test::BuildGfxMovie(options);
  const auto size = static_cast<uint32_t>(other.size());
  const uint32_t buffer = Block(size);
  memory_->WriteBytes(buffer, other.data(), size);
  tbx::SetMainMenuFingerprint({other.size(), qvx::Sha256Hex(other.data(), other.size())});
  // The title gets its own buffer back on each refused call, while the reason is logged for the
  // first one only.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fake_title::MemoryFile(buffer, size).address, buffer);
  EXPECT_EQ(Lines("[MAIN-MENU] patch rejected"),
            std::vector<std::string>{"[MAIN-MENU] patch rejected reason=exit row already present"});
}

TEST_F(MainMenuHooksTest, LineCountsStopAt64OpensAnd40Candidates) {
  // 70 opens are six more than the log limit of 64. The limit holds for the log lines alone: the
  // sink is still called for all 70.
  for (int i = 0; i < 70; ++i) fake_title::OpenPackage("game:\\Other/file" + std::to_string(i) + ".pkg");
  EXPECT_EQ(Lines("[OPEN-FILE] package=").size(), 64u);
  EXPECT_EQ(Screens().size(), 70u);  // class 0 reaches the tracker too
  // With no known movie the calls below only log candidates and patch nothing. 45 calls go five
  // past the limit of 40.
  tbx::SetMainMenuFingerprint({});
  for (int i = 0; i < 45; ++i) fake_title::MemoryFile(title_.address, title_.size);
  EXPECT_EQ(Lines("[MAIN-MENU] gfx candidate").size(), 40u);
}

TEST_F(MainMenuHooksTest, EveryReadablePackageReachesTheTrackerOnce) {
  // Each path is paired with the operation its log line must name. The first belongs to no menu
  // package and is passed through, yet it is still reported to the sink.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"game:\\Results/screen.gfx", "pass"},
      {"game:\\TumboRacers_MainMenu/menu.gfx", "patch_main_menu"},
      {"game:\\TumboRacers_CompetitionSelect/a.gfx", "track_screen"},
      {"game:\\TumboRacers_PlayerSelectManager/a.gfx", "track_screen"},
      {"game:\\TumboRacers_TrackSelect/a.gfx", "track_screen"},
  };
  std::vector<std::string> wanted;
  for (const auto& [path, operation] : paths) {
    fake_title::OpenPackage(path);
    wanted.push_back(path);
  }
  // Compares the whole list, so a missing, repeated or reordered path fails.
  EXPECT_EQ(Screens(), wanted);
  const auto lines = Lines("[OPEN-FILE] package=");
  ASSERT_EQ(lines.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_NE(lines[i].find(" operation=" + paths[i].second), std::string::npos) << lines[i];
  }

  // An unreadable file object: one line for the process, no tracker call.
  for (int i = 0; i < 2; ++i) {
    // Set again before each open, so both opens return an address that can't be read.
    fake_title::SetNextFileObject(0x00001000);
    fake_title::OpenPackage("game:\\TumboRacers_TrackSelect/b.gfx");
  }
  EXPECT_EQ(Screens().size(), paths.size());
  EXPECT_EQ(Lines("[OPEN-FILE] inspection skipped reason=invalid_pointer").size(), 1u);
}

TEST_F(MainMenuHooksTest, PathIsCutAt96AndOddBytesShowAsQuestionMarks) {
  // The folder part has 27 characters and the three odd bytes make 30. The next line adds 70 of
  // 'x' to reach 100, four more than are shown.
  std::string path = "game:\\TumboRacers_MainMenu/\x01\x7F\xC3";
  path += std::string(100 - path.size(), 'x');
  tbx::SetMainMenuFingerprint({});
  fake_title::OpenPackage(path);
  // 27 characters, three question marks and 66 of 'x' make 96: each odd byte becomes one mark, so
  // replacing them doesn't shift the cut.
  const std::string shown = "game:\\TumboRacers_MainMenu/???" + std::string(96 - 30, 'x');
  ASSERT_EQ(Screens().size(), 1u);
  EXPECT_EQ(Screens()[0], shown);
  ASSERT_EQ(Lines("[OPEN-FILE]").size(), 1u);
  // Looking for " file=" directly behind the path proves that the log line is cut at the same
  // place as the sink's path.
  EXPECT_NE(Lines("[OPEN-FILE]")[0].find("package=" + shown + " file="), std::string::npos);
}

TEST_F(MainMenuHooksTest, PackageClassesInTheirOrder) {
  // The folder name may stand anywhere in the path but needs its trailing slash, so
  // "TumboRacers_MainMenu" alone is class 0. When two names occur, the lower class wins whatever
  // their position: TrackSelect followed by MainMenu is 1, not 4.
  const std::vector<std::pair<std::string, int>> cases = {
      {"game:\\TumboRacers_MainMenu/menu.gfx", 1},
      {"game:\\TumboRacers_TrackSelect/TumboRacers_MainMenu/x", 1},
      {"TumboRacers_CompetitionSelect/", 2},
      {"a/TumboRacers_PlayerSelectManager/b", 3},
      {"TumboRacers_TrackSelect/TumboRacers_PlayerSelectManager/", 3},
      {"TumboRacers_TrackSelect/", 4},
      {"TumboRacers_MainMenu", 0},
      {"", 0},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(tbx::ClassifyMenuPackage(path), expected) << path;
}

TEST_F(MainMenuHooksTest, SearchFollowsThePointersTheWayThePackageHoldsThem) {
  uint8_t* base = runtime_->virtual_membase();
  const uint32_t size = title_.size;
  const uint32_t not_movie = Block(0x100);
  // The decoy begins with CWS, the signature of a compressed SWF. A right size word next to a
  // pointer to it must still not be taken for the record.
  memory_->WriteBytes(not_movie, "CWS", 3);
  // Level 0: a decoy size word between pointers to other data, then a pointer
  // to level 1; level 1: the size word with the movie on both sides.
  const uint32_t file = Block(0x100);
  const uint32_t level1 = Block(0x200);
  memory_->Write<uint32_t>(file + 0x00, not_movie);
  memory_->Write<uint32_t>(file + 0x04, size);
  memory_->Write<uint32_t>(file + 0x08, not_movie);
  memory_->Write<uint32_t>(file + 0x20, level1);
  // Pointer, size and pointer lie at +0xF0, +0xF4 and +0xF8, all inside the 256-byte window of
  // this level.
  memory_->Write<uint32_t>(level1 + 0xF0, title_.address);
  memory_->Write<uint32_t>(level1 + 0xF4, size);
  memory_->Write<uint32_t>(level1 + 0xF8, title_.address);
  auto slots = tbx::FindMovieInPackage(base, file, size);
  ASSERT_TRUE(slots.has_value());
  EXPECT_EQ(slots->pointer_slot, level1 + 0xF0);  // the word before wins
  EXPECT_EQ(slots->size_slot, level1 + 0xF4);
  EXPECT_EQ(slots->movie, title_.address);

  // With the word before the size cleared, the search has to fall back to the word after it.
  memory_->Write<uint32_t>(level1 + 0xF0, 0);
  slots = tbx::FindMovieInPackage(base, file, size);
  ASSERT_TRUE(slots.has_value());
  EXPECT_EQ(slots->pointer_slot, level1 + 0xF8);

  // A level-1 window is 256 bytes: a size word at +256 is not seen.
  memory_->Write<uint32_t>(level1 + 0xF8, 0);
  memory_->Write<uint32_t>(level1 + 0xF4, 0);
  // +0x100 is the first word behind the window. The block is 0x200 bytes long, so the word is
  // readable and only the window's limit keeps it from being found.
  memory_->Write<uint32_t>(level1 + 0x100, size);
  memory_->Write<uint32_t>(level1 + 0x104, title_.address);
  EXPECT_FALSE(tbx::FindMovieInPackage(base, file, size).has_value());
}

TEST_F(MainMenuHooksTest, SearchStopsAfterFourLevelsAnd2048Addresses) {
  uint8_t* base = runtime_->virtual_membase();
  const uint32_t size = title_.size;
  // A chain of five objects: the record in the fourth is found, in the fifth not.
  uint32_t chain[5];
  // Separate blocks, linked below through the word at +0x10 of each, so that every object can only
  // be reached through the one before it.
  for (uint32_t& object : chain) object = Block(0x100);
  for (int i = 0; i < 4; ++i) memory_->Write<uint32_t>(chain[i] + 0x10, chain[i + 1]);
  // The record goes into the fifth object first. Once the fourth has one as well, the search
  // succeeds and would no longer show the limit.
  memory_->Write<uint32_t>(chain[4] + 0x20, title_.address);
  memory_->Write<uint32_t>(chain[4] + 0x24, size);
  EXPECT_FALSE(tbx::FindMovieInPackage(base, chain[0], size).has_value());
  memory_->Write<uint32_t>(chain[3] + 0x20, title_.address);
  memory_->Write<uint32_t>(chain[3] + 0x24, size);
  EXPECT_TRUE(tbx::FindMovieInPackage(base, chain[0], size).has_value());

  // 32 pointers at level 0, 64 behind each: 2,081 addresses in all. The record
  // behind the first leaf is found; the last leaf is past the visited limit.
  const uint32_t region = Block(0x300000);
  ASSERT_NE(region, 0u);
  const uint32_t file = region;
  // Counts 256-byte steps from the region's start. Step 0 is the file object, so numbering begins
  // at 1; no address occurs twice, and each one uses up part of the visited limit.
  uint32_t next = 1;
  std::vector<uint32_t> leaves;
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t middle = region + 0x100 * next++;
    memory_->Write<uint32_t>(file + 4 * i, middle);
    for (uint32_t j = 0; j < 64; ++j) {
      const uint32_t leaf = region + 0x100 * next++;
      memory_->Write<uint32_t>(middle + 4 * j, leaf);
      leaves.push_back(leaf);
    }
  }
  // The last leaf is address 2,081 and so lies beyond the limit of 2,048. It is only two pointers
  // away from the file object, so the level limit is not what hides it.
  memory_->Write<uint32_t>(leaves.back() + 0x20, title_.address);
  memory_->Write<uint32_t>(leaves.back() + 0x24, size);
  EXPECT_FALSE(tbx::FindMovieInPackage(base, file, size).has_value());
  memory_->Write<uint32_t>(leaves.front() + 0x20, title_.address);
  memory_->Write<uint32_t>(leaves.front() + 0x24, size);
  EXPECT_TRUE(tbx::FindMovieInPackage(base, file, size).has_value());
}

TEST_F(MainMenuHooksTest, StaleAllocatorLeavesTheTitleDataAsItWas) {
  const fake_title::GuestObjects& objects = fake_title::Objects();
  // Each case breaks one link on the way from the allocator object through its table to the
  // function.
  struct Case {
    const char* name;
    uint32_t allocator_table;  // the allocator object's first word
    uint32_t function;         // the table's entry at +40
  };
  // In the second case 0xFFFFFFF0 + 40 passes the end of the 32-bit address space and would come
  // out at 0x18. The third has a good table whose entry names an address without a function.
  const Case cases[] = {
      {"table not mapped", 0x7FFF0000, fake_title::kAllocatorAlloc},
      {"table wraps", 0xFFFFFFF0, fake_title::kAllocatorAlloc},
      {"no such function", objects.allocator_table, 0x822E0004},
  };
  for (const Case& c : cases) {
    memory_->Write<uint32_t>(objects.allocator, c.allocator_table);
    // Written in every round, so the first two cases have a valid entry in the real table and fail
    // on the table address alone.
    memory_->Write<uint32_t>(objects.allocator_table + 40, c.function);
    fake_title::OpenPackage("game:\\TumboRacers_MainMenu/menu.gfx");
    const fake_title::PackageChain chain = fake_title::LastPackageChain();
    EXPECT_EQ(Word(chain.pointer_slot), title_.address) << c.name;
    EXPECT_EQ(Word(chain.size_slot), title_.size) << c.name;
    // All three words are checked, because a patch that gave up halfway could leave a new size
    // beside the old pointer.
    EXPECT_EQ(Word(chain.size_slot + 4), title_.size) << c.name;
  }
  // Three failed opens share one reason and therefore one line.
  EXPECT_EQ(Lines("[MAIN-MENU] patch rejected"),
            std::vector<std::string>{"[MAIN-MENU] patch rejected reason=guest allocation failed"});
  EXPECT_TRUE(Lines("[MAIN-MENU] scaleform patch applied").empty());
}

// A package whose record lies on a read-only page, or an allocator that hands out
// a read-only block: nothing the title owns is written and the program goes on.
TEST_F(MainMenuHooksTest, ReadOnlySlotsOrBlockLeaveTheTitleDataAsItWas) {
  struct Case {
    const char* name;
    bool slots_read_only;  // the page of the pointer and size slots
    bool block_read_only;  // the allocator's block
    bool after_read_only;  // the page of the word after the size slot
    bool applied;
  };
  // The pointer and size slots and the block must be writable, or the patch is refused. The
  // repeated size behind them is optional: when it can't be written, the patch is applied all the
  // same.
  const Case cases[] = {
      {"slots on a read-only page", true, false, false, false},
      {"read-only block", false, true, false, false},
      {"word after the size on a read-only page", false, false, true, true},
  };
  // Protection works on whole pages, so the layout below is built from the page size of the heap
  // that these blocks come from.
  const uint32_t page = memory_->LookupHeap(Block(32))->page_size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a reset the second refusal would have the same reason as the first and log nothing.
    // Sink and fingerprint are then set anew.
    tbx::ResetMainMenuHooksForTesting();
    tbx::SetScreenOpenedSink(&RecordScreen);
    tbx::SetMainMenuFingerprint({movie_.size(), qvx::Sha256Hex(movie_.data(), movie_.size())});
    // The file object is the last 128 bytes of a page: {movie, size} at its end,
    // the old size again as the first word of the next page.
    const uint32_t pages = memory_->SystemHeapAlloc(2 * page, page, 1);
    ASSERT_NE(pages, 0u);
    const uint32_t file = pages + page - 128;
    // The two slots fill the last eight bytes of the first page, and the word at +128 opens the
    // second. Each page can thus be locked without touching the other.
    const uint32_t pointer_slot = file + 120, size_slot = file + 124, after = pages + page;
    memory_->Write<uint32_t>(pointer_slot, title_.address);
    memory_->Write<uint32_t>(size_slot, title_.size);
    memory_->Write<uint32_t>(after, title_.size);
    auto read_only = [&](uint32_t address, uint32_t size) {
      return memory_->LookupHeap(address)->Protect(address, size, rex::memory::kMemoryProtectRead);
    };
    if (c.slots_read_only) {
      // Locked only after the slots have been filled, since the writes above need the page to be
      // writable.
      ASSERT_TRUE(read_only(pages, page));
    }
    if (c.after_read_only) {
      ASSERT_TRUE(read_only(after, page));
    }
    const uint32_t block = Block(2 * title_.size);
    if (c.block_read_only) {
      // Handed to the title's allocator as its next result, so the allocation itself succeeds and
      // it is the copying that fails.
      ASSERT_TRUE(read_only(block, 2 * title_.size));
      fake_title::SetNextAllocation(block);
    }
    const uint64_t allocations = fake_title::BodyCalls(fake_title::kAllocatorAlloc);
    const size_t applied = Lines("[MAIN-MENU] scaleform patch applied").size();
    // The captured log runs on through all cases, so each case compares against what was there
    // before its open.
    const std::vector<std::string> rejected = Lines("[MAIN-MENU] patch rejected");
    fake_title::SetNextFileObject(file);
    EXPECT_EQ(fake_title::OpenPackage("game:\\TumboRacers_MainMenu/menu.gfx"), file);
    // Takes the forced block back, so later cases allocate normally.
    fake_title::SetNextAllocation(0);

    // Slots that cannot be written are found out before anything is allocated.
    EXPECT_EQ(fake_title::BodyCalls(fake_title::kAllocatorAlloc), allocations + (c.slots_read_only ? 0 : 1));
    // Holds in all three cases: the refused ones leave the word alone, and in the third its page
    // can't be written.
    EXPECT_EQ(Word(after), title_.size);
    EXPECT_EQ(GuestBytes(title_.address, title_.size), movie_);
    if (c.applied) {
      EXPECT_NE(Word(pointer_slot), title_.address);
      EXPECT_GT(Word(size_slot), title_.size);
      EXPECT_EQ(Lines("[MAIN-MENU] scaleform patch applied").size(), applied + 1);
      EXPECT_EQ(Lines("[MAIN-MENU] patch rejected"), rejected);
    } else {
      EXPECT_EQ(Word(pointer_slot), title_.address);
      EXPECT_EQ(Word(size_slot), title_.size);
      // The start of the block is still zero, so no part of the movie was copied into it.
      EXPECT_EQ(GuestBytes(block, 16), std::vector<uint8_t>(16, 0));
      std::vector<std::string> expected = rejected;
      // Slots that can't be written are reported with the same reason as an allocation that
      // failed.
      expected.push_back("[MAIN-MENU] patch rejected reason=guest allocation failed");
      EXPECT_EQ(Lines("[MAIN-MENU] patch rejected"), expected);
      EXPECT_EQ(Lines("[MAIN-MENU] scaleform patch applied").size(), applied);
    }
  }
}

TEST_F(MainMenuHooksTest, SmallOrUnreadableBuffersAreNoCandidates) {
  // The signature is right here and only the size of 512 bytes keeps the buffer from being a
  // candidate.
  const uint32_t small = Block(512);
  memory_->WriteBytes(small, "CWS", 3);
  EXPECT_EQ(fake_title::MemoryFile(small, 512).address, small);
  // This address can't be read. The hook has to return it unchanged and without a log line.
  EXPECT_EQ(fake_title::MemoryFile(0x00008000, 4096).address, 0x00008000u);
  EXPECT_TRUE(Lines("[MAIN-MENU] gfx candidate").empty());
  EXPECT_TRUE(Lines("[MAIN-MENU] patch rejected").empty());

  // Readable at its start only: a candidate without a digest.
  const uint32_t page = Block(0x20000);
  memory_->WriteBytes(page, "GFX", 3);
  // Takes all access from the second 64 KiB. The signature can be read but the whole buffer can't
  // be hashed, so the line shows "-" in place of a digest.
  ASSERT_TRUE(memory_->LookupHeap(page)->Protect(page + 0x10000, 0x10000, 0));
  fake_title::MemoryFile(page, 0x20000);
  EXPECT_EQ(Lines("[MAIN-MENU] gfx candidate").size(), 1u);
  EXPECT_NE(Lines("[MAIN-MENU] gfx candidate")[0].find(" hash=-"), std::string::npos);
}

}  // namespace

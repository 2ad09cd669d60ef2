/*
 * Runs a fake title through the real runtime and checks what the guest code, the kernel state and
 * the host then see. A test starts a runtime on a temporary game folder, asks it for the suspended
 * main thread, resumes that thread and waits for its end, then compares call counters, guest
 * memory and kernel state with what the fake title's script should leave. The counters, the
 * fingerprint sites and the current kernel state are shared by the whole process, so the fixtures
 * put them back between tests and a runtime must be gone before the next test expects none. The
 * later tests use a bare runtime to check achievements and the systems handed over in a
 * configuration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "fake_title.h"
#include "rex/kernel.h"
#include "rex/runtime.h"
#include "rex/thread.h"
#include "rex/ui/immediate_drawer.h"
#include "tests/fixtures/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using rex::system::X_STATUS_SUCCESS;
using rex::system::X_STATUS_TIMEOUT;

// A pass-through override of the swap's import slot, as the port's window host has:
// it must be what the title calls, and it calls the body it replaced once.
std::atomic<int> g_swap_override_calls{0};
// Runs on the title's thread in place of the slot's own body. It passes the register context and
// memory base on untouched, so the swap arguments still reach the kernel exactly as the title set
// them.
void SwapOverride(rex::PPCContext& ctx, uint8_t* base) {
  // Atomic because the title's thread counts here while the test's thread resets and reads the
  // value.
  g_swap_override_calls.fetch_add(1);
  // Leaving this call out would keep the kernel's swap count at 0 although the title kept calling
  // the slot.
  rex::runtime::CallReplaced(fake_title::kVdSwapSlot, ctx, base);
}
// Registration happens during static initialisation, so the override is in place for every runtime
// that this binary sets up, not just for one test.
REX_FUNCTION_OVERRIDE(fake_title::kVdSwapSlot, SwapOverride);

using TempDir = tbx::test::TempFolder;

// Gives each test its own game folder and zeroed counters. It holds no runtime: tests make theirs
// as locals, which are therefore destroyed before the folder is.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bodies count into process-wide counters, so without this reset the exact counts expected
    // below would include calls from earlier tests.
    fake_title::ResetCounters();
    // Undoes any site a previous test left broken, even when that test stopped early at an ASSERT.
    fake_title::RepairFingerprints();
    g_swap_override_calls = 0;
    fake_title::WriteGameFolder(game_.path());
  }
  // Made before SetUp and destroyed after the test body, so its path stays valid for every runtime
  // built on it.
  TempDir game_;
};

// Follows one whole launch: resolve the slot, create the thread, run seven frames, then compare
// the counts on both sides of the swap and the arguments of the last one.
TEST_F(RuntimeTest, FakeTitleMainThreadPresentsItsFramesThroughTheSwapSlotAndEnds) {
  auto runtime = fake_title::StartRuntime(game_.path());
  ASSERT_NE(runtime, nullptr);
  // The global accessor and the runtime must give the same object, since the later checks read
  // results through the runtime's own pointer.
  ASSERT_EQ(rex::system::kernel_state(), runtime->kernel_state());
  EXPECT_EQ(runtime->kernel_state()->title_id(), fake_title::kTitleId);
  // The slot has to resolve to the override and not to the replaced body; otherwise the override's
  // counter would stay at 0.
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(fake_title::kVdSwapSlot), &SwapOverride);

  constexpr uint32_t kFrames = 7;
  // The script is set before Resume because the title's thread reads it while it runs. Seven
  // frames should give seven main loop calls, seven override calls and seven kernel swaps.
  fake_title::SetScript({kFrames});
  std::shared_ptr<rex::system::XThread> thread = runtime->PrepareModuleLaunch();
  ASSERT_NE(thread, nullptr);

  // Created suspended: nothing runs before Resume.
  int64_t poll = 0;
  // A pointer to a zero timeout polls and returns at once, while a null pointer, as used below,
  // waits without a limit.
  EXPECT_EQ(thread->Wait(0, 0, 0, &poll), X_STATUS_TIMEOUT);
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kEntryPoint), 0u);

  ASSERT_EQ(thread->Resume(), X_STATUS_SUCCESS);
  // Waiting for the thread's end also orders the memory accesses: the counters and guest values
  // read below were all written before this returns.
  EXPECT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_FALSE(thread->is_running());
  EXPECT_EQ(thread->exit_code(), 0u);

  EXPECT_EQ(fake_title::BodyCalls(fake_title::kEntryPoint), 1u);
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kIntro), 1u);
  EXPECT_EQ(fake_title::LastIntroArgument(), fake_title::kIntroArgument);
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kMainLoop), kFrames);
  // The override counts in an int and the script in a uint32_t, so the cast avoids a comparison of
  // signed with unsigned.
  EXPECT_EQ(g_swap_override_calls.load(), static_cast<int>(kFrames));
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kVdSwapSlot), kFrames);  // once per override call
  EXPECT_EQ(runtime->kernel_state()->swap_count(), kFrames);

  // The swap's ten arguments reach the kernel mapped: null for 0, +0x1000 from 0xE0000000 up.
  rex::system::SwapArguments swap = runtime->kernel_state()->last_swap();
  // These are guest addresses; adding the membase turns one into a host pointer, with a further
  // 0x1000 for the high range.
  const fake_title::GuestObjects& o = fake_title::Objects();
  uint8_t* base = runtime->virtual_membase();
  EXPECT_EQ(swap.guest[0], o.swap_block);
  EXPECT_EQ(swap.host[0], base + o.swap_block);
  EXPECT_EQ(swap.guest[2], 0u);
  EXPECT_EQ(swap.host[2], nullptr);
  // Arguments 5 to 9 point at consecutive 32-bit words. For i = 8 the guest address is swap_words
  // + 12, and the host pointer is base + 0x1000 + that address.
  for (int i = 5; i < 10; ++i) {
    EXPECT_EQ(swap.guest[i], o.swap_words + 4 * (i - 5));
    EXPECT_EQ(swap.host[i], base + 0x1000 + swap.guest[i]);
  }
  // Guest memory is big-endian, so the value is read through rex::be, which swaps the bytes on a
  // little-endian host.
  EXPECT_EQ(static_cast<const rex::be<uint32_t>*>(swap.host[8])->get(), fake_title::kSwapWidth);
  EXPECT_EQ(static_cast<const rex::be<uint32_t>*>(swap.host[9])->get(), fake_title::kSwapHeight);
  EXPECT_EQ(runtime->memory()->Read<double>(fake_title::kFrameDeltaValue), fake_title::kFrameDeltaSeconds);
}

// Termination comes before Resume, so the thread must notice it before its first main loop call.
// The script is long enough that ignoring the request would show up as a large count instead of 0.
TEST_F(RuntimeTest, TerminateTitleEndsTheScriptBeforeItsFrames) {
  auto runtime = fake_title::StartRuntime(game_.path());
  ASSERT_NE(runtime, nullptr);
  fake_title::SetScript({1000000});
  auto thread = runtime->PrepareModuleLaunch();
  ASSERT_NE(thread, nullptr);
  runtime->TerminateTitle();
  EXPECT_TRUE(runtime->kernel_state()->terminating());
  // The thread was created suspended, so it still has to be resumed to reach its end; without this
  // the unlimited wait below would not return.
  thread->Resume();
  EXPECT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kMainLoop), 0u);
}

// Covers a launch that is given up: the guest stack already exists, yet dropping the thread must
// neither run the entry point nor hang.
TEST_F(RuntimeTest, AThreadThatIsNeverResumedNeverRunsAndIsDestroyedCleanly) {
  auto runtime = fake_title::StartRuntime(game_.path());
  ASSERT_NE(runtime, nullptr);
  auto thread = runtime->PrepareModuleLaunch();
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread->stack_base(), 0u);
  // Checks the whole range from the base for the full size, not just its first page.
  EXPECT_TRUE(runtime->memory()->IsWritable(thread->stack_base(), thread->stack_size()));
  // Timeouts count units of 100 ns and a negative value is relative to now, so -100000 * 100 ns is
  // 10 ms.
  int64_t ten_ms = -100000;
  EXPECT_EQ(thread->Wait(0, 0, 0, &ten_ms), X_STATUS_TIMEOUT);
  // Dropped while the runtime is still alive, since the thread's stack lies in that runtime's
  // memory.
  thread.reset();
  EXPECT_EQ(fake_title::BodyCalls(fake_title::kEntryPoint), 0u);
}

// An image can load and name an entry point without there being a function to run at that address.
// Launching must then answer null instead of a thread.
TEST_F(RuntimeTest, WithTheProductsEmptyTablePrepareModuleLaunchAnswersNone) {
  // The product's image description: the real layout, no generated functions.
  static const rex::PPCFuncMapping kEmpty[] = {{0, nullptr}};
  // The code range ends at 0x822D0000 + 0x0121F4F4 = 0x834EF4F4, inside the image, which ends at
  // 0x83DB0000. The table holds just its terminating entry, so no address has a body.
  rex::PPCImageInfo product;
  product.code_base = 0x822D0000;
  product.code_size = 0x0121F4F4;
  product.image_base = 0x82000000;
  product.image_size = 0x01DB0000;
  product.func_mappings = kEmpty;

  rex::Runtime runtime(game_.path(), {}, {}, {}, {});
  rex::RuntimeConfig config;
  config.kernel_init = &rex::kernel::InitializeKernel;
  ASSERT_EQ(runtime.Setup(product, std::move(config)), X_STATUS_SUCCESS);
  EXPECT_TRUE(runtime.kernel_state()->kernel_initialized());
  ASSERT_EQ(runtime.LoadXexImage("game:\\default.xex"), X_STATUS_SUCCESS);
  // The entry point comes from the loaded file, so it is known even though no function is mapped
  // there.
  EXPECT_EQ(runtime.entry_point(), fake_title::kEntryPoint);
  EXPECT_EQ(runtime.PrepareModuleLaunch(), nullptr);
  // The override is registered in this binary, yet with the empty table the slot resolves to
  // nothing, so an override alone does not make an address callable.
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(fake_title::kVdSwapSlot), nullptr);

  // A runtime set up without any image (the launcher's) answers none too.
  rex::Runtime bare(game_.path(), {}, {}, {}, {});
  ASSERT_EQ(bare.Setup(rex::RuntimeConfig{}), X_STATUS_SUCCESS);
  ASSERT_EQ(bare.LoadXexImage("game:\\default.xex"), X_STATUS_SUCCESS);
  EXPECT_EQ(bare.kernel_state()->title_id(), fake_title::kTitleId);
  EXPECT_EQ(bare.PrepareModuleLaunch(), nullptr);
}

// Checks the mapping of guest paths to the host folder and the order of failures: a path that
// leads to no file gives NO_SUCH_FILE, and a file with the wrong first bytes gives
// INVALID_IMAGE_FORMAT.
TEST_F(RuntimeTest, LoadXexImageMapsTheGameDevicesAndChecksTheMagic) {
  fs::create_directories(game_.path() / "sub");
  // A different title id shows which of the two default.xex files was really opened.
  fake_title::WriteGameFolder(game_.path() / "sub", 0x11112222);
  tbx::test::WriteFileBytes(game_.path() / "plain.xex", "MZ not an xex");
  tbx::test::WriteFileBytes(game_.path() / "bare.xex", "XEX2");  // magic only: no title id
  // The rows cover both device names, a device name in capitals, a subfolder, a device that is not
  // mapped and a path without a device. A failed load is expected to leave the title id at 0.
  struct Case {
    const char* path;
    uint32_t status;
    uint32_t title_id;
  } cases[] = {
      {"game:\\default.xex", X_STATUS_SUCCESS, fake_title::kTitleId},
      {"d:\\default.xex", X_STATUS_SUCCESS, fake_title::kTitleId},
      {"GAME:\\sub\\default.xex", X_STATUS_SUCCESS, 0x11112222},
      {"d:\\bare.xex", X_STATUS_SUCCESS, 0},
      {"game:\\plain.xex", rex::X_STATUS_INVALID_IMAGE_FORMAT, 0},
      {"game:\\missing.xex", rex::X_STATUS_NO_SUCH_FILE, 0},
      {"cache:\\default.xex", rex::X_STATUS_NO_SUCH_FILE, 0},
      {"default.xex", rex::X_STATUS_NO_SUCH_FILE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new runtime for each row keeps the title id of one load from showing up in the next row.
    rex::Runtime runtime(game_.path(), {}, {}, {}, {});
    EXPECT_TRUE(rex::StatusFailed(runtime.LoadXexImage(c.path)));  // not set up yet
    ASSERT_EQ(runtime.Setup(rex::RuntimeConfig{}), X_STATUS_SUCCESS);
    uint32_t status = runtime.LoadXexImage(c.path);
    EXPECT_EQ(status, c.status);
    // The status and the failure test have to agree: for these rows StatusFailed is true exactly
    // when the status is not success.
    EXPECT_EQ(rex::StatusFailed(status), c.status != X_STATUS_SUCCESS);
    EXPECT_EQ(runtime.kernel_state()->title_id(), c.title_id);
  }
  // Resolving a path needs no Setup. The device prefix becomes the game folder and backslashes
  // become separators, so game:\a\b.bin gives a/b.bin below it.
  rex::Runtime runtime(game_.path(), {}, {}, {}, {});
  EXPECT_EQ(runtime.ResolveGuestPath("game:\\a\\b.bin"), game_.path() / "a/b.bin");
  EXPECT_EQ(runtime.ResolveGuestPath("d:\\a.bin"), game_.path() / "a.bin");
}

// The current kernel state is a process-wide pointer. This pins down its life: null before Setup,
// set by Setup, null again once the owner is destroyed.
TEST_F(RuntimeTest, TheLastSetUpRuntimeIsTheCurrentOneUntilItIsDestroyed) {
  // Holds only if the runtimes of earlier tests in this process are already gone.
  EXPECT_EQ(rex::system::kernel_state(), nullptr);
  {
    rex::Runtime runtime(game_.path(), {}, {}, {}, {});
    EXPECT_EQ(runtime.kernel_state(), nullptr);
    ASSERT_EQ(runtime.Setup(fake_title::ImageInfo(), rex::RuntimeConfig{}), X_STATUS_SUCCESS);
    EXPECT_TRUE(rex::StatusFailed(runtime.Setup(rex::RuntimeConfig{})));  // once only
    EXPECT_EQ(rex::system::kernel_state(), runtime.kernel_state());
    EXPECT_EQ(runtime.kernel_state()->memory(), runtime.memory());
    EXPECT_EQ(runtime.virtual_membase(), runtime.memory()->virtual_membase());
    EXPECT_NE(rex::runtime::ResolveIndirectFunction(fake_title::kIntro), nullptr);
    // The image range is mapped for the title.
    EXPECT_TRUE(runtime.memory()->IsWritable(0x82000000, 0x01DB0000));
    // 0x82000000 + 0x01DB0000 = 0x83DB0000 is the first address past the image, so a read there
    // must be refused.
    EXPECT_FALSE(runtime.memory()->IsReadable(0x83DB0000, 4));
  }
  EXPECT_EQ(rex::system::kernel_state(), nullptr);
  // Destroying the runtime also empties function lookup, so no address resolves into a runtime
  // that no longer exists.
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(fake_title::kIntro), nullptr);
}

// Walks the guest structures the way a reader of the title's memory would, from fixed global
// pointers through offsets, and then checks the code words at the fingerprint sites.
TEST_F(RuntimeTest, FakeTitleWritesItsGuestStructuresAndFingerprints) {
  auto runtime = fake_title::StartRuntime(game_.path());
  ASSERT_NE(runtime, nullptr);
  rex::memory::Memory& memory = *runtime->memory();
  const fake_title::GuestObjects& o = fake_title::Objects();

  // Reads the pointer stored at the address, then for each offset reads the word at pointer +
  // offset. With {80, 60, 0} that makes four reads. A null pointer or failed read gives 0 and
  // stays 0, so a broken chain fails the comparison instead of reading a low address.
  auto chain = [&](uint32_t address, std::initializer_list<uint32_t> offsets) {
    uint32_t p = memory.Read<uint32_t>(address).value_or(0);
    for (uint32_t offset : offsets) p = p ? memory.Read<uint32_t>(p + offset).value_or(0) : 0;
    return p;
  };
  EXPECT_EQ(chain(fake_title::kWorldPointer, {80, 60, 0}), o.world_info);
  EXPECT_EQ(chain(fake_title::kWorldPointer, {80, 60, 0, 1072}), o.game_info);
  EXPECT_EQ(memory.Read<uint8_t>(o.game_info + 992), fake_title::kRacePhaseMenu);
  EXPECT_EQ(chain(fake_title::kEnginePointer, {1204, 0, 64, 456}), o.kart);
  EXPECT_TRUE(memory.IsReadable(o.kart, 2392));
  // Here the last link, offset 2140, gives another object's address, and the byte is read 452 past
  // it.
  EXPECT_EQ(memory.Read<uint8_t>(chain(fake_title::kEnginePointer, {1204, 0, 64, 456, 2140}) + 452),
            fake_title::kCharacterId);

  // The title's allocator, called as title code calls it: through its function table.
  uint32_t alloc = chain(fake_title::kAllocatorPointer, {0, 40});
  ASSERT_EQ(alloc, fake_title::kAllocatorAlloc);
  rex::PPCContext ctx{};
  // By the PowerPC calling convention r3 carries the first argument, here the object, and r4 the
  // second, here the size; the result comes back in r3.
  ctx.r3.u64 = o.allocator;
  ctx.r4.u64 = 5000;
  rex::runtime::ResolveIndirectFunction(alloc)(ctx, runtime->virtual_membase());
  EXPECT_NE(ctx.r3.u32, 0u);
  // All 5000 bytes must be writable, not just the first address.
  EXPECT_TRUE(memory.IsWritable(ctx.r3.u32, 5000));

  ASSERT_EQ(fake_title::Fingerprints().size(), fake_title::FingerprintRows().size());
  std::set<std::string> names;
  for (const auto& site : fake_title::Fingerprints()) {
    SCOPED_TRACE(site.name);
    // insert reports false for a name already in the set, so this fails on a duplicate. Names must
    // be unique because sites are broken by name.
    EXPECT_TRUE(names.insert(site.name).second);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(memory.Read<uint32_t>(site.address + 4 * i), site.words[i]);
  }
}

// Breaking a site works both before a runtime exists, when it must carry over into the memory of
// the next one, and while a runtime is running.
TEST_F(RuntimeTest, ABrokenFingerprintSiteDiffersBeforeAndAfterStartUntilRepaired) {
  EXPECT_FALSE(fake_title::BreakFingerprint("NoSuchSite"));
  ASSERT_TRUE(fake_title::BreakFingerprint("CallFunction"));
  auto runtime = fake_title::StartRuntime(game_.path());
  ASSERT_NE(runtime, nullptr);
  rex::memory::Memory& memory = *runtime->memory();
  // True when all four words at the named site match the expected ones. An unknown name also gives
  // false, so the EXPECT_TRUE checks show that the name exists.
  auto words_at = [&](const char* name) {
    for (const auto& site : fake_title::Fingerprints()) {
      if (std::string(site.name) != name) continue;
      bool equal = true;
      for (uint32_t i = 0; i < 4; ++i) equal = equal && memory.Read<uint32_t>(site.address + 4 * i) == site.words[i];
      return equal;
    }
    return false;
  };
  EXPECT_FALSE(words_at("CallFunction"));
  EXPECT_TRUE(words_at("NameToString"));
  ASSERT_TRUE(fake_title::BreakFingerprint("NameToString"));  // in the running runtime's memory
  EXPECT_FALSE(words_at("NameToString"));
  // One repair takes no name and restores both sites, in the memory of the runtime that is already
  // running.
  fake_title::RepairFingerprints();
  EXPECT_TRUE(words_at("CallFunction"));
  EXPECT_TRUE(words_at("NameToString"));
}

// The achievement source is process-wide. Clearing it after each test keeps an injected table out
// of the next one, including the test that expects no achievements at all.
class AchievementTest : public ::testing::Test {
 protected:
  void TearDown() override { rex::system::SetAchievementSource({}); }
};

TEST_F(AchievementTest, ListComesFromTheInjectedSourceAndUnlocksReachCallbacks) {
  TempDir game;
  fake_title::WriteGameFolder(game.path());
  uint32_t asked_for = 0;
  // Installed before the load because the title id is known only then: loading the image calls
  // this with the id and keeps the returned table.
  rex::system::SetAchievementSource([&](uint32_t title_id) {
    asked_for = title_id;
    rex::system::AchievementTable table;
    // The last three values start with the image id and the gamerscore, so this entry uses image
    // 10 and is worth 20 points.
    table.achievements.push_back({1, "First", "Win a race", "Locked", "", 10, 20, 0});
    table.achievements.push_back({2, "Second", "Win a cup", "", "", 11, 30, 0});
    table.unlocked = {2};
    // Only image 10 has data; asking for image 11, which the second entry names, must give an
    // empty result and not fail.
    table.images[10] = {0x89, 'P', 'N', 'G'};
    return table;
  });
  rex::Runtime runtime(game.path(), {}, {}, {}, {});
  ASSERT_EQ(runtime.Setup(rex::RuntimeConfig{}), X_STATUS_SUCCESS);
  rex::system::AchievementManager* manager = runtime.kernel_state()->achievement_manager();
  EXPECT_TRUE(manager->ListAchievements().empty());  // nothing loaded yet
  ASSERT_EQ(runtime.LoadXexImage("game:\\default.xex"), X_STATUS_SUCCESS);
  EXPECT_EQ(asked_for, fake_title::kTitleId);
  ASSERT_EQ(manager->ListAchievements().size(), 2u);
  EXPECT_EQ(manager->ListAchievements()[0].gamerscore, 20u);
  EXPECT_FALSE(manager->IsUnlocked(1));
  EXPECT_TRUE(manager->IsUnlocked(2));
  EXPECT_EQ(manager->GetImageData(10).size(), 4u);
  EXPECT_TRUE(manager->GetImageData(11).empty());

  std::vector<uint32_t> seen_a, seen_b;
  // Two listeners are used to show that one unlock reaches both and that each registration gets
  // its own id. An id of 0 is never expected.
  uint64_t a = manager->RegisterNotificationCallback([&](const auto& info) { seen_a.push_back(info.id); });
  uint64_t b = manager->RegisterNotificationCallback([&](const auto& info) { seen_b.push_back(info.id); });
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(manager->Unlock(1));
  EXPECT_FALSE(manager->Unlock(1));   // already unlocked
  EXPECT_FALSE(manager->Unlock(99));  // unknown
  manager->UnregisterNotificationCallback(a);
  manager->UnregisterNotificationCallback(12345);  // unknown ids are ignored
  EXPECT_TRUE(manager->IsUnlocked(1));
  // One entry in each list means the repeated unlock and the unknown id notified nobody.
  EXPECT_EQ(seen_a, std::vector<uint32_t>{1});
  EXPECT_EQ(seen_b, std::vector<uint32_t>{1});
}

// With no source set, a successful load still leaves the list empty.
TEST_F(AchievementTest, TheProductHasNoAchievements) {
  TempDir game;
  fake_title::WriteGameFolder(game.path());
  rex::Runtime runtime(game.path(), {}, {}, {}, {});
  ASSERT_EQ(runtime.Setup(rex::RuntimeConfig{}), X_STATUS_SUCCESS);
  ASSERT_EQ(runtime.LoadXexImage("game:\\default.xex"), X_STATUS_SUCCESS);
  EXPECT_TRUE(runtime.kernel_state()->achievement_manager()->ListAchievements().empty());
}

}  // namespace

namespace {

// A graphics system that draws nothing and reports its own destruction, which makes ownership
// visible to the test. Its setup returns 0 for success and it has no presenter.
class CountingGraphics : public rex::system::IGraphicsSystem {
 public:
  explicit CountingGraphics(int* destroyed) : destroyed_(destroyed) {}
  ~CountingGraphics() override { ++*destroyed_; }
  const std::string& name() const override { return name_; }
  uint32_t SetupPresentation(rex::ui::WindowedAppContext&) override { return 0; }
  rex::ui::Presenter* presenter() override { return nullptr; }
  std::unique_ptr<rex::ui::ImmediateDrawer> CreateImmediateDrawer() override { return nullptr; }
  void InitializeShaderStorage(const std::filesystem::path&, uint32_t, bool) override {}
  uint32_t shader_storage_title_id() const override { return 0; }

 private:
  // Not owned; the counter must outlive this object because the destructor writes to it.
  int* destroyed_;
  std::string name_ = "counting";
};

// Passes one of each system through the configuration and checks that Setup takes it over, runs
// the factories with the right arguments and calls the kernel hook last.
TEST(RuntimeConfigTest, SetupTakesTheSystemsOfTheConfiguration) {
  int destroyed = 0;
  bool input_tool_mode = false;
  int kernel_inits = 0;
  {
    rex::Runtime runtime({}, {}, {}, {}, {});
    EXPECT_EQ(runtime.input_system(), nullptr);
    rex::RuntimeConfig config;
    config.graphics_system = std::make_unique<CountingGraphics>(&destroyed);
    // The raw pointer is kept because the configuration is moved into Setup; afterwards it
    // identifies the same object inside the runtime.
    rex::system::IGraphicsSystem* graphics = config.graphics_system.get();
    config.gpu_plugin = "counting";
    config.audio_system_factory = [](rex::runtime::FunctionDispatcher*) {
      return std::make_unique<rex::audio::AudioSystem>();
    };
    config.input_system_factory = [&](bool tool_mode) {
      input_tool_mode = tool_mode;
      // A factory may answer null; Setup is still expected to succeed without an input system.
      return std::unique_ptr<rex::input::InputSystem>();
    };
    // Called during Setup, when the runtime must already hold its kernel state and graphics
    // system. It replaces the default hook, so it calls InitializeKernel itself.
    config.kernel_init = [&](rex::Runtime* r, rex::system::KernelState* state) {
      ++kernel_inits;
      EXPECT_EQ(r->kernel_state(), state);
      EXPECT_EQ(r->graphics_system(), graphics);  // the systems exist by then
      rex::kernel::InitializeKernel(r, state);
    };
    config.tool_mode = true;
    ASSERT_EQ(runtime.Setup(std::move(config)), X_STATUS_SUCCESS);
    EXPECT_EQ(runtime.graphics_system(), graphics);
    EXPECT_EQ(runtime.gpu_plugin(), "counting");
    ASSERT_NE(runtime.audio_system(), nullptr);
    EXPECT_TRUE(runtime.audio_system()->is_silent());
    EXPECT_TRUE(input_tool_mode);
    EXPECT_EQ(kernel_inits, 1);
    // Moving the pointer from the configuration into the runtime must not destroy the system; that
    // happens once, at the end of this scope.
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);  // the runtime owned the graphics system
}

}  // namespace

/*
 * Runs in place of two of the title's calls, opening a package and creating a memory file, and
 * feeds the title a patched copy of its main-menu movie through either route. The open route lets
 * the replaced call finish, then searches the returned object's memory for the movie and repoints
 * the words that hold its address and size. The memory-file route swaps the buffer arguments
 * before the replaced call sees them. Both rely on TryPatchMainMenuMovie, which accepts only a
 * movie that matches the process-wide fingerprint, and on any failure the title keeps its own
 * bytes. State shared between calls sits behind a mutex or in atomics.
 */
#include "patches/main_menu_hooks.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "title/game_manifest.h"
#include "patches/menu_reports.h"
#include "platform/core_log.h"
#include "qvx/sha256.h"
#include "rex/kernel.h"
#include "rex/logging.h"
#include "rex/memory.h"
#include "title/guest_addresses.h"

namespace {

using tbx::GuestRangeReadable;
using tbx::GuestRangeWritable;

// Copies the four bytes out and swaps them, because guest words have the opposite byte order to
// the host; memcpy also copes with an unaligned address. There is no range check here, so the
// caller has to know that the word is readable.
uint32_t LoadWord(uint8_t* base, uint32_t address) {
  uint32_t value = 0;
  std::memcpy(&value, rex::memory::TranslateGuestAddress(base, address), 4);
  return rex::byte_swap(value);
}

void StoreWord(uint8_t* base, uint32_t address, uint32_t value) {
  value = rex::byte_swap(value);
  std::memcpy(rex::memory::TranslateGuestAddress(base, address), &value, 4);
}

struct LogOnceKeys {
  std::mutex mutex;
  std::set<std::string> keys;
};

// Allocated once and never deleted, so a hook that logs while static objects are being destroyed
// at exit still finds a live mutex and set. Fingerprint() and Cache() work the same way.
LogOnceKeys& OnceKeys() {
  static auto* keys = new LogOnceKeys();
  return *keys;
}

// The key alone decides: a different message under a used key is dropped. The lock covers both the
// insert and the log call, so of two threads with the same key one writes the line.
void LogOnce(const std::string& key, const std::string& message) {
  LogOnceKeys& once = OnceKeys();
  std::lock_guard lock(once.mutex);
  if (!once.keys.insert(key).second) return;
  REX_LOG(tbx::CoreLogCategory(), info, "[MAIN-MENU] {}", message);
}

std::atomic<uint32_t> g_open_lines{0};
std::atomic<uint32_t> g_candidate_lines{0};
std::atomic<bool> g_invalid_pointer_logged{false};
// Null stands for the default, tbx::ReportScreenOpened, which is chosen at the moment of the call.
std::atomic<tbx::ScreenOpenedSink> g_screen_sink{nullptr};

struct FingerprintCell {
  std::mutex mutex;
  // Tells "not read yet" apart from a fingerprint that was read and is unknown, so an unknown one
  // is not fetched again on each call.
  bool loaded = false;
  tbx::MainMenuMovieFingerprint value;
};

FingerprintCell& Fingerprint() {
  static auto* cell = new FingerprintCell();
  return *cell;
}

// The size is that of the patched movie, the digest that of the supported input movie. It takes
// the fingerprint lock, so it must not be called with that lock held.
void LogPatchApplied(size_t size) {
  REX_LOG(tbx::CoreLogCategory(), info, "[MAIN-MENU] scaleform patch applied size={} fingerprint={}", size,
          tbx::MainMenuFingerprint().sha256);
}

// The patched copy of the memory-file path: kept for the process, never freed in the guest.
struct PatchedCopy {
  std::mutex mutex;
  // Host copy of what lies at the guest address, compared with each new patch result to see
  // whether that block can serve again.
  std::vector<uint8_t> bytes;
  uint32_t address = 0;
};

PatchedCopy& Cache() {
  static auto* cache = new PatchedCopy();
  return *cache;
}

// Up to 96 characters; bytes outside 0x20..0x7E become '?'.
std::string ReadPath(uint8_t* base, uint32_t address) {
  std::string path;
  while (path.size() < 96) {
    // The sum can wrap past 0xFFFFFFFF to a small number, which at < address catches. Checking one
    // byte at a time lets a short path just before an unreadable page be read to its end.
    const uint32_t at = address + static_cast<uint32_t>(path.size());
    if (at < address || !GuestRangeReadable(at, 1)) break;
    const uint8_t c = *rex::memory::TranslateGuestAddress(base, at);
    if (c == 0) break;
    path += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
  }
  return path;
}

const char* Operation(int package_class) {
  switch (package_class) {
    case 1:
      return "patch_main_menu";
    case 2:
    case 3:
    case 4:
      return "track_screen";
    default:
      return "pass";
  }
}

// Puts the patched bytes into a block of the title's own allocator and points
// the package's slots at it; the title's buffer stays as it is. Every guest word
// written here is checked writable first: the slots may lie on a read-only page.
void PlacePackageCopy(rex::PPCContext& ctx, uint8_t* base, const tbx::MovieSlots& slots,
                      const std::vector<uint8_t>& bytes, uint32_t old_size) {
  const auto length = static_cast<uint32_t>(bytes.size());
  if (!GuestRangeWritable(slots.pointer_slot, 4) || !GuestRangeWritable(slots.size_slot, 4)) {
    LogOnce("alloc", "patch rejected reason=guest allocation failed");
    return;
  }
  // The allocator global holds the address of a guest object whose first word points to a function
  // table; the allocate entry there is a guest address that must be resolved to a host function.
  const uint32_t allocator = LoadWord(base, tbx::kAllocatorGlobal);
  rex::PPCFunc* allocate = nullptr;
  if (GuestRangeReadable(allocator, 4)) {
    const uint32_t table = LoadWord(base, allocator);
    // The table word may be stale title data: read it only when it is there.
    if (table <= UINT32_MAX - tbx::guest::kAllocatorAllocateSlot &&
        GuestRangeReadable(table + tbx::guest::kAllocatorAllocateSlot, 4)) {
      allocate = rex::runtime::ResolveIndirectFunction(LoadWord(base, table + tbx::guest::kAllocatorAllocateSlot));
    }
  }
  uint32_t block = 0;
  if (allocate != nullptr) {
    // Follows the guest calling convention: object, length and a zero in r3 to r5, the result in
    // r3. This overwrites the caller's registers, which is why OpenFileHook restores r3
    // afterwards.
    ctx.r3.u64 = allocator;
    ctx.r4.u64 = length;
    ctx.r5.u64 = 0;
    allocate(ctx, base);
    block = ctx.r3.u32;
  }
  // No package word has been changed up to here, so returning leaves the title with its own movie.
  if (block == 0 || !GuestRangeReadable(block, length) || !GuestRangeWritable(block, length)) {
    LogOnce("alloc", "patch rejected reason=guest allocation failed");
    return;
  }
  // The block is filled before the slots are switched, so the pointer slot never leads to unfilled
  // memory.
  std::memcpy(rex::memory::TranslateGuestAddress(base, block), bytes.data(), length);
  LogPatchApplied(length);
  StoreWord(base, slots.pointer_slot, block);
  StoreWord(base, slots.size_slot, length);
  // The word after the size is updated only if it also holds the old size, as a second copy of the
  // length would. Any other value is left alone.
  const uint32_t after = slots.size_slot + 4;
  if (GuestRangeReadable(after, 4) && GuestRangeWritable(after, 4) && LoadWord(base, after) == old_size) {
    StoreWord(base, after, length);
  }
}

void InspectOpenedFile(rex::PPCContext& ctx, uint8_t* base, uint32_t path_address, uint32_t file) {
  const std::string path = ReadPath(base, path_address);
  const int package_class = tbx::ClassifyMenuPackage(path);
  // fetch_add returns the count before the call, so opens 0 to 63 are logged and later ones are
  // only counted.
  if (g_open_lines.fetch_add(1) < 64) {
    REX_LOG(tbx::CoreLogCategory(), info, "[OPEN-FILE] package={} file=0x{:08X} operation={}", path, file,
            Operation(package_class));
  }
  // Every class goes on to the tracker, so that results screens reach it too.
  if (!GuestRangeReadable(file, 4)) {
    if (!g_invalid_pointer_logged.exchange(true)) {
      REX_LOG(tbx::CoreLogCategory(), info, "[OPEN-FILE] inspection skipped reason=invalid_pointer");
    }
    return;
  }
  tbx::ScreenOpenedSink sink = g_screen_sink.load();
  (sink != nullptr ? sink : &tbx::ReportScreenOpened)(path);
  if (package_class != 1) return;

  const tbx::MainMenuMovieFingerprint fingerprint = tbx::MainMenuFingerprint();
  // The search compares 32-bit guest words, so a larger size could never match.
  if (!fingerprint.known() || fingerprint.size > UINT32_MAX) return;
  const auto expected = static_cast<uint32_t>(fingerprint.size);
  const std::optional<tbx::MovieSlots> slots = tbx::FindMovieInPackage(base, file, expected);
  if (!slots) return;
  // The search went by size and three signature bytes only; the digest check in this call is what
  // confirms the movie.
  tbx::MainMenuPatchResult patch = tbx::TryPatchMainMenuMovie(base, slots->movie, expected);
  if (patch.ok) PlacePackageCopy(ctx, base, *slots, patch.bytes, expected);
}

bool StartsLikeMovie(const uint8_t* p) {
  for (const char* signature : {"FWS", "CWS", "GFX", "CFX"}) {
    if (std::memcmp(p, signature, 3) == 0) return true;
  }
  return false;
}

// Only writes to the log. The size and signature tests come before the counter, so buffers that
// are not movies do not use up the 40 lines. Above 8388608 bytes the hash is not computed and
// stays "-".
void LogCandidate(uint8_t* base, uint32_t buffer, uint32_t size) {
  if (size < 1024 || size > 67108864 || !GuestRangeReadable(buffer, 4) ||
      !StartsLikeMovie(rex::memory::TranslateGuestAddress(base, buffer))) {
    return;
  }
  if (g_candidate_lines.fetch_add(1) >= 40) return;
  std::string hash = "-";
  if (size <= 8388608 && GuestRangeReadable(buffer, size)) {
    hash = qvx::Sha256Hex(rex::memory::TranslateGuestAddress(base, buffer), size);
  }
  REX_LOG(tbx::CoreLogCategory(), info, "[MAIN-MENU] gfx candidate size={} hash={}", size, hash);
}

}  // namespace

namespace tbx {

// Matches the folder name with its slash anywhere in the path, case-sensitively:
// "x/TumboRacers_TrackSelect/y" gives 4, the same name without the slash after it gives 0.
int ClassifyMenuPackage(std::string_view path) {
  static constexpr std::pair<std::string_view, int> kPackages[] = {
      {"TumboRacers_MainMenu/", 1},
      {"TumboRacers_CompetitionSelect/", 2},
      {"TumboRacers_PlayerSelectManager/", 3},
      {"TumboRacers_TrackSelect/", 4},
  };
  for (const auto& [pattern, package_class] : kPackages) {
    if (path.find(pattern) != std::string_view::npos) return package_class;
  }
  return 0;
}

// The leading :: selects the function in the unnamed namespace; without it this function would
// call itself forever.
void LogOnce(const std::string& key, const std::string& message) { ::LogOnce(key, message); }

void LogMainMenuHooks() {
  REX_LOG(CoreLogCategory(), info,
          "[MAIN-MENU] scaleform hooks linked memory_file=0x{:08X} open_file=0x{:08X} text=0x{:08X}",
          kMemoryFileAddress, kOpenFileAddress, kMenuTextAddress);
}

// Reads the manifest on the first call unless SetMainMenuFingerprint has already filled the cell.
// The result is a copy, so callers use it without holding the lock.
MainMenuMovieFingerprint MainMenuFingerprint() {
  FingerprintCell& cell = Fingerprint();
  std::lock_guard lock(cell.mutex);
  if (!cell.loaded) {
    const GameManifest& manifest = SupportedGameManifest();
    cell.value = {manifest.main_menu_movie_size, manifest.main_menu_movie_sha256};
    cell.loaded = true;
  }
  return cell.value;
}

void SetMainMenuFingerprint(const MainMenuMovieFingerprint& fingerprint) {
  FingerprintCell& cell = Fingerprint();
  std::lock_guard lock(cell.mutex);
  cell.value = fingerprint;
  cell.loaded = true;
}

void SetScreenOpenedSink(ScreenOpenedSink sink) { g_screen_sink.store(sink); }

void ResetMainMenuHooksForTesting() {
  {
    std::lock_guard lock(OnceKeys().mutex);
    OnceKeys().keys.clear();
  }
  {
    std::lock_guard lock(Cache().mutex);
    Cache().bytes.clear();
    // Forgets the guest block without freeing it; the next patched memory file allocates a new
    // one.
    Cache().address = 0;
  }
  {
    std::lock_guard lock(Fingerprint().mutex);
    Fingerprint().loaded = false;
    Fingerprint().value = {};
  }
  g_open_lines.store(0);
  g_candidate_lines.store(0);
  g_invalid_pointer_logged.store(false);
  g_screen_sink.store(nullptr);
}

MainMenuPatchResult TryPatchMainMenuMovie(uint8_t* base, uint32_t address, uint64_t size) {
  MainMenuPatchResult result;
  const MainMenuMovieFingerprint fingerprint = MainMenuFingerprint();
  // Bounding address + size by 4 GiB comes before the cast to 32 bits, so the cast drops nothing.
  // A different size returns without a log line, while a wrong digest at the right size is logged
  // once.
  if (!fingerprint.known() || address < 0x10000 || address + fingerprint.size > 0x100000000ull ||
      size != fingerprint.size || !GuestRangeReadable(address, static_cast<uint32_t>(fingerprint.size))) {
    return result;
  }
  MoviePatchResult patch =
      PatchMainMenuMovie(rex::memory::TranslateGuestAddress(base, address), static_cast<size_t>(size), fingerprint);
  if (patch.code == MoviePatchCode::kPatched) {
    result.bytes = std::move(patch.bytes);
    result.ok = true;
  } else if (patch.code == MoviePatchCode::kOtherDigest) {
    ::LogOnce("mismatch", "expected movie size matched but fingerprint mismatch actual=" + patch.message);
  } else {
    ::LogOnce("rejected:" + patch.message, "patch rejected reason=" + patch.message);
  }
  return result;
}

// Breadth-first search over guest pointers from the file object, at most four levels deep. Each
// window is first searched for the size with a movie pointer beside it, and only then mined for
// pointers to the next level; the visited set keeps cycles from being followed again.
std::optional<MovieSlots> FindMovieInPackage(uint8_t* base, uint32_t file_object, uint32_t expected_size) {
  std::set<uint32_t> visited{file_object};
  std::vector<uint32_t> level{file_object};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    const uint32_t window = depth == 0 ? 128 : 256;
    std::vector<uint32_t> next;
    for (const uint32_t a : level) {
      if (a < 0x10000 || static_cast<uint64_t>(a) + window > 0x100000000ull || !GuestRangeReadable(a, window)) continue;
      for (uint32_t i = 0; i + 4 <= window; i += 4) {
        if (LoadWord(base, a + i) != expected_size) continue;
        // The pointer may lie on either side of the size: a hit at i = 8 tries a + 4 and a + 12.
        // At a window edge the outer neighbour becomes 0 and is skipped, so nothing outside the
        // checked range is read.
        const uint32_t neighbours[2] = {i >= 4 ? a + i - 4 : 0, i + 4 <= window - 4 ? a + i + 4 : 0};
        for (const uint32_t slot : neighbours) {
          if (slot == 0) continue;
          const uint32_t p = LoadWord(base, slot);
          if (p >= 0x10000 && GuestRangeReadable(p, 4) &&
              std::memcmp(rex::memory::TranslateGuestAddress(base, p), "GFX", 3) == 0) {
            return MovieSlots{slot, a + i, p};
          }
        }
      }
      for (uint32_t i = 0; i + 4 <= window; i += 4) {
        // Caps the work: once 2048 addresses are known no more are collected, but those already
        // queued are still searched.
        if (visited.size() > 2047) break;
        const uint32_t w = LoadWord(base, a + i);
        // Keeps word-aligned values from 0x40000000 to 0x7FFFFFFC. 0x40001230 passes, 0x40001232
        // fails on its low bits and 0x80001230 on its top bits.
        if ((w & 0xC0000003u) == 0x40000000u && visited.insert(w).second) next.push_back(w);
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

void OpenFileHook(rex::PPCContext& ctx, uint8_t* base) {
  ::LogOnce("hook:open", fmt::format("scaleform hook installed address=0x{:08X} (open file)", kOpenFileAddress));
  // Read before the call, since the replaced function may change its argument registers.
  const uint32_t path_address = ctx.r4.u32;
  rex::runtime::CallReplaced(kOpenFileAddress, ctx, base);
  const uint32_t file = ctx.r3.u32;
  InspectOpenedFile(ctx, base, path_address, file);
  // The inspection may have run the title's allocator on this same context, leaving a block
  // address in r3; the title must get its file object.
  ctx.r3.u64 = file;
}

void MemoryFileHook(rex::PPCContext& ctx, uint8_t* base) {
  ::LogOnce("hook:memory", fmt::format("scaleform hook installed address=0x{:08X} (memory file)", kMemoryFileAddress));
  const uint32_t buffer = ctx.r5.u32;
  const uint32_t size = ctx.r6.u32;
  LogCandidate(base, buffer, size);
  MainMenuPatchResult patch = TryPatchMainMenuMovie(base, buffer, size);
  if (patch.ok) {
    PatchedCopy& cache = Cache();
    // Held from the comparison to the store, so two threads bringing the same movie cannot both
    // allocate a copy.
    std::lock_guard lock(cache.mutex);
    const auto length = static_cast<uint32_t>(patch.bytes.size());
    if (cache.address != 0 && cache.bytes == patch.bytes) {
      ctx.r5.u64 = cache.address;
      ctx.r6.u64 = length;
    } else if (rex::memory::Memory* memory = rex::system::kernel_state()->memory();
               const uint32_t copy = memory->SystemHeapAlloc(length, 32, 1)) {
      std::memcpy(rex::memory::TranslateGuestAddress(base, copy), patch.bytes.data(), length);
      // The move empties patch.bytes, so it has to follow the memcpy; length was taken beforehand
      // for the same reason.
      cache.bytes = std::move(patch.bytes);
      cache.address = copy;
      LogPatchApplied(length);
      ctx.r5.u64 = copy;
      ctx.r6.u64 = length;
    } else {
      ::LogOnce("alloc", "patch rejected reason=guest allocation failed");
    }
  }
  // Reached on every path. Unless a copy was placed, r5 and r6 still hold the title's own buffer
  // and size.
  rex::runtime::CallReplaced(kMemoryFileAddress, ctx, base);
}

REX_FUNCTION_OVERRIDE(kOpenFileAddress, OpenFileHook);
REX_FUNCTION_OVERRIDE(kMemoryFileAddress, MemoryFileHook);

}  // namespace tbx

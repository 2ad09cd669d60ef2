/*
 * Takes over the title's script-call routine and recognises four script functions by their number,
 * name and class, after which it knows them by the address of their function object. A call passes
 * CallFunctionHook's cheap tests first (settings, image check, known addresses, function number);
 * only what is left reaches Examine, which classifies it, and RunHandler picks the handler. A
 * handler either overwrites the answer the title has just written or runs the call while the
 * function's bytecode starts with return. Guest threads share the found addresses as atomics, and
 * the log state and the table of patched bodies under a mutex each.
 */
#include "patches/unlock_override.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "title/title_tables.h"
#include "platform/core_log.h"
#include "title/guest_objects.h"
#include "rex/kernel.h"
#include "rex/logging.h"
#include "rex/memory.h"
#include "settings/settings.h"

namespace tbx {

namespace {

using rex::PPCContext;

// Each value minus one is the index into kMatchTable and g_hits, so the three must keep one order:
// kTrackLocked = 3 is row 2, its address is stored in g_hits[2], and CallFunctionHook turns slot 2
// back into kind 3.
enum Kind : int { kNone = 0, kLockCheck = 1, kPreviewLock = 2, kTrackLocked = 3, kLockItem = 4 };

// Number, function name and class name must all agree before a function object counts as this
// kind.
struct MatchRow {
  int kind;
  std::string_view function;
  std::string_view class_name;
  uint32_t number;
};
// The four numbers stand again as literals in CallFunctionHook's last test before Examine; a
// number changed here alone would never get that far. The size 4 is likewise repeated in g_hits
// and in the test of `filled`.
constexpr MatchRow kMatchTable[4] = {
    {kLockCheck, "isCharacterLocked", "KartScreen_PlayerSelectManager", 117},
    {kPreviewLock, "SetLockVisible", "KartSceneCapture2DActor", 279},
    {kTrackLocked, "IsTrackLocked", "KartScreen_TrackSelectMenu", 97},
    {kLockItem, "LockItem", "KartScreen_TrackSelectMenu", 23},
};

// References to the live cells, not copies of their values, so a setting changed while the title
// runs counts from the next load.
struct SettingCells {
  rex::cvar::BoolCell& tracks;
  rex::cvar::BoolCell& characters;
  rex::cvar::BoolCell& online;
};
[[gnu::always_inline]] inline const SettingCells& Cells() {
  static const SettingCells cells{FLAGS_tbx_unlock_race_tracks_storage_(),
                                  FLAGS_tbx_unlock_secret_characters_storage_(), FLAGS_tbx_online_enabled_storage_()};
  return cells;
}

// Both arguments and results travel in ctx. Under the PowerPC calling convention r4 to r6 need not
// survive a call, so handlers take what they need from them beforehand.
void CallTitle(PPCContext& ctx, uint8_t* base) { rex::runtime::CallReplaced(kCallFunctionAddress, ctx, base); }

// The bytes lie in [0x10000, 0x90000000) and inside one committed guest region
// with every bit of `protect`.
bool RegionOk(uint32_t address, uint32_t length, uint32_t protect = rex::memory::kMemoryProtectRead) {
  // Summed in 64 bits so that a range near the top cannot wrap: 0xFFFFFFFE + 4 gives 0x100000002
  // and is refused, where 32 bits would give 2.
  const uint64_t end = uint64_t{address} + length;
  if (length == 0 || address < 0x10000 || end > 0x90000000u) return false;
  rex::memory::Memory* memory = GuestMemory();
  if (memory == nullptr) return false;
  const rex::memory::BaseHeap* heap = memory->LookupHeap(address);
  rex::memory::HeapAllocationInfo info;
  if (heap == nullptr || !heap->QueryRegionInfo(address, &info)) return false;
  if ((info.state & rex::memory::kMemoryAllocationCommit) == 0 || (info.protect & protect) != protect) return false;
  // The query describes one region only, so a range running on into the next one is refused even
  // if that one is readable too.
  return end <= uint64_t{info.base_address} + info.region_size;
}

// False means nothing was written; the lock handlers then go on reporting the title's own answer.
bool WriteGuestU32(uint32_t address, uint32_t value) {
  rex::memory::Memory* memory = GuestMemory();
  return memory != nullptr && RegionOk(address, 4, rex::memory::kMemoryProtectReadWrite) &&
         memory->Write<uint32_t>(address, value);
}

// --- Process state ------------------------------------------------------------

constinit std::atomic<RemotePanelsSource> g_remote_panels{nullptr};

// Without a source every panel is 0 and no seat is remote, which leaves the lock handlers with the
// settings alone. The acquire load pairs with the release store in SetRemotePanelsSource.
RemotePanels CurrentRemotePanels() {
  const RemotePanelsSource source = g_remote_panels.load(std::memory_order_acquire);
  return source != nullptr ? source() : RemotePanels{};
}

// The image check runs once (std::call_once); its result is kept as one byte
// the hot path reads: 0 not checked yet, 1 matches, 2 does not.
struct ImageCheck {
  // Wrapped in a type of its own so that g_image_check can be pointed at an unused flag.
  std::once_flag once;
};
constinit ImageCheck g_first_image_check;
constinit std::atomic<ImageCheck*> g_image_check{&g_first_image_check};
constinit std::atomic<uint8_t> g_image_state{0};

[[gnu::noinline]] bool RunImageCheck(uint8_t* base) {
  // Threads that arrive during the first check wait here until its result is stored, so none of
  // them reads the state as 0 afterwards.
  std::call_once(g_image_check.load()->once, [base] { g_image_state.store(ImageOk(base) ? 1 : 2); });
  return g_image_state.load() == 1;
}

bool ImageCheckPassed(uint8_t* base) {
  const uint8_t state = g_image_state.load(std::memory_order_acquire);
  if (state == 0) [[unlikely]]
    return RunImageCheck(base);
  return state == 1;
}

// The function object found for each kind (0: not yet); never cleared.
constinit std::atomic<uint32_t> g_hits[4] = {};

// Function objects this thread classified as none of the four.
constinit std::atomic<uint64_t> g_miss_generation{0};
// Kept per thread so that looking up a rejected function takes no lock; the price is one
// classification per thread. The generation tells a thread that its set is out of date.
struct MissSet {
  uint64_t generation = 0;
  std::unordered_set<uint32_t> objects;
};
std::unordered_set<uint32_t>& ThreadMisses() {
  thread_local MissSet misses;
  const uint64_t generation = g_miss_generation.load(std::memory_order_relaxed);
  // Reset cannot reach the sets of other threads, so it raises the counter and each thread empties
  // its own set the next time it comes here.
  if (misses.generation != generation) {
    misses.objects.clear();
    misses.generation = generation;
  }
  return misses.objects;
}

// What was logged. Guest threads share it: one mutex, released before lines are written.
struct LogState {
  bool character_roster = false;
  bool setting_logged = false;
  bool last_setting = false;
  // One entry per outcome already logged: id, locked by the title, locked afterwards, remote. The
  // same character is logged again only when one of these differs.
  std::set<std::tuple<int32_t, bool, bool, uint8_t>> character_keys;
  bool track_roster = false;
  // Id, query, locked by the title, locked afterwards; the query keeps the two track functions
  // apart, so one track can give a line for each.
  std::set<std::tuple<int32_t, int32_t, bool, bool>> track_keys;
};
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}
LogState& Logged() {
  static LogState state;
  return state;
}
constinit std::atomic<bool> g_preview_logged{false};

// Bytecode that starts with return, per code address: while one or more calls
// of the function are in flight, the first saved the original bytes and the
// last one out puts them back.
struct SkippedBody {
  // Calls now running with the body skipped; the entry is erased when this reaches 0.
  uint32_t calls = 0;
  uint8_t saved[2] = {};
};
std::mutex& PatchMutex() {
  static std::mutex mutex;
  return mutex;
}
// Keyed by bytecode address and used only under PatchMutex. An entry is present just while its two
// bytes are replaced.
std::unordered_map<uint32_t, SkippedBody>& SkippedBodies() {
  static std::unordered_map<uint32_t, SkippedBody> bodies;
  return bodies;
}

// Another guest thread's interpreter may be reading these bytes while they change
// (it runs the same function unpatched and takes no lock of ours): guest memory is
// the console's memory, whose byte loads and stores are single-copy atomic, so the
// patch is written as relaxed atomic byte stores (on x86 the same plain moves).
bool StoreGuestBytes(rex::memory::Memory& memory, uint32_t address, const uint8_t* bytes, uint32_t length) {
  // The whole range is tested before the first store, so a refusal leaves no half-written patch.
  if (!memory.IsWritable(address, length)) return false;
  uint8_t* to = memory.TranslateVirtual(address);
  for (uint32_t i = 0; i < length; ++i) std::atomic_ref<uint8_t>(to[i]).store(bytes[i], std::memory_order_relaxed);
  return true;
}

// Calls the title's routine with the function's body skipped (its bytecode
// starting with return) for this call. Bytecode that cannot be read and written
// runs unpatched. True when the body was skipped.
bool CallWithBodySkipped(uint32_t function, PPCContext& ctx, uint8_t* base) {
  constexpr uint8_t kReturnNothing[2] = {0x04, 0x0B};
  rex::memory::Memory* memory = GuestMemory();
  const std::optional<uint32_t> code = ReadGuestU32(function + guest::kFunctionCode);
  bool patched = false;
  if (memory != nullptr && code && RegionOk(*code, 2, rex::memory::kMemoryProtectReadWrite)) {
    std::lock_guard lock(PatchMutex());
    auto& bodies = SkippedBodies();
    // Already patched by a call still in flight, on another thread or further up this one: only
    // count it. Saving the bytes again would save the patch itself, and the function would stay
    // skipped for good.
    if (auto it = bodies.find(*code); it != bodies.end()) {
      ++it->second.calls;
      patched = true;
    } else {
      SkippedBody body;
      body.calls = 1;
      // The original bytes are read before the patch goes in, and the entry is added only when
      // both steps worked, so a stored entry can restore the function.
      if (memory->ReadBytes(*code, body.saved, 2) && StoreGuestBytes(*memory, *code, kReturnNothing, 2)) {
        bodies.emplace(*code, body);
        patched = true;
      }
    }
  }
  // The mutex is free during the call: the script may call further functions, which come back
  // through this hook and may need the same non-recursive mutex.
  CallTitle(ctx, base);
  if (patched) {
    std::lock_guard lock(PatchMutex());
    auto& bodies = SkippedBodies();
    // Looked up anew because other threads may have added entries meanwhile, and a rehash
    // invalidates iterators. With two overlapping calls the count goes 1, 2, then 1 when the first
    // returns, and only the second, reaching 0, restores the bytes.
    if (auto it = bodies.find(*code); it != bodies.end() && --it->second.calls == 0) {
      StoreGuestBytes(*memory, *code, it->second.saved, 2);
      bodies.erase(it);
    }
  }
  return patched;
}

// --- The four functions -------------------------------------------------------

void RunLockCheck(PPCContext& ctx, uint8_t* base) {
  // Frame, result address, argument and panel are all taken before the title's routine runs, since
  // the registers may hold something else afterwards.
  const uint32_t frame = ctx.r4.u32;
  const uint32_t result = ctx.r5.u32;
  const ScriptIndexParam param = ReadScriptIndexParam(frame);
  const uint32_t panel = ReadGuestU32(frame + guest::kFrameObject).value_or(0);
  CallTitle(ctx, base);
  // Address 0 means the caller wants no answer, so there is none to change.
  if (result == 0) return;
  const bool setting = Cells().characters.load();
  const std::optional<uint32_t> answer = ReadGuestU32(result);
  if (!answer) return;

  bool locked_after = false;
  uint8_t remote = 0;
  // Only a locked answer is ever changed; an available character stays available whatever the
  // settings say.
  if (*answer != 0) {
    if (Cells().online.load()) {
      const RemotePanels seats = CurrentRemotePanels();
      // A seat not seen has panel 0, so an unreadable panel, also 0, must not be compared or it
      // would match such a seat.
      for (int seat = 0; panel != 0 && seat < 4; ++seat) {
        if (seats.panels[seat] == panel) {
          remote = seats.remote_seats[seat];
          break;
        }
      }
    }
    locked_after = true;
    // Opened when the setting is on or the panel's seat is remote: with 0 and 1, the pairs 0|1,
    // 1|0 and 1|1 give 1, and 0|0 leaves the lock. The index must be known and in range. The write
    // comes last, and if it fails locked_after stays true, so the log tells what the script really
    // sees.
    if ((remote | static_cast<uint8_t>(setting)) == 1 && param.valid && param.value < kCharacterCount &&
        WriteGuestU32(result, 0)) {
      locked_after = false;
    }
  }

  const int32_t id = param.valid ? static_cast<int32_t>(param.value) : -1;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(LogMutex());
    LogState& logged = Logged();
    if (!logged.character_roster) {
      logged.character_roster = true;
      lines.push_back(fmt::format("roster total={} playable={} default={} secret={}", kCharacterCount, kCharacterCount,
                                  kDefaultCharacterCount, kSecretCharacterCount));
    }
    // Logged on the first call and after each change of the setting, not on every query.
    if (!logged.setting_logged || logged.last_setting != setting) {
      logged.setting_logged = true;
      logged.last_setting = setting;
      lines.push_back(fmt::format("enabled={} source=call_function_hook", setting ? "yes" : "no"));
    }
    if (logged.character_keys.insert({id, *answer != 0, locked_after, remote}).second) {
      const std::optional<std::string_view> name =
          param.valid ? CharacterDisplayName(param.value) : std::optional<std::string_view>{};
      lines.push_back(fmt::format("id={} name={} original={} override={} panel={}", id, name.value_or("unknown"),
                                  *answer != 0 ? "locked" : "available", locked_after ? "locked" : "available",
                                  remote != 0 ? "remote" : "local"));
    }
  }
  for (const std::string& line : lines) REX_LOG(CoreLogCategory(), info, "[CHAR-UNLOCK] {}", line);
}

void RunPreviewLock(uint32_t function, PPCContext& ctx, uint8_t* base) {
  if (!Cells().online.load()) {
    CallTitle(ctx, base);
    return;
  }
  bool session = false;
  const RemotePanels seats = CurrentRemotePanels();
  // One remote seat is enough to make it a session; only bit 0 of each entry counts.
  for (int seat = 0; seat < 4; ++seat) session = session || (seats.remote_seats[seat] & 1) != 0;
  if (!session) {
    CallTitle(ctx, base);
    return;
  }
  // The call must stand on the left: it runs the title's routine every time, while the flag on the
  // right only limits the log line to the first skipped call. The other way round, later calls
  // would be dropped.
  if (CallWithBodySkipped(function, ctx, base) && !g_preview_logged.exchange(true)) {
    REX_LOG(CoreLogCategory(), info, "[CHAR-UNLOCK] preview_paint=skipped reason=session");
  }
}

// query 0 IsTrackLocked, 1 LockItem.
void NoteTrack(int32_t query, const ScriptIndexParam& param, bool locked_by_title, bool locked_after) {
  const int32_t id = param.valid ? static_cast<int32_t>(param.value) : -1;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(LogMutex());
    LogState& logged = Logged();
    if (!logged.track_roster) {
      logged.track_roster = true;
      lines.push_back(fmt::format("roster total={} playable={} default={} locked={}", kTrackCount, kTrackCount,
                                  kDefaultTrackCount, kLockedTrackCount));
      lines.push_back("enabled=yes source=availability_hook");
    }
    // Insertion fails for a combination already seen, which keeps a menu that asks again and again
    // to one line for each outcome.
    if (logged.track_keys.insert({id, query, locked_by_title, locked_after}).second) {
      const std::optional<std::string_view> name =
          param.valid ? TrackDisplayName(param.value) : std::optional<std::string_view>{};
      lines.push_back(fmt::format("id={} name={} original={} override={} context={}", id, name.value_or("unknown"),
                                  locked_by_title ? "locked" : "available", locked_after ? "locked" : "available",
                                  query == 0 ? "free_race" : "free_race_list"));
    }
  }
  for (const std::string& line : lines) REX_LOG(CoreLogCategory(), info, "[TRACK-UNLOCK] {}", line);
}

void RunTrackLocked(PPCContext& ctx, uint8_t* base) {
  if (!Cells().tracks.load()) {
    CallTitle(ctx, base);
    return;
  }
  const uint32_t result = ctx.r5.u32;
  const ScriptIndexParam param = ReadScriptIndexParam(ctx.r4.u32);
  CallTitle(ctx, base);
  if (result == 0) return;
  const std::optional<uint32_t> answer = ReadGuestU32(result);
  if (!answer) return;
  // The setting is read a second time after the title's routine, so switching it off during the
  // call leaves the title's answer in place.
  const bool applies = param.valid && param.value < kTrackCount && Cells().tracks.load();
  bool locked_after = *answer != 0;
  if (applies && *answer != 0 && WriteGuestU32(result, 0)) locked_after = false;
  NoteTrack(0, param, *answer != 0, locked_after);
}

// This function is treated by its effect, not by an answer: when the track is to be open, its body
// is skipped so that the locking does not happen.
void RunLockItem(uint32_t function, PPCContext& ctx, uint8_t* base) {
  if (!Cells().tracks.load()) {
    CallTitle(ctx, base);
    return;
  }
  const ScriptIndexParam param = ReadScriptIndexParam(ctx.r4.u32);
  const bool applies = param.valid && param.value < kTrackCount && Cells().tracks.load();
  // A call of this function is itself the title's lock, hence the fixed true. A known index below
  // kTrackCount is noted as original=locked override=available, any other as locked twice.
  NoteTrack(1, param, true, !applies);
  if (applies) {
    CallWithBodySkipped(function, ctx, base);
  } else {
    CallTitle(ctx, base);
  }
}

[[gnu::noinline]] void RunHandler(int kind, uint32_t function, PPCContext& ctx, uint8_t* base) {
  switch (kind) {
    case kLockCheck:
      RunLockCheck(ctx, base);
      break;
    case kPreviewLock:
      RunPreviewLock(function, ctx, base);
      break;
    case kTrackLocked:
      RunTrackLocked(ctx, base);
      break;
    // Reached by kLockItem only: Examine returns before this on kNone, and CallFunctionHook passes
    // 1 to 4.
    default:
      RunLockItem(function, ctx, base);
      break;
  }
}

// Guest words are big-endian, so 117 lies in memory as 00 00 00 75, loads on a little-endian host
// as 0x75000000 and is swapped back to 0x75. There is no region test, so the address must be known
// to be readable.
uint32_t DirectU32(uint8_t* base, uint32_t address) {
  uint32_t value;
  std::memcpy(&value, rex::memory::TranslateGuestAddress(base, address), sizeof(value));
  return rex::byte_swap(value);
}

}  // namespace

void SetRemotePanelsSource(RemotePanelsSource source) { g_remote_panels.store(source, std::memory_order_release); }

std::span<const UnlockFingerprintSite> UnlockFingerprintSites() { return GatedGroup(kUnlockGroup); }

bool ImageOk(uint8_t* base) {
  (void)base;  // read through the region test, as every other guest read
  for (const UnlockFingerprintSite& site : UnlockFingerprintSites()) {
    bool equal = true;
    // A site that cannot be read yields an empty optional, which equals no word, and so counts as
    // a mismatch.
    for (uint32_t i = 0; i < 4 && equal; ++i) equal = ReadGuestU32(site.address + 4 * i) == site.words[i];
    if (!equal) {
      REX_LOG(CoreLogCategory(), warn, "[CHAR-UNLOCK] fingerprint MISMATCH at {}", site.name);
      return false;
    }
  }
  return true;
}

// Goes from the object to its name index, from there to a 4-byte slot of the name table, then to
// the entry and its text. Every step is a checked read, and a failed one ends in an empty name.
std::string ReadObjectName(uint32_t object) {
  const std::optional<uint32_t> index = ReadGuestU32(object + guest::kObjectNameIndex);
  const std::optional<uint32_t> array = ReadGuestU32(kNameTableAddress);
  if (!index || !array) return {};
  // In 32 bits an index of 0x40000000 times 4 would wrap to 0 and read the first slot; in 64 bits
  // the slot is past the limit and refused.
  const uint64_t slot = uint64_t{*array} + uint64_t{*index} * 4;
  if (slot > 0xFFFFFFFFu) return {};
  const std::optional<uint32_t> entry = ReadGuestU32(static_cast<uint32_t>(slot));
  if (!entry) return {};
  const std::optional<uint32_t> flags = ReadGuestU32(*entry);
  if (!flags || (*flags & 1) != 0) return {};
  std::string name;
  // The end mark must be among the 64 bytes, so the longest name returned has 63 characters. Each
  // byte is tested because the text may run up to the edge of a region.
  for (uint32_t i = 0; i < 64; ++i) {
    const uint64_t at = uint64_t{*entry} + guest::kNameEntryText + i;
    if (at > 0xFFFFFFFFu || !RegionOk(static_cast<uint32_t>(at), 1)) return {};
    const uint8_t c = ReadGuestByte(static_cast<uint32_t>(at));
    if (c == 0) return name;
    name.push_back(static_cast<char>(c));
  }
  return {};
}

int Classify(uint32_t function_object) {
  const std::string name = ReadObjectName(function_object);
  const std::optional<uint32_t> number = ReadGuestU32(function_object + guest::kFunctionNumber);
  if (name.empty() || !number) return kNone;
  for (const MatchRow& row : kMatchTable) {
    // The class name costs a second walk through the name table, so it is read only once number
    // and function name agree. The numbers in the table differ, so at most one row can match and
    // its class decides the result.
    if (row.number != *number || row.function != name) continue;
    const std::optional<uint32_t> outer = ReadGuestU32(function_object + guest::kFunctionOuter);
    if (!outer) return kNone;
    return ReadObjectName(*outer) == row.class_name ? row.kind : kNone;
  }
  return kNone;
}

// Finds the argument without running any bytecode: the token at the frame's code position says
// where the variable lives, its property gives the offset, and the value is read from there.
ScriptIndexParam ReadScriptIndexParam(uint32_t frame) {
  if (!RegionOk(frame, 32)) return {};
  const std::optional<uint32_t> code = ReadGuestU32(frame + guest::kFrameCode);
  if (!code || !RegionOk(*code, 9)) return {};
  const uint8_t token = ReadGuestByte(*code);
  // Token 0x00 is a local variable and 0x01 an instance variable. Any other kind of argument is
  // reported as not valid, and the callers then keep the title's behaviour.
  if (token > 0x01) return {};
  const std::optional<uint32_t> property = ReadGuestU32(*code + guest::kCodeVariableProperty);
  if (!property) return {};
  const std::optional<uint32_t> offset = ReadGuestU32(*property + guest::kPropertyOffset);
  const std::optional<uint32_t> base =
      ReadGuestU32(token == 0x00 ? frame + guest::kFrameLocals : frame + guest::kFrameObject);
  if (!offset || !base) return {};
  // With the locals at 0x40001000 and an offset of 8, the value comes from 0x40001008.
  const std::optional<uint32_t> value = ReadGuestU32(*base + *offset);
  if (!value) return {};
  return {*value, true};
}

namespace {

// Classifies a function object this thread has not rejected, remembers what it
// found and runs its handler; kept out of line so that the common paths above
// stay short.
[[gnu::noinline]] void Examine(uint32_t function, PPCContext& ctx, uint8_t* base) {
  std::unordered_set<uint32_t>& misses = ThreadMisses();
  // Meant for functions that share a number with one of the four but differ in name or class: each
  // thread walks their names once.
  if (misses.count(function) != 0) {
    CallTitle(ctx, base);
    return;
  }
  const int kind = Classify(function);
  if (kind == kNone) {
    misses.insert(function);
    CallTitle(ctx, base);
    return;
  }
  // From here on CallFunctionHook finds the address in its loop and skips classification. Two
  // threads finding the same function store the same value, so relaxed order is enough.
  g_hits[kind - 1].store(function, std::memory_order_relaxed);
  const MatchRow& row = kMatchTable[kind - 1];
  REX_LOG(CoreLogCategory(), info, "[UNLOCK-HOOK] found {}.{} at 0x{:08X}", row.class_name, row.function, function);
  RunHandler(kind, function, ctx, base);
}

}  // namespace

void CallFunctionHook(PPCContext& ctx, uint8_t* base) {
  const SettingCells& cells = Cells();
  if (!cells.tracks.load() && !cells.characters.load() && !cells.online.load()) [[likely]] {
    CallTitle(ctx, base);
    return;
  }
  // One differing site switches the whole override off: every call goes to the title unchanged.
  if (!ImageCheckPassed(base)) {
    CallTitle(ctx, base);
    return;
  }
  const uint32_t function = ctx.r6.u32;
  uint32_t filled = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t hit = g_hits[i].load(std::memory_order_relaxed);
    // The test for 0 keeps a null function from matching a slot not yet filled.
    if (hit != 0 && hit == function) {
      RunHandler(i + 1, function, ctx, base);
      return;
    }
    filled += hit != 0;
  }
  // With all four found, another function cannot be one of them, so the search ends for good. A
  // null function must stop here because the next read is unchecked.
  if (filled == 4 || function == 0) {
    CallTitle(ctx, base);
    return;
  }
  // The routine itself reads the function object it calls; so does this, unchecked, for speed.
  const uint32_t number = DirectU32(base, function + guest::kFunctionNumber);
  // Lets nearly everything pass without reading a name: 97 goes on to Examine, 98 straight to the
  // title.
  if (number != 117 && number != 279 && number != 97 && number != 23) {
    CallTitle(ctx, base);
    return;
  }
  Examine(function, ctx, base);
}

namespace unlock_override_testing {
void Reset() {
  // A once-flag cannot be rearmed: each reset takes a fresh one, kept (a call may still hold the old).
  static std::deque<ImageCheck> checks;
  // The fresh flag goes in before the state is cleared: a call that saw state 0 with the used flag
  // would run no check and take 0 for a failure. A deque keeps its elements in place as it grows,
  // so older pointers stay valid.
  g_image_check.store(&checks.emplace_back());
  g_image_state.store(0);
  for (auto& hit : g_hits) hit.store(0);
  g_miss_generation.fetch_add(1);
  {
    std::lock_guard lock(LogMutex());
    Logged() = LogState{};
  }
  g_preview_logged.store(false);
}
}  // namespace unlock_override_testing

}  // namespace tbx

// Puts the hook at the routine's address; CallTitle reaches the replaced routine through the same
// constant.
REX_FUNCTION_OVERRIDE(tbx::kCallFunctionAddress, tbx::CallFunctionHook);

// Answers to the title's character and track lock queries: the override of the
// title's script-call routine changes the outcome of four script functions only
// (isCharacterLocked, SetLockVisible, IsTrackLocked, LockItem), as the unlock
// settings and online play ask. The save is never written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "rex/ppc.h"
#include "title/gated_sites.h"
#include "title/guest_addresses.h"

namespace tbx {

// The override of the script-call routine (kCallFunctionAddress) (r3 object, r4 calling frame, r5 result
// address or 0, r6 function object). Calls the title's routine once on every path.
void CallFunctionHook(rex::PPCContext& ctx, uint8_t* base);

// Online play's character-select seats, for the lock answers: the panel object
// each seat's player uses (0 when not seen) and whether another PC plays that
// seat (bit 0). The online race code registers where they come from at start;
// without it every panel is local.
struct RemotePanels {
  std::array<uint32_t, 4> panels{};
  std::array<uint8_t, 4> remote_seats{};
};
using RemotePanelsSource = RemotePanels (*)();
void SetRemotePanelsSource(RemotePanelsSource source);

// The code sites the override relies on, with the words it expects there (the
// unlock group of the title's gated sites).
using UnlockFingerprintSite = GatedSite;
std::span<const UnlockFingerprintSite> UnlockFingerprintSites();
// Both sites hold their words; the first that differs is logged as a warning.
bool ImageOk(uint8_t* base);

// 1 isCharacterLocked, 2 SetLockVisible, 3 IsTrackLocked, 4 LockItem; 0 none.
int Classify(uint32_t function_object);
// The object's name from the title's name table; empty when anything cannot be
// read, for a wide name and for 64 bytes without an end.
std::string ReadObjectName(uint32_t object);

struct ScriptIndexParam {
  uint32_t value = 0;
  bool valid = false;
};
// The value of the call's first argument when it is a local or instance variable.
ScriptIndexParam ReadScriptIndexParam(uint32_t frame);

namespace unlock_override_testing {
// Forgets the image check, the found functions, every thread's rejected
// functions and what was logged, as at the start of the process.
void Reset();
}  // namespace unlock_override_testing

}  // namespace tbx

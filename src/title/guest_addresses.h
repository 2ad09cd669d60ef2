// Guest addresses of the title's functions and globals that the port hooks,
// calls or reads, each named once. The sites whose instruction words gate an
// override are in gated_sites.h; the fields of the title's objects in
// guest_objects.h.
#pragma once

#include <cstdint>

#include "title/gated_sites.h"

namespace tbx {

// The window host: the kernel import slot through which the title presents.
inline constexpr uint32_t kVdSwapImportSlot = 0x834DB0F4;

// Settings at start: the function that plays the intro movies.
inline constexpr uint32_t kIntroFunctionAddress = 0x823BF3E8;

// Frame pacing: the frame loop's functions and the globals its report reads.
namespace pacing_guest {
inline constexpr uint32_t kPresentInterval = 0x82B583B0;
inline constexpr uint32_t kTitleRateLimit = 0x825A4D70;
inline constexpr uint32_t kMainLoop = 0x82A42C30;
inline constexpr uint32_t kFrameDelta = 0x82A40CB0;
inline constexpr uint32_t kEngineTick = gated_site::kEngineTick.address;
inline constexpr uint32_t kWorldTick = 0x825E91E0;
inline constexpr uint32_t kRenderSync = 0x82558F28;
inline constexpr uint32_t kPhysicsDelta = 0x82794FA8;
inline constexpr uint32_t kPhysicsStep = 0x832A88D8;
inline constexpr uint32_t kGroupCalls[5] = {0x825ED758, 0x825ED948, 0x825EDB40, 0x825EDD38, 0x825EDF30};
inline constexpr uint32_t kEnginePresent = 0x829EAAA8;
inline constexpr uint32_t kPrepare = 0x82B58560;
inline constexpr uint32_t kD3dSwap = 0x82B592A8;
inline constexpr uint32_t kFrameDeltaValue = 0x83C04F98;  // big-endian double, seconds
}  // namespace pacing_guest

// The main-menu patch: the package open and memory file, the menu text lookup,
// and what the text override calls and reads.
inline constexpr uint32_t kOpenFileAddress = 0x82C22F28;
inline constexpr uint32_t kMemoryFileAddress = 0x82BD99F8;
inline constexpr uint32_t kMenuTextAddress = 0x82A46B68;
inline constexpr uint32_t kAllocatorGlobal = 0x83C1D568;
inline constexpr uint32_t kNativeTableAddress = 0x83C77308;
inline constexpr uint32_t kStringAssignAddress = 0x823B5E08;
inline constexpr uint32_t kTitleFreeAddress = 0x822E80C8;  // the title's memory free

// The achievements menu: the title's achievements-UI call.
inline constexpr uint32_t kAchievementsMenuAddress = 0x830D8E58;

// The unlock override: the script-call routine, the name lookup and the
// global that holds the address of the name array.
inline constexpr uint32_t kCallFunctionAddress = gated_site::kCallFunction.address;
inline constexpr uint32_t kNameToStringAddress = gated_site::kNameToString.address;
inline constexpr uint32_t kNameTableAddress = 0x83CF5EB8;

}  // namespace tbx

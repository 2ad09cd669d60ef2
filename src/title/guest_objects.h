#pragma once

// Checked reads of the title's game objects in guest memory, and where those
// objects and their fields lie. The title keeps running while the host reads,
// so an object may be freed or replaced under us: every read first asks the
// guest heap whether the whole value lies in committed, readable memory, and a
// refused read is an empty result, never a fault.

#include <cstdint>
#include <optional>
#include <string>

#include "rex/memory.h"

namespace tbx {

namespace guest {

// Title globals.
inline constexpr uint32_t kWorldPointer = 0x83CE2DD0;
inline constexpr uint32_t kEnginePointer = 0x83CE2624;

// World object -> +80 -> +60 (a table of objects) -> +0 = the world-info object.
inline constexpr uint32_t kWorldLink = 80;
inline constexpr uint32_t kWorldLinkTable = 60;
inline constexpr uint32_t kWorldTableInfo = 0;

// World-info object.
inline constexpr uint32_t kWorldInfoGameTime = 964;  // float seconds
inline constexpr uint32_t kWorldInfoGameInfo = 1072;
inline constexpr uint32_t kWorldInfoFirstKart = 1104;

// Game-info object.
inline constexpr uint32_t kGameInfoPrimaryController = 912;  // 4 and above: missing
inline constexpr uint32_t kGameInfoRacePhase = 992;          // u8, valid 0-4

// Engine object.
inline constexpr uint32_t kEnginePlayerEntries = 1204;
inline constexpr uint32_t kEnginePlayerCount = 1208;

// Player entry.
inline constexpr uint32_t kEntryController = 64;  // 0: the entry has none
inline constexpr uint32_t kEntryUserIndex = 100;

// Controller.
inline constexpr uint32_t kControllerKart = 456;

// Kart pawn.
inline constexpr uint32_t kKartPosition = 84;          // 3 floats
inline constexpr uint32_t kKartRotation = 96;          // 3 signed integer angles
inline constexpr uint32_t kKartVelocity = 304;         // 3 floats
inline constexpr uint32_t kKartAngularVelocity = 328;  // 3 floats
inline constexpr uint32_t kKartController = 484;
inline constexpr uint32_t kKartNext = 488;
inline constexpr uint32_t kKartFlags = 1172;
inline constexpr uint32_t kKartSpeed = 1380;        // float
inline constexpr uint32_t kKartOrientation = 1392;  // quaternion x, y, z, w
inline constexpr uint32_t kKartDriftValue = 1504;   // signed
inline constexpr uint32_t kKartDriftAmount = 1520;  // float
inline constexpr uint32_t kKartBoostValue = 1620;   // float
inline constexpr uint32_t kKartBoostAmount = 1628;  // float
inline constexpr uint32_t kKartBoostCount = 1636;   // signed
inline constexpr uint32_t kKartCheckpointNode = 1668;
inline constexpr uint32_t kKartPlace = 1808;           // signed
inline constexpr uint32_t kKartFinishPosition = 1816;  // signed, above 0 once finished
inline constexpr uint32_t kKartLap = 1820;             // signed
inline constexpr uint32_t kKartRaceClock = 1824;       // float seconds
inline constexpr uint32_t kKartThrottle = 1864;        // float
inline constexpr uint32_t kKartBrake = 1872;           // float
inline constexpr uint32_t kKartSteer = 1876;           // float
inline constexpr uint32_t kKartCharacter = 2140;
inline constexpr uint32_t kKartIndex = 2144;  // signed slot in the race
// Race sync reads a pawn only when this much of it lies in one readable run.
inline constexpr uint32_t kKartPawnSize = 2392;

inline constexpr uint32_t kKartFlagRacingAi = 0x400000;
inline constexpr uint32_t kKartFlagInRace = 0x2;

// Character record and checkpoint node.
inline constexpr uint32_t kCharacterId = 452;         // u8, 0-11
inline constexpr uint32_t kCheckpointDistance = 656;  // float

// Movie object (an object the title calls movie methods on): the key of its
// movie, which several objects can share.
inline constexpr uint32_t kMovieKey = 52;

// Character-select panel, a movie object (the four panels share their key).
// The pad field K is found at run time: a multiple of 4 from 768 to 1788, 1100
// in the supported title; the others follow it.
inline constexpr uint32_t kPanelScreen = kMovieKey;
inline constexpr uint32_t kPanelPadFieldFirst = 768;
inline constexpr uint32_t kPanelPadFieldLast = 1788;
inline constexpr uint32_t kPanelPadFieldSupported = 1100;
inline constexpr uint32_t kPanelGameInfo = 4;    // K + 4
inline constexpr uint32_t kPanelParent = 76;     // K + 76
inline constexpr uint32_t kPanelState = 81;      // K + 81, u8: the panel's pick (not joined, choosing, confirmed)
inline constexpr uint32_t kPanelCharacter = 92;  // K + 92

// The script engine. A call's frame: the object the script runs on, the next
// bytecode and the local variables.
inline constexpr uint32_t kFrameObject = 20;
inline constexpr uint32_t kFrameCode = 24;
inline constexpr uint32_t kFrameLocals = 28;
// Bytecode: a variable token (0x00 local, 0x01 instance) is followed, 5 bytes
// on, by its property object; a property says where its value lies in the
// locals or the object.
inline constexpr uint32_t kCodeVariableProperty = 5;
inline constexpr uint32_t kPropertyOffset = 84;
// Script objects: a function's class, the index of an object's name in the name
// array, a function's bytecode and its native number.
inline constexpr uint32_t kFunctionOuter = 40;
inline constexpr uint32_t kObjectNameIndex = 44;
inline constexpr uint32_t kFunctionCode = 76;
inline constexpr uint32_t kFunctionNumber = 80;
// A name-array entry: a flags word (bit 0: a wide name), then the name.
inline constexpr uint32_t kNameEntryText = 8;
// Virtual function slots: the text lookup of a script object (the menu text
// override calls it), the allocation of the title's allocator.
inline constexpr uint32_t kTextLookupSlot = 0x1A8;
inline constexpr uint32_t kAllocatorAllocateSlot = 40;

// Engine strings: a 12-byte descriptor {data, count with the terminator,
// capacity} of UTF-16BE units.
inline constexpr uint32_t kStringData = 0;
inline constexpr uint32_t kStringCount = 4;
inline constexpr uint32_t kStringCapacity = 8;

// Race phases of the game-info object.
inline constexpr uint8_t kPhaseCinematic = 0;
inline constexpr uint8_t kPhaseCountdown = 1;
inline constexpr uint8_t kPhaseRacing = 2;
inline constexpr uint8_t kPhaseMenu = 3;
inline constexpr uint8_t kPhaseFinished = 4;

}  // namespace guest

// The race phase names, indexed by phase 0-4.
inline constexpr const char* RacePhaseNames[] = {"cinematic", "countdown", "racing", "menu", "finished"};

// True when `address` is at least 0x10000, the range does not wrap and all of
// it lies in one run of committed, readable pages of one guest heap. False
// without a kernel state.
bool GuestRangeReadable(uint32_t address, uint32_t length);
// True when `address` is at least 0x10000, the range does not wrap and all of
// it lies in committed, writable guest pages. False without a kernel state.
bool GuestRangeWritable(uint32_t address, uint32_t length);

// The running title's guest memory; null when no kernel state exists.
rex::memory::Memory* GuestMemory();

// The big-endian word at the address, or empty unless all four bytes are
// readable (and the address is 0x10000-0x8FFFFFFC).
std::optional<uint32_t> ReadGuestU32(uint32_t address);
// The byte at the address, 0 when it is not readable (0x10000-0x8FFFFFFF).
uint8_t ReadGuestByte(uint32_t address);
// The word reinterpreted; 0 when unreadable.
float ReadGuestFloat(uint32_t address);
int32_t ReadGuestI32(uint32_t address);

// The world-info object of the current world, and its game-info object; 0 when
// any link of the chain is unreadable or 0.
uint32_t FindWorldInfo();
uint32_t FindGameInfo();

// The title's engine string whose 12-byte descriptor {data, count with the
// terminator, capacity} is at `address`: UTF-16BE units, ASCII kept, others
// '?'. Only strings beginning like "open" or "start" are read; anything else,
// and any descriptor or characters outside readable guest memory, is empty.
std::string ReadGuestFString(const uint8_t* base, uint32_t address);

}  // namespace tbx

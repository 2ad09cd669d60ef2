// Title-function overrides of the online layer, and the decoders of what they
// read from the title.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "online/online_service.h"
#include "rex/ppc.h"

namespace tbx {

using rex::PPCContext;

// Traced pass-through overrides.
void XSessionCreateHook(PPCContext& ctx, uint8_t* base);
void XSessionDeleteHook(PPCContext& ctx, uint8_t* base);
void XSessionJoinLocalHook(PPCContext& ctx, uint8_t* base);
void XSessionJoinRemoteHook(PPCContext& ctx, uint8_t* base);
void XSessionLeaveLocalHook(PPCContext& ctx, uint8_t* base);
void XSessionLeaveRemoteHook(PPCContext& ctx, uint8_t* base);
void XSessionStartHook(PPCContext& ctx, uint8_t* base);
void XSessionEndHook(PPCContext& ctx, uint8_t* base);
void XSessionSearchHook(PPCContext& ctx, uint8_t* base);
void XNetGetTitleXnAddrHook(PPCContext& ctx, uint8_t* base);
void XNetXnAddrToInAddrHook(PPCContext& ctx, uint8_t* base);
void XNetQosListenHook(PPCContext& ctx, uint8_t* base);
void CreateOnlineGameHook(PPCContext& ctx, uint8_t* base);
void FindOnlineGamesHook(PPCContext& ctx, uint8_t* base);
void JoinOnlineGameHook(PPCContext& ctx, uint8_t* base);
void StartOnlineGameHook(PPCContext& ctx, uint8_t* base);
void EndOnlineGameHook(PPCContext& ctx, uint8_t* base);
void ShowInviteUIHook(PPCContext& ctx, uint8_t* base);
void CreateNamedNetDriverHook(PPCContext& ctx, uint8_t* base);
void ClientTravelHook(PPCContext& ctx, uint8_t* base);
void NetSocketHook(PPCContext& ctx, uint8_t* base);
void NetSendToHook(PPCContext& ctx, uint8_t* base);
void NetRecvFromHook(PPCContext& ctx, uint8_t* base);
void XamUserGetXuidAHook(PPCContext& ctx, uint8_t* base);
void XamUserGetXuidBHook(PPCContext& ctx, uint8_t* base);

// Live profile (player 0 reported as signed in to the console's online service).
void XamUserGetSigninStateHook(PPCContext& ctx, uint8_t* base);
void XamUserCheckPrivilegeHook(PPCContext& ctx, uint8_t* base);
void XamUserGetSigninInfoHook(PPCContext& ctx, uint8_t* base);
void XamUserGetNameHook(PPCContext& ctx, uint8_t* base);

// Movie calls and srand.
void MovieActionScriptVoidHook(PPCContext& ctx, uint8_t* base);
void MovieExternalCallHook(PPCContext& ctx, uint8_t* base);
void CrtSrandHook(PPCContext& ctx, uint8_t* base);

// Controller input and the console command.
void InputGetStateHook(PPCContext& ctx, uint8_t* base);
void ActorConsoleCommandHook(PPCContext& ctx, uint8_t* base);

// The profile reported to the title for player 0.
struct LiveProfile {
  uint8_t signed_in = 0;
  uint64_t xuid = 0;
  std::string name;  // at most 15 printable ASCII characters
};

// True only for the exact value "1".
bool LiveProfileSwitchOn(const char* value);
// 0x0009 in the top 16 bits, a hash of the friend code below, never 0x0009000000000000.
uint64_t LiveXuid(std::string_view friend_code);
// The profile for a service identity (online play on or off).
LiveProfile MakeLiveProfile(const online::SignedInPlayer& identity, bool online_play);
// The profile now: off unless TBX_ONLINE_LIVE_PROFILE is "1" (read once).
LiveProfile ResolveLiveProfile();
// Tests only: the profile ResolveLiveProfile gives while set (none: the usual one).
void SetLiveProfileForTesting(std::optional<LiveProfile> profile);

// A short printable title string: at most 31 characters from 0x20-0x7E, each
// byte readable and in 0x10000..0x8FFFFFFF; empty otherwise.
std::string ReadGuestCString(uint8_t* base, uint32_t address);

// The first argument of a movie's external call.
struct MovieArgument {
  std::optional<uint32_t> number;
  std::string text;
};
// A whole number from -1 to 65535 as the title's u32 (-1 gives 0xFFFFFFFF).
std::optional<uint32_t> MovieWholeNumber(double value);
// Decodes the first of `count` movie values at `args` (empty when none or unreadable).
MovieArgument ReadMovieArgument(uint8_t* base, uint32_t args, uint32_t count);
// The method name of a script call record at `record` (0x1F, then the name), empty
// when the record is not one or cannot be read.
std::string ReadMovieMethodName(uint8_t* base, uint32_t record);

}  // namespace tbx

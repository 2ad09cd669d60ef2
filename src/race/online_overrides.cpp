// Traced pass-through, Live profile, movie-call and srand overrides.
#include "race/online_overrides.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "online/runtime/online_runtime.h"
#include "patches/menu_reports.h"
#include "title/gated_sites.h"
#include "title/guest_objects.h"
#include "race/online_guest_access.h"
#include "race/online_game_hook.h"
#include "race/online_guest_state.h"
#include "race/online_probe_guest.h"
#include "race/online_race_telemetry_guest.h"

namespace tbx {
namespace {

namespace site = gated_site;

void CallBody(uint32_t guest, PPCContext& ctx, uint8_t* base) { rex::runtime::CallReplaced(guest, ctx, base); }

constexpr int kNoCounter = -1;

void TraceXboxCall(const GatedSite& site, const char* label, uint32_t message_id, int counter, PPCContext& ctx,
                   uint8_t* base) {
  const uint32_t guest = site.address;
  if (!GroupOk(site.group, base)) {
    CallBody(guest, ctx, base);
    return;
  }
  if (counter != kNoCounter) HookCallCounters()[counter].fetch_add(1);
  const uint32_t lr = static_cast<uint32_t>(ctx.lr);
  const uint32_t r3 = ctx.r3.u32, r4 = ctx.r4.u32, r5 = ctx.r5.u32, r6 = ctx.r6.u32;
  CallBody(guest, ctx, base);
  const uint32_t result = ctx.r3.u32;
  char args[160];
  std::snprintf(args, sizeof(args), "msg=0x%08X lr=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X", message_id, lr, r3,
                r4, r5, r6);
  LogXbox(kXboxCallClass, label, (static_cast<uint64_t>(result) << 32) + lr, label, args, result);
}

// The port of the address record after the call; 0 when the record is out of
// range or cannot be read.
uint32_t SocketPort(uint32_t record) {
  if (record < 0x10000u || static_cast<uint64_t>(record) + 4 > 0x90000000ull) return 0;
  return ReadGuestU16(record + 2).value_or(0);
}

enum class SocketCall { kSocket, kSendTo, kRecvFrom };

void TraceSocketCall(const GatedSite& site, const char* label, SocketCall kind, int counter, PPCContext& ctx,
                     uint8_t* base) {
  const uint32_t guest = site.address;
  if (!GroupOk(site.group, base)) {
    CallBody(guest, ctx, base);
    return;
  }
  HookCallCounters()[counter].fetch_add(1);
  const uint32_t lr = static_cast<uint32_t>(ctx.lr);
  const uint32_t r3 = ctx.r3.u32, r4 = ctx.r4.u32, r5 = ctx.r5.u32, r6 = ctx.r6.u32, r7 = ctx.r7.u32;
  CallBody(guest, ctx, base);
  const uint32_t result = ctx.r3.u32;
  char args[160];
  if (kind == SocketCall::kSocket) {
    std::snprintf(args, sizeof(args), "af=%u type=%u proto=%u lr=0x%08X", r3, r4, r5, lr);
  } else {
    std::snprintf(args, sizeof(args), "sock=0x%X len=%u flags=0x%X port=%u lr=0x%08X", r3, r5, r6, SocketPort(r7), lr);
  }
  const uint64_t failed = result >= 0xFFFF0000u ? 1 : 0;
  LogXbox(kSocketCallClass, label, (failed << 32) + lr, label, args, result);
}

void LogXamUserCall(const char* label, uint32_t caller, uint32_t user, uint32_t result, bool reported) {
  char args[160];
  std::snprintf(args, sizeof(args), "user=%u lr=0x%08X live_reported=%s", user, caller, reported ? "yes" : "no");
  const uint64_t change = (static_cast<uint64_t>(result) << 32) + (static_cast<uint64_t>(reported) << 31) + caller;
  LogXbox(kXboxCallClass, label, change, label, args, result);
}

// A value other than the usual FNV-1a offset basis, fixed for every run.
constexpr uint64_t kXuidHashStart = 0x7B6A1C05D34E9F21ull;
constexpr uint64_t kFnvPrime = 0x00000100000001B3ull;

}  // namespace

#define TBX_TRACED(hook, site, label, message, counter) \
  void hook(PPCContext& ctx, uint8_t* base) { TraceXboxCall(site, label, message, counter, ctx, base); }

TBX_TRACED(XSessionCreateHook, site::kSessionCreate, "XSessionCreate", 0x000B0010, kHookXSessionCreate)
TBX_TRACED(XSessionDeleteHook, site::kSessionDelete, "XSessionDelete", 0x000B0011, kNoCounter)
TBX_TRACED(XSessionJoinLocalHook, site::kSessionJoinLocal, "XSessionJoinLocal", 0x000B0012, kNoCounter)
TBX_TRACED(XSessionJoinRemoteHook, site::kSessionJoinRemote, "XSessionJoinRemote", 0x000B0012, kHookXSessionJoinRemote)
TBX_TRACED(XSessionLeaveLocalHook, site::kSessionLeaveLocal, "XSessionLeaveLocal", 0x000B0013, kNoCounter)
TBX_TRACED(XSessionLeaveRemoteHook, site::kSessionLeaveRemote, "XSessionLeaveRemote", 0x000B0013, kNoCounter)
TBX_TRACED(XSessionStartHook, site::kSessionStart, "XSessionStart", 0x000B0014, kNoCounter)
TBX_TRACED(XSessionEndHook, site::kSessionEnd, "XSessionEnd", 0x000B0015, kNoCounter)
TBX_TRACED(XSessionSearchHook, site::kSessionSearch, "XSessionSearch", 0x000B0016, kNoCounter)
TBX_TRACED(XNetGetTitleXnAddrHook, site::kTitleXnAddr, "XNetGetTitleXnAddr", 0, kNoCounter)
TBX_TRACED(XNetXnAddrToInAddrHook, site::kXnAddrToInAddr, "XNetXnAddrToInAddr", 0, kNoCounter)
TBX_TRACED(XNetQosListenHook, site::kQosListen, "XNetQosListen", 0, kNoCounter)
TBX_TRACED(CreateOnlineGameHook, site::kCreateOnlineGame, "Live.CreateOnlineGame", 0, kHookCreateOnlineGame)
TBX_TRACED(FindOnlineGamesHook, site::kFindOnlineGames, "Live.FindOnlineGames", 0, kNoCounter)
TBX_TRACED(JoinOnlineGameHook, site::kJoinOnlineGame, "Live.JoinOnlineGame", 0, kHookJoinOnlineGame)
TBX_TRACED(StartOnlineGameHook, site::kStartOnlineGame, "Live.StartOnlineGame", 0, kNoCounter)
TBX_TRACED(EndOnlineGameHook, site::kEndOnlineGame, "Live.EndOnlineGame", 0, kNoCounter)
TBX_TRACED(ShowInviteUIHook, site::kShowInviteUI, "Live.ShowInviteUI", 0, kNoCounter)
TBX_TRACED(CreateNamedNetDriverHook, site::kCreateNamedNetDriver, "CreateNamedNetDriver", 0, kHookCreateNamedNetDriver)
TBX_TRACED(ClientTravelHook, site::kClientTravel, "ClientTravel", 0, kHookClientTravel)
TBX_TRACED(XamUserGetXuidAHook, site::kGetXuidA, "XamUserGetXUID_A", 0, kNoCounter)
TBX_TRACED(XamUserGetXuidBHook, site::kGetXuidB, "XamUserGetXUID_B", 0, kNoCounter)
#undef TBX_TRACED

void NetSocketHook(PPCContext& ctx, uint8_t* base) {
  TraceSocketCall(site::kNetSocket, "NetDll_socket", SocketCall::kSocket, kHookSocket, ctx, base);
}
void NetSendToHook(PPCContext& ctx, uint8_t* base) {
  TraceSocketCall(site::kNetSendTo, "NetDll_sendto", SocketCall::kSendTo, kHookSendTo, ctx, base);
}
void NetRecvFromHook(PPCContext& ctx, uint8_t* base) {
  TraceSocketCall(site::kNetRecvFrom, "NetDll_recvfrom", SocketCall::kRecvFrom, kHookRecvFrom, ctx, base);
}

// --- Live profile -----------------------------------------------------------

bool LiveProfileSwitchOn(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

uint64_t LiveXuid(std::string_view friend_code) {
  uint64_t hash = kXuidHashStart;
  for (unsigned char c : friend_code) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  uint64_t low = hash & 0x0000FFFFFFFFFFFFull;
  if (low == 0) low = 1;
  return low | 0x0009000000000000ull;
}

LiveProfile MakeLiveProfile(const online::SignedInPlayer& identity, bool online_play) {
  LiveProfile profile;
  if (!identity.signed_in || !online_play || identity.player_id.empty()) return profile;
  profile.signed_in = 1;
  profile.xuid = LiveXuid(identity.player_id);
  const std::string& source = identity.name.empty() ? identity.player_id : identity.name;
  for (char c : source.substr(0, 15)) {
    const unsigned char u = static_cast<unsigned char>(c);
    profile.name.push_back(u >= 0x20 && u <= 0x7E ? c : '?');
  }
  return profile;
}

namespace {
std::mutex g_test_profile_mutex;
std::optional<LiveProfile> g_test_profile;
}  // namespace

void SetLiveProfileForTesting(std::optional<LiveProfile> profile) {
  std::lock_guard lock(g_test_profile_mutex);
  g_test_profile = std::move(profile);
}

LiveProfile ResolveLiveProfile() {
  {
    std::lock_guard lock(g_test_profile_mutex);
    if (g_test_profile) return *g_test_profile;
  }
  static const bool feature = LiveProfileSwitchOn(std::getenv("TBX_ONLINE_LIVE_PROFILE"));
  if (!feature) return {};
  const bool online_play = OnlinePlayEnabled();
  online::SignedInPlayer identity;
  if (online_play) identity = online::GetOnlineRuntime()->SignedInIdentity();
  LiveProfile profile = MakeLiveProfile(identity, online_play);
  const std::string text =
      profile.signed_in ? "live profile reported code=" + identity.player_id : std::string("live profile off");
  LogOnlineGame("live_profile", profile.signed_in, text);
  return profile;
}

void XamUserGetSigninStateHook(PPCContext& ctx, uint8_t* base) {
  const bool group = GroupOk(site::kSigninState.group, base);
  const uint32_t user = ctx.r3.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  if (group && user == 0 && ResolveLiveProfile().signed_in) {
    ctx.r3.u64 = 2;
    LogXamUserCall("XamUserGetSigninState", caller, 0, 2, true);
    return;
  }
  CallBody(site::kSigninState.address, ctx, base);
  if (group) LogXamUserCall("XamUserGetSigninState", caller, user, ctx.r3.u32, false);
}

void XamUserCheckPrivilegeHook(PPCContext& ctx, uint8_t* base) {
  const uint32_t result_address = ctx.r5.u32;
  if (ctx.r3.u32 == 0 && result_address != 0 && GroupOk(site::kCheckPrivilege.group, base) &&
      ResolveLiveProfile().signed_in && WriteGuestU32(result_address, 1)) {
    ctx.r3.u64 = 0;
    return;
  }
  CallBody(site::kCheckPrivilege.address, ctx, base);
}

void XamUserGetSigninInfoHook(PPCContext& ctx, uint8_t* base) {
  const uint32_t user = ctx.r3.u32;
  const uint32_t record = ctx.r5.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  CallBody(site::kSigninInfo.address, ctx, base);
  if (!GroupOk(site::kSigninInfo.group, base)) return;
  bool reported = false;
  if (user == 0 && record != 0) {
    const LiveProfile profile = ResolveLiveProfile();
    if (profile.signed_in) {
      uint8_t name[16] = {};
      std::memcpy(name, profile.name.data(), std::min<size_t>(profile.name.size(), 15));
      reported = WriteGuestU64(record + 0, profile.xuid) && WriteGuestU32(record + 8, 1) &&
                 WriteGuestU32(record + 12, 2) && WriteGuestBytes(record + 24, name, sizeof(name));
      if (reported) ctx.r3.u64 = 0;
    }
  }
  LogXamUserCall("XamUserGetSigninInfo", caller, user, ctx.r3.u32, reported);
}

void XamUserGetNameHook(PPCContext& ctx, uint8_t* base) {
  const uint32_t buffer = ctx.r4.u32;
  const uint32_t size = ctx.r5.u32;
  if (size >= 2 && size <= 256 && buffer != 0 && ctx.r3.u32 == 0 && GroupOk(site::kGetName.group, base)) {
    const LiveProfile profile = ResolveLiveProfile();
    if (profile.signed_in) {
      std::string text = profile.name.substr(0, size - 1);
      text.push_back('\0');
      if (WriteGuestBytes(buffer, text.data(), static_cast<uint32_t>(text.size()))) {
        ctx.r3.u64 = 0;
        return;
      }
    }
  }
  CallBody(site::kGetName.address, ctx, base);
}

// --- Movie calls and srand --------------------------------------------------

std::string ReadGuestCString(uint8_t*, uint32_t address) {
  std::string text;
  for (uint32_t i = 0; i < 32; ++i) {
    const uint64_t at = static_cast<uint64_t>(address) + i;
    if (at < 0x10000u || at >= 0x90000000ull) return {};
    const std::optional<uint8_t> byte = ReadGuestByteChecked(static_cast<uint32_t>(at));
    if (!byte) return {};
    if (*byte == 0) return text;
    if (*byte < 0x20 || *byte > 0x7E) return {};
    text.push_back(static_cast<char>(*byte));
  }
  return {};
}

std::optional<uint32_t> MovieWholeNumber(double value) {
  if (!std::isfinite(value) || value != std::floor(value) || value < -1.0 || value > 65535.0) return std::nullopt;
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

MovieArgument ReadMovieArgument(uint8_t* base, uint32_t args, uint32_t count) {
  MovieArgument argument;
  if (count == 0 || args < 0x10000u || static_cast<uint64_t>(args) + 32 > 0x90000000ull) return argument;
  uint8_t value[32];
  if (!ReadGuestBytes(args, value, sizeof(value))) return argument;
  auto u32_at = [&](size_t at) {
    return (uint32_t{value[at]} << 24) | (uint32_t{value[at + 1]} << 16) | (uint32_t{value[at + 2]} << 8) |
           value[at + 3];
  };
  const uint32_t type_word = u32_at(12);
  const uint32_t type = type_word & 0x0F;
  const bool managed = (type_word & 0x40) != 0;
  switch (type) {
    case 3:
    case 4:
      argument.number = u32_at(16);
      break;
    case 5: {
      const uint64_t bits = (static_cast<uint64_t>(u32_at(16)) << 32) | u32_at(20);
      double number;
      std::memcpy(&number, &bits, sizeof(number));
      argument.number = MovieWholeNumber(number);
      break;
    }
    case 6: {
      uint32_t chars = u32_at(16);
      if (managed && chars != 0) chars = ReadGuestU32(chars).value_or(0);
      if (chars != 0) argument.text = ReadGuestCString(base, chars);
      break;
    }
    default:
      break;
  }
  return argument;
}

std::string ReadMovieMethodName(uint8_t*, uint32_t record) {
  if (record < 0x10000u || ReadGuestByteChecked(record).value_or(0) != 0x1F) return {};
  std::string name;
  for (uint32_t i = 1; i <= 32; ++i) {
    const std::optional<uint8_t> byte = ReadGuestByteChecked(record + i);
    if (!byte) return {};
    if (*byte == 0) break;
    name.push_back(static_cast<char>(*byte));
  }
  return name;
}

void MovieActionScriptVoidHook(PPCContext& ctx, uint8_t* base) {
  if (OnlinePlayEnabled() && GroupOk(site::kMovieActionScriptVoid.group, base)) {
    const uint32_t object = ctx.r3.u32;
    const uint32_t record = ReadGuestU32(ctx.r4.u32 + guest::kFrameCode).value_or(0);
    const uint32_t movie = ReadGuestU32(object + guest::kMovieKey).value_or(0);
    ReportMovieCall(movie, object, ReadMovieMethodName(base, record));
  }
  CallBody(site::kMovieActionScriptVoid.address, ctx, base);
}

void MovieExternalCallHook(PPCContext& ctx, uint8_t* base) {
  if (OnlinePlayEnabled() && GroupOk(site::kMovieExternalCall.group, base)) {
    const std::string name = ReadGuestCString(base, ctx.r5.u32);
    if (name == "SelectMenu" || name == "SetAIDifficulty" || name == "SelectCompetitionType") {
      const MovieArgument argument = ReadMovieArgument(base, ctx.r6.u32, ctx.r7.u32);
      ReportExternalCall(name, argument.number, argument.text);
    }
  }
  CallBody(site::kMovieExternalCall.address, ctx, base);
}

void CrtSrandHook(PPCContext& ctx, uint8_t* base) {
  if (GroupOk(site::kCrtSrand.group, base)) online_probe::LogSrandSeed(ctx.r3.u32, static_cast<uint32_t>(ctx.lr));
  CallBody(site::kCrtSrand.address, ctx, base);
}

}  // namespace tbx

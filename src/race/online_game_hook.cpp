#include "race/online_game_hook.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "online/runtime/online_runtime.h"
#include "online/runtime/online_services.h"
#include "platform/core_log.h"
#include "title/guest_objects.h"
#include "race/online_overrides.h"
#include "race/online_probe_guest.h"
#include "race/online_race_telemetry_guest.h"
#include "rex/logging.h"
#include "rex/ppc.h"
#include "settings/settings.h"

namespace tbx {
namespace {

// Expected code at each hooked site. The supported title image is not part of
// this repository, so these are the test title's words; a build for the real
// title takes its four words per site from the supported image.
constexpr FingerprintSite kGroup0[] = {
    {"SigninState", 0x830DAB48, {0x100D65D9, 0x99534A9D, 0x1E715341, 0xE7973805}},
    {"CheckPrivilege", 0x830DAB58, {0x6CB51EC9, 0xF5D8E78D, 0x7AFECC71, 0xC21CD535}},
    {"SigninInfo", 0x830DB0B8, {0xC26B3629, 0x4B891CED, 0xD0ACE5D1, 0x59F2CA95}},
    {"GetName", 0x830DAB40, {0x03C9B651, 0x88EF9F15, 0x100D65D9, 0x99534A9D}},
    {"GetXuidA", 0x830DA2C0, {0xDB7757D1, 0xA0953C95, 0x29BB0559, 0xAEDEEA1D}},
    {"GetXuidB", 0x830DA408, {0x62432099, 0xEB61095D, 0x7084EE01, 0xF9AAF4C5}},
};
constexpr FingerprintSite kGroup1[] = {
    {"TitleXnAddr", 0x82B74D10, {0x2C75C901, 0xB59BAFC5, 0x3AB9B489, 0x83DF9D4D}},
    {"XnAddrToInAddr", 0x82B74BF0, {0x2AC2E1E1, 0xB3E0C6A5, 0x3B06AF69, 0x8024B42D}},
    {"QosListen", 0x82B74C80, {0x2D897591, 0xB2AF5A55, 0x3BCD2319, 0x831309DD}},
};
constexpr FingerprintSite kGroup2[] = {
    {"SessionCreate", 0x82B76128, {0xC3A305B9, 0x48C6EA7D, 0xD1E4F321, 0x590AD9E5}},
    {"SessionDelete", 0x82B76398, {0x1A6BA509, 0xE3898BCD, 0x68AF90B1, 0xF1CD7975}},
    {"SessionJoinLocal", 0x82B76448, {0x54474CD9, 0xDD65559D, 0xA28B3A41, 0x2BA90305}},
    {"SessionJoinRemote", 0x82B764F8, {0x8E231669, 0x1746FF2D, 0x9C64C411, 0x658AAAD5}},
    {"SessionLeaveLocal", 0x82B765A8, {0xC81CA039, 0x512286FD, 0xD6406FA1, 0x5F667465}},
    {"SessionLeaveRemote", 0x82B76650, {0x35B49C41, 0xBADA6505, 0x03F84BC9, 0x8B1E508D}},
    {"SessionStart", 0x82B767D8, {0xEEA6F549, 0x77C4DA0D, 0xFCEAA0F1, 0x440889B5}},
    {"SessionEnd", 0x82B76878, {0xCC1AE3E9, 0x5538C8AD, 0xDA5ED191, 0xA37CB655}},
    {"SessionSearch", 0x82B76928, {0x07F68DB9, 0x8F14927D, 0x143A7B21, 0x9D5841E5}},
};
constexpr FingerprintSite kGroup3[] = {
    {"CreateOnlineGame", 0x82A0E268, {0x6E7AA0F9, 0xF79889BD, 0x7CBE6E61, 0xC5DC7725}},
    {"FindOnlineGames", 0x82A0F5F0, {0x02F56BE1, 0x8A1B70A5, 0x13395969, 0x985F3E2D}},
    {"JoinOnlineGame", 0x82A10660, {0x5515D971, 0xDA3BBE35, 0xA35984F9, 0x287F6DBD}},
    {"StartOnlineGame", 0x82A158B0, {0x1CA490A1, 0xE5CA7965, 0x6AE85E29, 0xF20E24ED}},
    {"EndOnlineGame", 0x82A15B08, {0x4AA3A999, 0xD3C18E5D, 0x58E79701, 0x20057DC5}},
    {"ShowInviteUI", 0x82A151D0, {0xDA09F1C1, 0xA32FD685, 0x284DBF49, 0xB193840D}},
};
constexpr FingerprintSite kGroup4[] = {
    {"CreateNamedNetDriver", 0x8258E2F8, {0xA8E93469, 0x300F1D2D, 0xB952E211, 0x3E70C8D5}},
    {"ClientTravel", 0x82574920, {0x8B24BE31, 0x104A84F5, 0x99686DB9, 0x1E8E727D}},
};
constexpr FingerprintSite kGroup5[] = {
    {"NetSocket", 0x82B74930, {0x054C5B21, 0x8A9221E5, 0x13B006A9, 0x98D7EF6D}},
    {"NetSendTo", 0x82B74AA0, {0x958D29B1, 0x1AD30E75, 0xE3F11739, 0x6B14FDFD}},
    {"NetRecvFrom", 0x82B74A68, {0x71D088F9, 0xF6F691BD, 0x7E147661, 0xC73A5F25}},
};
constexpr FingerprintSite kGroup6[] = {
    {"ActorConsoleCommand", 0x826A1F30, {0xF9805121, 0x7EA637E5, 0xC7C41CA9, 0x4CEBE56D}},
    {"CrtSrand", 0x830B53B0, {0xCEDE1DA1, 0x57FDE265, 0xDF03CB29, 0xA421D1ED}},
    {"MovieActionScriptVoid", 0x829B1990, {0xA4ACAD81, 0x2DF2B245, 0xB5109B09, 0x3A3661CD}},
    {"InputGetState", 0x830D9E00, {0xA0F52F11, 0x281B35D5, 0xB1391A99, 0x365CE35D}},
    {"EngineTick", 0x825A4D98, {0x14296F09, 0x9D4F75CD, 0x626D5AB1, 0xEBB32375}},
    {"MovieExternalCall", 0x829A1FA0, {0xEE0F6CB1, 0x772D7575, 0xFC735A39, 0x459120FD}},
    {"FarMoveActor", 0x825D4E10, {0xBF359801, 0x045B7EC5, 0x8D794789, 0x129F2C4D}},
};

constexpr std::span<const FingerprintSite> kGroups[kOverrideGroupCount] = {kGroup0, kGroup1, kGroup2, kGroup3,
                                                                          kGroup4, kGroup5, kGroup6};

constexpr uint32_t kNotEvaluated = 0;
constexpr uint32_t kMatched = 1;
constexpr uint32_t kMismatched = 2;
std::atomic<uint32_t> g_group_results[kOverrideGroupCount];

// The "fingerprint group" line (its own name, so the line says where it came from).
void GroupOk(int group, const char* failed_site) {
  REX_LOG(CoreLogCategory(), info, "[ONLINE-XBOX] fingerprint group={} {}{}", group,
          failed_site ? "MISMATCH at " : "ok", failed_site ? failed_site : "");
}

struct XboxThrottles {
  std::mutex mutex;
  LogThrottle calls{0.25, 400};
  LogThrottle sockets{0.5, 80};
};
XboxThrottles& Xbox() {
  static auto* throttles = new XboxThrottles();
  return *throttles;
}

struct GameThrottle {
  std::mutex mutex;
  LogThrottle game{0.25, 400};
};
GameThrottle& Game() {
  static auto* throttle = new GameThrottle();
  return *throttle;
}

void LogXbox(std::string_view api, std::string_view args, uint32_t result, uint64_t calls) {
  REX_LOG(CoreLogCategory(), info, "[ONLINE-XBOX] api={} {} args={} result=0x{:08X} calls={}", api,
          online_probe::DescribeOnlineConnection(), args, result, calls);
}

void Log(std::string_view text, uint64_t calls) {
  REX_LOG(CoreLogCategory(), info, "[ONLINE-GAME] {} calls={}", text, calls);
}

bool EnvIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

std::span<const FingerprintSite> OverrideGroupSites(int group) {
  if (group < 0 || group >= kOverrideGroupCount) return {};
  return kGroups[group];
}

std::optional<size_t> FirstMismatchingSite(std::span<const FingerprintSite> sites, bool have_memory,
                                           const GuestWordReader& read) {
  if (sites.empty()) return std::nullopt;
  if (!have_memory) return 0;
  for (size_t i = 0; i < sites.size(); ++i) {
    const FingerprintSite& site = sites[i];
    if (site.address > 0x8FFFFFF0u) return i;
    for (uint32_t w = 0; w < 4; ++w) {
      const std::optional<uint32_t> word = read(site.address + 4 * w);
      if (!word || *word != site.words[w]) return i;
    }
  }
  return std::nullopt;
}

bool GroupOk(int group, uint8_t* base) {
  if (group < 0 || group >= kOverrideGroupCount) return false;
  const uint32_t cached = g_group_results[group].load(std::memory_order_acquire);
  if (cached != kNotEvaluated) return cached == kMatched;
  const std::span<const FingerprintSite> sites = kGroups[group];
  const std::optional<size_t> failed =
      FirstMismatchingSite(sites, base != nullptr, [](uint32_t address) { return ReadGuestU32(address); });
  const uint32_t result = failed ? kMismatched : kMatched;
  g_group_results[group].exchange(result, std::memory_order_acq_rel);
  GroupOk(group, failed ? sites[*failed].name : nullptr);
  return result == kMatched;
}

void ForgetGroupResultsForTesting() {
  for (auto& result : g_group_results) result.store(kNotEvaluated);
}

void ForgetLogThrottlesForTesting() {
  {
    XboxThrottles& t = Xbox();
    std::lock_guard lock(t.mutex);
    t.calls = LogThrottle(0.25, 400);
    t.sockets = LogThrottle(0.5, 80);
  }
  GameThrottle& t = Game();
  std::lock_guard lock(t.mutex);
  t.game = LogThrottle(0.25, 400);
}

LogThrottle::Decision LogThrottle::Note(std::string_view key, uint64_t change, double now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
  Entry& entry = it->second;
  ++entry.calls;
  Decision decision{false, entry.calls};
  if (lines_ >= line_budget_) return decision;
  if (entry.logged && (change == entry.last_change || now - entry.last_time < min_interval_s_)) return decision;
  entry.logged = true;
  entry.last_change = change;
  entry.last_time = now;
  ++lines_;
  decision.write = true;
  return decision;
}

void LogXbox(int throttle_class, std::string_view key, uint64_t change, std::string_view api,
             std::string_view args, uint32_t result) {
  LogThrottle::Decision decision;
  {
    XboxThrottles& t = Xbox();
    std::lock_guard lock(t.mutex);
    LogThrottle& throttle = throttle_class == kSocketCallClass ? t.sockets : t.calls;
    decision = throttle.Note(key, change, online::OnlineClockSeconds());
  }
  if (decision.write) LogXbox(api, args, result, decision.calls);
}

void LogOnlineGame(std::string_view key, uint64_t change, std::string_view text) {
  LogThrottle::Decision decision;
  {
    GameThrottle& t = Game();
    std::lock_guard lock(t.mutex);
    decision = t.game.Note(key, change, online::OnlineClockSeconds());
  }
  if (decision.write) Log(text, decision.calls);
}

bool OnlinePlayEnabled() { return FLAGS_tbx_online_enabled_storage_().load(); }

void LogOnlineGameHooks() {
  spdlog::logger* logger = rex::GetLoggerRaw(CoreLogCategory());
  if (logger == nullptr || !logger->should_log(spdlog::level::info)) return;
  const bool live_profile = EnvIsOne("TBX_ONLINE_LIVE_PROFILE");
  const bool debug = EnvIsOne("TBX_ONLINE_DEBUG");
  REX_LOG(CoreLogCategory(), info,
          "[ONLINE-XBOX] hooks linked: identity=4 xuid=2 xgi_session=9 xnet=3 live_virtuals=6 engine=2 "
          "net_socket=3 race_url=1 crt_srand=1 screen_calls=1 input_state=1 live_profile_env={} debug_env={}",
          live_profile, debug);
}

}  // namespace tbx

// The override table: every row calls the title's own body around its work.
using namespace tbx;
REX_FUNCTION_OVERRIDE(0x82B76128, XSessionCreateHook);
REX_FUNCTION_OVERRIDE(0x82B76398, XSessionDeleteHook);
REX_FUNCTION_OVERRIDE(0x82B76448, XSessionJoinLocalHook);
REX_FUNCTION_OVERRIDE(0x82B764F8, XSessionJoinRemoteHook);
REX_FUNCTION_OVERRIDE(0x82B765A8, XSessionLeaveLocalHook);
REX_FUNCTION_OVERRIDE(0x82B76650, XSessionLeaveRemoteHook);
REX_FUNCTION_OVERRIDE(0x82B767D8, XSessionStartHook);
REX_FUNCTION_OVERRIDE(0x82B76878, XSessionEndHook);
REX_FUNCTION_OVERRIDE(0x82B76928, XSessionSearchHook);
REX_FUNCTION_OVERRIDE(0x82B74D10, XNetGetTitleXnAddrHook);
REX_FUNCTION_OVERRIDE(0x82B74BF0, XNetXnAddrToInAddrHook);
REX_FUNCTION_OVERRIDE(0x82B74C80, XNetQosListenHook);
REX_FUNCTION_OVERRIDE(0x82A0E268, CreateOnlineGameHook);
REX_FUNCTION_OVERRIDE(0x82A0F5F0, FindOnlineGamesHook);
REX_FUNCTION_OVERRIDE(0x82A10660, JoinOnlineGameHook);
REX_FUNCTION_OVERRIDE(0x82A158B0, StartOnlineGameHook);
REX_FUNCTION_OVERRIDE(0x82A15B08, EndOnlineGameHook);
REX_FUNCTION_OVERRIDE(0x82A151D0, ShowInviteUIHook);
REX_FUNCTION_OVERRIDE(0x8258E2F8, CreateNamedNetDriverHook);
REX_FUNCTION_OVERRIDE(0x82574920, ClientTravelHook);
REX_FUNCTION_OVERRIDE(0x82B74930, NetSocketHook);
REX_FUNCTION_OVERRIDE(0x82B74AA0, NetSendToHook);
REX_FUNCTION_OVERRIDE(0x82B74A68, NetRecvFromHook);
REX_FUNCTION_OVERRIDE(0x830DA2C0, XamUserGetXuidAHook);
REX_FUNCTION_OVERRIDE(0x830DA408, XamUserGetXuidBHook);
REX_FUNCTION_OVERRIDE(0x830DAB48, XamUserGetSigninStateHook);
REX_FUNCTION_OVERRIDE(0x830DAB58, XamUserCheckPrivilegeHook);
REX_FUNCTION_OVERRIDE(0x830DB0B8, XamUserGetSigninInfoHook);
REX_FUNCTION_OVERRIDE(0x830DAB40, XamUserGetNameHook);
REX_FUNCTION_OVERRIDE(0x829B1990, MovieActionScriptVoidHook);
REX_FUNCTION_OVERRIDE(0x829A1FA0, MovieExternalCallHook);
REX_FUNCTION_OVERRIDE(0x830B53B0, CrtSrandHook);
REX_FUNCTION_OVERRIDE(0x830D9E00, InputGetStateHook);
REX_FUNCTION_OVERRIDE(0x826A1F30, ActorConsoleCommandHook);

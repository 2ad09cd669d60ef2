/*
 * Ties the online hooks to the title's functions by address and gives them a check of the title's
 * code and throttled logging. GroupOk compares a group's sites with the words in guest memory and
 * keeps the result in an atomic, so a hook can ask on every call. The log functions get a decision
 * from a LogThrottle under a mutex and write the line after releasing it. The override rows stand
 * at global scope, hence the using directive before them.
 */
#include "race/online_game_hook.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "online/runtime/online_runtime.h"
#include "platform/core_log.h"
#include "title/gated_sites.h"
#include "title/guest_objects.h"
#include "race/online_overrides.h"
#include "race/online_probe_guest.h"
#include "race/online_race_telemetry_guest.h"
#include "rex/logging.h"
#include "rex/ppc.h"
#include "settings/settings.h"

namespace tbx {
namespace {

constexpr uint32_t kNotEvaluated = 0;
constexpr uint32_t kMatched = 1;
constexpr uint32_t kMismatched = 2;
std::atomic<uint32_t> g_group_results[kOverrideGroupCount];

// The "fingerprint group" line (its own name, so the line says where it came from).
void GroupOk(int group, const FingerprintSite* failed_site) {
  REX_LOG(CoreLogCategory(), info, "[ONLINE-XBOX] fingerprint group={} {}{}", group,
          failed_site ? "MISMATCH at " : "ok", failed_site ? failed_site->name : std::string_view());
}

struct XboxThrottles {
  std::mutex mutex;
  LogThrottle calls{0.25, 400};
  // Socket calls have their own budget, so frequent traffic cannot use up the 400 lines of the
  // other calls.
  LogThrottle sockets{0.5, 80};
};
XboxThrottles& Xbox() {
  // Allocated once and never deleted, so a hook that logs while static objects are being destroyed
  // still finds its mutex and throttles.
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
  return GatedGroup(group);
}

std::optional<size_t> FirstMismatchingSite(std::span<const FingerprintSite> sites, bool have_memory,
                                           const GuestWordReader& read) {
  if (sites.empty()) return std::nullopt;
  // Comes after the test for an empty group, which therefore matches even without memory. For a
  // group with sites, missing memory counts as a mismatch at the first one.
  if (!have_memory) return 0;
  for (size_t i = 0; i < sites.size(); ++i) {
    const FingerprintSite& site = sites[i];
    // Four words are read per site, so 0x8FFFFFF0 is the highest start whose last byte still lies
    // at 0x8FFFFFFF.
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
  // A stored result stands for the rest of the process, so the first call for a group with sites
  // must come when the title's code is readable: a null base is stored as a mismatch.
  if (cached != kNotEvaluated) return cached == kMatched;
  const std::span<const FingerprintSite> sites = GatedGroup(group);
  const std::optional<size_t> failed =
      FirstMismatchingSite(sites, base != nullptr, [](uint32_t address) { return ReadGuestU32(address); });
  const uint32_t result = failed ? kMismatched : kMatched;
  // Two threads may both get here before a result is stored; each then compares the words itself
  // and writes its own line.
  g_group_results[group].exchange(result, std::memory_order_acq_rel);
  // The pointer type of the second argument picks the logging overload, not this function.
  GroupOk(group, failed ? &sites[*failed] : nullptr);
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

// A key's first call is written; a later one needs a change value other than the last written one,
// and the interval must have passed since that line. With 0.25 s, change 5 at 1.0 is written,
// change 6 at 1.1 is not, and change 6 at 1.3 is, with a call count of 3.
LogThrottle::Decision LogThrottle::Note(std::string_view key, uint64_t change, double now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
  Entry& entry = it->second;
  ++entry.calls;
  Decision decision{false, entry.calls};
  // The budget is shared by all keys of this throttle. Once it is used up, calls are still counted
  // but nothing more is written.
  if (lines_ >= line_budget_) return decision;
  if (entry.logged && (change == entry.last_change || now - entry.last_time < min_interval_s_)) return decision;
  entry.logged = true;
  // Updated only for a written line, so a change held back by the interval still counts as new on
  // the next call.
  entry.last_change = change;
  entry.last_time = now;
  ++lines_;
  decision.write = true;
  return decision;
}

void LogXbox(int throttle_class, std::string_view key, uint64_t change, std::string_view api, std::string_view args,
             uint32_t result) {
  LogThrottle::Decision decision;
  {
    XboxThrottles& t = Xbox();
    std::lock_guard lock(t.mutex);
    LogThrottle& throttle = throttle_class == kSocketCallClass ? t.sockets : t.calls;
    decision = throttle.Note(key, change, online::OnlineClockSeconds());
  }
  // Written outside the lock, so other threads do not wait for the connection's description or the
  // logger.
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
// A row binds a hook by address alone. Whether the words there are the expected ones is known only
// at run time, so a hook has to ask GroupOk and pass the call through on false, as
// ActorConsoleCommandHook does.
REX_FUNCTION_OVERRIDE(gated_site::kSessionCreate.address, XSessionCreateHook);
REX_FUNCTION_OVERRIDE(gated_site::kSessionDelete.address, XSessionDeleteHook);
REX_FUNCTION_OVERRIDE(gated_site::kSessionJoinLocal.address, XSessionJoinLocalHook);
REX_FUNCTION_OVERRIDE(gated_site::kSessionJoinRemote.address, XSessionJoinRemoteHook);
REX_FUNCTION_OVERRIDE(gated_site::kSessionLeaveLocal.address, XSessionLeaveLocalHook);
REX_FUNCTION_OVERRIDE(gated_site::kSessionLeaveRemote.address, XSessionLeaveRemoteHook);
REX_FUNCTION_OVERRIDE(gated_site::kSessionStart.address, XSessionStartHook);
REX_FUNCTION_OVERRIDE(gated_site::kSessionEnd.address, XSessionEndHook);
REX_FUNCTION_OVERRIDE(gated_site::kSessionSearch.address, XSessionSearchHook);
REX_FUNCTION_OVERRIDE(gated_site::kTitleXnAddr.address, XNetGetTitleXnAddrHook);
REX_FUNCTION_OVERRIDE(gated_site::kXnAddrToInAddr.address, XNetXnAddrToInAddrHook);
REX_FUNCTION_OVERRIDE(gated_site::kQosListen.address, XNetQosListenHook);
REX_FUNCTION_OVERRIDE(gated_site::kCreateOnlineGame.address, CreateOnlineGameHook);
REX_FUNCTION_OVERRIDE(gated_site::kFindOnlineGames.address, FindOnlineGamesHook);
REX_FUNCTION_OVERRIDE(gated_site::kJoinOnlineGame.address, JoinOnlineGameHook);
REX_FUNCTION_OVERRIDE(gated_site::kStartOnlineGame.address, StartOnlineGameHook);
REX_FUNCTION_OVERRIDE(gated_site::kEndOnlineGame.address, EndOnlineGameHook);
REX_FUNCTION_OVERRIDE(gated_site::kShowInviteUI.address, ShowInviteUIHook);
REX_FUNCTION_OVERRIDE(gated_site::kCreateNamedNetDriver.address, CreateNamedNetDriverHook);
REX_FUNCTION_OVERRIDE(gated_site::kClientTravel.address, ClientTravelHook);
REX_FUNCTION_OVERRIDE(gated_site::kNetSocket.address, NetSocketHook);
REX_FUNCTION_OVERRIDE(gated_site::kNetSendTo.address, NetSendToHook);
REX_FUNCTION_OVERRIDE(gated_site::kNetRecvFrom.address, NetRecvFromHook);
REX_FUNCTION_OVERRIDE(gated_site::kGetXuidA.address, XamUserGetXuidAHook);
REX_FUNCTION_OVERRIDE(gated_site::kGetXuidB.address, XamUserGetXuidBHook);
REX_FUNCTION_OVERRIDE(gated_site::kSigninState.address, XamUserGetSigninStateHook);
REX_FUNCTION_OVERRIDE(gated_site::kCheckPrivilege.address, XamUserCheckPrivilegeHook);
REX_FUNCTION_OVERRIDE(gated_site::kSigninInfo.address, XamUserGetSigninInfoHook);
REX_FUNCTION_OVERRIDE(gated_site::kGetName.address, XamUserGetNameHook);
REX_FUNCTION_OVERRIDE(gated_site::kMovieActionScriptVoid.address, MovieActionScriptVoidHook);
REX_FUNCTION_OVERRIDE(gated_site::kMovieExternalCall.address, MovieExternalCallHook);
REX_FUNCTION_OVERRIDE(gated_site::kCrtSrand.address, CrtSrandHook);
REX_FUNCTION_OVERRIDE(gated_site::kInputGetState.address, InputGetStateHook);
// When it holds a race start, this hook returns without running the title's body.
REX_FUNCTION_OVERRIDE(gated_site::kActorConsoleCommand.address, ActorConsoleCommandHook);

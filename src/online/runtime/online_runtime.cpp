/*
 * Owns the process's online service and game socket and drives them once per frame.
 * PumpOnlineService waits for SetOnlineUserFolder, binds the socket if online play is on, then
 * hands settings and time to the service, which GetOnlineRuntime builds on first use from
 * MakeConfig. Pacing and the registered title work follow, so they see the service's state of the
 * same frame. ResolveIdentity is called back by the service and uses the folder and the instance
 * lock kept here.
 */
#include "online/runtime/online_runtime.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pacing/frame_rate_setting.h"
#include "pacing/online_pacing.h"
#include "title/game_manifest.h"
#include "online/connection_test.h"
#include "online/game_socket.h"
#include "online/udp_transport.h"
#include "platform/platform.h"
#include "rex/logging.h"
#include "settings/settings.h"
#include "platform/core_log.h"

#ifndef TBX_LOBBY_ADDRESS_DEFAULT
// A build may define another address; a non-empty TBX_LOBBY replaces either at run time.
#define TBX_LOBBY_ADDRESS_DEFAULT "ws://127.0.0.1:7100"
#endif
#ifndef TBX_STUN_SERVERS_DEFAULT
#define TBX_STUN_SERVERS_DEFAULT "off"
#endif

namespace tbx::online {

namespace {

// Destroyed in reverse order at a normal exit: lock, service, folder, socket.
OnlineGameSocket g_socket;
// Not recursive: code that holds it, including the service's constructor and Leave as called
// below, must not come back through GetOnlineRuntime on the same thread.
std::mutex g_runtime_mutex;
std::filesystem::path g_user_folder;
bool g_folder_set = false;
std::unique_ptr<OnlineService> g_service;
std::optional<InstanceLock> g_instance_lock;

// On the OnlineClockSeconds scale; 0 lets the first attempt through.
double g_next_bind_attempt = 0;
bool g_bind_failure_reported = false;
bool g_signed_in_seen = false;
// constinit stores the null before any dynamic initializer runs, so a registration made during
// another file's start-up is not overwritten.
constinit std::atomic<TitleFrameWork> g_title_frame_work{nullptr};

// The line is passed as an argument, not as the format, so braces in it are printed as they are.
void LogInfo(const std::string& line) {
  const rex::LogCategoryId core = CoreLogCategory();
  REX_LOG(core, info, "{}", line);
}

const char* EnvironmentValue(const char* name) { return std::getenv(name); }

// Runs every frame while online play is on, hence the pause after a failure: a failed bind at 12 s
// is tried again from 17 s on. Only the first failure is logged. GamePortsFor never returns an
// empty list, which front() and back() rely on.
void EnsureOnlineGameSocket() {
  if (g_socket.IsBound()) return;
  double now = OnlineClockSeconds();
  if (now < g_next_bind_attempt) return;
  std::vector<uint16_t> ports = GamePortsFor(EnvironmentValue("TBX_ONLINE_PORT"));
  if (g_socket.Bind(ports, false)) {
    LogInfo("udp socket bound port=" + std::to_string(g_socket.BoundPort()));
    return;
  }
  g_next_bind_attempt = now + 5;
  if (!g_bind_failure_reported) {
    g_bind_failure_reported = true;
    LogInfo("udp socket bind failed ports=" + std::to_string(ports.front()) + "-" + std::to_string(ports.back()));
  }
}

}  // namespace

OnlineGameSocket& RuntimeGameSocket() { return g_socket; }

// Built-in values come first, then the environment; an empty TBX_LOBBY or TBX_STUN counts as
// unset. The service is built once, so later changes to these variables have no effect on it.
ServiceConfig MakeConfig() {
  ServiceConfig config;
  config.lobby_address = TBX_LOBBY_ADDRESS_DEFAULT;
  config.image_id = ImageIdFor(tbx::SupportedGameManifest().xex_sha256);
  config.build = 1;
  config.version = tbx::ProgramVersionString();
  config.platform = "Linux";
  config.lan_addresses = LocalIPv4Address();
  config.channel_factory = [](const std::string& address) { return OpenLobbyLink(address); };
  config.stun_servers = TBX_STUN_SERVERS_DEFAULT;
  config.upnp_enabled = true;
  config.connection_test = RunConnectionTest;
  config.game_socket = &g_socket;
  config.run_inline = false;
  config.relay_enabled = true;
  if (const char* lobby = EnvironmentValue("TBX_LOBBY"); lobby != nullptr && lobby[0] != '\0') {
    config.lobby_address = lobby;
  }
  if (const char* stun = EnvironmentValue("TBX_STUN"); stun != nullptr && stun[0] != '\0') {
    config.stun_servers = stun;
  }
  config.upnp_enabled = UpnpEnabledFor(EnvironmentValue("TBX_UPNP"), true);
  // Same source as in EnsureOnlineGameSocket, so the service and the socket work with the same
  // port list.
  config.udp_ports = GamePortsFor(EnvironmentValue("TBX_ONLINE_PORT"));
  config.identity_provider = ResolveIdentity;
  config.log_sink = LogInfo;
  return config;
}

// Built under the lock, so two threads asking at once get the same service.
OnlineService* GetOnlineRuntime() {
  std::lock_guard lock(g_runtime_mutex);
  if (!g_service) g_service = std::make_unique<OnlineService>(MakeConfig());
  return g_service.get();
}

// The game socket, the registered title work, the clock's origin and the TBX_INSTANCE value read
// earlier all survive this.
void ResetOnlineRuntimeForTesting() {
  std::unique_ptr<OnlineService> service;
  {
    std::lock_guard lock(g_runtime_mutex);
    service = std::move(g_service);
  }
  // The service's threads stop first, outside the lock: they read the folder
  // and the instance lock, and may ask for the runtime.
  service.reset();
  std::lock_guard lock(g_runtime_mutex);
  g_user_folder.clear();
  g_folder_set = false;
  g_instance_lock.reset();
  g_next_bind_attempt = 0;
  g_bind_failure_reported = false;
  g_signed_in_seen = false;
  // The pacing value lives outside the service, so it has to be withdrawn here.
  SetLocalInstancePacing(false);
}

void SetOnlineUserFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(g_runtime_mutex);
  g_user_folder = folder;
  // A flag of its own, so that an empty path still counts as set and lets PumpOnlineService start.
  g_folder_set = true;
}

bool NotifyWindowClose() {
  std::lock_guard lock(g_runtime_mutex);
  // Does not build a service merely to leave a room.
  if (!g_service) return false;
  return g_service->Leave("window_close");
}

double OnlineClockSeconds() {
  // Set on the first call, before the second clock reading, so the result is never negative.
  static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin);
  return static_cast<double>(elapsed.count()) / 1e9;
}

Identity ResolveIdentity() {
  // Runs under the service's mutex; the folder is only written on the UI
  // thread, which is also the caller.
  if (!g_instance_lock) {
    // Twelve tries with eleven pauses, so the caller can be held for about 2.75 s; a lock that
    // another instance gives up within that time is still won. Once held, the lock is kept and
    // later calls skip the loop.
    for (int attempt = 0; attempt < 12; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      g_instance_lock = AcquireInstanceLock(g_user_folder);
      if (g_instance_lock) break;
    }
  }
  if (g_instance_lock) return LoadOrCreateIdentity(g_user_folder);
  LogInfo("online second instance on this user folder: temporary identity");
  return MakeTemporaryIdentity();
}

// A rate of 0 means unlimited. While active the effective rate is capped at 60: 144 gives 60, 30
// stays 30. Otherwise it equals the requested one.
std::string PacingLogLine(bool active, int32_t selected_rate) {
  std::string requested = selected_rate == 0 ? "unlimited" : std::to_string(selected_rate);
  std::string effective = requested;
  if (active) effective = std::to_string(selected_rate == 0 ? 60 : std::min(selected_rate, 60));
  return std::string("[ONLINE-PACING] local_multi_instance=") + (active ? "yes" : "no") + " requested=" + requested +
         " effective=" + effective;
}

bool UpdateLocalInstancePacing(OnlineService& service) {
  // The environment is read once, on the first call.
  static const std::optional<std::string> instance = [] {
    const char* value = EnvironmentValue("TBX_INSTANCE");
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }();
  bool active = instance && !instance->empty() && !service.ConnectedPeers().empty();
  // Compared with the published value instead of a private copy, so a reset elsewhere is noticed
  // and each change is logged once.
  if (active != LocalInstancePacingActive()) {
    SetLocalInstancePacing(active);
    LogInfo(PacingLogLine(active, tbx::SelectedFrameRate()));
  }
  return active;
}

void PumpOnlineService() {
  {
    // The lock ends with this block because GetOnlineRuntime takes it again; still holding it
    // there would deadlock.
    std::lock_guard lock(g_runtime_mutex);
    if (!g_folder_set) return;
  }
  OnlineSettings settings;
  settings.enabled = FLAGS_tbx_online_enabled_storage_().load();
  settings.name = FLAGS_tbx_online_name_storage_().get();
  // When online play is off no new bind is tried, but the service is still given the settings and
  // pumped, so it learns of the change.
  if (settings.enabled) EnsureOnlineGameSocket();
  OnlineService* service = GetOnlineRuntime();
  service->ApplySettings(settings);
  service->Pump(OnlineClockSeconds());
  UpdateLocalInstancePacing(*service);
  bool signed_in = service->ConnectionState() == LinkState::Online;
  if (signed_in != g_signed_in_seen) {
    g_signed_in_seen = signed_in;
    LogInfo(std::string("online runtime signed in=") + (signed_in ? "true" : "false"));
  }
  // The title side of online play, after the service's own work.
  if (const TitleFrameWork work = g_title_frame_work.load()) work(*service, OnlineClockSeconds());
}

// May be called at any time, from any thread; null stops the work from the next frame on.
void SetTitleFrameWork(TitleFrameWork work) { g_title_frame_work.store(work); }

}  // namespace tbx::online

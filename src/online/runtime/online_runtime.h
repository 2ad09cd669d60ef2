#pragma once

// Process-wide owner of the online side: one online service and one game
// socket for the life of the process, the online clock and the per-frame
// online work.

#include <cstdint>
#include <filesystem>
#include <string>

#include "online/protocol/identity.h"
#include "online/online_service.h"
#include "online/service_config.h"

namespace tbx::online {

class OnlineGameSocket;

// Never null; the first call builds the configuration and the service.
OnlineService* GetOnlineRuntime();
// Destroys the service and forgets the user folder, the instance lock and the
// runtime's once-only notes, as a fresh process finds them (tests, between
// them).
void ResetOnlineRuntimeForTesting();
void SetOnlineUserFolder(const std::filesystem::path& folder);
// Leaves the current room ("window_close"); true when a room.leave was sent.
bool NotifyWindowClose();
// Seconds since the first call, from the steady clock.
double OnlineClockSeconds();
// The per-frame online work (bind, settings, pump, pacing), then the title
// side's frame work.
void PumpOnlineService();
// The title side of online play after the service's work each frame (the race
// telemetry, then the online debug pump): the online race code registers it at
// start; nothing runs until then.
using TitleFrameWork = void (*)(OnlineService& service, double now);
void SetTitleFrameWork(TitleFrameWork work);
// The configured identity provider: the folder's identity while this process
// holds the instance lock, else a temporary one.
Identity ResolveIdentity();

OnlineGameSocket& RuntimeGameSocket();
ServiceConfig MakeConfig();

// Several instances on one PC (TBX_INSTANCE set) pace themselves while peers
// are connected: publishes the value to frame pacing (LocalInstancePacingActive,
// pacing/online_pacing.h) and returns it.
bool UpdateLocalInstancePacing(OnlineService& service);
// "[ONLINE-PACING] local_multi_instance=yes requested=unlimited effective=60".
std::string PacingLogLine(bool active, int32_t selected_rate);

}  // namespace tbx::online

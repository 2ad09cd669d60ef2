/*
 * Draws the players' ping in a corner badge and, from the same draw hook, runs the online
 * runtime's frame work. CreatePingDisplay installs the overlay and its key, which flips the flag
 * that OnDraw reads; DestroyPingDisplay removes both, and with them this per-frame call.
 */
#include "online/runtime/ping_overlay.h"

#include <memory>

#include "pacing/frame_counter_overlay.h"
#include "online/runtime/online_runtime.h"
#include "rex/cvar.h"
#include "rex/ui/binds.h"
#include "rex/ui/imgui_dialog.h"
#include "settings/settings.h"

namespace tbx {
namespace {

class PingOverlay final : public rex::ui::ImGuiDialog {
 public:
  using rex::ui::ImGuiDialog::ImGuiDialog;

 protected:
  // The pump comes before the visibility test; the other way round, hiding the badge would stall
  // online play.
  void OnDraw(ImGuiIO&) override {
    online::PumpOnlineService();
    if (!FLAGS_tbx_online_enabled_storage_().load() || !FLAGS_tbx_online_ping_display_storage_().load()) return;
    const online::Snapshot snapshot = online::GetOnlineRuntime()->GetSnapshot();
    DrawCornerBadge(PingLabel(snapshot.peers), PingBadgeRow());
  }
};

// The holder is allocated once and never freed, so no static destructor touches the overlay at
// exit; DestroyPingDisplay has to do it.
std::unique_ptr<PingOverlay>& Overlay() {
  static auto* overlay = new std::unique_ptr<PingOverlay>();
  return *overlay;
}

}  // namespace

// Pings of 23, none and 41 give "Ping: 23 / -- / 41 ms". If nobody has a measurement the collected
// dashes are discarded for a single "--".
std::string PingLabel(const std::vector<online::SnapshotPeer>& peers) {
  std::string entries;
  bool measured = false;
  for (const online::SnapshotPeer& peer : peers) {
    if (!peer.connected) continue;
    if (!entries.empty()) entries += " / ";
    if (peer.ping_ms) {
      measured = true;
      entries += std::to_string(*peer.ping_ms);
    } else {
      entries += "--";
    }
  }
  return measured ? "Ping: " + entries + " ms" : "Ping: --";
}

int PingBadgeRow() {
  // Zero counted frames means the frame counter has nothing to show, so the ping takes the top
  // row.
  const bool counting = ReadGuestFrameCounter().frames_counted != 0;  // under the frame counter's lock
  return counting && FLAGS_tbx_show_frame_counter_storage_().load() ? 1 : 0;
}

void CreatePingDisplay(rex::ui::ImGuiDrawer* drawer) {
  if (drawer == nullptr) return;
  Overlay() = std::make_unique<PingOverlay>(drawer);
  rex::ui::RegisterBind("bind_tbx_ping_display", "F3", "Toggle ping display", [] {
    // The key does nothing while online play is off, so the stored choice does not change unseen.
    if (!FLAGS_tbx_online_enabled_storage_().load()) return;
    rex::cvar::SetFlagByName("tbx_online_ping_display",
                             FLAGS_tbx_online_ping_display_storage_().load() ? "false" : "true");
  });
}

void DestroyPingDisplay() {
  rex::ui::UnregisterBind("bind_tbx_ping_display");
  Overlay().reset();
}

}  // namespace tbx

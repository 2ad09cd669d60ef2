// The title's own menus as the front end of an online room. One driver on the
// game window's ImGui drawer runs once per frame on the UI thread: it follows
// the host as a guest, checks, publishes and releases the host's held race,
// reopens the room after a race, sends the own pick, opens the online overlay
// and shows toasts and a status panel. It hands work to the title's threads
// only through OnlineGuestState and reads the title's menus through the menu
// tracker.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "menus/online_menu_overlay.h"
#include "menus/online_menu_stages.h"
#include "online/online_service.h"
#include "race/online_guest_state.h"
#include "race/race_payload.h"
#include "rex/ui/imgui_dialog.h"

namespace tbx {

// Runs a task on the UI thread after the current frame.
using UiPost = std::function<void(std::function<void()>)>;
// The online menu driver on the game window's drawer, for the life of the process.
void CreateOnlineMenuDriver(rex::ui::ImGuiDrawer* drawer, UiPost post);
// Destroys the process's menu driver, as before the first CreateOnlineMenuDriver (tests, between them).
void ResetOnlineMenuDriverForTesting();

// The free-race setup a host put into its room's rules.
struct RoomSetup {
  int32_t game_type = 0;
  int32_t mode = 0;
  int32_t difficulty = 0;
  bool valid = false;
};

// "setup" 1, "game_type" 0 or 3, "mode" 0-6, "difficulty" 0-2 (last of each name).
RoomSetup ParseSetupRules(const std::vector<online::RoomRule>& rules);
// The value of the last rule of that name.
std::optional<int32_t> LastRule(const std::vector<online::RoomRule>& rules, std::string_view name);
// The room's rules without the race and after-race ones, in their order.
std::vector<online::RoomRule> RulesWithoutRace(const std::vector<online::RoomRule>& rules);
// The room's race for the seat `own_seat`: the published payload, none when it
// fails its checks or leaves that seat out.
std::optional<RacePayload> DecodeSeatRace(const std::vector<online::RoomRule>& rules, int32_t own_seat);

// A held race command checked against the lobby's pad slots: the payload
// (race number left 0) or the name of the first field that fails.
struct RaceCommandCheck {
  RacePayload payload;
  std::string refused;  // empty when accepted
};
RaceCommandCheck CheckRaceCommand(const std::string& command, const LobbyPadSlots& slots);

struct PanelBox {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};

class OnlineMenuDriver final : public rex::ui::ImGuiDialog {
 public:
  OnlineMenuDriver(rex::ui::ImGuiDrawer* drawer, UiPost post_ui);
  ~OnlineMenuDriver() override;

  // Posts the online overlay's opening to the UI thread; no second request
  // until that ran.
  void Open(menu::Page page, std::optional<online::Invite> invite, bool setup_unavailable, menu::Rules rules);
  // Reopens a racing room with the after-race rules; true when sent.
  bool Reopen(const online::Snapshot& snapshot, int32_t destination);
  // Drops the held race, leaves the room and sends the title back to the menus.
  void AbortRace(const online::Snapshot& snapshot, const char* reason);

  // What the last frame put in the status panel, and where (none when nothing was drawn).
  const std::vector<std::string>& panel_lines() const { return panel_lines_; }
  const std::optional<PanelBox>& panel_box() const { return panel_box_; }
  RaceCheck race_check() const { return race_start_.stage(); }

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  struct MenuView {
    int32_t screen = 0;
    std::array<uint32_t, 4> panels{};
    bool x_pressed = false;
    bool results_seen = false;
  };

  void Frame(ImGuiIO& io);
  void UnplannedRace(const online::Snapshot& snapshot);
  void RoomGenerationChange(const online::Snapshot& snapshot);
  void Watchdog(const online::Snapshot& snapshot);
  void HostReturning(const online::Snapshot& snapshot);
  void FollowSession(const online::Snapshot& snapshot, int32_t screen);
  void ApplyFollowAction(const online::Snapshot& snapshot, const FollowAction& action);
  void ReturnToMenu(const online::Snapshot& snapshot);
  void BeginRace(const online::Snapshot& snapshot);
  void StartHeldRace(const online::Snapshot& snapshot);
  void ReleaseHeldRace();
  void PublishRacePlan(const online::Snapshot& snapshot, const MenuView& menus);
  void SendOwnPick(const online::Snapshot& snapshot);
  // True when the leave menu was opened (the frame ends there).
  bool OpenRequests(const online::Snapshot& snapshot, bool shortcut, bool x_pressed);
  void DrawStatus(ImGuiIO& io, const online::Snapshot& snapshot, int32_t screen);
  void LeaveRoom(const char* source);

  UiPost post_ui_;
  int32_t language_ = 0;
  double now_ = 0;
  std::optional<online::Snapshot> previous_;  // the previous frame's snapshot
  uint32_t room_generation_ = 0;
  int32_t reopen_counter_ = 0;
  bool open_pending_ = false;
  OwnPick frame_pick_{};
  menu_driver::HostFollow follow_;
  menu_driver::HostRaceStart race_start_;
  menu_driver::RunningRace running_;
  menu_driver::PickSender pick_;
  menu_driver::InviteShortcut shortcut_;
  menu_driver::InvitePrompts invites_;
  menu_driver::MenuToasts toasts_;
  std::vector<std::string> panel_lines_;
  std::optional<PanelBox> panel_box_;
};

}  // namespace tbx

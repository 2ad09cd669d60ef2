// The stages of the online menu driver's frame, each with the state that only
// it reads and writes: following the host, the host's race start and the race
// the title runs, the own pick, the invite shortcut and prompts, and the
// toasts. The driver runs them in the frame's order and passes between them
// what one needs of another. UI thread only, like the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "online/online_service.h"
#include "race/online_guest_state.h"
#include "race/race_payload.h"

namespace tbx {

// What the follow stage asks for in one frame.
struct FollowAction {
  TravelRequest request;
  bool leave = false;
  const char* source = "menu";
  std::string note;  // logged when not empty
};

// Where a guest stands in following its host through an open room's menus.
enum class FollowStage {
  Idle,               // nothing followed yet (or the room was left)
  SetupSent,          // the title was sent to the game-mode menu of the host's setup
  InCharacterSelect,  // the title reached character or track select
};

// The host's race start: a held race that passed its checks is published to
// the room, then released to the title once the room races.
enum class RaceCheck {
  None,
  Checked,    // waiting to be published
  Published,  // waiting for the room to race
};

namespace menu_driver {

// Following the host as a guest, and a host leaving a room it walked away from.
class HostFollow {
 public:
  // One frame's follow action. `race_checking`: the host is starting a race.
  FollowAction Step(const online::Snapshot& snapshot, int32_t screen, bool b_latch, bool race_checking);
  // The title raced outside the held-race path: the followed room is forgotten.
  void ForgetRoom();
  // The host reopened its room after a race (it stays there on the after-race screens).
  void NoteReopened() { reopened_ = true; }
  FollowStage stage() const { return stage_; }

 private:
  void Guest(const online::Snapshot& snapshot, int32_t screen, bool b_latch, FollowAction& action);
  void Host(const online::Snapshot& snapshot, int32_t screen, bool b_latch, bool race_checking, FollowAction& action);
  void PlanRaceReturn(FollowAction& action);
  void SetupRejected(FollowAction& action);

  std::string followed_room_;
  FollowStage stage_ = FollowStage::Idle;
  int32_t last_race_followed_ = 0;
  int32_t last_after_race_ = 0;
  bool race_seen_ = false;
  bool reopened_ = false;
  bool host_racing_on_ = false;
  RacePayload guest_race_{};
};

// The host's held race from its check until the title may run it.
class HostRaceStart {
 public:
  RaceCheck stage() const { return stage_; }
  // A number for a held race that parses.
  uint32_t NextRaceNumber() { return static_cast<uint32_t>(++race_counter_); }
  // The held race that passed its checks, the command it came from and the
  // host's primary pad with it.
  void Checked(const RacePayload& race, std::string command, int32_t primary_pad);
  // It waits to be published and must be released by `deadline`.
  void AwaitPublish(double deadline);
  void Published() { stage_ = RaceCheck::Published; }
  // The check ends (released, aborted or dropped).
  void End();
  bool Expired(double now) const { return now >= deadline_; }
  const RacePayload& race() const { return race_; }
  // The claimed command the check passed.
  const std::string& command() const { return command_; }
  int32_t primary_pad() const { return primary_pad_; }

 private:
  RaceCheck stage_ = RaceCheck::None;
  double deadline_ = 0;
  RacePayload race_{};
  std::string command_;
  int32_t primary_pad_ = 0;
  int32_t race_counter_ = 0;
};

// The race that was released (host) or started (guest) last, and whether it
// runs for this room generation.
class RunningRace {
 public:
  // The title goes into `race`: the menus are left and the kart slots get their seats.
  void Start(const RacePayload& race);
  void NotReady() { ready_ = false; }
  const RacePayload& race() const { return race_; }
  bool ready() const { return ready_; }

 private:
  RacePayload race_{};
  bool ready_ = false;
};

// The own pick, sent to the room when it changes.
class PickSender {
 public:
  // Sends `pick` when it belongs to the room's generation and changed, at most
  // every 0.12 s for a change.
  void Frame(const online::Snapshot& snapshot, const OwnPick& pick, double now);
  // Nothing was sent in the (new) room yet.
  void Forget() { sent_ = false; }

 private:
  SeatPick last_{CharacterPick::None, 0};
  bool sent_ = false;
  double last_time_ = 0;
};

// The player select's invite shortcut, with its log lines when it changes.
class InviteShortcut {
 public:
  void Update(const online::Snapshot& snapshot, int32_t screen);
  bool available() const { return available_; }

 private:
  int32_t last_screen_ = 0;
  int32_t remaining_ = -1;
  std::string reason_ = "none";
  bool available_ = false;
};

// Received invitations offered in a prompt, each once.
class InvitePrompts {
 public:
  // The next invitation to offer at `now`, at most every 0.25 s while the main
  // menu is shown.
  std::optional<online::Invite> Next(const online::Snapshot& snapshot, double now);

 private:
  std::set<std::string> shown_;
  double last_check_ = 0;
};

// The toast line of the status panel.
class MenuToasts {
 public:
  void Show(std::string text, double now);
  // The toasts the change from `before` to `snapshot` gives.
  void FromChanges(const online::Snapshot& before, const online::Snapshot& snapshot, int language, double now);
  // The driver left the room itself: the room's end gives no toast.
  void NoteOwnLeave() { own_leave_ = true; }
  // The player goes back to the menus: a toast showing now waits for them.
  void HoldForMenus(double now);
  // A held toast shows again on the main menu, or when waiting took too long.
  void ReleaseHold(int32_t screen, double now);
  // The toast to show at `now`, null when none.
  const std::string* Showing(double now) const;

 private:
  bool own_leave_ = false;
  bool held_ = false;
  std::string text_;
  double until_ = 0;
  double hold_until_ = 0;
};

}  // namespace menu_driver
}  // namespace tbx

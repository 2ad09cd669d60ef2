// The guest following its host through the menus and into races, the host
// leaving a room it walked away from, the guest's host-silence watchdog and the
// host's room reopen after a race.
#include <algorithm>
#include <mutex>
#include <string>

#include "menus/menu_tracker.h"
#include "menus/online_menu_driver.h"
#include "online/runtime/online_runtime.h"
#include "platform/core_log.h"

namespace tbx {
namespace {

// From 15 seconds of host silence a guest leaves only with a further sign of trouble; from 45
// seconds silence alone is enough.
constexpr double kWatchdogCheckSeconds = 15.0;
constexpr double kWatchdogLeaveSeconds = 45.0;

// Matches by prefix, so after_race and after_dest are caught along with any name that begins with
// "race". A setup rule with such a name would be lost on reopening.
bool IsRaceRule(const std::string& name) { return name.starts_with("race") || name.starts_with("after_"); }

}  // namespace

// Scans to the end instead of stopping at the first match, because a later rule overrides an
// earlier one of the same name.
std::optional<int32_t> LastRule(const std::vector<online::RoomRule>& rules, std::string_view name) {
  std::optional<int32_t> value;
  for (const online::RoomRule& rule : rules) {
    if (rule.name == name) value = rule.value;
  }
  return value;
}

std::vector<online::RoomRule> RulesWithoutRace(const std::vector<online::RoomRule>& rules) {
  std::vector<online::RoomRule> kept;
  for (const online::RoomRule& rule : rules) {
    if (!IsRaceRule(rule.name)) kept.push_back(rule);
  }
  return kept;
}

// All four rules must be present and in range, or the whole setup is refused: mode 6 with
// difficulty 2 passes, mode 7 fails. A refused result holds zeros that look like real choices, so
// callers must test valid.
RoomSetup ParseSetupRules(const std::vector<online::RoomRule>& rules) {
  const auto setup = LastRule(rules, "setup");
  const auto game_type = LastRule(rules, "game_type");
  const auto mode = LastRule(rules, "mode");
  const auto difficulty = LastRule(rules, "difficulty");
  RoomSetup result;
  if (!setup || !game_type || !mode || !difficulty) return result;
  if (*setup != 1 || (*game_type != 0 && *game_type != 3) || *mode < 0 || *mode > 6 || *difficulty < 0 ||
      *difficulty > 2) {
    return result;
  }
  return {*game_type, *mode, *difficulty, true};
}

std::optional<RacePayload> DecodeSeatRace(const std::vector<online::RoomRule>& rules, int32_t own_seat) {
  std::optional<RacePayload> payload = DecodeRacePayload(rules);
  if (!payload || own_seat < 0) return std::nullopt;
  // Only the first `humans` entries are searched, and the cap keeps a large count from running
  // past the human seats. With 2 humans in seats 0 and 2, seat 2 gets the race and seat 3 gets
  // none.
  const auto humans = payload->seats.begin() + std::min<uint32_t>(payload->humans, kMaxRaceHumans);
  if (std::find(payload->seats.begin(), humans, static_cast<uint32_t>(own_seat)) == humans) return std::nullopt;
  return payload;
}

// Replaces the old race and after-race rules with a fresh pair. Guests act only on an after_race
// number above the last one they handled, so the counter must keep rising; a failed send merely
// skips a number.
bool OnlineMenuDriver::Reopen(const online::Snapshot& snapshot, int32_t destination) {
  ++reopen_counter_;
  std::vector<online::RoomRule> rules;
  if (snapshot.room) rules = RulesWithoutRace(snapshot.room->rules);
  rules.push_back({"after_race", reopen_counter_});
  rules.push_back({"after_dest", destination});
  const bool sent = online::GetOnlineRuntime()->ReopenRoom(rules);
  REX_LOG(CoreLogCategory(), info, "[ONLINE-LIFECYCLE] after_race host destination={} generation={} sent={}",
          destination, reopen_counter_, sent ? "true" : "false");
  return sent;
}

void OnlineMenuDriver::Watchdog(const online::Snapshot& snapshot) {
  // Silence matters only during a race: on the main menu, without a room or in a room that is not
  // racing, the check ends here.
  if (MainMenuShown().load() || !snapshot.room || snapshot.room->state != online::RoomState::Racing) return;
  double silence = 0;
  bool running = false;
  {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    // Copied out so that the service calls below run without the lock.
    silence = state.race_sync.seconds_since_host;
    running = state.race_sync.running != 0;
  }
  if (snapshot.own_seat <= 0 || !running) return;
  online::OnlineService* service = online::GetOnlineRuntime();
  // Past the upper limit the link and host states no longer matter. At 20 seconds, by contrast, a
  // guest leaves only if the link is interrupted or the host's seat is reconnecting, and otherwise
  // keeps waiting.
  if (silence >= kWatchdogLeaveSeconds) {
    service->WatchdogLeave("connection_lost");
  } else if (silence >= kWatchdogCheckSeconds) {
    const online::SeatView* host = nullptr;
    for (const online::SeatView& row : snapshot.room->seats) {
      // Seat 0 is the host's.
      if (row.seat == 0) host = &row;
    }
    if (snapshot.link_interrupted) {
      service->WatchdogLeave("connection_lost");
    } else if (host != nullptr && host->state == online::SeatState::Reconnecting) {
      service->WatchdogLeave("host_left");
    }
  }
}

void OnlineMenuDriver::HostReturning(const online::Snapshot& snapshot) {
  std::optional<std::string> command;
  {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    command = std::move(state.host_return.command);
    // Moving from an optional leaves it holding an emptied string, so it has to be reset or the
    // next frame would find a command again.
    state.host_return.command.reset();
  }
  if (!command) return;
  REX_LOG(CoreLogCategory(), info, "[ONLINE-LIFECYCLE] host_return command={}", *command);
  if (command->size() < 15 || !command->starts_with("start StartMenu")) return;
  constexpr std::string_view kGoBack = "?GoBackType=";
  const size_t at = command->find(kGoBack);
  // At least one character must follow the marker, since the next line reads it.
  if (at == std::string::npos || at + kGoBack.size() >= command->size()) return;
  const char kind = (*command)[at + kGoBack.size()];
  // Only the first character after the marker counts: "2" and "3" become the destination guests
  // are sent to, and anything else ends the step without reopening.
  const int32_t destination = kind == '3' ? 3 : kind == '2' ? 2 : 0;
  if (destination == 0) return;
  // With nobody else in the room there is no one to bring along, so it is not reopened. The follow
  // state is told only if the service took the request.
  if (snapshot.room && snapshot.room->players >= 2 && Reopen(snapshot, destination)) follow_.NoteReopened();
}

// The latch is taken every frame, even when no stage uses it, so an early press cannot make the
// player leave later on.
void OnlineMenuDriver::FollowSession(const online::Snapshot& snapshot, int32_t screen) {
  bool b_latch = false;
  {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    b_latch = state.b_latch != 0;
    state.b_latch = 0;
  }
  ApplyFollowAction(snapshot, follow_.Step(snapshot, screen, b_latch, race_start_.stage() != RaceCheck::None));
}

namespace menu_driver {

// Leaves the two generation counters alone; Step and Guest reset those themselves when a session
// ends or the room changes.
void HostFollow::ForgetRoom() {
  followed_room_.clear();
  stage_ = FollowStage::Idle;
  race_seen_ = false;
  reopened_ = false;
  host_racing_on_ = false;
}

// Starts from a blank action, so no travel is requested: both callers get here only when the title
// is already at the main menu, and just the room is left to leave.
void HostFollow::PlanRaceReturn(FollowAction& action) {
  followed_room_.clear();
  stage_ = FollowStage::Idle;
  action = FollowAction{};
  action.leave = true;
  action.source = "race_return";
  action.note = "left the race for the menus";
}

void HostFollow::SetupRejected(FollowAction& action) {
  followed_room_.clear();
  stage_ = FollowStage::Idle;
  action.leave = true;
  action.note = "guest setup rejected";
}

// Splits three ways: a guest in a room, a session that has ended, and all the rest, which covers
// the host and a player without a room.
FollowAction HostFollow::Step(const online::Snapshot& snapshot, int32_t screen, bool b_latch, bool race_checking) {
  const bool menu_shown = MainMenuShown().load();
  if (!race_seen_) {
    // Stays set once the room was racing while the title was off the main menu. Seeing the main
    // menu later then means a return from the race, not a wait for its start.
    race_seen_ = snapshot.room && snapshot.room->state == online::RoomState::Racing && !menu_shown;
  }
  FollowAction action;
  if (snapshot.room && snapshot.own_seat >= 1) {
    Guest(snapshot, screen, b_latch, action);
  } else if (!followed_room_.empty() || (race_seen_ && !snapshot.room)) {
    // Reached when a followed room is gone, or any room vanished after a race was seen. The
    // counters restart because the next room numbers its races on its own.
    ForgetRoom();
    last_race_followed_ = 0;
    last_after_race_ = 0;
    action.request.kind = TravelKind::MainMenu;
    action.note = "session ended";
  } else {
    Host(snapshot, screen, b_latch, race_checking, action);
  }
  return action;
}

// The steps form a chain: R passes on to P unless the room was reopened, P tests for a return from
// a race and passes on to L, and L tests whether the host walked away. Without a room the chain is
// Done at once.
void HostFollow::Host(const online::Snapshot& snapshot, int32_t screen, bool b_latch, bool race_checking,
                      FollowAction& action) {
  const bool in_room = snapshot.room.has_value();
  const bool open = in_room && snapshot.room->state == online::RoomState::Open;
  const bool choosing = screen == kPlayerSelectScreen || screen == kTrackSelectScreen;
  enum class Step { Done, R, P, L };
  Step step = Step::Done;
  if (open) {
    race_seen_ = false;
    if (choosing) {
      // Choosing again ends the stay on the after-race screens, so from here on backing out leaves
      // the room.
      reopened_ = false;
      step = Step::L;
    } else {
      step = Step::R;
    }
  } else if (in_room && choosing) {
    step = Step::R;
  } else {
    reopened_ = false;
    step = in_room ? Step::P : Step::Done;
  }
  // Standing on the after-race screens of a reopened room keeps the host in it.
  if (step == Step::R) step = reopened_ ? Step::Done : Step::P;
  if (step == Step::P) {
    if (!race_checking && MainMenuShown().load() && race_seen_) {
      // Cleared before leaving; otherwise Step would take the vanished room for an ended session
      // and request another trip to the main menu.
      race_seen_ = false;
      PlanRaceReturn(action);
      return;
    }
    step = Step::L;
  }
  // A race still being checked blocks the leave, so the room is not given up under a start in
  // progress.
  if (step == Step::L && snapshot.own_seat == 0 && !race_checking &&
      (b_latch || screen == kMainMenuScreen || screen == kCompetitionSelectScreen)) {
    action.leave = true;
    action.note = "host left character select";
  }
}

// Before a race the stages run from Idle through SetupSent to InCharacterSelect. Most frames
// change nothing and return an empty action; each change happens once because the stage or a
// counter moves with it.
void HostFollow::Guest(const online::Snapshot& snapshot, int32_t screen, bool b_latch, FollowAction& action) {
  const online::RoomView& room = *snapshot.room;
  const int32_t own_seat = snapshot.own_seat;
  const bool menu_shown = MainMenuShown().load();
  // Numbers from the previous room would make this one's first race or reopening look old.
  if (room.room != followed_room_) {
    followed_room_ = room.room;
    stage_ = FollowStage::Idle;
    last_race_followed_ = 0;
    last_after_race_ = 0;
  }
  if (room.state == online::RoomState::Open && race_seen_) {
    const int32_t after_race = LastRule(room.rules, "after_race").value_or(0);
    const int32_t destination = LastRule(room.rules, "after_dest").value_or(0);
    // Until the host publishes a newer after_race with a known destination, the guest stays where
    // it is.
    if (after_race <= 0 || (destination != 2 && destination != 3 && destination != 9) ||
        after_race <= last_after_race_) {
      return;
    }
    last_after_race_ = after_race;
    if (destination == 9) {
      // Destination 9 moves no one yet. race_seen_ stays set, and this flag lets the next race
      // start without passing through the main menu.
      host_racing_on_ = true;
      action.note = "after_race host goes on to a race generation=" + std::to_string(after_race);
      return;
    }
    const RoomSetup setup = ParseSetupRules(room.rules);
    if (!setup.valid) {
      SetupRejected(action);
      return;
    }
    // From here the room counts as an ordinary open one, and SetupSent keeps the setup below from
    // being sent a second time.
    race_seen_ = false;
    stage_ = FollowStage::SetupSent;
    // Destination 3 leads to the after-race screens and 2 to the game mode menu; both carry the
    // race this guest last followed.
    action.request = {destination == 3 ? TravelKind::AfterRace : TravelKind::GameModeMenu,
                      setup.game_type,
                      setup.mode,
                      setup.difficulty,
                      guest_race_,
                      own_seat};
    action.note =
        "after_race follow destination=" + std::to_string(destination) + " generation=" + std::to_string(after_race);
    return;
  }
  if (room.state == online::RoomState::Open) {
    // Waits for the main menu, where the travel to the host's setup starts. No race exists yet, so
    // the request has an empty payload and seat -1.
    if (stage_ == FollowStage::Idle && menu_shown) {
      const RoomSetup setup = ParseSetupRules(room.rules);
      if (!setup.valid) {
        SetupRejected(action);
        return;
      }
      stage_ = FollowStage::SetupSent;
      action.request = {TravelKind::GameModeMenu, setup.game_type, setup.mode, setup.difficulty, RacePayload{}, -1};
      action.note =
          "guest setup received mode=" + std::to_string(setup.mode) + " difficulty=" + std::to_string(setup.difficulty);
    } else if (stage_ == FollowStage::SetupSent && (screen == kPlayerSelectScreen || screen == kTrackSelectScreen)) {
      // Only from this stage on does the back press count as leaving the room.
      stage_ = FollowStage::InCharacterSelect;
      action.note = "guest entered character select";
    } else if (stage_ == FollowStage::InCharacterSelect && b_latch) {
      followed_room_.clear();
      stage_ = FollowStage::Idle;
      action.request.kind = TravelKind::MainMenu;
      action.leave = true;
      action.note = "guest left character select";
    }
    return;
  }
  // Checked in every state but Open, so a payload that is broken or omits this seat makes the
  // guest leave even before racing begins.
  const std::optional<RacePayload> race = DecodeSeatRace(room.rules, own_seat);
  if (!race) {
    followed_room_.clear();
    stage_ = FollowStage::Idle;
    action.leave = true;
    action.note = "race aborted reason=race_payload_invalid";
    return;
  }
  if (room.state != online::RoomState::Racing) return;
  if (race_seen_ && menu_shown) {
    PlanRaceReturn(action);
  } else if (static_cast<int64_t>(race->race) > last_race_followed_ && (menu_shown || host_racing_on_)) {
    // Stored at once so that the same rules in the next frame do not start the race again. After
    // race 1, number 2 is followed once and then ignored. The 64-bit comparison keeps a large
    // unsigned number from turning negative.
    last_race_followed_ = static_cast<int32_t>(race->race);
    guest_race_ = *race;
    host_racing_on_ = false;
    action.request = {TravelKind::Race, 3, 0, 0, *race, own_seat};
    action.note = "race start generation=" + std::to_string(race->race) + " seat=" + std::to_string(own_seat);
  }
}

}  // namespace menu_driver

// Leaves the room first and posts the travel last, taking the lock only for that final store so
// the other calls run without it.
void OnlineMenuDriver::ApplyFollowAction(const online::Snapshot& snapshot, const FollowAction& action) {
  if (!action.note.empty()) REX_LOG(CoreLogCategory(), info, "[ONLINE] {}", action.note);
  if (action.leave) {
    // Only a room there was to leave hides the end toast of the next one.
    if (snapshot.room) toasts_.NoteOwnLeave();
    LeaveRoom(action.source);
  }
  const TravelRequest& request = action.request;
  if (request.kind == TravelKind::None) return;
  if (request.kind == TravelKind::Race) running_.Start(request.race);
  if (request.kind == TravelKind::MainMenu) ReturnToMenu(snapshot);
  OnlineGuestState& state = GuestState();
  std::lock_guard lock(state.lock);
  // There is one slot, so a newer request replaces one the title has not picked up.
  state.travel = request;
}

void OnlineMenuDriver::ReturnToMenu(const online::Snapshot& snapshot) {
  // An empty reason means the service gave none, and the log then records the player's own leave.
  const std::string reason = snapshot.end_reason.empty() ? "local_leave" : snapshot.end_reason;
  if (reason == "disconnect" || reason == "host_left" || reason == "cancelled") {
    REX_LOG(CoreLogCategory(), info, "[ONLINE-LIFECYCLE] host_left seat=0 action=return_to_menu");
  }
  REX_LOG(CoreLogCategory(), info, "[ONLINE-LIFECYCLE] return_to_menu reason={}", reason);
  // FromChanges ran earlier in this frame, so a toast such as "Host left" is already up and
  // survives the trip to the main menu.
  toasts_.HoldForMenus(now_);
}

}  // namespace tbx

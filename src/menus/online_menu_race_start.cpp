// The host's race start: the held command claimed and checked, published to
// the room and released to the title once the room races, or refused and
// aborted; and the race plan the title's threads read every frame.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "menus/menu_tracker.h"
#include "menus/online_menu_driver.h"
#include "online/runtime/online_runtime.h"
#include "title/title_tables.h"
#include "platform/core_log.h"
#include "race/travel_command.h"

namespace tbx {
namespace {

// How long a checked race may wait to be published and for the room to start racing before
// StartHeldRace aborts it.
constexpr double kRaceStartSeconds = 15.0;

// Compares without regard to case. The casts matter because std::tolower is undefined for negative
// char values.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The checks after the parse, in their order; the payload is filled as they pass.
const char* CheckParsedRace(const TravelCommand& command, const LobbyPadSlots& slots, RacePayload& payload) {
  // Modes are matched by display name, not by code, and the first table entry with the same name
  // gives the payload its index.
  const std::string type = GameTypeDisplayName(command.game_type_code);
  bool mode_found = false;
  for (uint32_t i = 0; i < RaceModePrefixes.size() && !mode_found; ++i) {
    if (GameTypeDisplayName(RaceModePrefixes[i].prefix) == type) {
      payload.mode = i;
      mode_found = true;
    }
  }
  if (!mode_found) return "mode";

  // Drops everything up to the first dash: "X-Track" is looked up as "Track", and a name without a
  // dash is used whole. "X-" leaves nothing, which is refused as "track".
  const size_t dash = command.map.find('-');
  const std::string_view map =
      dash == std::string::npos ? std::string_view(command.map) : std::string_view(command.map).substr(dash + 1);
  bool track_found = false;
  for (uint32_t i = 0; i < TrackRoster.size() && !map.empty() && !track_found; ++i) {
    if (SameLetters(TrackRoster[i].map_name, map)) {
      payload.track = i;
      track_found = true;
    }
  }
  if (!track_found) return "track";

  const int32_t difficulty = command.kart_ai_difficulty.value_or(-1);
  if (difficulty < 0 || difficulty > 2) return "difficulty";
  payload.ai_difficulty = static_cast<uint32_t>(difficulty);

  // A missing count becomes 0 and fails the range test, since at least two humans are needed and
  // karts may not be fewer than humans. The upper limits also bound the indexes and shifts used
  // below.
  const int32_t humans = command.num_human_karts.value_or(0);
  const int32_t karts = command.total_karts.value_or(0);
  if (karts > static_cast<int32_t>(kMaxRaceKarts) || humans < 2 || humans > static_cast<int32_t>(kMaxRaceHumans) ||
      karts < humans) {
    return "karts";
  }
  payload.humans = static_cast<uint32_t>(humans);
  payload.karts = static_cast<uint32_t>(karts);

  const auto count = static_cast<size_t>(karts);
  // The loop below indexes all four arrays by kart without further checks, so each must have
  // exactly one entry per kart.
  if (command.players_array.size() != count || command.char_array.size() != count ||
      command.is_bot_array.size() != count || command.team_data.size() != count) {
    return "arrays";
  }
  for (const auto& [key, value] : command.other_options) {
    if (key != "GameType0") return "unknown_option";
  }

  // Marks the seats already given out, so two humans cannot end up in the same one.
  std::array<bool, 4> seat_used{};
  for (int32_t i = 0; i < karts; ++i) {
    const int32_t character = command.char_array[i];
    if (character < 0 || character > 11) return "characters";
    payload.characters[i] = static_cast<uint32_t>(character);
    const int32_t team = command.team_data[i];
    if (team != 0 && team != 1) return "teams";
    if (team == 1) payload.teams |= 1u << i;
    // Humans must come first and bots after them. With 2 humans and 4 karts, karts 2 and 3 must be
    // bots, and the bots mask becomes 4 + 8 = 12.
    const bool bot = i >= humans;
    if (command.is_bot_array[i] != (bot ? 1 : 0)) return "bots";
    const int32_t player = command.players_array[i];
    if (bot) {
      payload.bots |= 1u << i;
      if (player != 99) return "players";
      continue;
    }
    if (player < 0 || player > 3) return "players";
    // The command names lobby slots, while the payload carries room seats; a slot with no valid
    // seat refuses the race.
    const int32_t seat = slots.seat_of_slot[player];
    if (seat < 0 || seat > 3 || seat_used[seat]) return "seats";
    seat_used[seat] = true;
    payload.seats[i] = static_cast<uint32_t>(seat);
  }
  return nullptr;
}

// The pad the host's title gives the player of `seat`: the host's own primary
// pad, the others in seat order on the remaining pads.
int32_t PadOfSeat(const RacePayload& race, uint32_t seat, int32_t primary_pad) {
  // With the primary pad at 1 and seats 0, 1 and 3 racing, seat 0 gets pad 1, seat 1 gets pad 0,
  // and seat 3 skips the taken pad 1 and gets pad 2. A seat that is not in the race gives -1.
  if (seat == 0) return primary_pad;
  std::vector<uint32_t> seats;
  for (uint32_t i = 0; i < race.humans && i < kMaxRaceHumans; ++i) {
    if (race.seats[i] != 0) seats.push_back(race.seats[i]);
  }
  std::sort(seats.begin(), seats.end());
  int32_t pad = 0;
  for (uint32_t other : seats) {
    if (pad == primary_pad) ++pad;
    if (other == seat) return pad;
    ++pad;
  }
  return -1;
}

}  // namespace

// The refusal names the first check that failed and stays unset when all pass. The payload is
// filled along the way, so after a refusal it may be only partly set.
RaceCommandCheck CheckRaceCommand(const std::string& command, const LobbyPadSlots& slots) {
  RaceCommandCheck check;
  const std::optional<TravelCommand> parsed = ParseTravelCommand(command);
  if (!parsed) {
    check.refused = "url";
    return check;
  }
  if (const char* field = CheckParsedRace(*parsed, slots, check.payload)) check.refused = field;
  return check;
}

// Drops the held command, leaves the room and queues a travel back to a menu. The state lock is
// taken twice for short scopes and is not held while leaving the room or reading the tracker.
void OnlineMenuDriver::AbortRace(const online::Snapshot& snapshot, const char* reason) {
  REX_LOG(CoreLogCategory(), info, "[ONLINE-RACE] race aborted reason={}", reason);
  OnlineGuestState& state = GuestState();
  {
    std::lock_guard lock(state.lock);
    state.held_race = HeldRace{};
  }
  // Only a room there was to leave hides the end toast of the next one.
  if (snapshot.room) toasts_.NoteOwnLeave();
  LeaveRoom("menu");
  const FreeRaceSetup setup = WithMenuTracker([](MenuTracker& t) { return t.setup; });
  TravelRequest travel;
  // The game mode menu needs both a mode and a difficulty to return to; if either was not
  // committed, the travel goes to the main menu.
  if (setup.free_race && setup.mode_committed && setup.difficulty_committed) {
    travel.kind = TravelKind::GameModeMenu;
    travel.mode = setup.mode;
    travel.difficulty = setup.difficulty;
  } else {
    travel.kind = TravelKind::MainMenu;
  }
  std::lock_guard lock(state.lock);
  state.travel = travel;
}

void OnlineMenuDriver::BeginRace(const online::Snapshot& snapshot) {
  std::string command;
  LobbyPadSlots slots;
  {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    // Testing and setting the claim under one lock means a held command is taken up once, however
    // often this is called. The command and pad slots are copied there too, so parsing runs
    // without the lock.
    if (state.held_race.command.empty() || state.held_race.claimed != 0) return;
    state.held_race.claimed = 1;
    command = state.held_race.command;
    slots = state.pad_slots;
  }
  const bool parses = ParseTravelCommand(command).has_value();
  RaceCommandCheck check = CheckRaceCommand(command, slots);
  // Any command that parses uses up a race number, even if a later check refuses it.
  if (parses) check.payload.race = race_start_.NextRaceNumber();
  if (!check.refused.empty()) {
    REX_LOG(CoreLogCategory(), info, "[ONLINE-RACE] race refused field={}", check.refused);
    AbortRace(snapshot, "race_payload_invalid");
    return;
  }
  // This only stores the race. The stage changes in AwaitPublish, once any needed reopening has
  // gone through.
  race_start_.Checked(check.payload, command, slots.primary_pad);
  REX_LOG(CoreLogCategory(), info, "[ONLINE-RACE] race canonical generation={} {}", check.payload.race,
          BuildRaceTravel(check.payload, 0, 0));
  // A room still racing from before has to be reopened first, because StartHeldRace publishes only
  // into an open room.
  if (snapshot.room && snapshot.room->state == online::RoomState::Racing && !Reopen(snapshot, 9)) {
    AbortRace(snapshot, "reopen_unavailable");
    return;
  }
  race_start_.AwaitPublish(now_ + kRaceStartSeconds);
}

// Takes the held race one step further per call: abort, release, publish or keep waiting. It needs
// a room in which this player holds seat 0 and at least one other player remains.
void OnlineMenuDriver::StartHeldRace(const online::Snapshot& snapshot) {
  if (!snapshot.room || snapshot.own_seat != 0 || snapshot.room->players < 2) {
    race_start_.End();
    AbortRace(snapshot, "peer_lost");
    return;
  }
  const online::RoomState room_state = snapshot.room->state;
  // Tested before the deadline, so a room that has begun racing is released even if the time has
  // just run out.
  if (race_start_.stage() == RaceCheck::Published && room_state == online::RoomState::Racing) {
    ReleaseHeldRace();
    return;
  }
  if (race_start_.Expired(now_)) {
    race_start_.End();
    AbortRace(snapshot, "race_transition_timeout");
    return;
  }
  if (race_start_.stage() != RaceCheck::Checked || !snapshot.network_ready || room_state != online::RoomState::Open) {
    return;
  }
  // The previous race's rules are removed before the new ones are added, so the two never mix in
  // the published list.
  std::vector<online::RoomRule> rules = RulesWithoutRace(snapshot.room->rules);
  for (online::RoomRule& rule : EncodeRacePayload(race_start_.race())) rules.push_back(std::move(rule));
  // A refused publish leaves the stage at Checked, so a later call tries again until the deadline.
  if (!online::GetOnlineRuntime()->PublishRace(rules)) return;
  REX_LOG(CoreLogCategory(), info, "[ONLINE-RACE] race published generation={}", race_start_.race().race);
  race_start_.Published();
}

void OnlineMenuDriver::ReleaseHeldRace() {
  // End resets only the stage and deadline; the race, command and primary pad read below survive
  // it.
  race_start_.End();
  const RacePayload& race = race_start_.race();
  running_.Start(race);
  // The title runs what was checked: a later race start may have replaced the
  // held text meanwhile.
  std::string command = race_start_.command();
  const int32_t primary_pad = race_start_.primary_pad();
  for (uint32_t i = 0; i < race.humans && i < kMaxRaceHumans; ++i) {
    const uint32_t seat = race.seats[i];
    // The checked text is kept only if every human's pad number equals the seat number. With
    // primary pad 0 and seats 0 and 2, seat 2 gets pad 1, so the command is rebuilt. An empty
    // rebuild keeps the checked text.
    if (PadOfSeat(race, seat, primary_pad) != static_cast<int32_t>(seat)) {
      std::string rebuilt = BuildRaceTravel(race, 0, primary_pad);
      if (!rebuilt.empty()) command = std::move(rebuilt);
      break;
    }
  }
  OnlineGuestState& state = GuestState();
  std::lock_guard lock(state.lock);
  // The text and the release mark change under one lock, so a reader holding it cannot see the
  // mark with the old text.
  state.held_race.command = std::move(command);
  state.held_race.release = 1;
}

// The plan is filled in a local and copied into the shared state under the lock at the end, so
// readers that take the lock never see it half built.
void OnlineMenuDriver::PublishRacePlan(const online::Snapshot& snapshot, const MenuView& menus) {
  RacePlan plan{};
  const bool in_room = snapshot.room.has_value();
  const int32_t own_seat = in_room ? snapshot.own_seat : -1;
  plan.player_select = menus.screen == kPlayerSelectScreen ? 1 : 0;
  // A room can still be racing while this player is back at the main menu; the plan then says not
  // racing.
  const bool racing = in_room && snapshot.room->state == online::RoomState::Racing && !MainMenuShown().load();
  plan.racing = racing ? 1 : 0;
  plan.room_generation = static_cast<uint32_t>(snapshot.session_generation);
  plan.results_seen = menus.results_seen ? 1 : 0;
  // An own seat above 0 implies a room, since it is -1 without one, so the room can be read here.
  // This applies to guests only.
  if (own_seat > 0 && snapshot.room->state == online::RoomState::Open &&
      LastRule(snapshot.room->rules, "after_race").value_or(0) > 0 &&
      LastRule(snapshot.room->rules, "after_dest").value_or(0) == 3) {
    plan.after_race_screen = 1;
  }
  if (racing) {
    plan.race = running_.race();
    plan.race_ready = running_.ready() ? 1 : 0;
    online::OnlineService* service = online::GetOnlineRuntime();
    const std::vector<online::ConnectedPeer> peers = service->ConnectedPeers();
    for (size_t i = 0; i < peers.size() && i < plan.peers.size(); ++i) {
      plan.peers[i] = {peers[i].seat, peers[i].endpoint.address, peers[i].endpoint.port};
    }
    RaceSyncLinkState link;
    {
      OnlineGuestState& state = GuestState();
      std::lock_guard lock(state.lock);
      // The link state is copied out so that the service calls below run without the state lock.
      link = state.race_sync;
    }
    for (const online::SnapshotPeer& peer : snapshot.peers) {
      std::optional<uint32_t> round_trip;
      if (peer.seat >= 0 && peer.seat < 4) round_trip = link.round_trip_ms[peer.seat];
      service->SetSeatPing(peer.seat, round_trip);
    }
  }
  plan.panels = menus.panels;
  plan.own_seat = own_seat;
  for (SeatPick& pick : plan.seat_picks) pick = {CharacterPick::None, -1};
  if (in_room) {
    for (const online::SeatView& row : snapshot.room->seats) {
      if (row.seat < 0 || row.seat >= 4 || row.state == online::SeatState::Empty) continue;
      // The character counts only once a pick is reported; until then it is -1.
      const int32_t character = row.pick != 0 ? row.character : -1;
      // A guest marks every occupied seat but its own, the host's included, and shows each as
      // Choosing. From seat 2 with seats 0 to 2 taken, it marks 0 and 1. The host marks seats 1 to
      // 3 with their reported pick state.
      if (own_seat != 0) {
        if (row.seat == own_seat) continue;
        plan.remote_seats[row.seat] = 1;
        plan.seat_picks[row.seat] = {CharacterPick::Choosing, character};
      } else if (row.seat >= 1) {
        plan.remote_seats[row.seat] = 1;
        plan.seat_picks[row.seat] = {row.pick != 0 ? static_cast<CharacterPick>(row.pick) : CharacterPick::Choosing,
                                     character};
      }
    }
  }
  OnlineGuestState& state = GuestState();
  std::lock_guard lock(state.lock);
  state.plan = plan;
}

namespace menu_driver {

void HostRaceStart::Checked(const RacePayload& race, std::string command, int32_t primary_pad) {
  race_ = race;
  command_ = std::move(command);
  primary_pad_ = primary_pad;
}

void HostRaceStart::AwaitPublish(double deadline) {
  stage_ = RaceCheck::Checked;
  deadline_ = deadline;
}

// Leaves race_, command_ and primary_pad_ alone, because ReleaseHeldRace reads them after this
// call.
void HostRaceStart::End() {
  stage_ = RaceCheck::None;
  deadline_ = 0;
}

void RunningRace::Start(const RacePayload& race) {
  // PublishRacePlan reports no race while this flag is set, so it has to be cleared when a race
  // starts.
  MainMenuShown().store(false);
  race_ = race;
  ready_ = true;
  // Writes the whole table, so slots beyond the human count become -1 and no seat from an earlier
  // race remains.
  for (uint32_t i = 0; i < kMaxRaceHumans; ++i) {
    SlotSeatTable()[i].exchange(i < race.humans ? static_cast<int32_t>(race.seats[i]) : -1);
  }
}

}  // namespace menu_driver

}  // namespace tbx

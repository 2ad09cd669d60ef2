/*
 * Each drawn frame takes one copy of the service's snapshot and passes it through every step, so
 * all steps judge the same room state. Toasts come first, from the difference to the previous
 * snapshot; then the latches left by the title are drained, and the room, race and pick steps run
 * in a fixed order. Only after that may an overlay be requested or the status panel drawn, and
 * both are skipped while a modal dialog is up. State shared with the title's threads is copied
 * under the GuestState lock, and service calls are made after the lock is released.
 */
#include "menus/online_menu_driver.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <mutex>
#include <utility>

#include "menus/menu_tracker.h"
#include "menus/online_menu_texts.h"
#include "online/runtime/online_runtime.h"
#include "patches/modal_dialog.h"
#include "platform/core_log.h"
#include "qvx/ui_fonts.h"
#include "rex/ui/imgui_keys.h"
#include "settings/settings.h"

namespace tbx {
namespace {

constexpr double kToastSeconds = 4.0;
// Longest time a toast held over the return to the menus waits for the main menu.
constexpr double kToastHoldSeconds = 30.0;
// Least time in seconds between two sent picks; changes that come faster are merged into the
// latest one.
constexpr double kPickInterval = 0.12;
constexpr double kInviteCheckInterval = 0.25;
// With ImGui's default packing the high byte is alpha, followed by blue, green and red.
constexpr ImU32 kPanelFill = 0xBE040C0E;
constexpr ImU32 kPanelOutline = 0xFF29CCFA;
constexpr ImU32 kPanelText = 0xFFFFFFFF;
constexpr const char* kBullet = " \xE2\x80\xA2 ";

// Moving from one room straight into another counts as different, so seat rows of two rooms are
// never compared with each other.
bool InSameRoom(const online::Snapshot& a, const online::Snapshot& b) {
  return a.room && b.room && a.room->room == b.room->room;
}

// The result points into room.seats, so it lasts only as long as that room view; null means no row
// has this seat number.
const online::SeatView* SeatRow(const online::RoomView& room, int32_t seat) {
  for (const online::SeatView& row : room.seats) {
    if (row.seat == seat) return &row;
  }
  return nullptr;
}

// Where the player select's invite shortcut stands this frame.
struct Shortcut {
  // The reason is set only when the shortcut is withheld on the player select; elsewhere it stays
  // "none" with nothing available.
  bool available = false;
  int32_t remaining = 0;
  const char* reason = "none";
};

// Only the player select offers the shortcut, and only to a player without a room or to the host
// in seat 0.
Shortcut ShortcutState(const online::Snapshot& snapshot, int32_t screen) {
  Shortcut s;
  if (screen != kPlayerSelectScreen) return s;
  if (!snapshot.room) {
    s.available = true;
    s.remaining = 3;
  } else if (snapshot.own_seat != 0) {
    s.reason = "guest";
  } else {
    // Unanswered invites reserve a seat. With capacity 4, 2 players and 1 sent invite, 1 seat
    // remains; a second sent invite brings it to 0 and hides the shortcut.
    s.remaining = snapshot.room->capacity - snapshot.room->players - static_cast<int32_t>(snapshot.sent_invites.size());
    if (s.remaining <= 0) {
      s.remaining = 0;
      s.reason = "session_full";
    } else {
      s.available = true;
    }
  }
  return s;
}

// The invite picker's view of the free-race setup.
struct PickerSetup {
  int32_t mode = 0;
  int32_t difficulty = 0;
  bool complete = false;
  // Holds outside free race, where ReadPickerSetup returns before it looks at mode and difficulty.
  const char* missing = "free_race";
};

// Names the first thing still to be chosen: with neither committed the answer is "mode", and
// "difficulty" appears only once the mode is settled.
PickerSetup ReadPickerSetup() {
  const FreeRaceSetup setup = WithMenuTracker([](MenuTracker& t) { return t.setup; });
  PickerSetup picker;
  picker.mode = setup.mode;
  picker.difficulty = setup.difficulty;
  if (!setup.free_race) return picker;
  picker.complete = setup.mode_committed && setup.difficulty_committed;
  picker.missing = !setup.mode_committed ? "mode" : !setup.difficulty_committed ? "difficulty" : "none";
  return picker;
}

// The seat's own reconnecting state outranks everything, then the peer's path decides, and the
// seat's transport counts only when no peer entry has this seat.
std::string PeerStatus(const online::Snapshot& snapshot, const online::SeatView& row, int language) {
  if (row.state == online::SeatState::Reconnecting) return LocalizeMenuText("Reconnecting", language);
  for (const online::SnapshotPeer& peer : snapshot.peers) {
    if (peer.seat != row.seat) continue;
    if (peer.path == online::PathState::Direct || peer.path == online::PathState::Relay) {
      return LocalizeMenuText("Connected", language);
    }
    if (peer.path == online::PathState::Failed) return LocalizeMenuText("Connection lost", language);
    return LocalizeMenuText("Connecting", language);
  }
  const bool linked = row.transport == online::TransportKind::Direct || row.transport == online::TransportKind::Relay;
  return LocalizeMenuText(linked ? "Connected" : "Connecting", language);
}

// The one driver of the process (the drawer keeps open dialogs to their owners).
std::unique_ptr<OnlineMenuDriver>& ProcessDriver() {
  // Allocated once and never deleted, so process exit does not run the driver's destructor during
  // static destruction, when the drawer may already be gone.
  static auto* driver = new std::unique_ptr<OnlineMenuDriver>();
  return *driver;
}

}  // namespace

OnlineMenuDriver::OnlineMenuDriver(rex::ui::ImGuiDrawer* drawer, UiPost post_ui)
    : rex::ui::ImGuiDialog(drawer), post_ui_(std::move(post_ui)), language_(CurrentMenuLanguage()) {}

OnlineMenuDriver::~OnlineMenuDriver() = default;

void OnlineMenuDriver::OnDraw(ImGuiIO& io) {
  // With the flag off no step runs at all: latches stay set and previous_ keeps the last snapshot
  // seen.
  if (!FLAGS_tbx_online_enabled_storage_().load()) return;
  // Nothing may leave the frame into the drawer: a fault skips the rest of it.
  try {
    Frame(io);
  } catch (const std::exception& error) {
    ReportMenuFrameFault("online menu driver", error);
  }
}

void OnlineMenuDriver::Frame(ImGuiIO& io) {
  now_ = ImGui::GetTime();
  online::OnlineService* service = online::GetOnlineRuntime();
  const online::Snapshot snapshot = service->GetSnapshot();
  // The first frame has nothing to compare with. Running this before the other steps means a toast
  // about a lost room already exists when FollowSession asks for it to be held.
  if (previous_) toasts_.FromChanges(*previous_, snapshot, language_, now_);
  previous_ = snapshot;

  bool shortcut = false;
  {
    // Reading and clearing under one lock lets each press count once. The latch is drained even if
    // a dialog is open, so an old press cannot open something after the dialog closes.
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    shortcut = state.shortcut_latch != 0;
    state.shortcut_latch = 0;
  }
  const MenuView menus = WithMenuTracker([](MenuTracker& t) {
    MenuView view;
    view.screen = t.screen;
    view.panels = CharacterSelectPanels(t);
    view.x_pressed = t.x_pressed;
    // Cleared in the same tracker call that copies it, so one press is seen by a single frame.
    t.x_pressed = false;
    view.results_seen = t.results_seen;
    return view;
  });

  // Must come before OpenRequests and DrawStatus, which both read the availability computed here.
  // The room steps below also depend on their order: leftovers of an old generation go before any
  // step acts on the new one.
  shortcut_.Update(snapshot, menus.screen);
  UnplannedRace(snapshot);
  RoomGenerationChange(snapshot);
  Watchdog(snapshot);
  HostReturning(snapshot);
  FollowSession(snapshot, menus.screen);
  BeginRace(snapshot);
  // The stage is read after BeginRace, so a race begun there can be carried further in the same
  // frame.
  if (race_start_.stage() != RaceCheck::None) StartHeldRace(snapshot);
  PublishRacePlan(snapshot, menus);
  SendOwnPick(snapshot);
  toasts_.ReleaseHold(menus.screen, now_);

  // Emptied before the early returns, so panel_lines and panel_box report nothing for a frame that
  // draws no panel.
  panel_lines_.clear();
  panel_box_.reset();
  // An opening that was posted but has not run yet blocks like an open dialog; otherwise each
  // frame until then could post another.
  if (ActiveModalDialog().load() != nullptr || open_pending_) return;
  if (OpenRequests(snapshot, shortcut, menus.x_pressed)) return;
  DrawStatus(io, snapshot, menus.screen);
}

// --- Toasts -----------------------------------------------------------------

namespace menu_driver {

// There is a single toast slot: a new text replaces the old one and restarts the time.
void MenuToasts::Show(std::string text, double now) {
  text_ = std::move(text);
  until_ = now + kToastSeconds;
}

// Each check looks for a change between two snapshots, so a lasting state is announced once. When
// several checks fire in one frame, the last one wins the single slot.
void MenuToasts::FromChanges(const online::Snapshot& before, const online::Snapshot& snapshot, int language,
                             double now) {
  auto text = [language](const char* english) { return std::string(LocalizeMenuText(english, language)); };
  // The serial is compared instead of the name, so the same player declining twice gives two
  // toasts.
  if (snapshot.invite_result_serial != before.invite_result_serial) {
    Show(snapshot.invite_result_name + text(snapshot.invite_result_declined ? " declined" : " cannot be invited"), now);
  }
  // A transition that ends without a room, or still in the room it began in, has failed. Ending in
  // a different room is the successful case and shows nothing.
  if (before.invite_transition_active && !snapshot.invite_transition_active &&
      (!snapshot.room || InSameRoom(before, snapshot))) {
    Show(text("Unable to connect"), now);
  }
  if (before.room && !snapshot.room) {
    // A leave of the player's own, or an end without a reason, stays silent.
    if (!own_leave_ && !snapshot.end_reason.empty()) {
      const std::string& reason = snapshot.end_reason;
      if (reason == "disconnect" || reason == "host_left" || reason == "cancelled") {
        Show(text("Host left"), now);
      } else if (reason == "no_path") {
        Show(text("Unable to connect"), now);
      } else {
        Show(text("Connection lost"), now);
      }
    }
    // The mark covers one departure; if it stayed set, the end of the next room would be hidden
    // too.
    own_leave_ = false;
  }
  // Without this, entering a new room would announce everyone already seated there as having
  // joined.
  if (!InSameRoom(before, snapshot)) return;
  const auto previous_rows = static_cast<int32_t>(before.room->seats.size());
  for (const online::SeatView& row : snapshot.room->seats) {
    if (row.seat == snapshot.own_seat || row.seat >= previous_rows) continue;
    const online::SeatView* old = SeatRow(*before.room, row.seat);
    if (old == nullptr) continue;
    // Only steps to or from Empty count, so a player who goes to Reconnecting and back causes no
    // toast. The name of someone who left comes from the earlier snapshot, where the seat was
    // still taken.
    if (old->state != online::SeatState::Empty && row.state == online::SeatState::Empty) {
      Show(text("Player left") + ": " + old->name, now);
    } else if (old->state == online::SeatState::Empty && row.state != online::SeatState::Empty) {
      Show(row.name + text(" joined"), now);
    }
  }
  if (snapshot.link_interrupted && !before.link_interrupted) Show(text("Connection lost"), now);
}

// Only a toast still on show is held. With now 100 and the toast ending at 102, it is held until
// the main menu or 130; reaching the menu at 110 shows it until 114.
void MenuToasts::HoldForMenus(double now) {
  held_ = until_ > now;
  hold_until_ = now + kToastHoldSeconds;
}

// Called each frame; with nothing held it changes no visible time. A held toast gets a full new
// span on release, so the player can read it after the travel.
void MenuToasts::ReleaseHold(int32_t screen, double now) {
  if (screen != kMainMenuScreen && now < hold_until_) return;
  if (held_) until_ = now + kToastSeconds;
  held_ = false;
}

// Returns null when there is nothing to show. The pointer is to the toast's own text, which the
// next Show replaces.
const std::string* MenuToasts::Showing(double now) const {
  return !text_.empty() && (held_ || now < until_) ? &text_ : nullptr;
}

}  // namespace menu_driver

// --- Menu bookkeeping -------------------------------------------------------

namespace menu_driver {

// Runs every frame but logs only changes, so the comparisons must come before the fields are
// overwritten at the end.
void InviteShortcut::Update(const online::Snapshot& snapshot, int32_t screen) {
  const Shortcut shortcut = ShortcutState(snapshot, screen);
  if (screen == kPlayerSelectScreen && last_screen_ != kPlayerSelectScreen) {
    REX_LOG(CoreLogCategory(), info, "[ONLINE] character_select entered online_play=on");
  }
  last_screen_ = screen;
  if (shortcut.available && shortcut.remaining != remaining_) {
    REX_LOG(CoreLogCategory(), info, "[ONLINE] invite shortcut available remaining={}", shortcut.remaining);
  }
  if (reason_ != shortcut.reason && std::string_view(shortcut.reason) != "none") {
    REX_LOG(CoreLogCategory(), info, "[ONLINE] invite shortcut hidden reason={}", shortcut.reason);
  }
  reason_ = shortcut.reason;
  remaining_ = shortcut.remaining;
  available_ = shortcut.available;
}

}  // namespace menu_driver

void OnlineMenuDriver::UnplannedRace(const online::Snapshot& snapshot) {
  // The exchange takes the flag and clears it in one atomic step, so each report is handled once.
  if (!UnplannedRaceSeen().exchange(false)) return;
  MainMenuShown().store(false);
  follow_.ForgetRoom();
  if (snapshot.room) {
    toasts_.NoteOwnLeave();
    LeaveRoom("menu");
  }
}

// Clears what belonged to the previous session generation: the sent pick, race sync values and
// usually the held race. A frame with an unchanged generation leaves everything alone.
void OnlineMenuDriver::RoomGenerationChange(const online::Snapshot& snapshot) {
  const auto generation = static_cast<uint32_t>(snapshot.session_generation);
  if (generation == room_generation_) return;
  room_generation_ = generation;
  pick_.Forget();
  running_.NotReady();
  // A host checking a race outside any room keeps it.
  const bool drop_race = snapshot.room.has_value() || race_start_.stage() == RaceCheck::None;
  {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    state.race_sync.waiting = 0;
    for (auto& round_trip : state.race_sync.round_trip_ms) round_trip.reset();
    state.race_sync.running = 0;
    if (drop_race) state.held_race = HeldRace{};
  }
  // Goes together with clearing held_race above; dropping only one would leave the check stage and
  // the held command disagreeing.
  if (drop_race) race_start_.End();
}

// The copy lets the send happen without the lock, and DrawStatus later uses the same copy to tell
// whether the pick is confirmed.
void OnlineMenuDriver::SendOwnPick(const online::Snapshot& snapshot) {
  {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    frame_pick_ = state.own_pick;
  }
  pick_.Frame(snapshot, frame_pick_, now_);
}

namespace menu_driver {

// Sends a changed pick at most once per interval, always with the newest value. If character 5
// goes out at 1.00, then 6 at 1.05 and 7 at 1.10 both wait, and a frame at 1.13 sends 7.
void PickSender::Frame(const online::Snapshot& snapshot, const OwnPick& pick, double now) {
  if (!snapshot.room) {
    // Lets the first pick in the next room go out at once, even if it equals the last one sent.
    sent_ = false;
    return;
  }
  // A pick tagged with another generation was made for an earlier room and must not reach this
  // one.
  if (pick.room_generation != static_cast<uint32_t>(snapshot.session_generation) || pick.valid == 0) return;
  const bool same = pick.state == last_.state && pick.character == last_.character;
  if (sent_ && (same || now - last_time_ < kPickInterval)) return;
  last_ = {pick.state, pick.character};
  last_time_ = now;
  sent_ = true;
  REX_LOG(CoreLogCategory(), info, "[ONLINE] pick seat={} state={} character={}", snapshot.own_seat,
          CharacterPickNumber(pick.state), pick.character);
  online::GetOnlineRuntime()->SendPick(CharacterPickNumber(pick.state), pick.character);
}

}  // namespace menu_driver

void OnlineMenuDriver::LeaveRoom(const char* source) { (void)online::GetOnlineRuntime()->Leave(source); }

// --- Overlay ------------------------------------------------------------------

void OnlineMenuDriver::Open(menu::Page page, std::optional<online::Invite> invite, bool setup_unavailable,
                            menu::Rules rules) {
  rex::ui::ImGuiDrawer* drawer = imgui_drawer();
  if (drawer == nullptr) return;
  open_pending_ = true;
  // The posted task keeps raw pointers to this flag and to the drawer, so both must still exist
  // when it runs. UiPost takes a std::function, which also means OverlayRequest has to stay
  // copyable.
  bool* pending = &open_pending_;
  OverlayRequest request{page, std::move(invite), setup_unavailable, std::move(rules)};
  try {
    post_ui_([drawer, pending, request = std::move(request)]() mutable {
      (void)OpenOnlineMenuOverlay(drawer, std::move(request), pending);
    });
  } catch (...) {
    open_pending_ = false;  // nothing was posted: later requests may try again
    throw;
  }
}

bool OnlineMenuDriver::OpenRequests(const online::Snapshot& snapshot, bool shortcut, bool x_pressed) {
  // Inside a room the latched shortcut opens the leave menu and takes priority over the picker and
  // over waiting invites.
  if (shortcut && snapshot.room) {
    Open(menu::Page::LeaveMenu, std::nullopt, false, std::nullopt);
    return true;
  }
  const bool x_key = rex::ui::IsKeyPressed(rex::ui::key::X, false);
  if (shortcut_.available() && (x_pressed || x_key)) {
    const PickerSetup setup = ReadPickerSetup();
    // The press is answered with a toast and then dropped; the player has to press again once the
    // service is ready.
    if (snapshot.status != online::ServiceStatus::Online || snapshot.invite_transition_active) {
      REX_LOG(CoreLogCategory(), info, "[ONLINE] invite picker waiting reason=service_not_ready");
      toasts_.Show(LocalizeMenuText("Connecting to online service", language_), now_);
      return false;
    }
    // A new room needs a finished setup for its rules, so the picker opens marked as unavailable.
    // An existing room or a hosting request already made skips this test.
    if (!snapshot.room && !snapshot.hosting_requested && !setup.complete) {
      REX_LOG(CoreLogCategory(), info, "[ONLINE-SETUP] incomplete missing={}", setup.missing);
      Open(menu::Page::InvitePicker, std::nullopt, true, std::nullopt);
      return false;
    }
    REX_LOG(CoreLogCategory(), info, "[ONLINE-INVITE] picker_open room={} seat={}",
            snapshot.room ? snapshot.room->room : std::string("none"), snapshot.room ? snapshot.own_seat : -1);
    menu::Rules rules;
    // Left empty when the setup is incomplete, which gets this far only with a room or a hosting
    // request in place.
    if (setup.complete) rules = BuildSetupRules(3, setup.mode, setup.difficulty);
    Open(menu::Page::InvitePicker, std::nullopt, false, std::move(rules));
    return false;
  }
  if (std::optional<online::Invite> invite = invites_.Next(snapshot, now_)) {
    Open(menu::Page::InvitePrompt, std::move(invite), false, std::nullopt);
  }
  return false;
}

namespace menu_driver {

// Looks for an invite only while the main menu is shown, at most about four times a second, and
// returns one per call.
std::optional<online::Invite> InvitePrompts::Next(const online::Snapshot& snapshot, double now) {
  if (!MainMenuShown().load() || now - last_check_ < kInviteCheckInterval) return std::nullopt;
  last_check_ = now;
  if (snapshot.invites.empty() || snapshot.invite_transition_active) return std::nullopt;
  // A host may still accept while alone in an open room; a guest, or a host with company, is not
  // interrupted.
  const bool may_join = !snapshot.room || (snapshot.own_seat == 0 && snapshot.room->state == online::RoomState::Open &&
                                           snapshot.room->players <= 1);
  if (!may_join) return std::nullopt;
  for (const online::Invite& invite : snapshot.invites) {
    // The insert succeeds only for an id not seen before, so each invite is prompted once. With A
    // and B waiting, one check returns A and a later one B.
    if (shown_.insert(invite.id).second) return invite;
  }
  return std::nullopt;
}

}  // namespace menu_driver

// --- Status panel ---------------------------------------------------------------

void OnlineMenuDriver::DrawStatus(ImGuiIO& io, const online::Snapshot& snapshot, int32_t screen) {
  const int language = CurrentMenuLanguage();
  auto text = [language](const char* english) { return std::string(LocalizeMenuText(english, language)); };
  // Outside a room the seat is -1, so the test for a seat above 0 below holds for guests only.
  const int32_t own_seat = snapshot.room ? snapshot.own_seat : -1;
  std::vector<std::string>& lines = panel_lines_;
  if (shortcut_.available()) lines.push_back("X  " + text("Invite Player"));
  // The generation test keeps a confirmed pick of an earlier room from showing the waiting line in
  // this one.
  const bool confirmed = frame_pick_.valid != 0 &&
                         frame_pick_.room_generation == static_cast<uint32_t>(snapshot.session_generation) &&
                         frame_pick_.state == CharacterPick::Confirmed;
  if (own_seat > 0 && (screen == kTrackSelectScreen || (screen == kPlayerSelectScreen && confirmed))) {
    lines.push_back(text("Waiting for host"));
  }
  if (snapshot.invite_transition_active) lines.push_back(text("Connecting"));
  if (snapshot.room) {
    for (const online::SeatView& row : snapshot.room->seats) {
      if (row.state == online::SeatState::Empty || row.seat == own_seat) continue;
      lines.push_back(row.name + kBullet + PeerStatus(snapshot, row, language));
    }
  }
  for (const online::SentInvite& sent : snapshot.sent_invites) lines.push_back(sent.name + kBullet + text("Invited"));
  if (const std::string* toast = toasts_.Showing(now_)) lines.push_back(*toast);

  ImDrawList* list = ImGui::GetForegroundDrawList();
  if (!lines.empty()) {
    // Until the UI font is loaded ImGui's current font stands in. The size f is also the line
    // height and the unit of all margins.
    ImFont* font = UiFonts().regular != nullptr ? UiFonts().regular : ImGui::GetFont();
    const float f = UiFonts().regular != nullptr ? UiFonts().size : ImGui::GetFontSize();
    float widest = 0;
    for (const std::string& line : lines) {
      widest = std::max(widest, font->CalcTextSizeA(f, FLT_MAX, 0.0f, line.c_str(), line.c_str() + line.size()).x);
    }
    const float height = static_cast<float>(lines.size()) * f + 0.6f * f;
    // Anchored at the bottom left. With f 20, three lines and a display 720 high, the height is
    // 72, the top 608 and the bottom 680; text starts at x 32, y 614.
    PanelBox box{f, io.DisplaySize.y - height - 2.0f * f, f + widest + 1.2f * f, 0};
    box.bottom = box.top + height;
    list->AddRectFilled(ImVec2(box.left, box.top), ImVec2(box.right, box.bottom), kPanelFill, 0.2f * f);
    list->AddRect(ImVec2(box.left, box.top), ImVec2(box.right, box.bottom), kPanelOutline, 0.2f * f, 0, 1.0f);
    for (size_t i = 0; i < lines.size(); ++i) {
      const ImVec2 at(f + 0.6f * f, box.top + 0.3f * f + static_cast<float>(i) * f);
      // Names come from other players: drawn as they are, never as a format.
      list->AddText(font, f, at, kPanelText, lines[i].c_str(), lines[i].c_str() + lines[i].size());
    }
    panel_box_ = box;
  }

  // Separate from the panel: this centred notice depends on the race sync flag alone and can
  // appear with or without panel lines.
  bool waiting = false;
  {
    OnlineGuestState& state = GuestState();
    std::lock_guard lock(state.lock);
    waiting = state.race_sync.waiting == 1;
  }
  if (!waiting) return;
  const std::string notice = text("Waiting for host");
  ImFont* font = ImGui::GetFont();
  const float f = 1.5f * ImGui::GetFontSize();
  const ImVec2 size = font->CalcTextSizeA(f, FLT_MAX, 0.0f, notice.c_str(), notice.c_str() + notice.size());
  const ImVec2 centre(0.5f * io.DisplaySize.x, 0.82f * io.DisplaySize.y);
  // Centred from the measured text size, and the frame then grows outward from the text, so
  // translations of any length stay centred.
  const ImVec2 top_left(centre.x - 0.5f * size.x, centre.y - 0.5f * size.y);
  const ImVec2 frame_min(top_left.x - 0.8f * f, top_left.y - 0.4f * f);
  const ImVec2 frame_max(top_left.x + size.x + 0.8f * f, top_left.y + size.y + 0.4f * f);
  list->AddRectFilled(frame_min, frame_max, kPanelFill, 0.2f * f);
  list->AddRect(frame_min, frame_max, kPanelOutline, 0.2f * f, 0, 1.0f);
  list->AddText(font, f, top_left, kPanelText, notice.c_str(), notice.c_str() + notice.size());
}

// A null drawer leaves an existing driver in place. On a repeated call the new driver is built
// before the old one is destroyed.
void CreateOnlineMenuDriver(rex::ui::ImGuiDrawer* drawer, UiPost post) {
  if (drawer == nullptr) return;
  ProcessDriver() = std::make_unique<OnlineMenuDriver>(drawer, std::move(post));
}

void ResetOnlineMenuDriverForTesting() { ProcessDriver().reset(); }

}  // namespace tbx

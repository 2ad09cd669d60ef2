/*
 * Runs a small modal menu over the game: it lists items for one page, lets keys, pad or mouse pick
 * one, and turns the pick into a call on the service adapter. Each frame pumps the service, stores
 * a fresh snapshot, closes the page if its reason has gone, settles any pending invitation, fixes
 * the selection, and then handles input and drawing. The item list is not kept; it is rebuilt from
 * the stored snapshot wherever it is needed, so the snapshot must be current before the list is
 * built. Exceptions are caught at the entry points that the UI loop calls and logged once per
 * kind.
 */
#include "menus/online_menu_overlay.h"

#include <imgui.h>

#include <algorithm>
#include <set>
#include <typeinfo>
#include <utility>

#include "menus/friend_rows.h"
#include "menus/online_menu_texts.h"
#include "online/runtime/online_runtime.h"
#include "platform/core_log.h"
#include "qvx/ui_fonts.h"
#include "rex/ui/imgui_keys.h"

namespace tbx {

namespace menu {

online::Snapshot ServiceApi::Snapshot() { return service_->GetSnapshot(); }

bool ServiceApi::InviteFriend(const std::string& player, const Rules& rules) {
  return service_->InviteFriend(player, rules);
}

bool ServiceApi::AcceptInvite(const std::string& invite_id) { return service_->AcceptInvite(invite_id); }

void ServiceApi::DeclineInvite(const std::string& invite_id) { service_->DeclineInvite(invite_id); }

void ServiceApi::Leave(const char* source) { (void)service_->Leave(source); }

}  // namespace menu

namespace {

namespace key = rex::ui::key;

const ImVec4 kTitleColor(0.98f, 0.80f, 0.16f, 1.0f);
const ImVec4 kLabelColor(0.85f, 0.85f, 0.85f, 1.0f);
constexpr ImGuiWindowFlags kWindowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize;

// Headings and disabled rows fail this test, so the selection moves past them and activation
// refuses them.
bool Actionable(const OverlayItem& item) { return item.action != kOverlayLabel && item.enabled; }

// A seat with someone in it (connected or reconnecting) that holds `player`.
bool Seated(const online::Snapshot& snapshot, const std::string& player) {
  if (!snapshot.room) return false;
  return std::any_of(snapshot.room->seats.begin(), snapshot.room->seats.end(), [&](const online::SeatView& seat) {
    return seat.state != online::SeatState::Empty && seat.player == player;
  });
}

bool InvitedAlready(const online::Snapshot& snapshot, const std::string& player) {
  return std::any_of(snapshot.sent_invites.begin(), snapshot.sent_invites.end(),
                     [&](const online::SentInvite& sent) { return sent.player == player; });
}

}  // namespace

namespace {

// UI thread only, like every caller.
std::set<std::string, std::less<>>& MenuFrameFaultsSeen() {
  static std::set<std::string, std::less<>> seen;
  return seen;
}

}  // namespace

// The set's emplace reports whether the string was new, so asking also records the kind: a second
// call with the same text returns false.
bool FirstMenuFrameFault(std::string_view kind) { return MenuFrameFaultsSeen().emplace(kind).second; }

void ResetMenuFrameFaultsForTesting() { MenuFrameFaultsSeen().clear(); }

void ReportMenuFrameFault(std::string_view where, const std::exception& error) {
  // The dynamic type of the exception is part of the key, so two exception types from the same
  // place are each logged once. The message text is not, so varying messages of one type do not
  // fill the log.
  const std::string kind = std::string(where) + ":" + typeid(error).name();
  if (!FirstMenuFrameFault(kind)) return;
  REX_LOG(CoreLogCategory(), info, "[ONLINE] {} frame skipped error={}", where, error.what());
}

// With a null `api`, api_ points at this object's own service_api_ member, so the object must stay
// at one address. The runtime is asked for its service only in that case.
OnlineMenuOverlay::OnlineMenuOverlay(rex::ui::ImGuiDrawer* drawer, OverlayRequest request, menu::Api* api)
    : ModalDialog(drawer),
      service_api_(api == nullptr ? online::GetOnlineRuntime() : nullptr),
      api_(api == nullptr ? &service_api_ : api),
      language_(CurrentMenuLanguage()),
      page_(request.page),
      invite_(std::move(request.invite)),
      setup_unavailable_(request.setup_unavailable),
      rules_(std::move(request.rules)) {
  // The snapshot has to be stored before the clamp, because the item list is built from it. Index
  // 0 may be a heading: on the invite prompt the clamp moves the selection from 0 to 1, the Accept
  // row.
  snapshot_ = api_->Snapshot();
  ClampOverlaySelection();
  const char* what = page_ == menu::Page::InvitePicker ? "invite picker opened"
                     : page_ == menu::Page::LeaveMenu  ? "leave menu opened"
                                                       : "invite prompt opened";
  REX_LOG(CoreLogCategory(), info, "[ONLINE] {}", what);
}

OnlineMenuOverlay::~OnlineMenuOverlay() = default;

// Cancelling the invite prompt counts as declining; on the other pages it only closes. A fault in
// the decline call is caught here so that the close is still requested.
bool OnlineMenuOverlay::OnCancel() {
  if (page_ == menu::Page::InvitePrompt && invite_) {
    try {
      api_->DeclineInvite(invite_->id);
    } catch (const std::exception& error) {
      ReportMenuFrameFault("online overlay", error);
    }
  }
  RequestClose();
  return true;
}

// Besides returning the items, the picker page refills row_players_, and each friend row's
// argument is an index into it. An argument is therefore valid only until the next build.
std::vector<OverlayItem> OnlineMenuOverlay::BuildOverlayItems() {
  auto text = [this](const char* english) { return std::string(LocalizeMenuText(english, language_)); };
  std::vector<OverlayItem> items;
  switch (page_) {
    case menu::Page::LeaveMenu:
      if (snapshot_.own_seat == 0) items.push_back({text("This ends the race for everyone"), kOverlayLabel, 0, true});
      items.push_back({text("Resume"), kOverlayResume, 0, true});
      items.push_back({text("Leave Multiplayer"), kOverlayLeave, 0, true});
      break;
    case menu::Page::InvitePrompt:
      // Without an invitation the list stays empty, which the clamp, move and activate methods all
      // accept.
      if (!invite_) break;
      items.push_back({invite_->host_name + text(" invited you to a Multiplayer race"), kOverlayLabel, 0, true});
      items.push_back({text("Accept"), kOverlayAcceptInvite, 0, true});
      items.push_back({text("Decline"), kOverlayDeclineInvite, 0, true});
      break;
    case menu::Page::InvitePicker: {
      row_players_.clear();
      if (setup_unavailable_) items.push_back({text("Game setup unavailable"), kOverlayLabel, 0, true});
      if (!notice_.empty()) items.push_back({notice_, kOverlayLabel, 0, true});
      if (snapshot_.status == online::ServiceStatus::Online) {
        // Sent invitations count as taken places: capacity 4 with 2 players and 2 sent invitations
        // leaves 0, so the room is full. The cast keeps the sum signed; an unsigned one would wrap
        // instead of going below zero. Without a room nothing is full.
        const bool room_full = snapshot_.room && snapshot_.room->capacity - snapshot_.room->players -
                                                         static_cast<int32_t>(snapshot_.sent_invites.size()) <=
                                                     0;
        for (const FriendRow& row : BuildFriendRows(snapshot_.friends)) {
          if (Seated(snapshot_, row.player)) continue;
          const bool invited = InvitedAlready(snapshot_, row.player);
          // An invitation already sent wins over a pending one, and both win over the friend's own
          // status text.
          std::string status = invited                        ? text("Invited")
                               : row.player == invite_target_ ? text("Connecting")
                                                              : row.status;
          // While one invitation is pending every friend row is disabled, so a second cannot be
          // started before RefreshInviteTarget clears the target.
          const bool enabled =
              invite_target_.empty() && !invited && !room_full && !setup_unavailable_ && row.selectable;
          // The size is read before the player is appended, so it is the index that player is
          // about to get. Seated friends were skipped above and use up no index.
          items.push_back(
              {row.name + "    " + status, kOverlayInviteFriend, static_cast<int32_t>(row_players_.size()), enabled});
          row_players_.push_back(row.player);
        }
        // Tests the player list, not the items, since a notice or setup heading may already be
        // among the items.
        if (row_players_.empty()) items.push_back({text("No friends to invite"), kOverlayLabel, 0, true});
      } else {
        items.push_back(
            {text(snapshot_.status == online::ServiceStatus::Connecting ? "Connecting" : "Unable to connect"),
             kOverlayLabel, 0, true});
      }
      items.push_back({text("Back"), kOverlayBack, 0, true});
      break;
    }
  }
  return items;
}

// The list can shrink or change between frames, so the stored index is brought back into range
// first. It is kept if it can be activated, else the first row that can be takes over. If there is
// none, the index may rest on a heading, which ActivateOverlayItem ignores.
void OnlineMenuOverlay::ClampOverlaySelection() {
  const std::vector<OverlayItem> items = BuildOverlayItems();
  if (items.empty()) {
    selected_ = 0;
    return;
  }
  selected_ = std::clamp(selected_, 0, static_cast<int32_t>(items.size()) - 1);
  if (Actionable(items[selected_])) return;
  for (size_t i = 0; i < items.size(); ++i) {
    if (Actionable(items[i])) {
      selected_ = static_cast<int32_t>(i);
      return;
    }
  }
}

void OnlineMenuOverlay::MoveOverlaySelection(int32_t step) {
  const std::vector<OverlayItem> items = BuildOverlayItems();
  const int32_t count = static_cast<int32_t>(items.size());
  int32_t index = selected_;
  for (int32_t i = 0; i < count; ++i) {
    // The second modulo wraps negative steps: from index 0 of 3, a step of -1 gives (-1 + 3) % 3 =
    // 2. The loop tries each row at most once, and an empty list never reaches the division.
    index = ((index + step) % count + count) % count;
    if (Actionable(items[index])) {
      selected_ = index;
      return;
    }
  }
}

void OnlineMenuOverlay::ActivateOverlayItem() {
  // A page that is already closing must not send a second service call.
  if (close_requested_) return;
  const std::vector<OverlayItem> items = BuildOverlayItems();
  if (selected_ < 0 || selected_ >= static_cast<int32_t>(items.size())) return;
  const OverlayItem& item = items[selected_];
  if (!Actionable(item)) return;
  switch (item.action) {
    case kOverlayInviteFriend:
      // Returns instead of breaking, so the picker stays open until the invitation shows up in a
      // snapshot or is refused. The other actions fall through to the close; if their call throws,
      // the close is skipped and the page stays.
      InviteOverlayRow(item.argument);
      return;
    case kOverlayAcceptInvite:
      if (invite_) (void)api_->AcceptInvite(invite_->id);
      break;
    case kOverlayDeclineInvite:
      if (invite_) api_->DeclineInvite(invite_->id);
      break;
    case kOverlayLeave:
      api_->Leave(snapshot_.own_seat > 0 ? "guest_menu" : "host_menu");
      break;
    default:  // Back, Resume
      break;
  }
  RequestClose();
}

void OnlineMenuOverlay::InviteOverlayRow(int32_t row) {
  if (row < 0 || row >= static_cast<int32_t>(row_players_.size())) return;
  const std::string player = row_players_[row];
  // Marks the last refusal known before the call. With the mark at 4, a later snapshot carrying 5
  // means a new refusal, which RefreshInviteTarget turns into a notice.
  refusal_mark_ = snapshot_.invite_result_serial;
  if (api_->InviteFriend(player, rules_)) {
    notice_.clear();
    // The target must be set before the refresh, which returns at once when it is empty. The new
    // snapshot lets the picker close in this same frame if the invitation is already listed as
    // sent.
    invite_target_ = player;
    snapshot_ = api_->Snapshot();
    RefreshInviteTarget();
    return;
  }
  // If the friend has left the list meanwhile, the notice shows the player string itself.
  std::string name = player;
  for (const online::FriendInfo& info : snapshot_.friends) {
    if (info.player == player) {
      name = info.name;
      break;
    }
  }
  notice_ = name + LocalizeMenuText(" cannot be invited", language_);
}

// Settles a pending invitation against the stored snapshot. It closes the picker once the player
// is invited or seated, and shows a notice when the refusal serial has moved.
void OnlineMenuOverlay::RefreshInviteTarget() {
  if (invite_target_.empty()) return;
  if (InvitedAlready(snapshot_, invite_target_) || Seated(snapshot_, invite_target_)) {
    RequestClose();
    return;
  }
  if (snapshot_.invite_result_serial != refusal_mark_) {
    notice_ = snapshot_.invite_result_name + LocalizeMenuText(" cannot be invited", language_);
  }
  // The target lasts only while the service still has that player queued; clearing it makes the
  // friend rows selectable again.
  if (invite_target_ != snapshot_.queued_invite_player) invite_target_.clear();
}

void OnlineMenuOverlay::DrawContent(ImGuiIO& io) {
  // Nothing may leave the frame into the drawer: a fault skips the rest of it.
  try {
    Frame(io);
  } catch (const std::exception& error) {
    ReportMenuFrameFault("online overlay", error);
  }
}

void OnlineMenuOverlay::Frame(ImGuiIO& io) {
  online::PumpOnlineService();
  snapshot_ = api_->Snapshot();

  // Pages close by themselves when their subject is gone: the leave menu without a room, the
  // prompt once its invitation's id is no longer listed.
  if (page_ == menu::Page::LeaveMenu && !snapshot_.room) RequestClose();
  if (page_ == menu::Page::InvitePrompt) {
    const bool listed = invite_ && std::any_of(snapshot_.invites.begin(), snapshot_.invites.end(),
                                               [&](const online::Invite& i) { return i.id == invite_->id; });
    if (!listed) RequestClose();
  }
  RefreshInviteTarget();
  ClampOverlaySelection();

  if (rex::ui::IsKeyPressed(key::UpArrow, true) || rex::ui::IsKeyPressed(key::GamepadDpadUp, true) ||
      rex::ui::IsKeyPressed(key::GamepadLStickUp, true)) {
    MoveOverlaySelection(-1);
  }
  if (rex::ui::IsKeyPressed(key::DownArrow, true) || rex::ui::IsKeyPressed(key::GamepadDpadDown, true) ||
      rex::ui::IsKeyPressed(key::GamepadLStickDown, true)) {
    MoveOverlaySelection(1);
  }
  if (rex::ui::IsKeyPressed(key::Enter, false) || rex::ui::IsKeyPressed(key::KeypadEnter, false) ||
      rex::ui::IsKeyPressed(key::GamepadFaceDown, false)) {
    ActivateOverlayItem();
  }
  if (close_requested_) return;

  // Service calls stay outside the window, so a fault never leaves it half built.
  const int32_t clicked = DrawWindow(io, BuildOverlayItems());
  // The snapshot has not changed since the rows were drawn, so the clicked index names the same
  // row when ActivateOverlayItem rebuilds the list.
  if (clicked >= 0) {
    selected_ = clicked;
    ActivateOverlayItem();
  }
}

int32_t OnlineMenuOverlay::DrawWindow(ImGuiIO& io, const std::vector<OverlayItem>& items) {
  ImFont* font = UiFonts().regular;
  // Scales the font from its loaded size to the wanted one: loaded at 40 and wanted at 20 gives
  // 0.5.
  const float font_scale = font != nullptr && font->FontSize > 0.0f ? UiFonts().size / font->FontSize : 1.0f;
  if (font != nullptr) ImGui::PushFont(font);
  const ImVec2 display = io.DisplaySize;
  // Takes 70% of the display, held between 320 and 560, but leaves 32 units free on narrow
  // displays. A width of 1280 gives 560, 600 gives 420, and 300 gives 268 instead of 320.
  const float width = std::max(0.0f, std::min(display.x - 32.0f, std::clamp(0.7f * display.x, 320.0f, 560.0f)));
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(width, 0.0f), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.94f);
  // Focus is requested on the first drawn frame only, so later frames do not keep taking it back.
  if (!focused_once_) {
    ImGui::SetNextWindowFocus();
    focused_once_ = true;
  }
  int32_t clicked = -1;
  if (ImGui::Begin("##tbx_online_menu", nullptr, kWindowFlags)) {
    ImGui::SetWindowFontScale(font_scale);
    ImGui::PushStyleColor(ImGuiCol_Text, kTitleColor);
    ImGui::TextUnformatted(LocalizeMenuText(page_ == menu::Page::InvitePicker ? "Invite Player" : "Online", language_));
    ImGui::PopStyleColor();
    ImGui::Separator();
    const float line = ImGui::GetTextLineHeight();
    for (size_t i = 0; i < items.size(); ++i) {
      const OverlayItem& item = items[i];
      // Names come from other players: always plain text, never a label or a format.
      if (item.action == kOverlayLabel) {
        ImGui::PushStyleColor(ImGuiCol_Text, kLabelColor);
        ImGui::TextUnformatted(item.label.c_str());
        ImGui::PopStyleColor();
        continue;
      }
      // Every row uses the same "##item" label, so the index on the ID stack is what tells the
      // rows apart.
      ImGui::PushID(static_cast<int>(i));
      const float x = ImGui::GetCursorPosX();
      const ImGuiSelectableFlags flags = item.enabled ? 0 : ImGuiSelectableFlags_Disabled;
      if (ImGui::Selectable("##item", static_cast<int32_t>(i) == selected_, flags, ImVec2(0.0f, line))) {
        clicked = static_cast<int32_t>(i);
      }
      // Goes back to the row's start so that the text is drawn over the empty selectable. Being
      // separate, the text needs its own greying below when the row is disabled.
      ImGui::SameLine(x);
      if (!item.enabled) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
      ImGui::TextUnformatted(item.label.c_str());
      if (!item.enabled) ImGui::PopStyleColor();
      ImGui::PopID();
    }
    ImGui::Spacing();
    ImGui::TextDisabled("A  OK    B  %s", LocalizeMenuText("Back", language_));
  }
  // ImGui requires End after every Begin, even one that returned false, so it stands outside the
  // block.
  ImGui::End();
  if (font != nullptr) ImGui::PopFont();
  return clicked;
}

OnlineMenuOverlay* OpenOnlineMenuOverlay(rex::ui::ImGuiDrawer* drawer, OverlayRequest request, bool* open_pending,
                                         menu::Api* api) {
  // Cleared before any return, so a dropped or failed request does not leave the caller waiting on
  // it.
  if (open_pending != nullptr) *open_pending = false;
  if (ActiveModalDialog().load() != nullptr) return nullptr;
  try {
    return new OnlineMenuOverlay(drawer, std::move(request), api);
  } catch (const std::exception& error) {
    // The posted request runs in the UI loop: nothing may leave it.
    ReportMenuFrameFault("online overlay", error);
    return nullptr;
  }
}

}  // namespace tbx

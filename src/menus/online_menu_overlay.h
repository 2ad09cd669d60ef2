// The modal window the online layer puts over the running game for what the
// title's own menus cannot offer: inviting a friend (the invite picker),
// answering an invitation (the invite prompt) and leaving the room (the leave
// menu). It reaches the online service only through menu::Api.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "online/online_service.h"
#include "patches/modal_dialog.h"

namespace rex::ui {
class ImGuiDrawer;
}

namespace tbx {
namespace menu {

enum class Page : int32_t { InvitePicker = 0, InvitePrompt = 1, LeaveMenu = 2 };

using Rules = std::optional<std::vector<online::RoomRule>>;

// The five service operations the online menus need.
class Api {
 public:
  virtual ~Api() = default;
  virtual online::Snapshot Snapshot() = 0;
  // True when the service took the invitation.
  virtual bool InviteFriend(const std::string& player, const Rules& rules) = 0;
  virtual bool AcceptInvite(const std::string& invite_id) = 0;
  virtual void DeclineInvite(const std::string& invite_id) = 0;
  virtual void Leave(const char* source) = 0;
};

// Forwards to the online service. The service outlives every user of this.
class ServiceApi final : public Api {
 public:
  explicit ServiceApi(online::OnlineService* service) : service_(service) {}
  online::Snapshot Snapshot() override;
  bool InviteFriend(const std::string& player, const Rules& rules) override;
  bool AcceptInvite(const std::string& invite_id) override;
  void DeclineInvite(const std::string& invite_id) override;
  void Leave(const char* source) override;

 private:
  online::OnlineService* service_;
};

}  // namespace menu

enum OverlayAction : int32_t {
  kOverlayLabel = 0,
  kOverlayInviteFriend = 1,
  kOverlayAcceptInvite = 2,
  kOverlayDeclineInvite = 3,
  kOverlayBack = 4,
  kOverlayResume = 5,
  kOverlayLeave = 6,
};

struct OverlayItem {
  std::string label;
  int32_t action = kOverlayLabel;
  int32_t argument = 0;
  bool enabled = true;
};

struct OverlayRequest {
  menu::Page page = menu::Page::InvitePicker;
  std::optional<online::Invite> invite;
  bool setup_unavailable = false;
  menu::Rules rules;
};

class OnlineMenuOverlay final : public ModalDialog {
 public:
  // `api` null: the overlay's own adapter over the online runtime's service.
  OnlineMenuOverlay(rex::ui::ImGuiDrawer* drawer, OverlayRequest request, menu::Api* api);
  ~OnlineMenuOverlay() override;

  bool OnCancel() override;

  // The items of the page for the stored snapshot (the picker's row list is rebuilt).
  std::vector<OverlayItem> BuildOverlayItems();
  void ActivateOverlayItem();
  void MoveOverlaySelection(int32_t step);
  void ClampOverlaySelection();
  void RefreshInviteTarget();
  void InviteOverlayRow(int32_t row);

  menu::Page page() const { return page_; }
  int32_t selected() const { return selected_; }
  const std::string& notice() const { return notice_; }
  const std::string& invite_target() const { return invite_target_; }

 protected:
  void DrawContent(ImGuiIO& io) override;

 private:
  void Frame(ImGuiIO& io);
  // Draws the window; returns the index of a row clicked in it, -1 when none.
  int32_t DrawWindow(ImGuiIO& io, const std::vector<OverlayItem>& items);

  menu::ServiceApi service_api_;
  menu::Api* api_;
  int32_t language_ = 0;
  menu::Page page_;
  std::optional<online::Invite> invite_;
  bool setup_unavailable_ = false;
  menu::Rules rules_;
  online::Snapshot snapshot_;
  std::string invite_target_;
  std::string notice_;
  int32_t refusal_mark_ = 0;
  int32_t selected_ = 0;
  std::vector<std::string> row_players_;
  bool focused_once_ = false;
};

// Runs on the UI thread from the request the menu driver posted: clears
// `*open_pending`, then builds the overlay unless another modal overlay is
// open (the request is then dropped). The drawer owns the overlay.
OnlineMenuOverlay* OpenOnlineMenuOverlay(rex::ui::ImGuiDrawer* drawer, OverlayRequest request, bool* open_pending,
                                         menu::Api* api = nullptr);

// A frame of the online menus stopped by an exception: true the first time a
// kind of fault is seen, which the caller then logs; later ones are only skipped.
bool FirstMenuFrameFault(std::string_view kind);
// Forgets every kind seen (tests, between them).
void ResetMenuFrameFaultsForTesting();
// Logs "[ONLINE] menu frame skipped ..." once per kind of `error`.
void ReportMenuFrameFault(std::string_view where, const std::exception& error);

}  // namespace tbx

#pragma once

// The program's client of the lobby service: sign-in with the player's
// identity, reconnection with back-off and resume, friends, rooms, invites,
// seats and the per-seat network paths. One instance per process, owned by
// the online runtime; every public operation takes `mutex` for its whole run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "online/protocol/client_messages.h"
#include "online/connection_test.h"
#include "online/friend_list.h"
#include "online/protocol/identity.h"
#include "online/lobby_link.h"
#include "online/peer_table.h"
#include "online/rendezvous.h"
#include "online/protocol/room_rule.h"
#include "online/protocol/server_messages.h"
#include "online/service_config.h"
#include "online/udp_transport.h"

namespace tbx::online {

using PickState = int32_t;

// Bounds against a service that floods: texts handled by one pump (the rest
// wait for the next frame), friend requests kept per direction, invitations
// kept (the oldest goes first).
inline constexpr int kMaxTextsPerPump = 256;
inline constexpr std::size_t kMaxFriendRequests = 1000;
inline constexpr std::size_t kMaxInvites = 64;

struct PendingRequest {
  int32_t kind = 0;
  std::string subject;
  double sent_at = 0;
  std::string room;
};

struct SentInvite {
  std::string invite;
  std::string player;
  std::string name;
  double expires_at = 0;
  bool operator==(const SentInvite&) const = default;
};

struct QueuedInvite {
  std::string player;
  std::string name;
  double deadline = 0;
};

struct SeatWatch {
  int32_t phase = 0;  // 0 idle, 1 begun, 2 ready, 3 failed
  double begun_at = 0;
  double ready_at = 0;
  double failed_at = 0;
  std::string reason;
};

struct LastPick {
  PickState pick = 0;
  int32_t character = 0;
  bool operator==(const LastPick&) const = default;
};

struct SnapshotPeer {
  int32_t seat = 0;
  std::string name;
  bool connected = false;
  int32_t path = 0;
  std::optional<uint32_t> ping_ms;
};

struct Snapshot {
  int32_t status = 0;
  std::string status_text;
  std::string player_id;
  bool friends_loaded = false;
  std::vector<FriendInfo> friends;
  std::vector<FriendRequest> incoming_requests;
  std::vector<FriendRequest> outgoing_requests;
  std::vector<Invite> invites;
  std::vector<SentInvite> sent_invites;
  int32_t invite_result_serial = 0;
  std::string invite_result_name;
  bool invite_result_declined = false;
  bool hosting_requested = false;
  bool invite_waiting_for_room = false;
  std::string queued_invite_player;
  bool invite_transition_active = false;
  int32_t invite_generation = 0;
  std::optional<RoomView> room;
  int32_t own_seat = -1;
  int32_t session_generation = 0;
  bool link_interrupted = false;
  std::vector<SnapshotPeer> peers;
  bool network_ready = false;
  std::string end_reason;
  std::string last_notice;
  bool test_running = false;
  std::optional<ConnectionReport> test_report;
  int32_t test_serial = 0;
};

enum class FriendRequestResult : int32_t {
  Sent = 0,
  NotConnected = 1,
  InvalidCode = 2,
  OwnCode = 3,
  AlreadyFriends = 4,
  AlreadyPending = 5,
};

struct RaceReportContext {
  bool reporting = false;
  std::string room;
  int32_t seat = -1;
};

struct SignedInPlayer {
  bool signed_in = false;
  std::string player_id;
  std::string name;
};

struct ConnectedPeer {
  int32_t seat = 0;
  std::string name;
  Endpoint endpoint;
  bool relay = false;
};

class OnlineService {
 public:
  // How a connection-test worker hands its outcome back; shared by the
  // service and the worker.
  struct TestState {
    std::mutex mutex;
    bool done = false;
    std::optional<ConnectionReport> report;
    std::string error;
  };

  struct StunLookup {
    std::mutex mutex;
    bool done = false;
    std::vector<Endpoint> endpoints;
  };

  explicit OnlineService(ServiceConfig config);
  ~OnlineService();
  OnlineService(const OnlineService&) = delete;
  OnlineService& operator=(const OnlineService&) = delete;

  void ApplySettings(const OnlineSettings& settings);
  void Pump(double now);
  Snapshot GetSnapshot();
  std::vector<std::string> TakeNotices();

  FriendRequestResult AddFriend(const std::string& code);
  void AcceptFriend(const std::string& player);
  void DeclineFriend(const std::string& player);
  void RemoveFriend(const std::string& player);
  bool InviteFriend(const std::string& player, const std::optional<std::vector<RoomRule>>& rules);
  bool AcceptInvite(const std::string& invite_id);
  void DeclineInvite(const std::string& invite_id);
  bool PublishRace(const std::vector<RoomRule>& rules);
  bool ReopenRoom(const std::vector<RoomRule>& rules);
  void SendPick(PickState pick, int32_t character);
  void WatchdogLeave(const std::string& reason);
  RaceReportContext RaceContext();
  bool ReportRaceStart(const RaceStartFields& fields);
  bool ReportRaceComplete(const RaceCompleteFields& fields);
  SignedInPlayer SignedInIdentity();
  void SetSeatPing(int32_t seat, std::optional<uint32_t> round_trip_ms);
  std::vector<ConnectedPeer> ConnectedPeers();
  // Starts one connection test unless online play is off or one runs.
  void StartConnectionTest();

  // The caller holds `mutex`.
  bool LeaveLocked(const std::string& source);
  // Connection state under the service's own lock (0 offline ... 3 online).
  int32_t ConnectionState();

  // Members (guarded by `mutex`). Public so that the runtime and tests can
  // read them with the lock held.
  ServiceConfig config;
  std::mutex mutex;
  bool enabled = false;
  std::string name = "Player";
  Identity identity;
  bool identity_resolved = false;
  int32_t status = 0;
  std::string status_text;
  std::shared_ptr<LobbyChannel> channel;
  std::shared_ptr<LobbyChannel> closing_channel;
  ServiceCapabilities capabilities;
  double closing_deadline = 0;
  int32_t closing_seq = 0;  // the match.leave the retired channel must deliver
  double now = 0;
  double hello_deadline = 0;
  int32_t state = 0;
  double reconnect_at = 0;
  double reconnect_delay = 1.0;
  double refresh_at = 0;
  double name_changed_at = 0;
  std::string signed_in_name;
  int32_t next_seq = 1;
  std::map<int32_t, PendingRequest> pending;
  std::string player_id;
  bool friends_loaded = false;
  FriendList friends;
  std::vector<FriendRequest> incoming_requests;
  std::vector<FriendRequest> outgoing_requests;
  // Set when a list first drops rows past its bound, cleared once all fit
  // again: one log line per burst.
  bool friends_overflow_logged = false;
  bool requests_overflow_logged = false;
  std::vector<Invite> invites;
  std::vector<SentInvite> sent_invites;
  int32_t invite_result_serial = 0;
  std::string invite_result_name;
  bool invite_result_declined = false;
  std::optional<QueuedInvite> invite_send;
  std::optional<std::vector<RoomRule>> host_request;
  double host_sent_at = 0;
  std::optional<std::string> invite_transition;
  std::string invite_host_name;
  bool replaced_own_room = false;
  int32_t invite_generation = 0;
  bool invite_transition_active = false;
  double invite_transition_deadline = 0;
  std::string last_notice;
  std::vector<std::string> notices;
  std::string end_reason;
  std::optional<RoomView> room;
  int32_t own_seat = -1;
  int32_t session_generation = 0;
  bool reopen_pending = false;
  uint32_t relay_token = 0;
  std::string resume_room;
  double resume_deadline = 0;
  std::map<int32_t, uint32_t> seat_pings;
  std::shared_ptr<TestState> test;
  std::optional<ConnectionReport> test_report;
  bool test_running = false;
  int32_t test_serial = 0;
  std::shared_ptr<StunLookup> stun_lookup;
  std::optional<std::vector<Endpoint>> stun_endpoints;
  Rendezvous rendezvous;
  PeerTable peers;
  int32_t endpoint_stage = 0;
  bool stun_started = false;
  double stun_done_at = 0;
  Endpoint public_endpoint;
  bool endpoint_sent = false;
  bool ready_sent = false;
  std::optional<LastPick> last_pick;
  double keepalive_at = 0;
  std::array<bool, 4> punch_started{};
  std::array<SeatWatch, 4> establishment{};

  // Internal steps; `mutex` held.
  void Connect(double now);
  void OnDisconnected(const std::string& reason, double now);
  void EndSession(const std::string& reason);
  void ClearRoom(bool keep_end_reason);
  void SendRequest(RequestKind kind, const std::function<std::string(int32_t)>& builder,
                   const std::string& subject);
  void Notify(const std::string& text);
  std::string DisplayName() const;
  bool EnsureIdentity();
  void Refresh();
  void FailInviteTransition(const std::string& reason);
  void SendFailed(const std::string& reason);
  void OnEvent(const ChannelEvent& event);
  void LeaveFailed(const std::string& reason);
  void PumpHosting();
  void WatchEstablishment();
  void PumpSocket(OnlineGameSocket& socket, double now);

  void OnMessage(const std::string& text, double now);
  void OnResponse(const ServerMessage& message, double now);
  void OnPeer(const PeerInfo& info);
  void UpsertFriend(const FriendInfo& info);
  void AssignFriends(const std::vector<FriendInfo>& rows);
  void AssignRequests(const std::optional<std::vector<FriendRequest>>& incoming,
                      const std::optional<std::vector<FriendRequest>>& outgoing);
  void KeepInvite(const Invite& invite);
  void ResolveSentInvite(const std::string& player, bool declined);
  void LogOnline(const std::string& text) const;
  void LogInvite(const std::string& text) const;
  void LogLifecycle(const std::string& text) const;
  void Log(const std::string& text) const;

  void OnGreeted(const ServerMessage& message, double now);
  void SendHost();
  void OnSeated(const ServerMessage& message);
  void OnRoomView(const RoomView& view);
  void DispatchInvite();
  void SendRoomLeave(const std::string& room_id);
  std::string CurrentRoomId() const;
};

// What a connection-test worker owns.
struct ConnectionTestJob {
  std::shared_ptr<OnlineService::TestState> state;
  std::function<ConnectionReport(const ConnectionTestRequest&)> test;
  ConnectionTestRequest request;
  void Run();
};

bool IsFatalSignInCode(const std::string& code);
// The default STUN resolver: names of the list that resolve, in list order.
std::vector<Endpoint> ResolveStunServers(const std::string& servers);

}  // namespace tbx::online

#pragma once

// The program's client of the lobby service: sign-in with the player's
// identity, reconnection with back-off and resume, friends, rooms, invites,
// seats and the per-seat network paths. One instance per process, owned by
// the online runtime. Its state lives in private records, one per concern;
// every public operation takes the service's mutex for its whole run and
// must not be called with it held (it is not recursive). Readers outside
// take a `Snapshot`.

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

// Where the link to the lobby service stands.
enum class LinkState : int32_t {
  Offline = 0,
  Connecting = 1,  // a channel was requested, its opened event not seen yet
  Greeting = 2,    // hello sent, its answer not seen yet
  Online = 3,      // greeted
};

// The status shown to the player beside its text.
enum class ServiceStatus : int32_t {
  Off = 0,
  Connecting = 1,  // connecting or reconnecting
  Online = 2,
  Unreachable = 3,  // no sign-in has succeeded since online play was switched on, or sign-in refused
  Error = 4,        // identity unavailable, no lobby address, or a refusal that retrying cannot cure
};

// The number the debug line and the probe carry for a status.
constexpr int32_t StatusNumber(ServiceStatus status) { return static_cast<int32_t>(status); }

// The room's lookup of its public UDP endpoint.
enum class EndpointStage : int32_t { Idle = 0, LookingUp = 1, Finished = 2 };

// The watch over one seat's network establishment.
enum class EstablishmentPhase : int32_t { Idle = 0, Begun = 1, Ready = 2, Failed = 3 };

struct PendingRequest {
  RequestKind kind = RequestKind::Hello;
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
  EstablishmentPhase phase = EstablishmentPhase::Idle;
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
  PathState path = PathState::Pending;
  std::optional<uint32_t> ping_ms;
};

struct Snapshot {
  ServiceStatus status = ServiceStatus::Off;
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
  // service and the worker, guarded by its own mutex.
  struct TestState {
    std::mutex mutex;
    bool done = false;
    std::optional<ConnectionReport> report;
    std::string error;
  };

  // How a STUN host-name worker hands its result to the network pump; shared
  // by the service and the worker, guarded by its own mutex.
  struct StunLookup {
    std::mutex mutex;
    bool done = false;
    std::vector<Endpoint> endpoints;
  };

  // The service's state, one record per concern, each with its lock rule.

  // Connection and sign-in: the settings handed in, the lobby link, the
  // public status and the requests awaiting their answers. Guarded by the
  // service's mutex.
  struct LobbyConnection {
    bool enabled = false;
    std::string name = "Player";
    Identity identity;
    bool identity_resolved = false;
    ServiceStatus status = ServiceStatus::Off;
    std::string status_text;
    std::shared_ptr<LobbyChannel> channel;
    std::shared_ptr<LobbyChannel> closing_channel;
    ServiceCapabilities capabilities;
    double closing_deadline = 0;
    int32_t closing_seq = 0;  // the match.leave the retired channel must deliver
    double hello_deadline = 0;
    LinkState state = LinkState::Offline;
    double reconnect_at = 0;
    double reconnect_delay = 1.0;
    double refresh_at = 0;
    double name_changed_at = 0;
    std::string signed_in_name;
    int32_t next_seq = 1;
    std::map<int32_t, PendingRequest> pending;
    std::string player_id;
  };

  // Friends and friend requests as the service last sent them. Guarded by
  // the service's mutex.
  struct FriendRoster {
    bool loaded = false;
    FriendList list;
    std::vector<FriendRequest> incoming_requests;
    std::vector<FriendRequest> outgoing_requests;
    // Set when a list first drops rows past its bound, cleared once all fit
    // again: one log line per burst.
    bool list_overflow_logged = false;
    bool requests_overflow_logged = false;
  };

  // Race invitations: those received, those sent, the one queued to be sent
  // and the acceptance under way. Guarded by the service's mutex.
  struct Invitations {
    std::vector<Invite> invites;
    std::vector<SentInvite> sent_invites;
    int32_t invite_result_serial = 0;
    std::string invite_result_name;
    bool invite_result_declined = false;
    std::optional<QueuedInvite> invite_send;
    std::optional<std::string> invite_transition;
    std::string invite_host_name;
    bool replaced_own_room = false;
    int32_t invite_generation = 0;
    bool invite_transition_active = false;
    double invite_transition_deadline = 0;
  };

  // The room the player is in or wants to host, and its resumption. Guarded
  // by the service's mutex.
  struct RoomSession {
    std::optional<std::vector<RoomRule>> host_request;
    double host_sent_at = 0;
    std::string end_reason;
    std::optional<RoomView> room;
    int32_t own_seat = -1;
    int32_t generation = 0;
    bool reopen_pending = false;
    uint32_t relay_token = 0;
    std::string resume_room;
    double resume_deadline = 0;
    std::map<int32_t, uint32_t> seat_pings;
  };

  // The network pump's state for the room: public endpoint, peers' paths,
  // punching and readiness. Guarded by the service's mutex; `rendezvous` is
  // also the game socket's datagram tap, so it is touched only inside the
  // socket's `WithTransport`, whose lock is taken after the service's.
  struct RoomNetwork {
    explicit RoomNetwork(std::function<void(const std::string&)> log) : rendezvous(std::move(log)) {}
    std::shared_ptr<StunLookup> stun_lookup;
    std::optional<std::vector<Endpoint>> stun_endpoints;
    Rendezvous rendezvous;
    PeerTable peers;
    EndpointStage endpoint_stage = EndpointStage::Idle;
    bool stun_started = false;
    double stun_done_at = 0;
    Endpoint public_endpoint;
    bool endpoint_sent = false;
    bool ready_sent = false;
    std::optional<LastPick> last_pick;
    double keepalive_at = 0;
    std::array<bool, 4> punch_started{};
    std::array<SeatWatch, 4> establishment{};
  };

  // The connection test: the running worker's hand-off and the last report.
  // Guarded by the service's mutex; the `TestState` behind `worker` by its own.
  struct ConnectionTestRun {
    std::shared_ptr<TestState> worker;
    std::optional<ConnectionReport> report;
    bool running = false;
    int32_t serial = 0;
  };

  // What the player is told: the newest notice and those the launcher has not
  // taken yet, oldest first. Guarded by the service's mutex.
  struct PlayerNotices {
    std::string last;
    std::vector<std::string> queued;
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
  // Leaves the current room (room.leave) and forgets it; `source` names the
  // caller in the log. True when the service was signed in.
  bool Leave(const std::string& source);
  void WatchdogLeave(const std::string& reason);
  RaceReportContext RaceContext();
  bool ReportRaceStart(const RaceStartFields& fields);
  bool ReportRaceComplete(const RaceCompleteFields& fields);
  SignedInPlayer SignedInIdentity();
  void SetSeatPing(int32_t seat, std::optional<uint32_t> round_trip_ms);
  std::vector<ConnectedPeer> ConnectedPeers();
  // Starts one connection test unless online play is off or one runs.
  void StartConnectionTest();
  // Where the link to the lobby service stands.
  LinkState ConnectionState();
  // The configured log sink (may be empty).
  std::function<void(const std::string&)> LogSink();

 private:
  // Tests reach the records under the lock through this one door.
  friend class OnlineServiceTestAccess;

  // Internal steps; `mutex_` held.
  bool Online() const { return connection_.state == LinkState::Online; }
  void Connect(double now);
  void OnDisconnected(const std::string& reason, double now);
  void EndSession(const std::string& reason);
  void ClearRoom(bool keep_end_reason);
  void SendRequest(RequestKind kind, const std::function<std::string(int32_t)>& builder, const std::string& subject);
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
  bool LeaveLocked(const std::string& source);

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

  // The network pump of a room, one step after the other (online_network_pump.cpp).
  void PumpSocket(OnlineGameSocket& socket, double now);
  void StartEndpointLookup();
  void StartStunQuery(OnlineGameSocket& socket, int64_t now_ms);
  void FinishEndpointLookup(OnlineGameSocket& socket, double now);
  bool AdvertiseEndpoint(OnlineGameSocket& socket, double now);
  void StartPunching(OnlineGameSocket& socket, double now);
  void FoldRendezvousResults(OnlineGameSocket& socket, double now);
  void ApplyPathChoices(OnlineGameSocket& socket, double now);
  void HandleRelayFailure(OnlineGameSocket& socket);
  void KeepDirectPathsOpen(OnlineGameSocket& socket, double now);
  void ReportReadiness();

  // Fixed at construction (tests replace parts of it under the lock before
  // the service runs); the rendezvous' log calls `log_sink` from the socket's
  // thread as well.
  ServiceConfig config_;
  std::mutex mutex_;
  double now_ = 0;  // the service clock of the current pump; guarded by the mutex
  LobbyConnection connection_;
  FriendRoster friends_;
  Invitations invitations_;
  RoomSession session_;
  RoomNetwork network_;
  ConnectionTestRun test_;
  PlayerNotices notices_;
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

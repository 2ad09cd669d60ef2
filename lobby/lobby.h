#pragma once
// The lobby's state and rules: sign-in, friends, rooms, seats, invitations, peer announcements and the
// relay. Network-free: the server hands it each link's messages and it answers through LinkSink. The
// server calls it from one thread, its lobby thread; a LinkSink may belong to another thread than the
// caller's and must take calls from any thread. Reads and writes of players and friends go through a
// StorageQueue (storage_queue.h), whose outcomes come back on the lobby thread. The exceptions are NewLink and Relay,
// which an I/O thread calls: Relay reads only the relay routes, under a lock of their own that the lobby takes whenever
// it changes a room's seats. The operations live by concern: lobby.cpp (links and messages), players.cpp (sign-in),
// friends.cpp, rooms.cpp (rooms, seats, invitations), match.cpp (match operations), relay.cpp, timers.cpp; what only
// --test-admin uses is TestControl (test_control.cpp).

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lobby/link_budget.h"
#include "lobby/options.h"
#include "lobby/storage.h"
#include "lobby/storage_queue.h"
#include "lobby/test_control.h"
#include "online/protocol/client_messages.h"
#include "online/protocol/json_reader.h"
#include "online/protocol/service_answers.h"
#include "online/protocol/states.h"

namespace tbx::lobby {

using online::FriendState;
using online::RoomState;
using online::SeatState;
using online::TransportKind;

// The network side of one link.
class LinkSink {
 public:
  virtual ~LinkSink() = default;
  virtual void SendText(std::string text) = 0;
  // false when the link's relay queue is full (the frame is dropped); a closing link drops it and says true.
  virtual bool SendBinary(const uint8_t* data, size_t size) = 0;
  virtual void Close() = 0;
};

struct Room;
struct Player;

// A player's name as storage holds it ("Player" without a row), for one the lobby does not know at the
// moment; read on the storage queue, `failed` with SQLite's error.
struct StoredName {
  std::string code;
  std::string name = "Player";
  bool failed = false;
  std::string error;
};

struct Link {
  uint64_t id = 0;
  LinkSink* sink = nullptr;
  std::string address;       // the observed remote address
  Player* player = nullptr;  // set by a successful hello
  bool presence = false;     // a main link (false: the connection test's link)
  std::string image, version, platform;
  int build = 0;
  bool relay = false;
  int64_t opened_ms = 0;                    // the upgrade; the link must sign in within the sign-in time-out
  std::atomic<int64_t> last_receive_ms{0};  // the relay sets it on the link's reader thread
  bool muted = false;
  bool closing = false;
  bool waiting = false;  // a request of it waits for storage: its later texts are held until it is answered
  uint64_t bad_messages = 0;
  std::atomic<uint64_t> bad_frames{0};
  // Relay frames the service refuses (malformed, from a link in no room, to no member), charged by the
  // relay on the link's own reader thread; accepted frames cost nothing.
  TokenBucket refused_frames;
};

struct Player {
  std::string code;
  std::string name;
  Link* main = nullptr;      // the presence link
  std::vector<Link*> links;  // every greeted link of this player
  Room* room = nullptr;      // the room where the player holds a seat
  int seat = -1;
  // The friends' codes, read with the hello and kept up to date by the lobby's own writes, so that a
  // status push needs no read and goes out in order with the other events. friends_error: the read
  // failed, and the pushes are skipped with the log.
  std::vector<std::string> friends;
  std::string friends_error;
};

struct Endpoint {
  std::string observed_ip;
  int port = 0;
  std::vector<std::string> lan;
  std::string public_ip;
  int public_port = 0;
  std::vector<online::PeerCandidate> candidates;
  bool relay = false;
};

struct Seat {
  std::string player, name, platform, version;
  SeatState state = SeatState::Empty;
  bool ready = false;
  TransportKind transport = TransportKind::None;
  int pick = 0, character = 0;
  uint32_t relay_token = 0;
  int64_t grace_deadline_ms = 0;
  std::optional<Endpoint> endpoint;
  Link* link = nullptr;  // the link frames to this seat go to
  int64_t overload_reported_ms = -1'000'000;
};

struct Room {
  std::string id;
  std::string host, host_name;
  int capacity = 4;
  RoomState state = RoomState::Open;
  std::string image;
  int build = 0;
  std::map<std::string, int> rules;
  std::vector<Seat> seats;
  int64_t created = 0, updated = 0;  // unix milliseconds
  int64_t touched_ms = 0;            // steady clock, for expiry
  std::string prefix;                // the network it was hosted from (AddressPrefix)
};

struct Invite {
  std::string id, room, host, target;
  int64_t deadline_ms = 0;
  int64_t expires = 0;  // unix milliseconds, as sent
};

struct Counters {
  uint64_t links_opened = 0, hellos = 0, hello_refused = 0, requests = 0, bad_messages = 0;
  std::atomic<uint64_t> frames_relayed{0}, frames_dropped{0}, frames_overloaded{0};  // counted by the relay
};

class Lobby {
 public:
  static constexpr size_t kMaxListedRequests = 200;  // rows of each list in a friends.requests answer

  using Clock = std::function<int64_t()>;  // steady milliseconds

  Lobby(Options options, Storage* storage, Clock clock = {});
  ~Lobby();

  // A text read and checked without the lobby's state, so the server reads it on the link's own thread.
  struct Text {
    enum class Kind { ping, malformed, request } kind = Kind::malformed;
    const char* why = "";  // malformed: what was wrong, for the log
    size_t size = 0;
    online::json::Value body;
    std::string op;
    bool has_seq = false;
    int64_t seq = 0;
    std::string recorded;  // the transcript's line (with a transcript only)
  };
  static Text ReadText(std::string_view text, size_t max_message, bool transcript);
  static Text UnreadText(size_t size);  // dropped unread: the link sent more text than its budget allows

  Link* Open(LinkSink* sink, std::string address);  // NewLink and Adopt at once
  // A link made on its reader's thread, so that the relay can use it at once; any thread. The lobby
  // takes it over with Adopt, which must come before any other call about it.
  std::unique_ptr<Link> NewLink(LinkSink* sink, std::string address);
  Link* Adopt(std::unique_ptr<Link> link);
  // within_budget false: the link has used its share of messages; a request is answered "limit".
  void OnText(Link* link, Text text, bool within_budget);
  void OnText(Link* link, std::string_view text);               // reads and handles it, within budget
  void OnBinary(Link* link, const uint8_t* data, size_t size);  // Relay, recorded in the transcript
  // Refused frames a link may send: a second's worth, and bursts of five seconds'.
  static constexpr double kRefusedFrameRate = 1000, kRefusedFrameBurst = 5000;
  // too_many_refused: dropped, and the link has spent its allowance of refused frames.
  enum class Relayed { sent, dropped, overloaded, too_many_refused };
  // Forwards one relay frame by the routes alone, on the link's reader thread unless the link's
  // transcript is kept; the link is still open. `overloaded` and `too_many_refused`: call AfterRelay on
  // the lobby's thread.
  Relayed Relay(Link* link, const uint8_t* data, size_t size);
  // What a frame's result asks for: the sender is told, at most every 5 s, that its
  // frames are dropped for overload; a link past its allowance of refused frames is ended.
  void AfterRelay(Link* link, Relayed result);
  // The link broke the WebSocket rules (oversize message, text that is not UTF-8); the server ends it.
  void OnProtocolError(Link* link, const std::string& what);
  void OnClosed(Link* link);  // the link is gone; the Link is freed here
  void Tick();                // timers: grace, invitations, idle links and rooms, delayed answers
  // Tick in parts, so that no one call keeps the lobby thread long: the timers without the link walk,
  // then the walk over idle links and links past the sign-in time, `buckets` of the link table at a
  // time from `*cursor` (0 at first). True once the walk has reached the end; the cursor is 0 again.
  void TickTimers();
  bool CheckLinks(size_t* cursor, size_t buckets);

  // Where the reads and writes of players and friends run (null: at once, on the caller's thread, the
  // default). A request that needs them is answered when they are done, and its link's later texts wait
  // until then; nothing is answered before what it wrote is kept.
  void SetStorageQueue(StorageQueue* queue) { queue_ = queue ? queue : &inline_; }

  // Test control (only reached with --test-admin; without it, "bad_request" and 0). `answer` may be
  // called later, on the lobby thread: the state's friend lists are read from storage.
  void Admin(const Json& command, std::function<void(Json)> answer);
  // Whether upgrades are refused right now, and with which status.
  int RefuseUpgradeStatus();

  void Log(const std::string& line);
  void SetLogSink(std::function<void(const std::string&)> sink) { log_ = std::move(sink); }

  const Counters& counters() const { return counters_; }
  size_t open_links() const { return links_.size(); }
  const Options& options() const { return options_; }

 private:
  friend class TestControl;

  struct Request {
    Link* link;
    const online::json::Value& body;
    int64_t seq;
    std::string op;
    std::optional<TestControl::Rule> rule;  // the test control's rule for this request
  };
  struct Answer {
    std::string code = "ok";
    online::SortedObject payload = {};  // the members besides "re" and "code"
    bool later = false;                 // answered by Later's continuation
  };
  // What a hello asked for, kept for its answer.
  struct HelloFields {
    online::HelloFields asked;
    bool unauthorized = false;  // the stored digest is another token's
    std::vector<std::string> friends;
    std::string friends_error;  // the friends' read failed: SQLite's error
  };

  int64_t Now() const { return clock_(); }
  static int64_t UnixMs();
  std::string RandomHex(size_t bytes);
  uint32_t RandomToken();

  void SendRaw(Link* link, std::string text);
  void SendToPlayer(const std::string& code, std::string text);
  void Record(Link* link, const char* direction, std::string_view text);

  void BadText(Link* link, const char* why);
  void DropLink(Link* link, const std::string& why);  // logs "link N <why>, dropped" and ends it
  bool TakeHelloToken(const std::string& address);

  // `then` makes the answer once `step` has run on the storage queue (on the lobby thread); until then
  // the link's later texts are held. A link gone meanwhile is null, and its answer dropped.
  using Then = std::function<Answer(Link* link, bool kept, const std::string& error)>;
  Answer Later(Request& r, StorageQueue::Step step, Then then);
  void Reply(Link* link, int64_t seq, const std::optional<TestControl::Rule>& rule, Answer a);
  void Resume(Link* link);  // handles the texts held while the link waited

  Answer Dispatch(Request& r);
  Answer Hello(Request& r);
  Answer FriendsList(Request& r);
  Answer FriendsRequests(Request& r);
  Answer FriendsAdd(Request& r);
  Answer FriendsAccept(Request& r);
  Answer FriendsDecline(Request& r);
  Answer FriendsRemove(Request& r);
  Answer RoomHost(Request& r);
  Answer RoomUpdate(Request& r);
  Answer RoomStart(Request& r);
  Answer RoomReopen(Request& r);
  Answer RoomLeave(Request& r);
  Answer InviteSend(Request& r);
  Answer InviteRoomCheck(const Player* me, const std::string& target) const;
  Answer InviteFriend(Link* link, const std::string& target, bool friends);
  Answer InviteAccept(Request& r);
  Answer InviteDecline(Request& r);
  Answer MatchEndpoint(Request& r);
  Answer MatchReady(Request& r);
  Answer MatchPick(Request& r);
  Answer MatchTransport(Request& r);
  Answer MatchResume(Request& r);
  Answer RaceReport(Request& r);
  Answer SignedIn(Link* link, const std::string& code, const std::string& name, const HelloFields& in);
  // Logs SQLite's error; the answer is "busy". An event that needed the read is skipped with the log.
  Answer StorageFailed(const char* op, const std::string& error);
  void PushFriendAdded(const StoredName& a, const StoredName& b);
  void Befriended(const std::string& a, const std::string& b);  // the friend lists of the two, if known
  void Unfriended(const std::string& a, const std::string& b);
  bool AnnounceRequest(const std::string& from, const std::string& to);
  void EndInvitesBetween(const std::string& a, const std::string& b);

  const online::ServiceCapabilities& Capabilities() const { return capabilities_; }
  void BuildCapabilities();  // again whenever the switches change
  Answer WithRoom(const Room& room) const;
  Answer Seated(const Room& room, int seat) const;
  void PushMembersStatusAfter(const Room& room);
  online::RoomView RoomView(const Room& room) const;
  online::FriendInfo FriendInfo(const std::string& code, const std::string& stored_name, const Link* viewer);
  online::FriendState FriendStateOf(const Player& player) const;
  void PushFriendStatus(Player& player);
  void PushRoomUpdated(Room& room, const Player* except = nullptr);
  void SeatPlayer(Room& room, int seat, Player& player, Link* link);
  void FreeSeat(Room& room, int seat, const char* reason);
  void CloseRoom(Room& room, const std::string& reason);
  void EndInvite(const std::string& id, const std::string& reason, bool tell_target, bool tell_host);
  void ReportOverload(Link* link);
  void PushPeers(Room& room, int seat);
  void PushPeer(Room& room, int to_seat, int about_seat);
  void DetachLink(Link* link);
  // The relay routes of a room's seated links, made again from its seats (Unroute: the room is gone).
  // Called wherever seats, their links or the relay's settings change.
  void Reroute(const Room& room);
  void Unroute(const std::string& room);
  void Unroute(const std::string& room, std::unique_lock<std::shared_mutex>& held);
  void RerouteAll();
  Room* MemberRoom(Request& r, int* seat, Answer* error);
  Player* Online(const std::string& code);
  Player& PlayerFor(const std::string& code);
  void ForgetPlayerIfIdle(Player* player);
  void ForgetUnseenPlayers();
  void ForgetFailed(const std::string& error);

  Options options_;
  InlineStorage inline_;
  StorageQueue* queue_ = &inline_;
  Clock clock_;
  std::function<void(const std::string&)> log_;
  std::mt19937_64 seeded_;
  bool seeded_ids_ = false;

  std::atomic<uint64_t> next_link_id_{1};
  online::ServiceCapabilities capabilities_;
  std::unordered_map<uint64_t, std::unique_ptr<Link>> links_;
  std::unordered_map<std::string, std::unique_ptr<Player>> players_;  // players with a link or a seat
  std::unordered_map<std::string, std::unique_ptr<Room>> rooms_;
  std::unordered_map<std::string, int> rooms_per_prefix_;  // open rooms by the network they were hosted from
  std::map<std::string, Invite> invites_;
  std::unordered_map<std::string, std::pair<double, int64_t>> hello_buckets_;  // address -> tokens, time
  static constexpr size_t kRequestNoticesPerSender = 3, kRequestNoticesPerTarget = 20;
  static constexpr int64_t kRequestNoticeWindowMs = 60'000;
  // target -> the friend.request events it got within the window: when, and from whom
  std::unordered_map<std::string, std::deque<std::pair<int64_t, std::string>>> request_notices_;
  int64_t notices_pruned_ms_ = 0;
  static constexpr int64_t kLastSeenRefreshMs = 3'600'000;
  static constexpr int64_t kForgetEveryMs = 86'400'000;
  static constexpr size_t kForgetStep = 500;  // players read in one tick of the walk
  struct ForgetWalk {
    bool walking = false;
    int64_t due_ms = 0;  // the next walk starts at the first tick from here
    int64_t after_row = 0;
    int64_t seen_before = 0;  // unix milliseconds
    size_t forgotten = 0;
    bool reading = false;  // a step of the walk is on the storage queue
  } forget_;
  Counters counters_;
  std::vector<std::function<void()>> after_;  // events that must follow the answer being built
  struct Held {                               // a text of a waiting link
    Text text;
    bool within_budget;
  };
  std::unordered_map<uint64_t, std::deque<Held>> held_;  // link id -> its held texts, in order

  static constexpr int kMaxSeats = 4;
  struct Route {  // a seated link's frames: its seat and token, and each seat it may send to
    struct To {
      LinkSink* sink = nullptr;  // null: frames to that seat are dropped
      uint32_t token = 0;
    };
    int seat = 0;
    uint32_t token = 0;
    std::array<To, kMaxSeats> to{};
  };
  std::shared_mutex routes_mutex_;
  std::unordered_map<const Link*, Route> routes_;
  std::unordered_map<std::string, std::vector<const Link*>> routed_;  // room id -> its links in routes_

  std::unique_ptr<TestControl> test_;  // with --test-admin only
};

}  // namespace tbx::lobby

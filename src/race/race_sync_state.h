// The state of one race of race sync, from its creation to its end: what the
// seats sent and were sent, round trips, the race-start barrier and the race
// events to log. The host's and a guest's parts are apart: each role keeps
// only its own. Touched only on the thread that runs the engine tick.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "online/udp_transport.h"
#include "race/kart_sync.h"
#include "race/online_guest_state.h"
#include "race/race_sync_messages.h"

namespace tbx {

namespace race_sync {

// One datagram link to the other seats.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  virtual void Send(int32_t seat, const std::vector<uint8_t>& bytes) = 0;
  // The waiting datagram's size, 0 when none; `seat` is the sender's seat, -1
  // for a sender that is no seat's peer.
  virtual int Receive(int32_t& seat, uint8_t* buffer, size_t capacity) = 0;
};

struct PeerEntry {
  int32_t seat = -1;
  online::Endpoint endpoint{};
};

// Datagrams over the game socket. A sender is a seat only when it is that
// seat's endpoint in the plan (a relayed seat's entry holds its virtual
// address), so nobody else can speak for a seat.
class SocketLink : public PeerLink {
 public:
  explicit SocketLink(online::Transport* transport) : transport_(transport) {}
  void SetPeers(const std::array<RacePeer, 4>& peers);
  void Send(int32_t seat, const std::vector<uint8_t>& bytes) override;
  int Receive(int32_t& seat, uint8_t* buffer, size_t capacity) override;

 private:
  online::Transport* transport_;
  std::array<PeerEntry, 4> peers_{};
};

}  // namespace race_sync

// Controller buttons race sync keeps from the title or turns into menu edges.
namespace race_sync::buttons {
inline constexpr uint16_t kStart = 0x0010;
inline constexpr uint16_t kBack = 0x0020;
inline constexpr uint16_t kA = 0x1000;
inline constexpr uint16_t kB = 0x2000;
}  // namespace race_sync::buttons

// A tick reads at most this many datagrams; the rest wait for the next one.
inline constexpr int kRaceSyncReadsPerTick = 64;

// The last input frame the host took from one seat.
struct InputRecord {
  uint32_t sequence = 0;
  PadState pad{};  // the frame's buttons, triggers and sticks
  double receive_time = 0.0;
  bool active = false;
};

// Round trips to one seat: when each sequence left, and the samples its
// acknowledgements gave.
class PeerTiming {
 public:
  void NoteSent(uint32_t sequence, double now) { sent_[sequence & 127] = Sent{sequence, now}; }
  // The other side's newest acknowledged sequence: a new one that left from
  // here gives a sample.
  void NoteAcknowledged(uint32_t sequence, double now);
  // The smallest sample of the last 2 s, in seconds.
  std::optional<double> SmallestRoundTrip(double now) const;
  // The same in whole milliseconds.
  std::optional<uint32_t> RoundTripMs(double now) const;

 private:
  struct Sent {
    uint32_t sequence = 0;
    double time = 0.0;
  };
  struct Sample {
    double time = 0.0;
    double round_trip = 0.0;
  };
  std::array<Sent, 128> sent_{};
  std::array<Sample, 64> samples_{};
  uint64_t sample_counter_ = 0;
  uint32_t last_acked_ = 0;
};

// Traffic of one race, as the summary line gives it.
struct RaceSyncCounters {
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t dropped_old = 0;
  uint64_t rejected = 0;
  uint64_t own_snaps = 0;
};

// Pad of each seat: the own seat gets the own pad, the others of the list in
// ascending seat order the pads 0-3 that remain.
std::array<int32_t, 4> PadsOfSeats(const std::array<int32_t, 4>& seats, int32_t seat_count, int32_t own_seat,
                                   int32_t own_pad);

// What one tick decides for the four pads.
struct PadDecisions {
  uint16_t suppress = 0;
  uint16_t press = 0;
  std::array<PadState, 4> virtual_pads{};
  std::array<bool, 4> virtual_set{};
  bool waiting = false;
  bool post_race = false;
};

// The four records from the decisions; `guest` by the plan's own seat.
std::array<PadOverride, 4> PadOverridesFor(const PadDecisions& d, int32_t own_pad, bool guest, bool results_seen);

// Race events: each line is logged at the end of the tick that added it; the
// one-time ones only the first time in a race.
enum class OnceEvent : size_t { PostRace, SnapshotReceived, SnapshotSent, InputSent, WaitingForHost, kCount };

class RaceEvents {
 public:
  void Add(std::string line) { pending_.push_back(std::move(line)); }
  void Once(OnceEvent event, std::string line);
  const std::vector<std::string>& pending() const { return pending_; }
  void Clear() { pending_.clear(); }

 private:
  std::bitset<static_cast<size_t>(OnceEvent::kCount)> said_;
  std::vector<std::string> pending_;
};

namespace race_sync {

// The host's part of a race.
struct HostSide {
  std::array<InputRecord, 4> inputs{};
  double next_snapshot_time = 0.0;
  uint32_t snapshot_sequence = 0;
  std::bitset<4> input_heard;  // "input_rx" said, by seat
};
// A guest's part of a race.
struct GuestSide {
  double next_input_time = 0.0;
  uint32_t input_sequence = 0;
  uint16_t accumulated_buttons = 0;
  uint32_t last_snapshot = 0;  // 0 until a snapshot was taken (sequences start at 1)
  double last_heard = 0.0;
  RacePhase host_phase = RacePhase::Unknown;
  kart_sync::KartSyncState karts{};
  std::bitset<4> state_applied;  // "state_applied" said, by kart index
};

}  // namespace race_sync

class RaceSyncState {
 public:
  // A race of the plan's generation seen from its own seat (seat 0 hosts),
  // with the own pad number and the time it was created.
  RaceSyncState(const RacePlan& plan, int32_t own_pad, online::Transport* transport, double now);

  uint32_t generation() const { return generation_; }
  int32_t own_seat() const { return own_seat_; }
  int32_t own_pad() const { return own_pad_; }
  int32_t kart_count() const { return kart_count_; }
  bool is_host() const { return std::holds_alternative<race_sync::HostSide>(side_); }
  bool race_begun() const { return race_begun_; }
  const RaceSyncCounters& counters() const { return counters_; }
  // The race events added and not yet logged, in order.
  const std::vector<std::string>& events() const { return events_.pending(); }
  // Host: the last input frame taken from `seat` (none on a guest).
  const InputRecord* input_of(int32_t seat) const;
  // Host: snapshots sent; a guest's: the last snapshot taken. 0 in the other role.
  uint32_t snapshot_sequence() const;
  uint32_t last_snapshot() const;
  // A guest's view of the host's phase, from its last snapshot.
  RacePhase host_phase() const;

  // --- The tick's steps, in their order ---
  void SetPeers(const std::array<RacePeer, 4>& peers) { link_.SetPeers(peers); }
  // Seconds since the previous tick (0 on the first).
  double BeginTick(double now);
  // The barrier's clock starts with the first full tick.
  void StartClock(double now);
  // Reads the waiting datagrams (at most kRaceSyncReadsPerTick) and takes each
  // message its role accepts.
  void Receive(double now);
  void AcceptInput(const RaceInputFrame& frame, int32_t sender, double now);
  void AcceptSnapshot(const RaceSnapshot& snapshot, int32_t sender, double now);
  // The role's step: a guest sends its input and plans the karts it moves; the
  // host sends its snapshot. Both give the tick's pad decisions.
  PadDecisions GuestStep(const kart_sync::CapturedKarts& captured, const CapturedPad& pad, double now, double dt,
                         kart_sync::ApplyList& apply);
  PadDecisions HostStep(const kart_sync::CapturedKarts& captured, double now);
  // The race-start barrier and the pad decisions of each role.
  PadDecisions GuestPadDecisions(RacePhase local_phase, double now);
  PadDecisions HostPadDecisions(RacePhase local_phase, double now);
  // What the menu driver reads, with the tick's waiting flag.
  RaceSyncLinkState LinkState(bool waiting, double now) const;
  // Logs the pending race events and forgets them.
  void LogEvents();
  // The traffic summary and a line per peer, once a second.
  void Summary(const RacePlan& plan, RacePhase local_phase, double now);

 private:
  int32_t KartOfSeat(int32_t seat) const;
  bool InSeatList(int32_t seat, int32_t from) const;
  void SendInput(race_sync::GuestSide& guest, const kart_sync::CapturedKarts& captured, const CapturedPad& pad,
                 double now);
  void SendSnapshot(race_sync::HostSide& host, const kart_sync::CapturedKarts& captured, double now);
  void CountSent(size_t bytes);

  uint32_t generation_ = 0;
  int32_t own_seat_ = -1;
  int32_t seat_count_ = 0;
  int32_t kart_count_ = 0;
  std::array<int32_t, 4> seats_{-1, -1, -1, -1};
  std::array<int32_t, 4> pad_of_seat_{-1, -1, -1, -1};
  int32_t own_pad_ = -1;
  bool race_begun_ = false;
  RaceSyncCounters counters_{};
  double start_time_ = 0.0;
  double created_time_ = 0.0;
  double last_tick_time_ = 0.0;
  double next_summary_time_ = 0.0;
  double snapshot_interval_ = 0.05;
  double input_interval_ = 1.0 / 30.0;
  // A guest uses entry 0, the host's; the host the guests' entries.
  std::array<PeerTiming, 4> timing_{};
  RaceEvents events_;
  race_sync::SocketLink link_;
  std::variant<race_sync::HostSide, race_sync::GuestSide> side_;
};

}  // namespace tbx

// Race sync between the seats of an online room, run by the online engine
// tick: the host takes the guests' pad input and sends every kart's state
// back; each guest sends its input and follows the host's karts. It also holds
// the host's start until the guests have loaded and drives the pad overrides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "online/udp_transport.h"
#include "race/kart_sync.h"
#include "race/online_guest_state.h"
#include "rex/ppc.h"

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

// A tick reads at most this many datagrams; the rest wait for the next one.
inline constexpr int kRaceSyncReadsPerTick = 64;

struct InputRecord {
  uint32_t sequence = 0;
  uint16_t buttons = 0;
  uint8_t left_trigger = 0;
  uint8_t right_trigger = 0;
  int16_t left_x = 0;
  int16_t left_y = 0;
  int16_t right_x = 0;
  int16_t right_y = 0;
  double receive_time = 0.0;
  bool active = false;
};

struct PeerTiming {
  struct Sent {
    uint32_t sequence = 0;
    double time = 0.0;
  };
  struct Sample {
    double time = 0.0;
    double round_trip = 0.0;
  };
  std::array<Sent, 128> sent{};
  std::array<Sample, 64> samples{};
  uint64_t sample_counter = 0;
  uint32_t last_acked = 0;
};

struct RaceSyncState {
  uint32_t generation = 0;
  int32_t own_seat = -1;
  int32_t seat_count = 0;
  int32_t kart_count = 0;
  std::array<int32_t, 4> seats{-1, -1, -1, -1};
  std::array<int32_t, 4> pad_of_seat{-1, -1, -1, -1};
  bool is_host = false;
  bool race_begun = false;
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t dropped_old = 0;
  uint64_t rejected = 0;
  uint64_t own_snaps = 0;
  double start_time = 0.0;
  std::array<InputRecord, 4> inputs{};
  std::array<PeerTiming, 4> timing{};
  double snapshot_interval = 0.05;
  double next_snapshot_time = 0.0;
  double input_interval = 1.0 / 30.0;
  double next_input_time = 0.0;
  uint32_t snapshot_sequence = 0;
  uint32_t input_sequence = 0;
  uint16_t accumulated_buttons = 0;
  uint32_t last_snapshot = 0;
  double last_heard = 0.0;
  kart_sync::KartSyncState karts{};
  int32_t host_phase = -1;
  bool post_race_seen = false;
  bool snapshot_received = false;
  bool snapshot_sent = false;
  bool input_sent = false;
  bool waiting_seen = false;
  std::array<bool, 4> input_received{};
  std::array<bool, kart_sync::kMaxKarts> state_applied{};
  std::vector<std::string> events;
  race_sync::SocketLink link{nullptr};
  double created_time = 0.0;
  int32_t own_pad = -1;
  double last_tick_time = 0.0;
  double next_summary_time = 0.0;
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

// The race-start barrier and the pad decisions of each role.
PadDecisions GuestPadDecisions(RaceSyncState& sync, int32_t local_phase, double now);
PadDecisions HostPadDecisions(RaceSyncState& sync, int32_t local_phase, double now);
// The four records from the decisions; `guest` by the plan's own seat.
std::array<PadOverride, 4> PadOverridesFor(const PadDecisions& d, int32_t own_pad, bool guest, bool results_seen);

// The per-race owner with its clock and its transport.
class RaceSync {
 public:
  RaceSync(std::function<double()> clock, online::Transport* transport);
  bool Tick(rex::PPCContext& ctx, uint8_t* base, const RacePlan& plan, std::optional<uint32_t> own_pad,
            OnlineGuestState& state);
  // Null while no race sync runs.
  const RaceSyncState* State() const { return state_.get(); }

 private:
  void Create(const RacePlan& plan, int32_t own_pad, double now);
  void HandleInput(const RaceInputFrame& frame, int32_t sender, double now);
  void HandleSnapshot(const RaceSnapshot& snapshot, int32_t sender, double now);
  void SendInput(const kart_sync::CapturedKarts& captured, const CapturedPad& pad, int32_t local_phase, double now);
  void SendSnapshot(const kart_sync::CapturedKarts& captured, int32_t local_phase, double now);
  void Summary(const RacePlan& plan, int32_t local_phase, double now);
  std::optional<uint32_t> RoundTripMs(int32_t seat, double now) const;

  std::function<double()> clock_;
  online::Transport* transport_;
  std::unique_ptr<RaceSyncState> state_;
};

// The process's race sync, over the game socket on the online clock.
RaceSync& ProcessRaceSync();
// Swaps the process's race sync (tests); null puts the default back.
void SetProcessRaceSync(std::unique_ptr<RaceSync> sync);

// One tick of race sync on the engine tick's copy of the plan. `own_pad` is the
// title's primary pad, present only while the plan races and the title has a
// game object whose pad is below 4. True while race sync writes the pad
// overrides itself.
bool TickRaceSync(rex::PPCContext& ctx, uint8_t* base, const RacePlan& plan, std::optional<uint32_t> own_pad,
                  OnlineGuestState& state);

}  // namespace tbx

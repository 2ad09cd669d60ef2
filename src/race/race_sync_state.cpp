/*
 * Runs the network side of one race, tick by tick, for the host or a guest. Receive drains the
 * link and hands each parsed message to AcceptInput on the host or AcceptSnapshot on a guest,
 * which turn away old or foreign ones before they touch the race state. GuestStep sends the own
 * pad and plans kart corrections from the stored snapshots; HostStep decides the pads and sends
 * the captured karts. Each direction carries acknowledgements of the other's sequence numbers,
 * from which PeerTiming measures round trips. The constructor fixes the role, and race_begun_ is
 * only ever set here.
 */
#include "race/race_sync_state.h"

#include <algorithm>
#include <cmath>

#include "platform/core_log.h"
#include "rex/logging.h"

namespace tbx {
namespace race_sync {

void SocketLink::SetPeers(const std::array<RacePeer, 4>& peers) {
  for (size_t i = 0; i < peers.size(); ++i)
    peers_[i] = PeerEntry{peers[i].seat, online::Endpoint{peers[i].address, peers[i].port}};
}

// Looks the seat up by number, not by position in the table; without a transport or a matching
// peer nothing is sent.
void SocketLink::Send(int32_t seat, const std::vector<uint8_t>& bytes) {
  if (transport_ == nullptr) return;
  for (const PeerEntry& peer : peers_)
    if (peer.seat == seat) transport_->Send(peer.endpoint, bytes.data(), bytes.size());
}

// The size comes back even when the sender matches no peer; seat is then -1 and the Accept methods
// refuse the message.
int SocketLink::Receive(int32_t& seat, uint8_t* buffer, size_t capacity) {
  seat = -1;
  if (transport_ == nullptr) return 0;
  online::Endpoint from{};
  const int size = transport_->Receive(buffer, capacity, &from);
  for (const PeerEntry& peer : peers_)
    if (peer.seat >= 0 && peer.endpoint == from) seat = peer.seat;
  return size;
}

}  // namespace race_sync

using race_sync::GuestSide;
using race_sync::HostSide;

namespace {

using race_sync::buttons::kBack;
using race_sync::buttons::kStart;
// The guide and its neighbour: input frames carrying them are refused.
constexpr uint16_t kReservedButtons = 0x0C00;
constexpr double kRoundTripWindow = 2.0;
// Largest forward jump accepted. After input 10, number 3010 still passes and 3011 is rejected, so
// one wild number cannot make all later frames look old.
constexpr uint32_t kInputAhead = 3000;
constexpr uint32_t kSnapshotAhead = 6000;

void Log(const std::string& line) { REX_LOG(CoreLogCategory(), info, "{}", line); }

// A relayed seat's virtual address: 127.0.0.16 + seat, port 1.
std::string RelayOrDirect(const RacePeer& peer) {
  constexpr uint32_t kRelayFirst = 0x7F000010;
  return peer.port == 1 && peer.address >= kRelayFirst && peer.address <= kRelayFirst + 3 ? "relay" : "direct";
}

}  // namespace

// --- Round trips ------------------------------------------------------------------

void PeerTiming::NoteAcknowledged(uint32_t sequence, double now) {
  // 0 means the peer has acknowledged nothing yet. A repeated number is skipped because its later
  // arrival would measure a longer trip than the real one.
  if (sequence == 0 || sequence == last_acked_) return;
  last_acked_ = sequence;
  // Slots are reused every 128 messages: 130 lands in slot 2, where 2 was. Comparing the stored
  // sequence keeps a late acknowledgement from being timed against the wrong message.
  const Sent& sent = sent_[sequence & 127];
  if (sent.sequence != sequence || now < sent.time) return;
  samples_[sample_counter_ & 63] = Sample{now, now - sent.time};
  ++sample_counter_;
}

// An acknowledgement waits for the peer's next message, which lengthens a sample; the smallest of
// the last two seconds has the least of that wait. None when no sample is recent enough.
std::optional<double> PeerTiming::SmallestRoundTrip(double now) const {
  std::optional<double> best;
  for (const Sample& s : samples_)
    if (s.time > 0.0 && s.time >= now - kRoundTripWindow && s.time <= now)
      if (!best || s.round_trip < *best) best = s.round_trip;
  return best;
}

std::optional<uint32_t> PeerTiming::RoundTripMs(double now) const {
  const auto rt = SmallestRoundTrip(now);
  if (!rt) return std::nullopt;
  return static_cast<uint32_t>(std::llround(*rt * 1000.0));
}

// --- Race events ------------------------------------------------------------------

void RaceEvents::Once(OnceEvent event, std::string line) {
  // One bit per event remembers what was said, so calling this on every tick queues the line once.
  const auto bit = static_cast<size_t>(event);
  if (said_.test(bit)) return;
  said_.set(bit);
  pending_.push_back(std::move(line));
}

// --- Creation and readers ---------------------------------------------------------

std::array<int32_t, 4> PadsOfSeats(const std::array<int32_t, 4>& seats, int32_t seat_count, int32_t own_seat,
                                   int32_t own_pad) {
  // Own seat first, then the other listed seats in ascending order on the pads left over. Seats 0,
  // 2, 3 with own seat 2 on pad 0 give {1, -1, 0, 2}: seat 1 is not listed and keeps -1.
  std::array<int32_t, 4> pads{-1, -1, -1, -1};
  if (own_seat >= 0 && own_seat < 4) pads[own_seat] = own_pad;
  int32_t next = 0;
  for (int32_t seat = 0; seat < 4; ++seat) {
    if (seat == own_seat) continue;
    bool listed = false;
    for (int32_t i = 0; i < seat_count && i < 4; ++i) listed = listed || seats[i] == seat;
    if (!listed) continue;
    // Steps over the local player's pad so that no remote seat shares it.
    if (next == own_pad) ++next;
    pads[seat] = next++;
  }
  return pads;
}

RaceSyncState::RaceSyncState(const RacePlan& plan, int32_t own_pad, online::Transport* transport, double now)
    : generation_(plan.race.race),
      own_seat_(plan.own_seat),
      seat_count_(static_cast<int32_t>(std::min<uint32_t>(plan.race.humans, 4))),
      kart_count_(static_cast<int32_t>(std::min<uint32_t>(plan.race.karts, kart_sync::kMaxKarts))),
      own_pad_(own_pad),
      created_time_(now),
      link_(transport) {
  // Must run before PadsOfSeats, which reads the list filled here.
  for (int32_t i = 0; i < seat_count_; ++i) seats_[i] = static_cast<int32_t>(plan.race.seats[i]);
  pad_of_seat_ = PadsOfSeats(seats_, seat_count_, own_seat_, own_pad);
  // Seat 0 is the host, any other seat a guest. Exactly one side is created, and the readers below
  // return null, 0 or Unknown when asked for the other.
  if (plan.own_seat == 0) {
    side_.emplace<HostSide>();
  } else {
    side_.emplace<GuestSide>();
  }
}

const InputRecord* RaceSyncState::input_of(int32_t seat) const {
  const HostSide* host = std::get_if<HostSide>(&side_);
  return host != nullptr && seat >= 0 && seat < 4 ? &host->inputs[seat] : nullptr;
}

uint32_t RaceSyncState::snapshot_sequence() const {
  const HostSide* host = std::get_if<HostSide>(&side_);
  return host != nullptr ? host->snapshot_sequence : 0;
}

uint32_t RaceSyncState::last_snapshot() const {
  const GuestSide* guest = std::get_if<GuestSide>(&side_);
  return guest != nullptr ? guest->last_snapshot : 0;
}

RacePhase RaceSyncState::host_phase() const {
  const GuestSide* guest = std::get_if<GuestSide>(&side_);
  return guest != nullptr ? guest->host_phase : RacePhase::Unknown;
}

// A human's kart slot equals the seat's position in the list; -1 for a seat that is not racing.
int32_t RaceSyncState::KartOfSeat(int32_t seat) const {
  for (int32_t i = 0; i < seat_count_ && i < 4; ++i)
    if (seats_[i] == seat) return i;
  return -1;
}

bool RaceSyncState::InSeatList(int32_t seat, int32_t from) const {
  for (int32_t i = from; i < seat_count_ && i < 4; ++i)
    if (seats_[i] == seat) return true;
  return false;
}

// --- The tick's steps -------------------------------------------------------------

double RaceSyncState::BeginTick(double now) {
  // The first tick has no predecessor and yields 0 instead of the whole clock value.
  const double dt = last_tick_time_ > 0.0 ? now - last_tick_time_ : 0.0;
  last_tick_time_ = now;
  return dt;
}

void RaceSyncState::StartClock(double now) {
  // 0.0 stands for not started, so later calls leave the first start time alone.
  if (start_time_ == 0.0) start_time_ = now;
}

void RaceSyncState::Receive(double now) {
  // One byte more than the longest message: an oversized datagram then shows a size of 321 and
  // fails the parser's size check, instead of being cut to a length that might parse.
  uint8_t buffer[kRaceSyncReceiveBuffer];
  // The limit keeps a flood of datagrams from holding up the tick; what is left waits for the next
  // one.
  for (int reads = 0; reads < kRaceSyncReadsPerTick; ++reads) {
    int32_t sender = -1;
    const int size = link_.Receive(sender, buffer, sizeof(buffer));
    if (size <= 0) break;
    const auto message = ParseRaceSyncMessage(buffer, static_cast<size_t>(size));
    if (!message) {
      ++counters_.rejected;
      continue;
    }
    // Counts what parsed, before the role checks, so a message refused later appears under both
    // received and rejected.
    ++counters_.packets_received;
    counters_.bytes_received += static_cast<uint64_t>(size);
    // Each role takes only its own kind; the rest is traffic and nothing more.
    if (const auto* frame = std::get_if<RaceInputFrame>(&*message)) {
      if (is_host()) AcceptInput(*frame, sender, now);
    } else if (const auto* snap = std::get_if<RaceSnapshot>(&*message)) {
      if (!is_host()) AcceptSnapshot(*snap, sender, now);
    }
  }
}

void RaceSyncState::AcceptInput(const RaceInputFrame& f, int32_t sender, double now) {
  HostSide* host = std::get_if<HostSide>(&side_);
  if (host == nullptr) return;
  // The seat at the list's first position is the host's own: never a sender.
  if (sender < 1 || sender > 3 || seat_count_ < 2 || !InSeatList(sender, 1) || f.generation != generation_ ||
      f.seat != sender) {
    ++counters_.rejected;
    return;
  }
  InputRecord& in = host->inputs[sender];
  // Old and duplicate frames stop here, which also keeps the unsigned subtraction below from
  // wrapping round.
  if (f.sequence <= in.sequence) {
    ++counters_.dropped_old;
    return;
  }
  if (f.sequence - in.sequence > kInputAhead) {
    ++counters_.rejected;
    return;
  }
  in.sequence = f.sequence;
  in.pad = PadState{f.buttons, f.left_trigger, f.right_trigger, f.left_x, f.left_y, f.right_x, f.right_y};
  in.receive_time = now;
  // Once a guest has reported active it stays so; a later inactive frame cannot bring back the
  // host's start hold.
  in.active = in.active || f.active;
  // The guest's acknowledgement of a snapshot times the trip from this host to that seat and back.
  timing_[sender].NoteAcknowledged(f.acked_snapshot, now);
  if (!host->input_heard.test(sender)) {
    host->input_heard.set(sender);
    events_.Add("gameplay input_rx seat=" + std::to_string(sender));
  }
}

void RaceSyncState::AcceptSnapshot(const RaceSnapshot& snap, int32_t sender, double now) {
  GuestSide* guest = std::get_if<GuestSide>(&side_);
  if (guest == nullptr) return;
  // A guest listens to seat 0 alone, and only for the race it is in.
  if (sender != 0 || snap.generation != generation_) {
    ++counters_.rejected;
    return;
  }
  if (snap.sequence <= guest->last_snapshot) {
    ++counters_.dropped_old;
    return;
  }
  if (snap.sequence - guest->last_snapshot > kSnapshotAhead) {
    ++counters_.rejected;
    return;
  }
  // All karts are checked before anything is stored, so a refused snapshot leaves no half-applied
  // state and its sequence is not used up.
  for (const SnapshotKart& kart : snap.karts)
    if (static_cast<int32_t>(kart.index) >= kart_count_) {
      ++counters_.rejected;
      return;
    }
  guest->last_snapshot = snap.sequence;
  guest->last_heard = now;
  events_.Once(OnceEvent::SnapshotReceived, "gameplay snapshot_rx");
  if (snap.begun && !race_begun_) {
    race_begun_ = true;
    events_.Add("race_begin received");
  }
  guest->host_phase = static_cast<RacePhase>(snap.phase);
  // The host lists the last input it took from each seat; the entry for the own seat closes the
  // round trip that SendInput opened.
  if (own_seat_ >= 0 && own_seat_ < 4) timing_[0].NoteAcknowledged(snap.acked_input[own_seat_], now);
  kart_sync::NoteSnapshot(guest->karts, snap, now, KartOfSeat(own_seat_), own_seat_);
}

PadDecisions RaceSyncState::GuestStep(const kart_sync::CapturedKarts& captured, const CapturedPad& pad, double now,
                                      double dt, kart_sync::ApplyList& apply) {
  GuestSide& guest = std::get<GuestSide>(side_);
  const RacePhase local_phase = captured.race_phase;
  events_.Once(OnceEvent::WaitingForHost, "waiting_for_host");
  // Gathers buttons over all ticks between two sends, so a short press that falls between them
  // still reaches the host.
  guest.accumulated_buttons |= pad.buttons;
  const PadDecisions decisions = GuestPadDecisions(local_phase, now);
  SendInput(guest, captured, pad, now);
  const int32_t own_kart = KartOfSeat(own_seat_);
  const uint32_t applied = kart_sync::PlanRemoteKarts(guest.karts, captured, now, kart_count_, own_kart, apply);
  for (int32_t i = 0; i < seat_count_ && i < 4; ++i) {
    // Bit i of the result stands for human slot i; each slot is logged the first time only.
    if ((applied & (1u << i)) == 0 || guest.state_applied.test(i)) continue;
    guest.state_applied.set(i);
    events_.Add("remote seat=" + std::to_string(seats_[i]) + " state_applied");
  }
  const auto round_trip_ms = timing_[0].RoundTripMs(now);
  // Until a round trip has been measured, the own kart is planned with a delay of 0.
  const double round_trip = round_trip_ms ? *round_trip_ms / 1000.0 : 0.0;
  if (kart_sync::PlanOwnKart(guest.karts, captured, own_kart, local_phase, guest.host_phase, dt, round_trip, apply))
    ++counters_.own_snaps;
  return decisions;
}

PadDecisions RaceSyncState::HostStep(const kart_sync::CapturedKarts& captured, double now) {
  // Comes before the send because it may set race_begun_, which the snapshot reports.
  const PadDecisions decisions = HostPadDecisions(captured.race_phase, now);
  SendSnapshot(std::get<HostSide>(side_), captured, now);
  return decisions;
}

void RaceSyncState::CountSent(size_t bytes) {
  ++counters_.packets_sent;
  counters_.bytes_sent += bytes;
}

void RaceSyncState::SendInput(GuestSide& guest, const kart_sync::CapturedKarts& captured, const CapturedPad& pad,
                              double now) {
  if (now < guest.next_input_time) return;
  // Keeps a steady beat without bursts after a stall. With an interval of 0.02 and a send due at
  // 1.000, sending at 1.005 sets the next to 1.020; sending at 1.500 sets it to 1.510, not to the
  // long-past 1.020.
  guest.next_input_time = std::max(now + input_interval_ / 2.0, guest.next_input_time + input_interval_);
  const uint32_t sequence = ++guest.input_sequence;
  RaceInputFrame f;
  f.generation = generation_;
  f.seat = static_cast<uint8_t>(own_seat_);
  f.sequence = sequence;
  f.acked_snapshot = guest.last_snapshot;
  f.active = captured.race_phase != RacePhase::Unknown;
  // START and BACK stay with the online menus; the guide bits would make the
  // host refuse the whole frame.
  f.buttons = static_cast<uint16_t>(guest.accumulated_buttons & ~(kStart | kBack | kReservedButtons));
  // Cleared only when a frame is built; the early return above keeps the gathered buttons.
  guest.accumulated_buttons = 0;
  f.left_trigger = pad.left_trigger;
  f.right_trigger = pad.right_trigger;
  f.left_x = pad.left_x;
  f.left_y = pad.left_y;
  f.right_x = pad.right_x;
  f.right_y = pad.right_y;
  const std::vector<uint8_t> bytes = WriteRaceSyncMessage(f);
  link_.Send(0, bytes);
  timing_[0].NoteSent(sequence, now);
  CountSent(bytes.size());
  // Files the own kart's present state under this input's number, so that both can be matched when
  // the host acknowledges it.
  kart_sync::StorePrediction(guest.karts, sequence, captured, KartOfSeat(own_seat_));
  events_.Once(OnceEvent::InputSent, "gameplay input_tx seat=" + std::to_string(own_seat_));
}

void RaceSyncState::SendSnapshot(HostSide& host, const kart_sync::CapturedKarts& captured, double now) {
  if (now < host.next_snapshot_time) return;
  host.next_snapshot_time = std::max(now + snapshot_interval_ / 2.0, host.next_snapshot_time + snapshot_interval_);
  const uint32_t sequence = ++host.snapshot_sequence;
  RaceSnapshot snap;
  snap.generation = generation_;
  snap.sequence = sequence;
  // Goes through 64 bits because converting a double too large for 32 bits is undefined; the value
  // wraps after about 49.7 days.
  snap.host_clock_ms = static_cast<uint32_t>(static_cast<uint64_t>(now * 1000.0));
  // The reader refuses a phase above 4, so a number outside the range would cost the whole
  // snapshot.
  snap.phase = static_cast<uint8_t>(std::clamp(RacePhaseNumber(captured.race_phase), 0, 4));
  snap.begun = race_begun_;
  for (int seat = 0; seat < 4; ++seat) {
    const InputRecord& in = host.inputs[seat];
    snap.acked_input[seat] = in.sequence;
    // A seat never heard reports 255, the same as one silent for 255 ms or longer.
    double age = in.receive_time > 0.0 ? (now - in.receive_time) * 1000.0 : 255.0;
    snap.input_age_ms[seat] = static_cast<uint8_t>(std::clamp(age, 0.0, 255.0));
  }
  std::string human_seats;
  for (int32_t i = 0; i < kart_sync::kMaxKarts; ++i) {
    // Karts that were not captured this tick are left out, so a snapshot may hold fewer than the
    // race has, or none.
    if (!captured.captured[i]) continue;
    snap.karts.push_back(captured.karts[i]);
    if (i < seat_count_) human_seats += (human_seats.empty() ? "" : ",") + std::to_string(seats_[i]);
  }
  const std::vector<uint8_t> bytes = WriteRaceSyncMessage(snap);
  for (int32_t i = 0; i < seat_count_ && i < 4; ++i) {
    const int32_t seat = seats_[i];
    if (seat == own_seat_ || seat < 0 || seat > 3) continue;
    // Every guest gets the same bytes, but the send time is noted per seat because each one
    // acknowledges on its own.
    link_.Send(seat, bytes);
    timing_[seat].NoteSent(sequence, now);
    CountSent(bytes.size());
  }
  // Said with the first snapshot that carried a kart.
  if (!snap.karts.empty()) events_.Once(OnceEvent::SnapshotSent, "gameplay snapshot_tx seats=" + human_seats);
}

RaceSyncLinkState RaceSyncState::LinkState(bool waiting, double now) const {
  RaceSyncLinkState link;
  link.waiting = waiting ? 1 : 0;
  for (int seat = 0; seat < 4; ++seat) link.round_trip_ms[seat] = timing_[seat].RoundTripMs(now);
  // The host hears nobody it waits for: its field stays 0.
  if (const GuestSide* guest = std::get_if<GuestSide>(&side_)) {
    // Before the first snapshot the time runs from creation, so a host that never answers still
    // shows a growing silence.
    link.seconds_since_host = now - (guest->last_snapshot != 0 ? guest->last_heard : created_time_);
  }
  link.running = own_seat_ > 0 ? 1 : 0;
  return link;
}

void RaceSyncState::LogEvents() {
  // Lines wait in the queue until this call, which writes them in order and empties it.
  for (const std::string& event : events_.pending()) Log("[ONLINE-RACE] " + event);
  events_.Clear();
}

void RaceSyncState::Summary(const RacePlan& plan, RacePhase local_phase, double now) {
  // At most one summary a second, however often this is called.
  if (now < next_summary_time_) return;
  next_summary_time_ = now + 1.0;
  const RaceSyncCounters& c = counters_;
  Log("[ONLINE-NET] gameplay tx_packets=" + std::to_string(c.packets_sent) +
      " rx_packets=" + std::to_string(c.packets_received) + " tx_bytes=" + std::to_string(c.bytes_sent) +
      " rx_bytes=" + std::to_string(c.bytes_received) + " dropped_old=" + std::to_string(c.dropped_old) +
      " rejected=" + std::to_string(c.rejected) + " own_snaps=" + std::to_string(c.own_snaps) +
      " race_state=" + std::to_string(RacePhaseNumber(local_phase)) + " begun=" + (race_begun_ ? "yes" : "no"));
  const HostSide* host = std::get_if<HostSide>(&side_);
  const GuestSide* guest = std::get_if<GuestSide>(&side_);
  for (const RacePeer& peer : plan.peers) {
    if (peer.seat < 0) continue;
    const int32_t seat = std::min(peer.seat, 3);
    const uint32_t last_input = host != nullptr ? host->inputs[seat].sequence : 0;
    const uint32_t last_snapshot = guest != nullptr ? guest->last_snapshot : 0;
    const double heard = host != nullptr ? host->inputs[seat].receive_time : guest->last_heard;
    // -1000 marks a peer never heard, as -1 does for a missing round trip. On a guest each peer's
    // line shows the time since the last snapshot.
    const int64_t age_ms = heard > 0.0 ? static_cast<int64_t>((now - heard) * 1000.0) : -1000;
    const auto rtt = timing_[seat].RoundTripMs(now);
    Log("[ONLINE-NET] peer seat=" + std::to_string(peer.seat) + " transport=" + RelayOrDirect(peer) +
        " last_input_seq=" + std::to_string(last_input) + " last_snapshot_seq=" + std::to_string(last_snapshot) +
        " age_ms=" + std::to_string(age_ms) + " rtt_ms=" + (rtt ? std::to_string(*rtt) : std::string("-1")));
  }
}

}  // namespace tbx

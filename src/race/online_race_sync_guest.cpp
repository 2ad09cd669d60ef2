#include "race/online_race_sync_guest.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <variant>

#include "online/game_socket.h"
#include "online/runtime/online_runtime.h"
#include "platform/core_log.h"
#include "race/race_sync_messages.h"
#include "rex/logging.h"

namespace tbx {
namespace race_sync {

void SocketLink::SetPeers(const std::array<RacePeer, 4>& peers) {
  for (size_t i = 0; i < peers.size(); ++i)
    peers_[i] = PeerEntry{peers[i].seat, online::Endpoint{peers[i].address, peers[i].port}};
}

void SocketLink::Send(int32_t seat, const std::vector<uint8_t>& bytes) {
  if (transport_ == nullptr) return;
  for (const PeerEntry& peer : peers_)
    if (peer.seat == seat) transport_->Send(peer.endpoint, bytes.data(), bytes.size());
}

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

namespace {

constexpr uint16_t kStart = 0x0010;
constexpr uint16_t kBack = 0x0020;
constexpr uint16_t kA = 0x1000;
constexpr uint16_t kB = 0x2000;
// The guide and its neighbour: input frames carrying them are refused.
constexpr uint16_t kReservedButtons = 0x0C00;
constexpr double kRoundTripWindow = 2.0;
constexpr double kStartHoldSeconds = 20.0;
constexpr double kInputFreshSeconds = 0.25;
constexpr uint32_t kInputAhead = 3000;
constexpr uint32_t kSnapshotAhead = 6000;

void Log(const std::string& line) { REX_LOG(CoreLogCategory(), info, "{}", line); }

int32_t KartOfSeat(const RaceSyncState& s, int32_t seat) {
  for (int32_t i = 0; i < s.seat_count && i < 4; ++i)
    if (s.seats[i] == seat) return i;
  return -1;
}

void AddSample(PeerTiming& timing, uint32_t sequence, double now) {
  if (sequence == 0 || sequence == timing.last_acked) return;
  timing.last_acked = sequence;
  const PeerTiming::Sent& sent = timing.sent[sequence & 127];
  if (sent.sequence != sequence || now < sent.time) return;
  timing.samples[timing.sample_counter & 63] = PeerTiming::Sample{now, now - sent.time};
  ++timing.sample_counter;
}

std::optional<double> SmallestRoundTrip(const PeerTiming& timing, double now) {
  std::optional<double> best;
  for (const PeerTiming::Sample& s : timing.samples)
    if (s.time > 0.0 && s.time >= now - kRoundTripWindow && s.time <= now)
      if (!best || s.round_trip < *best) best = s.round_trip;
  return best;
}

// A relayed seat's virtual address: 127.0.0.16 + seat, port 1.
std::string RelayOrDirect(const RacePeer& peer) {
  constexpr uint32_t kRelayFirst = 0x7F000010;
  return peer.port == 1 && peer.address >= kRelayFirst && peer.address <= kRelayFirst + 3 ? "relay" : "direct";
}

}  // namespace

std::array<int32_t, 4> PadsOfSeats(const std::array<int32_t, 4>& seats, int32_t seat_count, int32_t own_seat,
                                   int32_t own_pad) {
  std::array<int32_t, 4> pads{-1, -1, -1, -1};
  if (own_seat >= 0 && own_seat < 4) pads[own_seat] = own_pad;
  int32_t next = 0;
  for (int32_t seat = 0; seat < 4; ++seat) {
    if (seat == own_seat) continue;
    bool listed = false;
    for (int32_t i = 0; i < seat_count && i < 4; ++i) listed = listed || seats[i] == seat;
    if (!listed) continue;
    if (next == own_pad) ++next;
    pads[seat] = next++;
  }
  return pads;
}

PadDecisions GuestPadDecisions(RaceSyncState& s, int32_t local_phase, double now) {
  PadDecisions d;
  if (std::max(local_phase, s.host_phase) >= 3) {
    if (!s.post_race_seen) {
      s.post_race_seen = true;
      s.events.push_back("post_race guest");
    }
    d.post_race = true;
    d.suppress = kA | kB | kStart | kBack;
    d.waiting = true;
  } else if (local_phase >= 1) {
    d.suppress = kStart | kBack;
    d.waiting = !s.race_begun;
  } else if (local_phase == 0 && s.race_begun) {
    d.suppress = kA | kStart | kBack;
    const int64_t tenths = static_cast<int64_t>(now / 0.1);
    if (tenths % 2 == 0) d.press = kA | kStart;
  } else {
    d.suppress = kA | kStart | kBack;
    d.waiting = !s.race_begun && local_phase >= 0;
  }
  for (int32_t i = 0; i < s.seat_count && i < 4; ++i) {
    const int32_t seat = s.seats[i];
    if (seat == s.own_seat || seat < 0 || seat > 3) continue;
    const int32_t pad = s.pad_of_seat[seat];
    if (pad >= 0 && pad <= 3) {
      d.virtual_set[pad] = true;
      d.virtual_pads[pad] = PadState{};
    }
  }
  return d;
}

PadDecisions HostPadDecisions(RaceSyncState& s, int32_t local_phase, double now) {
  PadDecisions d;
  d.post_race = local_phase >= 3;
  if (d.post_race && !s.post_race_seen) {
    s.post_race_seen = true;
    s.events.push_back("post_race host");
  }
  if (local_phase >= 1 && !s.race_begun) {
    s.race_begun = true;
    s.events.push_back("race_begin host_confirmed");
    s.events.push_back("race_begin broadcast");
  }
  bool all_active = true;
  for (int32_t i = 0; i < s.seat_count && i < 4; ++i) {
    const int32_t seat = s.seats[i];
    if (seat == s.own_seat || seat < 0 || seat > 3) continue;
    all_active = all_active && s.inputs[seat].active;
    const int32_t pad = s.pad_of_seat[seat];
    if (pad < 0 || pad > 3) continue;
    d.virtual_set[pad] = true;
    const InputRecord& in = s.inputs[seat];
    const bool fresh = in.receive_time > 0.0 && now - in.receive_time <= kInputFreshSeconds;
    if (fresh && s.race_begun && !d.post_race) {
      d.virtual_pads[pad] = PadState{static_cast<uint16_t>(in.buttons & ~(kStart | kBack)),
                                     in.left_trigger, in.right_trigger, in.left_x, in.left_y, in.right_x,
                                     in.right_y};
    }
  }
  if (now - s.start_time < kStartHoldSeconds && !all_active && !s.race_begun) d.suppress = kA | kStart;
  return d;
}

std::array<PadOverride, 4> PadOverridesFor(const PadDecisions& d, int32_t own_pad, bool guest, bool results_seen) {
  std::array<PadOverride, 4> pads{};
  for (int32_t k = 0; k < 4; ++k) {
    PadOverride p{};
    p.user_redirect = -1;
    p.b_edge = 0;
    p.and_mask = 0;
    if (k == own_pad) {
      p.capture = 1;
      p.or_buttons = d.press;
      if (guest) {
        p.edge_mask = kStart;
        p.and_mask = static_cast<uint16_t>(0xFFFF & ~(d.suppress | kStart));
      } else if (d.post_race) {
        p.edge_mask = kStart | kBack;
        p.and_mask = static_cast<uint16_t>(0xFFFF & ~(d.suppress | kStart | kBack));
      } else {
        p.edge_mask = kBack;
        p.and_mask = static_cast<uint16_t>(0xFFFF & ~(d.suppress | kBack));
      }
    } else if (d.virtual_set[k]) {
      p.is_virtual = 1;
      p.buttons = d.virtual_pads[k].buttons;
      p.pad = d.virtual_pads[k];
      p.and_mask = 0xFFFF;
      p.merge_mask = (!guest && d.post_race && !results_seen) ? static_cast<uint16_t>(kA | kB) : 0;
    }
    pads[k] = p;
  }
  return pads;
}

RaceSync::RaceSync(std::function<double()> clock, online::Transport* transport)
    : clock_(std::move(clock)), transport_(transport) {}

void RaceSync::Create(const RacePlan& plan, int32_t own_pad, double now) {
  auto s = std::make_unique<RaceSyncState>();
  s->generation = plan.race.race;
  s->own_seat = plan.own_seat;
  s->seat_count = static_cast<int32_t>(std::min<uint32_t>(plan.race.humans, 4));
  s->kart_count = static_cast<int32_t>(std::min<uint32_t>(plan.race.karts, kart_sync::kMaxKarts));
  for (int32_t i = 0; i < s->seat_count; ++i) s->seats[i] = static_cast<int32_t>(plan.race.seats[i]);
  s->own_pad = own_pad;
  s->pad_of_seat = PadsOfSeats(s->seats, s->seat_count, s->own_seat, own_pad);
  s->is_host = plan.own_seat == 0;
  s->link = race_sync::SocketLink(transport_);
  s->created_time = now;
  state_ = std::move(s);
  Log("[ONLINE-RACE] gameplay started generation=" + std::to_string(plan.race.race) +
      " seat=" + std::to_string(plan.own_seat) + " own_pad=" + std::to_string(own_pad));
}

void RaceSync::HandleInput(const RaceInputFrame& f, int32_t sender, double now) {
  RaceSyncState& s = *state_;
  bool listed = false;
  for (int32_t i = 1; i < s.seat_count && i < 4; ++i) listed = listed || s.seats[i] == sender;
  if (sender < 1 || sender > 3 || s.seat_count < 2 || !listed || f.generation != s.generation || f.seat != sender) {
    ++s.rejected;
    return;
  }
  InputRecord& in = s.inputs[sender];
  if (f.sequence <= in.sequence) {
    ++s.dropped_old;
    return;
  }
  if (f.sequence - in.sequence > kInputAhead) {
    ++s.rejected;
    return;
  }
  in.sequence = f.sequence;
  in.buttons = f.buttons;
  in.left_trigger = f.left_trigger;
  in.right_trigger = f.right_trigger;
  in.left_x = f.left_x;
  in.left_y = f.left_y;
  in.right_x = f.right_x;
  in.right_y = f.right_y;
  in.receive_time = now;
  in.active = in.active || f.active;
  AddSample(s.timing[sender], f.acked_snapshot, now);
  if (!s.input_received[sender]) {
    s.input_received[sender] = true;
    s.events.push_back("gameplay input_rx seat=" + std::to_string(sender));
  }
}

void RaceSync::HandleSnapshot(const RaceSnapshot& snap, int32_t sender, double now) {
  RaceSyncState& s = *state_;
  if (sender != 0 || snap.generation != s.generation) {
    ++s.rejected;
    return;
  }
  if (snap.sequence <= s.last_snapshot) {
    ++s.dropped_old;
    return;
  }
  if (snap.sequence - s.last_snapshot > kSnapshotAhead) {
    ++s.rejected;
    return;
  }
  for (const SnapshotKart& kart : snap.karts)
    if (static_cast<int32_t>(kart.index) >= s.kart_count) {
      ++s.rejected;
      return;
    }
  s.last_snapshot = snap.sequence;
  s.last_heard = now;
  if (!s.snapshot_received) {
    s.snapshot_received = true;
    s.events.push_back("gameplay snapshot_rx");
  }
  if (snap.begun && !s.race_begun) {
    s.race_begun = true;
    s.events.push_back("race_begin received");
  }
  s.host_phase = snap.phase;
  if (s.own_seat >= 0 && s.own_seat < 4) AddSample(s.timing[0], snap.acked_input[s.own_seat], now);
  kart_sync::NoteSnapshot(s.karts, snap, now, KartOfSeat(s, s.own_seat), s.own_seat);
}

void RaceSync::SendInput(const kart_sync::CapturedKarts& captured, const CapturedPad& pad, int32_t local_phase,
                         double now) {
  RaceSyncState& s = *state_;
  if (now < s.next_input_time) return;
  s.next_input_time = std::max(now + s.input_interval / 2.0, s.next_input_time + s.input_interval);
  const uint32_t sequence = ++s.input_sequence;
  RaceInputFrame f;
  f.generation = s.generation;
  f.seat = static_cast<uint8_t>(s.own_seat);
  f.sequence = sequence;
  f.acked_snapshot = s.last_snapshot;
  f.active = local_phase >= 0;
  // START and BACK stay with the online menus; the guide bits would make the
  // host refuse the whole frame.
  f.buttons = static_cast<uint16_t>(s.accumulated_buttons & ~(kStart | kBack | kReservedButtons));
  s.accumulated_buttons = 0;
  f.left_trigger = pad.left_trigger;
  f.right_trigger = pad.right_trigger;
  f.left_x = pad.left_x;
  f.left_y = pad.left_y;
  f.right_x = pad.right_x;
  f.right_y = pad.right_y;
  const std::vector<uint8_t> bytes = WriteRaceSyncMessage(f);
  s.link.Send(0, bytes);
  s.timing[0].sent[sequence & 127] = PeerTiming::Sent{sequence, now};
  ++s.packets_sent;
  s.bytes_sent += bytes.size();
  kart_sync::StorePrediction(s.karts, sequence, captured, KartOfSeat(s, s.own_seat));
  if (!s.input_sent) {
    s.input_sent = true;
    s.events.push_back("gameplay input_tx seat=" + std::to_string(s.own_seat));
  }
}

void RaceSync::SendSnapshot(const kart_sync::CapturedKarts& captured, int32_t local_phase, double now) {
  RaceSyncState& s = *state_;
  if (now < s.next_snapshot_time) return;
  s.next_snapshot_time = std::max(now + s.snapshot_interval / 2.0, s.next_snapshot_time + s.snapshot_interval);
  const uint32_t sequence = ++s.snapshot_sequence;
  RaceSnapshot snap;
  snap.generation = s.generation;
  snap.sequence = sequence;
  snap.host_clock_ms = static_cast<uint32_t>(static_cast<uint64_t>(now * 1000.0));
  snap.phase = static_cast<uint8_t>(std::clamp(local_phase, 0, 4));
  snap.begun = s.race_begun;
  for (int seat = 0; seat < 4; ++seat) {
    const InputRecord& in = s.inputs[seat];
    snap.acked_input[seat] = in.sequence;
    double age = in.receive_time > 0.0 ? (now - in.receive_time) * 1000.0 : 255.0;
    snap.input_age_ms[seat] = static_cast<uint8_t>(std::clamp(age, 0.0, 255.0));
  }
  std::string human_seats;
  for (int32_t i = 0; i < kart_sync::kMaxKarts; ++i) {
    if (!captured.captured[i]) continue;
    snap.karts.push_back(captured.karts[i]);
    if (i < s.seat_count) human_seats += (human_seats.empty() ? "" : ",") + std::to_string(s.seats[i]);
  }
  const std::vector<uint8_t> bytes = WriteRaceSyncMessage(snap);
  for (int32_t i = 0; i < s.seat_count && i < 4; ++i) {
    const int32_t seat = s.seats[i];
    if (seat == s.own_seat || seat < 0 || seat > 3) continue;
    s.link.Send(seat, bytes);
    s.timing[seat].sent[sequence & 127] = PeerTiming::Sent{sequence, now};
    ++s.packets_sent;
    s.bytes_sent += bytes.size();
  }
  if (!s.snapshot_sent && !snap.karts.empty()) {
    s.snapshot_sent = true;
    s.events.push_back("gameplay snapshot_tx seats=" + human_seats);
  }
}

std::optional<uint32_t> RaceSync::RoundTripMs(int32_t seat, double now) const {
  const auto rt = SmallestRoundTrip(state_->timing[seat], now);
  if (!rt) return std::nullopt;
  return static_cast<uint32_t>(std::llround(*rt * 1000.0));
}

void RaceSync::Summary(const RacePlan& plan, int32_t local_phase, double now) {
  RaceSyncState& s = *state_;
  if (now < s.next_summary_time) return;
  s.next_summary_time = now + 1.0;
  Log("[ONLINE-NET] gameplay tx_packets=" + std::to_string(s.packets_sent) +
      " rx_packets=" + std::to_string(s.packets_received) + " tx_bytes=" + std::to_string(s.bytes_sent) +
      " rx_bytes=" + std::to_string(s.bytes_received) + " dropped_old=" + std::to_string(s.dropped_old) +
      " rejected=" + std::to_string(s.rejected) + " own_snaps=" + std::to_string(s.own_snaps) +
      " race_state=" + std::to_string(local_phase) + " begun=" + (s.race_begun ? "yes" : "no"));
  for (const RacePeer& peer : plan.peers) {
    if (peer.seat < 0) continue;
    const int32_t seat = std::min(peer.seat, 3);
    const uint32_t last_input = s.is_host ? s.inputs[seat].sequence : 0;
    const uint32_t last_snapshot = s.is_host ? 0 : s.last_snapshot;
    const double heard = s.is_host ? s.inputs[seat].receive_time : s.last_heard;
    const int64_t age_ms = heard > 0.0 ? static_cast<int64_t>((now - heard) * 1000.0) : -1000;
    const auto rtt = RoundTripMs(seat, now);
    Log("[ONLINE-NET] peer seat=" + std::to_string(peer.seat) + " transport=" + RelayOrDirect(peer) +
        " last_input_seq=" + std::to_string(last_input) + " last_snapshot_seq=" + std::to_string(last_snapshot) +
        " age_ms=" + std::to_string(age_ms) + " rtt_ms=" + (rtt ? std::to_string(*rtt) : std::string("-1")));
  }
}

bool RaceSync::Tick(rex::PPCContext& ctx, uint8_t* base, const RacePlan& plan, std::optional<uint32_t> own_pad,
                    OnlineGuestState& guest) {
  if (plan.racing == 0 || plan.race_ready == 0 || plan.own_seat < 0) {
    if (!state_) return false;
    state_.reset();
    {
      std::lock_guard lock(guest.lock);
      guest.race_sync.waiting = 0;
      guest.race_sync.round_trip_ms = {};
      guest.race_sync.running = 0;
    }
    Log("[ONLINE-RACE] gameplay stopped");
    return false;
  }
  if (!state_ || state_->generation != plan.race.race) {
    const double created = clock_();
    if (state_) {
      // A rebuild without a known pad keeps the one the race had.
      Create(plan, own_pad ? static_cast<int32_t>(*own_pad) : state_->own_pad, created);
    } else if (own_pad) {
      Create(plan, static_cast<int32_t>(*own_pad), created);
    } else {
      return false;
    }
  }
  RaceSyncState& s = *state_;
  s.link.SetPeers(plan.peers);
  const double now = clock_();
  const double dt = s.last_tick_time > 0.0 ? now - s.last_tick_time : 0.0;
  s.last_tick_time = now;
  CapturedPad pad;
  {
    std::lock_guard lock(guest.lock);
    pad = guest.captured_pad;
  }
  const kart_sync::CapturedKarts captured = kart_sync::CaptureKarts(s.kart_count);
  const int32_t local_phase = captured.race_phase;
  if (s.start_time == 0.0) s.start_time = now;

  uint8_t buffer[kRaceSyncReceiveBuffer];
  for (int reads = 0; reads < kRaceSyncReadsPerTick; ++reads) {
    int32_t sender = -1;
    const int size = s.link.Receive(sender, buffer, sizeof(buffer));
    if (size <= 0) break;
    const auto message = ParseRaceSyncMessage(buffer, static_cast<size_t>(size));
    if (!message) {
      ++s.rejected;
      continue;
    }
    ++s.packets_received;
    s.bytes_received += static_cast<uint64_t>(size);
    if (const auto* frame = std::get_if<RaceInputFrame>(&*message)) {
      if (s.is_host) HandleInput(*frame, sender, now);
    } else if (const auto* snap = std::get_if<RaceSnapshot>(&*message)) {
      if (!s.is_host) HandleSnapshot(*snap, sender, now);
    }
  }

  PadDecisions decisions;
  kart_sync::ApplyList apply;
  if (!s.is_host) {
    if (!s.waiting_seen) {
      s.waiting_seen = true;
      s.events.push_back("waiting_for_host");
    }
    s.accumulated_buttons |= pad.buttons;
    decisions = GuestPadDecisions(s, local_phase, now);
    SendInput(captured, pad, local_phase, now);
    const int32_t own_kart = KartOfSeat(s, s.own_seat);
    const uint32_t applied = kart_sync::PlanRemoteKarts(s.karts, captured, now, s.kart_count, own_kart, apply);
    for (int32_t i = 0; i < s.seat_count && i < 4; ++i) {
      if ((applied & (1u << i)) == 0 || s.state_applied[i]) continue;
      s.state_applied[i] = true;
      s.events.push_back("remote seat=" + std::to_string(s.seats[i]) + " state_applied");
    }
    const auto rt = SmallestRoundTrip(s.timing[0], now);
    const double round_trip = rt ? std::llround(*rt * 1000.0) / 1000.0 : 0.0;
    if (kart_sync::PlanOwnKart(s.karts, captured, own_kart, local_phase, s.host_phase, dt, round_trip, apply))
      ++s.own_snaps;
  } else {
    decisions = HostPadDecisions(s, local_phase, now);
    SendSnapshot(captured, local_phase, now);
  }
  kart_sync::ApplyKarts(ctx, base, apply, captured);

  const bool guest_role = plan.own_seat > 0;
  const std::array<PadOverride, 4> pads = PadOverridesFor(decisions, s.own_pad, guest_role, plan.results_seen != 0);
  RaceSyncLinkState link;
  link.waiting = decisions.waiting ? 1 : 0;
  for (int seat = 0; seat < 4; ++seat) link.round_trip_ms[seat] = RoundTripMs(seat, now);
  // The host hears nobody it waits for: its field stays 0.
  link.seconds_since_host = s.is_host ? 0.0 : now - (s.snapshot_received ? s.last_heard : s.created_time);
  link.running = s.own_seat > 0 ? 1 : 0;
  {
    std::lock_guard lock(guest.lock);
    guest.pads = pads;
    guest.race_sync = link;
  }
  for (const std::string& event : s.events) Log("[ONLINE-RACE] " + event);
  s.events.clear();
  Summary(plan, local_phase, now);
  return true;
}

namespace {

std::unique_ptr<RaceSync>& ProcessSlot() {
  static std::unique_ptr<RaceSync> slot;
  return slot;
}

std::unique_ptr<RaceSync> DefaultRaceSync() {
  return std::make_unique<RaceSync>([] { return online::OnlineClockSeconds(); }, &online::RuntimeGameSocket());
}

}  // namespace

RaceSync& ProcessRaceSync() {
  std::unique_ptr<RaceSync>& slot = ProcessSlot();
  if (!slot) slot = DefaultRaceSync();
  return *slot;
}

void SetProcessRaceSync(std::unique_ptr<RaceSync> sync) { ProcessSlot() = std::move(sync); }

bool TickRaceSync(rex::PPCContext& ctx, uint8_t* base, const RacePlan& plan, std::optional<uint32_t> own_pad,
                  OnlineGuestState& state) {
  return ProcessRaceSync().Tick(ctx, base, plan, own_pad, state);
}

}  // namespace tbx

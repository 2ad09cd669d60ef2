// The race-start barrier and the pad decisions of each role, and the four pad
// records they become: the host's title waits until every guest has loaded
// (or 20 s pass), each guest presses through its pre-race screens once the
// host has begun, and the online menus keep START and BACK.
#include <algorithm>

#include "race/race_sync_state.h"

namespace tbx {
namespace {

using namespace race_sync::buttons;
// Counted from start_time_, which StartClock sets once; after this long the host's title is let go
// even if a guest never reported active.
constexpr double kStartHoldSeconds = 20.0;
constexpr double kInputFreshSeconds = 0.25;

// Both tests compare the numeric order of the phases, so reordering RacePhase would change what
// they mean.
bool Begun(RacePhase phase) { return phase >= RacePhase::Countdown; }
bool PostRace(RacePhase phase) { return phase >= RacePhase::Menu; }

}  // namespace

PadDecisions RaceSyncState::GuestPadDecisions(RacePhase local_phase, double now) {
  PadDecisions d;
  // Taking the later of the two phases means that either title leaving the race ends it for this
  // guest.
  if (PostRace(std::max(local_phase, host_phase()))) {
    events_.Once(OnceEvent::PostRace, "post_race guest");
    d.post_race = true;
    d.suppress = kA | kB | kStart | kBack;
    d.waiting = true;
  } else if (Begun(local_phase)) {
    d.suppress = kStart | kBack;
    d.waiting = !race_begun_;
  } else if (local_phase == RacePhase::Cinematic && race_begun_) {
    d.suppress = kA | kStart | kBack;
    // Presses on even tenths of a second and releases on odd ones, so the title sees repeated
    // presses: at 12.45 s tenths is 124 and the buttons are down, at 12.55 s it is 125 and they
    // are up.
    const int64_t tenths = static_cast<int64_t>(now / 0.1);
    if (tenths % 2 == 0) d.press = kA | kStart;
  } else {
    d.suppress = kA | kStart | kBack;
    d.waiting = !race_begun_ && local_phase != RacePhase::Unknown;
  }
  for (int32_t i = 0; i < seat_count_ && i < 4; ++i) {
    const int32_t seat = seats_[i];
    if (seat == own_seat_ || seat < 0 || seat > 3) continue;
    const int32_t pad = pad_of_seat_[seat];
    // Another seat's pad gets an empty state here, because snapshots bring a guest the karts but
    // not the other players' input.
    if (pad >= 0 && pad <= 3) {
      d.virtual_set[pad] = true;
      d.virtual_pads[pad] = PadState{};
    }
  }
  return d;
}

PadDecisions RaceSyncState::HostPadDecisions(RacePhase local_phase, double now) {
  static const InputRecord kNeverHeard{};
  const race_sync::HostSide* host = std::get_if<race_sync::HostSide>(&side_);
  PadDecisions d;
  d.post_race = PostRace(local_phase);
  if (d.post_race) events_.Once(OnceEvent::PostRace, "post_race host");
  // HostStep calls this before SendSnapshot, so a snapshot sent in the same tick already carries
  // the begun flag.
  if (Begun(local_phase) && !race_begun_) {
    race_begun_ = true;
    events_.Add("race_begin host_confirmed");
    events_.Add("race_begin broadcast");
  }
  bool all_active = true;
  for (int32_t i = 0; i < seat_count_ && i < 4; ++i) {
    const int32_t seat = seats_[i];
    if (seat == own_seat_ || seat < 0 || seat > 3) continue;
    const InputRecord& in = host != nullptr ? host->inputs[seat] : kNeverHeard;
    all_active = all_active && in.active;
    const int32_t pad = pad_of_seat_[seat];
    if (pad < 0 || pad > 3) continue;
    d.virtual_set[pad] = true;
    // A receive time of 0 means never heard. A frame received at 10.0 s drives its pad until 10.25
    // s, so a lost connection does not leave a button held.
    const bool fresh = in.receive_time > 0.0 && now - in.receive_time <= kInputFreshSeconds;
    if (fresh && race_begun_ && !d.post_race) {
      d.virtual_pads[pad] = in.pad;
      d.virtual_pads[pad].buttons = static_cast<uint16_t>(in.pad.buttons & ~(kStart | kBack));
    }
  }
  // The hold ends at whichever comes first: every remote seat active, the race begun, or the time
  // run out. With no remote seat, all_active stays true and nothing is held.
  if (now - start_time_ < kStartHoldSeconds && !all_active && !race_begun_) d.suppress = kA | kStart;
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
        // A guest's START is masked in every phase, even where the decisions do not suppress it.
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
      // Local A and B are merged into the virtual pads on the host alone, after the race and until
      // the results have been seen.
      p.merge_mask = (!guest && d.post_race && !results_seen) ? static_cast<uint16_t>(kA | kB) : 0;
    }
    pads[k] = p;
  }
  return pads;
}

}  // namespace tbx

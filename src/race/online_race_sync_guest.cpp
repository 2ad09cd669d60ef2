/*
 * Runs one race's sync state from the engine tick. Tick drops the state when the plan stops racing
 * and rebuilds it when the race number changes; otherwise it captures the karts, receives, takes
 * the host or guest step, applies the result and publishes pads and link state. OnlineGuestState
 * is the meeting point with other code and is touched under its lock. The process-wide instance is
 * built on first use.
 */
#include "race/online_race_sync_guest.h"

#include <mutex>
#include <string>

#include "online/game_socket.h"
#include "online/runtime/online_runtime.h"
#include "platform/core_log.h"
#include "rex/logging.h"

namespace tbx {
namespace {

void Log(const std::string& line) { REX_LOG(CoreLogCategory(), info, "{}", line); }

}  // namespace

// The transport is borrowed, not owned, and must outlive this object.
RaceSync::RaceSync(std::function<double()> clock, online::Transport* transport)
    : clock_(std::move(clock)), transport_(transport) {}

void RaceSync::Create(const RacePlan& plan, int32_t own_pad, double now) {
  state_ = std::make_unique<RaceSyncState>(plan, own_pad, transport_, now);
  Log("[ONLINE-RACE] gameplay started generation=" + std::to_string(plan.race.race) +
      " seat=" + std::to_string(plan.own_seat) + " own_pad=" + std::to_string(own_pad));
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
  // A new race number replaces the state within the same tick. A first state waits for a known
  // pad, and Tick returns false until then.
  if (!state_ || state_->generation() != plan.race.race) {
    const double created = clock_();
    if (state_) {
      // A rebuild without a known pad keeps the one the race had.
      Create(plan, own_pad ? static_cast<int32_t>(*own_pad) : state_->own_pad(), created);
    } else if (own_pad) {
      Create(plan, static_cast<int32_t>(*own_pad), created);
    } else {
      return false;
    }
  }
  RaceSyncState& s = *state_;
  s.SetPeers(plan.peers);
  const double now = clock_();
  const double dt = s.BeginTick(now);
  CapturedPad pad;
  {
    // Held only for the copy, so the sync step below runs without the lock.
    std::lock_guard lock(guest.lock);
    pad = guest.captured_pad;
  }
  const kart_sync::CapturedKarts captured = kart_sync::CaptureKarts(s.kart_count());
  s.StartClock(now);
  s.Receive(now);

  kart_sync::ApplyList apply;
  // HostStep is not given the apply list, so on the host it reaches ApplyKarts as constructed.
  const PadDecisions decisions = s.is_host() ? s.HostStep(captured, now) : s.GuestStep(captured, pad, now, dt, apply);
  kart_sync::ApplyKarts(ctx, base, apply, captured);

  const bool guest_role = plan.own_seat > 0;
  const std::array<PadOverride, 4> pads = PadOverridesFor(decisions, s.own_pad(), guest_role, plan.results_seen != 0);
  const RaceSyncLinkState link = s.LinkState(decisions.waiting, now);
  {
    std::lock_guard lock(guest.lock);
    // Both fields change under one lock, so a reader that takes it sees pads and link state of the
    // same tick.
    guest.pads = pads;
    guest.race_sync = link;
  }
  s.LogEvents();
  s.Summary(plan, captured.race_phase, now);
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

// Destroys the former object, so a reference taken from ProcessRaceSync before this call dangles.
void SetProcessRaceSync(std::unique_ptr<RaceSync> sync) { ProcessSlot() = std::move(sync); }

bool TickRaceSync(rex::PPCContext& ctx, uint8_t* base, const RacePlan& plan, std::optional<uint32_t> own_pad,
                  OnlineGuestState& state) {
  return ProcessRaceSync().Tick(ctx, base, plan, own_pad, state);
}

}  // namespace tbx

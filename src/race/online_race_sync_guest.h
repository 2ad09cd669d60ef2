// Race sync between the seats of an online room, run by the online engine
// tick: the host takes the guests' pad input and sends every kart's state
// back; each guest sends its input and follows the host's karts. It also holds
// the host's start until the guests have loaded and drives the pad overrides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "online/udp_transport.h"
#include "race/online_guest_state.h"
#include "race/race_sync_state.h"
#include "rex/ppc.h"

namespace tbx {

// The per-race owner with its clock and its transport: a state per race,
// created with the race's first tick and gone when it stops.
class RaceSync {
 public:
  RaceSync(std::function<double()> clock, online::Transport* transport);
  bool Tick(rex::PPCContext& ctx, uint8_t* base, const RacePlan& plan, std::optional<uint32_t> own_pad,
            OnlineGuestState& state);
  // Null while no race sync runs.
  const RaceSyncState* State() const { return state_.get(); }

 private:
  void Create(const RacePlan& plan, int32_t own_pad, double now);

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

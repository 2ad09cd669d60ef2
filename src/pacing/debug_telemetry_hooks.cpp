// The sixteen title-function overrides of frame pacing: the present interval and
// the title's own rate limit, and the counting and timing of the frame loop.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

#include "pacing/debug_telemetry.h"
#include "pacing/debug_telemetry_format.h"
#include "pacing/frame_rate_setting.h"
#include "pacing/online_pacing.h"
#include "rex/kernel.h"
#include "rex/memory.h"
#include "shell/window_host.h"
#include "title/guest_objects.h"

namespace tbx {

namespace {

using rex::PPCContext;
namespace g = pacing_guest;

// Wraps guest functions of the title's frame loop so that one pass through it is counted and timed
// in the shared telemetry state. A typical override reads its arguments from the guest registers,
// runs the replaced body, and updates the current window under the telemetry mutex. The world tick
// drives the mode and the warm-up counter that the other timing hooks consult, so short or
// irregular start-up frames stay out of their numbers. The main-loop override closes the window by
// calling the report once a second has passed. Two overrides change behaviour instead of only
// measuring: the present interval is cleared and the title's rate limit returns zero.
double Ms(int64_t from_ns, int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

// Runs one update with the mutex held. The mutex is not recursive, so an update must not call
// Locked again, run a guest body or log; it copies out what is needed later.
template <typename Update>
void Locked(Update update) {
  TelemetryState& s = Telemetry();
  std::lock_guard lock(s.telemetry_mutex);
  update(s);
}

// Callers keep the mutex released here, because the guest body may itself reach another override
// that takes it.
void CallBody(uint32_t guest, PPCContext& ctx, uint8_t* base) { rex::runtime::CallReplaced(guest, ctx, base); }

// The world's game-time float (guest address), following the world pointer chain;
// none when a link leaves the title's data range or cannot be read.
std::optional<uint32_t> GameTimeAddress() {
  rex::system::KernelState* kernel = rex::system::kernel_state();
  rex::memory::Memory* memory = kernel ? kernel->memory() : nullptr;
  if (!memory) return std::nullopt;
  auto in_range = [](uint32_t p) { return p >= 0x10000u && p < 0xA0000000u; };
  std::optional<uint32_t> p = memory->Read<uint32_t>(guest::kWorldPointer);
  // Each pointer is range-checked before it is followed, so a world that is not set up yet ends in
  // nullopt instead of a read through a null or stray pointer.
  for (uint32_t offset : {guest::kWorldLink, guest::kWorldLinkTable, guest::kWorldTableInfo}) {
    if (!p || !in_range(*p)) return std::nullopt;
    p = memory->Read<uint32_t>(*p + offset);
  }
  // The last link was read inside the loop but not yet checked there, so it gets its own test
  // before the field offset is added.
  if (!p || !in_range(*p)) return std::nullopt;
  return *p + guest::kWorldInfoGameTime;
}

std::optional<float> ReadGameTime(uint32_t address) {
  rex::system::KernelState* kernel = rex::system::kernel_state();
  rex::memory::Memory* memory = kernel ? kernel->memory() : nullptr;
  if (!memory) return std::nullopt;
  return memory->Read<float>(address);
}

}  // namespace

void ForceImmediatePresent(PPCContext& ctx, uint8_t* base) {
  const uint32_t low = ctx.r3.u32;
  // The requested interval sits in bits 8 to 11. For a low word of 0x00000203 it is 2, and the
  // body then receives 0x00000003; the upper half of the register is kept.
  const uint32_t requested = (low >> 8) & 0xF;
  ctx.r3.u64 = (ctx.r3.u64 & 0xFFFFFFFF00000000ull) | (low & 0xFFFFF0FFu);
  LogPresentInterval(requested, 0);
  CallBody(g::kPresentInterval, ctx, base);
}

// The replaced body is not run. The caller finds 0.0 in f1, the PowerPC register for
// floating-point results.
void ZeroTitleRateLimit(PPCContext& ctx, uint8_t*) { ctx.f1.f64 = 0.0; }

void CountEngineLoop(PPCContext& ctx, uint8_t* base) {
  Locked([](TelemetryState& s) { ++s.window.loop; });
  CallBody(g::kMainLoop, ctx, base);
  const int64_t now = SteadyNowNs();
  // The start is copied under the mutex and compared after its release, since EmitTelemetryReport
  // locks the same mutex. The check runs once per loop pass, so a window lasts at least a second
  // and can last longer.
  int64_t window_start = 0;
  Locked([&](TelemetryState& s) { window_start = s.window_start_ns; });
  if (static_cast<double>(now - window_start) / 1e9 >= 1.0) EmitTelemetryReport(now);
}

void RecordFrameDelta(PPCContext& ctx, uint8_t* base) {
  CallBody(g::kFrameDelta, ctx, base);
  // A fixed address of the title's data: read without a region check.
  uint64_t bits = 0;
  std::memcpy(&bits, rex::memory::TranslateGuestAddress(base, g::kFrameDeltaValue), sizeof(bits));
  // Guest memory is big-endian, so the eight bytes are swapped as an integer before they are
  // reinterpreted as a double, in seconds.
  bits = rex::byte_swap(bits);
  double delta = 0.0;
  std::memcpy(&delta, &bits, sizeof(delta));
  Locked([delta](TelemetryState& s) {
    PacingCounters& w = s.window;
    // Added before the warm-up test, so the average and the count include warm-up frames while the
    // threshold counters below do not.
    w.delta.Add(delta * 1000.0);
    if (s.warmup <= 29) return;
    if (delta < 0.0005) ++w.delta_lt_0_5ms;
    if (delta < 0.0025) ++w.delta_lt_2_5ms;
    // The thresholds overlap: a delta of 0.12 s raises all four "greater than" counters. An exact
    // 1/30 s stays below the 33.3 ms limit, which is really 33.38 ms.
    if (delta > 0.02) ++w.delta_gt_20ms;
    if (delta > 0.0333833333) ++w.delta_gt_33_3ms;
    if (delta > 0.05) ++w.delta_gt_50ms;
    if (delta > 0.1) ++w.delta_gt_100ms;
    if (std::abs(delta - 1.0 / 30.0) < 0.0005) ++w.delta_stuck_at_30hz;
  });
}

void EngineTickHook(PPCContext& ctx, uint8_t* base) {
  // Read before the call, because the body is free to overwrite f1.
  const double f1 = ctx.f1.f64;
  const int64_t t0 = SteadyNowNs();
  CallBody(g::kEngineTick, ctx, base);
  const int64_t t1 = SteadyNowNs();
  Locked([&](TelemetryState& s) {
    ++s.window.engine;
    s.window.engine_delta.Add(f1 * 1000.0);
    if (s.warmup > 29) s.window.engine_time.Add(Ms(t0, t1));
  });
  // Runs after the second clock reading and outside the mutex, so this work is not charged to the
  // engine time.
  RunEngineTickWork(ctx, base);
}

// Decides what one world tick means for the statistics: the start of a mode, a stall, a warm-up
// frame, a paused tick or a gameplay frame. Only the last adds to game time, wall time and world
// time.
void RecordWorldTick(const WorldTickTimes& tick, int64_t now) {
  TelemetryLines lines;
  bool stall = false;
  double gap = 0.0;
  int32_t selected_fps = 0;
  {
    TelemetryState& s = Telemetry();
    std::lock_guard lock(s.telemetry_mutex);
    // Must come before the test of mode_started, because a changed rate can end the running mode
    // or start a new one here.
    FollowSelectedFrameRate(lines, now);
    if (!s.mode_started) {
      StartFrameRateMode(lines, now);
      // Without an earlier tick to compare with, the first tick of a mode yields no gap; the idle
      // time before it is not taken for a stall.
      s.world_seen = false;
      s.warmup = 0;
      ++s.window.world;
    } else {
      ++s.window.world;
      if (s.world_seen) {
        gap = static_cast<double>(now - s.last_world_ns) / 1e9;
        // A gap of 0.3 s or more is kept apart from gameplay time and restarts the warm-up, so the
        // frames right after it are not judged either.
        if (gap >= 0.3) {
          ++s.window.loading_stalls;
          s.window.stall_ms += gap * 1000.0;
          s.warmup = 0;
          stall = true;
        } else {
          // The old value is tested, so the 30th gap in a row without a stall is the first that
          // can count. By then the counter is 30, which also passes the "> 29" tests in the other
          // hooks.
          const int32_t w = s.warmup++;
          const bool advanced = tick.readable && tick.after - tick.before > 0;
          // Game time that was read but did not move forward is a pause. Its gap is left out of
          // the wall time too, so pausing does not show up as drift.
          if (tick.readable && !advanced) ++s.window.paused_ticks;
          if (advanced && w >= 29) {
            ++s.window.gameplay_frames;
            s.window.game_time_s += static_cast<double>(tick.after - tick.before);
            s.window.wall_time_s += gap;
            s.window.world_time.Add(Ms(tick.t0, tick.t1));
          }
        }
      }
    }
    s.last_world_ns = now;
    s.world_seen = true;
    selected_fps = s.selected_fps;
  }
  // The GPU figures are read and the text is built after the mutex is released, from the copies of
  // gap and selected_fps.
  if (stall) {
    GpuCommandProcessorStats gpu;
    ReadGpuCommandProcessorStats(gpu, 0);
    std::string line = "[STALL] kind=";
    line += (gpu.valid && gpu.cp_fence_pct >= 25) ? "gpu_fence_wait" : "loading_or_streaming";
    line += " wall_ms=" + telemetry_format::Fixed(gap * 1000.0, 0);
    line += " cp_fence_pct=" + (gpu.valid ? telemetry_format::Fixed(gpu.cp_fence_pct, 1) : std::string("n/a"));
    line += " focus=";
    line += InputFocusActive().load() ? "active" : "inactive";
    line += " excluded_from_gameplay_timing=yes selected_fps=" + telemetry_format::RateText(selected_fps);
    lines.push_back(std::move(line));
  }
  telemetry_format::LogAll(lines);
}

void WorldTickHook(PPCContext& ctx, uint8_t* base) {
  WorldTickTimes tick;
  const std::optional<uint32_t> time_address = GameTimeAddress();
  std::optional<float> before = time_address ? ReadGameTime(*time_address) : std::nullopt;
  tick.t0 = SteadyNowNs();
  CallBody(g::kWorldTick, ctx, base);
  tick.t1 = SteadyNowNs();
  // The second read uses the address found before the body, so both values come from the same
  // place. It is skipped if the first one failed.
  std::optional<float> after = before ? ReadGameTime(*time_address) : std::nullopt;
  tick.readable = before.has_value() && after.has_value();
  if (tick.readable) {
    tick.before = *before;
    tick.after = *after;
  }
  RecordWorldTick(tick, SteadyNowNs());
}

void TimeRenderSync(PPCContext& ctx, uint8_t* base) {
  const int64_t t0 = SteadyNowNs();
  CallBody(g::kRenderSync, ctx, base);
  const int64_t t1 = SteadyNowNs();
  Locked([&](TelemetryState& s) {
    if (s.warmup > 29) s.window.render_sync_time.Add(Ms(t0, t1));
  });
}

void RecordEngineDelta(PPCContext& ctx, uint8_t* base) {
  const double x = ctx.f1.f64 * 1000.0;
  Locked([x](TelemetryState& s) {
    // Kept beyond the window for RecordPhysicsStep, which divides it by the step length.
    s.last_physics_dt_ms = x;
    ++s.window.physics_calls;
    s.window.physics_dt.Add(x);
  });
  CallBody(g::kPhysicsDelta, ctx, base);
}

void RecordPhysicsStep(PPCContext& ctx, uint8_t* base) {
  const double dt = ctx.f1.f64 * 1000.0;
  const uint32_t r5 = ctx.r5.u32;
  Locked([dt, r5](TelemetryState& s) {
    PacingCounters& w = s.window;
    ++w.step_calls;
    w.step_dt.Add(dt);
    w.max_substeps = std::max(w.max_substeps, r5);
    if (dt > 0) {
      const double n = r5 == 0 ? 1.0 : static_cast<double>(r5);
      // Estimates the substeps needed to cover the last physics delta, limited by r5. With a delta
      // of 20 ms, a step of 8 ms and r5 = 4, ceil(2.5) gives 3. The tiny subtraction keeps
      // rounding noise on an exact ratio from adding a step.
      const double k = std::ceil(s.last_physics_dt_ms / dt - 0.000000001);
      w.substeps.Add(std::min(n, std::max(1.0, k)));
    }
  });
  CallBody(g::kPhysicsStep, ctx, base);
}

namespace {

// Counter and guest address are template arguments, so each pair gets its own function without a
// lookup at run time.
template <uint64_t PacingCounters::*Field, uint32_t Guest>
void CountCall(PPCContext& ctx, uint8_t* base) {
  Locked([](TelemetryState& s) { ++(s.window.*Field); });
  CallBody(Guest, ctx, base);
}

}  // namespace

void CountGroupCall1(PPCContext& ctx, uint8_t* base) {
  CountCall<&PacingCounters::group_a, g::kGroupCalls[0]>(ctx, base);
}
void CountGroupCall2(PPCContext& ctx, uint8_t* base) {
  CountCall<&PacingCounters::group_b, g::kGroupCalls[1]>(ctx, base);
}
void CountGroupCall3(PPCContext& ctx, uint8_t* base) {
  CountCall<&PacingCounters::group_c, g::kGroupCalls[2]>(ctx, base);
}
void CountGroupCall4(PPCContext& ctx, uint8_t* base) {
  CountCall<&PacingCounters::group_d, g::kGroupCalls[3]>(ctx, base);
}
void CountGroupCall5(PPCContext& ctx, uint8_t* base) {
  CountCall<&PacingCounters::group_e, g::kGroupCalls[4]>(ctx, base);
}
void CountEnginePresent(PPCContext& ctx, uint8_t* base) {
  CountCall<&PacingCounters::engine_present, g::kEnginePresent>(ctx, base);
}
void CountPrepare(PPCContext& ctx, uint8_t* base) { CountCall<&PacingCounters::prepare, g::kPrepare>(ctx, base); }
void CountD3dSwap(PPCContext& ctx, uint8_t* base) { CountCall<&PacingCounters::d3d_swap, g::kD3dSwap>(ctx, base); }

// The address bound here must be the one its override passes to CallBody; a mismatch would run
// another function's body.
REX_FUNCTION_OVERRIDE(g::kPresentInterval, ForceImmediatePresent);
REX_FUNCTION_OVERRIDE(g::kTitleRateLimit, ZeroTitleRateLimit);
REX_FUNCTION_OVERRIDE(g::kMainLoop, CountEngineLoop);
REX_FUNCTION_OVERRIDE(g::kFrameDelta, RecordFrameDelta);
REX_FUNCTION_OVERRIDE(g::kEngineTick, EngineTickHook);
REX_FUNCTION_OVERRIDE(g::kWorldTick, WorldTickHook);
REX_FUNCTION_OVERRIDE(g::kRenderSync, TimeRenderSync);
REX_FUNCTION_OVERRIDE(g::kPhysicsDelta, RecordEngineDelta);
REX_FUNCTION_OVERRIDE(g::kPhysicsStep, RecordPhysicsStep);
REX_FUNCTION_OVERRIDE(g::kGroupCalls[0], CountGroupCall1);
REX_FUNCTION_OVERRIDE(g::kGroupCalls[1], CountGroupCall2);
REX_FUNCTION_OVERRIDE(g::kGroupCalls[2], CountGroupCall3);
REX_FUNCTION_OVERRIDE(g::kGroupCalls[3], CountGroupCall4);
REX_FUNCTION_OVERRIDE(g::kGroupCalls[4], CountGroupCall5);
REX_FUNCTION_OVERRIDE(g::kEnginePresent, CountEnginePresent);
REX_FUNCTION_OVERRIDE(g::kPrepare, CountPrepare);
REX_FUNCTION_OVERRIDE(g::kD3dSwap, CountD3dSwap);

}  // namespace tbx

/*
 * Holds two process-wide atomics, a pacing flag and a tick callback, so online code can set them
 * and frame pacing can read them without a lock.
 */
#include "pacing/online_pacing.h"

#include <atomic>

namespace tbx {

namespace {

constinit std::atomic<bool> g_local_instance_pacing{false};
constinit std::atomic<EngineTickWork> g_engine_tick_work{nullptr};

}  // namespace

namespace online {

bool LocalInstancePacingActive() { return g_local_instance_pacing.load(std::memory_order_relaxed); }
void SetLocalInstancePacing(bool active) { g_local_instance_pacing.store(active, std::memory_order_relaxed); }

}  // namespace online

// Release pairs with the acquire in RunEngineTickWork, so data written before registering is
// visible to the work.
void SetEngineTickWork(EngineTickWork work) { g_engine_tick_work.store(work, std::memory_order_release); }

void RunEngineTickWork(rex::PPCContext& ctx, uint8_t* base) {
  if (const EngineTickWork work = g_engine_tick_work.load(std::memory_order_acquire)) work(ctx, base);
}

}  // namespace tbx

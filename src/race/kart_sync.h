// Karts of the running title for race sync: every tick both roles read the
// kart pawns; a guest turns the host's snapshots into placements. Other karts
// follow the host 100 ms behind its estimated clock; the own kart keeps its
// local motion and is pulled towards the host's view of it, or snapped when
// the two are far apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "race/race_sync_messages.h"
#include "title/gated_sites.h"
#include "rex/ppc.h"

namespace tbx {

// The title's race phase: the game-info object's byte (valid 0-4), Unknown
// unless every kart was read. Race sync compares phases by their order: from
// Countdown on the race has begun, from Menu on it is post race.
enum class RacePhase : int32_t { Unknown = -1, Cinematic = 0, Countdown = 1, Racing = 2, Menu = 3, Finished = 4 };

// The number a snapshot and the log lines carry.
constexpr int32_t RacePhaseNumber(RacePhase phase) { return static_cast<int32_t>(phase); }

}  // namespace tbx

namespace tbx::kart_sync {

inline constexpr int32_t kMaxKarts = 8;
inline constexpr uint32_t kFarMoveActor = gated_site::kFarMoveActor.address;
inline constexpr int kMaxPawnsVisited = 32;
inline constexpr double kRenderDelay = 0.1;
inline constexpr double kMaxExtrapolation = 0.15;
inline constexpr float kSnapDistance = 900.0f;

// The karts read this tick, by kart index.
struct CapturedKarts {
  std::array<SnapshotKart, kMaxKarts> karts{};
  std::array<bool, kMaxKarts> captured{};
  std::array<uint32_t, kMaxKarts> pawns{};
  int32_t count = 0;
  RacePhase race_phase = RacePhase::Unknown;
};

// Walks the world's pawn list; a kart index at or above `kart_count` is skipped.
CapturedKarts CaptureKarts(int32_t kart_count);

struct HistoryEntry {
  double host_time = 0.0;
  SnapshotKart kart{};
};
struct KartHistory {
  std::array<HistoryEntry, 16> entries{};
  uint64_t head = 0;  // the oldest entry once the ring is full
  uint64_t count = 0;
  const HistoryEntry& At(uint64_t age_order) const { return entries[(head + age_order) % entries.size()]; }
};

struct Prediction {
  uint32_t sequence = 0;
  std::array<float, 3> position{};
};

struct KartSyncState {
  std::array<double, 40> clock_offsets{};  // local receive time minus host time
  uint64_t offset_counter = 0;
  uint64_t offset_count = 0;
  std::array<KartHistory, kMaxKarts> history{};
  std::array<Prediction, 128> predictions{};
  std::array<float, 3> error{};
  SnapshotKart authoritative{};
  SnapshotKart rewound{};
  uint32_t acked_sequence = 0;
  bool new_correction = false;
};

struct ApplyEntry {
  uint32_t index = 0;
  bool position_only = false;
  SnapshotKart kart{};
};
struct ApplyList {
  std::array<ApplyEntry, kMaxKarts> entries{};
  size_t size = 0;
  void Add(uint32_t index, bool position_only, const SnapshotKart& kart) {
    if (size < entries.size()) entries[size++] = ApplyEntry{index, position_only, kart};
  }
};

// Takes an accepted snapshot: its clock-offset sample, the own kart's
// authoritative state and every other kart's history entry. `own_kart` is the
// own seat's kart index, -1 for none.
void NoteSnapshot(KartSyncState& sync, const RaceSnapshot& snapshot, double now, int32_t own_kart, int32_t own_seat);

// The state of a kart at `render_time` from its history (which holds an entry).
SnapshotKart KartAt(const KartHistory& history, double render_time);

// Adds the other karts captured this tick with a history; returns a bit per
// kart index added.
uint32_t PlanRemoteKarts(const KartSyncState& sync, const CapturedKarts& captured, double now, int32_t kart_count,
                         int32_t own_kart, ApplyList& list);

// The own kart's correction; true when it was snapped. `round_trip` is the
// host's smallest recent round trip in seconds (whole milliseconds).
bool PlanOwnKart(KartSyncState& sync, const CapturedKarts& captured, int32_t own_kart, RacePhase local_phase,
                 RacePhase host_phase, double dt, double round_trip, ApplyList& list);

// The own kart's position as input frame `sequence` left.
void StorePrediction(KartSyncState& sync, uint32_t sequence, const CapturedKarts& captured, int32_t own_kart);

// Places the listed karts whose pawns were read this tick through the title's
// FarMoveActor, then writes rotation, velocity and speed.
void ApplyKarts(rex::PPCContext& ctx, uint8_t* base, const ApplyList& list, const CapturedKarts& captured);

}  // namespace tbx::kart_sync

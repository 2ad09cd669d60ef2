/*
 * Keeps the karts in guest memory in step with the host's snapshots. CaptureKarts reads the local
 * karts and their pawn addresses, and NoteSnapshot files host data as history for remote karts or
 * as a correction for the own one. The two plan functions turn that state into an ApplyList, which
 * ApplyKarts writes back to the guest. StorePrediction records the own kart's position per input
 * sequence, so a late snapshot can be compared with the position that belonged to the input it
 * acknowledges. Planning and applying should use the same capture, because the list holds kart
 * indices, not addresses.
 */
#include "race/kart_sync.h"

#include <algorithm>
#include <cmath>

#include "title/guest_objects.h"
#include "rex/kernel.h"
#include "rex/memory.h"

namespace tbx::kart_sync {
namespace {

bool PawnUsable(uint32_t pawn) {
  // The lower bound rejects null and small values; the 64-bit sum keeps an address near the top
  // from wrapping round and passing.
  return pawn >= 0x10000u && static_cast<uint64_t>(pawn) + guest::kKartPawnSize <= 0x90000000ull &&
         GuestRangeReadable(pawn, guest::kKartPawnSize);
}

float ReadFloatIfReadable(uint32_t address) { return GuestRangeReadable(address, 4) ? ReadGuestFloat(address) : 0.0f; }

float Length(const std::array<float, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

CapturedKarts CaptureKarts(int32_t kart_count) {
  CapturedKarts out;
  const uint32_t info = FindWorldInfo();
  if (info == 0) return out;
  const auto first = ReadGuestU32(info + guest::kWorldInfoFirstKart);
  if (!first || *first == 0) return out;
  uint32_t pawn = *first;
  // The visit limit ends the walk even if the guest's list is circular; a null link ends it
  // through PawnUsable.
  for (int visited = 0; visited < kMaxPawnsVisited && PawnUsable(pawn); ++visited) {
    const auto index_word = ReadGuestU32(pawn + guest::kKartIndex);
    const int32_t index = static_cast<int32_t>(index_word.value_or(0));
    const auto flags = ReadGuestU32(pawn + guest::kKartFlags);
    // The first pawn in the list with a given index wins; later ones with the same index are
    // passed over.
    if (index >= 0 && index < kart_count && index < kMaxKarts && flags && (*flags & guest::kKartFlagInRace) != 0 &&
        !out.captured[index]) {
      SnapshotKart kart;
      kart.index = static_cast<uint8_t>(index);
      for (int i = 0; i < 3; ++i) kart.position[i] = ReadFloatIfReadable(pawn + guest::kKartPosition + 4 * i);
      for (int i = 0; i < 4; ++i) kart.rotation[i] = ReadFloatIfReadable(pawn + guest::kKartOrientation + 4 * i);
      for (int i = 0; i < 3; ++i) kart.velocity[i] = ReadGuestFloat(pawn + guest::kKartVelocity + 4 * i);
      kart.speed = ReadGuestFloat(pawn + guest::kKartSpeed);
      bool finite = std::isfinite(kart.speed);
      for (float v : kart.position) finite = finite && std::isfinite(v);
      for (float v : kart.rotation) finite = finite && std::isfinite(v);
      for (float v : kart.velocity) finite = finite && std::isfinite(v);
      // One NaN or infinity ends the whole walk. The karts found so far stay, but the count then
      // falls short of kart_count, so the phase is not read.
      if (!finite) break;
      out.karts[index] = kart;
      out.captured[index] = true;
      out.pawns[index] = pawn;
      ++out.count;
    }
    const auto next = ReadGuestU32(pawn + guest::kKartNext);
    if (!next) break;
    pawn = *next;
  }
  // The phase is read only when every expected kart was found; otherwise it keeps its default.
  if (out.count == kart_count && kart_count > 0) {
    const auto game = ReadGuestU32(info + guest::kWorldInfoGameInfo);
    if (game && *game != 0) {
      uint8_t phase = 0;
      if (GuestRangeReadable(*game + guest::kGameInfoRacePhase, 1)) {
        phase = ReadGuestByte(*game + guest::kGameInfoRacePhase);
        out.race_phase = static_cast<RacePhase>(phase);
      }
    }
  }
  return out;
}

void NoteSnapshot(KartSyncState& sync, const RaceSnapshot& snapshot, double now, int32_t own_kart, int32_t own_seat) {
  const double host_time = static_cast<double>(snapshot.host_clock_ms) / 1000.0;
  // Each offset is the clock difference plus that snapshot's delay on the way. The array is a
  // ring, so old samples are overwritten.
  sync.clock_offsets[sync.offset_counter % sync.clock_offsets.size()] = now - host_time;
  ++sync.offset_counter;
  sync.offset_count = std::min<uint64_t>(sync.offset_count + 1, sync.clock_offsets.size());
  for (const SnapshotKart& kart : snapshot.karts) {
    if (kart.index >= kMaxKarts) continue;
    if (static_cast<int32_t>(kart.index) == own_kart && own_seat >= 0 && own_seat < 4) {
      const double age = snapshot.input_age_ms[own_seat] / 1000.0;
      sync.authoritative = kart;
      // Moves the host's position back along its velocity by the input's age, to estimate where
      // the kart was when that input took effect. At 50 ms and a velocity of 1000, that is 50
      // units back.
      sync.rewound = kart;
      for (int i = 0; i < 3; ++i)
        sync.rewound.position[i] = static_cast<float>(kart.position[i] - age * kart.velocity[i]);
      sync.acked_sequence = snapshot.acked_input[own_seat];
      sync.new_correction = true;
      continue;
    }
    KartHistory& h = sync.history[kart.index];
    // Drops late and repeated snapshots. Host times in a history therefore rise strictly, which
    // KartAt needs for its division.
    if (h.count > 0 && h.At(h.count - 1).host_time >= host_time) continue;
    if (h.count < h.entries.size()) {
      h.entries[(h.head + h.count) % h.entries.size()] = HistoryEntry{host_time, kart};
      ++h.count;
    } else {
      // Once full, the new entry overwrites the oldest at head, and head moves on to the next
      // oldest.
      h.entries[h.head % h.entries.size()] = HistoryEntry{host_time, kart};
      h.head = (h.head + 1) % h.entries.size();
    }
  }
}

// The history must hold at least one entry. Times before the oldest entry give that entry
// unchanged.
SnapshotKart KartAt(const KartHistory& history, double render_time) {
  const HistoryEntry& oldest = history.At(0);
  if (render_time <= oldest.host_time) return oldest.kart;
  for (uint64_t i = 0; i + 1 < history.count; ++i) {
    const HistoryEntry& older = history.At(i);
    const HistoryEntry& newer = history.At(i + 1);
    if (render_time > newer.host_time) continue;
    // Entries at 10.0 and 10.2 with a render time of 10.05 give t = 0.25.
    const double t = (render_time - older.host_time) / (newer.host_time - older.host_time);
    auto lerp = [t](float a, float b) { return static_cast<float>(a + (b - a) * t); };
    // Fields that are not blended below come from the newer snapshot.
    SnapshotKart out = newer.kart;
    for (int k = 0; k < 3; ++k) out.position[k] = lerp(older.kart.position[k], newer.kart.position[k]);
    for (int k = 0; k < 3; ++k) out.velocity[k] = lerp(older.kart.velocity[k], newer.kart.velocity[k]);
    out.speed = lerp(older.kart.speed, newer.kart.speed);
    std::array<float, 4> b = newer.kart.rotation;
    const auto& a = older.kart.rotation;
    // A quaternion and its negative are the same rotation; flipping one when the dot product is
    // negative makes the blend take the short way round.
    if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3] < 0.0f)
      for (float& c : b) c = -c;
    for (int k = 0; k < 4; ++k) out.rotation[k] = lerp(a[k], b[k]);
    const float length = std::sqrt(out.rotation[0] * out.rotation[0] + out.rotation[1] * out.rotation[1] +
                                   out.rotation[2] * out.rotation[2] + out.rotation[3] * out.rotation[3]);
    if (length >= 0.000001f)
      for (float& c : out.rotation) c /= length;
    return out;
  }
  const HistoryEntry& newest = history.At(history.count - 1);
  SnapshotKart out = newest.kart;
  // Past the newest entry the kart runs on in a straight line, for kMaxExtrapolation at most, so a
  // stalled connection cannot carry it away.
  const double ahead = std::min(kMaxExtrapolation, render_time - newest.host_time);
  for (int k = 0; k < 3; ++k) out.position[k] = static_cast<float>(out.position[k] + out.velocity[k] * ahead);
  return out;
}

uint32_t PlanRemoteKarts(const KartSyncState& sync, const CapturedKarts& captured, double now, int32_t kart_count,
                         int32_t own_kart, ApplyList& list) {
  if (sync.offset_count == 0) return 0;
  double offset = sync.clock_offsets[0];
  // The smallest offset belongs to the snapshot with the least delay, which makes it the closest
  // estimate of the real clock difference.
  for (uint64_t i = 1; i < sync.offset_count; ++i) offset = std::min(offset, sync.clock_offsets[i]);
  // Converts to the host's clock and steps back by kRenderDelay, so that there is usually a newer
  // snapshot to blend towards.
  const double render_time = now - offset - kRenderDelay;
  uint32_t added = 0;
  for (int32_t index = 0; index < std::min(kart_count, kMaxKarts); ++index) {
    if (index == own_kart || !captured.captured[index] || sync.history[index].count == 0) continue;
    list.Add(static_cast<uint32_t>(index), false, KartAt(sync.history[index], render_time));
    // The result has one bit per kart: karts 1 and 3 give 10.
    added |= 1u << index;
  }
  return added;
}

bool PlanOwnKart(KartSyncState& sync, const CapturedKarts& captured, int32_t own_kart, RacePhase local_phase,
                 RacePhase host_phase, double dt, double round_trip, ApplyList& list) {
  if (own_kart < 0 || own_kart >= kMaxKarts || !captured.captured[own_kart]) return false;
  const SnapshotKart& here = captured.karts[own_kart];
  if (sync.new_correction) {
    // Each correction is evaluated once; what remains of the error is worked off by later calls.
    sync.new_correction = false;
    // Past inputs are compared only while both sides race. Otherwise the sequence is 0 and the
    // kart's present position is measured against the host's.
    const bool rewind = local_phase == RacePhase::Racing && host_phase == RacePhase::Racing;
    const SnapshotKart& reference = rewind ? sync.rewound : sync.authoritative;
    const uint32_t sequence = rewind ? sync.acked_sequence : 0;
    std::array<float, 3> predicted = here.position;
    // Slots are reused after 128 inputs (sequence 130 shares slot 2 with sequence 2), so the
    // stored sequence must match; if not, the present position stands in.
    const Prediction& p = sync.predictions[sequence & 127];
    if (sequence != 0 && p.sequence == sequence) predicted = p.position;
    std::array<float, 3> error{};
    for (int k = 0; k < 3; ++k) error[k] = reference.position[k] - predicted[k];
    const float length = Length(error);
    // The tolerance grows with speed: a velocity of 1000 allows 64 + 30 = 94 units.
    const float tolerance = 64.0f + 0.03f * Length(reference.velocity);
    if (length < tolerance) {
      sync.error = {};
    } else if (!(length < kSnapDistance)) {
      sync.error = {};
      // The host's position is about half a round trip old, so it is carried forward by that time.
      SnapshotKart placed = sync.authoritative;
      for (int k = 0; k < 3; ++k)
        placed.position[k] = static_cast<float>(placed.position[k] + placed.velocity[k] * round_trip / 2.0);
      // The predictions were made before the snap: move them with the kart so
      // the next snapshots, which acknowledge older inputs, agree with it.
      std::array<float, 3> shift{};
      for (int k = 0; k < 3; ++k) shift[k] = placed.position[k] - here.position[k];
      for (Prediction& entry : sync.predictions)
        for (int k = 0; k < 3; ++k) entry.position[k] += shift[k];
      placed.index = static_cast<uint8_t>(own_kart);
      list.Add(static_cast<uint32_t>(own_kart), false, placed);
      return local_phase == RacePhase::Racing;
    } else {
      sync.error = error;
    }
  }
  if (sync.error[0] == 0.0f && sync.error[1] == 0.0f && sync.error[2] == 0.0f) return false;
  // Exponential easing makes the pace independent of the frame rate: at dt = 1/60 about 8% of the
  // remaining error is applied.
  const float k = static_cast<float>(1.0 - std::exp(-5.0 * dt));
  std::array<float, 3> step{};
  for (int i = 0; i < 3; ++i) {
    step[i] = sync.error[i] * k;
    sync.error[i] -= step[i];
  }
  // Stored predictions take the same step; otherwise the next snapshot would report the part
  // already corrected as error again.
  for (Prediction& entry : sync.predictions)
    for (int i = 0; i < 3; ++i) entry.position[i] += step[i];
  SnapshotKart moved = here;
  for (int i = 0; i < 3; ++i) moved.position[i] += step[i];
  // Position only: rotation, velocity and speed stay as the guest has them.
  list.Add(static_cast<uint32_t>(own_kart), true, moved);
  return false;
}

void StorePrediction(KartSyncState& sync, uint32_t sequence, const CapturedKarts& captured, int32_t own_kart) {
  if (own_kart < 0 || own_kart >= kMaxKarts || !captured.captured[own_kart]) return;
  sync.predictions[sequence & 127] = Prediction{sequence, captured.karts[own_kart].position};
}

void ApplyKarts(rex::PPCContext& ctx, uint8_t* base, const ApplyList& list, const CapturedKarts& captured) {
  rex::memory::Memory* memory = GuestMemory();
  if (memory == nullptr || list.size == 0) return;
  rex::PPCFunc* far_move = rex::runtime::ResolveIndirectFunction(kFarMoveActor);
  const uint32_t world = ReadGuestU32(guest::kWorldPointer).value_or(0);
  for (size_t i = 0; i < list.size; ++i) {
    const ApplyEntry& entry = list.entries[i];
    if (entry.index >= kMaxKarts || !captured.captured[entry.index]) continue;
    const uint32_t pawn = captured.pawns[entry.index];
    const SnapshotKart& kart = entry.kart;
    if (far_move != nullptr) {
      const uint64_t saved_sp = ctx.r1.u64;
      const uint32_t sp = ctx.r1.u32;
      const uint32_t position = sp - 160;
      // Lowers the guest stack pointer by 256 so that the position buffer at sp - 160 lies above
      // the frames the called function creates. The saved value is put back afterwards, whether or
      // not the call was made.
      ctx.r1.u64 = sp - 256;
      bool stored = true;
      // The write stands before `&& stored`, so all three are attempted; the move is called only
      // if each succeeded.
      for (int k = 0; k < 3; ++k) stored = memory->Write<float>(position + 4 * k, kart.position[k]) && stored;
      if (stored) {
        ctx.r3.u64 = world;
        ctx.r4.u64 = pawn;
        ctx.r5.u64 = position;
        ctx.r6.u64 = 0;
        ctx.r7.u64 = 1;
        ctx.r8.u64 = 0;
        far_move(ctx, base);
      }
      ctx.r1.u64 = saved_sp;
    }
    if (entry.position_only) continue;
    const auto& q = kart.rotation;
    // A quaternion shorter than 0.5, such as all zeros, is not a usable rotation, so the pawn
    // keeps its own.
    if (q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] >= 0.25f)
      for (int k = 0; k < 4; ++k) memory->Write<float>(pawn + guest::kKartOrientation + 4 * k, q[k]);
    for (int k = 0; k < 3; ++k) memory->Write<float>(pawn + guest::kKartVelocity + 4 * k, kart.velocity[k]);
    memory->Write<float>(pawn + guest::kKartSpeed, kart.speed);
  }
}

}  // namespace tbx::kart_sync

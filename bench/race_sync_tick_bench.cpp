// Cost of one race sync tick on the title's thread, in the fake title's race of
// four humans and four AI karts: the host's tick with an input frame of each of
// its three guests waiting, and a guest's tick that applies a snapshot (its
// karts placed through the title's actor move). The reference is the title's
// engine tick with the port's online work and no race sync running; the three
// are timed in turn, tick by tick, on one clock that advances 1/60 s a tick.
//
//   bench_race_sync_tick [ticks]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_report.h"
#include "fake_title.h"
#include "race/online_guest_state.h"
#include "race/online_race_sync_guest.h"
#include "race/race_sync_messages.h"
#include "race_hooks_title.h"
#include "race_program.h"
#include "race_sync_title.h"
#include "race_title.h"
#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/runtime.h"

namespace {

// Builds one race in the fake title, then drives two race syncs over it, a host in seat 0 and a
// guest in seat 1. Each sync has its own in-memory Peer, so neither hears what the other sends:
// messages are queued by hand before a tick and drained by that tick. Both share the title's
// memory and the variable `now`, which has to move on before each round of ticks. A checked pass
// first proves that the ticks do their work. The timed loop then fills three sample lists, and the
// worse p99 of host and guest decides the result.
constexpr const char* kName = "race_sync_tick";
constexpr double kTick = 1.0 / 60.0;
constexpr double kGoalUs = 100.0;
// Has to agree with Plan: NumHumanKarts=4 and TotalKarts=8 match race.humans and race.karts. The
// four entries with 1 in IsBotArray are the same ones that have 99 in PlayersArray.
constexpr char kRace[] =
    "start Arena?CharArray=0-1-2-3-4-5-6-7?IsBotArray=0-0-0-0-1-1-1-1?PlayersArray=0-1-2-3-99-99-99-99"
    "?TeamData=0-0-0-0-0-0-0-0-?PrimaryControllerID=0?NumSelectedTrack=2?NumHumanKarts=4?TotalKarts=8"
    "?KartAIDiffculty=1?GameType0";

// One loopback address with a port for each seat, so seat 2 is port 6002. Plan and Peer::Push both
// take endpoints from here, so the sender of a queued datagram matches the peer the plan names for
// that seat.
tbx::online::Endpoint Seat(int32_t seat) { return {0x7F000001, static_cast<uint16_t>(6000 + seat)}; }

// Datagrams waiting for one sync, and a count of what it sent.
class Peer : public tbx::online::Transport {
 public:
  // Drops the bytes and reports success, so no socket cost enters the figures.
  bool Send(const tbx::online::Endpoint&, const uint8_t*, size_t) override {
    ++sent;
    return true;
  }
  // Hands over one datagram a call, oldest first, and 0 when none waits. A datagram longer than
  // the buffer is cut to `capacity`, and its rest is lost with the pop.
  int Receive(uint8_t* buffer, size_t capacity, tbx::online::Endpoint* from) override {
    if (waiting.empty()) return 0;
    const auto& [peer, bytes] = waiting.front();
    const size_t n = std::min(capacity, bytes.size());
    std::copy_n(bytes.begin(), n, buffer);
    if (from) *from = peer;
    // `peer` and `bytes` refer into the front element, so it can go only after both are copied
    // out.
    waiting.pop_front();
    return static_cast<int>(n);
  }
  // Encodes the message as it is queued, outside the timed part, so a tick isn't charged for
  // building its own input.
  void Push(int32_t seat, const tbx::RaceSyncMessage& message) {
    waiting.emplace_back(Seat(seat), tbx::WriteRaceSyncMessage(message));
  }
  std::deque<std::pair<tbx::online::Endpoint, std::vector<uint8_t>>> waiting;
  uint64_t sent = 0;
};

// The other three seats are packed into `peers` without a gap: own seat 1 gives seats 0, 2 and 3
// in entries 0, 1 and 2.
tbx::RacePlan Plan(int32_t own_seat) {
  tbx::RacePlan p;
  p.racing = 1;
  p.race_ready = 1;
  p.own_seat = own_seat;
  p.race.race = 1;
  p.race.humans = 4;
  p.race.karts = 8;
  p.race.seats = {0, 1, 2, 3};
  size_t entry = 0;
  for (int32_t seat = 0; seat < 4; ++seat) {
    if (seat == own_seat) continue;
    const tbx::online::Endpoint e = Seat(seat);
    p.peers[entry++] = {seat, e.address, e.port};
  }
  return p;
}

double Micros(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which the floor turns into 600. With 600 samples
  // about six lie above the p99, so one outlier doesn't set it.
  const int ticks = argc > 1 ? std::max(600, std::atoi(argv[1])) : 30000;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tbx_race_sync_tick_bench";
  fake_title::WriteGameFolder(folder);
  std::unique_ptr<rex::Runtime> runtime = fake_title::StartRuntime(folder);
  bench::Require(kName, runtime != nullptr, "the fake title starts");
  rex::cvar::SetFlagByName("tbx_online_enabled", "true");

  // The title's race, built by its own program and racing.
  double now = 1000.0;
  fake_title::RaceProgramSettings settings;
  // Keeps the race from ending during the run: the default 30000 ticks move the clock by 500 s
  // only.
  settings.race_seconds = 1e9;
  settings.clock = [&now] { return now; };
  fake_title::StartRaceProgram(settings);
  rex::PPCContext ctx = fake_title::TitleContext();
  {
    // The call's arguments go into a copy, so `ctx` stays as it was for the frames and ticks that
    // follow.
    rex::PPCContext c = ctx;
    c.r3.u64 = runtime->memory()->SystemHeapAlloc(16, 32, 1);
    c.r4.u64 = fake_title::Objects().game_info;
    c.r5.u64 = fake_title::WriteEngineString(kRace);
    fake_title::CallThroughTable(fake_title::kConsoleCommand, c);
  }
  fake_title::PadScript start;
  start.buttons = 0x0010;
  fake_title::SetPad(0, start);
  // 70 frames move the clock by about 1.17 s, and the race has to reach phase 2 within them.
  for (int i = 0; i < 70; ++i) {
    now += kTick;
    fake_title::RunTitleFrame(ctx);
  }
  bench::Require(kName, fake_title::RaceProgramState().phase == 2, "the title's race is on (phase 2)");
  uint8_t* base = runtime->virtual_membase();

  // Declared before the two syncs, which hold pointers to them, and so destroyed after them.
  Peer host_peer, guest_peer;
  tbx::OnlineGuestState host_state, guest_state;
  tbx::RaceSync host([&now] { return now; }, &host_peer);
  tbx::RaceSync guest([&now] { return now; }, &guest_peer);
  const tbx::RacePlan host_plan = Plan(0), guest_plan = Plan(1);

  uint32_t input_sequence = 0, snapshot_sequence = 0;
  // The three guests' frames share one sequence number, which rises by one a call. The checks
  // compare it with the last number the host took from each seat.
  auto queue_host = [&] {
    ++input_sequence;
    for (uint8_t seat = 1; seat < 4; ++seat) {
      tbx::RaceInputFrame f;
      f.generation = 1;
      f.seat = seat;
      f.sequence = input_sequence;
      f.active = true;
      f.right_trigger = 200;
      host_peer.Push(seat, f);
    }
  };
  // Holds all eight karts, the guest's own too. A kart's y grows by 1 a snapshot, which at 60
  // snapshots a second agrees with its velocity of 60.
  auto queue_guest = [&] {
    tbx::RaceSnapshot s;
    s.generation = 1;
    s.sequence = ++snapshot_sequence;
    s.host_clock_ms = static_cast<uint32_t>(now * 1000.0);
    s.phase = 2;
    s.begun = true;
    for (uint8_t k = 0; k < 8; ++k) {
      tbx::SnapshotKart kart;
      kart.index = k;
      kart.position = {1500.0f + 10.0f * k, static_cast<float>(snapshot_sequence), 0.0f};
      kart.velocity = {0.0f, 60.0f, 0.0f};
      kart.speed = 60.0f;
      s.karts.push_back(kart);
    }
    guest_peer.Push(0, s);
  };
  auto host_tick = [&] { return host.Tick(ctx, base, host_plan, 0u, host_state); };
  auto guest_tick = [&] { return guest.Tick(ctx, base, guest_plan, 0u, guest_state); };
  auto engine_tick = [&] {
    rex::PPCContext c = ctx;
    c.f1.f64 = kTick;
    fake_title::CallThroughTable(fake_title::kEngineTick, c);
  };

  // Checks before any figure: every guest's frame is taken, the host sends its
  // snapshot to the three guests, the guest takes the snapshot and places the
  // seven other karts; the engine tick runs its body with no race sync.
  for (int i = 0; i < 6; ++i) {
    now += kTick;
    queue_host();
    queue_guest();
    bench::Require(kName, host_tick() && guest_tick(), "both syncs run");
  }
  const tbx::RaceSyncState& h = *host.State();
  const tbx::RaceSyncState& g = *guest.State();
  for (int seat = 1; seat < 4; ++seat) {
    bench::Require(kName, h.input_of(seat)->sequence == input_sequence, bench::Format("seat %d's frames taken", seat));
  }
  bench::Require(kName, h.counters().rejected == 0 && g.counters().rejected == 0, "nothing rejected");
  bench::Require(kName, host_peer.waiting.empty() && guest_peer.waiting.empty(), "every datagram read");
  // Exactly three sends a snapshot, so 2 snapshots mean 6 datagrams; anything else the host sent
  // would break the equality.
  bench::Require(kName, h.snapshot_sequence() >= 2 && host_peer.sent == 3 * h.snapshot_sequence(),
                 "host snapshots to three guests");
  bench::Require(kName, g.last_snapshot() == snapshot_sequence, "the guest takes every snapshot");
  // Cleared so that the placements of the next guest tick alone are counted. Seven is the eight
  // karts less the guest's own.
  fake_title::ResetFarMoveCalls();
  now += kTick;
  queue_guest();
  guest_tick();
  bench::Require(kName, fake_title::FarMoveCalls().size() >= 7, "the guest places the seven other karts");
  const uint64_t body_calls = fake_title::BodyCalls(fake_title::kEngineTick);
  {
    // Plants a pressed button in the process's own guest state, not in host_state or guest_state,
    // for the engine tick to clear. The lock is released before that tick, which writes the same
    // pads.
    tbx::OnlineGuestState& state = tbx::GuestState();
    std::lock_guard lock(state.lock);
    state.pads[0].buttons = 0x1000;
  }
  engine_tick();
  bench::Require(kName, fake_title::BodyCalls(fake_title::kEngineTick) == body_calls + 1,
                 "the engine tick's body runs");
  {
    tbx::OnlineGuestState& state = tbx::GuestState();
    std::lock_guard lock(state.lock);
    bench::Require(kName, state.pads[0].buttons == 0, "the online engine tick runs (it writes neutral pads)");
  }
  bench::Require(kName, tbx::ProcessRaceSync().State() == nullptr, "no race sync in the engine tick");

  std::vector<double> host_us, guest_us, engine_us;
  host_us.reserve(ticks);
  guest_us.reserve(ticks);
  engine_us.reserve(ticks);
  for (int i = 0; i < ticks; ++i) {
    now += kTick;
    queue_host();
    queue_guest();
    // Queueing is done before the first clock reading, and each later reading starts afresh, so no
    // side pays for another's work.
    auto t = std::chrono::steady_clock::now();
    host_tick();
    host_us.push_back(Micros(t));
    t = std::chrono::steady_clock::now();
    guest_tick();
    guest_us.push_back(Micros(t));
    t = std::chrono::steady_clock::now();
    engine_tick();
    engine_us.push_back(Micros(t));
  }
  bench::Require(kName, h.input_of(3)->sequence == input_sequence && g.last_snapshot() == snapshot_sequence,
                 "every frame and snapshot taken while timed");

  const double host_p99 = bench::Percentile(host_us, 0.99), guest_p99 = bench::Percentile(guest_us, 0.99);
  const double engine_p99 = bench::Percentile(engine_us, 0.99);
  std::printf(
      "%d ticks: host p50 %.2f p99 %.2f max %.2f us; guest p50 %.2f p99 %.2f max %.2f us; "
      "engine tick without race sync p50 %.2f p99 %.2f us\n",
      ticks, bench::Median(host_us), host_p99, bench::Percentile(host_us, 1.0), bench::Median(guest_us), guest_p99,
      bench::Percentile(guest_us, 1.0), bench::Median(engine_us), engine_p99);
  fake_title::StopRaceProgram();
  runtime.reset();
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  const double worst = std::max(host_p99, guest_p99);
  // The ratio to the engine tick is there for comparison; the pass flag looks only at whether the
  // worse p99 is under kGoalUs.
  return bench::Finish(kName, bench::Format("p99 host %.1f us, guest %.1f us", host_p99, guest_p99),
                       engine_p99 > 0.0 ? worst / engine_p99 : 0.0, "an engine tick without race sync",
                       "p99 under 100 us", worst < kGoalUs);
}

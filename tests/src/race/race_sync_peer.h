/*
 * Runs one side of the race sync against datagrams that a test queues by hand, with no sockets and
 * no real time. A test pushes messages into the peer, moves the clock, ticks the sync with a plan
 * for seat 0 (host) or 1 (guest), and then reads the sent datagrams, the sync's state, the guest
 * state and the captured log. Ticking does not move the clock, so a test must advance it itself
 * wherever an interval matters.
 */
#pragma once

// Race sync tests: one role of the sync over a scripted in-memory peer on an
// injected clock, in the fake title with a race of two humans and two AI karts.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fake_title.h"
#include "race/online_race_sync_guest.h"
#include "race/race_sync_messages.h"
#include "race_sync_title.h"
#include "race_title.h"
#include "tests/fixtures/captured_log.h"
#include "tests/src/race/fake_title_runtime.h"

namespace race_sync_test {

constexpr uint32_t kHostAddress = 0x7F000001;
constexpr uint32_t kGuestAddress = 0x7F000002;
constexpr uint16_t kHostPort = 5001;
constexpr uint16_t kGuestPort = 5002;
inline const tbx::online::Endpoint kHost{kHostAddress, kHostPort};
inline const tbx::online::Endpoint kGuest{kGuestAddress, kGuestPort};
inline const tbx::online::Endpoint kStranger{0x7F000003, 5003};

// Datagrams waiting for the sync, and what it sent.
class ScriptedPeer : public tbx::online::Transport {
 public:
  // The endpoint is the sender for a waiting datagram and the destination for a sent one.
  struct Datagram {
    tbx::online::Endpoint peer;
    std::vector<uint8_t> bytes;
  };
  // Keeps a copy, so the record does not depend on the caller's buffer. Sending always succeeds
  // here.
  bool Send(const tbx::online::Endpoint& to, const uint8_t* data, size_t size) override {
    sent.push_back({to, std::vector<uint8_t>(data, data + size)});
    return true;
  }
  // Returns 0 when nothing waits and leaves both outputs untouched. A datagram longer than the
  // buffer is cut and its tail is lost. The read counter rises for delivered datagrams and not for
  // empty polls.
  int Receive(uint8_t* buffer, size_t capacity, tbx::online::Endpoint* from) override {
    if (waiting.empty()) return 0;
    Datagram d = std::move(waiting.front());
    waiting.pop_front();
    const size_t n = std::min(capacity, d.bytes.size());
    std::copy_n(d.bytes.begin(), n, buffer);
    if (from) *from = d.peer;
    ++reads;
    return static_cast<int>(n);
  }
  // Encodes with the real writer, so a malformed datagram has to be put into the waiting queue
  // directly.
  void Push(const tbx::online::Endpoint& from, const tbx::RaceSyncMessage& message) {
    waiting.push_back({from, tbx::WriteRaceSyncMessage(message)});
  }
  // Returns the sent messages of one type in sending order. Datagrams that do not parse or hold
  // another type are skipped, so compare with the raw list when the total matters.
  template <typename T>
  std::vector<T> SentOf() const {
    std::vector<T> out;
    for (const Datagram& d : sent) {
      auto m = tbx::ParseRaceSyncMessage(d.bytes.data(), d.bytes.size());
      if (m && std::holds_alternative<T>(*m)) out.push_back(std::get<T>(*m));
    }
    return out;
  }
  std::deque<Datagram> waiting;
  std::vector<Datagram> sent;
  int reads = 0;
};

class RaceSyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(title.ok());
    fake_title::RaceSpec spec;
    spec.players = {{0}, {1}};
    spec.karts = {{0}, {1}, {-1, 0, true}, {-1, 0, true}};
    race = fake_title::BuildRace(spec);
    for (size_t i = 0; i < race.karts.size(); ++i) {
      // Spreads the karts along one coordinate: 0, 100, 200 and 300.
      title.memory().Write<float>(race.karts[i] + 0x54, 100.0f * static_cast<float>(i));
      title.memory().Write<float>(race.karts[i] + 0x57C, 1.0f);
    }
    fake_title::SetRacePhase(0);
    fake_title::ResetFarMoveCalls();
    // r1 is the PowerPC stack pointer and the stack grows downwards. Pointing it at the middle of
    // the 0x1000-byte block leaves 0x800 bytes below for called title code.
    ctx.r1.u64 = title.memory().SystemHeapAlloc(0x1000, 32, 1) + 0x800;
    // The clock is read through the fixture, so assigning to its time field takes effect at the
    // sync's next reading. The sync keeps using this same peer.
    sync = std::make_unique<tbx::RaceSync>([this] { return now; }, &peer);
  }

  // A running race of seats 0 and 1 seen from `own_seat`.
  tbx::RacePlan Plan(int32_t own_seat, uint32_t generation = 1) {
    tbx::RacePlan p;
    p.racing = 1;
    p.race_ready = 1;
    p.own_seat = own_seat;
    p.race.race = generation;
    p.race.humans = 2;
    p.race.karts = 4;
    p.race.seats = {0, 1, 0, 0};
    // The first peer entry names the other side: the guest when the host is under test, the host
    // otherwise.
    if (own_seat == 0) {
      p.peers[0] = {1, kGuestAddress, kGuestPort};
    } else {
      p.peers[0] = {0, kHostAddress, kHostPort};
    }
    for (size_t i = 1; i < 4; ++i) p.peers[i] = tbx::RacePeer{};
    return p;
  }

  bool Tick(const tbx::RacePlan& plan, std::optional<uint32_t> pad = 0u) {
    return sync->Tick(ctx, title.base(), plan, pad, guest);
  }
  // The state is null before the first successful tick and after a stop, so call this only while a
  // race runs.
  const tbx::RaceSyncState& S() { return *sync->State(); }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& line : log->Lines()) out.push_back(line.text);
    return out;
  }
  std::vector<std::string> LinesWith(const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& t : Lines())
      if (t.find(part) != std::string::npos) out.push_back(t);
    return out;
  }
  // Copies the pads under the lock, so the result stays as it was when later ticks change them.
  std::array<tbx::PadOverride, 4> Pads() {
    std::lock_guard lock(guest.lock);
    return guest.pads;
  }
  tbx::RaceSyncLinkState Link() {
    std::lock_guard lock(guest.lock);
    return guest.race_sync;
  }

  // The defaults describe a frame the host accepts from the guest: seat 1, generation 1. No
  // snapshot is acknowledged unless the test sets it.
  static tbx::RaceInputFrame Input(uint32_t sequence, uint16_t buttons = 0, uint8_t seat = 1, uint32_t generation = 1) {
    tbx::RaceInputFrame f;
    f.generation = generation;
    f.seat = seat;
    f.sequence = sequence;
    f.active = true;
    f.buttons = buttons;
    return f;
  }
  // Kart indices 0 to 3 fit the race of four. Positions start at 1000, well away from the 0 to 300
  // given in the set-up.
  static tbx::RaceSnapshot Snapshot(uint32_t sequence, uint32_t host_ms, uint32_t generation = 1) {
    tbx::RaceSnapshot s;
    s.generation = generation;
    s.sequence = sequence;
    s.host_clock_ms = host_ms;
    s.phase = 2;
    s.begun = true;
    for (uint8_t k = 0; k < 4; ++k) {
      tbx::SnapshotKart kart;
      kart.index = k;
      kart.position = {1000.0f + k, 0.0f, 0.0f};
      s.karts.push_back(kart);
    }
    return s;
  }

  // Declared first, so it exists before the other members and is destroyed after them.
  std::unique_ptr<tbx::test::CapturedLog> log = std::make_unique<tbx::test::CapturedLog>();
  tbx::test::FakeTitleRuntime title;
  fake_title::RaceObjects race;
  ScriptedPeer peer;
  double now = 100.0;
  rex::PPCContext ctx{};
  tbx::OnlineGuestState guest;
  // Declared last and so destroyed first, while the peer and clock it refers to still exist.
  std::unique_ptr<tbx::RaceSync> sync;
};

}  // namespace race_sync_test

#pragma once
// Two PCs racing: two player programs, each running the fake title beside its
// online service, against a tbx-lobby of the test's own (test admin, 3 s
// grace). The host seats the guest, publishes a race of 2 humans and 2 AI
// karts, and each title runs it; the guest's title loads 3 s later and runs
// its AI 20 % slower, so only race sync keeps the karts together. The
// readings (log lines, pad reads, kart positions, race sync's state) carry
// steady-clock times, one clock for every process of the machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lobby_harness.h"
#include "player_process.h"
#include "race/race_sync_messages.h"
#include "tests/fixtures/stun_responder.h"

namespace tbx::lobby::test {

inline double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Button bits of the title's controller state.
inline constexpr int kPadA = 0x1000, kPadStart = 0x0010, kPadY = 0x8000, kPadLeft = 0x0004, kPadRight = 0x0008;

struct TimedLine {
  double t = 0.0;
  std::string text;
};
struct KartAt {
  double t = 0.0;
  int kart = 0;
  int phase = 0;
  std::array<double, 3> p{};
};
struct PadRead {
  double t = 0.0;
  int pad = 0;
  int result = 0;
  int buttons = 0;
  int lt = 0, rt = 0, lx = 0, ly = 0;
  bool neutral() const { return result == 0 && buttons == 0 && lt == 0 && rt == 0 && lx == 0 && ly == 0; }
};
struct LinkAt {
  double t = 0.0;
  bool sync = false;
  int waiting = 0, running = 0;
  double since_host = 0.0;
  std::array<int, 4> rtt{-1, -1, -1, -1};
  uint64_t rejected = 0, own_snaps = 0, rx = 0, tx = 0;
  bool begun = false;
  int host_phase = -1;
};

// One PC: the player program with the fake title, and what it recorded.
class TitlePc {
 public:
  TitlePc(const std::string& name, const std::map<std::string, std::string>& env)
      : player_(std::make_unique<PlayerProcess>(name, env, 0, std::vector<std::string>{"--title"})) {}
  PlayerProcess& player() { return *player_; }
  uint16_t game_port() { return player_->Command("port")["port"].get<uint16_t>(); }
  void Kill() { player_->Kill(); }

  // Takes what the program recorded since the last call.
  void Collect() {
    if (!player_->running()) return;
    Json s = player_->Command("samples");
    for (const Json& k : s["karts"]) {
      karts.push_back({k[0].get<double>(),
                       k[1].get<int>(),
                       k[2].get<int>(),
                       {k[3].get<double>(), k[4].get<double>(), k[5].get<double>()}});
    }
    for (const Json& p : s["pads"]) {
      pads.push_back({p[0].get<double>(), p[1].get<int>(), p[2].get<int>(), p[3].get<int>(), p[4].get<int>(),
                      p[5].get<int>(), p[6].get<int>(), p[7].get<int>()});
    }
    Json l = player_->Command("link");
    for (const Json& x : l["samples"]) {
      LinkAt a;
      a.t = x["t"].get<double>();
      a.sync = x["sync"].get<bool>();
      a.waiting = x["waiting"].get<int>();
      a.running = x["running"].get<int>();
      a.since_host = x["since_host"].get<double>();
      for (size_t i = 0; i < 4; ++i) a.rtt[i] = x["rtt"][i].is_null() ? -1 : x["rtt"][i].get<int>();
      a.rejected = x["rejected"].get<uint64_t>();
      a.own_snaps = x["own_snaps"].get<uint64_t>();
      a.rx = x["rx"].get<uint64_t>();
      a.tx = x["tx"].get<uint64_t>();
      a.begun = x["begun"].get<bool>();
      a.host_phase = x["host_phase"].get<int>();
      link.push_back(a);
    }
    Json t = player_->Command("lines " + std::to_string(lines.size()));
    for (const Json& x : t["lines"]) lines.push_back({x["t"].get<double>(), x["text"].get<std::string>()});
  }
  Json Status() { return player_->Command("status"); }

  // The first line that begins with `prefix` at or after `from`, or none.
  std::optional<TimedLine> FirstLine(const std::string& prefix, double from = 0.0) const {
    for (const TimedLine& l : lines) {
      if (l.t >= from && l.text.rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }
  std::vector<TimedLine> LinesWith(const std::string& prefix) const {
    std::vector<TimedLine> found;
    for (const TimedLine& l : lines) {
      if (l.text.rfind(prefix, 0) == 0) found.push_back(l);
    }
    return found;
  }
  std::string LineText() const {
    std::string text;
    for (const TimedLine& l : lines) text += player_->name() + " " + std::to_string(l.t) + ": " + l.text + "\n";
    return text;
  }
  // The kart's position at time t, between the two samples around it; none outside them.
  std::optional<std::array<double, 3>> KartAtTime(int kart, double t) const {
    const KartAt* before = nullptr;
    for (const KartAt& k : karts) {
      if (k.kart != kart) continue;
      if (k.t <= t) {
        before = &k;
        continue;
      }
      if (!before) return std::nullopt;
      const double f = (t - before->t) / (k.t - before->t);
      std::array<double, 3> p;
      for (size_t i = 0; i < 3; ++i) p[i] = before->p[i] + (k.p[i] - before->p[i]) * f;
      return p;
    }
    return std::nullopt;
  }

  std::vector<KartAt> karts;
  std::vector<PadRead> pads;
  std::vector<LinkAt> link;
  std::vector<TimedLine> lines;

 private:
  std::unique_ptr<PlayerProcess> player_;
};

// The press runs of `button` on pad `pad` read after `from`: {first read, last read}.
inline std::vector<std::pair<double, double>> PressRuns(const TitlePc& pc, int pad, int button, double from) {
  std::vector<std::pair<double, double>> runs;
  bool held = false;
  for (const PadRead& p : pc.pads) {
    if (p.pad != pad || p.t < from) continue;
    const bool down = (p.buttons & button) != 0;
    if (down && !held) runs.push_back({p.t, p.t});
    if (down) runs.back().second = p.t;
    held = down;
  }
  return runs;
}

// How often the title read pad `pad` between `from` and `until`, and how many
// of those reads were not neutral.
struct PadReadCount {
  int reads = 0;
  int driven = 0;
};
inline PadReadCount CountPadReads(const TitlePc& pc, int pad, double from, double until = INFINITY) {
  PadReadCount counted;
  for (const PadRead& p : pc.pads) {
    if (p.pad != pad || p.t < from || p.t > until) continue;
    ++counted.reads;
    counted.driven += p.neutral() ? 0 : 1;
  }
  return counted;
}

inline double Distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(values.size())));
  return values[i];
}

// Datagrams from a loopback socket that no seat's peer table holds.
class ForeignSender {
 public:
  ForeignSender() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ~ForeignSender() { ::close(fd_); }
  bool Send(uint16_t port, const RaceSyncMessage& message) {
    const std::vector<uint8_t> bytes = WriteRaceSyncMessage(message);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
};

class TwoPcRaceFixture : public ::testing::Test {
 protected:
  // Lobby, both PCs seated on the given path (2 direct, 3 relay) and their race settings.
  void StartPcs(int path, const std::string& host_race = "load=0 length=120",
                const std::string& guest_race = "load=3 ai=0.8 length=120") {
    lobby_ =
        std::make_unique<LobbyProcess>(std::vector<std::string>{"--test-admin", "--db", ":memory:", "--grace", "3"});
    ASSERT_TRUE(lobby_->running()) << lobby_->first_line();
    if (path == 3) {
      ASSERT_EQ(lobby_->Admin({{"cmd", "mangle_candidates"}, {"on", true}})["code"], "ok");
    }
    host_ = std::make_unique<TitlePc>("Ann", Environment());
    guest_ = std::make_unique<TitlePc>("Bob", Environment());
    ASSERT_TRUE(host_->player().running() && guest_->player().running());
    std::string room;
    ASSERT_NO_FATAL_FAILURE(SeatPlayers(host_->player(), guest_->player(), &room));
    ASSERT_NO_FATAL_FAILURE(WaitForPeerPaths(host_->player(), guest_->player(), path));
    ASSERT_EQ(host_->player().Command("race " + host_race), Json::object());
    ASSERT_EQ(guest_->player().Command("race " + guest_race), Json::object());
  }
  void TearDown() override {
    for (TitlePc* pc : {host_.get(), guest_.get()}) {
      if (pc && HasFailure()) {
        pc->Collect();
        std::cerr << pc->LineText() << pc->player().LogText();
      }
    }
    if (lobby_ && HasFailure()) std::cerr << lobby_->Log();
    host_.reset();
    guest_.reset();
  }
  std::map<std::string, std::string> Environment() {
    return PlayerEnvironment(lobby_->address(), stun_a_.endpoint().port, stun_b_.endpoint().port);
  }

  // Publishes race 1 and waits until both titles run it.
  void PublishRace() {
    Json published = host_->player().Command("publish 4");
    ASSERT_EQ(published["ok"], true) << published;
    for (TitlePc* pc : {host_.get(), guest_.get()}) {
      Json s;
      ASSERT_TRUE(Until([&] { return (s = pc->Status())["command_seen"] == true; }, 10s)) << s;
    }
  }
  // Both PCs with their race in phase 2, their readings collected.
  void RaceUntilPhase2(std::chrono::milliseconds limit = 20s) {
    for (TitlePc* pc : {host_.get(), guest_.get()}) {
      Json s;
      ASSERT_TRUE(Until([&] { return (s = pc->Status())["phase"] == 2; }, limit)) << s;
    }
    host_->Collect();
    guest_->Collect();
  }
  // Polls pred every 20 ms.
  static bool Until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Runs for `seconds`, collecting every half second.
  void RaceFor(double seconds) {
    const double end = SteadyNow() + seconds;
    while (SteadyNow() < end) {
      std::this_thread::sleep_for(500ms);
      host_->Collect();
      guest_->Collect();
    }
  }
  static double PhaseTime(const Json& status, int phase) { return status["phase_times"][phase].get<double>(); }

  // Per guest kart sample of `kart` in phase 2 within [from, to]: its distance
  // to where the host's same kart was `delay_min`..`delay_max` s earlier (the
  // nearest of a few points in between).
  std::vector<double> FollowDistances(int kart, double from, double to, double delay_min, double delay_max) {
    std::vector<double> out;
    for (const KartAt& g : guest_->karts) {
      if (g.kart != kart || g.phase != 2 || g.t < from || g.t > to) continue;
      double best = INFINITY;
      for (int i = 0; i <= 4; ++i) {
        const double delay = delay_min + (delay_max - delay_min) * i / 4.0;
        if (auto h = host_->KartAtTime(kart, g.t - delay)) best = std::min(best, Distance(g.p, *h));
      }
      if (std::isfinite(best)) out.push_back(best);
    }
    return out;
  }

  bool PanelShows(TitlePc& pc, int panel, int state, int character) {
    const Json p = pc.player().Command("panels")["panels"][panel];
    return p["state"] == state && p["character"] == character;
  }
  // Both titles on their character-select screen: each one's own panel (the
  // host's 0, the guest's 1) joined for its player, the other seat's for that seat.
  void JoinSelectPanels() {
    host_->player().Command("select 1");
    guest_->player().Command("select 1");
    ASSERT_TRUE(Until(
        [&] {
          return PanelShows(*host_, 0, 1, 0) && PanelShows(*guest_, 1, 1, 0) && PanelShows(*host_, 1, 1, 0) &&
                 PanelShows(*guest_, 0, 1, 0);
        },
        10s));
  }
  // The guest's player steps three places left and confirms; the host's panel
  // of the guest's seat follows. The host's readings are collected.
  void GuestPicksThreeLeft() {
    constexpr const char* kLeft = "0.07 buttons=0x4;0.09";
    guest_->player().Command(std::string("pad 0 0.2;") + kLeft + ";" + kLeft + ";" + kLeft + ";0.07 buttons=0x1000;0");
    ASSERT_TRUE(Until([&] { return PanelShows(*host_, 1, 2, 9); }, 10s)) << host_->player().Command("panels");
    host_->Collect();
  }

  tbx::test::StunResponder stun_a_{tbx::test::StunResponder::Mode::kNormal};
  tbx::test::StunResponder stun_b_{tbx::test::StunResponder::Mode::kNormal};
  std::unique_ptr<LobbyProcess> lobby_;
  std::unique_ptr<TitlePc> host_, guest_;
};

}  // namespace tbx::lobby::test

// Load client for tbx-lobby: starts the service on loopback (its own process, per-address limit raised),
// then measures signed-in links held, sign-ins per second with answer times, relay frames per second with
// forwarding times, and the service's memory; once with the players in memory and once in a database file.
// It exits 1 when a link fails to open, a sign-in is refused, a relay frame is lost or comes out of order,
// or a goal is missed: 10,000 links under 512 MiB, sign-ins at 10,000/s with answer p99 under 10 ms, relay
// at least 500,000 frames/s with forwarding p99 under 5 ms.
//
//   bench_lobby_load [--links N] [--rate PER_SECOND] [--pairs P] [--seconds S] [--window W] [--threads T]
//                    [--io-threads N (the service's; default its own)] [--db memory|file|both]
//
// Forwarding time is measured on probe pairs beside the loaded ones: each probe keeps one frame in flight,
// stamped when it is sent, so the time is the service's forwarding under load and not the client's window.
//
// The client writes its frames itself, masked, into one buffer per link that goes out in one socket write
// per read it handled, so the figures are the service's and not the client's. Beast would write on the
// link only to answer a ping or a close, and the service sends neither while the bench runs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_report.h"
#include "lobby/wire_stream.h"
#include "online/protocol/identity.h"
#include "online/protocol/relay_frame.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Conn;
void StartWrites(std::vector<std::shared_ptr<Conn>>& conns);

// The stream under a client's WebSocket. Beast reads from the socket only once it has handed over every
// whole message it holds, so before that read the writes its handlers queued start: a host's answers to
// a burst of frames go out in one write per link, not one per frame.
template <class Next>
class WritesBeforeRead {
 public:
  using executor_type = typename Next::executor_type;
  template <class... Args>
  explicit WritesBeforeRead(Args&&... args) : next_(std::forward<Args>(args)...) {}
  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  void Queue(std::shared_ptr<Conn> conn) { queued_.push_back(std::move(conn)); }
  void StartQueued() { StartWrites(queued_); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    StartQueued();
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, WritesBeforeRead& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_, std::forward<Handler>(handler));
  }

 private:
  Next next_;
  std::vector<std::shared_ptr<Conn>> queued_;
};

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(asio::io_context& ioc) : ws(ioc) {}
  websocket::stream<WritesBeforeRead<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::string out, writing_bytes;  // whole frames waiting, and those being written
  uint8_t mask[4] = {0x5a, 0x17, 0xc3, 0x2e};
  bool writing = false;
  bool open = false;
  int64_t seq = 0;
  std::unordered_map<int64_t, std::function<void(const Json&)>> pending;
  std::function<void(const Json&)> on_event;
  std::function<void(const uint8_t*, size_t)> on_binary;
  std::string token, code;

  void Connect(const tcp::endpoint& to, std::function<void(bool)> done) {
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    beast::get_lowest_layer(ws).async_connect(to, [self = shared_from_this(), done](beast::error_code ec) {
      if (ec) return done(false);
      beast::get_lowest_layer(self->ws).socket().set_option(tcp::no_delay(true));
      self->ws.async_handshake("127.0.0.1", "/", [self, done](beast::error_code ec) {
        beast::get_lowest_layer(self->ws).expires_never();
        if (ec) return done(false);
        self->open = true;
        self->Read();
        done(true);
      });
    });
  }

  void Read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->open = false;
        self->ws.next_layer().StartQueued();
        return;
      }
      auto data = self->buffer.cdata();
      if (self->ws.got_text()) {
        Json j = Json::parse(static_cast<const char*>(data.data()), static_cast<const char*>(data.data()) + data.size(),
                             nullptr, false);
        if (j.is_object() && j.contains("re")) {
          auto it = self->pending.find(j["re"].get<int64_t>());
          if (it != self->pending.end()) {
            auto cb = std::move(it->second);
            self->pending.erase(it);
            cb(j);
          }
        } else if (j.is_object() && self->on_event) {
          self->on_event(j);
        }
      } else if (self->on_binary) {
        self->on_binary(static_cast<const uint8_t*>(data.data()), data.size());
      }
      self->buffer.consume(self->buffer.size());
      self->Read();
    });
  }

  // `reader`: sent while handling that link's message; the write starts before the reader reads again.
  void Send(const void* bytes, size_t size, bool binary, Conn* reader = nullptr);

  void Write() {
    if (out.empty()) {
      writing = false;
      return;
    }
    writing_bytes.swap(out);
    out.clear();
    asio::async_write(beast::get_lowest_layer(ws).socket(), asio::buffer(writing_bytes),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_bytes.clear();
                        if (ec) return;
                        self->Write();
                      });
  }

  void Request(Json message, std::function<void(const Json&)> cb) {
    int64_t s = ++seq;
    message["seq"] = s;
    pending[s] = std::move(cb);
    std::string text = message.dump();
    Send(text.data(), text.size(), false);
  }
};

void StartWrites(std::vector<std::shared_ptr<Conn>>& conns) {
  if (conns.empty()) return;
  auto starting = std::move(conns);
  conns.clear();
  for (auto& c : starting) c->Write();
}

void Conn::Send(const void* bytes, size_t size, bool binary, Conn* reader) {
  tbx::lobby::AppendWebSocketFrame(out, binary ? 2 : 1, bytes, size, mask);
  if (writing || !open) return;
  writing = true;
  if (reader) return reader->ws.next_layer().Queue(shared_from_this());
  // Otherwise the write starts after this turn of the loop, taking every frame queued by then.
  asio::post(ws.get_executor(), [self = shared_from_this()] { self->Write(); });
}

struct Worker {
  asio::io_context ioc;
  std::vector<std::shared_ptr<Conn>> conns;
  std::thread thread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<int64_t> latencies;  // ns
  std::mutex mutex;
};

std::string RandomToken(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 64; ++i) t += hex[rng() & 15];
  return t;
}

// The host's CPU time so far from /proc/stat, in ticks: all of it, and what the hypervisor took for
// other guests (steal). Figures from machines with different steal are not comparable.
struct CpuTicks {
  uint64_t total = 0, steal = 0;
};
CpuTicks ReadCpuTicks() {
  CpuTicks t;
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  uint64_t value = 0;
  for (int field = 0; field < 8 && in >> value; ++field) {
    t.total += value;  // user nice system idle iowait irq softirq steal
    if (field == 7) t.steal = value;
  }
  return t;
}
double StealPercent(const CpuTicks& from, const CpuTicks& to) {
  uint64_t total = to.total - from.total;
  return total ? 100.0 * static_cast<double>(to.steal - from.steal) / static_cast<double>(total) : 0.0;
}

long RssKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1e6;
}

Json Hello(const Conn& c) {
  return {{"op", "hello"},      {"proto", 1},          {"game", "tumbo-racers-pc"}, {"image", "tbx-usa-0123abcd"},
          {"build", 1},         {"player", c.code},    {"token", c.token},          {"name", "Load"},
          {"version", "0.1.0"}, {"platform", "Linux"}, {"presence", true},          {"relay", true}};
}

template <class F>
void Wait(F done, int seconds, const char* what) {
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > until) bench::Fail("lobby_load", std::string("timed out waiting for ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

constexpr int kProbePairs = 4;

struct Options {
  int links = 10000, pairs = 64, seconds = 5, window = 16, threads = 4, io_threads = 0;
  double rate = 10000;
};

struct Figures {
  double sign_in_rate = 0, sign_in_p99 = 0, relay_rate = 0, relay_p99 = 0, mib_links = 0;
  double sign_in_steal = 0;  // percent of the host's CPU while the sign-ins ran
  int greeted = 0;
};

Figures RunOnce(const Options& o, const std::string& db);

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string db = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--links")
      o.links = std::atoi(argv[i + 1]);
    else if (a == "--rate")
      o.rate = std::atof(argv[i + 1]);
    else if (a == "--pairs")
      o.pairs = std::atoi(argv[i + 1]);
    else if (a == "--seconds")
      o.seconds = std::atoi(argv[i + 1]);
    else if (a == "--window")
      o.window = std::atoi(argv[i + 1]);
    else if (a == "--threads")
      o.threads = std::atoi(argv[i + 1]);
    else if (a == "--io-threads")
      o.io_threads = std::atoi(argv[i + 1]);
    else if (a == "--db")
      db = argv[i + 1];
  }
  o.pairs = std::max(1, std::min(o.pairs, o.links / 2 - kProbePairs));
  std::vector<std::pair<std::string, Figures>> runs;
  if (db == "memory" || db == "both") runs.emplace_back("memory", RunOnce(o, ":memory:"));
  if (db == "file" || db == "both") {
    const std::string file =
        (std::filesystem::temp_directory_path() / ("tbx-bench-lobby-" + std::to_string(getpid()) + ".db")).string();
    runs.emplace_back("file", RunOnce(o, file));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file + suffix);
  }
  bench::Require("lobby_load", !runs.empty(), "--db is memory, file or both");
  // The worst of the runs against each goal.
  Figures worst = runs.front().second;
  for (const auto& [name, f] : runs) {
    worst.sign_in_rate = std::min(worst.sign_in_rate, f.sign_in_rate);
    worst.sign_in_p99 = std::max(worst.sign_in_p99, f.sign_in_p99);
    worst.sign_in_steal = std::max(worst.sign_in_steal, f.sign_in_steal);
    worst.relay_rate = std::min(worst.relay_rate, f.relay_rate);
    worst.relay_p99 = std::max(worst.relay_p99, f.relay_p99);
    worst.mib_links = std::max(worst.mib_links, f.mib_links);
  }
  // Achieved sign-ins fall short of the offered rate by the last answers' time.
  const bool met = (o.links < 10000 || worst.mib_links < 512) && worst.sign_in_rate >= 0.98 * 10000 &&
                   worst.sign_in_p99 < 10 && worst.relay_rate >= 500000 && worst.relay_p99 < 5;
  std::fflush(stdout);
  const int code = bench::Finish(
      "lobby_load",
      bench::Format("%d links in %.0f MiB, sign-ins %.0f/s p99 %.2f ms (host steal up to %.1f %%), relay %.0f frames/s "
                    "p99 %.2f ms",
                    o.links, worst.mib_links, worst.sign_in_rate, worst.sign_in_p99, worst.sign_in_steal,
                    worst.relay_rate, worst.relay_p99),
      0.0, "",
      "10,000 links under 512 MiB, 10,000 sign-ins/s with p99 under 10 ms, 500,000 frames/s with p99 under 5 ms", met);
  std::fflush(stdout);
  std::_Exit(code);  // the links die with the process
}

namespace {

Figures RunOnce(const Options& o, const std::string& db) {
  const int links = o.links, pairs = o.pairs, seconds = o.seconds, window = o.window, threads = o.threads,
            io_threads = o.io_threads;
  const double rate = o.rate;
  std::printf("== players %s\n", db == ":memory:" ? "in memory" : "in a database file");

  // The service, in its own process.
  // The service sits in bin/ beside this program's bench/ folder.
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string here = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
  std::string program = here.substr(0, here.rfind('/')) + "/../bin/tbx-lobby";
  std::vector<std::string> args = {
      program,   "--listen",          "127.0.0.1:0", "--db",         db,        "--links-per-address",
      "19000",   "--max-links",       "19000",       "--hello-rate", "1000000", "--hello-burst",
      "1000000", "--op-rate",         "1000000",     "--op-burst",   "1000000", "--idle-timeout",
      "600",     "--sign-in-timeout", "600",         "--max-rooms",  "100000",  "--rooms-per-prefix",
      "100000"};  // every pair hosts from 127.0.0.1
  if (io_threads > 0) args.insert(args.end(), {"--io-threads", std::to_string(io_threads)});
  std::vector<char*> av;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  int out[2];
  bench::Require("lobby_load", pipe(out) == 0, "a pipe for the service's first line");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0)
    bench::Fail("lobby_load", "cannot start " + program);
  close(out[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  auto colon = line.rfind(':');
  bench::Require("lobby_load", line.rfind("listening on ", 0) == 0 && colon != std::string::npos,
                 "the service starts: " + line);
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(line.substr(colon + 1))));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long rss_idle = RssKiB(pid, "VmRSS:");

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    workers.push_back(std::make_unique<Worker>());
    auto& w = *workers.back();
    w.work.emplace(w.ioc.get_executor());
    w.thread = std::thread([&w] { w.ioc.run(); });
  }
  std::mt19937_64 rng(42);
  std::vector<std::shared_ptr<Conn>> all;
  for (int i = 0; i < links; ++i) {
    auto& w = *workers[i % threads];
    auto c = std::make_shared<Conn>(w.ioc);
    c->token = RandomToken(rng);
    c->code = tbx::online::FriendCodeFromToken(c->token);
    w.conns.push_back(c);
    all.push_back(c);
  }

  // 1. Links: connect them all, at most 256 handshakes in flight.
  std::atomic<int> connected{0}, failed{0}, in_flight{0};
  auto t0 = Clock::now();
  for (int i = 0; i < links; ++i) {
    while (in_flight.load() >= 256) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ++in_flight;
    auto c = all[i];
    asio::post(c->ws.get_executor(), [&, c] {
      c->Connect(server, [&](bool ok) {
        --in_flight;
        (ok ? connected : failed)++;
      });
    });
  }
  Wait([&] { return connected + failed == links; }, 120, "connections");
  double connect_s = std::chrono::duration<double>(Clock::now() - t0).count();

  // 2. Sign-ins at the given rate, answer time per hello.
  std::atomic<int> greeted{0}, refused{0};
  auto t1 = Clock::now();
  CpuTicks cpu_before_hellos = ReadCpuTicks();
  for (int i = 0; i < links; ++i) {
    auto due = t1 + std::chrono::nanoseconds(static_cast<int64_t>(i * 1e9 / rate));
    std::this_thread::sleep_until(due);
    auto c = all[i];
    auto& w = *workers[i % threads];
    asio::post(w.ioc, [&, c, wp = &w] {
      if (!c->open) {
        ++refused;
        return;
      }
      int64_t start = NowNs();
      c->Request(Hello(*c), [&, start, wp](const Json& a) {
        int64_t took = NowNs() - start;
        if (a.value("code", "") != "ok") {
          ++refused;
          return;
        }
        {
          std::lock_guard lock(wp->mutex);
          wp->latencies.push_back(took);
        }
        ++greeted;
      });
    });
  }
  Wait([&] { return greeted + refused >= connected.load(); }, 120, "sign-ins");
  double hello_s = std::chrono::duration<double>(Clock::now() - t1).count();
  double hello_steal = StealPercent(cpu_before_hellos, ReadCpuTicks());
  std::vector<int64_t> hello_lat;
  for (auto& w : workers) hello_lat.insert(hello_lat.end(), w->latencies.begin(), w->latencies.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss_links = RssKiB(pid, "VmRSS:");

  // 3. Relay: pairs of friends, one hosts, invites the other, the guest sends frames to the host. The
  // loaded pairs keep `window` frames in flight; the probe pairs one each, and only they are timed.
  std::atomic<int> ready{0};
  struct Pair {
    std::shared_ptr<Conn> host, guest;
    uint32_t host_token = 0, guest_token = 0;
    uint32_t sequence = 0;  // last sent
    uint32_t received = 0;  // last received
    bool probe = false;
    Worker* worker = nullptr;
  };
  std::atomic<int> out_of_order{0};
  std::vector<std::shared_ptr<Pair>> set;
  const int all_pairs = pairs + kProbePairs;
  for (int p = 0; p < all_pairs; ++p) {
    auto pr = std::make_shared<Pair>();
    // Both links of a pair in the same worker: their callbacks never cross threads.
    pr->host = workers[p % threads]->conns[2 * (p / threads)];
    pr->guest = workers[p % threads]->conns[2 * (p / threads) + 1];
    pr->worker = workers[p % threads].get();
    pr->probe = p >= pairs;
    set.push_back(pr);
    auto& w = *workers[p % threads];
    asio::post(w.ioc, [&, pr] {
      pr->guest->on_event = [&, pr](const Json& e) {
        std::string ev = e.value("ev", "");
        if (ev == "friend.request") {
          pr->guest->Request({{"op", "friends.accept"}, {"player", pr->host->code}}, [&, pr](const Json&) {
            pr->host->Request({{"op", "room.host"}, {"capacity", 2}}, [&, pr](const Json& a) {
              pr->host_token = a["relay_token"];
              pr->host->Request({{"op", "invite.send"}, {"player", pr->guest->code}}, [](const Json&) {});
            });
          });
        } else if (ev == "invite.received") {
          pr->guest->Request({{"op", "invite.accept"}, {"invite", e["invite"]["id"]}}, [&, pr](const Json& a) {
            pr->guest_token = a["relay_token"];
            ++ready;
          });
        }
      };
      pr->host->Request({{"op", "friends.add"}, {"code", pr->guest->code}}, [](const Json&) {});
    });
  }
  Wait([&] { return ready.load() == all_pairs; }, 60, "rooms");
  for (auto& w : workers) {
    std::lock_guard lock(w->mutex);
    w->latencies.clear();
  }

  std::atomic<bool> running{true};
  std::atomic<int64_t> delivered{0}, sent{0};
  for (auto& pr : set) {
    auto send_one = [pr, &sent](Conn* reader) {
      uint8_t payload[64] = {};
      int64_t now = NowNs();
      std::memcpy(payload, &now, sizeof now);
      auto frame = tbx::online::BuildRelayFrame(pr->guest_token, ++pr->sequence, 0, payload, sizeof payload);
      ++sent;
      pr->guest->Send(frame.data(), frame.size(), true, reader);
    };
    Worker* w = pr->worker;
    pr->host->on_binary = [&, pr, send_one, w](const uint8_t* data, size_t size) {
      const auto frame = tbx::online::ParseRelayFrame(data, size, nullptr);
      if (!frame || frame->payload.size() < 8) {
        ++out_of_order;
        return;
      }
      if (frame->sequence != pr->received + 1) ++out_of_order;
      pr->received = frame->sequence;
      ++delivered;
      if (pr->probe) {
        int64_t stamped;
        std::memcpy(&stamped, frame->payload.data(), sizeof stamped);
        std::lock_guard lock(w->mutex);
        w->latencies.push_back(NowNs() - stamped);
      }
      if (running) send_one(pr->host.get());
    };
    const int in_flight = pr->probe ? 1 : window;
    asio::post(pr->guest->ws.get_executor(), [send_one, in_flight] {
      for (int i = 0; i < in_flight; ++i) send_one(nullptr);
    });
  }
  auto t2 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int64_t frames = delivered.load();
  double relay_s = std::chrono::duration<double>(Clock::now() - t2).count();
  running = false;
  // Every frame sent must arrive, once and in order.
  const auto drain_until = Clock::now() + std::chrono::seconds(10);
  while (delivered.load() < sent.load() && Clock::now() < drain_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<int64_t> relay_lat;
  for (auto& w : workers) {
    std::lock_guard lock(w->mutex);
    relay_lat.insert(relay_lat.end(), w->latencies.begin(), w->latencies.end());
  }
  long rss_peak = RssKiB(pid, "VmHWM:");

  std::printf("links: %d requested, %d connected, %d failed (%.1f s to connect)\n", links, connected.load(),
              failed.load(), connect_s);
  std::printf(
      "sign-ins: %d ok, %d refused, %.0f/s offered, %.0f/s achieved; answer p50 %.2f ms, p99 %.2f ms, max %.2f ms "
      "(accepted answers); host steal %.1f %%\n",
      greeted.load(), refused.load(), rate, greeted / hello_s, Percentile(hello_lat, 0.5), Percentile(hello_lat, 0.99),
      Percentile(hello_lat, 1.0), hello_steal);
  std::printf("service memory: %ld KiB idle, %ld KiB with %d signed-in links (%.1f KiB per link), peak %ld KiB\n",
              rss_idle, rss_links, greeted.load(), greeted ? static_cast<double>(rss_links - rss_idle) / greeted : 0.0,
              rss_peak);
  std::printf(
      "relay: %d pairs, window %d, %d client threads, service io-threads %s: %.0f frames/s; forwarding (%d probe "
      "pairs) p50 %.3f ms, p99 %.3f ms\n",
      pairs, window, threads, io_threads > 0 ? std::to_string(io_threads).c_str() : "default",
      static_cast<double>(frames) / relay_s, kProbePairs, Percentile(relay_lat, 0.5), Percentile(relay_lat, 0.99));

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  for (auto& w : workers) {
    w->work.reset();
    w->ioc.stop();
    w->thread.join();
  }
  bench::Require("lobby_load", failed.load() == 0, std::to_string(failed.load()) + " links failed to open");
  bench::Require("lobby_load", refused.load() == 0, std::to_string(refused.load()) + " sign-ins were refused");
  bench::Require("lobby_load", delivered.load() == sent.load(),
                 std::to_string(sent.load() - delivered.load()) + " relay frames were lost");
  bench::Require("lobby_load", out_of_order.load() == 0,
                 std::to_string(out_of_order.load()) + " relay frames came out of order or malformed");
  Figures f;
  f.greeted = greeted.load();
  f.sign_in_rate = greeted / hello_s;
  f.sign_in_p99 = Percentile(hello_lat, 0.99);
  f.sign_in_steal = hello_steal;
  f.relay_rate = static_cast<double>(frames) / relay_s;
  f.relay_p99 = Percentile(relay_lat, 0.99);
  f.mib_links = static_cast<double>(rss_links) / 1024.0;
  // The links of this run end with its worker threads; their sockets close with the process.
  for (auto& w : workers) w->conns.clear();
  return f;
}

}  // namespace

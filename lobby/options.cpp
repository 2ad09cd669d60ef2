/*
 * Turns the command line into an Options value, or into an error text at the first argument that
 * does not fit. ParseOptions looks each argument up in two tables built over the Options being
 * filled: one of switches that clear a capability, one of options whose function checks the value
 * and stores it straight into its field. The tables point into that local object, so they serve
 * only within the call. Rules that span several options are checked after the loop, since options
 * may come in any order.
 */
#include "lobby/options.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

namespace tbx::lobby {
namespace {

// The whole text must be a decimal number within min and max: "12x" fails because parsing stops
// before the x, and an empty text or one beyond int64 fails with an error code. `out` is written
// only on success.
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
  *out = value;
  return true;
}

// Fractions are allowed and rounded to whole milliseconds: "1.5" gives 1500. std::stod throws when
// there is no number or it is out of range, hence the catch; it also accepts "nan" and "inf",
// hence the finite check. The upper limit of 1e7 seconds gives 1e10 ms, well within int64.
bool ParseSeconds(const std::string& text, int64_t* ms) {
  try {
    size_t used = 0;
    double seconds = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(seconds) || seconds < 0 || seconds > 1e7) return false;
    *ms = static_cast<int64_t>(std::llround(seconds * 1000.0));
    return true;
  } catch (...) {
    return false;
  }
}

// Parses like ParseSeconds but keeps the fraction and refuses zero. It serves the bursts as well
// as the rates.
bool ParseRate(const std::string& text, double* out) {
  try {
    size_t used = 0;
    double value = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(value) || value <= 0 || value > 1e9) return false;
    *out = value;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Names are not resolved: apart from "localhost", any host name fails to parse as an address and
// counts as not loopback.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

std::string UsageText() {
  return "usage: tbx-lobby [options]\n"
         "  --listen HOST:PORT        address to listen on (default 127.0.0.1:7100; port 0 picks one)\n"
         "  --db PATH                 SQLite file of players and friendships (:memory: for tests)\n"
         "  --tls-cert FILE --tls-key FILE   serve wss:// with this certificate chain and key\n"
         "  --image ID                accept only this image id (repeatable; default: any tbx-usa-XXXXXXXX)\n"
         "  --links-per-address N     open links from one address (default 16)\n"
         "  --max-links N             open links in all (default 19000)\n"
         "  --max-message BYTES       largest text message (default 65536)\n"
         "  --hello-rate R --hello-burst N   sign-ins per second per address (default 10, burst 20)\n"
         "  --op-rate R --op-burst N  texts per second per link (default 50, burst 100)\n"
         "  --text-rate BYTES --text-burst BYTES   text bytes per second per link (default 65536, burst 262144)\n"
         "  --max-queued-bytes N      bytes waiting to be sent on all links together (default 536870912)\n"
         "  --max-rooms N             open rooms in all (default 5000)\n"
         "  --rooms-per-prefix N      open rooms hosted from one IPv4 /24 or IPv6 /64 (default 250)\n"
         "  --io-threads N            network threads (default: one per core, at most 4)\n"
         "  --grace SECONDS           hold a disconnected seat this long (default 30)\n"
         "  --invite-ttl SECONDS      invitation lifetime (default 60)\n"
         "  --idle-timeout SECONDS    drop a link silent this long (default 60)\n"
         "  --sign-in-timeout SECONDS drop a link that has not signed in this long after its upgrade (default 5)\n"
         "  --room-idle SECONDS       close a room untouched this long (default 3600)\n"
         "  --forget-after-days N     remove players unseen this long with no friend or request (default 30; 0: "
         "never)\n"
         "  --no-relay --no-public-endpoints --no-four-player-rooms --no-seat-routing\n"
         "  --no-race-telemetry --no-room-reopen   switch capabilities off\n"
         "  --worker-build TEXT       build text reported in the capabilities\n"
         "  --test-admin              enable the test-control endpoint (loopback listen address only)\n"
         "  --seed N                  deterministic ids (with --test-admin only)\n";
}

// hardware_concurrency may return 0 when the count is unknown, which the clamp raises to 1; 16
// cores give 4.
int DefaultIoThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

// Returns nothing both on an error and for --help; `help` tells the two apart, and `error` holds
// the text to print in either case. Both pointers may be null.
std::optional<Options> ParseOptions(int argc, const char* const* argv, std::string* error, bool* help) {
  Options o;
  if (help) *help = false;
  auto fail = [&](std::string text) -> std::optional<Options> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };

  // Every switch here can only turn its capability off; repeating one changes nothing.
  std::map<std::string, bool*> switches_off = {
      {"--no-relay", &o.caps.relay_supported},
      {"--no-public-endpoints", &o.caps.public_endpoints},
      {"--no-four-player-rooms", &o.caps.four_player_rooms},
      {"--no-seat-routing", &o.caps.seat_routing},
      {"--no-race-telemetry", &o.caps.race_telemetry},
      {"--no-room-reopen", &o.caps.room_reopen},
  };
  // The inner function copies the target pointer and the range, since it runs after int_flag has
  // returned. The range given must itself fit an int, because the result is cast without another
  // check.
  auto int_flag = [](int* target, int64_t min, int64_t max) {
    return std::function<bool(const std::string&)>([=](const std::string& v) {
      int64_t n;
      if (!ParseInt(v, min, max, &n)) return false;
      *target = static_cast<int>(n);
      return true;
    });
  };
  auto size_flag = [](size_t* target, int64_t min, int64_t max) {
    return std::function<bool(const std::string&)>([=](const std::string& v) {
      int64_t n;
      if (!ParseInt(v, min, max, &n)) return false;
      *target = static_cast<size_t>(n);
      return true;
    });
  };
  auto seconds_flag = [](int64_t* target) {
    return std::function<bool(const std::string&)>([=](const std::string& v) { return ParseSeconds(v, target); });
  };
  auto rate_flag = [](double* target) {
    return std::function<bool(const std::string&)>([=](const std::string& v) { return ParseRate(v, target); });
  };
  bool seed_given = false;
  std::map<std::string, std::function<bool(const std::string&)>> valued = {
      {"--listen",
       [&](const std::string& v) {
         // The last colon separates the port, so an IPv6 host, which has colons of its own, stays
         // whole. A missing host is refused.
         auto colon = v.rfind(':');
         if (colon == std::string::npos || colon == 0) return false;
         std::string host = v.substr(0, colon);
         // Brackets around an IPv6 host are dropped, because IsLoopbackHost's address parser does
         // not take them.
         if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
         int64_t port;
         if (!ParseInt(v.substr(colon + 1), 0, 65535, &port)) return false;
         o.host = host;
         o.port = static_cast<uint16_t>(port);
         return true;
       }},
      {"--db",
       [&](const std::string& v) {
         o.db = v;
         return !v.empty();
       }},
      {"--tls-cert",
       [&](const std::string& v) {
         o.tls_cert = v;
         return !v.empty();
       }},
      {"--tls-key",
       [&](const std::string& v) {
         o.tls_key = v;
         return !v.empty();
       }},
      {"--image",
       [&](const std::string& v) {
         // Each --image adds to the list, while a repeated single-valued option replaces the
         // earlier value.
         o.images.push_back(v);
         return !v.empty();
       }},
      {"--worker-build",
       [&](const std::string& v) {
         o.caps.worker_build = v;
         return true;
       }},
      {"--seed",
       [&](const std::string& v) {
         int64_t n;
         if (!ParseInt(v, 0, INT64_MAX, &n)) return false;
         o.seed = static_cast<uint64_t>(n);
         // 0 is a valid seed, so the value alone could not show whether the option was given.
         seed_given = true;
         return true;
       }},
      {"--links-per-address", int_flag(&o.limits.links_per_address, 1, 1'000'000)},
      {"--max-links", int_flag(&o.limits.max_links, 1, 1'000'000)},
      {"--max-message", size_flag(&o.limits.max_message, 1024, 4 * 1024 * 1024)},
      {"--max-rooms", int_flag(&o.limits.max_rooms, 1, 1'000'000)},
      {"--rooms-per-prefix", int_flag(&o.limits.rooms_per_prefix, 1, 1'000'000)},
      {"--io-threads", int_flag(&o.io_threads, 1, 64)},
      {"--min-players", int_flag(&o.caps.min_players, 1, 4)},
      {"--hello-rate", rate_flag(&o.limits.hello_rate)},
      {"--hello-burst", rate_flag(&o.limits.hello_burst)},
      {"--op-rate", rate_flag(&o.limits.op_rate)},
      {"--op-burst", rate_flag(&o.limits.op_burst)},
      {"--text-rate", rate_flag(&o.limits.text_byte_rate)},
      {"--text-burst", rate_flag(&o.limits.text_byte_burst)},
      {"--max-queued-bytes", size_flag(&o.limits.max_queued_bytes, 1 << 20, int64_t(1) << 40)},
      {"--sign-in-timeout", seconds_flag(&o.timers.sign_in_ms)},
      {"--grace", seconds_flag(&o.timers.grace_ms)},
      {"--invite-ttl", seconds_flag(&o.timers.invite_ttl_ms)},
      {"--idle-timeout", seconds_flag(&o.timers.idle_link_ms)},
      {"--room-idle", seconds_flag(&o.timers.room_idle_ms)},
      {"--forget-after-days", int_flag(&o.timers.forget_after_days, 0, 36'500)},
  };

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Help ends the parse where it stands: a bad option before it is reported instead, and
    // whatever follows it is not looked at.
    if (arg == "--help" || arg == "-h") {
      if (help) *help = true;
      return fail(UsageText());
    }
    if (arg == "--test-admin") {
      o.test_admin = true;
      continue;
    }
    // The whole argument is compared, so a switch given a value, as in "--no-relay=1", is not
    // found here and ends as an unknown option.
    if (auto it = switches_off.find(arg); it != switches_off.end()) {
      *it->second = false;
      continue;
    }
    std::string value;
    bool inline_value = false;
    // Only the first "=" splits, so "--db=a=b" gives the value "a=b".
    if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    auto it = valued.find(arg);
    if (it == valued.end()) return fail("unknown option " + arg);
    if (!inline_value) {
      if (i + 1 >= argc) return fail("option " + arg + " needs a value");
      // The value is the next argument as it stands; advancing `i` keeps the loop from reading it
      // as an option.
      value = argv[++i];
    }
    if (!it->second(value)) return fail("bad value for " + arg + ": " + value);
  }
  // Any text the size limit lets through must fit the byte budget.
  o.limits.text_byte_burst = std::max(o.limits.text_byte_burst, static_cast<double>(o.limits.max_message));
  // The test is true when just one of the two is empty: both or neither pass.
  if (o.tls_cert.empty() != o.tls_key.empty()) return fail("--tls-cert and --tls-key go together");
  // Checked here because --listen may come after --test-admin and change the host.
  if (o.test_admin && !IsLoopbackHost(o.host)) return fail("--test-admin needs a loopback listen address");
  if (seed_given && !o.test_admin) return fail("--seed needs --test-admin");
  return o;
}

}  // namespace tbx::lobby

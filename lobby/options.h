#pragma once
// Command line of tbx-lobby: where it listens, where it keeps players, its limits and timers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tbx::lobby {

// One network thread per core, at most 4: four carry the relay well past its target, and since the
// lobby's state is shared under one lock, more threads gain little.
int DefaultIoThreads();

struct Capabilities {
  std::string worker_build = "tbx-lobby-1";
  bool public_endpoints = true;
  bool relay_supported = true;
  int relay_max_payload = 1472;
  int min_players = 2;
  bool four_player_rooms = true;
  bool seat_routing = true;
  bool race_telemetry = true;
  bool room_reopen = true;
};

struct Limits {
  int links_per_address = 16;      // open WebSocket links from one address
  int max_links = 19000;           // all links together (the process has 20,000 files)
  size_t max_message = 64 * 1024;  // one text message
  double hello_rate = 10;          // sign-ins per second per address (token bucket)
  double hello_burst = 20;
  double op_rate = 50;  // texts per second per link
  double op_burst = 100;
  double text_byte_rate = 64 * 1024;    // text bytes per second per link, charged before a text is read
  double text_byte_burst = 256 * 1024;  // at least max_message
  int max_incoming_requests = 200;      // open incoming friend requests per player
  int max_rooms = 5000;
  int rooms_per_prefix = 250;  // open rooms hosted from one IPv4 /24 or IPv6 /64
  int max_friends = 200;
  int max_requests = 100;  // open outgoing friend requests per player
  int max_invites_per_room = 16;
  size_t max_text_queue = 1024 * 1024;   // bytes of every kind waiting on one link before it is dropped
  size_t max_binary_queue = 512;         // relay frames waiting on one link
  size_t max_queued_bytes = 512u << 20;  // all links together; past it the links with most waiting go
};

struct Timers {
  int64_t grace_ms = 30'000;  // a seat whose link went stays "reconnecting" this long
  int64_t invite_ttl_ms = 60'000;
  int64_t idle_link_ms = 60'000;     // a link silent this long is dropped (clients ping every 20 s)
  int64_t room_idle_ms = 3'600'000;  // an open room nobody touched this long expires
  int64_t handshake_ms = 10'000;
  int64_t first_request_ms = 2'000;  // from accept to the whole first request (TLS handshake included)
  int64_t sign_in_ms = 5'000;        // from the upgrade to a successful hello
  int forget_after_days = 30;        // a player unseen this long, with no friend or request, is removed; 0: never
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 7100;
  std::string db = "tbx-lobby.sqlite";
  std::string tls_cert;
  std::string tls_key;
  bool test_admin = false;
  int io_threads = DefaultIoThreads();
  std::optional<uint64_t> seed;     // seedable ids, test admin only
  std::vector<std::string> images;  // accepted image ids; empty: any well-formed id
  Capabilities caps;
  Limits limits;
  Timers timers;
};

// Parses argv. On failure returns nothing and sets *error; "--help" sets *error to the usage text
// and *help to true.
std::optional<Options> ParseOptions(int argc, const char* const* argv, std::string* error, bool* help);
std::string UsageText();
bool IsLoopbackHost(const std::string& host);

}  // namespace tbx::lobby

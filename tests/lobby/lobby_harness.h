#pragma once
// Test harness for tbx-lobby: the service as a child process on 127.0.0.1 port 0, and a plain
// Boost.Beast WebSocket client that collects what the service sends.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tbx::lobby::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string LobbyProgram();

class LobbyProcess {
 public:
  // Starts tbx-lobby with these arguments plus --listen 127.0.0.1:0 (unless given) and waits for its
  // "listening on" line.
  explicit LobbyProcess(std::vector<std::string> args = {});
  // The same, started through a program that ends by running the service: prefix is its command line
  // (full path first) and the service's path and arguments follow it.
  LobbyProcess(std::vector<std::string> args, std::vector<std::string> prefix);
  ~LobbyProcess();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  std::string address() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& first_line() const { return first_line_; }
  // SIGTERM (or the given signal) and wait; the exit status as waitpid reports it, -1 when it did not end.
  int Stop(int signal_number = 15, std::chrono::milliseconds limit = 5s);
  // How it ended, as waitpid reports it (a service that did not start has ended already); -1 before.
  int exit_status() const { return exit_status_; }
  bool Alive();
  std::string Log() const;  // what the service wrote to stderr
  // Whether the log shows `text` within `limit`: the service writes its log from a thread of its own,
  // so a line about something that just happened may reach the file a moment later.
  bool LogShows(const std::string& text, std::chrono::milliseconds limit = 5s) const;

  Json Admin(const Json& command);

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
  uint16_t port_ = 0;
  std::string first_line_;
  std::string log_path_;
};

// HTTP GET on loopback; status 0 on failure.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
HttpAnswer HttpGet(uint16_t port, const std::string& target);
HttpAnswer HttpPost(uint16_t port, const std::string& target, const std::string& body);

// The status of an upgrade request answered without a WebSocket (101 when it would be accepted).
int UpgradeStatus(uint16_t port);

struct Message {
  bool binary = false;
  std::string data;
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  // Upgrade to a WebSocket; false with the HTTP status (0 when none came) on failure.
  bool Connect(uint16_t port, int* status = nullptr);
  bool SendText(const std::string& text);
  bool SendBinary(const std::vector<uint8_t>& bytes);
  bool SendPing();  // a WebSocket ping control frame
  // Waits until the service has answered that many pings with pongs.
  bool PongsSeen(int count, std::chrono::milliseconds timeout = 5s);
  void Close();   // normal close handshake
  void Abort();   // drops the TCP connection without a close handshake
  bool closed();  // the service ended the link

  // The next message matching pred (others stay queued), or nothing after the timeout.
  std::optional<Message> Take(const std::function<bool(const Message&)>& pred, std::chrono::milliseconds timeout = 5s);
  std::optional<Json> TakeJson(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 5s);
  std::optional<Json> Event(const std::string& name, std::chrono::milliseconds timeout = 5s);
  std::optional<std::vector<uint8_t>> Binary(std::chrono::milliseconds timeout = 5s);
  // Waits the time and tells whether a message matching pred came.
  bool Sees(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds wait);
  std::vector<Message> Drain();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The hello a game sends for this identity, `extra` over its members.
Json HelloBody(const std::string& code, const std::string& token, const std::string& name,
               const Json& extra = Json::object());

// A signed-in player: a link, its identity and a sequence counter.
class Player {
 public:
  explicit Player(std::string name, std::string token = {});
  bool Connect(uint16_t port);
  // hello with the player's identity; extra members overwrite the defaults.
  Json Hello(const Json& extra = Json::object());
  // Sends {op, seq, ...body} and waits for the answer with that seq.
  Json Request(const std::string& op, const Json& body = Json::object(), std::chrono::milliseconds timeout = 5s);
  std::optional<Json> Event(const std::string& name, std::chrono::milliseconds timeout = 5s) {
    return link.Event(name, timeout);
  }

  std::string name, token, code;
  WsClient link;
  int64_t seq = 0;
};

std::string RandomToken();
std::vector<uint8_t> Frame(uint32_t session, uint32_t sequence, uint8_t seat, const std::vector<uint8_t>& payload);

// Two signed-in friends; `host` hosts a room and `guest` is seated by invitation.
struct SeatedPair {
  std::unique_ptr<Player> host, guest;
  std::string room;
  uint32_t host_token = 0, guest_token = 0;
  int guest_seat = -1;
};
void MakeFriends(Player& a, Player& b);
// Fills pair (ASSERTs inside: call through ASSERT_NO_FATAL_FAILURE).
void SeatPair(uint16_t port, SeatedPair* pair);

}  // namespace tbx::lobby::test

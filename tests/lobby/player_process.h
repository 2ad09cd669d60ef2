#pragma once
// The player program as the online end-to-end tests run it: one process per
// player against tbx-lobby, one JSON line per command over its stdin and stdout.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lobby_harness.h"
#include "online/protocol/identity.h"

extern char** environ;

namespace tbx::lobby::test {

inline std::string PlayerProgram() { return std::string(TBX_BINARY_DIR) + "/bin/tbx_online_player"; }

// A UDP port of 0.0.0.0 that nothing holds at the moment.
inline uint16_t FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A player program's configuration: the lobby, two STUN responders on loopback, no UPnP, a free UDP port.
inline std::map<std::string, std::string> PlayerEnvironment(const std::string& lobby, int stun_a, int stun_b) {
  return {{"TBX_LOBBY", lobby},
          {"TBX_STUN", "127.0.0.1:" + std::to_string(stun_a) + ",127.0.0.1:" + std::to_string(stun_b)},
          {"TBX_UPNP", "0"},
          {"TBX_ONLINE_PORT", std::to_string(FreeUdpPort())}};
}

// The player program, one JSON line per command; `extra` goes after the
// program's own arguments (--title runs the fake title beside the service).
class PlayerProcess {
 public:
  PlayerProcess(const std::string& name, const std::map<std::string, std::string>& env, int game_port = 0,
                const std::vector<std::string>& extra = {})
      : name_(name), token_(RandomToken()) {
    // A player that has ended makes a write to its stdin fail with EPIPE, which
    // the test then reports, instead of a SIGPIPE ending the whole test binary.
    ::signal(SIGPIPE, SIG_IGN);
    code_ = online::FriendCodeFromToken(token_);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<std::string> args = {PlayerProgram(),          "--name", name, "--token", token_, "--game-port",
                                     std::to_string(game_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) pid_ = -1;
  }
  ~PlayerProcess() {
    if (pid_ > 0) {
      Write("quit\n");
      auto deadline = std::chrono::steady_clock::now() + 5s;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      // A clean "quit" ends with 0; a sanitizer report or a crash does not.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name_ << " ended with status " << status;
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  bool running() const { return pid_ > 0; }
  // Ends the program at once (a player that vanishes), without its exit check.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& code() const { return code_; }
  const std::string& name() const { return name_; }

  Json Command(const std::string& line) {
    Write(line + "\n");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (size_t eol = buffer_.find('\n'); eol != std::string::npos) {
        std::string answer = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        Json j = Json::parse(answer, nullptr, false);
        return j.is_discarded() ? Json{{"error", answer}} : j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json{{"error", "no answer to " + line}};
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return Json{{"error", "the player program ended"}};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  Json Snapshot() { return Command("snapshot"); }
  // Snapshots until pred holds; the last one in *last.
  bool WaitFor(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 10s,
               Json* last = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Json s = Snapshot();
      if (last) *last = s;
      if (pred(s)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::vector<std::string> Logs() {
    Json j = Command("logs");
    std::vector<std::string> lines;
    for (const Json& l : j["lines"]) lines.push_back(l.get<std::string>());
    return lines;
  }
  bool Logged(const std::string& line) {
    for (const std::string& l : Logs()) {
      if (l == line) return true;
    }
    return false;
  }
  bool WaitForLog(const std::string& line, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Logged(line)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::string LogText() {
    std::string text;
    for (const std::string& l : Logs()) text += name_ + ": " + l + "\n";
    return text;
  }
  // Receives until a datagram with this text arrives; its sender, empty when none came.
  std::string ReceiveText(const std::string& text, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      Json got = Command("receive");
      for (const Json& d : got["datagrams"]) {
        if (d["text"] == text) return d["from"].get<std::string>();
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

 private:
  void Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  std::string name_, token_, code_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// Sign-in, friendship by code, invitation and seating of two players, with the
// checks of each step (ASSERTs inside: call through ASSERT_NO_FATAL_FAILURE).
inline void SeatPlayers(PlayerProcess& host, PlayerProcess& guest, std::string* room) {
  auto signed_in = [](const Json& s) { return s["status"] == 2; };
  auto friend_online = [](const Json& s, const std::string& code) {
    for (const Json& f : s["friends"]) {
      if (f["player"] == code && f["online"] == true) return true;
    }
    return false;
  };
  Json h, g;
  ASSERT_TRUE(host.WaitFor(signed_in, 10s, &h)) << h;
  ASSERT_TRUE(guest.WaitFor(signed_in, 10s, &g)) << g;
  EXPECT_EQ(h["player_id"], host.code());
  EXPECT_EQ(g["player_id"], guest.code());

  ASSERT_EQ(host.Command("add " + guest.code())["result"], 0);
  ASSERT_TRUE(guest.WaitFor([&](const Json& s) {
    return s["incoming"].size() == 1 && s["incoming"][0] == host.code();
  })) << guest.Snapshot();
  guest.Command("accept_friend " + host.code());
  ASSERT_TRUE(host.WaitFor([&](const Json& s) { return friend_online(s, guest.code()); }));
  ASSERT_TRUE(guest.WaitFor([&](const Json& s) { return friend_online(s, host.code()); }));

  ASSERT_EQ(host.Command("invite " + guest.code())["ok"], true);
  ASSERT_TRUE(guest.WaitFor([](const Json& s) { return s["invites"].size() == 1; }, 10s, &g)) << g;
  ASSERT_EQ(guest.Command("accept_invite " + g["invites"][0].get<std::string>())["ok"], true);
  auto seated = [](const Json& s) { return s["room"].is_object() && s["room"]["players"] == 2; };
  ASSERT_TRUE(host.WaitFor(seated, 10s, &h)) << h;
  ASSERT_TRUE(guest.WaitFor(seated, 10s, &g)) << g;
  EXPECT_EQ(h["own_seat"], 0);
  EXPECT_EQ(g["own_seat"], 1);
  EXPECT_EQ(h["room"]["room"], g["room"]["room"]);
  for (const Json* s : {&h, &g}) {
    ASSERT_GE((*s)["room"]["seats"].size(), 2u);
    EXPECT_EQ((*s)["room"]["seats"][0]["player"], host.code());
    EXPECT_EQ((*s)["room"]["seats"][1]["player"], guest.code());
  }
  *room = h["room"]["room"].get<std::string>();
}

// Both players ready with their one peer on `path` (2 direct, 3 relay).
inline void WaitForPeerPaths(PlayerProcess& host, PlayerProcess& guest, int path) {
  auto ready = [path](const Json& s) {
    return s["network_ready"] == true && s["peers"].size() == 1 && s["peers"][0]["path"] == path;
  };
  Json h, g;
  ASSERT_TRUE(host.WaitFor(ready, 15s, &h)) << h;
  ASSERT_TRUE(guest.WaitFor(ready, 15s, &g)) << g;
}

}  // namespace tbx::lobby::test

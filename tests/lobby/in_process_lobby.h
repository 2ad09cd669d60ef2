#pragma once
// tbx-lobby's state in the test's own process, with players in memory and a clock the test moves: the
// least fixture for rules that need no network. Each link's far end keeps what the lobby sent it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lobby/lobby.h"
#include "lobby/storage.h"
#include "recording_sink.h"

namespace tbx::lobby::test {

class InProcessLobby {
 public:
  struct Client {
    Link* link = nullptr;
    RecordingSink sink;
    std::string code;
    int64_t seq = 0;
  };
  struct Pair {  // a host and a guest seated in the host's room by invitation
    Client* host = nullptr;
    Client* guest = nullptr;
    std::string room;
    uint32_t host_token = 0, guest_token = 0;
    int guest_seat = -1;
  };

  // Sign-ins and requests are not rate-limited unless the options given say otherwise.
  static Options Unlimited();
  explicit InProcessLobby(Options options = Unlimited());

  Client& Open(const std::string& address = "127.0.0.1");
  // A hello of a player of its own; `extra` overwrites its members (presence, relay, ...).
  Client& SignIn(const std::string& address = "127.0.0.1", const nlohmann::json& extra = nlohmann::json::object());
  // Sends {op, seq, ...body}; the answer with that seq, or {"code":"no_answer"}.
  nlohmann::json Request(Client& client, const std::string& op, const nlohmann::json& body = nlohmann::json::object());
  // The first event of that name the client was sent, taken from its texts.
  std::optional<nlohmann::json> TakeEvent(Client& client, const std::string& name);
  // Host and guest as SignIn makes them (guest_extra: the guest's hello); ASSERTs inside.
  void SeatPair(Pair* pair, const nlohmann::json& guest_extra = nlohmann::json::object());
  bool Logged(const std::string& part) const;

  Lobby& lobby() { return *lobby_; }
  std::vector<std::unique_ptr<Client>>& clients() { return clients_; }
  int64_t now = 0;

 private:
  // The lobby goes first: it holds the sinks and the storage, and logs into log_.
  Storage storage_;
  std::vector<std::string> log_;
  std::vector<std::unique_ptr<Client>> clients_;
  int players_ = 0;
  std::unique_ptr<Lobby> lobby_;
};

}  // namespace tbx::lobby::test

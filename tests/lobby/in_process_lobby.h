#pragma once
// tbx-lobby's state in the test's own process, without a network: each link's far end keeps what the
// lobby sent it, time is a number the test sets, and the database is memory or a file the test may
// damage (see database_file.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lobby/lobby.h"
#include "lobby/storage.h"
#include "tests/lobby/recording_sink.h"

namespace tbx::lobby::test {

class InProcessLobby {
 public:
  struct Client {
    Link* link = nullptr;  // null once the test closed it
    RecordingSink sink;
    std::string code;  // the player's friend code, once it signed in
    Json hello;        // the answer to its hello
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
  // db: ":memory:" or a file's path; the storage must open (the test fails otherwise).
  explicit InProcessLobby(Options options = Unlimited(), const std::string& db = ":memory:");

  // The token and friend code of player `player`: the same number is the same player, in any lobby.
  static std::string TokenOf(int player);
  static std::string CodeOf(int player);

  Client& Open(const std::string& address = "127.0.0.1");
  // A link that sent the hello of player `player`, `extra` over its members (presence, relay, ...); the
  // hello is expected to be taken.
  Client& SignIn(int player, const Json& extra = Json::object(), const std::string& address = "127.0.0.1");
  // The same for a player no link signed in as yet.
  Client& SignIn(const std::string& address = "127.0.0.1", const Json& extra = Json::object());
  void Close(Client& client);  // the link is gone, and freed
  // Sends {op, seq, ...body}; the answer with that seq, or {"code":"no_answer"}.
  Json Request(Client& client, const std::string& op, const Json& body = Json::object());
  // The first event of that name the client was sent, taken out of its texts.
  std::optional<Json> TakeEvent(Client& client, const std::string& name);
  // Every event of that name the client was sent since the last call for it, taken out of its texts.
  std::vector<Json> Events(Client& client, const std::string& name);
  // Host and guest as SignIn makes them (guest_extra: the guest's hello); ASSERTs inside.
  void SeatPair(Pair* pair, const Json& guest_extra = Json::object());
  std::optional<StoredPlayer> Stored(int player);  // the row of player `player`, read without failure
  bool Logged(const std::string& part) const;      // whether a log line holds this text

  Lobby& lobby() { return *lobby_; }
  Storage& storage() { return storage_; }
  int64_t now = 0;

 private:
  std::vector<Json> TakeEvents(Client& client, const std::string& name, size_t most);

  // The lobby goes first: it holds the sinks and the storage, and logs into log_.
  Storage storage_;
  std::vector<std::string> log_;
  std::vector<std::unique_ptr<Client>> clients_;
  int players_ = 0;  // the highest player number signed in
  std::unique_ptr<Lobby> lobby_;
};

}  // namespace tbx::lobby::test

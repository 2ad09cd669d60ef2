#pragma once
// The network side of tbx-lobby: I/O threads on Boost.Asio (--io-threads), HTTP (health, test control)
// and WebSocket links over TCP or TLS, posting every text, read and parsed, to the Lobby on a thread of
// its own (relay frames go by the Lobby's relay routes on the thread that read them).

#include <memory>
#include <string>

#include "lobby/options.h"

namespace tbx::lobby {

class Storage;

class Server {
 public:
  Server(Options options, Storage* storage);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false with a reason when the address or the TLS files do not work.
  bool Start(std::string* error);
  // "HOST:PORT" actually bound (the port is the chosen one when 0 was asked).
  std::string BoundAddress() const;
  // Serves until SIGTERM/SIGINT or Stop; links are closed before it returns.
  void Run();
  void Stop();  // any thread

  struct Impl;  // the sessions reach it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tbx::lobby

// tbx-lobby: the lobby service of online play.
#include <csignal>
#include <cstdio>
#include <string>

#include "lobby/options.h"
#include "lobby/server.h"
#include "lobby/storage.h"

int main(int argc, char** argv) {
  // A write to a socket whose peer has gone raises SIGPIPE, which would end the process by
  // default; ignored, the write fails with an error.
  std::signal(SIGPIPE, SIG_IGN);
  std::string error;
  bool help = false;
  auto options = tbx::lobby::ParseOptions(argc, argv, &error, &help);
  if (!options) {
    // ParseOptions returns nothing for --help too, with the usage text as its error.
    std::fprintf(help ? stdout : stderr, "%s%s", error.c_str(), help ? "" : "\n");
    if (!help) std::fprintf(stderr, "%s", tbx::lobby::UsageText().c_str());
    return help ? 0 : 2;
  }
  tbx::lobby::Storage storage;
  // A damaged page would otherwise surface only when some request reads it.
  if (!storage.Open(options->db, &error) || !storage.Verify(&error)) {
    std::fprintf(stderr, "tbx-lobby: %s\n", error.c_str());
    return 1;
  }
  tbx::lobby::Server server(*options, &storage);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "tbx-lobby: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.BoundAddress().c_str());
  // Into a pipe or file stdout is buffered, so unflushed, the line could stay unseen while Run
  // runs.
  std::fflush(stdout);
  server.Run();
  storage.Close();
  return 0;
}

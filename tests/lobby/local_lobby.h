#pragma once
// The lobby in the test's own process, without a network: each link's texts are kept by a sink, time is
// a number the test sets, and the database is memory or a file the test may damage.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lobby/lobby.h"
#include "lobby/storage.h"
#include "recording_sink.h"

namespace tbx::lobby::test {

// A database file in the temporary folder, removed (with its log) before and after the test.
class DatabaseFile {
 public:
  explicit DatabaseFile(const std::string& name);
  ~DatabaseFile();
  const std::string& path() const { return path_; }

 private:
  void Remove();
  std::string path_;
};

// Pages of a closed database file, counted from 1 as SQLite does; -1 / false when it cannot be read.
int PageCount(const std::string& path);
int RootPage(const std::string& path, const std::string& table);
// Overwrites `count` pages from `first` with bytes no page holds.
bool DamagePages(const std::string& path, int first, int count = 1);

class LocalLobby {
 public:
  // db: ":memory:" or a file's path; the storage must open (an ASSERT inside the test otherwise fails).
  explicit LocalLobby(Options options = {}, const std::string& db = ":memory:");
  ~LocalLobby();

  // The token and friend code of player `index`: the same index is the same player.
  static std::string TokenOf(int index);
  static std::string CodeOf(int index);

  Link* Open();
  // A link that sent the hello of player `index`, with `extra` over the defaults; its answer is in
  // *answer when given.
  Link* SignIn(int index, const Json& extra = Json::object(), Json* answer = nullptr);
  void Close(Link* link);  // the link is gone, and freed
  // Sends {op, seq, ...body} and returns the answer (the lobby answers before it returns).
  Json Request(Link* link, const std::string& op, const Json& body = Json::object());
  // Events of that name the link got since the last call for it, taken out of its sink.
  std::vector<Json> Events(Link* link, const std::string& name);
  RecordingSink& SinkOf(Link* link);
  std::optional<StoredPlayer> Stored(int index);  // the row of player `index`, read without failure
  bool Logged(const std::string& part) const;  // whether a log line holds this text

  Options options;
  Storage storage;
  int64_t now = 0;
  std::vector<std::string> log;
  std::unique_ptr<Lobby> lobby;

 private:
  std::vector<std::unique_ptr<RecordingSink>> sinks_;
  std::vector<Link*> links_;
  int64_t seq_ = 0;
};

}  // namespace tbx::lobby::test

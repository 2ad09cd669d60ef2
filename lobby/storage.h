#pragma once
// Players and friendships of the lobby, kept in SQLite so they survive a restart.

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tbx::lobby {

struct StoredPlayer {
  std::string code;
  std::string name;
  std::string token_digest;  // SHA-256 of the token, hex; the token itself is never stored
};

class Storage {
 public:
  Storage() = default;
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // path ":memory:" keeps everything in memory.
  bool Open(const std::string& path, std::string* error);
  void Close();

  std::optional<StoredPlayer> FindPlayer(const std::string& code);
  bool SavePlayer(const StoredPlayer& player);

  bool AreFriends(const std::string& a, const std::string& b);
  bool AddFriendship(const std::string& a, const std::string& b);
  bool RemoveFriendship(const std::string& a, const std::string& b);  // false when they were not friends
  std::vector<std::string> FriendsOf(const std::string& code);

  bool HasRequest(const std::string& from, const std::string& to);
  bool AddRequest(const std::string& from, const std::string& to);
  bool RemoveRequest(const std::string& from, const std::string& to);  // false when there was none
  std::vector<std::string> IncomingOf(const std::string& code);
  std::vector<std::string> OutgoingOf(const std::string& code);

 private:
  sqlite3_stmt* Prepare(const char* sql);
  bool Exec(const char* sql, const std::string& a, const std::string& b, int* changes = nullptr);
  std::vector<std::string> Column(const char* sql, const std::string& a);
  bool Exists(const char* sql, const std::string& a, const std::string& b);

  sqlite3* db_ = nullptr;
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
};

}  // namespace tbx::lobby

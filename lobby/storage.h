#pragma once
// Players and friendships of the lobby, kept in SQLite so they survive a restart. A write is in the
// write-ahead log when its call returns; a thread of its own copies the log into a database file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tbx::lobby {

// What a write did; `failed` when SQLite refused it (the error is in last_error()).
enum class Write { done, unchanged, failed };

struct Named {
  std::string code, name;
};

struct StoredPlayer {
  std::string code;
  std::string name;
  std::string token_digest;  // SHA-256 of the token, hex; the token itself is never stored
  int64_t last_seen = 0;     // unix milliseconds of a sign-in (refreshed now and then, not at each one)
};

// A player in the table's order, for the walk that forgets players not seen for a long time.
struct SeenPlayer {
  int64_t row = 0;
  std::string code;
  int64_t last_seen = 0;
};

class Storage {
 public:
  Storage();
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // path ":memory:" keeps everything in memory.
  bool Open(const std::string& path, std::string* error);
  void Close();
  // Reads the whole file (PRAGMA quick_check): false, with what SQLite found, when a page is damaged.
  // Open reads only the schema; the service checks the rest once at start.
  bool Verify(std::string* error);

  // Every read returns false when SQLite failed (the error is in last_error()): a failed read is never
  // taken for "no rows". What it fills is left empty then.
  [[nodiscard]] bool FindPlayer(const std::string& code, std::optional<StoredPlayer>* found);
  // Batched, a player is written into a transaction that stays open until Commit (every other write
  // commits it first): kept for sure only once Commit has returned done. Reads see it at once.
  Write SavePlayer(const StoredPlayer& player);
  void SetBatched(bool on) { batched_ = on; }
  bool in_file() const { return in_file_; }  // not ":memory:"
  bool open_batch() const { return in_batch_; }
  // done also when nothing was open; failed: what the batch held is gone (or an earlier commit of it
  // by another write failed).
  Write Commit();

  [[nodiscard]] bool AreFriends(const std::string& a, const std::string& b, bool* friends);
  // Ends the requests between the two either way and makes them friends, all or nothing.
  Write Befriend(const std::string& a, const std::string& b);
  Write RemoveFriendship(const std::string& a, const std::string& b);  // unchanged: they were not friends
  [[nodiscard]] bool FriendsOf(const std::string& code, std::vector<std::string>* friends);
  [[nodiscard]] bool FriendCount(const std::string& code, size_t* count);

  [[nodiscard]] bool HasRequest(const std::string& from, const std::string& to, bool* open);
  Write AddRequest(const std::string& from, const std::string& to, int64_t when_ms);
  Write RemoveRequest(const std::string& from, const std::string& to);  // unchanged: there was none
  [[nodiscard]] bool IncomingCount(const std::string& code, size_t* count);
  [[nodiscard]] bool OutgoingCount(const std::string& code, size_t* count);
  // The newest requests first, with the stored names ("Player" for a code without one), at most `limit`.
  [[nodiscard]] bool IncomingOf(const std::string& code, size_t limit, std::vector<Named>* rows);
  [[nodiscard]] bool OutgoingOf(const std::string& code, size_t limit, std::vector<Named>* rows);

  // At most `limit` players stored after row `after` (0: from the first), in the table's order.
  [[nodiscard]] bool PlayersAfter(int64_t after, size_t limit, std::vector<SeenPlayer>* players);
  // Removes those of the players that were last seen before `seen_before` and have no friendship and no
  // open request either way, in one transaction; *forgotten counts them.
  Write ForgetPlayers(const std::vector<std::string>& codes, int64_t seen_before, size_t* forgotten);

  std::string last_error() const { return last_error_; }

 private:
  sqlite3_stmt* Prepare(const char* sql);
  Write Exec(const char* sql, const std::string& a, const std::string& b);
  bool Step(sqlite3_stmt* s, int want);      // sqlite3_step, the error kept when it is not `want`
  bool NextRow(sqlite3_stmt* s, bool* row);  // one step of a read: false when SQLite failed
  bool Column(const char* sql, const std::string& a, std::vector<std::string>* out);
  bool NamedRows(const char* sql, const std::string& code, size_t limit, std::vector<Named>* out);
  bool Count(const char* sql, const std::string& a, size_t* count);
  bool Exists(const char* sql, const std::string& a, const std::string& b, bool* exists);
  bool AddColumn(const char* table, const char* column, const std::string& added, std::string* error);

  static int OnWalCommit(void* self, sqlite3* db, const char* name, int frames);
  bool EndBatch();  // commits an open batch; false when that failed
  bool Run(const char* sql);

  struct Checkpointer;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Checkpointer> checkpointer_;  // a database file's only
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
  std::string path_;
  std::string last_error_;
  bool in_file_ = false, batched_ = false, in_batch_ = false, batch_failed_ = false;
};

}  // namespace tbx::lobby

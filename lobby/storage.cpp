#include "lobby/storage.h"

#include <sqlite3.h>

namespace tbx::lobby {
namespace {

// Friendships are stored once per pair, the smaller code first.
std::pair<const std::string&, const std::string&> Ordered(const std::string& a, const std::string& b) {
  if (a < b) return {a, b};
  return {b, a};
}

class Reset {
 public:
  explicit Reset(sqlite3_stmt* s) : s_(s) {}
  ~Reset() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }

 private:
  sqlite3_stmt* s_;
};

void Bind(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  int size = sqlite3_column_bytes(s, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
}

}  // namespace

Storage::~Storage() { Close(); }

void Storage::Close() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  statements_.clear();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

bool Storage::Open(const std::string& path, std::string* error) {
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    if (error) *error = "cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    Close();
    return false;
  }
  sqlite3_busy_timeout(db_, 2000);
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS players(code TEXT PRIMARY KEY, name TEXT NOT NULL, token_digest TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS friendships(a TEXT NOT NULL, b TEXT NOT NULL, PRIMARY KEY(a, b)) WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS friendships_b ON friendships(b);"
      "CREATE TABLE IF NOT EXISTS friend_requests(sender TEXT NOT NULL, target TEXT NOT NULL,"
      " PRIMARY KEY(sender, target)) WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS friend_requests_target ON friend_requests(target);";
  char* message = nullptr;
  if (sqlite3_exec(db_, schema, nullptr, nullptr, &message) != SQLITE_OK) {
    if (error) *error = "cannot prepare database " + path + ": " + (message ? message : "unknown error");
    sqlite3_free(message);
    Close();
    return false;
  }
  return true;
}

sqlite3_stmt* Storage::Prepare(const char* sql) {
  for (auto& [text, statement] : statements_)
    if (text == sql) return statement;
  if (!db_) return nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  statements_.emplace_back(sql, statement);
  return statement;
}

bool Storage::Exec(const char* sql, const std::string& a, const std::string& b, int* changes) {
  sqlite3_stmt* s = Prepare(sql);
  if (!s) return false;
  Reset reset(s);
  Bind(s, 1, a);
  Bind(s, 2, b);
  bool ok = sqlite3_step(s) == SQLITE_DONE;
  if (changes) *changes = ok ? sqlite3_changes(db_) : 0;
  return ok;
}

bool Storage::Exists(const char* sql, const std::string& a, const std::string& b) {
  sqlite3_stmt* s = Prepare(sql);
  if (!s) return false;
  Reset reset(s);
  Bind(s, 1, a);
  Bind(s, 2, b);
  return sqlite3_step(s) == SQLITE_ROW;
}

std::vector<std::string> Storage::Column(const char* sql, const std::string& a) {
  std::vector<std::string> out;
  sqlite3_stmt* s = Prepare(sql);
  if (!s) return out;
  Reset reset(s);
  Bind(s, 1, a);
  Bind(s, 2, a);
  while (sqlite3_step(s) == SQLITE_ROW) out.push_back(ColumnText(s, 0));
  return out;
}

std::optional<StoredPlayer> Storage::FindPlayer(const std::string& code) {
  sqlite3_stmt* s = Prepare("SELECT name, token_digest FROM players WHERE code = ?1");
  if (!s) return std::nullopt;
  Reset reset(s);
  Bind(s, 1, code);
  if (sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
  return StoredPlayer{code, ColumnText(s, 0), ColumnText(s, 1)};
}

bool Storage::SavePlayer(const StoredPlayer& player) {
  sqlite3_stmt* s = Prepare(
      "INSERT INTO players(code, name, token_digest) VALUES(?1, ?2, ?3) "
      "ON CONFLICT(code) DO UPDATE SET name = excluded.name");
  if (!s) return false;
  Reset reset(s);
  Bind(s, 1, player.code);
  Bind(s, 2, player.name);
  Bind(s, 3, player.token_digest);
  return sqlite3_step(s) == SQLITE_DONE;
}

bool Storage::AreFriends(const std::string& a, const std::string& b) {
  auto [x, y] = Ordered(a, b);
  return Exists("SELECT 1 FROM friendships WHERE a = ?1 AND b = ?2", x, y);
}

bool Storage::AddFriendship(const std::string& a, const std::string& b) {
  auto [x, y] = Ordered(a, b);
  return Exec("INSERT OR IGNORE INTO friendships(a, b) VALUES(?1, ?2)", x, y);
}

bool Storage::RemoveFriendship(const std::string& a, const std::string& b) {
  auto [x, y] = Ordered(a, b);
  int changes = 0;
  return Exec("DELETE FROM friendships WHERE a = ?1 AND b = ?2", x, y, &changes) && changes > 0;
}

std::vector<std::string> Storage::FriendsOf(const std::string& code) {
  return Column("SELECT b FROM friendships WHERE a = ?1 UNION ALL SELECT a FROM friendships WHERE b = ?2", code);
}

bool Storage::HasRequest(const std::string& from, const std::string& to) {
  return Exists("SELECT 1 FROM friend_requests WHERE sender = ?1 AND target = ?2", from, to);
}

bool Storage::AddRequest(const std::string& from, const std::string& to) {
  return Exec("INSERT OR IGNORE INTO friend_requests(sender, target) VALUES(?1, ?2)", from, to);
}

bool Storage::RemoveRequest(const std::string& from, const std::string& to) {
  int changes = 0;
  return Exec("DELETE FROM friend_requests WHERE sender = ?1 AND target = ?2", from, to, &changes) &&
         changes > 0;
}

std::vector<std::string> Storage::IncomingOf(const std::string& code) {
  return Column("SELECT sender FROM friend_requests WHERE target = ?1 AND ?2 = ?2", code);
}

std::vector<std::string> Storage::OutgoingOf(const std::string& code) {
  return Column("SELECT target FROM friend_requests WHERE sender = ?1 AND ?2 = ?2", code);
}

}  // namespace tbx::lobby

#include "lobby/storage.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// Log frames after which a copy into the database file is started (SQLite's own default), and after
// which the writer copies the rest itself between two of its transactions, so that the log starts over.
constexpr int kCheckpointFrames = 1000;
constexpr int kRestartFrames = 2000;
// The writer copies the rest only when the other copy has left it this few frames, or whatever is left
// once the log has grown this far: writes that keep outpacing the other copy (a quick disk, a copy thread
// short of CPU) must not grow the log without end. The writer is the storage thread, not the lobby's.
constexpr int kTailFrames = 256;
constexpr int kWriterCopiesAllFrames = 2 * kRestartFrames;
// Writes paused this long: the copy takes the rest of the log, however little.
constexpr std::chrono::milliseconds kIdleCopyAfter{100};

}  // namespace

// Copies the write-ahead log into the database file on a connection and thread of its own. SQLite would
// otherwise do it inside the commit that passes the log's threshold, with its flushes. A passive copy
// takes no lock a writer waits for, but it cannot start the log over: SQLite does that at the next
// write once every frame is copied, and while writes keep coming a copy on another thread never
// catches up. So past kRestartFrames the copies here follow the writer closely, and once one has left
// at most kTailFrames the writer copies those itself right after its commit (passive too: it never
// waits for a lock); its next write starts the log over. No copy ever blocks a writer.
struct Storage::Checkpointer {
  sqlite3* db = nullptr;
  std::atomic<bool> copying{false};
  std::atomic<int> copied_to{0};  // the log's frames the last copy here reached
  std::atomic<int> frames{0};     // in the log at the writer's last commit
  std::mutex mutex;
  std::condition_variable wake;
  bool due = false;
  bool stop = false;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mutex);
    while (!stop) {
      // A pause in the writes copies what is left too (a tail below the threshold, after the log started
      // over), so that the file alone holds everything while the lobby is idle.
      if (!wake.wait_for(lock, kIdleCopyAfter, [&] { return due || stop; }) && frames.load() != copied_to.load()) {
        due = true;
      }
      if (stop) break;
      if (!due) continue;
      due = false;
      lock.unlock();
      int log = 0, copied = 0;
      copying.store(true);
      const int result = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      if (result == SQLITE_OK) copied_to.store(copied);
      copying.store(false);
      lock.lock();
      // Frames committed meanwhile, or held by a reader; or busy, because the writer copies its tail at
      // that moment: tried again, so that a pause in the writes always ends with the whole log copied.
      if (result != SQLITE_OK || log > copied) due = true;
      // Past the restart point the copies follow the writer closely, so that little is left to it.
      auto pause = std::chrono::milliseconds(frames.load() >= kRestartFrames ? 1 : 10);
      wake.wait_for(lock, pause, [&] { return stop; });
    }
  }
};

int Storage::OnWalCommit(void* self, sqlite3* db, const char*, int frames) {
  Checkpointer& c = *static_cast<Storage*>(self)->checkpointer_;
  c.frames.store(frames);
  if (frames < kCheckpointFrames) return SQLITE_OK;
  if (frames >= kRestartFrames && !c.copying.load() &&
      (frames - c.copied_to.load() <= kTailFrames || frames >= kWriterCopiesAllFrames)) {
    // Between two transactions of the only writer: what is left is copied now, and the next write
    // starts the log over. Busy (the other copy runs): tried again after the next commit.
    int log = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK) {
      c.copied_to.store(copied);
      if (log == copied) return SQLITE_OK;
    }
  }
  {
    std::lock_guard lock(c.mutex);
    if (c.due) return SQLITE_OK;
    c.due = true;
  }
  c.wake.notify_one();
  return SQLITE_OK;
}

Storage::Storage() = default;
Storage::~Storage() { Close(); }

void Storage::Close() {
  EndBatch();
  in_file_ = false;
  if (checkpointer_) {
    {
      std::lock_guard lock(checkpointer_->mutex);
      checkpointer_->stop = true;
    }
    checkpointer_->wake.notify_one();
    checkpointer_->thread.join();
    sqlite3_close(checkpointer_->db);
    checkpointer_.reset();
  }
  // The main connection closes last: SQLite copies what is left of the log then and removes it.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  statements_.clear();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

bool Storage::Open(const std::string& path, std::string* error) {
  Close();
  path_ = path;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    if (error) *error = "cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    Close();
    return false;
  }
  sqlite3_busy_timeout(db_, 2000);
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS players(code TEXT PRIMARY KEY, name TEXT NOT NULL, token_digest TEXT NOT NULL,"
      " last_seen INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS friendships(a TEXT NOT NULL, b TEXT NOT NULL, PRIMARY KEY(a, b)) WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS friendships_b ON friendships(b);"
      "CREATE TABLE IF NOT EXISTS friend_requests(sender TEXT NOT NULL, target TEXT NOT NULL,"
      " created INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(sender, target)) WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS friend_requests_target ON friend_requests(target);";
  char* message = nullptr;
  if (sqlite3_exec(db_, schema, nullptr, nullptr, &message) != SQLITE_OK) {
    if (error) *error = "cannot prepare database " + path + ": " + (message ? message : "unknown error");
    sqlite3_free(message);
    Close();
    return false;
  }
  // Files from before requests had a time get the column (0: older than any new request). Files from
  // before players had a last sign-in count each player as seen when the file is first opened, so that
  // none is forgotten before it has had the whole time to come back.
  int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string added;
  bool columns = AddColumn("friend_requests", "created",
                           "ALTER TABLE friend_requests ADD COLUMN created INTEGER NOT NULL DEFAULT 0", &added) &&
                 AddColumn("players", "last_seen",
                           "BEGIN IMMEDIATE; ALTER TABLE players ADD COLUMN last_seen INTEGER NOT NULL DEFAULT 0; "
                           "UPDATE players SET last_seen = " +
                               std::to_string(now_ms) + "; COMMIT;",
                           &added);
  if (!columns) {
    if (error) *error = "cannot prepare database " + path + ": " + added;
    Close();
    return false;
  }
  const char* file = sqlite3_db_filename(db_, "main");
  in_file_ = file && *file;
  sqlite3_stmt* mode = nullptr;
  bool wal = sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
             sqlite3_step(mode) == SQLITE_ROW && ColumnText(mode, 0) == "wal";
  sqlite3_finalize(mode);
  if (wal && file && *file) {
    auto c = std::make_unique<Checkpointer>();
    // A first read opens the log for the new connection: until then it sees no log to copy.
    if (sqlite3_open_v2(file, &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
        sqlite3_exec(c->db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(c->db, 2000);
      checkpointer_ = std::move(c);
      checkpointer_->thread = std::thread([c = checkpointer_.get()] { c->Run(); });
      sqlite3_wal_hook(db_, &Storage::OnWalCommit, this);  // in place of the copy inside a commit
    } else {
      sqlite3_close(c->db);  // SQLite keeps copying inside commits
    }
  }
  return true;
}

// Adds a column that older files lack: `added` is what adds it.
bool Storage::AddColumn(const char* table, const char* column, const std::string& added, std::string* error) {
  std::string probe_sql = std::string("SELECT ") + column + " FROM " + table + " LIMIT 0";
  sqlite3_stmt* probe = nullptr;
  bool present = sqlite3_prepare_v2(db_, probe_sql.c_str(), -1, &probe, nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  if (present) return true;
  char* message = nullptr;
  if (sqlite3_exec(db_, added.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;  // the caller closes the connection, which rolls back what was begun
}

bool Storage::Verify(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = "database " + path_ + " is damaged (PRAGMA quick_check: " + what + ")";
    return false;
  };
  if (!db_) return fail("not open");
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  std::string first;
  size_t problems = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::string line = ColumnText(s, 0);
    if (line != "ok" && problems++ == 0) first = line;
  }
  std::string failure = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
  sqlite3_finalize(s);
  if (!failure.empty()) return fail(failure);
  if (problems > 1) first += ", and " + std::to_string(problems - 1) + " more";
  return problems == 0 || fail(first);
}

sqlite3_stmt* Storage::Prepare(const char* sql) {
  for (auto& [text, statement] : statements_)
    if (text == sql) return statement;
  if (!db_) return nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    last_error_ = sqlite3_errmsg(db_);
    return nullptr;
  }
  statements_.emplace_back(sql, statement);
  return statement;
}

bool Storage::Step(sqlite3_stmt* s, int want) {
  int rc = sqlite3_step(s);
  if (rc == want) return true;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) last_error_ = sqlite3_errmsg(db_);
  return false;
}

Write Storage::Exec(const char* sql, const std::string& a, const std::string& b) {
  sqlite3_stmt* s = Prepare(sql);
  if (!s) return Write::failed;
  Reset reset(s);
  Bind(s, 1, a);
  Bind(s, 2, b);
  if (!Step(s, SQLITE_DONE)) return Write::failed;
  return sqlite3_changes(db_) > 0 ? Write::done : Write::unchanged;
}

bool Storage::NextRow(sqlite3_stmt* s, bool* row) {
  int rc = sqlite3_step(s);
  *row = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
  last_error_ = sqlite3_errmsg(db_);
  return false;
}

bool Storage::Exists(const char* sql, const std::string& a, const std::string& b, bool* exists) {
  *exists = false;
  sqlite3_stmt* s = Prepare(sql);
  if (!s) return false;
  Reset reset(s);
  Bind(s, 1, a);
  Bind(s, 2, b);
  return NextRow(s, exists);
}

bool Storage::Column(const char* sql, const std::string& a, std::vector<std::string>* out) {
  out->clear();
  sqlite3_stmt* s = Prepare(sql);
  if (!s) return false;
  Reset reset(s);
  Bind(s, 1, a);
  Bind(s, 2, a);
  for (bool row; NextRow(s, &row);) {
    if (!row) return true;
    out->push_back(ColumnText(s, 0));
  }
  out->clear();
  return false;
}

bool Storage::NamedRows(const char* sql, const std::string& code, size_t limit, std::vector<Named>* out) {
  out->clear();
  sqlite3_stmt* s = Prepare(sql);
  if (!s) return false;
  Reset reset(s);
  Bind(s, 1, code);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
  for (bool row; NextRow(s, &row);) {
    if (!row) return true;
    out->push_back({ColumnText(s, 0), ColumnText(s, 1)});
  }
  out->clear();
  return false;
}

bool Storage::Count(const char* sql, const std::string& a, size_t* count) {
  *count = 0;
  sqlite3_stmt* s = Prepare(sql);
  if (!s) return false;
  Reset reset(s);
  Bind(s, 1, a);
  bool row;
  if (!NextRow(s, &row)) return false;
  if (row) *count = static_cast<size_t>(sqlite3_column_int64(s, 0));
  return true;
}

bool Storage::FindPlayer(const std::string& code, std::optional<StoredPlayer>* found) {
  found->reset();
  sqlite3_stmt* s = Prepare("SELECT name, token_digest, last_seen FROM players WHERE code = ?1");
  if (!s) return false;
  Reset reset(s);
  Bind(s, 1, code);
  bool row;
  if (!NextRow(s, &row)) return false;
  if (row) *found = StoredPlayer{code, ColumnText(s, 0), ColumnText(s, 1), sqlite3_column_int64(s, 2)};
  return true;
}

bool Storage::Run(const char* sql) {
  if (!db_) return false;
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  last_error_ = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

bool Storage::EndBatch() {
  if (!in_batch_) return true;
  in_batch_ = false;
  if (Run("COMMIT")) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  batch_failed_ = true;
  return false;
}

Write Storage::Commit() {
  bool stored = EndBatch() && !batch_failed_;
  batch_failed_ = false;
  return stored ? Write::done : Write::failed;
}

Write Storage::SavePlayer(const StoredPlayer& player) {
  if (batched_ && !in_batch_) {
    if (!Run("BEGIN IMMEDIATE")) return Write::failed;
    in_batch_ = true;
  }
  sqlite3_stmt* s = Prepare(
      "INSERT INTO players(code, name, token_digest, last_seen) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(code) DO UPDATE SET name = excluded.name, last_seen = excluded.last_seen");
  if (!s) return Write::failed;
  Reset reset(s);
  Bind(s, 1, player.code);
  Bind(s, 2, player.name);
  Bind(s, 3, player.token_digest);
  sqlite3_bind_int64(s, 4, player.last_seen);
  return Step(s, SQLITE_DONE) ? Write::done : Write::failed;
}

bool Storage::AreFriends(const std::string& a, const std::string& b, bool* friends) {
  auto [x, y] = Ordered(a, b);
  return Exists("SELECT 1 FROM friendships WHERE a = ?1 AND b = ?2", x, y, friends);
}

Write Storage::Befriend(const std::string& a, const std::string& b) {
  if (!db_ || !EndBatch()) return Write::failed;
  char* message = nullptr;
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, &message) != SQLITE_OK) {
    last_error_ = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return Write::failed;
  }
  auto [x, y] = Ordered(a, b);
  bool ok = Exec("DELETE FROM friend_requests WHERE sender = ?1 AND target = ?2", a, b) != Write::failed &&
            Exec("DELETE FROM friend_requests WHERE sender = ?1 AND target = ?2", b, a) != Write::failed &&
            Exec("INSERT OR IGNORE INTO friendships(a, b) VALUES(?1, ?2)", x, y) != Write::failed;
  if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &message) == SQLITE_OK) return Write::done;
  if (message) last_error_ = message;
  sqlite3_free(message);
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return Write::failed;
}

Write Storage::RemoveFriendship(const std::string& a, const std::string& b) {
  if (!EndBatch()) return Write::failed;
  auto [x, y] = Ordered(a, b);
  return Exec("DELETE FROM friendships WHERE a = ?1 AND b = ?2", x, y);
}

bool Storage::FriendsOf(const std::string& code, std::vector<std::string>* friends) {
  return Column("SELECT b FROM friendships WHERE a = ?1 UNION ALL SELECT a FROM friendships WHERE b = ?2", code,
                friends);
}

bool Storage::FriendCount(const std::string& code, size_t* count) {
  return Count(
      "SELECT (SELECT COUNT(*) FROM friendships WHERE a = ?1) + (SELECT COUNT(*) FROM friendships WHERE b = ?1)", code,
      count);
}

bool Storage::HasRequest(const std::string& from, const std::string& to, bool* open) {
  return Exists("SELECT 1 FROM friend_requests WHERE sender = ?1 AND target = ?2", from, to, open);
}

Write Storage::AddRequest(const std::string& from, const std::string& to, int64_t when_ms) {
  if (!EndBatch()) return Write::failed;
  sqlite3_stmt* s = Prepare("INSERT OR IGNORE INTO friend_requests(sender, target, created) VALUES(?1, ?2, ?3)");
  if (!s) return Write::failed;
  Reset reset(s);
  Bind(s, 1, from);
  Bind(s, 2, to);
  sqlite3_bind_int64(s, 3, when_ms);
  if (!Step(s, SQLITE_DONE)) return Write::failed;
  return sqlite3_changes(db_) > 0 ? Write::done : Write::unchanged;
}

Write Storage::RemoveRequest(const std::string& from, const std::string& to) {
  if (!EndBatch()) return Write::failed;
  return Exec("DELETE FROM friend_requests WHERE sender = ?1 AND target = ?2", from, to);
}

bool Storage::IncomingCount(const std::string& code, size_t* count) {
  return Count("SELECT COUNT(*) FROM friend_requests WHERE target = ?1", code, count);
}

bool Storage::OutgoingCount(const std::string& code, size_t* count) {
  return Count("SELECT COUNT(*) FROM friend_requests WHERE sender = ?1", code, count);
}

bool Storage::IncomingOf(const std::string& code, size_t limit, std::vector<Named>* rows) {
  return NamedRows(
      "SELECT r.sender, COALESCE(p.name, 'Player') FROM friend_requests r LEFT JOIN players p ON p.code = r.sender "
      "WHERE r.target = ?1 ORDER BY r.created DESC, r.sender LIMIT ?2",
      code, limit, rows);
}

bool Storage::OutgoingOf(const std::string& code, size_t limit, std::vector<Named>* rows) {
  return NamedRows(
      "SELECT r.target, COALESCE(p.name, 'Player') FROM friend_requests r LEFT JOIN players p ON p.code = r.target "
      "WHERE r.sender = ?1 ORDER BY r.created DESC, r.target LIMIT ?2",
      code, limit, rows);
}

bool Storage::PlayersAfter(int64_t after, size_t limit, std::vector<SeenPlayer>* players) {
  players->clear();
  sqlite3_stmt* s = Prepare("SELECT rowid, code, last_seen FROM players WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
  if (!s) return false;
  Reset reset(s);
  sqlite3_bind_int64(s, 1, after);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
  for (bool row; NextRow(s, &row);) {
    if (!row) return true;
    players->push_back({sqlite3_column_int64(s, 0), ColumnText(s, 1), sqlite3_column_int64(s, 2)});
  }
  players->clear();
  return false;
}

Write Storage::ForgetPlayers(const std::vector<std::string>& codes, int64_t seen_before, size_t* forgotten) {
  *forgotten = 0;
  if (codes.empty()) return Write::unchanged;
  if (!EndBatch() || !Run("BEGIN IMMEDIATE")) return Write::failed;
  sqlite3_stmt* s = Prepare(
      "DELETE FROM players WHERE code = ?1 AND last_seen < ?2"
      " AND NOT EXISTS(SELECT 1 FROM friendships WHERE a = ?1) AND NOT EXISTS(SELECT 1 FROM friendships WHERE b = ?1)"
      " AND NOT EXISTS(SELECT 1 FROM friend_requests WHERE sender = ?1)"
      " AND NOT EXISTS(SELECT 1 FROM friend_requests WHERE target = ?1)");
  bool ok = s != nullptr;
  for (size_t i = 0; ok && i < codes.size(); ++i) {
    Reset reset(s);
    Bind(s, 1, codes[i]);
    sqlite3_bind_int64(s, 2, seen_before);
    ok = Step(s, SQLITE_DONE);
    if (ok) *forgotten += static_cast<size_t>(sqlite3_changes(db_));
  }
  if (ok && Run("COMMIT")) return *forgotten > 0 ? Write::done : Write::unchanged;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  *forgotten = 0;
  return Write::failed;
}

}  // namespace tbx::lobby

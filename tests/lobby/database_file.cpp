#include "tests/lobby/database_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace tbx::lobby::test {

namespace fs = std::filesystem;

DatabaseFile::DatabaseFile(const std::string& name)
    : path_((fs::temp_directory_path() / ("tbx-" + name + "-" + std::to_string(getpid()) + ".db")).string()) {
  Remove();
}

DatabaseFile::~DatabaseFile() { Remove(); }

void DatabaseFile::Remove() {
  for (const char* suffix : {"", "-wal", "-shm", "-copy", "-copy-wal", "-copy-shm"}) fs::remove(path_ + suffix);
}

namespace {

// The first integer of the first row of a query on the file; -1 when there is none.
int QueryInt(const std::string& path, const std::string& sql, const std::string& text = {}) {
  sqlite3* db = nullptr;
  int value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      if (!text.empty()) sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) value = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

}  // namespace

int PageCount(const std::string& path) { return QueryInt(path, "PRAGMA page_count"); }

int RootPage(const std::string& path, const std::string& table) {
  return QueryInt(path, "SELECT rootpage FROM sqlite_master WHERE name = ?1", table);
}

bool DamagePages(const std::string& path, int first, int count) {
  int page_size = QueryInt(path, "PRAGMA page_size");
  if (page_size <= 0 || first < 1) return false;
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(first - 1) * page_size);
  std::string garbage(static_cast<size_t>(page_size) * count, '\xff');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  return file.good();
}

bool EmptyLog(pid_t process, const std::string& path, int limit) {
  // In a child of our own, single-threaded as entering a mount namespace asks: SQLite resolves the
  // links of a path, so /proc/<pid>/root/... would name the file of our own namespace.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Its user namespace first: without privileges of our own, only the namespace the service was started
    // in gives the right to enter its mount namespace.
    const std::string base = "/proc/" + std::to_string(process) + "/ns/";
    const int user_ns = open((base + "user").c_str(), O_RDONLY | O_CLOEXEC);
    const int ns = open((base + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    sqlite3* db = nullptr;
    // A first read opens the log for the new connection: until then it sees none to copy.
    if (user_ns < 0 || ns < 0 || setns(user_ns, CLONE_NEWUSER) != 0 || setns(ns, CLONE_NEWNS) != 0 ||
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
      _exit(2);
    }
    sqlite3_busy_timeout(db, 1000);
    // Busy, with no wait of SQLite's own, while the other process runs a copy of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    int result = SQLITE_BUSY;
    while ((result = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr)) ==
               SQLITE_BUSY &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sqlite3_close(db);
    std::error_code error;
    _exit(result == SQLITE_OK && fs::file_size(path + "-wal", error) == 0 && !error ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tbx::lobby::test

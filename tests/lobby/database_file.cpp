#include "tests/lobby/database_file.h"

#include <unistd.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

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

}  // namespace tbx::lobby::test

#pragma once
// A lobby database file for tests that look into it or damage it: where it lives, how many pages it
// has, where a table starts, pages overwritten with bytes no page holds, and its log emptied.

#include <sys/types.h>

#include <string>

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
// Copies the write-ahead log of a database that `process` has open (`path` as that process's mount
// namespace names it) into the file and cuts the log to nothing, waiting up to `limit` seconds while the
// process copies it itself. SQLite writes over log frames already copied, which takes no room on the
// disk: after this, every write needs some.
bool EmptyLog(pid_t process, const std::string& path, int limit = 5);

}  // namespace tbx::lobby::test

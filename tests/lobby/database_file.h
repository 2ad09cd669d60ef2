#pragma once
// A lobby database file for tests that look into it or damage it: where it lives, how many pages it
// has, where a table starts, and pages overwritten with bytes no page holds.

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

}  // namespace tbx::lobby::test

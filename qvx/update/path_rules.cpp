/*
 * Decides which relative paths an update may name and whether a file system path stays inside a
 * given directory. CheckRelativePath turns raw text into the normalised form, and
 * IsProtectedUpdatePath expects that form because it splits only at "/". Both work on text alone,
 * while IsPathWithin and IsPlainFile ask the file system and treat an error as a refusal. The
 * functions share constant tables but no mutable state.
 */
#include "qvx/update/path_rules.h"

#include <array>
#include <system_error>

namespace qvx::update {

namespace {

// Both limits count bytes, not characters. The path limit applies after trailing slashes are
// stripped but before "." segments are dropped, so "a/./b" counts as 5.
constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxSegmentBytes = 255;

// Entries must be lower case, since the path is lowered before it is compared. Keep the count
// exact: a larger one would add empty names that match an empty segment.
constexpr std::array<std::string_view, 20> kProtectedNames = {"dlc",
                                                              "game",
                                                              "logs",
                                                              "save",
                                                              "saves",
                                                              "cache",
                                                              "content",
                                                              "5c3e91a4",
                                                              "user_data",
                                                              "screenshot",
                                                              "screenshots",
                                                              "default.xex",
                                                              "default.xexp",
                                                              "settings.toml",
                                                              "settings.toml.bak",
                                                              "settings.toml.invalid",
                                                              "game-folder.txt",
                                                              "game-install-temp",
                                                              "game-install-backup",
                                                              "user_data.migrating"};

// Compared with the text from the last dot on, so "x.tar.gz" is caught by ".gz" and an entry with
// two dots would never match.
constexpr std::array<std::string_view, 26> kProtectedExtensions = {
    ".xex", ".xexp", ".xsh", ".xpso", ".iso", ".xxx",     ".upk",  ".tfc", ".fsbcache", ".bik", ".sav", ".log", ".dmp",
    ".pdb", ".ilk",  ".obj", ".bak",  ".tmp", ".invalid", ".part", ".zip", ".appimage", ".7z",  ".rar", ".tar", ".gz"};

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool Fail(std::string* reason, const char* text) {
  if (reason) *reason = text;
  return false;
}

// Takes an unsigned char because, where char is signed, UTF-8 bytes from 0x80 up would be negative
// and fall below 0x20.
bool IsInvalidCharacter(unsigned char c) {
  return c < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

}  // namespace

// "./a\b/" becomes "a/b". Accepted segments are appended as the scan goes, so a refused path can
// leave a partial result: "a/b/../c" fails with "a/b" in `normalised`. Use the output only after
// true.
bool CheckRelativePath(std::string_view text, std::string& normalised, std::string* reason) {
  normalised.clear();
  if (text.empty()) return Fail(reason, "empty path");
  if (text[0] == '\\' || text[0] == '/') return Fail(reason, "absolute path");
  if (text.size() >= 2 && text[1] == ':') return Fail(reason, "drive-qualified path");
  std::string copy(text);
  for (char& c : copy) {
    // Done before splitting, so that "a\..\b" shows its ".." as a segment of its own.
    if (c == '\\') c = '/';
  }
  while (!copy.empty() && copy.back() == '/') copy.pop_back();
  if (copy.empty()) return Fail(reason, "empty path");
  if (copy.size() > kMaxPathBytes) return Fail(reason, "path too long");

  std::size_t start = 0;
  while (true) {
    const std::size_t slash = copy.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string_view segment = std::string_view(copy).substr(start, last ? std::string::npos : slash - start);
    if (segment == ".") {
      // A "." is dropped inside a path but refused at its end, where it names no file: "./a" gives
      // "a", "a/." fails.
      if (last) return Fail(reason, "empty path segment");
    } else if (segment == "..") {
      return Fail(reason, "path traversal");
    } else if (segment.empty()) {
      return Fail(reason, "empty path segment");
    } else {
      if (segment.size() > kMaxSegmentBytes) return Fail(reason, "path segment too long");
      for (char c : segment) {
        if (IsInvalidCharacter(static_cast<unsigned char>(c))) return Fail(reason, "invalid character in path");
      }
      // Windows drops trailing dots and spaces, so "game." would open "game" there while escaping
      // the exact match against the protected names.
      if (segment.back() == '.' || segment.back() == ' ') return Fail(reason, "invalid path segment ending");
      if (IsReservedDeviceName(segment)) return Fail(reason, "reserved path name");
      if (!normalised.empty()) normalised += '/';
      normalised += segment;
    }
    if (last) break;
    start = slash + 1;
  }
  if (normalised.empty()) return Fail(reason, "empty path");
  return true;
}

// "NUL.txt" is tested as "nul"; without a dot, find gives npos and the whole segment is the stem.
bool IsReservedDeviceName(std::string_view segment) {
  const std::string stem = LowerAscii(segment.substr(0, segment.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  // The length test comes first so that stem[3] exists; it also lets "com10" through, and "com0"
  // fails the digit range.
  return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool IsProtectedUpdatePath(std::string_view normalised) {
  const std::string lower = LowerAscii(normalised);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = lower.find('/', start);
    const std::string_view segment =
        std::string_view(lower).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Whole segments are compared: "mods/Save/x" is protected through "save", "saves2/x" is not.
    for (std::string_view name : kProtectedNames) {
      if (segment == name) return true;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::size_t dot = lower.rfind('.');
  const std::size_t last_slash = lower.rfind('/');
  // A dot before the last slash belongs to a directory, so "v1.2/readme" has no extension.
  if (dot == std::string::npos || (last_slash != std::string::npos && dot < last_slash)) return false;
  const std::string_view extension = std::string_view(lower).substr(dot);
  for (std::string_view protected_extension : kProtectedExtensions) {
    if (extension == protected_extension) return true;
  }
  return false;
}

bool IsPathWithin(const std::filesystem::path& path, const std::filesystem::path& base) {
  std::error_code error;
  // weakly_canonical resolves links in the part that exists and only tidies the rest, so a file
  // not yet created can be checked too.
  const std::filesystem::path a = std::filesystem::weakly_canonical(path, error);
  if (error || a.empty()) return false;
  const std::filesystem::path b = std::filesystem::weakly_canonical(base, error);
  if (error || b.empty()) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
    // A trailing separator of the base is an empty last component.
    if (ib->empty() && std::next(ib) == b.end()) return true;
    // The path ran out first, so it is a parent of the base. Comparing components rather than text
    // keeps "/app2" outside "/app".
    if (ia == a.end()) return false;
    if (ia->native() != ib->native()) return false;
  }
  return true;
}

bool IsPlainFile(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status looks at the link itself; status would follow it and report the target as a
  // regular file.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  return !error && status.type() == std::filesystem::file_type::regular;
}

}  // namespace qvx::update

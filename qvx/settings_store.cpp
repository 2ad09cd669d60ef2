/*
 * Reads typed values out of text settings and keeps a text file of settings in step with them.
 * Load splits the file into lines_ and fills values_ from the lines ParseLine accepts; Get and Set
 * then work on values_ alone. Save merges values_ and removed_ back into lines_ and writes all
 * lines to a temporary file that replaces the original. Nothing reaches the disk before Save, and
 * a new Load drops unsaved changes.
 */
#include "qvx/settings_store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "qvx/file_helpers.h"

namespace qvx {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool StartsWithHash(std::string_view line) {
  const std::string_view t = Trim(line);
  return !t.empty() && t.front() == '#';
}

std::string SettingLine(const std::string& key, const std::string& value) { return key + " = " + value; }

}  // namespace

// --- SettingsStore ----------------------------------------------------------

bool SettingsStore::GetBool(std::string_view key, bool fallback) const {
  // With an empty fallback, a missing key and an empty value look the same here, and both end at
  // the caller's fallback. The comparisons are case-sensitive, so "ON" gives the fallback unless
  // it is the store's own word.
  const std::string v = Get(key, {});
  if (v == true_word) return true;
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == false_word) return false;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return fallback;
}

std::int32_t SettingsStore::GetInt(std::string_view key, std::int32_t fallback) const {
  const std::string v = Get(key, {});
  if (v.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v.c_str(), &end, 10);
  // No digits were read. Trailing text is tolerated: "12px" gives 12, while "px" gives the
  // fallback.
  if (end == v.c_str()) return fallback;
  // Values beyond 32 bits are clamped, so "99999999999" becomes 2147483647.
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(n);
}

float SettingsStore::GetFloat(std::string_view key, float fallback) const {
  const std::string v = Get(key, {});
  if (v.empty()) return fallback;
  char* end = nullptr;
  const float f = std::strtof(v.c_str(), &end);
  if (end == v.c_str()) return fallback;
  return f;
}

void SettingsStore::SetFloat(std::string_view key, float value, std::int32_t precision) {
  char text[48];
  // The precision is the count of decimals: 0.756 with precision 2 is stored as "0.76".
  std::snprintf(text, sizeof text, "%.*f", static_cast<int>(precision), static_cast<double>(value));
  Set(key, text);
}

// --- TextFileSettings -------------------------------------------------------

TextFileSettings::TextFileSettings(std::string path) : path_(std::move(path)) {}

bool TextFileSettings::ParseLine(std::string_view line, bool accept_commented, std::string& key, std::string& value) {
  std::string_view t = Trim(line);
  if (t.empty()) return false;
  if (t.front() == '#') {
    if (!accept_commented) return false;
    // Just one hash is taken off, so in "# # size = 3" the key would be "# size", which the blank
    // check below rejects.
    t = Trim(t.substr(1));
    if (t.empty()) return false;
  }
  const auto equals = t.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view k = Trim(t.substr(0, equals));
  // A key with a blank inside is refused, which keeps prose such as "# the old value = 3" from
  // passing as a commented-out setting.
  if (k.empty() || k.find_first_of(" \t") != std::string_view::npos) return false;
  std::string_view v = Trim(t.substr(equals + 1));
  // A hash opens a comment only after a space: "5 # note" gives "5", but "#fff" stays whole.
  const auto comment = v.find(" #");
  if (comment != std::string_view::npos) v = Trim(v.substr(0, comment));
  key.assign(k);
  value.assign(v);
  return true;
}

void TextFileSettings::Load() {
  values_.clear();
  removed_.clear();
  lines_.clear();

  std::FILE* file = OpenFileUtf8(path_, "rb");
  if (file == nullptr) return;
  std::string text;
  char chunk[8192];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) != 0) text.append(chunk, got);
  std::fclose(file);

  std::string_view rest(text);
  // Every leading mark goes: a second one left in the first line would be
  // written back at the start of the file, a mark again.
  while (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t end = rest.find('\n', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view line = rest.substr(pos, end - pos);
    // Save ends each line with a bare newline, so the carriage return of a CRLF file must not stay
    // in the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines_.emplace_back(line);
    pos = end + 1;
  }

  std::string key, value;
  for (const std::string& line : lines_) {
    // A later line with the same key overwrites the earlier value, the rule that effective_line in
    // Save mirrors.
    if (ParseLine(line, false, key, value)) values_[key] = value;
  }
}

std::string TextFileSettings::Get(std::string_view key, std::string_view fallback) const {
  const auto it = values_.find(key);
  if (it != values_.end() && !it->second.empty()) return it->second;
  return std::string(fallback);
}

void TextFileSettings::Set(std::string_view key, std::string value) {
  const auto it = values_.find(key);
  if (it != values_.end()) {
    it->second = std::move(value);
  } else {
    values_.emplace(std::string(key), std::move(value));
  }
}

void TextFileSettings::ResetToDefaults() {
  // The keys are remembered because Save must tell settings that were reset from lines whose key
  // is simply absent from values_.
  for (const auto& entry : values_) removed_.push_back(entry.first);
  values_.clear();
}

bool TextFileSettings::Save() {
  const std::set<std::string, std::less<>> removed(removed_.begin(), removed_.end());
  std::set<std::string, std::less<>> written;
  std::string key, value;

  // The value goes to the line a load reads it from, the key's last setting
  // line; earlier duplicates are never read and stay as they are. A key whose
  // value is unchanged keeps its line byte for byte.
  std::map<std::string, std::size_t, std::less<>> effective_line;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (ParseLine(lines_[i], false, key, value)) effective_line[key] = i;
  }
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::string& line = lines_[i];
    if (!ParseLine(line, false, key, value)) continue;
    const auto it = values_.find(key);
    // The current value is looked up before the removed keys, so a key set again after a reset
    // keeps its line instead of being commented out.
    if (it != values_.end()) {
      if (effective_line[key] != i) continue;
      if (value != it->second) line = SettingLine(key, it->second);
      written.insert(key);
    } else if (removed.count(key) != 0) {
      line = "# " + std::string(Trim(line));
    }
  }
  // A setting the player commented out comes back in its place.
  for (std::string& line : lines_) {
    // The written check lets only the first commented line of a key be revived, and none when an
    // active line already holds it.
    if (!StartsWithHash(line) || !ParseLine(line, true, key, value) || written.count(key) != 0) continue;
    const auto it = values_.find(key);
    if (it == values_.end()) continue;
    line = SettingLine(key, it->second);
    written.insert(key);
  }
  bool header = false;
  // Keys without any line are appended in the map's sorted order, under one heading per save.
  for (const auto& [k, v] : values_) {
    if (written.count(k) != 0) continue;
    if (!header) {
      if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.emplace_back();
      lines_.emplace_back("# Set from the launcher");
      header = true;
    }
    lines_.push_back(SettingLine(k, v));
  }
  // The removals are now part of lines_, so a retry after a failed write still carries them.
  removed_.clear();

  const std::string temp = path_ + ".tmp";
  std::FILE* file = OpenFileUtf8(temp, "wb");
  if (file == nullptr) return false;
  bool ok = true;
  for (const std::string& line : lines_) {
    // Byte for byte: a line the player wrote may hold any byte, NUL included.
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || std::fputc('\n', file) == EOF) {
      ok = false;
      break;
    }
  }
  // Buffered bytes may fail to reach the disk only at this point, so the close decides success
  // too.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    RemoveFileUtf8(temp);
    return false;
  }
  return ReplaceFileUtf8(temp, path_);
}

}  // namespace qvx

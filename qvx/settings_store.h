#pragma once

// Settings kept as text under text keys, and a store over a text file of
// "key = value" lines that is edited in place, so that the player's comments,
// blank lines and line order survive every save.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // The stored value when present and not empty, else a copy of the fallback.
  virtual std::string Get(std::string_view key, std::string_view fallback) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
  // True when everything was written.
  virtual bool Save() = 0;
  virtual void ResetToDefaults() {}

  bool GetBool(std::string_view key, bool fallback) const;
  std::int32_t GetInt(std::string_view key, std::int32_t fallback) const;
  float GetFloat(std::string_view key, float fallback) const;
  void SetFloat(std::string_view key, float value, std::int32_t precision);

  // How this store writes booleans; writers of a boolean set one of these.
  std::string true_word = "on";
  std::string false_word = "off";
};

class TextFileSettings : public SettingsStore {
 public:
  explicit TextFileSettings(std::string path);

  // Reads the file into lines and values; a missing or unreadable file gives an empty store.
  void Load();

  // One line's key and value by the file's rules; with accept_commented a line
  // "# key = value" counts as well.
  static bool ParseLine(std::string_view line, bool accept_commented, std::string& key, std::string& value);

  std::string Get(std::string_view key, std::string_view fallback) const override;
  void Set(std::string_view key, std::string value) override;
  // Writes path + ".tmp" and replaces the file with it; the file is either
  // replaced whole or left untouched.
  bool Save() override;
  // Forgets every value; the next save comments their lines out.
  void ResetToDefaults() override;

  const std::string& path() const { return path_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::string path_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::string> removed_;
};

}  // namespace qvx

// Arbitrary bytes as a player's settings file. Whatever they hold:
//  - a load and a save that changes nothing writes the same lines back (only byte-order
//    marks and the CRs before line ends go);
//  - a value set for a key the file has is what the next load reads;
//  - a text value written as the file writes it is valid TOML and reads back
//    as the same text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "qvx/settings_store.h"
#include "settings/settings.h"

namespace {

std::string Folder() {
  // tmpfs when there is one: every save flushes to disk.
  const std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  std::string pattern = (base / "tbx-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The scratch folder, removed when the run ends.
struct Scratch {
  std::string folder = Folder();
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

const std::string& FilePath() {
  static const Scratch scratch;
  static const std::string path = scratch.folder + "/settings.toml";
  return path;
}

void Write(const std::string& bytes) {
  std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Read() {
  std::ifstream in(FilePath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the file's lines are once rewritten: no mark, LF line ends, a final LF.
std::string Normalised(std::string_view text) {
  while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line);
    out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  Write(bytes);
  qvx::TextFileSettings store(FilePath());
  store.Load();
  Check(store.Save());
  Check(Read() == Normalised(bytes));

  // The first setting line's key gets a plain new value.
  std::string key, value;
  for (const std::string& line : store.lines()) {
    if (!qvx::TextFileSettings::ParseLine(line, false, key, value)) continue;
    // A key spelt with a leading byte-order mark, rewritten at the top of the
    // file, reads as a mark: not a name any settings key has.
    if (key.rfind("\xEF\xBB\xBF", 0) == 0) break;
    const std::string fresh = "v" + std::to_string(size);
    store.Set(key, fresh);
    Check(store.Save());
    qvx::TextFileSettings again(FilePath());
    again.Load();
    Check(again.Get(key, "") == fresh);
    break;
  }

  // The input as a player name (ASCII only: TOML wants UTF-8, which the
  // escapes cannot make of arbitrary bytes).
  std::string name;
  for (char c : bytes) name.push_back(static_cast<char>(static_cast<unsigned char>(c) & 0x7F));
  const std::string text = "tbx_player_1_name = " + tbx::FormatSettingValue("tbx_player_1_name", name) + "\n";
  const toml::parse_result parsed = toml::parse(text);
#if TOML_EXCEPTIONS
  const toml::table& table = parsed;
#else
  Check(static_cast<bool>(parsed));
  const toml::table& table = parsed.table();
#endif
  const auto read = table["tbx_player_1_name"].value<std::string>();
  Check(read.has_value() && *read == name);
  return 0;
}

/*
 * Parses, orders and prints semantic version numbers. ParseSemanticVersion cuts the text at "-"
 * and "+", reads three numbers from the core and hands the other parts to ParseIdentifiers.
 * Comparison relies on the parser's ban on leading zeros, so a SemanticVersion filled by hand must
 * keep that rule. The functions hold no state, and text that breaks the grammar gives an empty
 * result, not a partial version.
 */
#include "qvx/update/semantic_version.h"

#include <algorithm>
#include <limits>

namespace qvx::update {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ParseNumber(std::string_view text, std::uint64_t& out) {
  if (!AllDigits(text)) return false;
  // "0" is a number, "01" is not.
  if (text.size() > 1 && text[0] == '0') return false;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap unnoticed. The maximum ends
    // in 5: with 1844674407370955161 read so far, a next digit of 5 fits and 6 is refused.
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

int CompareIdentifier(const std::string& a, const std::string& b) {
  const bool a_numeric = AllDigits(a);
  const bool b_numeric = AllDigits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros the longer number is the larger, so "9" sorts before "10" and
    // identifiers too long for 64 bits still compare correctly.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // A numeric identifier ranks below one with letters or hyphens: "1" comes before "alpha".
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// On failure, the identifiers before the bad one have already been appended. Pre-releases use the
// numeric rule and build texts do not, so "007" is valid only in a build.
bool ParseIdentifiers(std::string_view text, std::vector<std::string>& identifiers, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_rule && AllDigits(part) && part.size() > 1 && part[0] == '0') return false;
    identifiers.emplace_back(part);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<SemanticVersion> ParseSemanticVersion(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text.front() == 'v' || text.front() == 'V') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;

  const std::size_t plus = text.find('+');
  std::size_t minus = text.find('-');
  // A hyphen after the plus belongs to the build text: "1.0.0+a-b" has no pre-release.
  if (minus != std::string_view::npos && plus != std::string_view::npos && minus > plus) minus = std::string_view::npos;
  // npos is the largest size_t, so min picks whichever mark exists, and substr takes the whole
  // text when neither does.
  const std::size_t core_end = std::min(minus, plus);
  const std::string_view core = text.substr(0, core_end);

  SemanticVersion version;
  std::uint64_t* parts[3] = {&version.major, &version.minor, &version.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    const std::string_view part = core.substr(start, i < 2 ? dot - start : std::string_view::npos);
    if (!ParseNumber(part, *parts[i])) return std::nullopt;
    start = dot + 1;
  }

  if (minus != std::string_view::npos) {
    const std::size_t end = plus == std::string_view::npos ? text.size() : plus;
    // For "1.2.3-rc.1+7" minus is 5 and end is 10, which gives the 4 characters "rc.1". A bare
    // "1.2.3-" passes empty text and is refused.
    if (!ParseIdentifiers(text.substr(minus + 1, end - minus - 1), version.prerelease, true)) return std::nullopt;
  }
  if (plus != std::string_view::npos) {
    std::vector<std::string> build;
    if (!ParseIdentifiers(text.substr(plus + 1), build, false)) return std::nullopt;
    for (std::size_t i = 0; i < build.size(); ++i) {
      if (i) version.build += '.';
      version.build += build[i];
    }
  }
  return version;
}

int CompareSemanticVersions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Handled before the loop because a missing pre-release ranks highest: 1.0.0 comes after
  // 1.0.0-rc.1, the reverse of the length rule below.
  if (a.prerelease.empty() && b.prerelease.empty()) return 0;
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int c = CompareIdentifier(a.prerelease[i], b.prerelease[i]);
    if (c != 0) return c;
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  // With all shared identifiers equal, the longer list wins: "alpha" comes before "alpha.1".
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

std::string FormatVersionCore(const SemanticVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

// For a parsed version the text parses back to the same value, but blanks and a leading "v" from
// the source are gone.
std::string FormatSemanticVersion(const SemanticVersion& version) {
  std::string text = FormatVersionCore(version);
  for (std::size_t i = 0; i < version.prerelease.size(); ++i) {
    text += i == 0 ? '-' : '.';
    text += version.prerelease[i];
  }
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

}  // namespace qvx::update

#pragma once

// Semantic Versioning 2.0.0 version numbers: the program's own version, release
// tags and the version inside package names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::update {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // empty when there is none
  std::string build;                    // identifiers joined by "."; empty when none
};

// Accepts surrounding blanks (space, tab, CR, LF) and one leading "v" or "V".
std::optional<SemanticVersion> ParseSemanticVersion(std::string_view text);

// Splits at "." and appends; every identifier non-empty of [0-9A-Za-z-]; with
// the numeric rule an all-digit identifier has no leading zero.
bool ParseIdentifiers(std::string_view text, std::vector<std::string>& identifiers, bool numeric_rule);

// -1, 0 or 1 by precedence; build texts never count.
int CompareSemanticVersions(const SemanticVersion& a, const SemanticVersion& b);

// "major.minor.patch".
std::string FormatVersionCore(const SemanticVersion& version);
// The core, "-" pre-release, "+" build.
std::string FormatSemanticVersion(const SemanticVersion& version);

}  // namespace qvx::update

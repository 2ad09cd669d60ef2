// Feeds arbitrary bytes to the version reader: an accepted version formats
// into a text that reads back as the same version.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvx/update/semantic_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto version = qvx::update::ParseSemanticVersion(text);
  if (!version) return 0;
  const std::string formatted = qvx::update::FormatSemanticVersion(*version);
  const auto again = qvx::update::ParseSemanticVersion(formatted);
  if (!again) __builtin_trap();
  if (qvx::update::CompareSemanticVersions(*version, *again) != 0) __builtin_trap();
  if (again->build != version->build || again->prerelease != version->prerelease) __builtin_trap();
  if (qvx::update::FormatSemanticVersion(*again) != formatted) __builtin_trap();
  // Precedence is antisymmetric against a fixed neighbour.
  const auto other = qvx::update::ParseSemanticVersion("1.0.0-rc.1");
  if (qvx::update::CompareSemanticVersions(*version, *other) != -qvx::update::CompareSemanticVersions(*other, *version))
    __builtin_trap();
  return 0;
}

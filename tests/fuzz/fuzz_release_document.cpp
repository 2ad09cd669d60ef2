// Feeds arbitrary bytes to the readers of what the release feed serves: the
// latest-release document, a published digest and a .sha256 checksum file.
// None may crash, and what they accept must hold what their callers rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qvx/update/release_check.h"
#include "qvx/update/semantic_version.h"

namespace {

bool IsLowerHex(std::string_view digits) {
  if (digits.size() != 64) return false;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto release = qvx::update::ParseReleaseResponse(text, &error)) {
    // An accepted tag is a version, and every asset has a name, an address and a size.
    if (!qvx::update::ParseSemanticVersion(release->tag)) __builtin_trap();
    for (const auto& asset : release->assets) {
      if (asset.size < 0) __builtin_trap();
      const auto found = qvx::update::FindAsset(*release, asset.name);
      if (!found || found->name != asset.name) __builtin_trap();
    }
  }
  if (auto digest = qvx::update::ParseSha256Digest(text)) {
    if (!IsLowerHex(*digest)) __builtin_trap();
  }
  if (auto digest = qvx::update::ParseChecksumFile(text)) {
    if (!IsLowerHex(*digest)) __builtin_trap();
  }
  const std::vector<std::string> hosts = {"releases.example.org"};
  (void)qvx::update::IsAllowedHttpsAddress(text, hosts);
  return 0;
}

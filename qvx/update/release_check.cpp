/*
 * Obtains one release document, by download or from a local fixture, and decides whether it offers
 * a newer version with an acceptable package. RunReleaseCheck drives the rest: it parses the text
 * into a ReleaseInfo, filters out drafts and pre-releases, compares versions, then picks the
 * package and checksum assets by name. Findings go into the CheckOutcome step by step, so a check
 * that ends in an error can leave it partly filled. The readers signal failure by an empty
 * optional and write a sentence through an error pointer that may be null.
 */
#include "qvx/update/release_check.h"

#include <cmath>
#include <fstream>

#include "qvx/sha256.h"
#include "qvx/task.h"

namespace qvx::update {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only and ignores the locale, which suits schemes, host names and the
// "sha256:" prefix.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// SHA-256 has 32 bytes, hence 64 digits. Lower case throughout lets digests from different sources
// be compared as plain strings.
std::optional<std::string> LowerHex64(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string digest;
  digest.reserve(64);
  for (char c : text) {
    if (!IsHexDigit(c)) return std::nullopt;
    digest += LowerAscii(c);
  }
  return digest;
}

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

// The result is a view into the argument, so the caller's buffer must outlive it.
std::string_view TrimWhitespace(std::string_view text) {
  constexpr std::string_view kBlanks(" \t\n\v\f\r");
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool IsAllowedHttpsAddress(std::string_view address, const std::vector<std::string>& allowed_hosts) {
  // The scheme takes 8 characters; an address of exactly that length has no host, hence "<=".
  if (address.size() <= 8 || !EqualsIgnoringCase(address.substr(0, 8), "https://")) return false;
  const std::string_view rest = address.substr(8);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Text before "@" is user information and the real host follows it, and some URL parsers read
  // "\" as "/". Either could make the host compared here differ from the one contacted.
  if (authority.find_first_of("@\\") != std::string_view::npos) return false;
  std::string_view host = authority;
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    // A port may be given only as 443; a bare trailing colon is refused too. Bracketed IPv6 hosts
    // fail here, as their first colon lies inside the address.
    if (authority.substr(colon + 1) != "443") return false;
    host = authority.substr(0, colon);
  }
  for (const std::string& allowed : allowed_hosts) {
    // The whole host must match, so subdomains need entries of their own. The empty test keeps an
    // empty list entry from matching an address without a host.
    if (!host.empty() && EqualsIgnoringCase(host, allowed)) return true;
  }
  return false;
}

bool IsAllowedDownloadAddress(const UpdateConfig& config, std::string_view address) {
  if (!IsAllowedHttpsAddress(address, config.allowed_hosts)) return false;
  // The optional base narrows the host rule further. It is compared byte for byte, case included,
  // so it must be spelled as the published addresses are.
  return config.download_base_url.empty() ||
         address.substr(0, config.download_base_url.size()) == config.download_base_url;
}

HttpOptions HttpOptionsFor(const UpdateConfig& config, std::int32_t total_ms, std::int64_t max_bytes) {
  HttpOptions options;
  options.user_agent = config.user_agent;
  options.connect_timeout_ms = 15000;
  options.receive_timeout_ms = 30000;
  options.total_timeout_ms = total_ms;
  options.max_bytes = max_bytes;
  // The callback holds its own copy of the host list and so does not depend on the lifetime of
  // `config`.
  options.allowed = [hosts = config.allowed_hosts](const std::string& address) {
    return IsAllowedHttpsAddress(address, hosts);
  };
  options.headers = {{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}};
  options.ca_file = config.ca_file;
  return options;
}

// With `required` false, a member of the wrong type counts as absent and nothing is reported.
std::optional<std::string> ReadStringField(const json::Value& object, std::string_view name, bool required,
                                           std::string* error) {
  const json::Value* member = object.Find(name);
  if (member && member->IsString()) return member->text;
  if (required) {
    SetError(error, member ? "The release response has an invalid " + std::string(name) + "."
                           : "The release response is missing " + std::string(name) + ".");
  }
  return std::nullopt;
}

// False can mean absent, false or invalid; only the error text tells the last one apart, so
// callers must look at it.
bool ReadBoolField(const json::Value& object, std::string_view name, std::string* error) {
  const json::Value* member = object.Find(name);
  if (!member) return false;
  if (member->IsBool()) return member->boolean;
  SetError(error, "The release response has an invalid " + std::string(name) + ".");
  return false;
}

std::optional<ReleaseInfo> ParseReleaseResponse(std::string_view text, std::string* error) {
  std::string parse_error;
  const std::optional<json::Value> document = json::ParseText(text, &parse_error);
  if (!document || !document->IsObject()) {
    // The parser's own message wins; the general sentence is used only when there is none and the
    // caller's string is still empty.
    if (!parse_error.empty()) {
      SetError(error, parse_error);
    } else if (error && error->empty()) {
      *error = "The release response is not a JSON object.";
    }
    return std::nullopt;
  }
  ReleaseInfo release;
  const std::optional<std::string> tag = ReadStringField(*document, "tag_name", true, error);
  if (!tag) return std::nullopt;
  release.tag = *tag;
  const std::optional<SemanticVersion> version = ParseSemanticVersion(release.tag);
  if (!version) {
    SetError(error, "The release tag is not a semantic version: " + release.tag + ".");
    return std::nullopt;
  }
  release.version = *version;
  // Shared by both flags and tested once afterwards. If both are invalid, the message names
  // "prerelease", which is read last.
  std::string field_error;
  release.draft = ReadBoolField(*document, "draft", &field_error);
  release.prerelease = ReadBoolField(*document, "prerelease", &field_error);
  if (!field_error.empty()) {
    SetError(error, field_error);
    return std::nullopt;
  }
  release.notes_url = ReadStringField(*document, "html_url", false, nullptr).value_or("");

  const json::Value* assets = document->Find("assets");
  // A release without this member parses with no assets; RunReleaseCheck then reports the package
  // as not included.
  if (assets) {
    if (!assets->IsArray()) {
      SetError(error, "The release response has an invalid assets list.");
      return std::nullopt;
    }
    if (assets->items) {
      for (const json::Value& item : *assets->items) {
        if (!item.IsObject()) {
          SetError(error, "The release response has an invalid asset.");
          return std::nullopt;
        }
        std::string asset_error;
        const std::optional<std::string> name = ReadStringField(item, "name", true, &asset_error);
        const std::optional<std::string> url = ReadStringField(item, "browser_download_url", true, &asset_error);
        // One malformed asset refuses the whole release, even if it is not the one wanted. When
        // both fields fail, the message is about the address, read second.
        if (!name || !url) {
          SetError(error, asset_error);
          return std::nullopt;
        }
        ReleaseAsset asset;
        asset.name = *name;
        asset.download_url = *url;
        asset.digest = ReadStringField(item, "digest", false, nullptr).value_or("");
        const json::Value* size = item.Find("size");
        if (!size || size->type != json::Value::Type::Number) {
          SetError(error, "The release response has an asset without a size.");
          return std::nullopt;
        }
        // Fractions and negative numbers are refused for each asset. Zero passes here and is
        // refused only for the chosen package.
        if (!size->is_integer || size->integer < 0) {
          SetError(error, "The release response has an asset with an invalid size.");
          return std::nullopt;
        }
        asset.size = size->integer;
        release.assets.push_back(std::move(asset));
      }
    }
  }
  return release;
}

// Names match exactly, case included, and the first of several equal names wins.
std::optional<ReleaseAsset> FindAsset(const ReleaseInfo& release, std::string_view name) {
  for (const ReleaseAsset& asset : release.assets) {
    if (asset.name == name) return asset;
  }
  return std::nullopt;
}

std::optional<std::string> ParseSha256Digest(std::string_view text) {
  text = TrimWhitespace(text);
  // 7 characters of prefix and 64 digits make 71.
  if (text.size() != 71 || !EqualsIgnoringCase(text.substr(0, 7), "sha256:")) return std::nullopt;
  return LowerHex64(text.substr(7));
}

// Reads "<64 digits>  name.zip" as well as a bare digest. Trimming comes first, since a leading
// blank would otherwise make the first token empty.
std::optional<std::string> ParseChecksumFile(std::string_view text) {
  text = TrimWhitespace(text);
  return LowerHex64(text.substr(0, text.find_first_of(" \t\r\n")));
}

std::string HashFileSha256(const std::filesystem::path& path, std::string& error) { return Sha256File(path, error); }

// An empty result means the check ran, not that an update exists; the flags in `outcome` tell
// which.
std::string RunReleaseCheck(Task& task, const UpdateConfig& config, const SemanticVersion& running,
                            const std::shared_ptr<CheckOutcome>& outcome) {
  std::string text;
  // A fixture replaces only the address test and the download; the parsing and the asset rules
  // below still apply to it.
  if (config.test_release_json) {
    std::ifstream in(*config.test_release_json, std::ios::binary);
    if (!in) return "Cannot read the release fixture.";
    // One byte past the limit is enough to know it is too large; a device
    // that never ends is not read for ever.
    text.resize(static_cast<std::size_t>(kMaxReleaseDocumentBytes) + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the end and fail bits, so only bad() marks a real read
    // error and gcount() gives the true length.
    if (in.bad()) return "Cannot read the release fixture.";
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (static_cast<std::int64_t>(text.size()) > kMaxReleaseDocumentBytes) return "The release response is too large.";
  } else {
    if (!IsAllowedHttpsAddress(config.release_api_url, config.allowed_hosts))
      return "The update address is not secure.";
    const std::string error =
        DownloadToMemory(config.release_api_url, text, &task, HttpOptionsFor(config, 30000, kMaxReleaseDocumentBytes));
    if (!error.empty()) return error;
  }

  std::string error;
  std::optional<ReleaseInfo> release = ParseReleaseResponse(text, &error);
  if (!release) return error.empty() ? "The update response could not be read." : error;
  // Stored before the filters, so the caller can still name the release when it is ignored or not
  // newer.
  outcome->release = release;

  // The tag counts too: "v2.0.0-rc.1" is ignored even when both flags are false.
  if (release->draft || release->prerelease || !release->version.prerelease.empty()) {
    outcome->ignored = true;
    return {};
  }
  // Equal versions stop here as well, and so do tags that differ from the running version only in
  // build text.
  if (CompareSemanticVersions(release->version, running) <= 0) {
    outcome->not_newer = true;
    return {};
  }
  // The callback may be unset; an empty name is then reported instead of calling it.
  const std::string package_name = config.package_name ? config.package_name(release->version) : std::string();
  if (package_name.empty()) return "The updater has no package name for this build.";
  const std::optional<ReleaseAsset> package = FindAsset(*release, package_name);
  if (!package) return "The latest release does not include " + package_name + ".";
  if (!IsAllowedDownloadAddress(config, package->download_url)) return "The update package address is not secure.";
  // This is the size the document states, not a measured one; exactly 1 GiB is still accepted.
  if (package->size < 1 || package->size > kMaxPackageBytes) return "The update package has an invalid size.";
  outcome->package = package;

  const std::string checksum_name = config.checksum_name ? config.checksum_name(release->version) : std::string();
  // The checksum is optional: with no name or no such asset the update stays available and
  // `checksum` stays empty. A listed checksum at a refused address fails the whole check.
  if (!checksum_name.empty()) {
    if (const std::optional<ReleaseAsset> checksum = FindAsset(*release, checksum_name)) {
      if (!IsAllowedDownloadAddress(config, checksum->download_url)) return "The checksum address is not secure.";
      outcome->checksum = checksum;
    }
  }
  // Set last, so true implies a package that passed its address and size rules. After a refused
  // checksum address, `package` is filled but this stays false.
  outcome->available = true;
  return {};
}

}  // namespace qvx::update

#pragma once

// Rules for the relative paths a downloaded release names: what is acceptable,
// its normalised form ("a/b/c"), and which parts of an installation an update
// must never bring. Names that are devices on other systems stay refused, so a
// release that passes here unpacks everywhere.

#include <filesystem>
#include <string>
#include <string_view>

namespace qvx::update {

// True when the path is acceptable; `normalised` then holds segments joined by
// single "/". On failure `reason` (when given) gets the rule's phrase.
bool CheckRelativePath(std::string_view text, std::string& normalised, std::string* reason = nullptr);

// con, prn, aux, nul, com1-9, lpt1-9, by the part before the first ".", any case.
bool IsReservedDeviceName(std::string_view segment);

// A protected segment anywhere or a protected extension at the end.
bool IsProtectedUpdatePath(std::string_view normalised);

// `path` is `base` or lies inside it, compared by whole components of the
// weakly canonical forms, byte for byte.
bool IsPathWithin(const std::filesystem::path& path, const std::filesystem::path& base);

// A regular file that is not a symbolic link.
bool IsPlainFile(const std::filesystem::path& path);

}  // namespace qvx::update

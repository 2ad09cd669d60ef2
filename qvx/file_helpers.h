#pragma once

// Small file helpers of the launcher library. Every path is UTF-8 text; they
// never throw and report failure by null or false.

#include <cstdio>
#include <string>

namespace qvx {

// --- Files by UTF-8 path ---------------------------------------------------

// fopen of the path with the C library mode ("rb", "wb", ...); null on failure.
std::FILE* OpenFileUtf8(const std::string& path, const char* mode);

// Removes a file or an empty folder; true when something was removed.
bool RemoveFileUtf8(const std::string& path);

// Moves `from` over `to`, replacing it, and returns only once the move is on
// disk: the data of `from` is flushed first, then it is renamed over `to` and
// the folder of `to` is flushed. True on success; on failure `to` is either
// untouched or already the complete new file.
bool ReplaceFileUtf8(const std::string& from, const std::string& to);

}  // namespace qvx

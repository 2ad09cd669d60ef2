// Feeds arbitrary movies to the main-menu movie patch with the fingerprint of
// each input, so that every input reaches the structural checks. An input
// starting with 0xFF is a list of (16-bit offset, byte) edits to the synthetic
// menu movie instead, which keeps most inputs close to a movie that patches.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "patches/main_menu_movie.h"
#include "qvx/sha256.h"
#include "tests/fixtures/gfx_movie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> base = tbx::test::BuildGfxMovie();
  std::vector<uint8_t> movie;
  if (size > 0 && data[0] == 0xFF) {
    movie = base;
    for (size_t i = 1; i + 3 <= size; i += 3) {
      const size_t offset = (data[i] | (data[i + 1] << 8)) % movie.size();
      movie[offset] = data[i + 2];
    }
  } else {
    movie.assign(data, data + size);
  }
  const tbx::MainMenuMovieFingerprint fingerprint{movie.size(), qvx::Sha256Hex(movie.data(), movie.size())};
  const tbx::MoviePatchResult result = tbx::PatchMainMenuMovie(movie.data(), movie.size(), fingerprint);
  if (result.code == tbx::MoviePatchCode::kPatched) {
    // A patched movie parses and is refused as input again.
    if (result.bytes.size() <= movie.size()) std::abort();
    const tbx::MoviePatchResult again = tbx::PatchMainMenuMovie(result.bytes.data(), result.bytes.size(), fingerprint);
    if (again.code != tbx::MoviePatchCode::kOtherSize) std::abort();
  } else if (result.code != tbx::MoviePatchCode::kStructureNotAsRequired || !result.bytes.empty() ||
             result.message.empty()) {
    std::abort();
  }
  return 0;
}

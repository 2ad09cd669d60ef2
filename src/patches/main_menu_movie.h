// The main-menu movie patch: a sixth row, "mainMenu_exit", below the five rows
// of the menu sprite, and the port's class script after the title's own. Pure:
// it works on a copy and refuses any movie that is not the one it knows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tbx {

// The one supported main-menu movie; an empty digest or a zero size means none is known.
struct MainMenuMovieFingerprint {
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
  bool known() const { return size != 0 && !sha256.empty(); }
};

enum class MoviePatchCode { kPatched, kOtherSize, kOtherDigest, kStructureNotAsRequired };

struct MoviePatchResult {
  MoviePatchCode code = MoviePatchCode::kStructureNotAsRequired;
  std::vector<uint8_t> bytes;
  std::string message;
};

struct GfxTagRecord {
  uint16_t code = 0;
  uint64_t header_offset = 0;
  uint64_t header_length = 0;
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
};

struct GfxTagList {
  std::vector<GfxTagRecord> tags;
  bool ok = false;
};

struct Placement {
  GfxTagRecord tag;
  std::string name;
  uint16_t depth = 0;
  uint16_t character_id = 0;
  int32_t x = 0;
  int32_t y = 0;
};

struct MainMenuRow {
  const char* name;
  const char* label;
};

// Top row first.
inline constexpr std::array<MainMenuRow, 5> MainMenuRows = {{
    {"mainMenu_cups", "Cups"},
    {"mainMenu_challenges", "Challenges"},
    {"mainMenu_exhibition", "Exhibition"},
    {"mainMenu_extras", "Extras"},
    {"mainMenu_achievements", "Achievements"},
}};

inline constexpr uint16_t kMenuSpriteId = 99;
inline constexpr uint16_t kMenuClassScriptId = 130;
inline constexpr uint16_t kRowButtonCharacter = 22;

MoviePatchResult PatchMainMenuMovie(const uint8_t* bytes, size_t size, const MainMenuMovieFingerprint& fingerprint);

// The tags from `start` to `end`; ok only when the list ends with an End tag whose
// data stops exactly at `end`.
GfxTagList ParseGfxTags(const uint8_t* bytes, size_t size, uint64_t start, uint64_t end);
// A PlaceObject2 or PlaceObject3 tag with a matrix; none otherwise.
std::optional<Placement> ParsePlaceObject(const uint8_t* bytes, size_t size, const GfxTagRecord& tag);
// The exit row's complete PlaceObject2 tag; empty when x or y cannot be encoded.
std::vector<uint8_t> BuildExitRowPlacement(uint16_t depth, int32_t x, int32_t y);
// Bits of the matrix's translate fields for the larger of |x| and |y| (1 to 33).
uint32_t TranslateBitCount(int32_t x, int32_t y);

}  // namespace tbx

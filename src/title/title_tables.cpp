/*
 * Answers lookups in the two constant rosters, from index to name and from map name back to track
 * index. An index at or past the roster's count yields an empty result before the row is touched,
 * and the views returned point into static data, so callers may keep them.
 */
#include "title/title_tables.h"

namespace tbx {

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> CharacterClassName(uint32_t index) {
  if (index >= kCharacterCount) return std::nullopt;
  return CharacterRoster[index].class_name;
}

std::optional<std::string_view> CharacterDisplayName(uint32_t index) {
  if (index >= kCharacterCount) return std::nullopt;
  return CharacterRoster[index].display_name;
}

std::optional<std::string_view> TrackMapName(uint32_t index) {
  if (index >= kTrackCount) return std::nullopt;
  return TrackRoster[index].map_name;
}

std::optional<std::string_view> TrackKey(uint32_t index) {
  if (index >= kTrackCount) return std::nullopt;
  return TrackRoster[index].track_key;
}

std::optional<std::string_view> TrackDisplayName(uint32_t index) {
  if (index >= kTrackCount) return std::nullopt;
  return TrackRoster[index].display_name;
}

// Scans from row 0, so the result is also the title's track number: "pistavillo_circuito0" gives
// 11, while the same name ending in 1 gives 2.
std::optional<uint32_t> TrackIndexByMapName(std::string_view map_name) {
  for (uint32_t i = 0; i < kTrackCount; ++i) {
    if (EqualIgnoringAsciiCase(TrackRoster[i].map_name, map_name)) return i;
  }
  return std::nullopt;
}

}  // namespace tbx

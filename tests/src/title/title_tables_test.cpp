// The character and track tables: range checks, the map-name lookup and the rows
// other subsystems rely on.
#include "title/title_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tbx {
namespace {

// The indices are unsigned, so 0xFFFFFFFF stands for a caller's -1 turned into uint32_t. 12 and 20
// are the first values past each table, and row 11 below is the last valid character.
TEST(TitleRosterTest, IndicesOutsideTheTablesGiveNothing) {
  for (uint32_t index : {12u, 13u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_FALSE(CharacterClassName(index)) << index;
    EXPECT_FALSE(CharacterDisplayName(index)) << index;
  }
  for (uint32_t index : {20u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(TrackMapName(index)) << index;
    EXPECT_FALSE(TrackKey(index)) << index;
    EXPECT_FALSE(TrackDisplayName(index)) << index;
  }
  EXPECT_EQ(CharacterClassName(11), "KartPawnRamiro");
  EXPECT_EQ(CharacterDisplayName(3), "Dona Mirela");
  EXPECT_EQ(CharacterDisplayName(0), "Tumbos");
}

TEST(TitleRosterTest, TheLastTrackIsTheMilkyWay) {
  EXPECT_EQ(TrackMapName(19), "PistaElEspacio_Circuito1");
  EXPECT_EQ(TrackKey(19), "track_name_space_inv");
  EXPECT_EQ(TrackDisplayName(19), "Milky Way");
  EXPECT_EQ(TrackRoster[19].mark, 39);
  EXPECT_EQ(TrackDisplayName(0), "Brazil Maracana");
}

TEST(TitleRosterTest, MapNamesMatchWholeAndIgnoringAsciiCase) {
  struct Case {
    const char* name;
    std::optional<uint32_t> index;
  };
  // One character short and one character long both miss, so neither a prefix of a name nor a name
  // with a tail matches. The two PistaVillo names differ only in their last digit yet give rows 2
  // and 11.
  const Case cases[] = {
      {"pistaheroes_circuito1", 18u},
      {"PISTAHEROES_CIRCUITO1", 18u},
      {"PistaHeroes_Circuito1", 18u},
      {"pistaheroes_circuito", std::nullopt},
      {"pistaheroes_circuito12", std::nullopt},
      {"PistaVillo_Circuito1", 2u},
      {"PistaVillo_Circuito0", 11u},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TrackIndexByMapName(c.name), c.index) << c.name;
}

TEST(TitleRosterTest, EveryRowIsDistinctAndEveryTrackFindsItself) {
  std::set<std::string_view> classes, names, maps, keys;
  for (const CharacterRow& row : CharacterRoster) {
    classes.insert(row.class_name);
    names.insert(row.display_name);
  }
  EXPECT_EQ(classes.size(), kCharacterCount);
  EXPECT_EQ(names.size(), kCharacterCount);
  for (uint32_t i = 0; i < kTrackCount; ++i) {
    maps.insert(TrackRoster[i].map_name);
    keys.insert(TrackRoster[i].track_key);
    // The lookup ignores case, so this also fails if two map names differ only in case: both would
    // find the same row.
    EXPECT_EQ(TrackIndexByMapName(TrackRoster[i].map_name), i);
    // Default tracks carry -1, locked ones 3, 7, ... 39.
    EXPECT_EQ(TrackRoster[i].mark, i < kDefaultTrackCount ? -1 : static_cast<int32_t>(4 * (i - 10) + 3)) << i;
  }
  EXPECT_EQ(maps.size(), kTrackCount);
  EXPECT_EQ(keys.size(), kTrackCount);
  EXPECT_EQ(kDefaultCharacterCount + kSecretCharacterCount, kCharacterCount);
  EXPECT_EQ(kDefaultTrackCount + kLockedTrackCount, kTrackCount);
}

}  // namespace
}  // namespace tbx

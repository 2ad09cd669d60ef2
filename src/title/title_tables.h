// The title's characters and race tracks by the index the title itself uses for
// them: the one place where an index, a title class or map name and a display
// name meet. Constant data; every lookup is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tbx {

struct CharacterRow {
  std::string_view class_name;    // the title's pawn class
  std::string_view display_name;  // as log lines print it
};

struct TrackRow {
  std::string_view map_name;      // the package a travel command loads
  std::string_view track_key;     // the title's localisation key
  std::string_view display_name;  // English, as log lines print it
  int32_t mark;                   // -1 for default tracks; stored with the row, read by nobody
};

inline constexpr uint32_t kCharacterCount = 12;
inline constexpr uint32_t kDefaultCharacterCount = 7;
inline constexpr uint32_t kSecretCharacterCount = 5;
inline constexpr uint32_t kTrackCount = 20;
inline constexpr uint32_t kDefaultTrackCount = 10;
inline constexpr uint32_t kLockedTrackCount = 10;

// Which characters are secret is the title's own data: the rows carry no mark.
inline constexpr std::array<CharacterRow, kCharacterCount> CharacterRoster{{
    {"KartPawnTumbo", "Tumbos"},
    {"KartPawnBirro", "Birro"},
    {"KartPawnDonZaldo", "Seu Zaldim"},
    {"KartPawnMirela", "Dona Mirela"},
    {"KartPawnProfToribio", "Professor Toribia"},
    {"KartPawnLulita", "Lulita"},
    {"KartPawnBolito", "Bolinho"},
    {"KartPawnSrLucrecio", "Senhor Lucrecio"},
    {"KartPawnOfelia", "Dona Ofelina"},
    {"KartPawnNenita", "Nenita"},
    {"KartPawnFausto", "Fausto Malfeitor"},
    {"KartPawnRamiro", "Ramira"},
}};

// The title's own track numbering: rows 0-9 are the default tracks, 10-19 the locked ones.
inline constexpr std::array<TrackRow, kTrackCount> TrackRoster{{
    {"PistaBrasilM_Circuito0", "track_name_brasil_maracana", "Brazil Maracana", -1},
    {"PistaCastillo_Circuito0", "track_name_castle", "Castle of 71", -1},
    {"PistaVillo_Circuito1", "track_name_villorrio_inv", "Pueblito", -1},
    {"PistaMuseo_Circuito0", "track_name_museum", "The Museum", -1},
    {"PistaCiudad_Circuito0", "track_name_city", "Villarana", -1},
    {"PistaBrasilC_Circuito0", "track_name_brasil_sky", "Brazilian Sky", -1},
    {"PistaAcapulco_Circuito0", "track_name_acapulco", "Acapulco", -1},
    {"PistaCastillo_Circuito1", "track_name_castle_inv", "Haunted House", -1},
    {"PistaElEspacio_Circuito0", "track_name_space", "Space Route", -1},
    {"PistaLaFeria_Circuito0", "track_name_fair", "The Funfair", -1},
    {"PistaHeroes_Circuito0", "track_name_heroes", "Heroic Wrestle", 3},
    {"PistaVillo_Circuito0", "track_name_villorrio", "Villorrio", 7},
    {"PistaCiudad_Circuito1", "track_name_city_inv", "The City", 11},
    {"PistaBrasilM_Circuito1", "track_name_brasil_maracana_inv", "Soccer Fever", 15},
    {"PistaMuseo_Circuito1", "track_name_museum_inv", "The Gallery", 19},
    {"PistaBrasilC_Circuito1", "track_name_brasil_sky_inv", "Over Rio", 23},
    {"PistaAcapulco_Circuito1", "track_name_acapulco_inv", "The Coast", 27},
    {"PistaLaFeria_Circuito1", "track_name_fair_inv", "Theme Park", 31},
    {"PistaHeroes_Circuito1", "track_name_heroes_inv", "Hero's Gym", 35},
    {"PistaElEspacio_Circuito1", "track_name_space_inv", "Milky Way", 39},
}};

// Indices are unsigned: a negative number read as unsigned is out of range.
std::optional<std::string_view> CharacterClassName(uint32_t index);
std::optional<std::string_view> CharacterDisplayName(uint32_t index);
std::optional<std::string_view> TrackMapName(uint32_t index);
std::optional<std::string_view> TrackKey(uint32_t index);
std::optional<std::string_view> TrackDisplayName(uint32_t index);
// The first row whose map name equals `map_name` byte for byte after ASCII
// lower-casing of both; a prefix or a longer name matches nothing.
std::optional<uint32_t> TrackIndexByMapName(std::string_view map_name);

}  // namespace tbx

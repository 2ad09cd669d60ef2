// The player's choices turned into the runtime's own keys before the title
// starts: language, local player names, graphics card and render path; and
// the intro skip inside the running title.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics_adapters.h"
#include "rex/ppc.h"
#include "title/guest_addresses.h"

namespace tbx {

struct LanguageOption {
  const char* code;
  const char* display_name;
  const char* package;  // suffix of the title's localised files
  std::int32_t user_language;
  std::int32_t user_country;
};

inline constexpr std::array<LanguageOption, 4> LanguageOptions = {{
    {"pt-BR", "Português (Brasil)", "PTB", 9, 13},
    {"en-US", "English", "INT", 1, 103},
    {"es-MX", "Español (América Latina)", "ESM", 5, 71},
    {"es-ES", "Español (España)", "ESN", 5, 31},
}};

// The row whose code is exactly `code`; the "en-US" row for anything else.
const LanguageOption& SelectLanguageOption(std::string_view code);

// On while launcher, overlay and menu texts are shown in Portuguese.
extern std::atomic<bool> TranslationEnabled;

struct PlayerNameSlot {
  const char* settings_key;
  const char* runtime_key;
  const char* label;
  const char* default_name;
  bool keep_default;
};

inline constexpr std::array<PlayerNameSlot, 4> PlayerNameSlots = {{
    {"tbx_player_1_name", "local_player_1_name", "Player 1", "Player 1", true},
    {"tbx_player_2_name", "local_player_2_name", "Player 2", "Player 2", false},
    {"tbx_player_3_name", "local_player_3_name", "Player 3", "Player 3", false},
    {"tbx_player_4_name", "local_player_4_name", "Player 4", "Player 4", false},
}};

// Drops spaces (0x20 only) at both ends.
std::string_view TrimNameSpaces(std::string_view text);
// The name rule after trimming: not empty, valid UTF-8 without control
// characters, at most 15 bytes and 15 code points.
bool IsValidPlayerName(std::string_view trimmed);

// What is wrong with a name, for the player to read.
enum class PlayerNameStatus : std::int32_t {
  kAcceptable = 0,
  kEmpty = 1,
  kBadCharacter = 2,       // malformed UTF-8 or a control character
  kTooManyCharacters = 3,  // more than 15 code points
  kTooManyBytes = 4,       // more than 15 bytes
};
// The name rule's character checks alone, on the text as given: an empty text
// passes them.
PlayerNameStatus CheckPlayerNameCharacters(std::string_view text);

// Set when the stored graphics-card value was replaced by the card actually
// chosen at start; the settings store saves the correction and clears it.
extern bool AdapterValueCorrected;

// An optional '-' and decimal digits that use up the whole text and fit a
// signed 32-bit value; none otherwise.
std::optional<std::int32_t> ParseAdapterIndexText(std::string_view text);

// The card a graphics-card setting names: the listed card whose index the
// whole text gives as a non-negative number, else the first card. The list
// must not be empty.
const GraphicsAdapterEntry& ChooseGraphicsCard(const std::vector<GraphicsAdapterEntry>& cards, std::string_view text);

void ApplyInternalRenderPath();
void ApplyLanguage();
void ApplyPlayerNames();
void ApplyGraphicsAdapter();

// The override of the title's intro function (kIntroFunctionAddress), left out
// while tbx_skip_intro is on.
void SkipIntroHook(rex::PPCContext& ctx, std::uint8_t* base);

}  // namespace tbx

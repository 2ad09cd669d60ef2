#pragma once

// Travel commands: the "start <map>?Key=Value..." texts the title's console runs
// to change level. Builders for every command the online layer sends the title,
// and a tolerant parser for commands the title or the system wrote.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "race/race_payload.h"

namespace tbx {

// The choice the online menus tracked for the game-mode menu.
struct MenuChoice {
  int32_t game_type = 0;
  int32_t game_mode = 0;
  int32_t ai_difficulty = 0;
};

std::string BuildMainMenuTravel(int32_t primary_controller);
std::string BuildGameModeMenuTravel(const MenuChoice& choice, int32_t primary_controller);
// Empty when the payload's mode, track, humans or karts lie outside the tables
// (a payload that skipped the rules check); the caller logs the refusal.
std::string BuildRaceTravel(const RacePayload& payload, int32_t own_seat, int32_t primary_controller);
std::string BuildAfterRaceTravel(const RacePayload& payload, int32_t own_seat, const MenuChoice& choice,
                                 int32_t primary_controller);

// The list values of the race command, one entry per kart slot.
std::string JoinCharArray(const RacePayload& payload);
std::string JoinIsBotArray(const RacePayload& payload);
std::string JoinPlayersArray(const RacePayload& payload, int32_t own_seat, int32_t primary_controller);
std::string JoinTeamData(const RacePayload& payload);

struct TravelCommand {
  std::string command;         // "start" or "open", as written
  std::string map;             // the URL before its first "?"
  std::string game_type_code;  // the map before its first "-"
  std::string game_type_name;
  std::optional<int32_t> num_human_karts;
  std::optional<int32_t> total_karts;
  std::optional<int32_t> num_selected_track;
  std::optional<int32_t> kart_ai_difficulty;
  std::optional<int32_t> game_type;
  std::optional<int32_t> primary_controller_id;
  std::optional<int32_t> last_tip_bgk_number;
  std::optional<int32_t> go_back_type;
  std::optional<int32_t> num_game_mode;
  std::string last_tip_text_field;
  std::vector<int32_t> players_array;
  std::vector<int32_t> char_array;
  std::vector<int32_t> is_bot_array;
  std::vector<int32_t> team_data;
  std::vector<std::pair<std::string, std::string>> other_options;
};

// Absent unless the text is an open or start command carrying race options.
std::optional<TravelCommand> ParseTravelCommand(std::string_view text);
std::string GameTypeDisplayName(std::string_view code);
std::vector<std::string> SummarizeTravelOptions(const TravelCommand& command);
// One line per inconsistency between the lists and the kart counts.
std::vector<std::string> CheckTravelArrays(const TravelCommand& command);

}  // namespace tbx

/*
 * Builds the console commands that move the title between menus and races, and reads such commands
 * back into fields. The race builder joins a payload's per-kart values into dash-separated lists,
 * one entry per slot, and the after-race command reuses its options behind the menu map. In the
 * other direction a command is split at each "?" and matched against two key tables, which the
 * summary also walks so its lines come out in table order. The checks then look for arrays and
 * counts that disagree. No state is kept between calls.
 */
#include "race/travel_command.h"

#include <algorithm>
#include <cstddef>

#include "title/title_tables.h"

namespace tbx {
namespace {

// Plain comparisons, so neither the locale nor bytes above 127 play a part.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Changes ASCII letters only and keeps the length; other bytes pass through as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (AsciiLower(key[i]) != AsciiLower(name[i])) return false;
  }
  return true;
}

// An optional "-" and one or more digits, white space around allowed.
std::optional<int32_t> ReadInteger(std::string_view text) {
  text = Trim(text);
  // The sign must touch the digits: "- 5" leaves " 5" behind it, and the blank fails the digit
  // test below.
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  // The whole text is checked before any digit is used, so "12a" is refused and not read as 12.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // The limit is one above the largest int32 because the sign is not applied yet: "-2147483648"
    // must pass here, while a positive 2147483648 is refused after the loop. Stopping inside the
    // loop also keeps a long digit string from overflowing the 64-bit value.
    if (value > 2147483648ll) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647ll) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Splits at each "-" and drops empty pieces, so "0-1-" gives two entries. As the dash is the
// separator, no negative number can be read: -1 in the result always marks a piece that was no
// valid number, which CheckTravelArrays relies on.
std::vector<int32_t> ReadList(std::string_view text) {
  std::vector<int32_t> list;
  while (true) {
    size_t dash = text.find('-');
    std::string_view piece = text.substr(0, dash);
    if (!piece.empty()) list.push_back(ReadInteger(piece).value_or(-1));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  return list;
}

// Calls `bit` once per slot in ascending order and puts dashes only between entries; 0 karts give
// an empty string.
template <typename Bit>
std::string JoinSlots(uint32_t karts, Bit bit) {
  std::string out;
  for (uint32_t i = 0; i < karts; ++i) {
    if (i) out += '-';
    out += std::to_string(bit(i));
  }
  return out;
}

// Ties an option's key to the member it fills, so parsing and the summary share one table and a
// new integer option needs one row here.
struct IntegerOption {
  std::string_view key;
  std::optional<int32_t> TravelCommand::*field;
};
// Keys must be spelled exactly as the builders write them, "KartAIDiffculty" included; only letter
// case is ignored. A key that differs ends up in other_options.
constexpr IntegerOption kIntegerOptions[] = {
    {"NumHumanKarts", &TravelCommand::num_human_karts},
    {"TotalKarts", &TravelCommand::total_karts},
    {"NumSelectedTrack", &TravelCommand::num_selected_track},
    {"KartAIDiffculty", &TravelCommand::kart_ai_difficulty},
    {"GameType", &TravelCommand::game_type},
    {"PrimaryControllerID", &TravelCommand::primary_controller_id},
    {"LastTipBGKNumber", &TravelCommand::last_tip_bgk_number},
    {"GoBackType", &TravelCommand::go_back_type},
    {"NumGameMode", &TravelCommand::num_game_mode},
};

// The same for the dash-separated lists; CheckTravelArrays walks this table too, so a row added
// here is also held to the kart count.
struct ListOption {
  std::string_view key;
  std::vector<int32_t> TravelCommand::*field;
};
constexpr ListOption kListOptions[] = {
    {"PlayersArray", &TravelCommand::players_array},
    {"CharArray", &TravelCommand::char_array},
    {"IsBotArray", &TravelCommand::is_bot_array},
    {"TeamData", &TravelCommand::team_data},
};

}  // namespace

// Carries none of the three kart options ParseTravelCommand asks for, so the parser returns
// nothing for it; the same goes for the game mode menu's command.
std::string BuildMainMenuTravel(int32_t primary_controller) {
  return "start StartMenu?GoBackType=0?PrimaryControllerID=" + std::to_string(primary_controller);
}

std::string BuildGameModeMenuTravel(const MenuChoice& choice, int32_t primary_controller) {
  return "start StartMenu?GoBackType=2?NumGameMode=" + std::to_string(choice.game_mode) +
         "?KartAIDiffculty=" + std::to_string(choice.ai_difficulty) + "?GameType=" + std::to_string(choice.game_type) +
         "?PrimaryControllerID=" + std::to_string(primary_controller);
}

std::string JoinCharArray(const RacePayload& payload) {
  // The clamp bounds the index into the payload's array when the count is too large.
  const uint32_t karts = std::min(payload.karts, kMaxRaceKarts);
  return JoinSlots(karts, [&](uint32_t i) { return payload.characters[i]; });
}

std::string JoinIsBotArray(const RacePayload& payload) {
  const uint32_t karts = std::min(payload.karts, kMaxRaceKarts);
  // Bit i of the mask belongs to kart i: bots 0b1100 with 4 karts gives "0-0-1-1".
  return JoinSlots(karts, [&](uint32_t i) { return (payload.bots >> i) & 1u; });
}

// Gives each kart slot the pad that drives it, as seen from the own seat, so the same payload
// yields a different list on each seat. With seats 2, 0, 1, own seat 0, own pad 1 and 4 karts the
// result is "2-1-0-99": seat 1 gets pad 0, and seat 2 skips the own pad 1 and gets 2.
std::string JoinPlayersArray(const RacePayload& payload, int32_t own_seat, int32_t primary_controller) {
  const uint32_t karts = std::min(payload.karts, kMaxRaceKarts);
  const uint32_t humans = std::min(payload.humans, kMaxRaceHumans);
  std::vector<int32_t> others;
  for (uint32_t i = 0; i < humans; ++i) {
    const int32_t seat = static_cast<int32_t>(payload.seats[i]);
    if (seat != own_seat) others.push_back(seat);
  }
  // Pads follow the seat order and not the slot order, so the seats must be sorted before they are
  // counted off.
  std::sort(others.begin(), others.end());
  return JoinSlots(karts, [&](uint32_t i) -> int32_t {
    if (i >= humans) return 99;  // an AI kart
    const int32_t seat = static_cast<int32_t>(payload.seats[i]);
    if (seat == own_seat) return primary_controller;
    // The other humans take the pads 0, 1, 2 ... in seat order, skipping the own pad.
    int32_t counter = 0;
    for (int32_t other : others) {
      // The skip comes before the seat test; the other way round, a seat whose turn falls on the
      // own pad would be given that pad.
      if (counter == primary_controller) ++counter;
      if (other == seat) break;
      ++counter;
    }
    return counter;
  });
}

std::string JoinTeamData(const RacePayload& payload) {
  const uint32_t karts = std::min(payload.karts, kMaxRaceKarts);
  // The list ends with an extra dash, for example "1-0-1-0-" for teams 0b0101 and 4 karts.
  // ReadList drops the empty piece after it, so the entry count still equals the kart count.
  return JoinSlots(karts, [&](uint32_t i) { return (payload.teams >> i) & 1u; }) + "-";
}

// Returns an empty string for a mode outside the prefix table, too many karts or humans, or a
// track without a map name, so callers must test for that before using the result.
std::string BuildRaceTravel(const RacePayload& payload, int32_t own_seat, int32_t primary_controller) {
  if (payload.mode >= RaceModePrefixes.size() || payload.karts > kMaxRaceKarts || payload.humans > kMaxRaceHumans) {
    return "";
  }
  std::optional<std::string_view> map = TrackMapName(payload.track);
  if (!map) return "";
  std::string out = "start ";
  const std::string_view prefix = RaceModePrefixes[payload.mode].prefix;
  // A mode with an empty prefix gets the bare map name, without a dash; ParseTravelCommand reads
  // such a command as the empty game type code.
  if (!prefix.empty()) {
    out += prefix;
    out += '-';
  }
  out += *map;
  out += "?CharArray=" + JoinCharArray(payload);
  out += "?IsBotArray=" + JoinIsBotArray(payload);
  out += "?PlayersArray=" + JoinPlayersArray(payload, own_seat, primary_controller);
  out += "?TeamData=" + JoinTeamData(payload);
  out += "?PrimaryControllerID=" + std::to_string(primary_controller);
  out += "?NumSelectedTrack=" + std::to_string(payload.track);
  out += "?NumHumanKarts=" + std::to_string(payload.humans);
  out += "?TotalKarts=" + std::to_string(payload.karts);
  out += "?KartAIDiffculty=" + std::to_string(payload.ai_difficulty);
  out += "?GameType0";
  return out;
}

// Takes everything from the first "?" of the race command and puts the menu map in front, so the
// race's options arrive unchanged. An empty race command has no "?" and gives an empty result here
// too.
std::string BuildAfterRaceTravel(const RacePayload& payload, int32_t own_seat, const MenuChoice& choice,
                                 int32_t primary_controller) {
  const std::string race = BuildRaceTravel(payload, own_seat, primary_controller);
  const size_t options = race.find('?');
  if (options == std::string::npos) return "";
  return "start StartMenu" + race.substr(options) + "?NumGameMode=" + std::to_string(choice.game_mode) +
         "?GoBackType=3";
}

// Ignores case and compares the whole code, so "ta" is "TimeAttack" and "TAX" is "unknown". The
// empty code, from a map without a dash, is "NormalRace".
std::string GameTypeDisplayName(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"", "NormalRace"},
      {"TA", "TimeAttack"},
      {"SU", "Survival"},
      {"EN", "Endurance"},
      {"CT", "CTF"},
      {"MA", "Matador"},
      {"MAT", "MatadorTeams"},
      {"CO", "Coins"},
      {"FO", "FollowTheLeader"},
      {"TUTBRAWL", "TutorialItemsFight"},
      {"TUTDRIVING", "TutorialDriving"},
      {"RET", "Challenges"},
      {"RETF", "ChallengesCTF"},
      {"PO", "Podium"},
  };
  std::string upper(code);
  for (char& c : upper) c = AsciiUpper(c);
  for (const auto& [known, name] : kNames) {
    if (upper == known) return std::string(name);
  }
  return "unknown";
}

// Returns nothing unless the text starts with "open " or "start " and names at least one of the
// three kart options. The lower-case copy serves only these tests; the fields are cut from the
// input and keep its case.
std::optional<TravelCommand> ParseTravelCommand(std::string_view text) {
  const std::string_view input = Trim(text);
  const std::string lower = Lower(input);
  if (!lower.starts_with("open ") && !lower.starts_with("start ")) return std::nullopt;
  if (lower.find("?numhumankarts=") == std::string::npos && lower.find("?playersarray=") == std::string::npos &&
      lower.find("?totalkarts=") == std::string::npos) {
    return std::nullopt;
  }

  TravelCommand command;
  // The prefix test guarantees a blank, so the substr calls below stay in range.
  const size_t blank = input.find(' ');
  command.command = std::string(input.substr(0, blank));
  const std::string_view rest = Trim(input.substr(blank));
  const size_t question = rest.find('?');
  command.map = std::string(Trim(rest.substr(0, question)));
  // The code is what stands before the first dash, while `map` keeps the full name, prefix
  // included.
  if (size_t dash = command.map.find('-'); dash != std::string::npos)
    command.game_type_code = command.map.substr(0, dash);
  command.game_type_name = GameTypeDisplayName(command.game_type_code);
  if (question == std::string_view::npos) return command;

  std::string_view options = rest.substr(question + 1);
  while (true) {
    const size_t next = options.find('?');
    const std::string_view piece = options.substr(0, next);
    if (!piece.empty()) {
      // Only the first "=" splits, so a value may hold more of them. A piece without one is a key
      // with an empty value.
      const size_t equals = piece.find('=');
      const std::string_view key = piece.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
      bool known = false;
      for (const IntegerOption& option : kIntegerOptions) {
        if (KeyIs(key, option.key)) {
          // A repeated key overwrites the earlier value, and an unreadable later one clears the
          // field to empty.
          command.*option.field = ReadInteger(value);
          known = true;
          break;
        }
      }
      if (!known && KeyIs(key, "LastTipTextField")) {
        command.last_tip_text_field = std::string(value);
        known = true;
      }
      for (const ListOption& option : kListOptions) {
        if (!known && KeyIs(key, option.key)) {
          command.*option.field = ReadList(value);
          known = true;
        }
      }
      if (!known) command.other_options.emplace_back(std::string(key), std::string(value));
    }
    if (next == std::string_view::npos) break;
    options.remove_prefix(next + 1);
  }
  return command;
}

std::vector<std::string> SummarizeTravelOptions(const TravelCommand& command) {
  std::vector<std::string> lines;
  lines.push_back("command=" + command.command);
  lines.push_back("map=" + command.map);
  lines.push_back("game_mode=" + command.game_type_name + "(" + command.game_type_code + ")");
  for (const IntegerOption& option : kIntegerOptions) {
    if (const auto& value = command.*option.field)
      lines.push_back(std::string(option.key) + "=" + std::to_string(*value));
  }
  if (!command.last_tip_text_field.empty()) lines.push_back("LastTipTextField=" + command.last_tip_text_field);
  for (const ListOption& option : kListOptions) {
    const std::vector<int32_t>& list = command.*option.field;
    // An option that was absent and one with an empty value look the same here, and neither gets a
    // line.
    if (list.empty()) continue;
    std::string line = std::string(option.key) + "=[";
    for (size_t i = 0; i < list.size(); ++i) line += (i ? "," : "") + std::to_string(list[i]);
    lines.push_back(line + "]");
  }
  for (const auto& [key, value] : command.other_options) lines.push_back("unknown_option " + key + "=" + value);
  return lines;
}

// Returns one line per problem found, and an empty list when none of the checks fails; nothing is
// corrected.
std::vector<std::string> CheckTravelArrays(const TravelCommand& command) {
  std::vector<std::string> problems;
  // Without TotalKarts the human count sets the expected length, and without either it is 0, so
  // any non-empty list is then reported.
  const int32_t expected = command.total_karts.value_or(command.num_human_karts.value_or(0));
  for (const ListOption& option : kListOptions) {
    const std::vector<int32_t>& list = command.*option.field;
    if (list.empty()) continue;
    if (static_cast<int64_t>(list.size()) != expected) {
      problems.push_back(std::string(option.key) + " has " + std::to_string(list.size()) +
                         " entries for TotalKarts=" + std::to_string(expected));
    }
    if (std::find(list.begin(), list.end(), -1) != list.end()) {
      problems.push_back(std::string(option.key) + " has a non-numeric entry");
    }
  }
  if (command.num_human_karts && command.total_karts && *command.total_karts < *command.num_human_karts) {
    problems.push_back("NumHumanKarts exceeds TotalKarts");
  }
  if (command.num_human_karts && !command.is_bot_array.empty()) {
    const int32_t humans = *command.num_human_karts;
    // Entries equal to 0 count as humans; an unreadable entry is -1 and so does not.
    const auto zeros = std::count(command.is_bot_array.begin(), command.is_bot_array.end(), 0);
    if (zeros != humans) {
      problems.push_back("IsBotArray has " + std::to_string(zeros) +
                         " humans for NumHumanKarts=" + std::to_string(humans));
    }
    // A negative count becomes 0 first, since converting it directly would give a huge size and
    // test every entry.
    const size_t first = static_cast<size_t>(std::max(humans, 0));
    for (size_t i = 0; i < first && i < command.is_bot_array.size(); ++i) {
      // Finds a wrong order that the count misses: "0-1-0-1" with NumHumanKarts=2 has two zeros,
      // but slot 1 is a bot. One report is enough, so the loop stops there.
      if (command.is_bot_array[i] != 0) {
        problems.push_back("human karts must come first in IsBotArray");
        break;
      }
    }
  }
  if (!command.num_human_karts) problems.push_back("NumHumanKarts missing");
  return problems;
}

}  // namespace tbx

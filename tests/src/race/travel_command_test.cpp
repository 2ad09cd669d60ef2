// Travel command builders and the parser, on the commands the title and the
// online layer write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "race/travel_command.h"

namespace tbx {
namespace {

// Humans drive karts 0 and 1, bots karts 2 and 3, since bit k of `bots` stands for kart k. `seats`
// maps a human kart to its seat, so kart 1 belongs to seat 2. Entries past `humans` or `karts` are
// filler.
RacePayload ExamplePayload() {
  RacePayload p;
  p.race = 1;
  p.mode = 1;
  p.track = 4;
  p.ai_difficulty = 2;
  p.humans = 2;
  p.karts = 4;
  p.characters = {3, 7, 0, 1, 0, 0, 0, 0};
  p.bots = 0b1100;
  p.teams = 0;
  p.seats = {0, 2, 0, 0};
  return p;
}

// Built for seat 2 with its own pad 0. Kart 1 is the own one and takes pad 0, kart 0 takes the
// lowest pad left, 1, and bots get 99: hence 1-0-99-99. The dash that ends TeamData, the spelling
// KartAIDiffculty and the bare GameType0 belong to the expected text.
TEST(TravelCommandTest, RaceCommandOfThePublishedExample) {
  EXPECT_EQ(BuildRaceTravel(ExamplePayload(), 2, 0),
            "start TA-PistaCiudad_Circuito0?CharArray=3-7-0-1?IsBotArray=0-0-1-1?PlayersArray=1-0-99-99"
            "?TeamData=0-0-0-0-?PrimaryControllerID=0?NumSelectedTrack=4?NumHumanKarts=2?TotalKarts=4"
            "?KartAIDiffculty=2?GameType0");
}

TEST(TravelCommandTest, ListsAndPrefixes) {
  RacePayload p = ExamplePayload();
  p.mode = 0;
  p.track = 10;
  p.humans = 3;
  p.karts = 3;
  p.bots = 0;
  // Bit k gives kart k the team 1, so 0b101 becomes 1-0-1-, with a closing dash that the other
  // lists lack.
  p.teams = 0b101;
  p.seats = {0, 1, 3, 0};
  const std::string command = BuildRaceTravel(p, 0, 1);
  EXPECT_TRUE(command.starts_with("start PistaHeroes_Circuito0?CharArray=3-7-0?")) << command;
  EXPECT_EQ(JoinPlayersArray(p, 0, 1), "1-0-2");  // the own pad is 1; the others take 0 and 2
  EXPECT_EQ(JoinIsBotArray(p), "0-0-0");
  EXPECT_EQ(JoinTeamData(p), "1-0-1-");
  p.teams = 0;
  EXPECT_EQ(JoinTeamData(p), "0-0-0-");

  // The guest on seat 1 with its own pad 0: the host gets pad 1, seat 3 pad 2.
  EXPECT_EQ(JoinPlayersArray(p, 1, 0), "1-0-2");
  // Seat 3 with pad 2: seats 0 and 1 take pads 0 and 1.
  EXPECT_EQ(JoinPlayersArray(p, 3, 2), "0-1-2");

  p.humans = 2;
  p.karts = 8;
  p.characters = {1, 2, 3, 4, 5, 6, 7, 8};
  p.bots = 0xFC;
  EXPECT_EQ(JoinCharArray(p), "1-2-3-4-5-6-7-8");
  EXPECT_EQ(JoinIsBotArray(p), "0-0-1-1-1-1-1-1");
  EXPECT_EQ(JoinPlayersArray(p, 0, 0), "0-1-99-99-99-99-99-99");
}

TEST(TravelCommandTest, MenuAndAfterRaceCommands) {
  EXPECT_EQ(BuildMainMenuTravel(2), "start StartMenu?GoBackType=0?PrimaryControllerID=2");
  EXPECT_EQ(BuildGameModeMenuTravel({3, 5, 1}, 0),
            "start StartMenu?GoBackType=2?NumGameMode=5?KartAIDiffculty=1?GameType=3?PrimaryControllerID=0");
  // The race lists and the difficulty come from the payload, so KartAIDiffculty is 2 although the
  // menu values hold 1. From those, 5 ends up as NumGameMode.
  const std::string after = BuildAfterRaceTravel(ExamplePayload(), 2, {3, 5, 1}, 0);
  EXPECT_EQ(after,
            "start StartMenu?CharArray=3-7-0-1?IsBotArray=0-0-1-1?PlayersArray=1-0-99-99?TeamData=0-0-0-0-"
            "?PrimaryControllerID=0?NumSelectedTrack=4?NumHumanKarts=2?TotalKarts=4?KartAIDiffculty=2?GameType0"
            "?NumGameMode=5?GoBackType=3");
  // It parses (it carries the race markers) but is no race.
  std::optional<TravelCommand> parsed = ParseTravelCommand(after);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->map, "StartMenu");
  EXPECT_EQ(parsed->game_type_code, "");
  EXPECT_FALSE(DescribeRace(*parsed));
  // GoBackType and PrimaryControllerID do not mark a race, so the parser refuses a plain menu
  // command.
  EXPECT_FALSE(ParseTravelCommand(BuildMainMenuTravel(0)));
}

// The first four rows step past one limit each: mode 7, track 20, five humans, nine karts.
// 0xFFFFFFFF would become -1 in a signed comparison and slip under an upper limit. A refusal is an
// empty string.
TEST(TravelCommandTest, PayloadsOutsideTheTablesBuildNothing) {
  const struct {
    uint32_t mode, track, humans, karts;
  } cases[] = {{7, 4, 2, 4}, {1, 20, 2, 4}, {1, 4, 5, 8}, {1, 4, 2, 9}, {0xFFFFFFFF, 0, 2, 2}};
  for (const auto& c : cases) {
    RacePayload p = ExamplePayload();
    p.mode = c.mode;
    p.track = c.track;
    p.humans = c.humans;
    p.karts = c.karts;
    EXPECT_EQ(BuildRaceTravel(p, 0, 0), "") << c.mode << " " << c.track;
    EXPECT_EQ(BuildAfterRaceTravel(p, 0, {}, 0), "");
  }
}

TEST(TravelCommandTest, RaceCommandsStayWithin254Characters) {
  size_t longest = 0;
  for (uint32_t mode = 0; mode <= 6; ++mode) {
    for (uint32_t track = 0; track <= 19; ++track) {
      RacePayload p;
      p.race = 4000000000u;
      p.mode = mode;
      p.track = track;
      p.ai_difficulty = 2;
      p.humans = 4;
      p.karts = 8;
      p.characters = {11, 11, 11, 11, 11, 11, 11, 11};
      p.bots = 0xF0;
      p.teams = 0xFF;
      p.seats = {0, 1, 2, 3};
      longest = std::max(longest, BuildRaceTravel(p, 3, 3).size());
    }
  }
  EXPECT_LE(longest, 254u);
  // A builder that refused these payloads would return empty strings and still meet the upper
  // limit; this lower bound catches that.
  EXPECT_GT(longest, 200u);
}

TEST(TravelCommandTest, ParserTable) {
  struct Case {
    const char* text;
    bool parses;
    // A refused text's row ends at `parses`.
    const char* command = "";
    const char* map = "";
    // The code is the part of the map name before the dash, in the case it was written. With no
    // dash, or nothing before it, the race is a NormalRace; a code outside the known ones, like
    // ZZ, is named `unknown`.
    const char* code = "";
    const char* name = "";
    // Empty when the key is missing or its value is no 32-bit decimal: a plus sign, trailing
    // letters and 2147483648 are refused, not clamped, while blanks around the number are allowed.
    // The last of repeated keys counts, so 2 followed by x ends up empty.
    std::optional<int32_t> humans = std::nullopt;
  } cases[] = {
      {"START TA-PistaCiudad_Circuito0?NUMHUMANKARTS=2", true, "START", "TA-PistaCiudad_Circuito0", "TA", "TimeAttack",
       2},
      {"  open PistaHeroes_Circuito0?TotalKarts=4 \n", true, "open", "PistaHeroes_Circuito0", "", "NormalRace",
       std::nullopt},
      {"start RETF-PistaHeroes_Circuito1?PlayersArray=0", true, "start", "RETF-PistaHeroes_Circuito1", "RETF",
       "ChallengesCTF", std::nullopt},
      {"start tutdriving-X?NumHumanKarts=1", true, "start", "tutdriving-X", "tutdriving", "TutorialDriving", 1},
      {"start -Lead?NumHumanKarts=1", true, "start", "-Lead", "", "NormalRace", 1},
      {"start ZZ-Map?NumHumanKarts=1", true, "start", "ZZ-Map", "ZZ", "unknown", 1},
      {"start Map?NumHumanKarts= 3 ", true, "start", "Map", "", "NormalRace", 3},
      {"start Map?NumHumanKarts=3a", true, "start", "Map", "", "NormalRace", std::nullopt},
      {"start Map?NumHumanKarts=2147483648", true, "start", "Map", "", "NormalRace", std::nullopt},
      {"start Map?NumHumanKarts=-2147483648", true, "start", "Map", "", "NormalRace", INT32_MIN},
      {"start Map?NumHumanKarts=+3", true, "start", "Map", "", "NormalRace", std::nullopt},
      {"start Map?NumHumanKarts=-", true, "start", "Map", "", "NormalRace", std::nullopt},
      {"start Map?NumHumanKarts=2?NumHumanKarts=x", true, "start", "Map", "", "NormalRace", std::nullopt},
      {"start StartMenu?GoBackType=0?PrimaryControllerID=0", false},
      {"startx Map?NumHumanKarts=2", false},
      {"say Map?NumHumanKarts=2", false},
      {"start", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<TravelCommand> parsed = ParseTravelCommand(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->map, c.map);
    EXPECT_EQ(parsed->game_type_code, c.code);
    EXPECT_EQ(parsed->game_type_name, c.name);
    EXPECT_EQ(parsed->num_human_karts, c.humans);
  }
}

TEST(TravelCommandTest, OptionsListsAndOtherKeys) {
  std::optional<TravelCommand> c = ParseTravelCommand(
      "start TA-X?CharArray=3-7-0-1?TeamData=0-1-0-1-?IsBotArray=2--x?\?=?KartAIDifficulty=1?kartaidiffculty=2"
      "?LastTipTextField=a=b?GameType0?GoBackType=3?PlayersArray=");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->char_array, (std::vector<int32_t>{3, 7, 0, 1}));
  EXPECT_EQ(c->team_data, (std::vector<int32_t>{0, 1, 0, 1}));
  // `2--x` splits into 2, an empty piece and x: the empty piece is dropped and x becomes -1.
  EXPECT_EQ(c->is_bot_array, (std::vector<int32_t>{2, -1}));
  EXPECT_TRUE(c->players_array.empty());
  EXPECT_EQ(c->kart_ai_difficulty, 2);
  EXPECT_EQ(c->go_back_type, 3);
  EXPECT_FALSE(c->game_type);
  EXPECT_EQ(c->last_tip_text_field, "a=b");
  const std::vector<std::pair<std::string, std::string>> other = {
      {"", ""}, {"KartAIDifficulty", "1"}, {"GameType0", ""}};
  EXPECT_EQ(c->other_options, other);

  // Known keys come in a fixed order and spelling, whatever the command used, followed by the
  // unknown options in command order. The empty PlayersArray is left out.
  EXPECT_EQ(SummarizeTravelOptions(*c),
            (std::vector<std::string>{
                "command=start", "map=TA-X", "game_mode=TimeAttack(TA)", "KartAIDiffculty=2", "GoBackType=3",
                "LastTipTextField=a=b", "CharArray=[3,7,0,1]", "IsBotArray=[2,-1]", "TeamData=[0,1,0,1]",
                "unknown_option =", "unknown_option KartAIDifficulty=1", "unknown_option GameType0="}));
  EXPECT_EQ(SummarizeTravelOptions(*ParseTravelCommand("open PistaHeroes_Circuito0?TotalKarts=4"))[2],
            "game_mode=NormalRace()");
}

TEST(TravelCommandTest, BuiltRaceCommandParsesIntoItsKartLists) {
  std::optional<TravelCommand> c = ParseTravelCommand(BuildRaceTravel(ExamplePayload(), 2, 0));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->players_array, (std::vector<int32_t>{1, 0, 99, 99}));
  EXPECT_EQ(c->team_data.size(), 4u);
  EXPECT_EQ(c->other_options, (std::vector<std::pair<std::string, std::string>>{{"GameType0", ""}}));
  EXPECT_TRUE(CheckTravelArrays(*c).empty());
}

// Messages are compared in order. `0-1-1` with two humans has a single 0 and a bot on kart 1, so
// count and order are both reported; `1-0-0` has the right count and fails on order alone. With
// neither kart count given, a list is measured against 0.
TEST(TravelCommandTest, ArrayProblems) {
  struct Case {
    const char* text;
    std::vector<std::string> problems;
  } cases[] = {
      {"start X?NumHumanKarts=2?TotalKarts=3?CharArray=1-2?IsBotArray=0-0-1",
       {"CharArray has 2 entries for TotalKarts=3"}},
      {"start X?NumHumanKarts=2?PlayersArray=0-x", {"PlayersArray has a non-numeric entry"}},
      {"start X?NumHumanKarts=3?TotalKarts=2", {"NumHumanKarts exceeds TotalKarts"}},
      {"start X?NumHumanKarts=2?TotalKarts=3?IsBotArray=1-0-0", {"human karts must come first in IsBotArray"}},
      {"start X?NumHumanKarts=2?TotalKarts=3?IsBotArray=0-1-1",
       {"IsBotArray has 1 humans for NumHumanKarts=2", "human karts must come first in IsBotArray"}},
      {"start X?TotalKarts=2?TeamData=0-0-0-", {"TeamData has 3 entries for TotalKarts=2", "NumHumanKarts missing"}},
      {"start X?PlayersArray=1-x",
       {"PlayersArray has 2 entries for TotalKarts=0", "PlayersArray has a non-numeric entry",
        "NumHumanKarts missing"}},
  };
  for (const Case& c : cases) {
    std::optional<TravelCommand> parsed = ParseTravelCommand(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(CheckTravelArrays(*parsed), c.problems) << c.text;
  }
}

}  // namespace
}  // namespace tbx

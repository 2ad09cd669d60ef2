// Race descriptions read from travel commands, and the race rules a host
// publishes and every seat reads back.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "race/race_payload.h"
#include "race/travel_command.h"

namespace tbx {
namespace {

using online::RoomRule;

// Checks both ways a race is written down: as a travel command and as a list of room rules. Travel
// texts go through ParseTravelCommand and then DescribeRace, and nullopt means that either step
// refused. Payloads go through EncodeRacePayload and back through DecodeRacePayload, which applies
// a receiver's checks. The round-trip test joins the two paths: it builds a command from a
// decoded-equal payload with BuildRaceTravel and reads it back here.
std::optional<RaceDescription> Describe(const std::string& text) {
  std::optional<TravelCommand> command = ParseTravelCommand(text);
  return command ? DescribeRace(*command) : std::nullopt;
}

TEST(RacePayloadTest, DescribeRaceTable) {
  // Rows that differ in one argument show what refuses the whole text and what drops just one
  // part. NumHumanKarts must be present and within 1 to 4 here, while a bad array leaves the race
  // valid with an empty list. CharArray=3-12 loses the characters and keeps the players;
  // PlayersArray=0 is one entry short for two humans and is dropped.
  struct Case {
    const char* text;
    bool race;
    // A refused text's row ends at `race`.
    const char* key = "";
    // Nullopt with `race` true means a race whose track number is unknown, as for ta-Nowhere. In
    // the ctf rows NumSelectedTrack=7 gives no track alone but gives 3 with GameType=1.
    std::optional<int32_t> track = std::nullopt;
    // One entry per human, in slot order. Longer arrays are cut: with four humans, 0-1-2-3-4 gives
    // {0, 1, 2, 3}, and the 99 at the end of PlayersArray is dropped before it can matter.
    std::vector<uint32_t> characters = {};
    std::vector<int32_t> players = {};
  } cases[] = {
      {"start TA-PistaVillo_Circuito0?NumHumanKarts=2", true, "time_attack", 11, {}, {}},
      {"start PistaHeroes_Circuito1?NumHumanKarts=2?CharArray=3-7?PlayersArray=0-1",
       true,
       "normal_race",
       18,
       {3, 7},
       {0, 1}},
      {"start pistaheroes_circuito1?NumHumanKarts=1", true, "normal_race", 18, {}, {}},
      {"start StartMenu?NumHumanKarts=2", false},
      {"start MA-PistaCiudad_Circuito0?NumHumanKarts=2", false},
      {"start ta-Nowhere?NumHumanKarts=2", true, "time_attack", std::nullopt, {}, {}},
      {"start TA-PistaVillo_Circuito0?NumHumanKarts=0", false},
      {"start TA-PistaVillo_Circuito0?NumHumanKarts=5", false},
      {"start TA-PistaVillo_Circuito0?TotalKarts=4", false},
      {"start CT-PistaMuseo_Circuito0?NumHumanKarts=2?NumSelectedTrack=7", true, "ctf", std::nullopt, {}, {}},
      {"start CT-PistaMuseo_Circuito0?NumHumanKarts=2?NumSelectedTrack=7?GameType=1", true, "ctf", 3, {}, {}},
      {"start CT-PistaMuseo_Circuito0?NumHumanKarts=2?NumSelectedTrack=3?GameType=0", true, "ctf", 3, {}, {}},
      {"start TA-PistaVillo_Circuito0?NumHumanKarts=2?IsBotArray=0-1?CharArray=1-2?PlayersArray=0-1",
       true,
       "time_attack",
       11,
       {},
       {}},
      {"start TA-PistaVillo_Circuito0?NumHumanKarts=2?IsBotArray=0?CharArray=1-2?PlayersArray=0-1",
       true,
       "time_attack",
       11,
       {1, 2},
       {0, 1}},
      {"start TA-PistaVillo_Circuito0?NumHumanKarts=2?CharArray=3-12?PlayersArray=0-1",
       true,
       "time_attack",
       11,
       {},
       {0, 1}},
      {"start TA-PistaVillo_Circuito0?NumHumanKarts=2?CharArray=3-x?PlayersArray=0", true, "time_attack", 11, {}, {}},
      {"start RETF-PistaHeroes_Circuito1?NumHumanKarts=4?CharArray=0-1-2-3-4?PlayersArray=3-2-1-0-99",
       true,
       "challenges_ctf",
       18,
       {0, 1, 2, 3},
       {3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<RaceDescription> race = Describe(c.text);
    // Must stop the test on a mismatch, because the checks after the `continue` dereference
    // `race`.
    ASSERT_EQ(race.has_value(), c.race);
    if (!race) continue;
    EXPECT_EQ(race->race_type_key, c.key);
    EXPECT_EQ(race->track, c.track);
    EXPECT_EQ(race->characters, c.characters);
    EXPECT_EQ(race->players, c.players);
  }
  // The map keeps the letter case of the text, although the lookup of its track ignores case, as
  // the pistaheroes_circuito1 row shows.
  EXPECT_EQ(Describe("start ta-PistaVillo_Circuito0?NumHumanKarts=3")->map, "ta-PistaVillo_Circuito0");
  EXPECT_EQ(Describe("start ta-PistaVillo_Circuito0?NumHumanKarts=3")->humans, 3u);
}

// The valid baseline that the other tests alter. Slots 0 and 1 are humans at seats 0 and 2, and
// slots 2 and 3 are bots, hence the bot mask 4 + 8 = 12. Changing humans or karts alone makes that
// mask wrong.
RacePayload TwoSeats() {
  RacePayload p;
  p.race = 7;
  p.mode = 1;
  p.track = 4;
  p.ai_difficulty = 2;
  p.humans = 2;
  p.karts = 4;
  p.characters = {3, 7, 0, 1, 0, 0, 0, 0};
  p.bots = 12;
  p.seats = {0, 2, 0, 0};
  return p;
}

// Returns the first match. A missing name fails the test and yields -1, so the caller's comparison
// still runs.
int32_t Rule(const std::vector<RoomRule>& rules, const std::string& name) {
  for (const RoomRule& r : rules) {
    if (r.name == name) return r.value;
  }
  ADD_FAILURE() << "no rule " << name;
  return -1;
}

// A name that is not in the list changes nothing and reports nothing, so a misspelt row that
// expects acceptance would pass without testing its value.
void SetRule(std::vector<RoomRule>& rules, const std::string& name, int32_t value) {
  for (RoomRule& r : rules) {
    if (r.name == name) r.value = value;
  }
}

TEST(RacePayloadTest, RulesInTheirOrderAndPacking) {
  const std::vector<RoomRule> rules = EncodeRacePayload(TwoSeats());
  // Characters take four bits a slot, lowest slot first: 3 + 7 * 16 + 0 * 256 + 1 * 4096 = 4211.
  // Seats take three bits a slot: 0 + 2 * 8 = 16. The comparison covers order as well as values.
  const std::vector<RoomRule> expected = {
      {"race", 7},        {"race_mode", 1},  {"race_track", 4},        {"race_ai", 2},
      {"race_humans", 2}, {"race_karts", 4}, {"race_chars_low", 4211}, {"race_chars_high", 0},
      {"race_bots", 12},  {"race_teams", 0}, {"race_seats", 16},
  };
  EXPECT_EQ(rules, expected);
  RacePayload four = TwoSeats();
  four.humans = 4;
  four.karts = 8;
  four.characters = {1, 2, 3, 4, 11, 10, 9, 8};
  four.bots = 0xF0;
  four.seats = {3, 2, 1, 0};
  const std::vector<RoomRule> more = EncodeRacePayload(four);
  // The high rule packs slots 4 to 7 just as the low one packs 0 to 3, so slot 4 lands in the
  // lowest four bits.
  EXPECT_EQ(Rule(more, "race_chars_high"), 11 + 10 * 16 + 9 * 256 + 8 * 4096);
  EXPECT_EQ(Rule(more, "race_seats"), 3 | 2 << 3 | 1 << 6 | 0 << 9);
  EXPECT_EQ(DecodeRacePayload(more), four);
}

TEST(RacePayloadTest, EachReceiverCheckRefuses) {
  ASSERT_EQ(DecodeRacePayload(EncodeRacePayload(TwoSeats())), TwoSeats());
  // One rule is changed at a time, so a refusal comes from that value or from its clash with the
  // baseline. With 4 karts and 2 humans just bot mask 12 passes, so 5 karts fail for want of bot
  // slot 4. Team bits must lie below 1 << 4, and characters run from 0 to 11. Seats must differ
  // and be at most 3: value 0 puts both humans at seat 0, and value 4 puts slot 0 at seat 4.
  struct Mutation {
    const char* name;
    int32_t value;
    bool accepted;
  } mutations[] = {
      {"race", 0, false},
      {"race", -1, false},
      {"race", 1, true},
      {"race_mode", 7, false},
      {"race_mode", -1, false},
      {"race_mode", 6, true},
      {"race_track", 20, false},
      {"race_track", -1, false},
      {"race_track", 19, true},
      {"race_ai", 3, false},
      {"race_ai", -1, false},
      {"race_ai", 0, true},
      {"race_humans", 1, false},
      {"race_humans", 5, false},
      {"race_humans", 3, false},  // bots no longer fit
      {"race_karts", 1, false},
      {"race_karts", 9, false},
      {"race_karts", 5, false},
      {"race_bots", 8, false},
      {"race_bots", 14, false},
      {"race_bots", 4, false},
      {"race_teams", 16, false},
      {"race_teams", 15, true},
      {"race_teams", -1, false},
      {"race_chars_low", 12, false},
      {"race_chars_low", 0xB000, true},
      {"race_chars_low", 0xC000, false},
      {"race_chars_high", 0xFFFF, true},  // slots at or above karts are not looked at
      {"race_seats", 0, false},
      {"race_seats", 4, false},
      {"race_seats", 1 | 3 << 3, true},
      {"race_seats", 1 | 4 << 3, false},
      {"race_seats", 16 | 7 << 6, true},  // only the first humans seats count
  };
  for (const Mutation& m : mutations) {
    std::vector<RoomRule> rules = EncodeRacePayload(TwoSeats());
    SetRule(rules, m.name, m.value);
    EXPECT_EQ(DecodeRacePayload(rules).has_value(), m.accepted) << m.name << "=" << m.value;
  }
  // A missing rule refuses; of two rules with one name the first counts.
  std::vector<RoomRule> rules = EncodeRacePayload(TwoSeats());
  // Index 10 is race_seats, the last of the eleven rules.
  rules.erase(rules.begin() + 10);
  EXPECT_FALSE(DecodeRacePayload(rules));
  rules = EncodeRacePayload(TwoSeats());
  // The 99 would be refused if it were read, so acceptance shows that the later duplicate is
  // ignored. The race_mode put in front wins over the encoded 1 for the same reason.
  rules.push_back({"race_track", 99});
  rules.insert(rules.begin(), {"race_mode", 2});
  std::optional<RacePayload> decoded = DecodeRacePayload(rules);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->track, 4u);
  EXPECT_EQ(decoded->mode, 2u);
  // Characters of slots at or above karts come back as 0.
  RacePayload stray = TwoSeats();
  // Slot 6 lies beyond the 4 karts, so the 9 is lost on the way and the result equals the payload
  // without it.
  stray.characters[6] = 9;
  RacePayload clean = TwoSeats();
  EXPECT_EQ(DecodeRacePayload(EncodeRacePayload(stray)), clean);
}

TEST(RacePayloadTest, EveryModeAndTrackRoundTripsAndTravels) {
  // A fixed seed repeats the same draws on each run with the same standard library, so a failing
  // round can be reproduced.
  std::mt19937 random(25);
  auto pick = [&](uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(random); };
  for (uint32_t mode = 0; mode <= 6; ++mode) {
    for (uint32_t track = 0; track <= 19; ++track) {
      for (int round = 0; round < 8; ++round) {
        RacePayload p;
        p.race = pick(1, 1000000);
        p.mode = mode;
        p.track = track;
        p.ai_difficulty = pick(0, 2);
        p.humans = pick(2, 4);
        // Karts are drawn from the human count upwards, since fewer karts than humans would be
        // refused. Equal counts are allowed and give an empty bot mask.
        p.karts = pick(p.humans, 8);
        // Fills just the slots in use. A character beyond them would come back as 0 and break the
        // equality check.
        for (uint32_t i = 0; i < p.karts; ++i) p.characters[i] = pick(0, 11);
        // Sets the bits from `humans` up to `karts` - 1. For 5 karts and 2 humans: 31 & ~3 = 28,
        // which is slots 2, 3 and 4.
        p.bots = ((1u << p.karts) - 1) & ~((1u << p.humans) - 1);
        p.teams = pick(0, (1u << p.karts) - 1);
        std::vector<uint32_t> seats = {0, 1, 2, 3};
        // Taking the first entries of a shuffled list gives the humans distinct seats, as the
        // decoder demands.
        std::shuffle(seats.begin(), seats.end(), random);
        for (uint32_t i = 0; i < p.humans; ++i) p.seats[i] = seats[i];
        SCOPED_TRACE(testing::Message() << "mode " << mode << " track " << track << " round " << round);
        ASSERT_EQ(DecodeRacePayload(EncodeRacePayload(p)), p);

        // The own seat is picked from the seats in use, so one human in the command is the local
        // one.
        const int32_t own_seat = static_cast<int32_t>(p.seats[pick(0, p.humans - 1)]);
        const int32_t pad = static_cast<int32_t>(pick(0, 3));
        const std::string command = BuildRaceTravel(p, own_seat, pad);
        ASSERT_LE(command.size(), 254u);
        std::optional<RaceDescription> race = Describe(command);
        ASSERT_TRUE(race) << command;
        // The mode number indexes RaceModePrefixes, so reordering that table changes the meaning
        // of the published rule.
        EXPECT_EQ(race->race_type_key, RaceModePrefixes[mode].key);
        EXPECT_EQ(race->track, static_cast<int32_t>(track));
        EXPECT_EQ(race->humans, p.humans);
        // The description lists the humans' characters alone, so the bots' part of the payload is
        // left out of the comparison.
        EXPECT_EQ(race->characters, std::vector<uint32_t>(p.characters.begin(), p.characters.begin() + p.humans));
        // Every human gets a pad of its own in this seat's title, the own seat its own pad.
        ASSERT_EQ(race->players.size(), p.humans);
        // Sorts a copy, because the loop below needs race->players in slot order to find the own
        // seat's pad.
        std::vector<int32_t> pads = race->players;
        std::sort(pads.begin(), pads.end());
        EXPECT_EQ(std::adjacent_find(pads.begin(), pads.end()), pads.end()) << command;
        for (uint32_t i = 0; i < p.humans; ++i) {
          if (static_cast<int32_t>(p.seats[i]) == own_seat) {
            EXPECT_EQ(race->players[i], pad);
          }
        }
      }
    }
  }
}

// Codes match in any letter case, and the empty code is the normal race. A code without a race
// type gives nullopt, as MA does, which is why the MA- map is refused in the table of travel
// texts.
TEST(RacePayloadTest, RaceTypeKeysOfCodes) {
  EXPECT_EQ(RaceTypeKeyForCode("ta"), "time_attack");
  EXPECT_EQ(RaceTypeKeyForCode(""), "normal_race");
  EXPECT_EQ(RaceTypeKeyForCode("Retf"), "challenges_ctf");
  EXPECT_FALSE(RaceTypeKeyForCode("MA"));
  EXPECT_FALSE(RaceTypeKeyForCode("PO"));
  // Ties the lookup to the table: each prefix must lead back to the key of its own entry, so two
  // entries cannot share a prefix with different keys.
  for (const RaceModePrefix& mode : RaceModePrefixes) EXPECT_EQ(RaceTypeKeyForCode(mode.prefix), mode.key);
}

}  // namespace
}  // namespace tbx

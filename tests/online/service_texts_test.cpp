/*
 * Pins the exact strings that ServiceErrorText and PresenceText return, the one form
 * NormalizeFriendCode accepts or builds, and the effect of SetTextTranslation on them. The checks
 * compare whole strings, so a change of wording has to be made here too. The translation is state
 * shared by the whole process: the last test installs one and removes it again, since the other
 * tests expect plain English.
 */
#include "online/service_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace tbx::online {
namespace {

TEST(ServiceTextsTest, ErrorTexts) {
  // Codes match exactly, by case and length. "LIMIT" and "limit " miss the entry for "limit" and
  // get the general sentence, which quotes the code as received. The empty code and "ok" take that
  // same path.
  const std::pair<const char*, const char*> cases[] = {
      {"busy", "One of you is already in a race."},
      {"limit", "Too many requests. Try again in a moment."},
      {"proto", "The online service needs a different version of the game."},
      {"offline", "Your friend is not online."},
      {"not_found", "No player has that friend code."},
      {"room_full", "Race full"},
      {"not_friends", "That player is not your friend."},
      {"bad_request", "That is not a valid friend code."},
      {"need_players", "Waiting for players"},
      {"unauthorized", "The online service did not accept this game."},
      {"bad_game", "The online service did not accept this game."},
      {"bad_image", "The online service did not accept this game."},
      {"room_not_open", "The race has already started."},
      {"version_mismatch", "Version mismatch"},
      {"unreachable", "Unable to connect"},
      {"link_lost", "Unable to connect"},
      {"timeout", "Unable to connect"},
      {"relay_unavailable", "The connection through the online service is not available."},
      {"LIMIT", "The online service refused the request (LIMIT)."},
      {"limit ", "The online service refused the request (limit )."},
      {"", "The online service refused the request ()."},
      {"ok", "The online service refused the request (ok)."},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ServiceErrorText(code), text) << code;
}

TEST(ServiceTextsTest, PresenceText) {
  // The two bytes are the UTF-8 form of the middle dot, with a space on each side.
  const std::string dot = " \xC2\xB7 ";
  FriendInfo row;
  row.player = "p";
  row.platform = "Windows";
  row.version = "0.1.0";
  row.state = FriendState::Hosting;
  EXPECT_EQ(PresenceText(row), "Offline");  // offline: nothing appended
  row.online = true;
  EXPECT_EQ(PresenceText(row), "Hosting" + dot + "Windows" + dot + "v0.1.0");
  // An empty part takes its separator with it, so no doubled or trailing dot may appear.
  row.platform.clear();
  EXPECT_EQ(PresenceText(row), "Hosting" + dot + "v0.1.0");
  row.version.clear();
  EXPECT_EQ(PresenceText(row), "Hosting");
  row.platform = "Linux";
  EXPECT_EQ(PresenceText(row), "Hosting" + dot + "Linux");
  // None and the out-of-range value 9 both fall back to "Online", because the row is known to be
  // online.
  const std::pair<FriendState, const char*> states[] = {{FriendState::None, "Online"},
                                                        {FriendState::Online, "Online"},
                                                        {FriendState::Connecting, "Connecting"},
                                                        {FriendState::InGame, "In game"},
                                                        {static_cast<FriendState>(9), "Online"}};
  row.platform.clear();
  for (const auto& [state, text] : states) {
    row.state = state;
    EXPECT_EQ(PresenceText(row), text);
  }
}

TEST(ServiceTextsTest, NormalizeFriendCode) {
  // Whitespace and hyphens are dropped wherever they stand, letters are raised to upper case, and
  // exactly eight characters must remain before the hyphen goes in after the fourth. I, O, 0 and 1
  // are refused. "ABCDEFG\x80" has the right length, so only the character check can reject it.
  // The explicit 9 keeps the zero byte inside the string.
  const std::pair<std::string, std::string> cases[] = {
      {"ABCD-EFGH", "ABCD-EFGH"},
      {"abcdefgh", "ABCD-EFGH"},
      {"a b c d - e f g h", "ABCD-EFGH"},
      {"\t-ab-cd-\n\r\v\fef--gh- ", "ABCD-EFGH"},
      {"2345-6789", "2345-6789"},
      {"ABCD-EFGI", ""},
      {"ABCD-EFGO", ""},
      {"ABCD-EFG0", ""},
      {"ABCD-EFG1", ""},
      {"ABCD-EFG", ""},
      {"ABCD-EFGHJ", ""},
      {"ABCD_EFGH", ""},
      {"ABCD-EFG\xC3\x89", ""},
      {"ABCDEFG\x80", ""},
      {std::string("ABCD\0EFGH", 9), ""},
      {"", ""},
      {"--------", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(NormalizeFriendCode(input), expected) << input;
}

// The library alone (this binary) has no translation: texts stay English until
// the program registers one, and then every text goes through it.
TEST(ServiceTextsTest, TextsStayEnglishUntilATranslationIsSet) {
  FriendInfo row;
  EXPECT_EQ(TranslateText("Connecting"), "Connecting");
  EXPECT_EQ(ServiceErrorText("busy"), "One of you is already in a race.");
  SetTextTranslation([](const std::string& english) { return "[" + english + "]"; });
  EXPECT_EQ(TranslateText("Connecting"), "[Connecting]");
  EXPECT_EQ(ServiceErrorText("busy"), "[One of you is already in a race.]");
  // The sentence is translated only up to its opening bracket; the code and the ending are
  // appended afterwards. A translation must therefore know that cut-off piece as its key.
  EXPECT_EQ(ServiceErrorText("ok"), "[The online service refused the request (]ok).");
  EXPECT_EQ(PresenceText(row), "[Offline]");
  SetTextTranslation(nullptr);
  EXPECT_EQ(PresenceText(row), "Offline");
}

}  // namespace
}  // namespace tbx::online

/*
 * Covers the lookup from English interface text to Portuguese, the switch that turns it off, the
 * built-in table and the parser for its tab-separated rows. The pointer form of TranslateText
 * returns either its own argument or stored text, while the std::string form returns a copy. The
 * first test expects that nothing has been loaded yet, so within one process it has to run before
 * the tests that turn the switch on.
 */
#include "settings/text_translation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings_at_start.h"

namespace {

// Moves on by one character after a hit, so overlapping hits count: "aa" occurs twice in "aaa".
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A text made only of spaces counts in full at both ends, here and in TrailingSpaces; an empty one
// gives 0.
std::size_t LeadingSpaces(const std::string& s) {
  return s.find_first_not_of(' ') == std::string::npos ? s.size() : s.find_first_not_of(' ');
}
std::size_t TrailingSpaces(const std::string& s) {
  const auto last = s.find_last_not_of(' ');
  // For "ab  " the last other character is at 1, so 4 - 1 - 1 gives 2.
  return last == std::string::npos ? s.size() : s.size() - 1 - last;
}

}  // namespace

TEST(TextTranslationTest, NothingIsParsedWhileTheSwitchIsOff) {
  tbx::TranslationEnabled = false;
  const char* play = "Play";
  // Compares addresses, not characters: the caller's own pointer has to come back.
  EXPECT_EQ(tbx::TranslateText(play), play);
  EXPECT_EQ(tbx::TranslateText(std::string("Play")), "Play");
  EXPECT_EQ(tbx::TranslateText(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_FALSE(tbx::TranslationsLoaded());
}

TEST(TextTranslationTest, LookupsReturnTheStoredPortugueseText) {
  tbx::TranslationEnabled = true;
  const char* first = tbx::TranslateText("Play");
  EXPECT_STREQ(first, "Jogar");
  // Again a comparison of addresses: a second lookup returns the same stored text and builds
  // nothing new.
  EXPECT_EQ(tbx::TranslateText("Play"), first);
  EXPECT_TRUE(tbx::TranslationsLoaded());
  struct Case {
    const char* english;
    const char* portuguese;
  };
  const Case cases[] = {
      {"Original", "Original"},
      {"Enter  Play     Alt+F4  Quit     Ctrl+S  Save", "Enter  Jogar     Alt+F4  Sair     Ctrl+S  Salvar"},
      {"%d / %d unlocked", "%d / %d desbloqueadas"},
      {"Achievements##overlay", "Conquistas##overlay"},
      {"Version ", "Versão "},
      {" wants to be your friend.", " quer ser seu amigo."},
      {"Name is too long for the game (15-byte limit).", "O nome é longo demais para o jogo (limite de 15 bytes)."},
      {"English", "Inglês"},
      {"Wait for the current install to finish.", "Aguarde o fim da instalação atual."},
  };
  for (const Case& c : cases) EXPECT_STREQ(tbx::TranslateText(c.english), c.portuguese) << c.english;
  // Only an exact match counts, including case and trailing spaces. A miss returns the argument
  // itself, so the caller can use the result either way.
  for (const char* unknown : {"play", "Play ", "", "Not a row"}) EXPECT_EQ(tbx::TranslateText(unknown), unknown);
  EXPECT_EQ(tbx::TranslateText(static_cast<const char*>(nullptr)), nullptr);

  std::string text = "Play";
  std::string copy = tbx::TranslateText(text);
  EXPECT_EQ(copy, "Jogar");
  // Writing to the returned string must not reach the stored table.
  copy[0] = 'X';
  EXPECT_STREQ(tbx::TranslateText("Play"), "Jogar");
  EXPECT_EQ(tbx::TranslateText(std::string("Not a row")), "Not a row");

  // Off again: English, without rebuilding anything.
  tbx::TranslationEnabled = false;
  EXPECT_STREQ(tbx::TranslateText("Play"), "Play");
  tbx::TranslationEnabled = true;
  // The same address as at the start shows that switching off and on kept the loaded rows.
  EXPECT_EQ(tbx::TranslateText("Play"), first);
}

TEST(TextTranslationTest, BuiltInTableIsCompleteAndKeepsFormsExactly) {
  const std::string_view text = tbx::BuiltInTranslationTable();
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The text ends in a line feed, so 479 line feeds mean 479 rows. Adding a row means raising this
  // number, the row count and the tab count together.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 479);

  const tbx::TranslationTable table = tbx::ParseTranslationTable(text);
  EXPECT_TRUE(table.errors.empty());
  ASSERT_EQ(table.rows.size(), 479u);
  std::set<std::string> english;
  // Finds printf placeholders such as %d. Spaces are allowed after the percent sign, so "50% of"
  // also counts, as "% o".
  const std::regex placeholder("%[-+ #0-9.]*[a-z]");
  for (const auto& [en, pt] : table.rows) {
    SCOPED_TRACE(en);
    // insert reports false when the English text is already there, which would make one of the two
    // rows unreachable.
    EXPECT_TRUE(english.insert(en).second) << "twice";
    EXPECT_FALSE(pt.empty());
    // Some texts are joined to others, like "Version " before a number, so lost outer spaces would
    // run words together.
    EXPECT_EQ(LeadingSpaces(en), LeadingSpaces(pt));
    EXPECT_EQ(TrailingSpaces(en), TrailingSpaces(pt));
    std::vector<std::string> a, b;
    for (std::sregex_iterator it(en.begin(), en.end(), placeholder), end; it != end; ++it) a.push_back(it->str());
    for (std::sregex_iterator it(pt.begin(), pt.end(), placeholder), end; it != end; ++it) b.push_back(it->str());
    // Order matters as well as number, because printf arguments are matched by position.
    EXPECT_EQ(a, b);
    const auto hash = en.find("##");
    if (hash != std::string::npos) {
      ASSERT_NE(pt.find("##"), std::string::npos);
      // Everything from ## onwards has to stay the same in both languages; only the part before it
      // is translated.
      EXPECT_EQ(en.substr(hash), pt.substr(pt.find("##")));
    }
  }
  EXPECT_EQ(table.rows.front().first, "Original");
  EXPECT_EQ(table.rows.back().first, "Wait for the current install to finish.");
  EXPECT_EQ(CountOf(std::string(text), "\t"), 479);
}

TEST(TextTranslationTest, MalformedRowsAreRecordedAndTheRestLoad) {
  // In these literals \t is the real column break, while \\t is a backslash and a t that the
  // parser turns into a tab inside a cell. Empty cells are allowed on either side.
  const tbx::TranslationTable table = tbx::ParseTranslationTable(
      "a\tb\tc\n"  // two tabs
      "no tab\n"   // none
      "\n"         // empty: skipped, still counted
      "ok\tbem\n"
      "bad\\q\tx\n"  // unknown escape
      "tab\\there\tcom\\ttab\\\\\\n\n"
      "\tempty key\n"
      "empty value\t\n"
      "end\\\tx\n"      // backslash at the end of a cell
      "last\tultimo");  // no final line feed
  // The skipped empty line is row 3, so the unknown escape is reported as row 5. All four faults
  // share one message.
  const std::vector<std::string> errors = {
      "row 1: expected english and text columns", "row 2: expected english and text columns",
      "row 5: expected english and text columns", "row 9: expected english and text columns"};
  EXPECT_EQ(table.errors, errors);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ok", "bem"}, {"tab\there", "com\ttab\\\n"}, {"", "empty key"}, {"empty value", ""}, {"last", "ultimo"}};
  EXPECT_EQ(table.rows, rows);
}

TEST(TextTranslationTest, ConcurrentFirstLookupsAgree) {
  tbx::TranslationEnabled = true;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to its own slot and the vector never moves.
  std::vector<const char*> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // i is captured by copy because the loop goes on changing it while the threads run.
    threads.emplace_back([&results, i] { results[i] = tbx::TranslateText("Settings saved."); });
  }
  for (auto& t : threads) t.join();
  for (const char* r : results) {
    // Equal addresses mean that all eight threads were served from one table.
    EXPECT_EQ(r, results[0]);
    EXPECT_STREQ(r, "Configurações salvas.");
  }
}

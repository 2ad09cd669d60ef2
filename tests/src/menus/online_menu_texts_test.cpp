/*
 * Checks how an English menu text and a language index lead to a translation, how a text without
 * one comes back unchanged, and how a language code becomes that index, with 0 for English and for
 * unknown codes.
 */
#include "menus/online_menu_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OnlineMenuTextsTest, TextsComeFromTheMenuTableThenTheOnlineTableInTheChosenLanguage) {
  struct Row {
    const char* english;
    int language;
    const char* expected;
  };
  // Indices outside the table, 7 and -1, give the English text. Keys match exactly: the leading
  // space of " joined" belongs to it, while "back" and "Back " find nothing.
  const Row rows[] = {
      {"Back", 2, "Volver"},
      {"Back", 0, "Back"},
      {"Back", 7, "Back"},
      {"Back", -1, "Back"},
      {" joined", 2, " se ha unido"},
      {" joined", 1, " se unió"},
      {" joined", 3, " entrou"},
      {"Online", 3, "Online"},
      {"Player left", 2, "Un jugador se ha marchado"},
      {"Relay", 3, "Retransmissão"},
      {"back", 1, "back"},
      {"Back ", 1, "Back "},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(std::string(tbx::LocalizeMenuText(row.english, row.language)), row.expected)
        << row.english << " in " << row.language;
  }
}

TEST(OnlineMenuTextsTest, ATextInNeitherTableIsTheCallersOwnPointer) {
  const char* name = "Player";
  // Both sides are `const char*`, so this compares addresses, not characters.
  EXPECT_EQ(tbx::LocalizeMenuText(name, 3), name);
  EXPECT_EQ(tbx::TranslateOnlineText("Back", 1), std::string("Back"));  // the menu table is not searched
}

TEST(OnlineMenuTextsTest, OnlyTheExactLanguageCodesSelectATranslation) {
  EXPECT_EQ(tbx::MenuLanguageIndex("es-MX"), 1);
  EXPECT_EQ(tbx::MenuLanguageIndex("es-ES"), 2);
  EXPECT_EQ(tbx::MenuLanguageIndex("pt-BR"), 3);
  for (const char* other : {"en-US", "PT-BR", "pt-br", "pt-BR ", "", "fr-FR"}) {
    EXPECT_EQ(tbx::MenuLanguageIndex(other), 0) << other;
  }
}

}  // namespace

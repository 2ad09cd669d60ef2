#pragma once

// Translation of the program's English user texts: Portuguese while
// TranslationEnabled is on, the English text otherwise. Lookups may come from
// any thread; the built-in table is parsed once, on the first lookup made
// while the switch is on, and kept for the life of the process.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tbx {

struct TranslationTable {
  std::vector<std::pair<std::string, std::string>> rows;  // (English, Portuguese)
  std::vector<std::string> errors;
};

// Lines of "english<TAB>portuguese" with the escapes \\, \t and \n; a
// malformed line is recorded as an error and the rest still load.
TranslationTable ParseTranslationTable(std::string_view text);

// The built-in table text.
std::string_view BuiltInTranslationTable();

// Builds the lookup map once; later calls do nothing.
void EnsureTranslations();
// Whether the lookup map has been built.
bool TranslationsLoaded();
// As a fresh process finds it: the switch off and TranslationsLoaded false
// again (tests, between them). Texts handed out stay valid.
void ResetTranslationsForTesting();

// The translated text, or the argument itself; null for null. The result stays
// valid for the life of the process and is never freed by the caller.
const char* TranslateText(const char* text);
// The same as a new string.
std::string TranslateText(const std::string& text);

}  // namespace tbx

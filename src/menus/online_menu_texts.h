// The in-game online texts (overlay, toasts, status panel) in the game's four
// languages, independent of the launcher's translation table.
#pragma once

#include <string_view>

namespace tbx {

// 0 English, 1 Latin-American Spanish, 2 European Spanish, 3 Brazilian Portuguese.
// Exactly "es-MX", "es-ES" or "pt-BR" select 1-3; anything else is English.
int MenuLanguageIndex(std::string_view code);
// The index of the language chosen for the game (the tbx_language setting).
int CurrentMenuLanguage();

// The text to show for an English text: the menu table first, then the online
// table; a text in neither comes back as the caller's own pointer. Results are
// static and never freed.
const char* LocalizeMenuText(const char* english, int language);
// The second stage over the online table alone.
const char* TranslateOnlineText(const char* english, int language);

}  // namespace tbx

#pragma once

// Translation of the program's English user texts (Portuguese while the
// translation switch is on). Both forms may be called from any thread.

#include <string>

namespace tbx {

// The translated text, or the argument itself; null for null. The result stays
// valid for the life of the process and is never freed by the caller.
const char* TranslateText(const char* text);
// The same as a new string.
std::string TranslateText(const std::string& text);

}  // namespace tbx

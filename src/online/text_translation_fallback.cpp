// Stand-in for the translation table until it is part of the program: every
// text stays English. Weak, so the table's own definitions take precedence
// wherever both are linked.
#include "settings/text_translation.h"

namespace tbx {

[[gnu::weak]] const char* TranslateText(const char* text) { return text; }
[[gnu::weak]] std::string TranslateText(const std::string& text) { return text; }

}  // namespace tbx

// The online library's texts in the player's language: the translation is
// registered with it while the program starts, before main, so that every
// program with the settings translates them (the online library alone keeps
// them English).
#include "online/service_texts.h"
#include "settings/text_translation.h"

namespace {

[[maybe_unused]] const bool g_online_texts_translated = [] {
  tbx::online::SetTextTranslation([](const std::string& english) { return tbx::TranslateText(english); });
  return true;
}();

}  // namespace

#include "online/protocol/text_bounds.h"

namespace tbx::online {

std::string_view CutAtCharacter(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off over continuation bytes (10xxxxxx) to the lead byte, which goes too.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string LoggedText(std::string_view text) { return std::string(CutAtCharacter(text, kMaxLoggedTextBytes)); }

}  // namespace tbx::online

#pragma once

// How much of a text from the lobby service the program keeps or logs. The
// service is not trusted: ids past their bound refuse the message, other texts
// are cut where a character ends.

#include <cstddef>
#include <string>
#include <string_view>

namespace tbx::online {

// Player, room and invitation ids (the service's are 9 and 32 bytes).
inline constexpr std::size_t kMaxServiceIdBytes = 64;
// Any other text kept from the service; player names keep their own bound
// (kMaxPlayerNameBytes).
inline constexpr std::size_t kMaxServiceTextBytes = 256;
// What a log line shows of a text from the service.
inline constexpr std::size_t kMaxLoggedTextBytes = 128;

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view text, std::size_t max_bytes);
// A text from the service as a log line shows it: its first 128 bytes at most.
std::string LoggedText(std::string_view text);

}  // namespace tbx::online

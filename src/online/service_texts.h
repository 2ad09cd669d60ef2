#pragma once

// Texts of the online service for the player, and the friend code as typed.
// Every fixed English text is translated where it is produced.

#include <string>
#include <string_view>

#include "online/protocol/server_messages.h"

namespace tbx::online {

// The player's language for the library's fixed English texts (the service's,
// these and the connection test's). The program registers its translation once
// at start; until then every text stays English. Any thread may translate.
using TextTranslation = std::string (*)(const std::string& english);
void SetTextTranslation(TextTranslation translation);
// `english` in the player's language: unchanged while no translation is set.
std::string TranslateText(std::string_view english);

// The message for an error code of the lobby service or of the local link.
std::string ServiceErrorText(std::string_view code);
// One-line presence of a friend: status, then " · platform" and " · vversion" when known.
std::string PresenceText(const FriendInfo& friend_info);
// "XXXX-XXXX" from typed or pasted text (case, spaces and hyphens ignored); empty when it is no friend code.
std::string NormalizeFriendCode(std::string_view text);

}  // namespace tbx::online

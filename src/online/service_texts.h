#pragma once

// Texts of the online service for the player, and the friend code as typed.
// Every fixed English text is translated where it is produced.

#include <string>
#include <string_view>

#include "online/protocol/server_messages.h"

namespace tbx::online {

// The message for an error code of the lobby service or of the local link.
std::string ServiceErrorText(std::string_view code);
// One-line presence of a friend: status, then " · platform" and " · vversion" when known.
std::string PresenceText(const FriendInfo& friend_info);
// "XXXX-XXXX" from typed or pasted text (case, spaces and hyphens ignored); empty when it is no friend code.
std::string NormalizeFriendCode(std::string_view text);

}  // namespace tbx::online

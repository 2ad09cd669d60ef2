/*
 * Turns service error codes and friend presence into text for the player, and typed friend codes
 * into their canonical form. Fixed English goes through TranslateText, which reads one atomic
 * function pointer that SetTextTranslation replaces. Error codes and a friend's platform and
 * version are appended untranslated. Nothing is cached, so a text built before the translation is
 * set stays English.
 */
#include "online/service_texts.h"

#include <atomic>
#include <utility>

#include "online/protocol/identity.h"

namespace tbx::online {

namespace {

constinit std::atomic<TextTranslation> g_translation{nullptr};

constexpr std::pair<std::string_view, const char*> kErrorTexts[] = {
    {"busy", "One of you is already in a race."},
    {"limit", "Too many requests. Try again in a moment."},
    {"proto", "The online service needs a different version of the game."},
    {"offline", "Your friend is not online."},
    {"not_found", "No player has that friend code."},
    {"room_full", "Race full"},
    {"not_friends", "That player is not your friend."},
    {"bad_request", "That is not a valid friend code."},
    {"need_players", "Waiting for players"},
    {"unauthorized", "The online service did not accept this game."},
    {"bad_game", "The online service did not accept this game."},
    {"bad_image", "The online service did not accept this game."},
    {"room_not_open", "The race has already started."},
    {"version_mismatch", "Version mismatch"},
    {"unreachable", "Unable to connect"},
    {"link_lost", "Unable to connect"},
    {"timeout", "Unable to connect"},
    {"relay_unavailable", "The connection through the online service is not available."},
};

}  // namespace

void SetTextTranslation(TextTranslation translation) { g_translation.store(translation, std::memory_order_release); }

std::string TranslateText(std::string_view english) {
  std::string text(english);
  // Loaded once, so the null test and the call use the same function even if another thread stores
  // a new one in between. The acquire pairs with the release in SetTextTranslation.
  const TextTranslation translation = g_translation.load(std::memory_order_acquire);
  return translation != nullptr ? translation(text) : text;
}

std::string ServiceErrorText(std::string_view code) {
  // Exact, case-sensitive search. A code that is not in the table, such as "foo", ends up in the
  // parentheses of the general text below.
  for (const auto& [known, text] : kErrorTexts) {
    if (known == code) return TranslateText(text);
  }
  // The code itself is no text to translate.
  std::string text = TranslateText("The online service refused the request (");
  text.append(code);
  text.append(").");
  return text;
}

std::string PresenceText(const FriendInfo& friend_info) {
  // For an offline friend the state, platform and version are ignored.
  if (!friend_info.online) return TranslateText("Offline");
  const char* status = "Online";
  switch (friend_info.state) {
    case FriendState::InGame:
      status = "In game";
      break;
    case FriendState::Connecting:
      status = "Connecting";
      break;
    case FriendState::Hosting:
      status = "Hosting";
      break;
    // Other states of an online friend keep "Online".
    default:
      break;
  }
  std::string text = TranslateText(status);
  if (!friend_info.platform.empty()) text.append(TranslateText(" \xC2\xB7 ")).append(friend_info.platform);
  if (!friend_info.version.empty()) text.append(TranslateText(" \xC2\xB7 v")).append(friend_info.version);
  return text;
}

std::string NormalizeFriendCode(std::string_view text) {
  std::string kept;
  for (const char c : text) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
    kept.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    // Gives up at the ninth kept character, so a long paste is not read to its end.
    if (kept.size() > 8) return std::string();
  }
  // "abcd 2345" keeps ABCD2345 and becomes ABCD-2345, which must still pass IsCanonicalFriendCode.
  if (kept.size() != 8) return std::string();
  std::string code = kept.substr(0, 4) + "-" + kept.substr(4);
  return IsCanonicalFriendCode(code) ? code : std::string();
}

}  // namespace tbx::online

/*
 * Turns the player's settings into flags the runtime reads. Each Apply function reads its flags by
 * name, checks or maps the text through the small parsing helpers, and writes the result back
 * under the runtime's keys. Input that fails a check falls back to a default: the English row, the
 * slot's default name or the first graphics card. The intro hook works later, while the title
 * runs, and reads its flag at each call.
 */
#include "settings/settings_at_start.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/graphics_adapters.h"
#include "rex/cvar.h"
#include "settings/settings.h"
#include "settings/settings_log.h"

namespace tbx {

std::atomic<bool> TranslationEnabled{false};
bool AdapterValueCorrected = false;

namespace {

constexpr std::size_t kMaxNameBytes = 15;
constexpr std::size_t kMaxNameCodePoints = 15;

}  // namespace

const LanguageOption& SelectLanguageOption(std::string_view code) {
  for (const LanguageOption& option : LanguageOptions) {
    if (code == option.code) return option;
  }
  // Index 1 is the "en-US" row, so reordering LanguageOptions changes the fallback language.
  return LanguageOptions[1];
}

std::string_view TrimNameSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Decodes one UTF-8 sequence per pass and stops at the first bad one. For example, C3 A9 gives 3
// from the lead byte, then (3 << 6) | 0x29 = 0xE9, one code point in two bytes.
PlayerNameStatus CheckPlayerNameCharacters(std::string_view name) {
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
      minimum = 0x10000;
    } else {
      return PlayerNameStatus::kBadCharacter;
    }
    // A sequence cut off by the end of the text is refused here, which keeps name[i + k] below in
    // range.
    if (i + length > name.size()) return PlayerNameStatus::kBadCharacter;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xC0) != 0x80) return PlayerNameStatus::kBadCharacter;
      value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong forms: C0 80 decodes to 0, below the two-byte minimum of 0x80.
    if (length > 1 && value < minimum) return PlayerNameStatus::kBadCharacter;
    if (value >= 0xD800 && value <= 0xDFFF) return PlayerNameStatus::kBadCharacter;
    if (value > 0x10FFFF) return PlayerNameStatus::kBadCharacter;
    if (value <= 0x1F || (value >= 0x7F && value <= 0x9F)) return PlayerNameStatus::kBadCharacter;
    i += length;
    ++code_points;
  }
  // Must come before the byte check: more than 15 code points also means more than 15 bytes, so
  // this status could otherwise not be reported. Eight two-byte letters pass here and fail below
  // with 16 bytes.
  if (code_points > kMaxNameCodePoints) return PlayerNameStatus::kTooManyCharacters;
  if (name.size() > kMaxNameBytes) return PlayerNameStatus::kTooManyBytes;
  return PlayerNameStatus::kAcceptable;
}

bool IsValidPlayerName(std::string_view name) {
  return !name.empty() && CheckPlayerNameCharacters(name) == PlayerNameStatus::kAcceptable;
}

std::optional<std::int32_t> ParseAdapterIndexText(std::string_view text) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i == text.size()) return std::nullopt;
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps value small enough that the next multiplication cannot
    // overflow 64 bits. "2147483648" is refused, while "-2147483648" fits.
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

// The result refers into cards, so it is valid only as long as that vector is alive and unchanged.
const GraphicsAdapterEntry& ChooseGraphicsCard(const std::vector<GraphicsAdapterEntry>& cards, std::string_view text) {
  const std::optional<std::int32_t> number = ParseAdapterIndexText(text);
  if (number && *number >= 0) {
    for (const GraphicsAdapterEntry& card : cards) {
      if (card.index == *number) return card;
    }
  }
  return cards.front();
}

void ApplyInternalRenderPath() {
  const std::string path = rex::cvar::GetFlagByName("render_target_path_d3d12");
  const int scale = std::atoi(rex::cvar::GetFlagByName("tbx_internal_render_scale").c_str());
  // Acts only for the reduced scales 75 and 50, and leaves a render path that is already set
  // alone.
  if ((scale != 75 && scale != 50) || !path.empty()) return;
  if (rex::cvar::SetFlagByName("render_target_path_d3d12", "rtv")) {
    TBX_SETTINGS_LOG(info, "Internal render resolution: using D3D12 host render targets");
  }
}

void ApplyLanguage() {
  const LanguageOption& option = SelectLanguageOption(rex::cvar::GetFlagByName("tbx_language"));
  // The two Spanish rows share user_language 5 and differ only in user_country, which is why a
  // failure to set the country gets its own warning below.
  TranslationEnabled.exchange(std::string_view(option.code) == "pt-BR", std::memory_order_seq_cst);
  rex::cvar::SetFlagByName("user_language", std::to_string(option.user_language));
  if (!rex::cvar::SetFlagByName("user_country", std::to_string(option.user_country))) {
    TBX_SETTINGS_LOG(warn, "Language: user_country could not be set; Spanish shows the Latin American text");
  }
  TBX_SETTINGS_LOG(info, "Language: {} (package {}, user_language {}, user_country {})", option.display_name,
                   option.package, option.user_language, option.user_country);
}

void ApplyPlayerNames() {
  for (const PlayerNameSlot& slot : PlayerNameSlots) {
    const std::string value = rex::cvar::GetFlagByName(slot.settings_key);
    const std::string_view trimmed = TrimNameSpaces(value);
    std::string candidate = IsValidPlayerName(trimmed) ? std::string(trimmed) : std::string(slot.default_name);
    // Slots 2 to 4 store an empty text in place of their default name, whether the player typed it
    // or a refused name fell back to it. Slot 1 keeps "Player 1".
    if (!slot.keep_default && candidate == slot.default_name) candidate.clear();
    rex::cvar::SetFlagByName(slot.runtime_key, candidate);
  }
}

void ApplyGraphicsAdapter() {
  const std::string configured = rex::cvar::GetFlagByName("tbx_graphics_adapter");
  const std::vector<GraphicsAdapterEntry> cards = EnumerateGraphicsAdapters();
  if (cards.empty()) {
    TBX_SETTINGS_LOG(warn, "No usable {} graphics card found", "OpenGL");
    return;
  }
  const GraphicsAdapterEntry* chosen = &ChooseGraphicsCard(cards, configured);
  // Parsed again because ChooseGraphicsCard does not tell whether it fell back. Only a
  // non-negative number that matches no card earns the warning; empty or non-numeric text does
  // not.
  const std::optional<std::int32_t> number = ParseAdapterIndexText(configured);
  if (number && *number >= 0 && *number != chosen->index) {
    TBX_SETTINGS_LOG(warn, "Graphics card {} is not available, using {}", configured, chosen->name);
  } else {
    TBX_SETTINGS_LOG(info, "Graphics card: {}", chosen->name);
  }
  const std::string chosen_text = std::to_string(chosen->index);
  // Compares text, not numbers: "007" with card 7 counts as corrected, while an empty setting does
  // not.
  AdapterValueCorrected = !configured.empty() && configured != chosen_text;
  rex::cvar::SetFlagByName("d3d12_adapter", chosen_text);
  rex::cvar::SetFlagByName("tbx_graphics_adapter", chosen_text);
}

// With the flag on, it returns without running the intro or touching ctx; otherwise it passes the
// call on to the replaced function, if there is one.
void SkipIntroHook(rex::PPCContext& ctx, std::uint8_t* base) {
  if (FLAGS_tbx_skip_intro_storage_().load()) return;
  if (rex::PPCFunc* body = rex::runtime::ReplacedFunction(kIntroFunctionAddress)) body(ctx, base);
}

}  // namespace tbx

REX_FUNCTION_OVERRIDE(tbx::kIntroFunctionAddress, tbx::SkipIntroHook);

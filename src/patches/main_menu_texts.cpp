/*
 * Carries out the title's text lookup in guest memory and swaps in the port's own text for the
 * keys in MainMenuTexts. MenuTextHook lowers the guest stack, has the title evaluate the key and
 * look it up, then inspects the key before assigning either result to the caller's string. Two
 * keys act as signals from the menu script: one reports the main menu, the other calls HardExit.
 * The temporary strings live in the lowered frame, so they are released before r1 is restored.
 */
#include "patches/main_menu_texts.h"

#include <string>
#include <string_view>
#include <vector>

#include "shell/hard_exit.h"
#include "patches/main_menu_hooks.h"
#include "patches/menu_reports.h"
#include "title/guest_addresses.h"
#include "title/guest_objects.h"
#include "platform/core_log.h"
#include "rex/kernel.h"
#include "rex/logging.h"
#include "rex/memory.h"
#include "settings/settings.h"
#include "settings/settings_at_start.h"

namespace tbx {
namespace {

// Offsets from the entry r1 (the hook takes 0x200 bytes below it).
constexpr uint32_t kFrameSize = 0x200;
// Distances down from the entry r1. The three strings take 12 bytes each in 16-byte slots; the
// buffer's 120 units and terminator take 242 bytes from -0x180, ending at -0x8E, inside the frame.
constexpr uint32_t kKeyString = 0x1B0;
constexpr uint32_t kTitleResult = 0x1A0;
constexpr uint32_t kReplacement = 0x190;
constexpr uint32_t kTextBuffer = 0x180;
constexpr size_t kTextRoom = 120;

// A failed read counts as 0, so the null checks on pointers cover it too.
uint32_t Word(rex::memory::Memory& memory, uint32_t address) { return memory.Read<uint32_t>(address).value_or(0); }

// An address that resolves to no host function is skipped, leaving the registers and any result
// string as they were.
void Call(uint32_t function, rex::PPCContext& ctx, uint8_t* base) {
  if (rex::PPCFunc* host = rex::runtime::ResolveIndirectFunction(function)) host(ctx, base);
}

// The key's characters as ASCII; empty unless 1 to 64 characters of 1..127.
std::string ReadKey(rex::memory::Memory& memory, uint32_t string) {
  const uint32_t data = Word(memory, string + guest::kStringData);
  const uint32_t count = Word(memory, string + guest::kStringCount);
  // The count includes the terminator, so 2 to 65 means 1 to 64 characters: "mainMenu_exit" has 13
  // and a count of 14. The loop leaves the last unit out.
  if (data == 0 || count < 2 || count > 65) return {};
  std::string key;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    const std::optional<uint16_t> c = memory.Read<uint16_t>(data + 2 * i);
    if (!c || *c < 1 || *c > 127) return {};
    key += static_cast<char>(*c);
  }
  return key;
}

// UTF-8 to UTF-16 code units; the table's texts stay in the first plane.
std::vector<uint16_t> Utf16Units(std::string_view text) {
  std::vector<uint16_t> units;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xE0 && i + 2 < text.size()) {
      units.push_back(static_cast<uint16_t>(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F)));
      i += 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      // The bytes C3 A7 give (3 << 6) | 0x27 = 0xE7, one unit for two bytes.
      units.push_back(static_cast<uint16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F)));
      i += 2;
    } else {
      units.push_back(c);
      i += 1;
    }
  }
  return units;
}

// The order must match the columns of MainMenuText. A package not listed here falls back to column
// 0, INT.
int ColumnIndex(std::string_view package) {
  constexpr std::string_view kColumns[] = {"INT", "ESM", "ESN", "PTB"};
  for (int i = 0; i < 4; ++i) {
    if (package == kColumns[i]) return i;
  }
  return 0;
}

// Overwrites r3 when there is data to free, so it may run only after the registers' last use for
// the assignment.
void FreeString(rex::PPCContext& ctx, uint8_t* base, rex::memory::Memory& memory, uint32_t string) {
  memory.Write<uint32_t>(string + guest::kStringCount, 0);
  memory.Write<uint32_t>(string + guest::kStringCapacity, 0);
  if (const uint32_t data = Word(memory, string + guest::kStringData); data != 0) {
    ctx.r3.u64 = data;
    Call(kTitleFreeAddress, ctx, base);
    memory.Write<uint32_t>(string + guest::kStringData, 0);
  }
}

}  // namespace

void MenuTextHook(rex::PPCContext& ctx, uint8_t* base) {
  rex::memory::Memory* memory = GuestMemory();
  if (memory == nullptr) return;
  // The arguments are kept in locals because the guest calls below reuse r3 to r5.
  const uint32_t entry_r1 = ctx.r1.u32;
  const uint32_t object = ctx.r3.u32;
  const uint32_t frame = ctx.r4.u32;
  const uint32_t caller_result = ctx.r5.u32;
  const uint32_t key_string = entry_r1 - kKeyString;
  const uint32_t title_result = entry_r1 - kTitleResult;
  ctx.r1.u64 = entry_r1 - kFrameSize;
  // Zeroed strings have no data pointer, so the frees at the end do nothing for a string that was
  // never filled.
  for (uint32_t i = 0; i < 3; ++i) {
    memory->Write<uint32_t>(key_string + 4 * i, 0);
    memory->Write<uint32_t>(title_result + 4 * i, 0);
  }

  // The first parameter, as the title evaluates it: its byte selects the native.
  const uint32_t pc = Word(*memory, frame + guest::kFrameCode);
  const uint8_t token = memory->Read<uint8_t>(pc).value_or(0);
  // The code pointer moves past the token before the call, so the native starts at its own
  // operands.
  memory->Write<uint32_t>(frame + guest::kFrameCode, pc + 1);
  ctx.r3.u64 = Word(*memory, frame + guest::kFrameObject);
  ctx.r4.u64 = frame;
  ctx.r5.u64 = key_string;
  Call(Word(*memory, kNativeTableAddress + 4u * token), ctx, base);
  // The end of the parameter list.
  memory->Write<uint32_t>(frame + guest::kFrameCode, Word(*memory, frame + guest::kFrameCode) + 1);

  ctx.r3.u64 = title_result;
  ctx.r4.u64 = object;
  ctx.r5.u64 = key_string;
  // The object's first word leads to its function table. The result's address goes in r3, ahead of
  // the object in r4 and the key in r5.
  Call(Word(*memory, Word(*memory, object) + guest::kTextLookupSlot), ctx, base);

  const std::string key = ReadKey(*memory, key_string);
  bool replaced = false;
  if (!key.empty()) {
    if (key == "TBX_ONLINE_MENU") {
      // This key has no row in MainMenuTexts, so the caller still gets the title's own result.
      ReportMainMenuShown();
    } else if (key == "TBX_EXIT_GAME") {
      REX_LOG(CoreLogCategory(), info, "[MAIN-MENU] action={}", key);
      HardExit("Exit Game selected, hard-exiting process.");
    }
    const LanguageOption& language = SelectLanguageOption(FLAGS_tbx_language_storage_().get());
    const int column = ColumnIndex(language.package);
    for (const MainMenuText& text : MainMenuTexts) {
      if (key != text.key) continue;
      const std::vector<uint16_t> units = Utf16Units(text.columns[column]);
      // A text that does not fit keeps the title's result, since `replaced` stays false.
      if (units.size() > kTextRoom) break;
      const uint32_t buffer = entry_r1 - kTextBuffer;
      for (size_t i = 0; i < units.size(); ++i)
        memory->Write<uint16_t>(buffer + 2 * static_cast<uint32_t>(i), units[i]);
      memory->Write<uint16_t>(buffer + 2 * static_cast<uint32_t>(units.size()), 0);
      // The terminator counts, as in ReadKey: "Exit Game" has 9 units and a count of 10.
      const auto count = static_cast<uint32_t>(units.size() + 1);
      memory->Write<uint32_t>(entry_r1 - kReplacement + guest::kStringData, buffer);
      memory->Write<uint32_t>(entry_r1 - kReplacement + guest::kStringCount, count);
      memory->Write<uint32_t>(entry_r1 - kReplacement + guest::kStringCapacity, count);
      const std::string code = language.package;
      LogOnce(code + "/" + key, "localization language=" + code + " key=" + key);
      replaced = true;
      break;
    }
  }

  ctx.r3.u64 = caller_result;
  ctx.r4.u64 = replaced ? entry_r1 - kReplacement : title_result;
  Call(kStringAssignAddress, ctx, base);

  // Freed only now, because the title's result may be the source of the assignment. The
  // replacement is not freed: its characters lie in this frame.
  FreeString(ctx, base, *memory, title_result);
  FreeString(ctx, base, *memory, key_string);
  ctx.r1.u64 = entry_r1;
}

// Missing guest memory gives the same empty string as an unusable key.
std::string ReadMenuTextKey(uint32_t string) {
  rex::memory::Memory* memory = GuestMemory();
  return memory != nullptr ? ReadKey(*memory, string) : std::string();
}

REX_FUNCTION_OVERRIDE(kMenuTextAddress, MenuTextHook);

}  // namespace tbx

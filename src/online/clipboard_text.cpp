/*
 * Reads and writes clipboard text as UTF-8 on top of a backend table whose blocks carry UTF-16.
 * ReadClipboardText and WriteClipboardText run the steps in a fixed order (open, work on a block,
 * close) and log each outcome; once the clipboard is open, every return goes through a close. The
 * SDL2 table below imitates that handle-based interface, although SDL itself deals in plain UTF-8
 * strings. Its error code and the block handed out for reading are kept per thread, so one
 * open-to-close run has to stay on one thread.
 */
#include "online/clipboard_text.h"

#include <SDL.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace tbx {
namespace {

constexpr const char* kPrefix = "online clipboard ";
constexpr const char* kBackendName = "sdl2";
// In UTF-16 units, terminator not counted. A longer text comes back cut to this length rather than
// refused.
constexpr size_t kMaxUnits = 65536;

void Log(const ClipboardLog& log, const std::string& line) { log(kPrefix + line); }

std::string Error(const ClipboardBackend& b) { return std::to_string(b.get_last_error()); }

// Another program can hold the clipboard for a moment, so a failed open is tried up to three times
// with a 5 ms sleep between tries, two sleeps at most. After true the caller owes a close.
bool OpenClipboardWithRetry(const ClipboardBackend& b, void* owner, const ClipboardLog& log) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (b.open_clipboard(owner)) {
      Log(log, "open ok attempt=" + std::to_string(attempt) + " owner=" + (owner ? "window" : "none"));
      return true;
    }
    Log(log, "open failed attempt=" + std::to_string(attempt) + " error=" + Error(b));
    if (attempt < 3) b.sleep(5);
  }
  return false;
}

void CloseClipboardLogged(const ClipboardBackend& b, const ClipboardLog& log) {
  if (b.close_clipboard()) {
    Log(log, "close ok");
  } else {
    Log(log, "close failed error=" + Error(b));
  }
}

// --- SDL2 backend: SDL holds UTF-8 text; the table's memory blocks carry UTF-16.

struct Block {
  std::vector<uint8_t> bytes;
};

// Set on failure and not cleared by a later success, so it means something only right after a call
// that failed.
thread_local uint32_t sdl_last_error = 0;
thread_local Block* sdl_read_block = nullptr;  // the block get_data handed out

constexpr uint32_t kErrorNoVideo = 1;
constexpr uint32_t kErrorNoText = 2;
constexpr uint32_t kErrorSdl = 3;
constexpr uint32_t kErrorBadHandle = 4;

// Deleting null does nothing, so this may run when nothing was read. Resetting the pointer keeps
// the next call from deleting the same block again.
void FreeReadBlock() {
  delete sdl_read_block;
  sdl_read_block = nullptr;
}

// SDL has no open step; this checks the one precondition, a started video subsystem, and ignores
// the owner.
bool SdlOpen(void*) {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
    sdl_last_error = kErrorNoVideo;
    return false;
  }
  return true;
}

// Ends the life of the block from SdlGetData; the reader must have copied the text by now.
bool SdlClose() {
  FreeReadBlock();
  return true;
}

bool SdlEmpty() {
  if (SDL_SetClipboardText("") != 0) {
    sdl_last_error = kErrorSdl;
    return false;
  }
  return true;
}

// Both formats get the same answer because SDL holds a single text, but SdlGetData hands out only
// the UTF-16 one.
bool SdlAvailable(unsigned format) {
  if (format != kClipboardFormatUnicodeText && format != kClipboardFormatText) return false;
  return SDL_HasClipboardText() == SDL_TRUE;
}

// Decodes one character at a time, so a bad byte costs one replacement character instead of the
// whole text. The returned block stays owned by this backend until the next read or close on this
// thread.
void* SdlGetData(unsigned format) {
  if (format != kClipboardFormatUnicodeText) {
    sdl_last_error = kErrorNoText;
    return nullptr;
  }
  char* text = SDL_GetClipboardText();
  if (!text) {
    sdl_last_error = kErrorSdl;
    return nullptr;
  }
  std::u16string wide;
  // SDL text that is not valid UTF-8 still reads, with replacement characters.
  for (const char* p = text; *p;) {
    unsigned char c = static_cast<unsigned char>(*p);
    // The lead byte's high bits give the sequence length: 0xE2 >> 4 is 14, so three bytes. A
    // continuation byte or other invalid lead gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    std::u16string piece;
    // The strlen test keeps the slice from running past the terminator when the last sequence is
    // cut short. After a failure only one byte is skipped, so decoding picks up again at the next
    // valid lead byte.
    if (len == 0 || std::strlen(p) < len || !Utf8ToUtf16(std::string(p, len), &piece)) {
      wide.push_back(u'\uFFFD');
      ++p;
      continue;
    }
    wide += piece;
    p += len;
  }
  SDL_free(text);
  FreeReadBlock();
  sdl_read_block = new Block;
  // One extra unit for the terminator, which ReadClipboardText scans for; two bytes per unit.
  sdl_read_block->bytes.resize((wide.size() + 1) * 2);
  std::memcpy(sdl_read_block->bytes.data(), wide.c_str(), (wide.size() + 1) * 2);
  return sdl_read_block;
}

void* SdlAlloc(unsigned, size_t bytes) {
  auto* block = new Block;
  block->bytes.assign(bytes, 0);
  return block;
}

void* SdlLock(void* memory) {
  if (!memory) {
    sdl_last_error = kErrorBadHandle;
    return nullptr;
  }
  return static_cast<Block*>(memory)->bytes.data();
}

bool SdlUnlock(void*) { return true; }

void* SdlFree(void* memory) {
  delete static_cast<Block*>(memory);
  return nullptr;
}

// Takes ownership only on success; on null the block is still the caller's to free.
void* SdlSetData(unsigned format, void* memory) {
  auto* block = static_cast<Block*>(memory);
  if (format != kClipboardFormatUnicodeText || !block || block->bytes.size() < 2) {
    sdl_last_error = kErrorBadHandle;
    return nullptr;
  }
  std::u16string wide(block->bytes.size() / 2, u'\0');
  std::memcpy(wide.data(), block->bytes.data(), wide.size() * 2);
  // Cuts at the first zero unit: an 8-byte block holding "abc" and its terminator becomes four
  // units, then three.
  wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
  std::string text;
  if (!Utf16ToUtf8(wide, &text) || SDL_SetClipboardText(text.c_str()) != 0) {
    sdl_last_error = kErrorSdl;
    return nullptr;
  }
  delete block;  // the clipboard now holds the text
  // The block is already deleted; the value serves only as a non-null sign of success and must not
  // be dereferenced.
  return memory;
}

uint32_t SdlLastError() { return sdl_last_error; }

void SdlSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Filled by position, so the order must follow the struct. Several entries share a signature, such
// as close and empty, and swapping them would still compile.
const ClipboardBackend Sdl2ClipboardBackend = {SdlOpen,  SdlClose, SdlEmpty,  SdlAvailable, SdlGetData,   SdlSetData,
                                               SdlAlloc, SdlLock,  SdlUnlock, SdlFree,      SdlLastError, SdlSleep};

// Example: F0 9F 98 80 decodes to 0x1F600; less 0x10000 that is 0xF600, giving the pair D83D DE00.
// On failure out keeps what was decoded so far.
bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      cp = c, extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, extra = 3;
    } else {
      return false;
    }
    // Rejects a sequence that ends early, before its continuation bytes are read.
    if (i + extra >= in.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes: C0 80 decodes to 0, below the 0x80 a
    // two-byte form needs, so it fails.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(char16_t(0xD800 + (cp >> 10)));
      out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(char16_t(cp));
    }
    i += extra + 1;
  }
  return true;
}

bool Utf16ToUtf8(const std::u16string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The length test comes first so that a high surrogate at the very end fails without reading
      // past it.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xC0 | (cp >> 6)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(char(0xE0 | (cp >> 12)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(char(0xF0 | (cp >> 18)));
      out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

ClipboardText ReadClipboardText(const ClipboardBackend& b, void* owner, const ClipboardLog& log) {
  Log(log, std::string("read begin backend=") + kBackendName);
  if (!OpenClipboardWithRetry(b, owner, log)) return {ClipboardStatus::kFailed, "open"};
  bool unicode = b.is_format_available(kClipboardFormatUnicodeText);
  Log(log, std::string("format CF_UNICODETEXT available=") + (unicode ? "1" : "0"));
  // 8-bit text is probed just for the log; it is not read as a fallback.
  if (!unicode) {
    bool ansi = b.is_format_available(kClipboardFormatText);
    Log(log, std::string("format CF_TEXT available=") + (ansi ? "1" : "0"));
    CloseClipboardLogged(b, log);
    return {ClipboardStatus::kNoText, ""};
  }
  void* handle = b.get_data(kClipboardFormatUnicodeText);
  if (!handle) {
    Log(log, "handle failed error=" + Error(b));
    CloseClipboardLogged(b, log);
    return {ClipboardStatus::kFailed, "handle"};
  }
  Log(log, "handle ok");
  auto* units = static_cast<const char16_t*>(b.global_lock(handle));
  if (!units) {
    Log(log, "lock failed error=" + Error(b));
    CloseClipboardLogged(b, log);
    return {ClipboardStatus::kFailed, "lock"};
  }
  Log(log, "lock ok");
  std::u16string wide;
  while (wide.size() < kMaxUnits && units[wide.size()] != 0) wide.push_back(units[wide.size()]);
  // The text has been copied into wide, so neither the unlock nor the close can invalidate it.
  b.global_unlock(handle);
  Log(log, "read chars=" + std::to_string(wide.size()));
  std::string text;
  if (!wide.empty() && !Utf16ToUtf8(wide, &text)) {
    Log(log, "utf8 conversion failed");
    CloseClipboardLogged(b, log);
    return {ClipboardStatus::kFailed, "utf8"};
  }
  Log(log, "utf8 len=" + std::to_string(text.size()));
  CloseClipboardLogged(b, log);
  // An empty clipboard text reports the same status as no text at all.
  if (text.empty()) return {ClipboardStatus::kNoText, ""};
  return {ClipboardStatus::kRead, std::move(text)};
}

bool WriteClipboardText(const ClipboardBackend& b, void* owner, const std::string& text, const ClipboardLog& log) {
  Log(log, "copy begin code=" + text + " backend=" + kBackendName);
  // Converted before the clipboard is opened, so invalid UTF-8 leaves the current contents alone.
  std::u16string wide;
  if (!text.empty() && !Utf8ToUtf16(text, &wide)) {
    Log(log, "utf16 conversion failed");
    return false;
  }
  if (!OpenClipboardWithRetry(b, owner, log)) return false;
  if (!b.empty_clipboard()) {
    Log(log, "empty failed error=" + Error(b));
    CloseClipboardLogged(b, log);
    return false;
  }
  Log(log, "empty ok");
  // Size includes the terminator: "ABC" needs 8 bytes.
  size_t bytes = (wide.size() + 1) * 2;
  void* memory = b.global_alloc(kClipboardMoveable, bytes);
  if (!memory) {
    Log(log, "alloc failed error=" + Error(b));
    CloseClipboardLogged(b, log);
    return false;
  }
  Log(log, "alloc bytes=" + std::to_string(bytes));
  void* target = b.global_lock(memory);
  if (!target) {
    Log(log, "lock failed error=" + Error(b));
    b.global_free(memory);
    CloseClipboardLogged(b, log);
    return false;
  }
  std::memcpy(target, wide.c_str(), bytes);
  b.global_unlock(memory);
  bool ok = b.set_data(kClipboardFormatUnicodeText, memory) != nullptr;
  if (ok) {
    Log(log, "set ok format=CF_UNICODETEXT");
  } else {
    Log(log, "set failed error=" + Error(b));
    // A refused block was not taken over, so it is freed here; after success it must not be
    // touched.
    b.global_free(memory);
  }
  CloseClipboardLogged(b, log);
  return ok;
}

}  // namespace tbx

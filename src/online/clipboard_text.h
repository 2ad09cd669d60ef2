#pragma once
// Unicode text in and out of the system clipboard, through a table of
// functions so that the steps can be driven by a fake in tests.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tbx {

enum class ClipboardStatus { kRead, kNoText, kFailed };

struct ClipboardText {
  ClipboardStatus status = ClipboardStatus::kNoText;
  std::string text;  // kFailed: the failed step ("open", "handle", "lock", "utf8")
};

inline constexpr unsigned kClipboardFormatText = 1;          // 8-bit text
inline constexpr unsigned kClipboardFormatUnicodeText = 13;  // zero-terminated UTF-16
inline constexpr unsigned kClipboardMoveable = 0x0002;

struct ClipboardBackend {
  bool (*open_clipboard)(void* owner);
  bool (*close_clipboard)();
  bool (*empty_clipboard)();
  bool (*is_format_available)(unsigned format);
  void* (*get_data)(unsigned format);
  void* (*set_data)(unsigned format, void* memory);  // takes the memory on success
  void* (*global_alloc)(unsigned flags, size_t bytes);
  void* (*global_lock)(void* memory);
  bool (*global_unlock)(void* memory);
  void* (*global_free)(void* memory);
  uint32_t (*get_last_error)();
  void (*sleep)(uint32_t milliseconds);
};

// The SDL2 clipboard (needs SDL's video subsystem started).
extern const ClipboardBackend Sdl2ClipboardBackend;

using ClipboardLog = std::function<void(const std::string&)>;
ClipboardText ReadClipboardText(const ClipboardBackend& backend, void* owner, const ClipboardLog& log);
bool WriteClipboardText(const ClipboardBackend& backend, void* owner, const std::string& text, const ClipboardLog& log);

// Strict conversions: invalid UTF-8 or an unpaired surrogate fails.
bool Utf8ToUtf16(const std::string& in, std::u16string* out);
bool Utf16ToUtf8(const std::u16string& in, std::string* out);

}  // namespace tbx

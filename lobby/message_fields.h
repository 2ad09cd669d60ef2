#pragma once
// Reading the members of a client's JSON message and writing a message: shared by the lobby's files.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tbx::lobby {

using Json = nlohmann::json;

inline const Json* Member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

inline std::string Str(const Json& body, const char* key) {
  const Json* v = Member(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// An integer within int64. Unsigned is asked first: JSON's unsigned values are integers too, and read
// as signed, 2^64-1 would pass as -1.
inline bool IntValue(const Json& v, int64_t* out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return true;
  }
  return false;
}

inline bool Int(const Json& body, const char* key, int64_t* out) {
  const Json* v = Member(body, key);
  return v && IntValue(*v, out);
}

inline bool IntIn(const Json& body, const char* key, int64_t min, int64_t max, int* out) {
  int64_t v;
  if (!Int(body, key, &v) || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

inline bool Bool(const Json& body, const char* key, bool fallback) {
  const Json* v = Member(body, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// Whether a client's text may be shown to other players as it stands: no control character (C0, DEL,
// C1) and no bidirectional control (ALM, LRM, RLM, embeddings, overrides, isolates), which would make
// it read otherwise than it is. The text is UTF-8 (the WebSocket checked it), so matching the encoded
// bytes is enough.
inline bool IsPlainText(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    unsigned c = at(0);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) return false;  // U+0080-U+009F
    if (c == 0xd8 && at(1) == 0x9c) return false;                   // U+061C
    if (c == 0xe2 && at(1) == 0x80 && (at(2) == 0x8e || at(2) == 0x8f || (at(2) >= 0xaa && at(2) <= 0xae)))
      return false;                                                  // U+200E, U+200F, U+202A-U+202E
    if (c == 0xe2 && at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9) return false;  // U+2066-U+2069
  }
  return true;
}

inline std::string Dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace tbx::lobby

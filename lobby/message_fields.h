#pragma once
// Reading the members of a client's JSON message and writing a message: shared by the lobby's files.

#include <cstdint>
#include <string>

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

inline bool Int(const Json& body, const char* key, int64_t* out) {
  const Json* v = Member(body, key);
  if (!v) return false;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return true;
  }
  return false;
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

inline std::string Dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace tbx::lobby

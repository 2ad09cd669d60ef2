#pragma once

// Writing the protocol's JSON texts, for both ends: integers as integers, no
// whitespace, keys as given. Strings come in two forms: the program's
// requests keep their bytes as they stand; the service's texts are valid
// UTF-8 with invalid sequences replaced, as its players' programs expect.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tbx::online {

enum class JsonStrings {
  // \t \n \r \" \\ escaped, other bytes below 32 as \u00xx, every other byte unchanged.
  Bytes,
  // \b \f \t \n \r \" \\ escaped, other characters below 32 as \u00xx; each invalid UTF-8 sequence
  // (a byte that starts none, or a sequence cut short) becomes U+FFFD.
  Utf8,
};

void AppendJsonInt(std::string& out, int64_t value);
void AppendJsonUint(std::string& out, uint64_t value);
void AppendJsonString(std::string& out, std::string_view bytes, JsonStrings form);

// A JSON object of the service's texts: members in byte-wise key order, whatever order they were set in;
// setting a key again replaces its value.
class SortedObject {
 public:
  SortedObject& String(std::string_view key, std::string_view value);
  SortedObject& Int(std::string_view key, int64_t value);
  SortedObject& Uint(std::string_view key, uint64_t value);
  SortedObject& Bool(std::string_view key, bool value);
  // A value written already (an object, an array).
  SortedObject& Raw(std::string_view key, std::string json);
  // Every member of another object (the members of an answer under its "re" and "code").
  SortedObject& Merge(const SortedObject& other);

  bool empty() const { return members_.empty(); }
  std::string Text() const;

 private:
  std::string& Slot(std::string_view key);
  std::vector<std::pair<std::string, std::string>> members_;
};

// A JSON array of the service's texts from values written already.
std::string JsonArray(const std::vector<std::string>& items);
std::string JsonStringArray(const std::vector<std::string>& texts);

}  // namespace tbx::online

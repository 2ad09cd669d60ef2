#pragma once

// Strict JSON reader for the lobby protocol, the service's health answer and
// the release document of the updater:
// one value with optional whitespace around it, UTF-8 checked strings, unique
// object keys, at most 64 levels of nesting. Bad input never throws; the first
// problem is reported as one fixed English text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::json {

struct Value;
// Members are ordered by byte-wise key comparison (std::string compares as unsigned bytes).
using MemberMap = std::map<std::string, Value, std::less<>>;
using ItemList = std::vector<Value>;

struct Value {
  enum class Type : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

  Type type = Type::Null;
  bool boolean = false;
  double number = 0.0;
  int64_t integer = 0;
  bool is_integer = false;
  std::string text;
  // Copies of a value share these containers; a parsed tree is never modified.
  std::shared_ptr<ItemList> items;
  std::shared_ptr<MemberMap> members;

  // The member with exactly this key, or null (also for a value that is not an object).
  const Value* Find(std::string_view key) const;
  // The member map of an object; a shared empty map for anything else.
  const MemberMap& Members() const;

  bool IsObject() const { return type == Type::Object; }
  bool IsArray() const { return type == Type::Array; }
  bool IsString() const { return type == Type::String; }
  bool IsBool() const { return type == Type::Bool; }
  bool IsInteger() const { return type == Type::Number && is_integer; }
};

// Working state of one parse: build it over the text, call Parse once.
class Parser {
 public:
  Parser(const char* data, std::size_t size) : data_(data), size_(size) {}
  explicit Parser(std::string_view text) : Parser(text.data(), text.size()) {}

  // The value on success; on failure nothing, with the error text copied to error_out when given.
  std::optional<Value> Parse(std::string* error_out = nullptr);

  std::size_t position = 0;
  int depth = 0;
  std::string error;

 private:
  bool Fail(const char* text);
  void SkipWhitespace();
  bool ParseValue(Value& out);
  bool ParseLiteral(const char* literal, std::size_t length);
  bool ParseNumber(Value& out);
  bool ParseString(std::string& out);
  bool ParseHex4(uint32_t& unit);
  bool ParseArray(Value& out);
  bool ParseObject(Value& out);

  const char* data_;
  std::size_t size_;
};

// Parser(text).Parse(error_out) in one call.
std::optional<Value> ParseText(std::string_view text, std::string* error_out = nullptr);

// The deepest nesting of arrays and objects that parses.
inline constexpr int kMaxDepth = 64;

}  // namespace qvx::json

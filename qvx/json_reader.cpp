/*
 * A recursive-descent JSON parser that turns a text into a tree of Value objects. Parse reads one
 * value and insists that nothing but whitespace follows; ParseValue picks a reader by the first
 * character, and arrays and objects call back into it for their contents. The readers share the
 * cursor `position`, the nesting count `depth` and the first error message. A reader that succeeds
 * leaves the cursor just past what it read, and a failure passes straight up as false, so no
 * partial tree is returned.
 */
#include "qvx/json_reader.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace qvx::json {

namespace {

bool IsWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes depending on the size of the code point: U+20AC takes the three-byte
// branch and becomes E2 82 AC. ParseString has already combined or refused surrogates, so the
// largest value to arrive is 0x10FFFF.
void AppendUtf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Structure only: lead byte and the right count of continuation bytes. Overlong
// forms and encoded surrogates pass, as the lobby protocol has always allowed.
bool IsStructurallyUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t follow;
    if (lead >= 0xC0 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      follow = 3;
    } else {
      // A continuation byte (80 to BF) without a lead, or a byte from F8 up.
      return false;
    }
    // Written as a subtraction from n, which cannot wrap because i < n here; it keeps the loop
    // below inside the text.
    if (n - i - 1 < follow) return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

}  // namespace

// Null both for a missing key and for a value that is not an object, so callers need not check the
// type first. The pointer refers into the member map and lasts no longer than that entry.
const Value* Value::Find(std::string_view key) const {
  if (type != Type::Object || !members) return nullptr;
  auto it = members->find(key);
  return it == members->end() ? nullptr : &it->second;
}

// Anything but an object yields a shared empty map, so the result can be iterated without a type
// check.
const MemberMap& Value::Members() const {
  if (type == Type::Object && members) return *members;
  static const MemberMap empty;
  return empty;
}

// Keeps the first message, which comes from the innermost reader and names the actual cause.
// Returning false lets callers fail and report in one statement.
bool Parser::Fail(const char* text) {
  if (error.empty()) error = text;
  return false;
}

void Parser::SkipWhitespace() {
  while (position < size_ && IsWhitespace(static_cast<unsigned char>(data_[position]))) ++position;
}

// Starts from the current cursor and does not reset it, so a Parser serves for one parse.
// `error_out` is written on failure and left untouched on success.
std::optional<Value> Parser::Parse(std::string* error_out) {
  Value value;
  bool ok = false;
  SkipWhitespace();
  if (ParseValue(value)) {
    SkipWhitespace();
    ok = position == size_ || Fail("unexpected text after the JSON value");
  }
  if (!ok) {
    if (error_out) *error_out = error;
    return std::nullopt;
  }
  return value;
}

bool Parser::ParseValue(Value& out) {
  SkipWhitespace();
  if (position >= size_) return Fail("unexpected end of JSON");
  switch (data_[position]) {
    case '"':
      out.type = Value::Type::String;
      return ParseString(out.text);
    case '[':
      return ParseArray(out);
    case '{':
      return ParseObject(out);
    case 't':
      if (!ParseLiteral("true", 4)) return false;
      out.type = Value::Type::Bool;
      out.boolean = true;
      return true;
    case 'f':
      if (!ParseLiteral("false", 5)) return false;
      out.type = Value::Type::Bool;
      out.boolean = false;
      return true;
    case 'n':
      if (!ParseLiteral("null", 4)) return false;
      out.type = Value::Type::Null;
      return true;
    default:
      // Any other character ends up here too, so a stray letter or a misplaced ']' is reported as
      // an invalid number.
      return ParseNumber(out);
  }
}

// Checks just the literal's own length: in "truex" the "true" is accepted, and the caller then
// fails on the 'x'.
bool Parser::ParseLiteral(const char* literal, std::size_t length) {
  if (size_ - position < length || std::string_view(data_ + position, length) != std::string_view(literal, length)) {
    return Fail("invalid JSON literal");
  }
  position += length;
  return true;
}

// Checks the JSON grammar by hand first, then converts the span it covered. `number` is set for
// every accepted number; `integer` is added when the text has no fraction or exponent and fits in
// int64_t, so 1.0 and 1e3 are not marked as integers.
bool Parser::ParseNumber(Value& out) {
  const std::size_t start = position;
  const auto at = [this](std::size_t i) { return static_cast<unsigned char>(data_[i]); };
  bool negative = false;
  if (position < size_ && at(position) == '-') {
    negative = true;
    ++position;
  }
  const std::size_t digits_start = position;
  if (position < size_ && at(position) == '0') {
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller rejects the
    // 1.
    ++position;
  } else if (position < size_ && at(position) >= '1' && at(position) <= '9') {
    while (position < size_ && IsDigit(at(position))) ++position;
  } else {
    return Fail("invalid JSON number");
  }
  const std::size_t digits_end = position;
  bool plain = true;
  if (position < size_ && at(position) == '.') {
    ++position;
    if (position >= size_ || !IsDigit(at(position))) return Fail("invalid JSON number");
    while (position < size_ && IsDigit(at(position))) ++position;
    plain = false;
  }
  if (position < size_ && (at(position) == 'e' || at(position) == 'E')) {
    ++position;
    if (position < size_ && (at(position) == '+' || at(position) == '-')) ++position;
    if (position >= size_ || !IsDigit(at(position))) return Fail("invalid JSON number");
    while (position < size_ && IsDigit(at(position))) ++position;
    plain = false;
  }

  out.type = Value::Type::Number;
  if (plain) {
    // The largest int64_t divided by ten. Testing before the multiplication keeps the magnitude
    // from passing the limit: 9223372036854775807 fits because its last digit is 7, while a final
    // 8 is accepted only with a minus sign. Longer numbers overflow and keep just their double
    // value.
    constexpr uint64_t kLimit = 922337203685477580ULL;
    const unsigned last_digit = negative ? 8 : 7;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = digits_start; i < digits_end && !overflow; ++i) {
      const unsigned digit = at(i) - '0';
      if (magnitude < kLimit || (magnitude == kLimit && digit <= last_digit)) {
        magnitude = magnitude * 10 + digit;
      } else {
        overflow = true;
      }
    }
    if (!overflow) {
      // Two's complement wrap is exact for the magnitude 2^63 of the smallest value.
      out.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
      out.is_integer = true;
    }
  }

  // from_chars is locale-independent, unlike strtod.
  double result = 0.0;
  const char* first = data_ + start;
  const char* last = data_ + position;
  const auto [end, ec] = std::from_chars(first, last, result, std::chars_format::general);
  // Catches values a double cannot hold, such as 1e999, so an accepted number is finite.
  if (ec != std::errc() || end != last || !std::isfinite(result)) {
    out.integer = 0;
    out.is_integer = false;
    return Fail("invalid JSON number");
  }
  out.number = result;
  return true;
}

bool Parser::ParseHex4(uint32_t& unit) {
  if (size_ - position < 4) return Fail("unfinished unicode escape in a JSON string");
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexDigit(static_cast<unsigned char>(data_[position + i]));
    if (digit < 0) return Fail("invalid unicode escape in a JSON string");
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  position += 4;
  unit = value;
  return true;
}

bool Parser::ParseString(std::string& out) {
  if (position >= size_ || data_[position] != '"') return Fail("expected a JSON string");
  ++position;
  out.clear();
  for (;;) {
    // Plain bytes are appended as one run.
    std::size_t run = position;
    while (run < size_) {
      const auto c = static_cast<unsigned char>(data_[run]);
      // Bytes from 0x80 up stay in the run; their encoding is checked once at the end.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    out.append(data_ + position, run - position);
    position = run;
    if (position >= size_) return Fail("unfinished JSON string");
    const auto c = static_cast<unsigned char>(data_[position]);
    if (c == '"') {
      ++position;
      break;
    }
    if (c < 0x20) return Fail("control character in a JSON string");
    // A backslash.
    if (position + 1 >= size_) return Fail("unfinished escape in a JSON string");
    const char escape = data_[position + 1];
    // Steps over the backslash and the escape letter, so ParseHex4 starts at its first digit.
    position += 2;
    switch (escape) {
      case '"':
        out.push_back('"');
        break;
      case '/':
        out.push_back('/');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t unit = 0;
        if (!ParseHex4(unit)) return false;
        uint32_t code_point = unit;
        // Characters above U+FFFF are written as two escapes, and the second must follow at once.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (size_ - position < 2 || data_[position] != '\\' || data_[position + 1] != 'u') {
            return Fail("unpaired high surrogate in a JSON string");
          }
          position += 2;
          uint32_t low = 0;
          if (!ParseHex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return Fail("invalid low surrogate in a JSON string");
          code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return Fail("unpaired low surrogate in a JSON string");
        }
        AppendUtf8(out, code_point);
        break;
      }
      default:
        return Fail("invalid escape in a JSON string");
    }
  }
  // Checked on the decoded text, after the raw bytes and the escapes have been joined.
  if (!IsStructurallyUtf8(out)) return Fail("invalid UTF-8 in a JSON string");
  return true;
}

// Called with the cursor on '['. `depth` is shared with ParseObject, so mixed nesting counts
// together and the recursion stays bounded. Failures leave it raised, which does not matter
// because they end the whole parse.
bool Parser::ParseArray(Value& out) {
  if (depth >= kMaxDepth) return Fail("JSON nesting is too deep");
  ++depth;
  ++position;
  out.type = Value::Type::Array;
  out.items = std::make_shared<ItemList>();
  SkipWhitespace();
  if (position < size_ && data_[position] == ']') {
    ++position;
    --depth;
    return true;
  }
  for (;;) {
    // The item is parsed in place. Nested arrays fill lists of their own, so this list does not
    // grow while the reference is in use.
    Value& item = out.items->emplace_back();
    if (!ParseValue(item)) return false;
    SkipWhitespace();
    if (position < size_ && data_[position] == ',') {
      // A value must follow the comma: in "[1,]" the next ParseValue meets ']' and fails.
      ++position;
      continue;
    }
    if (position < size_ && data_[position] == ']') {
      ++position;
      --depth;
      return true;
    }
    return Fail("expected ',' or ']' in a JSON array");
  }
}

// Called with the cursor on '{'; nesting is counted as in ParseArray.
bool Parser::ParseObject(Value& out) {
  if (depth >= kMaxDepth) return Fail("JSON nesting is too deep");
  ++depth;
  ++position;
  out.type = Value::Type::Object;
  out.members = std::make_shared<MemberMap>();
  SkipWhitespace();
  if (position < size_ && data_[position] == '}') {
    ++position;
    --depth;
    return true;
  }
  std::string key;
  for (;;) {
    SkipWhitespace();
    // Also refuses a trailing comma, since '}' is not the start of a string. ParseString clears
    // `key`, which makes it usable again after the move below.
    if (!ParseString(key)) return false;
    SkipWhitespace();
    if (position >= size_ || data_[position] != ':') return Fail("expected ':' after a JSON object key");
    ++position;
    Value member;
    if (!ParseValue(member)) return false;
    // The key is only moved from when it is inserted.
    if (!out.members->try_emplace(std::move(key), std::move(member)).second) {
      return Fail("duplicate JSON object key");
    }
    SkipWhitespace();
    if (position < size_ && data_[position] == ',') {
      ++position;
      continue;
    }
    if (position < size_ && data_[position] == '}') {
      ++position;
      --depth;
      return true;
    }
    return Fail("expected ',' or '}' in a JSON object");
  }
}

// Uses a fresh Parser for each text, so no cursor, depth or error carries over from an earlier
// call.
std::optional<Value> ParseText(std::string_view text, std::string* error_out) {
  Parser parser(text);
  return parser.Parse(error_out);
}

}  // namespace qvx::json

/*
 * Pins down the JSON reader: which texts it accepts, the exact message for each kind of failure,
 * and how parsed values behave afterwards. Most tests go through two helpers, one that demands a
 * failure and returns its message and one that demands success and returns the value. Text is
 * parsed into a tree of values whose arrays and objects are shared between copies, and the last
 * test turns such a tree into room rules.
 */
#include "online/protocol/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tbx::online {
namespace {

using namespace json;

using namespace std::string_literals;

// Starts from a marker text to prove that a failure overwrites it, and checks that the caller's
// string and the parser's own field agree. The message is returned for the test to compare.
std::string ErrorOf(std::string_view text) {
  std::string error = "untouched";
  Parser parser(text);
  EXPECT_FALSE(parser.Parse(&error).has_value()) << text;
  EXPECT_EQ(error, parser.error);
  return error;
}

Value Parsed(std::string_view text) {
  std::string error;
  auto value = ParseText(text, &error);
  EXPECT_TRUE(value.has_value()) << text << ": " << error;
  // A failed parse has already been recorded, so a Null value is returned and the test can go on
  // without reading an empty optional.
  return value.value_or(Value{});
}

struct ErrorCase {
  std::string input;
  const char* error;
};

TEST(JsonReaderTest, EveryErrorTextHasItsOwnInput) {
  // The message depends on where parsing stops. In "01" the number ends after the 0, so the 1 is
  // trailing text, while in "[01]" the array expects a comma at the same spot. A byte that can
  // start no other value is tried as a number, which is why "]", a byte order mark and the gap in
  // "[1,]" all report a bad number. "[1," ends where a value is due, "[1" where a comma or bracket
  // is due. Numbers too large or too small for a double are refused as well.
  const std::vector<ErrorCase> cases = {
      {"", "unexpected end of JSON"},
      {" \t\r\n", "unexpected end of JSON"},
      {"[1,", "unexpected end of JSON"},
      {"01", "unexpected text after the JSON value"},
      {"truex", "unexpected text after the JSON value"},
      {"{} {}", "unexpected text after the JSON value"},
      {"nul", "invalid JSON literal"},
      {"tru", "invalid JSON literal"},
      {"fals", "invalid JSON literal"},
      {"nulL", "invalid JSON literal"},
      {"-", "invalid JSON number"},
      {"+1", "invalid JSON number"},
      {".5", "invalid JSON number"},
      {"1.", "invalid JSON number"},
      {"1.e5", "invalid JSON number"},
      {"1e", "invalid JSON number"},
      {"1e+", "invalid JSON number"},
      {"-a", "invalid JSON number"},
      {"1e400", "invalid JSON number"},
      {"1e-400", "invalid JSON number"},
      {"-1e400", "invalid JSON number"},
      {"\xEF\xBB\xBF{}", "invalid JSON number"},
      {"]", "invalid JSON number"},
      {"[1,]", "invalid JSON number"},
      {"{\"a\":}", "invalid JSON number"},
      {"[01]", "expected ',' or ']' in a JSON array"},
      {"[1 2]", "expected ',' or ']' in a JSON array"},
      {"[1", "expected ',' or ']' in a JSON array"},
      {"{\"a\" 1}", "expected ':' after a JSON object key"},
      {"{\"a\"", "expected ':' after a JSON object key"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' in a JSON object"},
      {"{\"a\":1", "expected ',' or '}' in a JSON object"},
      {"{\"a\":1,\"a\":2}", "duplicate JSON object key"},
      {"{\"a\":1,}", "expected a JSON string"},
      {"{a:1}", "expected a JSON string"},
      {"{", "expected a JSON string"},
      {"\"abc", "unfinished JSON string"},
      {"\"\t\"", "control character in a JSON string"},
      {"\"a\nb\"", "control character in a JSON string"},
      {"\"\\", "unfinished escape in a JSON string"},
      {"\"\\x\"", "invalid escape in a JSON string"},
      {"\"\\U0041\"", "invalid escape in a JSON string"},
      {"\"\\u00", "unfinished unicode escape in a JSON string"},
      {"\"\\u00g1\"", "invalid unicode escape in a JSON string"},
      {"\"\\uD800A\"", "unpaired high surrogate in a JSON string"},
      {"\"\\uD800\"", "unpaired high surrogate in a JSON string"},
      {"\"\\uD800\\u0041\"", "invalid low surrogate in a JSON string"},
      {"\"\\uDC00\"", "unpaired low surrogate in a JSON string"},
      {"\"\x80\"", "invalid UTF-8 in a JSON string"},
      {"\"a\xFF\"", "invalid UTF-8 in a JSON string"},
      {"\"\xF8\x80\x80\x80\"", "invalid UTF-8 in a JSON string"},
      {"\"\xE2\x82\"", "invalid UTF-8 in a JSON string"},
      {"\"\xC3(\"", "invalid UTF-8 in a JSON string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.input), c.error) << "input: " << c.input;
  }
}

TEST(JsonReaderTest, FirstFailureWins) {
  // A bad digit in the low half of a pair reports the digit, not the surrogate.
  EXPECT_EQ(ErrorOf("\"\\uD83D\\uDE0G\""), "invalid unicode escape in a JSON string");
  // A failure inside a duplicate member's value is the one reported.
  EXPECT_EQ(ErrorOf("{\"a\":1,\"a\":[}"), "invalid JSON number");
  // An error set beforehand survives: this input alone would report "invalid JSON number", but the
  // parser keeps the first message it holds.
  Parser parser("[1,]");
  parser.error = "earlier failure";
  EXPECT_FALSE(parser.Parse().has_value());
  EXPECT_EQ(parser.error, "earlier failure");
}

TEST(JsonReaderTest, ErrorOutIsOptional) {
  EXPECT_FALSE(ParseText("[").has_value());
  std::string error;
  EXPECT_TRUE(ParseText("[]", &error).has_value());
  // Success must leave the caller's string without any text.
  EXPECT_TRUE(error.empty());
}

// Builds depth opening characters, the inner text and as many closing ones: Nested(2, '[', ']',
// "1") gives "[[1]]".
std::string Nested(int depth, char open, char close, std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(JsonReaderTest, NestingLimitIsSixtyFour) {
  EXPECT_TRUE(ParseText(Nested(64, '[', ']')).has_value());
  EXPECT_EQ(ErrorOf(Nested(65, '[', ']')), "JSON nesting is too deep");

  std::string objects;
  // Arrays and objects share one depth count. These 63 objects around the innermost {} make 64
  // levels, which still pass; the array put around them below makes 65.
  for (int i = 0; i < 63; ++i) objects += "{\"k\":";
  objects += "{}" + std::string(63, '}');
  EXPECT_TRUE(ParseText(objects).has_value());
  EXPECT_EQ(ErrorOf("[" + objects + "]"), "JSON nesting is too deep");

  // Depth returns to zero after each closed container.
  EXPECT_TRUE(ParseText("[" + Nested(63, '[', ']') + "," + Nested(63, '[', ']') + "]").has_value());
  // A huge nesting attempt stops at the limit instead of recursing on.
  EXPECT_EQ(ErrorOf(std::string(100000, '[')), "JSON nesting is too deep");
}

TEST(JsonReaderTest, Numbers) {
  Value five = Parsed(" \t\n\r5 \t\n\r");
  EXPECT_EQ(five.type, Value::Type::Number);
  EXPECT_TRUE(five.is_integer);
  EXPECT_EQ(five.integer, 5);
  EXPECT_EQ(five.number, 5.0);

  // The notation decides, not the value: an exponent or a fraction makes is_integer false and
  // leaves integer at 0, even though 1e5 is a whole number.
  Value exp = Parsed("1e5");
  EXPECT_FALSE(exp.is_integer);
  EXPECT_EQ(exp.integer, 0);
  EXPECT_EQ(exp.number, 100000.0);

  Value frac = Parsed("2.0");
  EXPECT_FALSE(frac.is_integer);
  EXPECT_EQ(frac.number, 2.0);

  Value minus_zero = Parsed("-0");
  EXPECT_TRUE(minus_zero.is_integer);
  EXPECT_EQ(minus_zero.integer, 0);

  Value max = Parsed("9223372036854775807");
  EXPECT_TRUE(max.is_integer);
  EXPECT_EQ(max.integer, INT64_MAX);
  Value min = Parsed("-9223372036854775808");
  EXPECT_TRUE(min.is_integer);
  EXPECT_EQ(min.integer, INT64_MIN);
  // Beyond the int64_t range a number is still valid, but only as a double. The first two miss the
  // range by one, so the last digit tips them over; the other two already have too many digits.
  for (const char* over :
       {"9223372036854775808", "-9223372036854775809", "92233720368547758070", "100000000000000000000000"}) {
    Value v = Parsed(over);
    EXPECT_EQ(v.type, Value::Type::Number) << over;
    EXPECT_FALSE(v.is_integer) << over;
    EXPECT_EQ(v.integer, 0) << over;
  }
  // The value is 2 to the power of 63, which a double holds exactly, so a plain equality check is
  // enough.
  EXPECT_EQ(Parsed("9223372036854775808").number, 9223372036854775808.0);

  EXPECT_DOUBLE_EQ(Parsed("-12.5E-1").number, -1.25);
  EXPECT_DOUBLE_EQ(Parsed("1E+2").number, 100.0);
  EXPECT_DOUBLE_EQ(Parsed("0.1").number, 0.1);
}

TEST(JsonReaderTest, LiteralsAndContainers) {
  EXPECT_EQ(Parsed("null").type, Value::Type::Null);
  Value t = Parsed("true");
  EXPECT_EQ(t.type, Value::Type::Bool);
  EXPECT_TRUE(t.boolean);
  Value f = Parsed("false");
  EXPECT_EQ(f.type, Value::Type::Bool);
  EXPECT_FALSE(f.boolean);

  Value array = Parsed(" [ 1 , \"two\" , [ ] , { } , null ] ");
  ASSERT_EQ(array.type, Value::Type::Array);
  ASSERT_TRUE(array.items);
  ASSERT_EQ(array.items->size(), 5u);
  EXPECT_EQ((*array.items)[0].integer, 1);
  EXPECT_EQ((*array.items)[1].text, "two");
  EXPECT_EQ((*array.items)[2].type, Value::Type::Array);
  EXPECT_TRUE((*array.items)[2].items->empty());
  EXPECT_EQ((*array.items)[3].type, Value::Type::Object);
  EXPECT_EQ((*array.items)[4].type, Value::Type::Null);

  Value empty = Parsed("{}");
  ASSERT_EQ(empty.type, Value::Type::Object);
  EXPECT_TRUE(empty.Members().empty());
}

TEST(JsonReaderTest, StringsAndEscapes) {
  EXPECT_EQ(Parsed(R"("\"\/\\\b\f\n\r\t")").text, "\"/\\\b\f\n\r\t");
  // The two escapes form one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which takes four
  // bytes in UTF-8. Encoding each half on its own would give six.
  EXPECT_EQ(Parsed(R"("\uD83D\uDE00")").text, "\xF0\x9F\x98\x80");
  // The expected text is split because a hex escape in C++ takes every hex digit that follows and
  // would swallow the A.
  EXPECT_EQ(Parsed(R"("\u00e9\u20AC\u0041")").text,
            "\xC3\xA9\xE2\x82\xAC"
            "A");
  // The s suffix keeps the byte after the NUL; a plain literal would be cut at it when converted
  // to a string.
  EXPECT_EQ(Parsed(R"("a\u0000b")").text, "a\0b"s);
  EXPECT_EQ(Parsed("\"\x7F\"").text, "\x7F");
  // Structure only: an overlong form passes.
  EXPECT_EQ(Parsed("\"\xC0\x80\"").text, "\xC0\x80");
  EXPECT_EQ(Parsed("\"h\xC3\xA9llo\"").text, "h\xC3\xA9llo");
  // Escape output is checked too: an escaped NUL is fine, the decoded text must be UTF-8.
  EXPECT_EQ(Parsed("\"\\u00ff\"").text, "\xC3\xBF");
}

TEST(JsonReaderTest, InputIsBoundedByLengthNotNul) {
  const char text[] = "[1,2]garbage";
  // Only the first 5 bytes belong to the input, so the text behind them must not count as trailing
  // garbage.
  Parser parser(text, 5);
  auto value = parser.Parse();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->items->size(), 2u);
  EXPECT_EQ(parser.position, 5u);
  // A NUL byte inside the input is just a byte.
  EXPECT_EQ(ErrorOf(std::string_view("[1]\0", 4)), "unexpected text after the JSON value");
}

TEST(JsonReaderTest, MembersAreKeyOrderedAndFoundByteForByte) {
  Value object = Parsed(R"({"b":2,"a":1,"ab":3,"\u00e9":4,"Z":5,"k\u0000":6,"k":7})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.Members()) keys.push_back(key);
  // Order follows unsigned byte values of the decoded keys: Z (0x5A) comes before a (0x61), a
  // prefix before the longer key, and the escaped é last because it starts with 0xC3.
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "ab", "b", "k", "k\0"s, "\xC3\xA9"}));
  ASSERT_NE(object.Find("k\0"s), nullptr);
  // "k" and "k" followed by a NUL are two keys. A lookup that stopped at the NUL would mix them
  // up.
  EXPECT_EQ(object.Find("k\0"s)->integer, 6);
  EXPECT_EQ(object.Find("k")->integer, 7);
  EXPECT_EQ(object.Find("A"), nullptr);
}

TEST(JsonReaderTest, FindAndMembersOnOtherValues) {
  Value array = Parsed("[1]");
  EXPECT_EQ(array.Find("0"), nullptr);
  EXPECT_TRUE(array.Members().empty());
  Value none;
  EXPECT_EQ(none.type, Value::Type::Null);
  EXPECT_EQ(none.Find("a"), nullptr);
  // Values without members all return a reference to the same empty map, so callers can loop over
  // the result without checking the type first.
  EXPECT_EQ(&none.Members(), &array.Members());
  Value bare_object;
  bare_object.type = Value::Type::Object;  // no map
  EXPECT_EQ(bare_object.Find("a"), nullptr);
  EXPECT_TRUE(bare_object.Members().empty());
}

TEST(JsonReaderTest, CopiesShareContainers) {
  Value copy;
  {
    // The original dies at the end of this block, so the lookups below work only if the copy keeps
    // the shared containers alive.
    Value original = Parsed(R"({"list":[1,2,3]})");
    copy = original;
    EXPECT_EQ(copy.members.get(), original.members.get());
  }
  const Value* list = copy.Find("list");
  ASSERT_NE(list, nullptr);
  Value list_copy = *list;
  EXPECT_EQ(list_copy.items.get(), list->items.get());
  EXPECT_EQ(list_copy.items->size(), 3u);
}

TEST(JsonReaderTest, ReadRulesInKeyOrder) {
  Value rules = Parsed(R"({"b":2,"a":1.5,"c":"text","d":-3,"e":4294967297,"f":true,"g":1e2})");
  // Members that are not numbers, here "c" and "f", are left out. The others take the integer
  // field, so 1.5 and 1e2 become 0, and 4294967297, which is 2 to the power of 32 plus 1, is
  // narrowed to 1.
  EXPECT_EQ(ReadRules(&rules), (std::vector<RoomRule>{{"a", 0}, {"b", 2}, {"d", -3}, {"e", 1}, {"g", 0}}));
  EXPECT_TRUE(ReadRules(nullptr).empty());
  Value array = Parsed("[1,2]");
  EXPECT_TRUE(ReadRules(&array).empty());
}

}  // namespace
}  // namespace tbx::online

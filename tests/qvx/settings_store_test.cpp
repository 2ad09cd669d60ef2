/*
 * Checks a settings store kept as a text file of key = value lines, and the typed reads and writes
 * of its base class. The file tests plant exact bytes on disk, load them, change values, save, and
 * compare the bytes that come back, so comments, order and spacing are checked along with the
 * values. Changes stay in memory until Save writes a ".tmp" file beside the target and puts it in
 * the target's place. The typed accessors run on a small in-memory store, where raw text can be
 * set without a file.
 */
#include "qvx/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using tbx::test::ReadFileBytes;
using tbx::test::TempFolder;
using tbx::test::WriteFileBytes;

namespace {

// A store whose values are set directly, for the typed accessors of the base.
class MapStore : public qvx::SettingsStore {
 public:
  // An empty stored value counts as absent, the same rule the file store follows, so the typed
  // accessors see the fallback in both cases.
  std::string Get(std::string_view key, std::string_view fallback) const override {
    const auto it = values.find(std::string(key));
    return it != values.end() && !it->second.empty() ? it->second : std::string(fallback);
  }
  void Set(std::string_view key, std::string value) override { values[std::string(key)] = std::move(value); }
  bool Save() override { return true; }
  std::map<std::string, std::string> values;
};

// GoogleTest builds a new fixture for each test, so no settings file carries over from one test to
// the next.
class TextFileSettingsTest : public ::testing::Test {
 protected:
  std::string file() const { return (dir_ / "settings.toml").string(); }
  void Write(const std::string& bytes) const { WriteFileBytes(file(), bytes); }
  std::string Read() const { return ReadFileBytes(file()); }
  // Reads the file afresh on each call, so a call after Save shows what reached the disk and not
  // what the earlier store still holds in memory.
  qvx::TextFileSettings Loaded() const {
    qvx::TextFileSettings store(file());
    store.Load();
    return store;
  }

  TempFolder dir_;
};

}  // namespace

// A # starts a trailing comment only after whitespace: "a=x#y" keeps "x#y", while "a = x #y" gives
// "x". Quotes do not shield it, so "Bob #1" is cut to "Bob with its opening quote kept. The first
// = splits the line, and a key that is empty or has inner whitespace is refused.
TEST(TextFileSettingsParseTest, LineRules) {
  struct Case {
    const char* line;
    // When true, the line is read as a commented-out setting: one leading # is dropped and the
    // rest must still be a valid setting. "# Note: a = b" fails because its key would be "Note:
    // a", which has a space; this keeps prose from being taken for a setting.
    bool commented;
    bool ok;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"a = 1 # note", false, true, "a", "1"},
      {"b=2", false, true, "b", "2"},
      {"a=x#y", false, true, "a", "x#y"},
      {"a = x #y", false, true, "a", "x"},
      {"name = \"Bob #1\"", false, true, "name", "\"Bob"},
      {"  \tkey\t=\t value \r", false, true, "key", "value"},
      {"k = a = b", false, true, "k", "a = b"},
      {"k =", false, true, "k", ""},
      {"my key = 1", false, false, "", ""},
      {"my\tkey = 1", false, false, "", ""},
      {" = 1", false, false, "", ""},
      {"no equals here", false, false, "", ""},
      {"", false, false, "", ""},
      {"   ", false, false, "", ""},
      {"# volume = 5", false, false, "", ""},
      {"# volume = 5", true, true, "volume", "5"},
      {"#volume=5 # old", true, true, "volume", "5"},
      {"# Note: a = b", true, false, "", ""},
      {"#", true, false, "", ""},
      {"## x = 1", true, false, "", ""},
  };
  for (const Case& c : cases) {
    // The starting text shows up if an accepted line leaves an output unset; "k =" must overwrite
    // value with an empty string.
    std::string key = "unchanged", value = "unchanged";
    EXPECT_EQ(qvx::TextFileSettings::ParseLine(c.line, c.commented, key, value), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(key, c.key) << c.line;
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
}

// A line feed ends a line and does not open another, so "one\n" is one line and "one\n\n" is two.
// One CR before the line feed is dropped, leaving "a\r" from "a\r\r\n". Byte-order marks go only
// at the start of the file, even when doubled; the same bytes later in a line are text. The NUL
// case passes its length, since a plain literal would stop at the NUL.
TEST_F(TextFileSettingsTest, SplitsLinesAsTheFileHasThem) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\n\n", {"one", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"\xEF\xBB\xBFx = 1\n", {"x = 1"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx = 1\n", {"x = 1"}},
      {"x\xEF\xBB\xBF\n", {"x\xEF\xBB\xBF"}},
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
  };
  for (const Case& c : cases) {
    Write(c.bytes);
    EXPECT_EQ(Loaded().lines(), c.lines);
  }
}

// The player's hand-written file: comments, blank lines, duplicates, CR LF and a
// byte-order mark. Loading and saving keeps every comment and value; only the
// mark and the CRs go.
TEST_F(TextFileSettingsTest, HandWrittenFileRoundTripsThroughLoadAndSave) {
  const std::string original =
      "\xEF\xBB\xBF# My settings\r\n"
      "\r\n"
      "  volume = 5   # loud\r\n"
      "# fullscreen = true\r\n"
      "name = \"Bob\"\r\n"
      "not a setting line\r\n"
      "volume = 7\r\n"
      "my key = 3\r\n"
      "\t\r\n"
      "last=1";
  // The last line had no line feed and gains one. Lines that yield no key, such as "my key = 3",
  // are kept as text, and so is the spacing inside each line.
  const std::string expected =
      "# My settings\n"
      "\n"
      "  volume = 5   # loud\n"
      "# fullscreen = true\n"
      "name = \"Bob\"\n"
      "not a setting line\n"
      "volume = 7\n"
      "my key = 3\n"
      "\t\n"
      "last=1\n";
  Write(original);
  qvx::TextFileSettings store = Loaded();
  EXPECT_EQ(store.Get("volume", "x"), "7");  // the last duplicate is read
  EXPECT_EQ(store.Get("name", "x"), "\"Bob\"");
  EXPECT_EQ(store.Get("last", "x"), "1");
  // A commented-out setting gives no value, even though the line itself is kept.
  EXPECT_EQ(store.Get("fullscreen", "fb"), "fb");
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(Read(), expected);

  // A second load and save of the rewritten file changes nothing more.
  qvx::TextFileSettings again = Loaded();
  EXPECT_EQ(again.Get("volume", ""), "7");
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(Read(), expected);
}

TEST_F(TextFileSettingsTest, SaveRewritesOnlyChangedLines) {
  Write("a = 1 # note\nb=2\nb = 9 # last wins\n");
  qvx::TextFileSettings store = Loaded();
  EXPECT_EQ(store.Get("a", ""), "1");
  EXPECT_EQ(store.Get("b", ""), "9");
  // Setting the value already held must not count as a change, or the rewrite would lose "# note".
  store.Set("a", "1");
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(Read(), "a = 1 # note\nb=2\nb = 9 # last wins\n");

  // A changed value lands on the line a load reads, so the save takes effect;
  // the earlier duplicate is left as the player wrote it.
  store.Set("b", "3");
  ASSERT_TRUE(store.Save());
  // A changed line is rebuilt whole as "key = value", so its trailing comment goes with the old
  // value.
  EXPECT_EQ(Read(), "a = 1 # note\nb=2\nb = 3\n");
  EXPECT_EQ(Loaded().Get("b", ""), "3");
}

// Resetting puts "# " before each setting line and drops its indent, so "  a = 1" becomes "# a =
// 1". Lines that are already comments, or are no setting, stay as they are.
TEST_F(TextFileSettingsTest, ResetCommentsOutAndALaterSetBringsTheLineBack) {
  Write("# header\n  a = 1\nb = 2 # keep\na = 5\nplain text\n");
  qvx::TextFileSettings store = Loaded();
  store.ResetToDefaults();
  EXPECT_EQ(store.Get("a", "fallback"), "fallback");
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(Read(), "# header\n# a = 1\n# b = 2 # keep\n# a = 5\nplain text\n");

  qvx::TextFileSettings next = Loaded();
  EXPECT_EQ(next.Get("a", "none"), "none");
  // Both "a" lines are commented out now. The first one is brought back and the later "# a = 5"
  // stays, unlike live duplicates, where the last line takes the change.
  next.Set("a", "8");
  ASSERT_TRUE(next.Save());
  EXPECT_EQ(Read(), "# header\na = 8\n# b = 2 # keep\n# a = 5\nplain text\n");
}

// The header is set off by one blank line, added only if the file does not already end in one; a
// line of just spaces and tabs counts as blank, and an empty file needs none. Byte order puts "B"
// (0x42) before "a" (0x61).
TEST_F(TextFileSettingsTest, NewKeysGoBelowOneHeaderInByteOrder) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"x = 1\n", "x = 1\n\n# Set from the launcher\nB = 2\na = 3\n"},
      {"x = 1\n\n", "x = 1\n\n# Set from the launcher\nB = 2\na = 3\n"},
      {"x = 1\n \t\n", "x = 1\n \t\n# Set from the launcher\nB = 2\na = 3\n"},
      {"", "# Set from the launcher\nB = 2\na = 3\n"},
  };
  for (const Case& c : cases) {
    Write(c.before);
    qvx::TextFileSettings store = Loaded();
    // Set in the opposite order to the expected output, so the order in the file must come from
    // the keys and not from the calls.
    store.Set("a", "3");
    store.Set("B", "2");
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(Read(), c.after) << c.before;
  }

  // A missing file starts empty and the save creates it.
  fs::remove(file());
  qvx::TextFileSettings fresh = Loaded();
  EXPECT_TRUE(fresh.lines().empty());
  fresh.Set("k", "v");
  ASSERT_TRUE(fresh.Save());
  EXPECT_EQ(Read(), "# Set from the launcher\nk = v\n");
}

TEST_F(TextFileSettingsTest, GetReturnsFallbackForEmptyValues) {
  Write("empty =\nfull = yes\n");
  qvx::TextFileSettings store = Loaded();
  EXPECT_EQ(store.Get("empty", "fb"), "fb");
  EXPECT_EQ(store.Get("full", "fb"), "yes");
  // Storing an empty string has the same effect on Get as having no value: the fallback comes
  // back.
  store.Set("full", "");
  EXPECT_EQ(store.Get("full", "fb"), "fb");
  EXPECT_EQ(store.true_word, "on");
  EXPECT_EQ(store.false_word, "off");
}

// Writing fails when the disk is full: the temporary file goes to /dev/full.
TEST_F(TextFileSettingsTest, WriteFailureLeavesTheOldFileIntact) {
  Write("# mine\nvolume = 5\n");
  // The link can be opened like a file, but writes through it fail for lack of space, so Save gets
  // past the open and fails later.
  fs::create_symlink("/dev/full", file() + ".tmp");
  qvx::TextFileSettings store = Loaded();
  store.Set("volume", "9");
  EXPECT_FALSE(store.Save());
  EXPECT_EQ(Read(), "# mine\nvolume = 5\n");
  // symlink_status looks at the link itself; a plain exists would follow it to /dev/full, which is
  // always there. The failed save has to remove the link, or the second Save below would write
  // into it again.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file() + ".tmp")));

  // The lines stay changed in memory; a later save that can write succeeds.
  EXPECT_EQ(store.lines().back(), "volume = 9");
  EXPECT_TRUE(store.Save());
  EXPECT_EQ(Read(), "# mine\nvolume = 9\n");
}

TEST_F(TextFileSettingsTest, OpenAndReplaceFailuresLeaveTheFileUntouched) {
  // The temporary file cannot be created.
  Write("a = 1\n");
  // A folder at the temporary path cannot be opened for writing, and its inner folder keeps a
  // simple remove from clearing the way.
  fs::create_directories(file() + ".tmp/inner");
  qvx::TextFileSettings store = Loaded();
  store.Set("a", "2");
  EXPECT_FALSE(store.Save());
  EXPECT_EQ(Read(), "a = 1\n");
  fs::remove_all(file() + ".tmp");

  // The file cannot be replaced (a folder with contents stands in its place):
  // false, and the written temporary file stays.
  const std::string folder = (dir_ / "taken").string();
  fs::create_directories(folder + "/inner");
  qvx::TextFileSettings blocked(folder);
  blocked.Load();
  blocked.Set("a", "3");
  EXPECT_FALSE(blocked.Save());
  EXPECT_TRUE(fs::is_directory(folder + "/inner"));
  // The text holds only the header and the new key, which shows that loading a folder gave no
  // lines. This save fails at the last step, after the temporary file was fully written.
  EXPECT_EQ(ReadFileBytes(folder + ".tmp"), "# Set from the launcher\na = 3\n");
}

// GetBool accepts the store's own two words as well as on/off, 1/0, yes/no and true/false. The
// match is exact: "ON" and " yes" with a false fallback give false, so neither case nor spaces are
// forgiven. Text that matches no word gives the fallback.
TEST(SettingsStoreTest, TypedAccessors) {
  MapStore store;
  store.true_word = "enabled";
  store.false_word = "disabled";
  struct BoolCase {
    const char* text;
    bool fallback;
    bool expected;
  };
  const BoolCase bools[] = {
      {"enabled", false, true}, {"on", false, true},       {"1", false, true},     {"yes", false, true},
      {"true", false, true},    {"disabled", true, false}, {"off", true, false},   {"0", true, false},
      {"no", true, false},      {"false", true, false},    {"", true, true},       {"", false, false},
      {"ON", false, false},     {"TRUE", true, true},      {" yes", false, false}, {"yes ", true, true},
  };
  for (const BoolCase& c : bools) {
    store.values["k"] = c.text;
    EXPECT_EQ(store.GetBool("k", c.fallback), c.expected) << "'" << c.text << "'";
  }
  EXPECT_TRUE(store.GetBool("absent", true));

  struct IntCase {
    const char* text;
    std::int32_t expected;
  };
  // GetInt skips leading spaces, takes a sign, and stops at the first character that is not a
  // digit, so "12abc" is 12. Without a digit it returns the fallback 42, and a number beyond 32
  // bits is held at the nearest limit. "0" is a real value and must not turn into the fallback.
  const IntCase ints[] = {
      {"-5", -5},
      {"+7", 7},
      {"", 42},
      {"abc", 42},
      {"12abc", 12},
      {"  3", 3},
      {"-", 42},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
      {"0", 0},
  };
  for (const IntCase& c : ints) {
    store.values["n"] = c.text;
    EXPECT_EQ(store.GetInt("n", 42), c.expected) << "'" << c.text << "'";
  }

  // GetFloat also takes the leading number and ignores the rest: "1.5x" is 1.5, while "x" has no
  // number and gives the fallback.
  store.values["f"] = "1.5x";
  EXPECT_FLOAT_EQ(store.GetFloat("f", 9.0f), 1.5f);
  store.values["f"] = "x";
  EXPECT_FLOAT_EQ(store.GetFloat("f", 9.0f), 9.0f);

  // The last argument is the number of decimals; with 0 the decimal point is left out too.
  store.SetFloat("g", 1.23456f, 2);
  EXPECT_EQ(store.values["g"], "1.23");
  store.SetFloat("g", 2.0f, 0);
  EXPECT_EQ(store.values["g"], "2");
  // In full this would be 39 digits, a point and 10 decimals, 50 characters; the stored text is
  // held to 47.
  store.SetFloat("g", 3.4e38f, 10);
  EXPECT_EQ(store.values["g"].size(), 47u);
}

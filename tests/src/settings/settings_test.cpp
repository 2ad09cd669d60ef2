/*
 * Exercises three layers of the player settings: the keys in the process-wide cvar registry, the
 * TOML text a value is written as, and the settings file that is loaded, saved or set aside. Key
 * and format tests use the registry alone, while the fixture tests add a temporary folder and a
 * log sink. SaveKey changes the file and LoadPlayerSettings brings it into the registry, so a
 * round trip needs both, in that order. The registry outlives a single test, so tests that give
 * flags new values put them back with ResetToDefault.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "rex/cvar.h"
#include "rex/logging.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using tbx::test::ReadFileBytes;
using tbx::test::TempFolder;
using tbx::test::WriteFileBytes;

namespace {

// Console logging with a sink that keeps every line of the test.
class PlayerSettingsTest : public ::testing::Test {
 protected:
  // The sink is new for each test and is added last, so Lines() starts empty and a test can demand
  // an exact number of lines.
  void SetUp() override {
    rex::InitLoggingEarly();
    rex::RegisterLogCategory("core");
    sink_ = std::make_shared<tbx::test::LogCaptureSink>();
    rex::AddSink(sink_);
  }
  // Pairs with InitLoggingEarly, so the next SetUp starts logging again from the beginning.
  void TearDown() override { rex::ShutdownLogging(); }

  // The user_data folder does not exist at first. Tests that write the file themselves create it
  // beforehand; those that begin with SaveKey rely on the save to create it.
  fs::path settings() const { return dir_ / "user_data" / "settings.toml"; }
  std::vector<tbx::test::CapturedLogLine> Lines() { return sink_->Lines(); }

  // What a save of the settings store does with one key.
  bool SaveKey(const std::string& key, const std::string& value) {
    // A new store is made on every call, so two saves share nothing but the file on disk. No flag
    // is set here: a test that wants the value in the registry calls LoadPlayerSettings
    // afterwards.
    qvx::TextFileSettings file = tbx::CreatePlayerSettingsFile(settings());
    // Set takes the text exactly as it will stand after the equals sign, so the value is formatted
    // first. Without that step a name such as Bob would be written with no quotes and the file
    // would no longer be valid TOML.
    file.Set(key, tbx::FormatSettingValue(key, value));
    return file.Save();
  }

  TempFolder dir_;
  std::shared_ptr<tbx::test::LogCaptureSink> sink_;
};

// Compared byte for byte with the top of a file that a save creates. The blank line and the "Set
// from the launcher" comment that follow are added by each test. A file that already has content
// does not receive this header.
const std::string kHeader =
    "# Tumbo Racers player settings, written by the launcher.\n"
    "# Loaded after tumbo_racers.toml. Remove a line to use the shipped value.\n";

}  // namespace

// The current value and the recorded default are held against the same text, so this passes only
// while nothing earlier in the process has left one of these keys changed.
TEST(SettingsKeysTest, EveryKeyStartsAtItsDefault) {
  struct Case {
    const char* key;
    const char* text;
    rex::cvar::FlagType type;
  };
  using T = rex::cvar::FlagType;
  const Case cases[] = {
      {"tbx_launcher", "true", T::kBool},
      {"tbx_skip_launcher", "false", T::kBool},
      {"tbx_language", "en-US", T::kString},
      {"tbx_show_fps", "true", T::kBool},
      {"tbx_graphics_adapter", "", T::kString},
      {"tbx_player_1_name", "Player 1", T::kString},
      {"tbx_player_3_name", "Player 3", T::kString},
      {"tbx_online_name", "Player", T::kString},
      {"tbx_online_connection_test", "", T::kString},
      {"tbx_launcher_x", "0", T::kInt},
      {"tbx_launcher_y", "0", T::kInt},
      {"tbx_launcher_width", "0", T::kInt},
      {"tbx_launcher_height", "0", T::kInt},
      {"tbx_launcher_maximized", "false", T::kBool},
      {"tbx_launcher_fullscreen", "false", T::kBool},
      {"detailed_logging", "true", T::kBool},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rex::cvar::GetFlagByName(c.key), c.text) << c.key;
    const auto info = rex::cvar::GetFlagInfo(c.key);
    ASSERT_TRUE(info) << c.key;
    EXPECT_EQ(info->type, c.type) << c.key;
    EXPECT_EQ(info->default_text, c.text) << c.key;
    EXPECT_EQ(info->category, "Tumbo Racers") << c.key;
    EXPECT_EQ(info->lifecycle, rex::cvar::Lifecycle::kLive) << c.key;
    // Only the presence of a change handler is checked; it is not called here.
    EXPECT_TRUE(info->on_change) << c.key;
  }
  // These read the typed storage behind the registry: load() for bool and integer flags, get() for
  // text flags. They show that the typed value agrees with the text GetFlagByName returned.
  EXPECT_TRUE(FLAGS_tbx_launcher_storage_().load());
  EXPECT_EQ(FLAGS_tbx_player_3_name_storage_().get(), "Player 3");
  EXPECT_EQ(rex::cvar::GetFlagInfo("tbx_show_fps")->description, "Show the frame rate in the window title");
  // Both keys are bool, yet only detailed_logging lists its allowed texts, so the list belongs to
  // the single key and does not follow from its type.
  EXPECT_EQ(rex::cvar::GetFlagInfo("detailed_logging")->allowed, (std::vector<std::string>{"true", "false"}));
  EXPECT_TRUE(rex::cvar::GetFlagInfo("tbx_show_fps")->allowed.empty());
}

// The rows share one registry and run in order. A rejected text must leave the value before it in
// place, which is why five rejected rows still read 2147483647, set by the last accepted row.
// Moving or inserting a tbx_launcher_x row changes what its neighbours read.
TEST(SettingsKeysTest, ParseRulesOfBoolIntAndTextKeys) {
  struct Case {
    const char* key;
    const char* text;
    bool accepted;
    const char* reads;
  };
  // Bool rows are all accepted, but only the exact texts "true", "1" and "yes" read as true; case
  // and a leading space count. Integers are read from the start for as long as digits last, as
  // std::from_chars does: "12px" gives 12, "+5" is refused, and 2147483648 is refused because it
  // is one above the 32-bit maximum. Text keys take what they are given, spaces included.
  const Case cases[] = {
      {"tbx_show_fps", "yes", true, "true"},
      {"tbx_show_fps", "0", true, "false"},
      {"tbx_show_fps", "1", true, "true"},
      {"tbx_show_fps", "", true, "false"},
      {"tbx_show_fps", "true", true, "true"},
      {"tbx_show_fps", "TRUE", true, "false"},
      {"tbx_show_fps", " yes", true, "false"},
      {"tbx_launcher_x", "-20", true, "-20"},
      {"tbx_launcher_x", "2147483647", true, "2147483647"},
      {"tbx_launcher_x", "2147483648", false, "2147483647"},
      {"tbx_launcher_x", "abc", false, "2147483647"},
      {"tbx_launcher_x", "-", false, "2147483647"},
      {"tbx_launcher_x", "", false, "2147483647"},
      {"tbx_launcher_x", "+5", false, "2147483647"},
      {"tbx_launcher_x", "12px", true, "12"},
      {"tbx_launcher_x", "-2147483648", true, "-2147483648"},
      {"tbx_language", "xx-YY", true, "xx-YY"},
      {"tbx_player_2_name", "  spaced  ", true, "  spaced  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rex::cvar::SetFlagByName(c.key, c.text), c.accepted) << c.key << " = '" << c.text << "'";
    EXPECT_EQ(rex::cvar::GetFlagByName(c.key), c.reads) << c.key << " = '" << c.text << "'";
  }
  // The last accepted tbx_launcher_x row was -2147483648, so the typed storage has to hold the
  // lowest 32-bit value without loss.
  EXPECT_EQ(FLAGS_tbx_launcher_x_storage_().load(), INT32_MIN);
  EXPECT_EQ(FLAGS_tbx_language_storage_().get(), "xx-YY");
  // One entry for each key used in the table, so that tests expecting defaults still find them.
  for (const char* key : {"tbx_show_fps", "tbx_launcher_x", "tbx_language", "tbx_player_2_name"}) {
    ASSERT_TRUE(rex::cvar::ResetToDefault(key));
  }
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_launcher_x"), "0");
}

TEST(SettingsKeysTest, LauncherOwnedAndStartOnlyLists) {
  // Held by reference on purpose: the key added at the end must show up through this same object.
  // With a copy the size would stay at 54.
  const auto& owned = tbx::LauncherOwnedKeys();
  ASSERT_EQ(owned.size(), 54u);
  EXPECT_EQ(owned[0], "tbx_launcher");
  EXPECT_EQ(owned[1], "fullscreen");
  EXPECT_EQ(owned[20], "detailed_logging");
  EXPECT_EQ(owned[29], "tbx_online_connection_test");
  EXPECT_EQ(owned[30], "keybind_right_trigger");
  EXPECT_EQ(owned[52], "keybind_lstick_press");
  EXPECT_EQ(owned[53], "keybind_rstick_press");
  // The position and fullscreen state of the launcher window are settings too, but they stay out
  // of the owned list.
  for (const char* absent : {"tbx_skip_launcher", "tbx_launcher_x", "tbx_launcher_fullscreen", "gpu_plugin"}) {
    EXPECT_EQ(std::count(owned.begin(), owned.end(), absent), 0) << absent;
  }
  EXPECT_EQ(tbx::StartOnlyKeys(),
            (std::vector<std::string>{"window_width", "window_height", "monitor",
                                      "d3d12_allow_variable_refresh_rate_and_tearing", "tbx_graphics_adapter"}));
  // The key is already the first entry, and it is appended again all the same, so the list does
  // not filter duplicates. The extra entry stays for the rest of the process, which is why this
  // step follows the check for 54.
  tbx::AddLauncherKey("tbx_launcher");
  ASSERT_EQ(owned.size(), 55u);
  EXPECT_EQ(owned.back(), "tbx_launcher");
}

// The registered type of the key decides the form, not the look of the value. A key the registry
// does not know is treated like a non-string one, so its value comes back unchanged, even with a
// quote in it.
TEST(SettingsFormatTest, StringKeysAreTomlStringsOthersStandBare) {
  struct Case {
    const char* key;
    std::string value;
    std::string text;
  };
  // Quotes, backslashes and control characters are escaped, while UTF-8 bytes pass through as they
  // are. A # needs no escape because inside a TOML string it does not start a comment.
  const Case cases[] = {
      {"tbx_player_1_name", "Bob", "\"Bob\""},
      {"tbx_player_1_name", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"tbx_player_1_name", "two\nlines\r\n", "\"two\\nlines\\r\\n\""},
      {"tbx_player_1_name", "tab\there", "\"tab\\there\""},
      {"tbx_player_1_name", std::string("\x01\x1f\x7f\b\f", 5), "\"\\u0001\\u001F\\u007F\\b\\f\""},
      {"tbx_player_1_name", "Jos\xC3\xA9 #1", "\"Jos\xC3\xA9 #1\""},
      {"tbx_player_1_name", "", "\"\""},
      {"tbx_show_fps", "true", "true"},
      {"tbx_launcher_x", "-20", "-20"},
      {"no_such_key", "a\"b", "a\"b"},
  };
  for (const Case& c : cases) EXPECT_EQ(tbx::FormatSettingValue(c.key, c.value), c.text) << c.key;
  // The suffix is added to the whole file name; the .toml extension is not replaced.
  EXPECT_EQ(tbx::InvalidCopyPath("/x/settings.toml"), fs::path("/x/settings.toml.invalid"));
}

TEST_F(PlayerSettingsTest, MissingFileLogsNothingAndFirstSaveStartsTheFile) {
  tbx::LoadPlayerSettings(settings());
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_skip_intro"), "false");

  ASSERT_TRUE(SaveKey("tbx_skip_intro", "true"));
  EXPECT_EQ(ReadFileBytes(settings()), kHeader + "\n# Set from the launcher\ntbx_skip_intro = true\n");

  tbx::LoadPlayerSettings(settings());
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_skip_intro"), "true");
  // The sink has been recording since SetUp, so a single line here also shows that the save logged
  // nothing.
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[0].text, "Player settings: " + settings().string());
  EXPECT_EQ(lines[0].function, "tbx::LoadPlayerSettings");
  EXPECT_EQ(lines[0].file, "src/settings/settings.cpp");
  rex::cvar::ResetToDefault("tbx_skip_intro");
}

TEST_F(PlayerSettingsTest, InvalidFileIsSetAsideAndTheNextSaveStartsANewOne) {
  fs::create_directories(settings().parent_path());
  // The first line is valid and the second has an unclosed string. Loading is all or nothing: were
  // the good line applied, tbx_show_fps would read false.
  const std::string broken = "tbx_show_fps = false\ntbx_player_1_name = \"unclosed\n";
  WriteFileBytes(settings(), broken);
  // An earlier copy already occupies the target name and has to give way to the newer one.
  WriteFileBytes(tbx::InvalidCopyPath(settings()), "older copy");

  tbx::LoadPlayerSettings(settings());
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_show_fps"), "true");  // the file was not loaded
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_EQ(ReadFileBytes(tbx::InvalidCopyPath(settings())), broken);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].function, "tbx::(anonymous namespace)::MoveAsideIfInvalid");
  // The parser's own message stands between prefix and suffix and is left open. Only the two ends
  // and the reported line, 2, are fixed.
  const std::string prefix = settings().string() + " is not valid TOML (";
  const std::string suffix = "); kept as " + tbx::InvalidCopyPath(settings()).string() + " and started a new one";
  EXPECT_EQ(lines[0].text.rfind(prefix, 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find(" at line 2); kept as "), std::string::npos) << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with(suffix)) << lines[0].text;

  ASSERT_TRUE(SaveKey("tbx_player_1_name", "Ann"));
  // Only the saved key is present: the valid first line of the rejected file is not carried over.
  EXPECT_EQ(ReadFileBytes(settings()), kHeader + "\n# Set from the launcher\ntbx_player_1_name = \"Ann\"\n");
}

// An invalid file that appears between start and a save is set aside by the
// save itself, and the save writes a new file holding only its own keys.
TEST_F(PlayerSettingsTest, SaveSetsAsideAnInvalidFileFirst) {
  fs::create_directories(settings().parent_path());
  WriteFileBytes(settings(), "tbx_show_fps = = =\n");
  ASSERT_TRUE(SaveKey("tbx_show_fps", "false"));
  EXPECT_EQ(ReadFileBytes(tbx::InvalidCopyPath(settings())), "tbx_show_fps = = =\n");
  EXPECT_EQ(ReadFileBytes(settings()), kHeader + "\n# Set from the launcher\ntbx_show_fps = false\n");
}

// Whatever text a player name holds, the saved file stays valid TOML and loads
// back to the same text.
TEST_F(PlayerSettingsTest, SavedTextValuesLoadBackExactly) {
  // Holds each kind of character that needs escaping. The space after \x01 matters to the C++
  // compiler: in \x01end the e would be read as one more hex digit, giving 0x1E followed by "nd".
  const std::string name = "line one\nline \"two\" \\ \ttab\r\x01 end";
  ASSERT_TRUE(SaveKey("tbx_player_4_name", name));
  // A second save has to read the escaped line and write it back intact while adding a key that
  // stands without quotes.
  ASSERT_TRUE(SaveKey("tbx_launcher_width", "1280"));
  tbx::LoadPlayerSettings(settings());
  // A load moves an invalid file away, so the file still being here, with no copy beside it,
  // proves that the escaped text parsed as TOML.
  EXPECT_TRUE(fs::exists(settings()));
  EXPECT_FALSE(fs::exists(tbx::InvalidCopyPath(settings())));
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_player_4_name"), name);
  EXPECT_EQ(FLAGS_tbx_launcher_width_storage_().load(), 1280);

  // The store reads the quoted line back as it is written, so saving the same
  // value again leaves the file as it was.
  const std::string before = ReadFileBytes(settings());
  ASSERT_TRUE(SaveKey("tbx_player_4_name", name));
  EXPECT_EQ(ReadFileBytes(settings()), before);
  rex::cvar::ResetToDefault("tbx_player_4_name");
  rex::cvar::ResetToDefault("tbx_launcher_width");
}

TEST_F(PlayerSettingsTest, PlayerCommentsSurviveSavesAndAFailedWriteKeepsTheFile) {
  fs::create_directories(settings().parent_path());
  // Combines what a hand-edited file may hold: a byte-order mark, CR LF line ends, a note behind a
  // value and a setting that is commented out.
  const std::string mine =
      "\xEF\xBB\xBF# my own notes\r\n"
      "\r\n"
      "tbx_show_fps = false # I like it clean\r\n"
      "# tbx_skip_intro = true\r\n";
  WriteFileBytes(settings(), mine);
  ASSERT_TRUE(SaveKey("tbx_skip_intro", "true"));
  // The commented-out line becomes the live setting in its own place, so nothing is appended.
  // Notes and the blank line stay, while the byte-order mark is dropped and every line now ends in
  // LF, even those the save did not otherwise change.
  const std::string saved =
      "# my own notes\n"
      "\n"
      "tbx_show_fps = false # I like it clean\n"
      "tbx_skip_intro = true\n";
  EXPECT_EQ(ReadFileBytes(settings()), saved);

  // The disk is full while the new file is written: the old file stays whole.
  fs::create_symlink("/dev/full", settings().string() + ".tmp");
  EXPECT_FALSE(SaveKey("tbx_skip_intro", "false"));
  EXPECT_EQ(ReadFileBytes(settings()), saved);
}

// default < shipped tumbo_racers.toml < player settings.toml < command line.
TEST_F(PlayerSettingsTest, LayersDefaultShippedPlayerCommandLine) {
  const char* argv[] = {"tumbo_racers", "--tbx_launcher_height=720"};
  // The command line is applied before either file is loaded and must still win. The order of
  // calls alone therefore does not decide: tbx_launcher_height stays 720 although both files name
  // it later, with 10 and then 20.
  rex::cvar::Init(2, argv);
  rex::cvar::ApplyEnvironment();

  const fs::path shipped = dir_ / "tumbo_racers.toml";
  WriteFileBytes(shipped,
                 "tbx_launcher_x = 10\n"
                 "tbx_launcher_y = 10\n"
                 "tbx_launcher_height = 10\n");
  fs::create_directories(settings().parent_path());
  // The player's file as an editor may leave it: a byte-order mark and CR LF.
  WriteFileBytes(settings(),
                 "\xEF\xBB\xBF# mine\r\n"
                 "tbx_launcher_y = 20 # moved\r\n"
                 "\r\n"
                 "tbx_launcher_height = 20\r\n");
  // Between the two files the order does count. tbx_launcher_y is 10 after this load and 20 after
  // the player's file, while tbx_launcher_x is absent from the second file and keeps 10.
  ASSERT_TRUE(rex::cvar::LoadConfig(shipped));
  tbx::LoadPlayerSettings(settings());

  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_launcher_width"), "0");     // default
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_launcher_x"), "10");        // shipped
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_launcher_y"), "20");        // player
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_launcher_height"), "720");  // command line
  // Neither the byte-order mark nor the CR LF line ends made the file count as invalid.
  EXPECT_FALSE(fs::exists(tbx::InvalidCopyPath(settings())));
  for (const char* key : {"tbx_launcher_x", "tbx_launcher_y", "tbx_launcher_height"}) rex::cvar::ResetToDefault(key);
}

// When the invalid file cannot be set aside, it stays, the error is logged and
// loading goes on as for a valid file.
TEST_F(PlayerSettingsTest, InvalidFileThatCannotBeSetAsideIsReported) {
  fs::create_directories(settings().parent_path());
  WriteFileBytes(settings(), "tbx_launcher_x = [\n");
  // A folder stands where the copy should go, so the file cannot be renamed onto it, and the entry
  // inside keeps a plain remove from clearing the way.
  fs::create_directories(tbx::InvalidCopyPath(settings()) / "taken");

  tbx::LoadPlayerSettings(settings());
  EXPECT_EQ(ReadFileBytes(settings()), "tbx_launcher_x = [\n");
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_launcher_x"), "0");
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);  // the registry may add its own line about the file
  // An error here, where a successful move logs a warning, because the invalid file is still in
  // place.
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  const std::string prefix = settings().string() + " is not valid TOML (";
  EXPECT_EQ(lines[0].text.rfind(prefix, 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find(" at line "), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find(") and could not be set aside: "), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines.back().text, "Player settings: " + settings().string());
}

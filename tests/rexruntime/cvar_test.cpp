/*
 * Exercises the registry that maps key names to typed cells and lets them be read and set as text.
 * Most tests register short-lived keys through TestKey, change them by name, from a command line
 * or from a config file written into a TempDir, and then read them back through the registry or
 * straight from the cell. The registry is shared by the whole process, so a test has to take its
 * keys out again and reset any runtime key it changes. The last test runs readers, writers and
 * registrations side by side.
 */
#include "rex/cvar.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace rex::cvar;

// A key of the test's own, with its cell, unregistered when the test ends.
template <typename Cell>
struct TestKey {
  // Declared before the handle and therefore destroyed after it: the key leaves the registry while
  // the cell it points to still exists.
  Cell cell;
  FlagRegistrar handle;

  TestKey(std::string name, std::string default_text) {
    FlagEntry entry;
    entry.name = std::move(name);
    entry.default_text = default_text;
    // Ties the entry to the cell; the entry's parse function is needed for the next step.
    BindCell(entry, cell);
    // Puts the default into the cell before registering. The other way round it would overwrite a
    // command-line value that was waiting for this key and is applied on registration.
    entry.parse(default_text);
    // The entry is moved away in the next statement, so its name is copied for the message and the
    // handle.
    std::string registered = entry.name;
    EXPECT_TRUE(RegisterFlag(std::move(entry)).has_value()) << registered;
    handle = FlagRegistrar(registered);
  }
};

class TempDir {
 public:
  TempDir() {
    // Process id and test name keep parallel runs apart. It needs a running test, and two of these
    // in one test would share a folder.
    path_ = fs::temp_directory_path() / ("cvar_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path Write(const std::string& name, const std::string& text) const {
    fs::path p = path_ / name;
    // Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the
    // statement, so the file is complete when the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  fs::path path_;
};

TEST(FlagRegistryTest, LayersDefaultShippedPlayerCommandLine) {
  TestKey<StringCell> only_default("t_layer_default", "d");
  TestKey<StringCell> shipped("t_layer_shipped", "d");
  TestKey<StringCell> player("t_layer_player", "d");
  TestKey<StringCell> command_line("t_layer_cli", "d");
  TestKey<Int32Cell> set_like_cli("t_layer_set_cli", "1");

  // One flag and one plain argument; Init skips the program name and returns only what is not a
  // flag.
  const char* argv[] = {"prog", "--t_layer_cli=from cli", "positional"};
  auto rest = Init(3, argv);
  ApplyEnvironment();
  EXPECT_EQ(rest, std::vector<std::string>{"positional"});
  // Marks the value as coming from the command line, as Init does for its flags.
  ASSERT_TRUE(SetFlagFromCommandLine("t_layer_set_cli", "7"));

  TempDir dir;
  auto shipped_file = dir.Write("tumbo_racers.toml",
                                "t_layer_shipped = \"shipped\"\n"
                                "t_layer_player = \"shipped\"\n"
                                "t_layer_cli = \"shipped\"\n"
                                "t_layer_set_cli = 2\n");
  auto player_file = dir.Write("settings.toml",
                               "# player file\n"
                               "t_layer_player = \"player\"\n"
                               "t_layer_cli = \"player\"\n"
                               "t_layer_set_cli = 3\n");
  // Both files are loaded after the command line and still must not change its keys. Between the
  // files the later one wins, so t_layer_player goes from "d" to "shipped" to "player".
  ASSERT_TRUE(LoadConfig(shipped_file));
  ASSERT_TRUE(LoadConfig(player_file));

  EXPECT_EQ(GetFlagByName("t_layer_default"), "d");
  EXPECT_EQ(GetFlagByName("t_layer_shipped"), "shipped");
  EXPECT_EQ(GetFlagByName("t_layer_player"), "player");
  EXPECT_EQ(GetFlagByName("t_layer_cli"), "from cli");
  EXPECT_EQ(set_like_cli.cell.load(), 7);

  // A set by name from code still changes a command-line value.
  EXPECT_TRUE(SetFlagByName("t_layer_cli", "launcher"));
  EXPECT_EQ(GetFlagByName("t_layer_cli"), "launcher");
}

TEST(FlagRegistryTest, InitSeparatesFlagsFromArgumentsAndKeepsUnknownFlagsForLaterKeys) {
  TestKey<BoolCell> known("t_init_known", "false");
  const char* argv[] = {"prog", "a",  "--t_init_known",       "b", "--t_init_later=42",
                        "-x",   "--", "--t_init_known=false", "c"};
  auto rest = Init(9, argv);
  // A single dash does not make a flag. The bare "--" ends the flags and is dropped itself, so the
  // "=false" after it comes back as an argument and the key stays true.
  EXPECT_EQ(rest, (std::vector<std::string>{"a", "b", "-x", "--t_init_known=false", "c"}));
  EXPECT_TRUE(known.cell.load());  // "--name" alone means true

  // The flag named a key that registers only now: it applies as a command-line value.
  TestKey<Int32Cell> later("t_init_later", "0");
  // The 42 from the command line was kept by name and replaces the default "0" at registration.
  EXPECT_EQ(later.cell.load(), 42);
  TempDir dir;
  ASSERT_TRUE(LoadConfig(dir.Write("c.toml", "t_init_later = 5\n")));
  // The late value keeps its command-line rank, so the file's 5 does not replace it.
  EXPECT_EQ(later.cell.load(), 42);

  const char* only_program[] = {"prog"};
  EXPECT_TRUE(Init(1, only_program).empty());
}

TEST(FlagRegistryTest, ParseRulesAcceptAndRefuseTexts) {
  TestKey<Int32Cell> number("t_parse_int", "5");
  TestKey<BoolCell> flag("t_parse_bool", "false");
  TestKey<UInt32Cell> unsigned_number("t_parse_uint", "9");

  // The cases run in order on the same three keys, so a refused text reads back what the last
  // accepted one left. Moving a row changes what its neighbours must expect.
  struct Case {
    const char* key;
    const char* text;
    bool accepted;
    const char* reads_back;  // after the set (the old value when refused)
  };
  // Integers take an optional minus and digits and ignore what follows, so "12abc" gives 12; a
  // plus, a leading space or a value out of range is refused. Booleans refuse nothing: "true", "1"
  // and "yes" are true, and the other texts here, even "TRUE", read as false.
  const Case cases[] = {
      {"t_parse_int", "-20", true, "-20"},
      {"t_parse_int", "2147483647", true, "2147483647"},
      {"t_parse_int", "2147483648", false, "2147483647"},
      {"t_parse_int", "-2147483648", true, "-2147483648"},
      {"t_parse_int", "-2147483649", false, "-2147483648"},
      {"t_parse_int", "12abc", true, "12"},
      {"t_parse_int", "", false, "12"},
      {"t_parse_int", "-", false, "12"},
      {"t_parse_int", "+5", false, "12"},
      {"t_parse_int", " 5", false, "12"},
      {"t_parse_int", "abc", false, "12"},
      {"t_parse_int", "99999999999999999999", false, "12"},
      {"t_parse_int", "007", true, "7"},
      {"t_parse_bool", "yes", true, "true"},
      {"t_parse_bool", "0", true, "false"},
      {"t_parse_bool", "1", true, "true"},
      {"t_parse_bool", "", true, "false"},
      {"t_parse_bool", "true", true, "true"},
      {"t_parse_bool", "TRUE", true, "false"},
      {"t_parse_bool", " true", true, "false"},
      {"t_parse_uint", "4294967295", true, "4294967295"},
      {"t_parse_uint", "4294967296", false, "4294967295"},
      {"t_parse_uint", "-1", false, "4294967295"},
  };
  for (const auto& c : cases) {
    // For the unsigned "-1" only this check can tell: wrapped round it would read back as
    // 4294967295, the same as the old value.
    EXPECT_EQ(SetFlagByName(c.key, c.text), c.accepted) << c.key << " <- '" << c.text << "'";
    EXPECT_EQ(GetFlagByName(c.key), c.reads_back) << c.key << " <- '" << c.text << "'";
  }
}

TEST(FlagRegistryTest, UnknownKeyReadsEmptyAndRefusesEverything) {
  // An unknown key and a key with an empty value read alike; GetFlagInfo tells them apart.
  EXPECT_EQ(GetFlagByName("t_no_such_key"), "");
  EXPECT_FALSE(SetFlagByName("t_no_such_key", "1"));
  EXPECT_FALSE(SetFlagFromCommandLine("t_no_such_key", "1"));
  EXPECT_FALSE(GetFlagInfo("t_no_such_key").has_value());
  EXPECT_FALSE(ResetToDefault("t_no_such_key"));
  EXPECT_FALSE(UnregisterFlag("t_no_such_key"));
}

TEST(FlagRegistryTest, RegistrationRefusesDuplicatesAndIncompleteEntries) {
  TestKey<StringCell> first("t_reg_dup", "a");
  StringCell other;
  FlagEntry dup;
  dup.name = "t_reg_dup";
  BindCell(dup, other);
  // The name is taken, so the second entry is refused and its cell is never used.
  EXPECT_FALSE(RegisterFlag(dup).has_value());

  FlagEntry no_parse;
  no_parse.name = "t_reg_incomplete";
  // Has a name and a format but no parse function, so it could be read but not set.
  no_parse.format = [] { return std::string(); };
  EXPECT_FALSE(RegisterFlag(no_parse).has_value());
  FlagEntry no_name;
  BindCell(no_name, other);
  EXPECT_FALSE(RegisterFlag(no_name).has_value());

  auto info = GetFlagInfo("t_reg_dup");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, FlagType::kString);
  // Still the first registration's data: the refused duplicate changed nothing.
  EXPECT_EQ(info->default_text, "a");
  EXPECT_EQ(info->lifecycle, Lifecycle::kLive);
}

TEST(FlagRegistryTest, RegistrarEditsTheEntryAndUnregistersWhenDestroyed) {
  BoolCell cell;
  {
    FlagEntry entry;
    entry.name = "t_registrar";
    BindCell(entry, cell);
    ASSERT_TRUE(RegisterFlag(entry).has_value());
    FlagRegistrar handle("t_registrar");
    // Edits the registered entry through its name; the local variable stays as it was.
    handle.lifecycle(Lifecycle::kRequiresRestart).allowed({"true", "false"});
    auto info = GetFlagInfo("t_registrar");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->lifecycle, Lifecycle::kRequiresRestart);
    EXPECT_EQ(info->allowed, (std::vector<std::string>{"true", "false"}));
    // Allowed values are for editors; the parse rule still decides.
    EXPECT_TRUE(SetFlagByName("t_registrar", "yes"));
    EXPECT_EQ(GetFlagByName("t_registrar"), "true");
    FlagRegistrar moved = std::move(handle);
    // Moving empties the source, so only the new owner unregisters the key at the end of the
    // block.
    EXPECT_FALSE(handle);
    EXPECT_EQ(moved.name(), "t_registrar");
  }
  EXPECT_FALSE(GetFlagInfo("t_registrar").has_value());

  // A registrar without a name edits nothing; a released one leaves the key.
  FlagRegistrar empty;
  EXPECT_FALSE(empty.apply_([](FlagEntry&) {}));
  FlagEntry entry;
  entry.name = "t_registrar";
  BindCell(entry, cell);
  ASSERT_TRUE(RegisterFlag(entry).has_value());
  { FlagRegistrar("t_registrar").release(); }
  EXPECT_TRUE(GetFlagInfo("t_registrar").has_value());
  // A released key has no owner left and must be taken out by hand, before the local cell it
  // refers to goes away.
  EXPECT_TRUE(UnregisterFlag("t_registrar"));
}

TEST(FlagRegistryTest, ChangeCallbacksRunOnEachChange) {
  std::vector<std::pair<std::string, std::string>> seen;
  // Registered before the key exists.
  uint64_t id = RegisterChangeCallback("t_cb", [&](std::string_view key, std::string_view text) {
    // The views are copied into strings because they are only lent for the duration of the call.
    seen.emplace_back(std::string(key), std::string(text));
  });
  std::vector<std::string> entry_changes;
  StringCell cell("start");
  FlagEntry entry;
  entry.name = "t_cb";
  entry.default_text = "start";
  BindCell(entry, cell);
  // The entry's own callback gets just the text and belongs to the entry, unlike the one above,
  // which is registered by name and removed by id.
  entry.on_change = [&](std::string_view text) { entry_changes.emplace_back(text); };
  ASSERT_TRUE(RegisterFlag(entry).has_value());
  FlagRegistrar handle("t_cb");

  EXPECT_TRUE(SetFlagByName("t_cb", "one"));
  EXPECT_TRUE(SetFlagByName("t_cb", "one"));  // same text: no change
  TempDir dir;
  ASSERT_TRUE(LoadConfig(dir.Write("c.toml", "t_cb = \"two\"\n")));
  EXPECT_TRUE(ResetToDefault("t_cb"));
  // From here on only the entry's own callback is left, which is why "three" appears in one list
  // and not in the other.
  UnregisterChangeCallback(id);
  EXPECT_TRUE(SetFlagByName("t_cb", "three"));

  using P = std::pair<std::string, std::string>;
  // Three changes from three sources: a set by name, a config file and a reset. The repeated "one"
  // is missing.
  EXPECT_EQ(seen, (std::vector<P>{{"t_cb", "one"}, {"t_cb", "two"}, {"t_cb", "start"}}));
  EXPECT_EQ(entry_changes, (std::vector<std::string>{"one", "two", "start", "three"}));
}

TEST(FlagRegistryTest, ChangeCallbackMaySetOtherKeys) {
  TestKey<StringCell> source("t_cb_source", "");
  TestKey<StringCell> mirror("t_cb_mirror", "");
  uint64_t id = RegisterChangeCallback("t_cb_source", [](std::string_view, std::string_view text) {
    // Calls back into the registry from inside a change. This would hang if a plain lock were held
    // while callbacks run.
    SetFlagByName("t_cb_mirror", text);
    // The new value is already stored when the callback runs.
    EXPECT_EQ(GetFlagByName("t_cb_source"), text);
  });
  EXPECT_TRUE(SetFlagByName("t_cb_source", "x"));
  EXPECT_EQ(mirror.cell.get(), "x");
  UnregisterChangeCallback(id);
}

TEST(FlagRegistryTest, ResetToDefaultDropsTheCommandLineMark) {
  TestKey<BoolCell> skip("t_reset", "false");
  ASSERT_TRUE(SetFlagFromCommandLine("t_reset", "true"));
  ASSERT_TRUE(ResetToDefault("t_reset"));
  EXPECT_EQ(GetFlagByName("t_reset"), "false");
  TempDir dir;
  ASSERT_TRUE(LoadConfig(dir.Write("c.toml", "t_reset = true\n")));
  // With the command-line mark still in place the file's value would have been ignored and the key
  // would read "false".
  EXPECT_EQ(GetFlagByName("t_reset"), "true");
}

TEST(FlagRegistryTest, LoadConfigReadsValuesSectionsAndRefusesInvalidFiles) {
  TestKey<StringCell> text("t_cfg_text", "");
  TestKey<BoolCell> flag("t_cfg_bool", "false");
  TestKey<Int32Cell> number("t_cfg_int", "0");
  TestKey<StringCell> real("t_cfg_float", "");
  TestKey<StringCell> in_section("t_cfg_section", "");
  TestKey<Int32Cell> refused("t_cfg_refused", "3");
  // Named like an entry of the log_levels table, to show that this table is not read as keys.
  TestKey<StringCell> core("core", "untouched");

  TempDir dir;
  // Starts with a byte order mark and uses "\r\n" line ends. It also holds an unknown key and a
  // value its key refuses, and neither makes the load fail.
  auto file = dir.Write("c.toml",
                        "\xEF\xBB\xBF# shipped\r\n"
                        "t_cfg_text = \"a \\\"b\\\" \\\\ c\\nd\"\r\n"
                        "t_cfg_bool = true\r\n"
                        "t_cfg_int = -12\r\n"
                        "t_cfg_float = 1.5\r\n"
                        "t_cfg_refused = \"x\"\r\n"
                        "t_cfg_unknown = 1\r\n"
                        "[GPU]\r\n"
                        "t_cfg_section = \"in a table\"\r\n"
                        "[log_levels]\r\n"
                        "core = \"debug\"\r\n");
  ASSERT_TRUE(LoadConfig(file));
  EXPECT_EQ(text.cell.get(), "a \"b\" \\ c\nd");
  EXPECT_TRUE(flag.cell.load());
  EXPECT_EQ(number.cell.load(), -12);
  // A number in the file reaches a text key as its text.
  EXPECT_EQ(real.cell.get(), "1.5");
  // Keys inside a table are found by their bare name, without the table's.
  EXPECT_EQ(in_section.cell.get(), "in a table");
  EXPECT_EQ(refused.cell.load(), 3);
  EXPECT_EQ(core.cell.get(), "untouched");

  // The first line is fine and the second lacks its closing quote. The text must keep its value,
  // so nothing may be applied until the whole file has been read.
  auto invalid = dir.Write("bad.toml", "t_cfg_text = \"changed\"\nt_cfg_int = \"unclosed\n");
  EXPECT_FALSE(LoadConfig(invalid));
  EXPECT_EQ(text.cell.get(), "a \"b\" \\ c\nd");
  // The marker file is written only to learn the folder's path; the file asked for does not exist.
  EXPECT_FALSE(LoadConfig(dir.Write("dir_marker", "").parent_path() / "missing.toml"));
}

TEST(FlagRegistryTest, RuntimeKeysAreRegisteredWithTheirDefaults) {
  struct Case {
    const char* key;
    FlagType type;
    const char* default_text;
  };
  const Case cases[] = {
      {"game_data_root", FlagType::kString, ""},
      {"user_data_root", FlagType::kString, ""},
      {"log_file", FlagType::kString, ""},
      {"log_level", FlagType::kString, "info"},
      {"log_verbose", FlagType::kBool, "false"},
      {"fullscreen", FlagType::kBool, "false"},
      {"monitor", FlagType::kInt, "0"},
      {"window_width", FlagType::kInt, "1280"},
      {"window_height", FlagType::kInt, "720"},
      {"rexcrt_heap_size_mb", FlagType::kUInt, "256"},
      {"resolution_scale", FlagType::kInt, "1"},
      {"d3d12_allow_variable_refresh_rate_and_tearing", FlagType::kBool, "false"},
      {"swap_post_effect", FlagType::kString, "none"},
      {"anisotropic_override", FlagType::kInt, "-1"},
      {"native_2x_msaa", FlagType::kBool, "true"},
      {"render_target_path_d3d12", FlagType::kString, ""},
      {"d3d12_adapter", FlagType::kInt, "-1"},
      {"mnk_mode", FlagType::kBool, "true"},
      {"keybind_start", FlagType::kString, "Return,P"},
      {"keybind_rstick_press", FlagType::kString, "M"},
      {"user_language", FlagType::kInt, "1"},
      {"user_country", FlagType::kInt, "103"},
      {"local_player_3_name", FlagType::kString, "Player 3"},
      {"tbx_internal_render_scale", FlagType::kInt, "100"},
  };
  for (const auto& c : cases) {
    auto info = GetFlagInfo(c.key);
    ASSERT_TRUE(info.has_value()) << c.key;
    EXPECT_EQ(info->type, c.type) << c.key;
    EXPECT_EQ(info->default_text, c.default_text) << c.key;
    // Also compares the current value, so this fails if another test in the process changes one of
    // these keys and does not reset it.
    EXPECT_EQ(GetFlagByName(c.key), c.default_text) << c.key;
  }
  size_t keybinds = 0;
  // Each comparison adds 1 or 0, which makes the sum the number of keys with that prefix.
  for (const auto& name : ListFlags()) keybinds += name.starts_with("keybind_");
  EXPECT_EQ(keybinds, 24u);
  // The template registers gpu_plugin itself.
  EXPECT_FALSE(GetFlagInfo("gpu_plugin").has_value());
}

TEST(FlagRegistryTest, StorageAccessorsFollowSetsByName) {
  ASSERT_TRUE(SetFlagByName("fullscreen", "true"));
  EXPECT_TRUE(FLAGS_fullscreen_storage_().load());
  ASSERT_TRUE(SetFlagByName("monitor", "2"));
  EXPECT_EQ(FLAGS_monitor_storage_(), 2);
  ASSERT_TRUE(SetFlagByName("log_file", "/tmp/x.log"));
  EXPECT_EQ(FLAGS_log_file_storage_().get(), "/tmp/x.log");
  ASSERT_TRUE(SetFlagByName("rexcrt_heap_size_mb", "64"));
  EXPECT_EQ(FLAGS_rexcrt_heap_size_mb_storage_().load(), 64u);
  // Refused because it is not a number; the accessor still gives 100, so this key needs no reset
  // below.
  EXPECT_FALSE(SetFlagByName("tbx_internal_render_scale", "half"));
  EXPECT_EQ(FLAGS_tbx_internal_render_scale_storage_().load(), 100);
  ASSERT_TRUE(SetFlagByName("keybind_a", "Space,J"));
  EXPECT_EQ(FLAGS_keybind_a_storage_().get(), "Space,J");
  // These keys belong to the process and not to this test, and the defaults test above reads them
  // whatever order the tests run in.
  for (const char* key : {"fullscreen", "monitor", "log_file", "rexcrt_heap_size_mb", "keybind_a"}) {
    ResetToDefault(key);
  }
  EXPECT_FALSE(FLAGS_fullscreen_storage_().load());
}

// Guest threads read while the UI thread writes; every read sees one of the
// written values, never a mix.
TEST(FlagRegistryTest, ConcurrentReadsAndWritesStayWhole) {
  TestKey<StringCell> text("t_conc_text", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  TestKey<Int32Cell> number("t_conc_int", "0");
  // The texts differ in letter and length, so a value mixed from two of them is not in the set.
  const std::set<std::string> valid = {std::string(40, 'a'), std::string(40, 'b'), std::string(3, 'c')};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Readers take places 0 to 3 in the vector and the writers added later take 4 and 5; the joins
  // below depend on this.
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // Reads once by name through the registry and once from the cell itself, as both ways are
        // used while values change.
        if (!valid.count(GetFlagByName("t_conc_text"))) ++bad;
        if (!valid.count(text.cell.get())) ++bad;
        int v = number.cell.load();
        // The writers stay within 0 to 999, so a number outside these bounds was never written.
        if (v < 0 || v > 1000) ++bad;
      }
    });
  }
  std::thread churn([&] {
    // Keys coming and going beside the ones in use.
    for (int i = 0; i < 300 && !stop.load(); ++i) {
      BoolCell cell;
      FlagEntry entry;
      entry.name = "t_conc_churn";
      BindCell(entry, cell);
      // Unregistered within the same round, because the cell lives only until the end of it.
      if (RegisterFlag(entry)) UnregisterFlag("t_conc_churn");
    }
  });
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        const char* values[] = {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                                "ccc"};
        // The offset by w makes the two writers store different texts at the same step: at i = 0
        // one writes the a's and the other the b's.
        SetFlagByName("t_conc_text", values[(i + w) % 3]);
        SetFlagByName("t_conc_int", std::to_string(i % 1000));
      }
    });
  }
  // Writers and churn are joined while the readers still run. Setting stop earlier would end the
  // churn loop too soon and leave the writes unobserved.
  threads[4].join();
  threads[5].join();
  churn.join();
  stop = true;
  for (int r = 0; r < 4; ++r) threads[r].join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace

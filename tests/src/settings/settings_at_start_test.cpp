/*
 * Checks how player-facing settings become the flags the runtime reads: language, internal render
 * path, player names, graphics card and intro skip. Most tests walk a table of cases: set the
 * input flag, call one tbx::Apply function, then compare the resulting flags and the captured log
 * lines. Flags and the tbx globals outlive a single case, so each loop writes its own inputs first
 * and measures the log against a count taken just before the call. The last test instead goes
 * through the function table, to see which function is resolved for the intro address.
 */
#include "settings/settings_at_start.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rex/cvar.h"
#include "rex/logging.h"
#include "rex/ppc.h"
#include "tests/fixtures/captured_log.h"

#include "rex/system/graphics_adapters.h"

namespace {

class SettingsAtStartTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE may only be used in a void function. The message carries key
  // and value, so a rejected flag can be traced to its case.
  static void Set(const char* key, const std::string& value) {
    ASSERT_TRUE(rex::cvar::SetFlagByName(key, value)) << key << "=" << value;
  }
  static std::string Get(const char* key) { return rex::cvar::GetFlagByName(key); }
  std::vector<std::string> Texts(spdlog::level::level_enum level) { return log_.Texts(level); }

  // Made anew with the fixture for each test, but it keeps growing across the cases of one test,
  // hence the before counts in the loops.
  tbx::test::CapturedLog log_;
};

}  // namespace

TEST_F(SettingsAtStartTest, LanguageSetsTheConsoleNumbersAndTheTranslationSwitch) {
  struct Case {
    const char* code;
    const char* language;
    const char* country;
    bool translated;
    const char* line;
  };
  // An empty code, an unlisted one such as fr-FR and one in the wrong case such as pt-br all end
  // as English with country 103. Only pt-BR turns the translation on.
  const Case cases[] = {
      {"es-MX", "5", "71", false, "Language: Español (América Latina) (package ESM, user_language 5, user_country 71)"},
      {"pt-BR", "9", "13", true, "Language: Português (Brasil) (package PTB, user_language 9, user_country 13)"},
      {"es-ES", "5", "31", false, "Language: Español (España) (package ESN, user_language 5, user_country 31)"},
      {"en-US", "1", "103", false, "Language: English (package INT, user_language 1, user_country 103)"},
      {"", "1", "103", false, "Language: English (package INT, user_language 1, user_country 103)"},
      {"pt-br", "1", "103", false, "Language: English (package INT, user_language 1, user_country 103)"},
      {"fr-FR", "1", "103", false, "Language: English (package INT, user_language 1, user_country 103)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Starts from the opposite of the expected value, so an ApplyLanguage that left the switch
    // alone would fail here.
    tbx::TranslationEnabled = !c.translated;
    Set("tbx_language", c.code);
    const std::size_t before = log_.Count();
    tbx::ApplyLanguage();
    EXPECT_EQ(Get("user_language"), c.language);
    EXPECT_EQ(Get("user_country"), c.country);
    EXPECT_EQ(tbx::TranslationEnabled.load(), c.translated);
    const auto lines = log_.Lines();
    // Exactly one new line per call. It is an ASSERT because lines.back() below would be undefined
    // on an empty list.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().text, c.line);
    EXPECT_EQ(lines.back().level, spdlog::level::info);
    // The source location is part of the expectation, so moving or renaming the function that logs
    // means changing these two checks.
    EXPECT_EQ(lines.back().file, "src/settings/settings.cpp");
    EXPECT_EQ(lines.back().function, "tbx::ApplyLanguage");
  }
}

TEST_F(SettingsAtStartTest, InternalRenderPathIsSetOnlyWhenScaledAndEmpty) {
  struct Case {
    const char* scale;
    const char* path_before;
    const char* path_after;
    bool logged;
  };
  // Only 75 and 50 count as scaled: 100 and 60 leave an empty path empty. A path already filled
  // in, such as "custom" at 50, is kept and nothing is logged.
  const Case cases[] = {
      {"75", "", "rtv", true},   {"50", "", "rtv", true},           {"100", "", "", false},
      {"75", "rt", "rt", false}, {"50", "custom", "custom", false}, {"60", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scale) + " / " + c.path_before);
    Set("tbx_internal_render_scale", c.scale);
    Set("render_target_path_d3d12", c.path_before);
    const std::size_t before = Texts(spdlog::level::info).size();
    tbx::ApplyInternalRenderPath();
    EXPECT_EQ(Get("render_target_path_d3d12"), c.path_after);
    const auto infos = Texts(spdlog::level::info);
    ASSERT_EQ(infos.size(), before + (c.logged ? 1 : 0));
    if (c.logged) {
      EXPECT_EQ(infos.back(), "Internal render resolution: using D3D12 host render targets");
    }
  }
}

TEST(PlayerNameRuleTest, NamesAreTrimmedAndChecked) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The limit is 15 bytes, not 15 letters: seven two-byte letters make 14 and pass, eight make 16
  // and fail. Spaces inside a name are allowed, control characters are not.
  const Case cases[] = {
      {"Ana", true},
      {std::string(15, 'a'), true},
      {std::string(16, 'a'), false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},           // 7 x é, 14 bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", false},  // 8 x é, 16 bytes
      {"", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"a\xC3", false},             // runs past the end
      {"\xC3(", false},             // bad continuation
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF0\x9F\x8F\x81", true},   // a four-byte letter
      {"\xC2\x85", false},          // C1 control
      {"\xFF", false},
      {"Kart Queen", true},
  };
  for (const Case& c : cases) EXPECT_EQ(tbx::IsValidPlayerName(c.name), c.valid) << c.name;
  EXPECT_EQ(tbx::TrimNameSpaces("  a b  "), "a b");
  // Only spaces are trimmed. The leading tab survives, leaving it to the validity check, which
  // refuses tabs.
  EXPECT_EQ(tbx::TrimNameSpaces("\ta "), "\ta");
  EXPECT_EQ(tbx::TrimNameSpaces("   "), "");
}

TEST_F(SettingsAtStartTest, PlayerNamesFallBackAndOnlyPlayerOneKeepsTheDefault) {
  struct Case {
    const char* settings_key;
    std::string value;
    const char* runtime_key;
    std::string expected;
  };
  // Names are trimmed before they are judged, so " Player 2 " becomes the default and yields an
  // empty runtime name. Blank or invalid input gives "Player 1" for the first player and an empty
  // name for the others.
  const Case cases[] = {
      {"tbx_player_1_name", "   ", "local_player_1_name", "Player 1"},
      {"tbx_player_1_name", "Player 1", "local_player_1_name", "Player 1"},
      {"tbx_player_1_name", " Zed ", "local_player_1_name", "Zed"},
      {"tbx_player_2_name", " Player 2 ", "local_player_2_name", ""},
      {"tbx_player_2_name", std::string(16, 'b'), "local_player_2_name", ""},
      {"tbx_player_3_name", "Mia", "local_player_3_name", "Mia"},
      {"tbx_player_4_name", "a\tb", "local_player_4_name", ""},
      {"tbx_player_4_name", "Player 4", "local_player_4_name", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings_key + std::string("=") + c.value);
    Set(c.settings_key, c.value);
    tbx::ApplyPlayerNames();
    EXPECT_EQ(Get(c.runtime_key), c.expected);
  }
  // Applying names, even refused ones, writes nothing at info level.
  EXPECT_TRUE(Texts(spdlog::level::info).empty());
}

TEST(AdapterIndexTextTest, WholeDecimalNumbersOnly) {
  EXPECT_EQ(tbx::ParseAdapterIndexText("0"), 0);
  EXPECT_EQ(tbx::ParseAdapterIndexText("02"), 2);
  EXPECT_EQ(tbx::ParseAdapterIndexText("-1"), -1);
  EXPECT_EQ(tbx::ParseAdapterIndexText("2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so the literal with a minus
  // sign would have a wider type.
  EXPECT_EQ(tbx::ParseAdapterIndexText("-2147483648"), -2147483647 - 1);
  // Both numbers here lie one step outside the int range. A plus sign, surrounding spaces and
  // trailing letters are refused rather than skipped.
  for (const char* text : {"", "-", "2147483648", "-2147483649", "1x", "x", "+1", " 1", "1 "}) {
    EXPECT_FALSE(tbx::ParseAdapterIndexText(text)) << text;
  }
}

TEST_F(SettingsAtStartTest, GraphicsCardChoiceAndCorrection) {
  // Index 1 is the software adapter, which must never be chosen, so the usable indices 0 and 2
  // have a gap between them.
  rex::system::SetAdapterProvider([] {
    return std::vector<rex::system::GraphicsAdapter>{
        {0, "Card Zero", 0x10DE, 0x2204, false}, {1, "Software", 0, 0, true}, {2, "Card Two", 0x1002, 0x73BF, false}};
  });
  struct Case {
    const char* configured;
    const char* chosen;
    bool corrected;
    bool warning;
    const char* line;
  };
  // Corrected means a non-empty setting had to be rewritten: "02" selects card 2 but is stored as
  // "2", while an empty setting becomes "0" without counting as corrected. The warning is kept for
  // well-formed, non-negative numbers with no usable card, such as 1 or 7; "abc" and "-1" fall
  // back to card 0 at info level.
  const Case cases[] = {
      {"", "0", false, false, "Graphics card: Card Zero"},
      {"2", "2", false, false, "Graphics card: Card Two"},
      {"0", "0", false, false, "Graphics card: Card Zero"},
      {"1", "0", true, true, "Graphics card 1 is not available, using Card Zero"},
      {"7", "0", true, true, "Graphics card 7 is not available, using Card Zero"},
      {"abc", "0", true, false, "Graphics card: Card Zero"},
      {"-1", "0", true, false, "Graphics card: Card Zero"},
      {"1x", "0", true, false, "Graphics card: Card Zero"},
      {"02", "2", true, false, "Graphics card: Card Two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    tbx::AdapterValueCorrected = !c.corrected;
    Set("tbx_graphics_adapter", c.configured);
    // Reset for every case, so the chosen index can only come from this call and not from the case
    // before.
    Set("d3d12_adapter", "-1");
    const std::size_t before = log_.Count();
    tbx::ApplyGraphicsAdapter();
    EXPECT_EQ(Get("d3d12_adapter"), c.chosen);
    EXPECT_EQ(Get("tbx_graphics_adapter"), c.chosen);
    EXPECT_EQ(tbx::AdapterValueCorrected, c.corrected);
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().text, c.line);
    EXPECT_EQ(lines.back().level, c.warning ? spdlog::level::warn : spdlog::level::info);
  }

  // With only a software adapter left there is nothing to fall back to: both flags and the
  // corrected mark must keep the values set below, and only a warning is logged.
  rex::system::SetAdapterProvider([] {
    return std::vector<rex::system::GraphicsAdapter>{{0, "Software", 0, 0, true}};
  });
  Set("tbx_graphics_adapter", "5");
  Set("d3d12_adapter", "3");
  tbx::AdapterValueCorrected = true;
  tbx::ApplyGraphicsAdapter();
  EXPECT_EQ(Get("tbx_graphics_adapter"), "5");
  EXPECT_EQ(Get("d3d12_adapter"), "3");
  EXPECT_TRUE(tbx::AdapterValueCorrected);
  EXPECT_EQ(Texts(spdlog::level::warn).back(), "No usable OpenGL graphics card found");
  // The provider is set outside the fixture and would outlast this test, so the fake list is
  // dropped here.
  rex::system::SetAdapterProvider({});
}

namespace {

// Leaves two marks, one in a register and one in guest memory, so the test can tell whether the
// intro ran.
void FakeIntro(rex::PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = 0x1234;
  base[0] = 0x77;
}

}  // namespace

TEST(SkipIntroHookTest, IntroRunsOnlyWhileTheSkipIsOff) {
  const rex::PPCFuncMapping mappings[] = {{tbx::kIntroFunctionAddress, &FakeIntro}, {0, nullptr}};
  const rex::runtime::FunctionTable table(mappings);
  rex::runtime::SetActiveFunctionTable(&table);
  rex::PPCFunc* entry = table.Resolve(tbx::kIntroFunctionAddress);
  // The mapping names FakeIntro, yet resolving the address must give the hook, which stands in
  // front of it.
  ASSERT_EQ(entry, &tbx::SkipIntroHook);

  auto ctx = std::make_unique<rex::PPCContext>();
  uint8_t memory[4] = {};
  ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_skip_intro", "true"));
  // A value FakeIntro would overwrite: finding it unchanged afterwards shows that the skipped call
  // neither ran the intro nor touched the result register.
  ctx->r3.u64 = 0x82000010;
  entry(*ctx, memory);
  EXPECT_EQ(ctx->r3.u64, 0x82000010u);
  EXPECT_EQ(memory[0], 0);

  // Switched in the launcher before PLAY: the same process runs the intro.
  ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_skip_intro", "false"));
  // The entry resolved earlier is called again without a new lookup, so the hook has to read the
  // flag on each call.
  entry(*ctx, memory);
  EXPECT_EQ(ctx->r3.u64, 0x1234u);
  EXPECT_EQ(memory[0], 0x77);
  // The table is a local of this test, so the active pointer must be cleared before it goes out of
  // scope.
  rex::runtime::SetActiveFunctionTable(nullptr);
}

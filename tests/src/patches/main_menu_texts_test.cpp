// The menu text native done by the port, on the fake title's runtime: its
// parameter native, menu object lookup, assign and free over a counted heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_title.h"
#include "main_menu_title.h"
#include "menus/menu_tracker.h"
#include "patches/main_menu_hooks.h"
#include "patches/main_menu_texts.h"
#include "rex/cvar.h"
#include "rex/runtime.h"
#include "tests/fixtures/captured_log.h"
#include "tests/fixtures/temp_folder.h"

namespace {

// Runs the port's menu text hook inside a fake title and checks what the title's code gets back.
// Each test starts a fresh runtime on a temporary game folder, picks a language through a cvar and
// asks for a key as the title would. The results are read from the answer, the captured log, the
// shown flag and the fake heap's block lists. Hook state and the flag outlive a single test, so
// SetUp resets both before the runtime starts.
class MenuTextHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tbx::ResetMainMenuHooksForTesting();
    tbx::MainMenuShown().store(false);
    fake_title::WriteGameFolder(game_.path());
    runtime_ = fake_title::StartRuntime(game_.path());
    ASSERT_NE(runtime_, nullptr);
  }
  void TearDown() override { tbx::ResetMainMenuHooksForTesting(); }

  // The ASSERT leaves only this helper: after a failed set the test is marked failed but runs on
  // in the old language.
  void Language(const std::string& code) { ASSERT_TRUE(rex::cvar::SetFlagByName("tbx_language", code)); }
  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& text : log_.Texts(spdlog::level::info)) {
      // rfind from position 0 can match only at the start, so this is a prefix test.
      if (text.rfind(prefix, 0) == 0) found.push_back(text);
    }
    return found;
  }
  // An engine string in guest memory holding `units`, with count = size + 1.
  uint32_t EngineString(const std::vector<uint16_t>& units) {
    rex::memory::Memory* memory = runtime_->memory();
    const uint32_t block = memory->SystemHeapAlloc(0x1000, 32, 1);
    // The header sits at the block's start and the text 0x100 bytes in, which leaves room for 1920
    // units in the 0x1000 bytes.
    const uint32_t data = block + 0x100;
    for (size_t i = 0; i < units.size(); ++i) memory->Write<uint16_t>(data + 2 * static_cast<uint32_t>(i), units[i]);
    memory->Write<uint32_t>(block, data);
    memory->Write<uint32_t>(block + 4, static_cast<uint32_t>(units.size() + 1));
    memory->Write<uint32_t>(block + 8, static_cast<uint32_t>(units.size() + 1));
    return block;
  }

  tbx::test::CapturedLog log_;
  tbx::test::TempFolder game_;
  // Declared last so that it is destroyed first, while the game folder and the log capture still
  // exist.
  std::unique_ptr<rex::Runtime> runtime_;
};

TEST_F(MenuTextHookTest, PortTextsInThePlayersLanguage) {
  struct Case {
    const char* language;
    const char* key;
    std::string answer;
    uint32_t count;
  };
  // The count is UTF-16 units plus one: "Sair do Jogo" has 12, giving 13. The long description is
  // 64 bytes but 63 units, as \xC3\xA7 is one letter, giving 64. Its literal is split because "a"
  // would otherwise be read as part of the hex escape. Unlisted, empty or differently cased codes
  // such as "pt-br" get English.
  const std::vector<Case> cases = {
      {"pt-BR", "mainMenu_exit", "Sair do Jogo", 13},
      {"pt-BR", "mainMenu_exhibition_description",
       "Escolha o modo de jogo, jogadores, corrida e pista para come\xC3\xA7"
       "ar",
       64},
      {"es-MX", "mainMenu_exhibition", "Carrera Libre / Multijugador", 29},
      {"es-ES", "mainMenu_exhibition", "Carrera Libre / Multijugador", 29},
      {"es-ES", "mainMenu_exit_description", "Salir del juego", 16},
      {"en-US", "mainMenu_exit", "Exit Game", 10},
      {"fr-FR", "mainMenu_exit", "Exit Game", 10},
      {"", "mainMenu_exhibition", "Free Race / Multiplayer", 24},
      {"pt-br", "mainMenu_exit_description", "Exit the game", 14},
      {"pt-BR", "mainMenu_cups", "[mainMenu_cups]", 16},  // not one of the port's: the title's answer
  };
  // One runtime serves all the cases, so a language change must take effect on the very next
  // request.
  for (const Case& c : cases) {
    Language(c.language);
    const fake_title::TextAnswer answer = fake_title::AskTextDetailed(c.key);
    EXPECT_EQ(answer.answer, c.answer) << c.language << " " << c.key;
    EXPECT_EQ(answer.count, c.count) << c.language << " " << c.key;
    EXPECT_EQ(answer.capacity, c.count) << c.language << " " << c.key;
  }
}

TEST_F(MenuTextHookTest, LocalizationLineOncePerLanguageAndKey) {
  Language("pt-BR");
  for (int i = 0; i < 3; ++i) fake_title::AskText("mainMenu_exit");
  Language("es-MX");
  fake_title::AskText("mainMenu_exit");
  EXPECT_EQ(Lines("[MAIN-MENU] localization"),
            (std::vector<std::string>{"[MAIN-MENU] localization language=PTB key=mainMenu_exit",
                                      "[MAIN-MENU] localization language=ESM key=mainMenu_exit"}));
}

TEST_F(MenuTextHookTest, OnlineMenuKeyRaisesTheFlagAndKeepsTheTitlesAnswer) {
  EXPECT_FALSE(tbx::MainMenuShown().load());
  EXPECT_EQ(fake_title::AskText("TBX_ONLINE_MENU"), "[TBX_ONLINE_MENU]");
  // exchange also clears the flag, so the check after the next key proves that an ordinary key
  // does not raise it.
  EXPECT_TRUE(tbx::MainMenuShown().exchange(false));
  fake_title::AskText("mainMenu_cups");
  EXPECT_FALSE(tbx::MainMenuShown().load());
  EXPECT_TRUE(Lines("[MAIN-MENU] localization").empty());
}

TEST_F(MenuTextHookTest, StackIsRestoredAndEveryTemporaryFreed) {
  for (const char* key : {"mainMenu_exit", "mainMenu_cups"}) {
    const std::vector<uint32_t> live_before = fake_title::LiveBlocks();
    const size_t freed_before = fake_title::FreedBlocks().size();
    const fake_title::TextAnswer answer = fake_title::AskTextDetailed(key);
    EXPECT_EQ(answer.r1_after, answer.r1_before) << key;
    std::vector<uint32_t> live = fake_title::LiveBlocks();
    std::vector<uint32_t> added;
    // set_difference needs both lists in ascending order.
    std::set_difference(live.begin(), live.end(), live_before.begin(), live_before.end(), std::back_inserter(added));
    // Only the caller's result is left; the key and the title's answer were freed.
    EXPECT_EQ(added, std::vector<uint32_t>{answer.data}) << key;
    EXPECT_EQ(fake_title::FreedBlocks().size(), freed_before + 2) << key;
  }
}

TEST_F(MenuTextHookTest, OnlyShortPlainAsciiKeysAreRead) {
  // Widens char by char, which suits ASCII only; the other cases spell out their units as numbers.
  auto units = [](const std::string& text) { return std::vector<uint16_t>(text.begin(), text.end()); };
  const std::string k64(64, 'k');
  EXPECT_EQ(tbx::ReadMenuTextKey(EngineString(units(k64))), k64);
  EXPECT_EQ(tbx::ReadMenuTextKey(EngineString(units(std::string(65, 'k')))), "");
  EXPECT_EQ(tbx::ReadMenuTextKey(EngineString(units("a"))), "a");
  EXPECT_EQ(tbx::ReadMenuTextKey(EngineString({})), "");
  EXPECT_EQ(tbx::ReadMenuTextKey(EngineString({'m', 0xE9})), "");
  EXPECT_EQ(tbx::ReadMenuTextKey(EngineString({'m', 0x80})), "");
  // A zero inside the counted text rejects the whole key instead of cutting it to "m".
  EXPECT_EQ(tbx::ReadMenuTextKey(EngineString({'m', 0, 'n'})), "");

  // Unread keys go to the title: its answer, no flag, no port text.
  Language("pt-BR");
  // 13 + 52 = 65 characters, one over the limit, and it begins with a known key, so a shortened
  // read would wrongly find the port's text.
  const std::string long_key = "mainMenu_exit" + std::string(52, '_');
  EXPECT_EQ(fake_title::AskText(long_key), "[" + long_key + "]");
  EXPECT_EQ(fake_title::AskText("mainMenu_exit\xC3\xA9"), "[mainMenu_exit\xC3\xA9]");
  EXPECT_TRUE(Lines("[MAIN-MENU] localization").empty());
}

TEST_F(MenuTextHookTest, ExitKeyEndsTheProcessWithCodeZero) {
  // The threadsafe style runs the test afresh in a new process instead of continuing in a fork of
  // this one, where the runtime's other threads would be missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit happens in the child process; its stderr must hold both messages in this order, with
  // any lines between them.
  EXPECT_EXIT(fake_title::AskText("TBX_EXIT_GAME"), ::testing::ExitedWithCode(0),
              "\\[MAIN-MENU\\] action=TBX_EXIT_GAME(.|\n)*Exit Game selected, hard-exiting process\\.");
}

}  // namespace

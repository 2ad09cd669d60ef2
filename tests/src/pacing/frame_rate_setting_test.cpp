/*
 * Checks how the tbx_frame_rate flag is registered, parsed and mapped to an effective rate, and
 * how RegisterSettingFlag reports success through the name it returns. Values go in as text
 * through rex::cvar and are read back both as stored text and through SelectedFrameRate. The flag
 * keeps its value between steps, so the parse table ends by restoring the default.
 */
#include "pacing/frame_rate_setting.h"

#include <gtest/gtest.h>

#include "rex/cvar.h"
#include "settings/setting_flags.h"

namespace {

TEST(FrameRateSettingTest, RegisteredAsIntegerKeyWithDefault60) {
  auto info = rex::cvar::GetFlagInfo("tbx_frame_rate");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, rex::cvar::FlagType::kInt);
  EXPECT_EQ(info->category, "Tumbo Racers");
  EXPECT_EQ(info->default_text, "60");
  EXPECT_EQ(info->lifecycle, rex::cvar::Lifecycle::kLive);
  EXPECT_TRUE(info->allowed.empty());
  EXPECT_EQ(rex::cvar::GetFlagByName("tbx_frame_rate"), "60");
  EXPECT_EQ(tbx::SelectedFrameRate(), 60);
}

// Rows run in order on one flag, and rejected text leaves the previous value, which is why the
// rows after "90fps" still expect 90.
TEST(FrameRateSettingTest, ParseFormatAndSelectedRate) {
  struct Case {
    const char* text;
    bool accepted;
    const char* formatted;  // the stored value afterwards
    int32_t selected;
  };
  // Storing and selecting are separate: "100" is kept as text but selects 60. 2147483648 is one
  // past the int32 maximum and is refused, while -2147483648 fits and selects 60.
  const Case cases[] = {
      {"144", true, "144", 144}, {"90fps", true, "90", 90},       {"", false, "90", 90},
      {"-", false, "90", 90},    {"fast", false, "90", 90},       {" 30", false, "90", 90},
      {"+30", false, "90", 90},  {"2147483648", false, "90", 90}, {"-2147483648", true, "-2147483648", 60},
      {"100", true, "100", 60},  {"-30", true, "-30", 60},        {"0", true, "0", 0},
      {"30", true, "30", 30},    {"240", true, "240", 240},       {"165", true, "165", 165},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rex::cvar::SetFlagByName("tbx_frame_rate", c.text), c.accepted) << "'" << c.text << "'";
    EXPECT_EQ(rex::cvar::GetFlagByName("tbx_frame_rate"), c.formatted) << "'" << c.text << "'";
    EXPECT_EQ(tbx::SelectedFrameRate(), c.selected) << "'" << c.text << "'";
  }
  EXPECT_TRUE(rex::cvar::ResetToDefault("tbx_frame_rate"));
  EXPECT_EQ(tbx::SelectedFrameRate(), 60);
}

TEST(SettingFlagsTest, RegisterSettingFlagReturnsTheNameOrEmpty) {
  rex::cvar::BoolCell cell;
  tbx::SettingFlagSpec spec;
  spec.name = "t_setting_flag";
  spec.category = "Tumbo Racers";
  rex::cvar::BindCell(spec, cell);
  // Taken before the move below, so the duplicate attempt still has an intact spec.
  tbx::SettingFlagSpec copy = spec;
  // The cell is declared earlier and is therefore destroyed after this handle.
  rex::cvar::FlagRegistrar handle(tbx::RegisterSettingFlag(std::move(spec)));
  EXPECT_EQ(handle.name(), "t_setting_flag");
  EXPECT_TRUE(rex::cvar::SetFlagByName("t_setting_flag", "yes"));
  EXPECT_TRUE(cell.load());

  EXPECT_EQ(tbx::RegisterSettingFlag(std::move(copy)), "");  // already registered
  EXPECT_EQ(tbx::RegisterSettingFlag(tbx::SettingFlagSpec{}), "");
}

}  // namespace

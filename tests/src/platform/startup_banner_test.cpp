/*
 * Checks the banner's text builders on fixed inputs, which pins the exact wording, field order and
 * separators. The operating system and processor queries depend on the machine, so they are tested
 * just for a prefix or for being non-empty.
 */
#include "platform/startup_banner.h"

#include <gtest/gtest.h>

namespace {

TEST(StartupBannerTest, BannerLines) {
  const tbx::BuildDescription d{"Tumbo Racers", "0.1.0", "Release", "x86-64", "0.10.0", "OpenGL"};
  EXPECT_EQ(tbx::FormatPortTitle(d), "Tumbo Racers port 0.1.0");
  EXPECT_EQ(tbx::FormatBuildLine(d), "Build: Release x86-64 | ReXGlue SDK 0.10.0 | OpenGL");
  EXPECT_EQ(tbx::FormatCleanExitMessage("01:02:03"), "Execution complete: clean exit, uptime 01:02:03");
}

// Fractions of a second are cut, not rounded: 3599.9 s gives 00:59:59. Hours run past two digits
// instead of wrapping into days, as 100 h shows.
TEST(StartupBannerTest, ElapsedText) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {{(59LL * 60 + 59) * 1000000000LL + 900000000LL, "00:59:59"},
               {3600LL * 1000000000LL, "01:00:00"},
               {(3600LL + 2 * 60 + 3) * 1000000000LL, "01:02:03"},
               {100LL * 3600 * 1000000000LL, "100:00:00"},
               {0, "00:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(tbx::FormatElapsedNanoseconds(c.ns), c.text);
  tbx::CaptureStartTime();
  EXPECT_EQ(tbx::FormatDuration(), "00:00:00");
}

TEST(StartupBannerTest, OsText) {
  EXPECT_EQ(tbx::FormatOsVersionText("Linux", "6.1.0-18-amd64", "x86_64"), "Linux 6.1.0-18-amd64 x86_64");
  EXPECT_EQ(tbx::FormatOsVersionText("Linux", "", ""), "Linux");
  EXPECT_EQ(tbx::WindowsVersionText().rfind("Linux ", 0), 0u);
}

TEST(StartupBannerTest, CpuBrandTrimmed) {
  char padded[48] = {};
  std::snprintf(padded, sizeof(padded), "   Example CPU @ 3.0GHz  \t");
  EXPECT_EQ(tbx::BrandTextFromCpuidBytes(padded), "Example CPU @ 3.0GHz");
  // Filled to the last byte with no terminating zero, so the reader has to stop at 48 bytes by
  // itself.
  char blank[48];
  std::fill(std::begin(blank), std::end(blank), ' ');
  EXPECT_EQ(tbx::BrandTextFromCpuidBytes(blank), "unknown");
  char empty[48] = {};
  EXPECT_EQ(tbx::BrandTextFromCpuidBytes(empty), "unknown");
  EXPECT_FALSE(tbx::CpuBrandText().empty());
}

}  // namespace

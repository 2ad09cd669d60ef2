/*
 * Tests how version texts are read, written back and ordered. The first table sends each text
 * through parsing and, if it is valid, through formatting; the later tests look at single parts
 * and at the order of precedence. Parsing returns an empty optional for a bad text, so a result
 * must be tested before use, except where the literal is known to be valid.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvx/update/semantic_version.h"

using qvx::update::CompareSemanticVersions;
using qvx::update::FormatSemanticVersion;
using qvx::update::FormatVersionCore;
using qvx::update::ParseSemanticVersion;

namespace {

TEST(UpdateVersionTest, TextsThatReadAndTextsThatDoNot) {
  struct Case {
    const char* text;
    bool valid;
    const char* formatted;  // when valid
  };
  // Each number of the core must fit in 64 bits: 18446744073709551615 is 2^64 - 1, and one more is
  // refused, not wrapped round. A leading zero is refused in the core and in a numeric pre-release
  // part (alpha.01) but allowed in the build (build.01).
  const Case cases[] = {
      {"1.2.3", true, "1.2.3"},
      {"v1.2.3", true, "1.2.3"},
      {"V1.2.3", true, "1.2.3"},
      {"  1.2.3\n", true, "1.2.3"},
      {"\t1.2.3\r\n", true, "1.2.3"},
      {"0.0.0", true, "0.0.0"},
      {"18446744073709551615.0.0", true, "18446744073709551615.0.0"},
      {"1.0.0+build.01", true, "1.0.0+build.01"},
      {"1.0.0-x-y", true, "1.0.0-x-y"},
      {"1.0.0+a-b", true, "1.0.0+a-b"},
      {"v2.0.0-rc.1+exp.sha.5114f85", true, "2.0.0-rc.1+exp.sha.5114f85"},
      {"v", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"1.2", false, ""},
      {"1.2.3.4", false, ""},
      {"01.2.3", false, ""},
      {"1..3", false, ""},
      {"1.2.x", false, ""},
      {"18446744073709551616.0.0", false, ""},
      {"1.0.0-alpha.01", false, ""},
      {"1.0.0-alpha..1", false, ""},
      {"1.0.0-alpha.", false, ""},
      {"1.0.0-", false, ""},
      {"1.0.0+", false, ""},
      {"1.0.0-a_b", false, ""},
      {"vv1.2.3", false, ""},
      {"\v1.2.3", false, ""},  // only blank, tab, CR and LF are trimmed
  };
  for (const Case& c : cases) {
    const auto version = ParseSemanticVersion(c.text);
    EXPECT_EQ(version.has_value(), c.valid) << c.text;
    // The mismatch is already reported above; this guard keeps an empty result from being
    // dereferenced.
    if (version && c.valid) {
      EXPECT_EQ(FormatSemanticVersion(*version), c.formatted) << c.text;
    }
  }
}

TEST(UpdateVersionTest, PartsOfAVersion) {
  // Only the first hyphen starts the pre-release, later ones belong to it.
  const auto a = ParseSemanticVersion("1.0.0-x-y");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->prerelease, std::vector<std::string>{"x-y"});
  // A hyphen after the plus belongs to the build and starts no pre-release.
  const auto b = ParseSemanticVersion("1.0.0+a-b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->prerelease.empty());
  EXPECT_EQ(b->build, "a-b");
  const auto c = ParseSemanticVersion("2.0.0-rc.1+exp.sha.5114f85");
  ASSERT_TRUE(c);
  EXPECT_EQ(FormatVersionCore(*c), "2.0.0");
}

TEST(UpdateVersionTest, PrecedenceFollowsTheStandardChain) {
  // Listed in rising order, and each neighbour tests a rule: alpha.1 beats alpha by having more
  // parts, a word beats a number, 11 beats 2 as a number, and the release beats its candidates.
  const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                          "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                          "1.1.0",       "2.0.0",         "10.0.0"};
  // Compares all 12 * 12 pairs, so both directions and equality with itself are covered.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      // The results must be exactly -1, 0 or 1, not just have the right sign.
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareSemanticVersions(*ParseSemanticVersion(chain[i]), *ParseSemanticVersion(chain[j])), expected)
          << chain[i] << " vs " << chain[j];
    }
  }
  // Numeric identifiers of any length compare as numbers; builds never count.
  EXPECT_EQ(CompareSemanticVersions(*ParseSemanticVersion("1.0.0-99999999999999999999999"),
                                    *ParseSemanticVersion("1.0.0-100000000000000000000000")),
            -1);
  EXPECT_EQ(CompareSemanticVersions(*ParseSemanticVersion("1.0.0+a"), *ParseSemanticVersion("1.0.0+b")), 0);
}

}  // namespace

/*
 * Tests the release check from its small text rules up to a complete run. The first three tests
 * call the document parser, the address rules and the digest readers directly. The fixture then
 * runs RunReleaseCheck against a test server or a file on disk and reads two results: the returned
 * sentence, empty on success, and the outcome object the check fills in. The JSON for most cases
 * comes from two small builders, so a case spells out a document only when it needs an unusual
 * one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "qvx/task.h"
#include "qvx/update/release_check.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/release_server.h"

namespace fs = std::filesystem;
using namespace qvx::update;

namespace {

// The size goes into the JSON without quotes, so a case can pass 1.5, -1 or a quoted "10" to
// produce a number or type that must be refused. An empty digest leaves the member out altogether.
// Nothing is escaped, so the texts must not contain characters that JSON reserves.
std::string Asset(const std::string& name, const std::string& url, const std::string& size,
                  const std::string& digest = "") {
  std::string json = "{\"name\":\"" + name + "\",\"browser_download_url\":\"" + url + "\",\"size\":" + size;
  if (!digest.empty()) json += ",\"digest\":\"" + digest + "\"";
  return json + "}";
}

// Takes the assets as the inside of the list: results of Asset joined by commas, or an empty text
// for an empty list.
std::string Release(const std::string& tag, const std::string& assets, const std::string& extra = "") {
  return "{\"tag_name\":\"" + tag + "\",\"draft\":false,\"prerelease\":false," + extra +
         "\"html_url\":\"https://updates.tbx.test/notes\",\"assets\":[" + assets + "]}";
}

TEST(UpdateReleaseCheckTest, ReleaseDocumentsReadOrFailWithTheirSentence) {
  struct Case {
    std::string text;
    const char* error;  // "" reads
  };
  const std::string a = Asset("p.zip", "https://x/p.zip", "10");
  // The document with the trailing comma is not JSON, and the JSON reader's own message is passed
  // on for it. The asset that has only a size lacks both name and address, and the address is the
  // one reported. A size must be written as a plain whole number: 1e3 is refused although it
  // equals 1000, and a quoted "10" counts as no size at all.
  const Case cases[] = {
      {Release("v1.2.3", a), ""},
      {Release("1.2.3", ""), ""},
      {"[1]", "The release response is not a JSON object."},
      {"{\"tag_name\":1,}", "expected a JSON string"},
      {"{}", "The release response is missing tag_name."},
      {"{\"tag_name\":5}", "The release response has an invalid tag_name."},
      {"{\"tag_name\":\"one\"}", "The release tag is not a semantic version: one."},
      {"{\"tag_name\":\"1.0.0\",\"draft\":\"no\"}", "The release response has an invalid draft."},
      {"{\"tag_name\":\"1.0.0\",\"prerelease\":1}", "The release response has an invalid prerelease."},
      {"{\"tag_name\":\"1.0.0\",\"assets\":{}}", "The release response has an invalid assets list."},
      {"{\"tag_name\":\"1.0.0\",\"assets\":[3]}", "The release response has an invalid asset."},
      {"{\"tag_name\":\"1.0.0\",\"assets\":[{\"size\":1}]}", "The release response is missing browser_download_url."},
      {"{\"tag_name\":\"1.0.0\",\"assets\":[{\"name\":\"p\",\"browser_download_url\":\"u\"}]}",
       "The release response has an asset without a size."},
      {"{\"tag_name\":\"1.0.0\",\"assets\":[" + Asset("p", "u", "\"10\"") + "]}",
       "The release response has an asset without a size."},
      {"{\"tag_name\":\"1.0.0\",\"assets\":[" + Asset("p", "u", "1.5") + "]}",
       "The release response has an asset with an invalid size."},
      {"{\"tag_name\":\"1.0.0\",\"assets\":[" + Asset("p", "u", "1e3") + "]}",
       "The release response has an asset with an invalid size."},
      {"{\"tag_name\":\"1.0.0\",\"assets\":[" + Asset("p", "u", "-1") + "]}",
       "The release response has an asset with an invalid size."},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto release = ParseReleaseResponse(c.text, &error);
    // The result and the sentence must agree: a release comes back exactly when no error is
    // expected.
    EXPECT_EQ(release.has_value(), std::string(c.error).empty()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // The error pointer may be null when the caller wants no sentence.
  const auto release =
      ParseReleaseResponse(Release("v1.2.3", a + "," + Asset("p.sha256", "https://y", "64", "sha256:x")), nullptr);
  ASSERT_TRUE(release);
  // The tag keeps its text, with the leading v, while the version is the parsed form without it.
  EXPECT_EQ(release->tag, "v1.2.3");
  EXPECT_EQ(FormatSemanticVersion(release->version), "1.2.3");
  EXPECT_EQ(release->notes_url, "https://updates.tbx.test/notes");
  ASSERT_EQ(release->assets.size(), 2u);
  EXPECT_EQ(release->assets[1].digest, "sha256:x");
  EXPECT_EQ(release->assets[0].size, 10);
}

TEST(UpdateReleaseCheckTest, AddressRules) {
  // The second host is in mixed case and still has to match the lower-case addresses below, so
  // letter case is ignored on the side of the list as well.
  const std::vector<std::string> hosts = {"downloads.tbx.test", "Storage.TBX.test"};
  // The host ends at a slash, a question mark, a hash or the end of the text. A port may be
  // written out only if it is 443.
  for (const char* ok :
       {"https://downloads.tbx.test/x", "HTTPS://DOWNLOADS.tbx.test/x", "https://downloads.tbx.test:443/x",
        "https://storage.tbx.test?x", "https://storage.tbx.test#f", "https://storage.tbx.test"})
    EXPECT_TRUE(IsAllowedHttpsAddress(ok, hosts)) << ok;
  // The host must match as a whole: downloads.tbx.test.evil merely begins with an allowed name. A
  // user part, a backslash and a colon without a port number are refused even where an allowed
  // host stands in the address.
  for (const char* bad :
       {"http://downloads.tbx.test/x", "https://downloads.tbx.test:8443/x", "https://downloads.tbx.test:/x",
        "https://user@downloads.tbx.test/x", "https://downloads.tbx.test\\@evil/x", "https://evil.test/x",
        "https://downloads.tbx.test.evil/x", "https://", "https://:443/x", "ftp://downloads.tbx.test/x"})
    EXPECT_FALSE(IsAllowedHttpsAddress(bad, hosts)) << bad;
  UpdateConfig config;
  config.allowed_hosts = hosts;
  // The base ends in a slash, so the prefix match stops at a folder boundary.
  config.download_base_url = "https://downloads.tbx.test/tbx/port/releases/download/";
  EXPECT_TRUE(IsAllowedDownloadAddress(config, "https://downloads.tbx.test/tbx/port/releases/download/v1/p.zip"));
  EXPECT_FALSE(IsAllowedDownloadAddress(config, "https://downloads.tbx.test/other/p.zip"));
  // The host rule alone would accept these capitals, as seen above, but the base address is
  // compared byte for byte.
  EXPECT_FALSE(IsAllowedDownloadAddress(config, "https://DOWNLOADS.tbx.test/tbx/port/releases/download/v1/p.zip"));
}

TEST(UpdateReleaseCheckTest, DigestTexts) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'B');
  EXPECT_EQ(ParseSha256Digest("sha256:" + hex), hex);
  // Blanks around the text are trimmed, the label is read in any letter case and the hex digits
  // come back in lower case, so two digests can be compared as plain strings.
  EXPECT_EQ(ParseSha256Digest("  SHA256:" + upper + "\n"), std::string(64, 'b'));
  // Bare hex is no digest text because the algorithm must be named; a checksum file, below,
  // carries it without a label.
  EXPECT_FALSE(ParseSha256Digest(hex));
  // One digit short gives 63 and one extra gives 65; both are refused. The last of these cases
  // keeps the length at 64 and fails only because of the g.
  EXPECT_FALSE(ParseSha256Digest("sha256:" + hex.substr(1)));
  EXPECT_FALSE(ParseSha256Digest("sha256:" + hex + "0"));
  EXPECT_FALSE(ParseSha256Digest("sha512:" + hex));
  EXPECT_FALSE(ParseSha256Digest("sha256:" + hex.substr(1) + "g"));
  // The first word of the file is the checksum, and the file name after it is not compared with
  // anything here.
  EXPECT_EQ(ParseChecksumFile(upper + "  TumboRacers-v0.2.0-linux-x64.zip\n"), std::string(64, 'b'));
  EXPECT_EQ(ParseChecksumFile("\r\n" + hex), hex);
  EXPECT_EQ(ParseChecksumFile(hex + "\tname"), hex);
  EXPECT_FALSE(ParseChecksumFile(hex.substr(1) + "  name"));
  // With 65 hex digits the word is refused as a whole, not cut down to its first 64.
  EXPECT_FALSE(ParseChecksumFile(hex + "a  name"));
  EXPECT_FALSE(ParseChecksumFile(""));
  EXPECT_EQ(TrimWhitespace("\v\f x \r\n"), "x");
}

// GoogleTest builds a new fixture object for each test, so a test can change config_ or what the
// server answers without affecting the next one.
class UpdateReleaseCheckIntegrationTest : public ::testing::Test {
 protected:
  UpdateReleaseCheckIntegrationTest() {
    config_ = server_.Config();
    // Names are built from the version core, so release 0.2.0 asks for
    // TumboRacers-v0.2.0-linux-x64.zip whether its tag is written with a v or not.
    config_.package_name = [](const SemanticVersion& v) {
      return "TumboRacers-v" + FormatVersionCore(v) + "-linux-x64.zip";
    };
    config_.checksum_name = [](const SemanticVersion& v) {
      return "TumboRacers-v" + FormatVersionCore(v) + "-linux-x64.sha256";
    };
  }
  // Runs one check as installed version 0.1.0, which is what newer, same and older mean in the
  // table below. The outcome is new for each call, so no flag survives from an earlier check, and
  // it can be read after a failure too.
  std::string Check(std::shared_ptr<CheckOutcome>& outcome) {
    outcome = std::make_shared<CheckOutcome>();
    qvx::Task task;
    return RunReleaseCheck(task, config_, *ParseSemanticVersion("0.1.0"), outcome);
  }
  tbx::test::ReleaseServer server_;
  UpdateConfig config_;
};

TEST_F(UpdateReleaseCheckIntegrationTest, LatestReleaseOutcomes) {
  const std::string base = tbx::test::kDownloadBase;
  const std::string package = Asset("TumboRacers-v0.2.0-linux-x64.zip", base + "v0.2.0/p.zip", "100");
  const std::string checksum = Asset("TumboRacers-v0.2.0-linux-x64.sha256", base + "v0.2.0/p.sha256", "64");
  struct Case {
    const char* label;
    std::string document;
    const char* error;
    bool available, ignored, not_newer, has_checksum;
  };
  // Drafts and tags with a pre-release part are ignored without an error, even when they are newer
  // and carry a package; the tag alone is enough, since its prerelease member says false. A
  // missing checksum is accepted, but one outside the download base fails the whole check. Sizes
  // run from 1 to 1073741824 bytes (2^30), so 0 and 1073741825 are refused. On each failure the
  // three flags stay false.
  const Case cases[] = {
      {"newer with checksum", Release("v0.2.0", package + "," + checksum), "", true, false, false, true},
      {"newer without checksum", Release("0.2.0", package), "", true, false, false, false},
      {"same", Release("v0.1.0", package), "", false, false, true, false},
      {"older", Release("v0.0.9", package), "", false, false, true, false},
      {"draft", "{\"tag_name\":\"v0.2.0\",\"draft\":true,\"assets\":[" + package + "]}", "", false, true, false, false},
      {"pre-release tag", Release("v0.2.0-rc.1", package), "", false, true, false, false},
      {"no package", Release("v0.2.0", checksum),
       "The latest release does not include TumboRacers-v0.2.0-linux-x64.zip.", false, false, false, false},
      {"package off the prefix",
       Release("v0.2.0", Asset("TumboRacers-v0.2.0-linux-x64.zip", "https://downloads.tbx.test/other/p.zip", "100")),
       "The update package address is not secure.", false, false, false, false},
      {"checksum off the prefix",
       Release("v0.2.0",
               package + "," + Asset("TumboRacers-v0.2.0-linux-x64.sha256", "https://storage.tbx.test/c", "64")),
       "The checksum address is not secure.", false, false, false, false},
      {"size zero", Release("v0.2.0", Asset("TumboRacers-v0.2.0-linux-x64.zip", base + "p", "0")),
       "The update package has an invalid size.", false, false, false, false},
      {"size 1 GiB", Release("v0.2.0", Asset("TumboRacers-v0.2.0-linux-x64.zip", base + "p", "1073741824")), "", true,
       false, false, false},
      {"size over 1 GiB", Release("v0.2.0", Asset("TumboRacers-v0.2.0-linux-x64.zip", base + "p", "1073741825")),
       "The update package has an invalid size.", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Served again at the same address before each check, so that every case meets its own
    // document.
    server_.Serve(tbx::test::kFeedUrl, c.document);
    std::shared_ptr<CheckOutcome> outcome;
    EXPECT_EQ(Check(outcome), c.error);
    EXPECT_EQ(outcome->available, c.available);
    EXPECT_EQ(outcome->ignored, c.ignored);
    EXPECT_EQ(outcome->not_newer, c.not_newer);
    EXPECT_EQ(outcome->checksum.has_value(), c.has_checksum);
  }
  // Every request went through the proxy front to port 443, with the feed's headers.
  for (const std::string& connect : server_.Connects()) EXPECT_EQ(connect, "updates.tbx.test:443");
  const auto requests = server_.Requests();
  // Must hold before requests[0] is read.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].headers.at("x-github-api-version"), "2022-11-28");
  // The version in this header is the installed one that Check passes in, not that of the release.
  EXPECT_EQ(requests[0].headers.at("user-agent"), "TumboRacers-Updater/0.1.0");
}

TEST_F(UpdateReleaseCheckIntegrationTest, FeedRefusedOrUnreachable) {
  std::shared_ptr<CheckOutcome> outcome;
  config_.release_api_url = "http://updates.tbx.test/repos/tbx/port/releases/latest";
  EXPECT_EQ(Check(outcome), "The update address is not secure.");
  config_.release_api_url = tbx::test::kFeedUrl;
  // Nothing has been served at the feed address yet, hence the 404. This step has to come before
  // the redirect is set up.
  EXPECT_EQ(Check(outcome), "The server answered 404.");
  server_.Redirect(tbx::test::kFeedUrl, "https://evil.tbx.test/latest");
  EXPECT_EQ(Check(outcome), "The download address is not allowed.");
  // The two requests are the one answered with 404 and the one answered with the redirect. The
  // plain http address was refused before anything was sent.
  EXPECT_TRUE(server_.Asked().size() == 2u);  // the redirect target is never asked
  // Without the test CA the server's certificate is not trusted.
  server_.Serve(tbx::test::kFeedUrl, Release("v0.2.0", ""));
  config_.ca_file.clear();
  EXPECT_NE(Check(outcome), "");
}

TEST_F(UpdateReleaseCheckIntegrationTest, ReleaseFixtureFile) {
  tbx::test::TempFolder temp;
  std::shared_ptr<CheckOutcome> outcome;
  config_.test_release_json = temp / "missing.json";
  EXPECT_EQ(Check(outcome), "Cannot read the release fixture.");
  // One byte over the limit. The content is nothing but blanks, so the expected sentence also
  // shows that size is judged before the text is parsed.
  tbx::test::WriteFileBytes(temp / "big.json", std::string(kMaxReleaseDocumentBytes + 1, ' '));
  config_.test_release_json = temp / "big.json";
  EXPECT_EQ(Check(outcome), "The release response is too large.");
  // A device that never ends is read only up to the limit.
  config_.test_release_json = "/dev/zero";
  EXPECT_EQ(Check(outcome), "The release response is too large.");
  // The release text is 110 bytes long, so with limit - 200 blanks the file ends 90 bytes below
  // the limit. The blanks after the document must not make it invalid.
  tbx::test::WriteFileBytes(temp / "ok.json", Release("v0.1.0", "") + std::string(kMaxReleaseDocumentBytes - 200, ' '));
  config_.test_release_json = temp / "ok.json";
  // The release has no assets, yet this is no error: the version is compared before a package is
  // looked for.
  EXPECT_EQ(Check(outcome), "");
  EXPECT_TRUE(outcome->not_newer);
  EXPECT_TRUE(server_.Requests().empty());  // no request is made in test mode
}

}  // namespace

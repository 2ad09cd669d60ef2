/*
 * Writes small ZIP archives into a temporary folder, unpacks them with ExtractUpdateArchive and
 * compares the staged files and the exact error sentence. Helpers build the entries, and the
 * fixture's Extract writes the archive and unpacks it in one go. Tests that must alter the
 * archive's bytes, or reuse an archive already written, call the extractor directly. The cases run
 * from well-formed archives through refused names and entry kinds to limits tested exactly at and
 * one past their edge.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qvx/update/archive_extract.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/zip_writer.h"

namespace fs = std::filesystem;
using qvx::update::ArchiveLimits;
using qvx::update::ExtractUpdateArchive;
using tbx::test::ZipEntry;

namespace {

// In order: total unpacked bytes (1 GiB), number of entries (4096) and size of the archive file
// itself (512 MiB). LimitsAreTestedBeforeTheData shows which value trips which error.
constexpr ArchiveLimits kLimits{1u << 30, 4096, 512u << 20};

// The name is passed on unchecked, so that refused paths can be written too. Kind and compression
// method keep the defaults of ZipEntry unless a test changes them afterwards.
ZipEntry File(std::string name, std::string data = "data", std::uint32_t mode = 0644) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  entry.mode = mode;
  return entry;
}

// Callers give the name with its trailing slash.
ZipEntry Folder(std::string name) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.kind = ZipEntry::kFolder;
  return entry;
}

// Every path below `root`, relative, for "nothing written elsewhere" checks.
std::vector<std::string> Listing(const fs::path& root) {
  std::vector<std::string> paths;
  // Throws when root does not exist, so callers either know that staging was created or test for
  // it first.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    paths.push_back(entry.path().lexically_relative(root).generic_string());
  // Directory iteration has no fixed order, so the paths are sorted to compare with a literal
  // list.
  std::sort(paths.begin(), paths.end());
  return paths;
}

class UpdateArchiveTest : public ::testing::Test {
 protected:
  // Writes the entries over archive_ and unpacks them into staging_. Staging is not emptied here,
  // so a test that extracts twice removes it in between.
  bool Extract(const std::vector<ZipEntry>& entries, std::string& error, const ArchiveLimits& limits = kLimits) {
    EXPECT_TRUE(tbx::test::WriteZip(archive_, entries));
    return ExtractUpdateArchive(archive_, staging_, limits, error);
  }
  // Must stay the first member: the initialisers of the two paths below use it.
  tbx::test::TempFolder temp_;
  fs::path archive_ = temp_ / "update.zip";
  fs::path staging_ = temp_ / "work/staging";
};

TEST_F(UpdateArchiveTest, FilesModesAndFoldersLandBelowStaging) {
  // Starts non-empty to show that a successful run clears the message.
  std::string error = "stale";
  ASSERT_TRUE(Extract(
      {Folder("Release/"), File("Release/tumbo_racers", "program", 0755), File("Release/docs\\guide.txt", "guide"),
       File("Release/empty", ""), File("Release/data/tumbo_racers.toml", "toml", 0600),
       [] {
         // Without Unix attributes the entry carries no usable mode, and the file is expected to
         // come out as 0644.
         ZipEntry dos = File("Release/dos.txt", "dos");
         dos.unix_attributes = false;
         return dos;
       }(),
       [] {
         // Stored uncompressed, so that reading is also tried on an entry with a method set by
         // hand.
         ZipEntry stored = File("Release/stored.bin", std::string(5000, 'z'));
         stored.method = ZipEntry::kStore;
         return stored;
       }()},
      error))
      << error;
  EXPECT_EQ(error, "");
  const fs::path root = staging_ / "Release";
  EXPECT_EQ(tbx::test::ReadFileBytes(root / "tumbo_racers"), "program");
  // The backslash in the entry name docs\guide.txt was taken as a separator, so the file lies in a
  // real docs folder.
  EXPECT_EQ(tbx::test::ReadFileBytes(root / "docs/guide.txt"), "guide");
  EXPECT_TRUE(fs::is_regular_file(root / "empty"));
  EXPECT_EQ(fs::file_size(root / "empty"), 0u);
  EXPECT_EQ(tbx::test::ReadFileBytes(root / "stored.bin"), std::string(5000, 'z'));
  // The mask 07777 keeps the setuid, setgid and sticky bits, so a stray one would fail the
  // comparisons too.
  auto mode = [](const fs::path& p) {
    struct stat info {};
    stat(p.c_str(), &info);
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(root / "tumbo_racers"), 0755u);
  // Modes are not copied as they are: 0600 in the archive becomes 0644, while the program above
  // keeps its execute bits as 0755.
  EXPECT_EQ(mode(root / "data/tumbo_racers.toml"), 0644u);
  EXPECT_EQ(mode(root / "dos.txt"), 0644u);
}

TEST_F(UpdateArchiveTest, OnlyFoldersWritesNothing) {
  std::string error;
  ASSERT_TRUE(Extract({Folder("a/"), Folder("a/b/")}, error)) << error;
  // Folder entries alone create nothing, not even empty folders. The staging folder itself does
  // exist, or Listing would throw.
  EXPECT_TRUE(Listing(staging_).empty());
}

TEST_F(UpdateArchiveTest, HostileArchivesFailWithTheirSentence) {
  // The patch is for bytes that have to be changed after the archive is complete. Each replacement
  // is as long as the text it replaces, because the ZIP directory records offsets and lengths that
  // would otherwise no longer fit.
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
    const char* error;
    std::pair<std::string, std::string> patch = {};  // bytes replaced after writing
  };
  // A symbolic link in a ZIP keeps its target as the entry's data, so the second argument is where
  // the link would point.
  ZipEntry link = File("bin/link", "../../outside/evil.txt");
  link.kind = ZipEntry::kSymlink;
  link.mode = 0777;
  // A vector and not a fixed array, because the bzip2 and AES cases are added further down only
  // where they can be written.
  std::vector<Case> cases = {
      {"traversal",
       {File("ok.txt"), File("../evil.txt")},
       "The update archive contains an unsafe path (path traversal)."},
      {"nested traversal", {File("a/../../evil.txt")}, "The update archive contains an unsafe path (path traversal)."},
      {"absolute", {File("/tmp/evil.txt")}, "The update archive contains an unsafe path (absolute path)."},
      {"backslash absolute", {File("\\evil.txt")}, "The update archive contains an unsafe path (absolute path)."},
      {"drive", {File("C:evil.txt")}, "The update archive contains an unsafe path (drive-qualified path)."},
      {"device", {File("bin/aux.txt")}, "The update archive contains an unsafe path (reserved path name)."},
      {"backslash traversal",
       {File("a\\..\\..\\evil.txt")},
       "The update archive contains an unsafe path (path traversal)."},
      {"question mark", {File("evil?.txt")}, "The update archive contains an unsafe path (invalid character in path)."},
      // A name flagged UTF-8 that is not: the reader refuses the whole archive.
      {"control byte in a UTF-8 name",
       {File("evil_\xC3\xA9.txt")},
       "The downloaded update is not a valid ZIP archive.",
       {"evil_\xC3\xA9", "evil\x01\xC3\xA9"}},
      {"protected game", {File("game/x.txt")}, "The update archive contains a protected path: game/x.txt."},
      {"protected save", {File("save/slot1")}, "The update archive contains a protected path: save/slot1."},
      {"protected zip", {File("tools/setup.zip")}, "The update archive contains a protected path: tools/setup.zip."},
      {"case duplicate",
       {File("App/Readme.txt"), File("app/readme.TXT")},
       "The update archive contains the same path twice: app/readme.TXT."},
      {"folder and file", {Folder("bin/"), File("bin")}, "The update archive contains the same path twice: bin."},
      {"exact duplicate",
       {File("same.txt"), File("sbme.txt")},
       "The update archive contains the same path twice: same.txt.",
       {"sbme.txt", "same.txt"}},
      {"symbolic link", {link}, "The update archive contains a symbolic link: bin/link."},
      {"damaged data",
       {[] {
         // Stored, so that the text stands in the archive as plain bytes for the patch to find.
         // Changing one letter leaves the recorded CRC-32 of the old text, which no longer matches
         // the data.
         ZipEntry stored = File("a.txt", "hello hostile world");
         stored.method = ZipEntry::kStore;
         return stored;
       }()},
       "The update archive is damaged.",
       {"hello hostile world", "hello hostile w0rld"}},
  };
  // The ZIP library can be built without bzip2 or AES. The writer could not make these entries
  // then, so the cases are left out instead of failing.
  if (tbx::test::ZipSupportsBzip2()) {
    ZipEntry bzip2 = File("a.txt", std::string(1000, 'q'));
    bzip2.method = ZipEntry::kBzip2;
    cases.push_back({"bzip2", {bzip2}, "The update archive uses an unsupported entry."});
  }
  if (tbx::test::ZipSupportsAes()) {
    ZipEntry aes = File("a.txt", "secret");
    aes.aes = true;
    cases.push_back({"aes", {aes}, "The update archive uses an unsupported entry."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left. This removes the temporary folder itself as well, and
    // the next line makes it again together with "outside".
    fs::remove_all(temp_.path());
    fs::create_directories(temp_ / "outside");
    ASSERT_TRUE(tbx::test::WriteZip(archive_, c.entries));
    if (!c.patch.first.empty()) {
      // Has to come between writing and extracting, which is why this loop does not use Extract.
      ASSERT_TRUE(tbx::test::PatchFileBytes(archive_, c.patch.first, c.patch.second));
    }
    std::string error;
    EXPECT_FALSE(ExtractUpdateArchive(archive_, staging_, kLimits, error));
    EXPECT_EQ(error, c.error);
    // Nothing beside staging: only the archive, the empty "outside" and staging.
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
      EXPECT_NE(entry.path().filename(), "evil.txt") << entry.path();
      const std::string relative = entry.path().lexically_relative(temp_.path()).generic_string();
      // rfind with position 0 is a prefix test: work/staging/ok.txt passes, and so would any depth
      // below staging. Entries staged before the refused one are therefore allowed to remain.
      EXPECT_TRUE(relative == "outside" || relative == "update.zip" || relative == "work" ||
                  relative.rfind("work/staging", 0) == 0)
          << relative;
    }
    EXPECT_TRUE(fs::is_empty(temp_ / "outside"));
  }
}

// A name not flagged UTF-8 is checked and staged as the bytes it holds, not as
// the library's reading of them in the DOS code page (where 0x01 is a smiley
// and 0xE9 a Greek letter).
TEST_F(UpdateArchiveTest, NamesAreCheckedAndStagedByTheirStoredBytes) {
  const struct {
    const char* label;
    // The first name is split after \x01 because the following b is a hex digit and would be read
    // as part of the escape.
    std::string name;
    const char* error;  // "" when the file is staged under `name`
  } cases[] = {
      {"control byte, not flagged UTF-8",
       "a\x01"
       "b.txt",
       "The update archive contains an unsafe path (invalid character in path)."},
      {"Latin-1 byte, not flagged UTF-8", "caf\xE9.txt", ""},
      {"flagged UTF-8", "caf\xC3\xA9/na\xC3\xAFve.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(staging_);
    std::string error;
    const bool staged = Extract({File(c.name, "bytes")}, error);
    EXPECT_EQ(error, c.error);
    if (*c.error != '\0') {
      EXPECT_FALSE(staged);
      // A refused name may leave the staging folder uncreated or empty; either will do. The
      // existence test comes first because Listing throws on a missing folder.
      EXPECT_TRUE(!fs::exists(staging_) || Listing(staging_).empty());
      continue;
    }
    ASSERT_TRUE(staged);
    EXPECT_EQ(tbx::test::ReadFileBytes(staging_ / c.name), "bytes");
    std::vector<std::string> files;
    for (const std::string& path : Listing(staging_)) {
      // Listing also returns folders, such as the one in the last name, and only files are
      // compared. Names are compared byte for byte, so a re-encoded one would fail even if it
      // looked the same.
      if (fs::is_regular_file(staging_ / path)) files.push_back(path);
    }
    EXPECT_EQ(files, std::vector<std::string>{c.name});
  }
}

TEST_F(UpdateArchiveTest, NotAZipAndUnreadableArchives) {
  std::string error;
  // Begins with the signature of a local file header but has no central directory, so looking at
  // the first bytes alone would not be enough to refuse it.
  tbx::test::WriteFileBytes(archive_, "PK\x03\x04 but nothing more");
  EXPECT_FALSE(ExtractUpdateArchive(archive_, staging_, kLimits, error));
  EXPECT_EQ(error, "The downloaded update is not a valid ZIP archive.");
  EXPECT_FALSE(ExtractUpdateArchive(temp_ / "missing.zip", staging_, kLimits, error));
  EXPECT_EQ(error, "Cannot read the downloaded update.");
  // A plain file stands where the parent folder would have to be, so the staging folder cannot be
  // created below it.
  tbx::test::WriteFileBytes(temp_ / "file", "x");
  EXPECT_FALSE(ExtractUpdateArchive(archive_, temp_ / "file/staging", kLimits, error));
  EXPECT_EQ(error, "Cannot create the update staging folder.");
  fs::create_directories(temp_ / "real");
  // The link leads to a real, writable folder and is still refused: staging must not itself be a
  // symbolic link.
  fs::create_directory_symlink(temp_ / "real", temp_ / "linked");
  EXPECT_FALSE(ExtractUpdateArchive(archive_, temp_ / "linked", kLimits, error));
  EXPECT_EQ(error, "Cannot create the update staging folder.");
}

TEST_F(UpdateArchiveTest, LimitsAreTestedBeforeTheData) {
  std::string error;
  // The sizes add up to 4 + 4 + 4 + 2 = 14 bytes in 4 entries, which the limits below equal or
  // miss by one.
  std::vector<ZipEntry> four = {File("a", "1234"), File("b", "1234"), File("c", "1234"), File("d", "12")};
  // Exactly at each limit passes.
  ASSERT_TRUE(Extract(four, error, {14, 4, 1 << 20})) << error;
  // One entry too many fails before any is written.
  fs::remove_all(staging_);
  EXPECT_FALSE(Extract(four, error, {14, 3, 1 << 20}));
  EXPECT_EQ(error, "The update archive holds too many files.");
  // The entry count is known from the archive's directory, so it is refused with staging created
  // but still empty.
  EXPECT_TRUE(Listing(staging_).empty());
  // One byte too many fails at the entry that crosses, after the earlier ones.
  fs::remove_all(staging_);
  EXPECT_FALSE(Extract(four, error, {13, 4, 1 << 20}));
  EXPECT_EQ(error, "The update archive is too large when unpacked.");
  // After a, b and c the total is 12. The 2 bytes of d would make 14, over the limit of 13, so d
  // is missing and the earlier files stay.
  EXPECT_EQ(Listing(staging_), (std::vector<std::string>{"a", "b", "c"}));
  // The archive's own size.
  const auto size = fs::file_size(archive_);
  EXPECT_TRUE(ExtractUpdateArchive(archive_, temp_ / "s2", {14, 4, size}, error)) << error;
  EXPECT_FALSE(ExtractUpdateArchive(archive_, temp_ / "s3", {14, 4, size - 1}, error));
  EXPECT_EQ(error, "The downloaded update is too large.");
}

TEST_F(UpdateArchiveTest, ManyEntries) {
  std::vector<ZipEntry> entries;
  // Exactly as many entries as kLimits allows; the one added below makes 4097.
  for (int i = 0; i < 4096; ++i) entries.push_back(File("f/" + std::to_string(i), std::to_string(i)));
  std::string error;
  ASSERT_TRUE(Extract(entries, error)) << error;
  EXPECT_EQ(tbx::test::ReadFileBytes(staging_ / "f/4095"), "4095");
  entries.push_back(File("f/extra"));
  fs::remove_all(staging_);
  EXPECT_FALSE(Extract(entries, error));
  EXPECT_EQ(error, "The update archive holds too many files.");
}

}  // namespace

/*
 * Tests what is done with an update once it lies unpacked in a staging folder: finding the folder
 * that holds the package, checking its content and listing its files. Each test builds a small
 * tree in a temporary folder, calls one of these functions and compares both the result and the
 * error sentence. The functions read the real disk, so the order in which a test adds and removes
 * files matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qvx/update/staging.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using qvx::update::CheckStagingFolder;
using qvx::update::FindPackageRoot;
using qvx::update::ListStagingFiles;

namespace {

const std::vector<std::string> kRequired = {"tumbo_racers"};

class UpdateStagingTest : public ::testing::Test {
 protected:
  // Creates the folders above the file first, so a test can name a nested path directly. It is
  // also what brings staging_ into being in tests that do not create it themselves.
  void Put(const std::string& relative, const std::string& bytes = "x") {
    fs::create_directories((staging_ / relative).parent_path());
    tbx::test::WriteFileBytes(staging_ / relative, bytes);
  }
  tbx::test::TempFolder temp_;
  // Initialised from temp_, so it must stay declared after it.
  fs::path staging_ = temp_ / "staging";
};

TEST_F(UpdateStagingTest, PackageRootIsStagingOrItsOnlyFolder) {
  fs::path root;
  std::string error;
  fs::create_directories(staging_);
  // The steps of this test build on one tree, and each relies on the files left by those before
  // it.
  ASSERT_TRUE(FindPackageRoot(staging_, {}, root, error));  // nothing required: staging itself
  EXPECT_EQ(root, staging_);

  Put("Release-1.2.3/tumbo_racers");
  Put("Release-1.2.3/data/x");
  ASSERT_TRUE(FindPackageRoot(staging_, kRequired, root, error)) << error;
  EXPECT_EQ(root, staging_ / "Release-1.2.3");

  // The program still lies in the single folder, but a package is looked for one level down only
  // when that folder is alone.
  Put("readme.txt");  // a file beside the single folder
  EXPECT_FALSE(FindPackageRoot(staging_, kRequired, root, error));
  EXPECT_EQ(error, "The update does not contain tumbo_racers.");

  Put("tumbo_racers");  // now at the top: staging itself, subfolders or not
  ASSERT_TRUE(FindPackageRoot(staging_, kRequired, root, error)) << error;
  EXPECT_EQ(root, staging_);
  // The failed call above left a sentence in error, so success has to clear it.
  EXPECT_EQ(error, "");
}

TEST_F(UpdateStagingTest, TwoFoldersOrALinkedProgramAreNoRoot) {
  fs::path root;
  std::string error;
  Put("a/tumbo_racers");
  Put("b/tumbo_racers");
  EXPECT_FALSE(FindPackageRoot(staging_, kRequired, root, error));
  EXPECT_EQ(error, "The update does not contain tumbo_racers.");
  // With b gone, a is the only folder again, so the refusal below can come only from the link in
  // place of the program.
  fs::remove_all(staging_ / "b");
  fs::remove(staging_ / "a/tumbo_racers");
  fs::create_symlink("/bin/true", staging_ / "a/tumbo_racers");
  EXPECT_FALSE(FindPackageRoot(staging_, kRequired, root, error));
}

TEST_F(UpdateStagingTest, CheckOfTheStagedFolder) {
  struct Case {
    const char* label;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they get the
    // staging folder as their argument.
    void (*prepare)(const fs::path&);
    std::vector<std::string> required;
    const char* error;  // "" passes
  };
  // A required name is normalised before it is looked up: bin\tool is reported missing as
  // bin/tool, while a name that breaks the path rules is quoted as it was given. Cases that test
  // required names also stage some file, because a tree without files fails earlier as empty.
  const Case cases[] = {
      {"good", [](const fs::path& r) { tbx::test::WriteFileBytes(r / "tumbo_racers", "x"); }, kRequired, ""},
      {"only empty folders",
       [](const fs::path& r) { fs::create_directories(r / "a/b"); },
       {},
       "The update archive is empty."},
      {"link",
       [](const fs::path& r) {
         tbx::test::WriteFileBytes(r / "tumbo_racers", "x");
         // The target is a staged file beside the link, and the link is refused all the same.
         fs::create_symlink("tumbo_racers", r / "alias");
       },
       kRequired, "The update staging folder contains a symbolic link."},
      {"fifo",
       [](const fs::path& r) { mkfifo((r / "pipe").c_str(), 0600); },
       {},
       "The update staging folder contains an unsupported file."},
      {"protected",
       [](const fs::path& r) {
         fs::create_directories(r / "logs");
         tbx::test::WriteFileBytes(r / "logs/a", "x");
       },
       {},
       "The update staging folder contains a protected path: logs/a."},
      {"unsafe",
       [](const fs::path& r) { tbx::test::WriteFileBytes(r / "bad?name", "x"); },
       {},
       "The update staging folder contains an unsafe path (invalid character in path)."},
      {"too large",
       [](const fs::path& r) {
         tbx::test::WriteFileBytes(r / "a", "");
         // Sets the length without writing that much data. The limit applies to the sum: 600 + 500
         // = 1100 MiB is over 1024 MiB, though neither file is by itself.
         fs::resize_file(r / "a", 600ull << 20);
         tbx::test::WriteFileBytes(r / "b", "");
         fs::resize_file(r / "b", 500ull << 20);
       },
       {},
       "The update staging folder is too large."},
      {"exactly 1 GiB",
       [](const fs::path& r) {
         tbx::test::WriteFileBytes(r / "a", "");
         // 512 + 512 = 1024 MiB is exactly the limit and still passes.
         fs::resize_file(r / "a", 512ull << 20);
         tbx::test::WriteFileBytes(r / "b", "");
         fs::resize_file(r / "b", 512ull << 20);
       },
       {},
       ""},
      {"invalid required",
       [](const fs::path& r) { tbx::test::WriteFileBytes(r / "x", "x"); },
       {"../x"},
       "The updater requires an invalid file: ../x."},
      {"required with an empty segment",
       [](const fs::path& r) { tbx::test::WriteFileBytes(r / "x", "x"); },
       {"bin//tool"},
       "The updater requires an invalid file: bin//tool."},
      {"missing required",
       [](const fs::path& r) { tbx::test::WriteFileBytes(r / "x", "x"); },
       {"bin\\tool"},
       "The update is missing bin/tool."},
      {"required is a folder",
       [](const fs::path& r) {
         // A folder with the required name does not count as the file.
         fs::create_directories(r / "tumbo_racers");
         tbx::test::WriteFileBytes(r / "tumbo_racers/x", "x");
       },
       kRequired, "The update is missing tumbo_racers."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty folder, otherwise files of the previous one would decide its
    // result.
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    c.prepare(staging_);
    // A leftover text shows that a passing check clears the sentence.
    std::string error = "stale";
    EXPECT_EQ(CheckStagingFolder(staging_, c.required, error), std::string(c.error).empty());
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_FALSE(CheckStagingFolder(temp_ / "missing", {}, error));
  EXPECT_EQ(error, "The update staging folder is missing.");
}

TEST_F(UpdateStagingTest, ManifestIsSortedByBytes) {
  for (const char* name : {"b.txt", "A.txt", "a/b.txt", "a.txt", "a/z/\xC3\xA9.txt"}) Put(name);
  // Folders are not listed, so this one must leave no trace in the result.
  fs::create_directories(staging_ / "empty_folder");
  std::string error = "stale";
  const std::vector<std::string> files = ListStagingFiles(staging_, error);
  EXPECT_EQ(error, "");
  // Capitals sort before small letters, and a.txt comes before a/b.txt because the dot (0x2E) is
  // one below the slash (0x2F).
  EXPECT_EQ(files, (std::vector<std::string>{"A.txt", "a.txt", "a/b.txt", "a/z/\xC3\xA9.txt", "b.txt"}));
  Put("x.log");
  // One protected file empties the whole list instead of being left out of it, so a caller has to
  // look at the error to know why nothing came back.
  EXPECT_TRUE(ListStagingFiles(staging_, error).empty());
  EXPECT_EQ(error, "The update staging folder contains an unsafe path.");
  EXPECT_TRUE(ListStagingFiles(temp_ / "missing", error).empty());
  EXPECT_EQ(error, "Cannot read the update staging folder.");
}

}  // namespace

/*
 * Runs whole installations from a generated disc image into a scratch folder and checks the result
 * code, the message and what is left on disk. The installer reads the image, checks the version of
 * default.xex, copies into game-install-temp beside the game folder, verifies the copy and then
 * swaps: old folder to game-install-backup, new one into place, backup deleted. Most tests break
 * one of these stages and expect the old game to be intact and both side folders gone. The rename
 * option and RecordedFileSteps let a test fail or record single file steps.
 */
#include "launcher/game_install.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "qvx/sha256.h"
#include "tests/fixtures/disc_image_writer.h"
#include "tests/fixtures/recorded_file_steps.h"

namespace {

namespace fs = std::filesystem;
using tbx_test::DiscImageWriter;
using tbx_test::TempFolder;
using tbx_test::WriteTestFile;

const std::string kXex = "XEX2 the supported title image";

// A game image and the manifest it satisfies.
DiscImageWriter GameImage() {
  // Textures.tfc is larger than 2 MiB so that a copy can be cancelled midway. The childless Splash
  // folder must be created as well, and $SystemUpdate must be left out of the installed game.
  DiscImageWriter w;
  w.AddFile("default.xex", kXex);
  w.AddPatternFile("TumboRacersGame/CookedXbox360/Textures.tfc", 2 * 1048576 + 11, 1);
  w.AddPatternFile("TumboRacersGame/CookedXbox360/Core.xxx", 4096, 2);
  w.AddFile("TumboRacersGame/Movies/INTRO.BIK", "intro");
  w.AddDirectory("TumboRacersGame/Splash");
  w.AddFile("$SystemUpdate/su.bin", "system update");
  return w;
}

tbx::GameManifest GameManifestFor() {
  // Names and sizes repeat those of GameImage, so a change to one needs the same change to the
  // other. Splash and $SystemUpdate are absent because they are not needed for a folder to count
  // as ready.
  tbx::GameManifest m;
  m.xex_size = kXex.size();
  m.xex_sha256 = qvx::Sha256Hex(kXex);
  m.files = {{"TumboRacersGame/CookedXbox360/Core.xxx", 4096},
             {"TumboRacersGame/CookedXbox360/Textures.tfc", 2 * 1048576 + 11},
             {"TumboRacersGame/Movies/INTRO.BIK", 5}};
  return m;
}

struct Installation {
  // Must stay the first member: image and game are built from it, and members are initialised in
  // declaration order.
  TempFolder dir;
  fs::path image = dir / "disc.iso";
  fs::path game = dir / "games" / "tumbo";
  tbx::GameManifest manifest = GameManifestFor();

  explicit Installation(const DiscImageWriter& w = GameImage()) { EXPECT_TRUE(w.Write(image)); }
  void WriteOldGame() {
    // The contents differ from kXex, so a surviving old game is recognised as an unsupported
    // version, while old.txt serves as the marker for OldGameIntact.
    WriteTestFile(game / "default.xex", "an older title image");
    WriteTestFile(game / "TumboRacersGame" / "old.txt", "old");
  }
  bool OldGameIntact() const { return fs::exists(game / "TumboRacersGame" / "old.txt"); }
  bool NoLeftovers() const {
    // Both working folders are siblings of the game folder, not children, so they are looked up in
    // its parent.
    return !fs::exists(game.parent_path() / "game-install-temp") &&
           !fs::exists(game.parent_path() / "game-install-backup");
  }
  tbx::InstallResult Run(const tbx::InstallOptions& options = {}) {
    return tbx::InstallGameFromImage(image, game, options, manifest);
  }
};

TEST(GameInstallTest, InstallsTheImageByteForByte) {
  Installation in;
  in.WriteOldGame();
  std::vector<std::string> steps;
  std::uint64_t last_done = 0, last_total = 0;
  tbx::InstallOptions options;
  options.on_status = [&](const char* text) { steps.push_back(text); };
  options.on_progress = [&](std::uint64_t done, std::uint64_t total) {
    last_done = done;
    last_total = total;
    return true;
  };
  options.user_data_folder = in.dir / "userdata";

  const tbx::InstallResult r = in.Run(options);
  ASSERT_EQ(r.code, tbx::InstallCode::kInstalled) << r.message;
  EXPECT_EQ(r.message, "");
  const DiscImageWriter image = GameImage();
  EXPECT_EQ(r.bytes, image.TotalFileBytes());  // the skipped folder counts in the image's total
  EXPECT_EQ(r.files, image.FileCount());
  // Progress ends at the total of the whole image, including the bytes of $SystemUpdate that are
  // not copied, so a progress bar still reaches its end.
  EXPECT_EQ(last_done, image.TotalFileBytes());
  EXPECT_EQ(last_total, image.TotalFileBytes());
  EXPECT_EQ(image.CompareWithFolder(in.game, tbx::SkippedImageFolders), "");
  EXPECT_FALSE(fs::exists(in.game / "$SystemUpdate"));
  EXPECT_TRUE(in.NoLeftovers());
  EXPECT_EQ(tbx::CheckGameFiles(in.game, in.manifest).status, tbx::GameFilesStatus::kReady);
  const std::vector<std::string> expected_steps = {"Reading disc image...", "Checking the game version...",
                                                   "Copying game files...", "Verifying installation...",
                                                   "Finishing..."};
  EXPECT_EQ(steps, expected_steps);
}

TEST(GameInstallTest, RefusalsBeforeAnythingIsWritten) {
  // The arrange step runs on a valid installation with default options and changes just what the
  // case is about. The message must match exactly.
  struct Case {
    const char* name;
    std::function<void(Installation&, tbx::InstallOptions&)> arrange;
    tbx::InstallCode code;
    std::string message;
  };
  const Case cases[] = {
      {"empty game folder", [](Installation& in, tbx::InstallOptions&) { in.game.clear(); },
       tbx::InstallCode::kNoGameFolder, ""},
      {"root as game folder", [](Installation& in, tbx::InstallOptions&) { in.game = "/"; },
       tbx::InstallCode::kNoGameFolder, ""},
      {"image inside the game folder",
       [](Installation& in, tbx::InstallOptions&) {
         // Swapping the folder would move the image away with the old game and then delete it with
         // the backup, so this location is refused.
         fs::create_directories(in.game);
         fs::rename(in.image, in.game / "disc.iso");
         in.image = in.game / "disc.iso";
       },
       tbx::InstallCode::kImageInGameFolder, ""},
      {"user data is the game folder",
       [](Installation& in, tbx::InstallOptions& o) { o.user_data_folder = in.game / "."; },
       tbx::InstallCode::kFolderNotReplaceable, "the user data folder is inside the game folder"},
      {"user data reached through a link",
       [](Installation& in, tbx::InstallOptions& o) {
         // The path goes through alias, which links to the game folder, so a comparison of the
         // path text would not notice that the user data lies inside it. Links have to be resolved
         // first.
         in.WriteOldGame();
         fs::create_directories(in.game / "userdata");
         fs::create_directory_symlink(in.game, in.dir / "alias");
         o.user_data_folder = in.dir / "alias" / "userdata";
       },
       tbx::InstallCode::kFolderNotReplaceable, "the user data folder is inside the game folder"},
      {"program folder inside the game folder",
       [](Installation& in, tbx::InstallOptions& o) {
         in.WriteOldGame();
         o.program_folder = in.game / "bin";
       },
       tbx::InstallCode::kFolderNotReplaceable, "the program folder is inside the game folder"},
      {"logs folder is the game folder",
       [](Installation& in, tbx::InstallOptions& o) {
         in.WriteOldGame();
         // The user data is moved elsewhere so that the logs folder alone can cause the refusal.
         o.user_data_folder = in.dir / "elsewhere";
         o.logs_folder = in.game;
       },
       tbx::InstallCode::kFolderNotReplaceable, "the logs folder is inside the game folder"},
      {"folder with other files",
       [](Installation& in, tbx::InstallOptions&) { WriteTestFile(in.game / "holiday.jpg", "jpg"); },
       tbx::InstallCode::kFolderNotReplaceable, "the target folder holds other files"},
      {"game folder is a link",
       [](Installation& in, tbx::InstallOptions&) {
         // The link leads to an empty folder, which would be acceptable in itself, so it is the
         // link that gets refused.
         fs::create_directories(in.dir / "real");
         fs::create_directories(in.game.parent_path());
         fs::create_directory_symlink(in.dir / "real", in.game);
       },
       tbx::InstallCode::kFolderNotReplaceable, "the target folder holds other files"},
      {"missing image", [](Installation& in, tbx::InstallOptions&) { fs::remove(in.image); },
       tbx::InstallCode::kImageCannotOpen, "cannot open the image"},
      {"not a disc image",
       [](Installation& in, tbx::InstallOptions&) { WriteTestFile(in.image, std::string(70000, 'x')); },
       tbx::InstallCode::kNotDiscImage, "no XDVDFS volume descriptor"},
      {"default.xex only in a subfolder",
       [](Installation& in, tbx::InstallOptions&) {
         DiscImageWriter w;
         w.AddFile("TumboRacersGame/default.xex", kXex);
         w.Write(in.image);
       },
       tbx::InstallCode::kImageLacksGame, "no default.xex or TumboRacersGame folder"},
      {"no game folder on the disc",
       [](Installation& in, tbx::InstallOptions&) {
         DiscImageWriter w;
         w.AddFile("default.xex", kXex);
         w.Write(in.image);
       },
       tbx::InstallCode::kImageLacksGame, "no default.xex or TumboRacersGame folder"},
      {"another game version",
       [](Installation& in, tbx::InstallOptions&) {
         // The rest of the image stays as the manifest wants it; the version is decided by
         // default.xex, and its hash goes into the message.
         DiscImageWriter w = GameImage();
         w.AddFile("default.xex", "XEX2 a different release");
         w.Write(in.image);
       },
       tbx::InstallCode::kOtherGameVersion,
       "default.xex SHA-256 " + qvx::Sha256Hex(std::string("XEX2 a different release"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    tbx::InstallOptions options;
    c.arrange(in, options);
    // Taken after the case is arranged and before the run, so the check below shows that a refusal
    // neither creates nor removes the game folder.
    const bool had_game = fs::exists(in.game);
    const tbx::InstallResult r = in.Run(options);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.files, 0u);
    // An empty path and the root have no parent folder of their own to inspect for leftovers.
    if (!in.game.empty() && in.game != "/") {
      EXPECT_TRUE(in.NoLeftovers());
      EXPECT_EQ(fs::exists(in.game), had_game);
    }
  }
}

TEST(GameInstallTest, CapitalDefaultXexAndEmptyOrOldFoldersAreAccepted) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    DiscImageWriter w = GameImage();
    // Built from scratch because GameImage already holds the lowercase name. The other files equal
    // the manifest's, so the capital name is what is tried here.
    if (variant == 0) {
      w = DiscImageWriter();
      w.AddFile("DEFAULT.XEX", kXex);
      w.AddFile("TumboRacersGame/CookedXbox360/Core.xxx", tbx_test::PatternBytes(4096, 2));
      w.AddPatternFile("TumboRacersGame/CookedXbox360/Textures.tfc", 2 * 1048576 + 11, 1);
      w.AddFile("TumboRacersGame/Movies/INTRO.BIK", "intro");
    }
    Installation in(w);
    if (variant == 1) fs::create_directories(in.game);  // empty folder
    // An old default.xex alone is enough for the folder to count as a game and be replaced.
    if (variant == 2) WriteTestFile(in.game / "default.xex", "any version");
    const tbx::InstallResult r = in.Run();
    EXPECT_EQ(r.code, tbx::InstallCode::kInstalled) << r.message;
    EXPECT_TRUE(in.NoLeftovers());
  }
}

TEST(GameInstallTest, DamagedImageIsCodeEight) {
  Installation in;
  tbx_test::RawDiscImage raw(in.image);
  raw.Descriptor(0, 33, 16);
  raw.Put(33 * 2048, tbx_test::EncodeDiscNode(0, 0, 40, 4, 0x20, ".."));
  raw.Resize(0x20000);
  const tbx::InstallResult r = in.Run();
  EXPECT_EQ(r.code, tbx::InstallCode::kDamagedImage);
  EXPECT_EQ(r.message, "unsafe name below ''");
  // Nothing was written anywhere: the scratch folder holds only the image.
  std::vector<fs::path> left;
  // The list holds folders too, so even the parent "games" must not have been created for an image
  // that cannot be read.
  for (const auto& e : fs::recursive_directory_iterator(in.dir.path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{in.image});
}

TEST(GameInstallTest, IncompleteCopyNamesTheMissingFile) {
  Installation in;
  // The image lacks this file, so the copy succeeds but the check of the copy fails. That check
  // comes before the swap, which is why the old game is still in place.
  in.manifest.files.push_back({"TumboRacersGame/Movies/DISCLAIMER01_PTB.BIK", 10});
  in.WriteOldGame();
  const tbx::InstallResult r = in.Run();
  EXPECT_EQ(r.code, tbx::InstallCode::kCopyIncomplete);
  EXPECT_EQ(r.message, "TumboRacersGame/Movies/DISCLAIMER01_PTB.BIK");
  EXPECT_TRUE(in.OldGameIntact());
  EXPECT_TRUE(in.NoLeftovers());
}

TEST(GameInstallTest, CancelLeavesTheOldFolder) {
  for (bool before_swap : {false, true}) {
    SCOPED_TRACE(before_swap);
    Installation in;
    in.WriteOldGame();
    tbx::InstallOptions options;
    const std::uint64_t total = GameImage().TotalFileBytes();
    options.on_progress = [&](std::uint64_t done, std::uint64_t all) {
      // Cancel in the middle of the copy, or at the call just before the swap.
      return before_swap ? !(done == total && all == total) : done < 1048576;
    };
    const tbx::InstallResult r = in.Run(options);
    EXPECT_EQ(r.code, tbx::InstallCode::kCancelled);
    EXPECT_EQ(r.message, "");
    EXPECT_TRUE(in.OldGameIntact());
    EXPECT_TRUE(in.NoLeftovers());
  }
}

TEST(GameInstallTest, FailedSwapsRestoreTheOldFolder) {
  for (int failing_move : {1, 2}) {
    SCOPED_TRACE(failing_move);
    Installation in;
    in.WriteOldGame();
    int moves = 0;
    tbx::InstallOptions options;
    options.rename = [&](const fs::path& from, const fs::path& to) {
      // Move 1 takes the old folder to the backup and move 2 takes the new one into place. If the
      // first fails there is nothing to undo, so the count stays 1. If the second fails, a third
      // call returns the backup, and that one must be let through.
      if (++moves == failing_move) return false;
      std::error_code ec;
      fs::rename(from, to, ec);
      return !ec;
    };
    const tbx::InstallResult r = in.Run(options);
    EXPECT_EQ(r.code, tbx::InstallCode::kWriteFailed);
    EXPECT_EQ(r.message,
              failing_move == 1 ? "cannot move the old game folder aside" : "cannot activate the new game folder");
    EXPECT_EQ(moves, failing_move == 1 ? 1 : 3);  // the second failure moves the backup back
    EXPECT_TRUE(in.OldGameIntact());
    // still the old version
    EXPECT_EQ(tbx::CheckGameFiles(in.game, in.manifest).status, tbx::GameFilesStatus::kUnsupportedVersion);
    EXPECT_TRUE(in.NoLeftovers());
  }
}

TEST(GameInstallTest, InterruptedSwapIsRestoredFirst) {
  Installation in;
  // A crash between the two moves: no game folder, the old one as backup.
  WriteTestFile(in.game.parent_path() / "game-install-backup" / "default.xex", "older");
  in.manifest.files.push_back({"not/on/the/disc", 1});  // make the installation fail after the restore
  const tbx::InstallResult r = in.Run();
  EXPECT_EQ(r.code, tbx::InstallCode::kCopyIncomplete);
  // The installation itself failed, so this file can only come from the backup, which was moved
  // back before the copy began.
  EXPECT_TRUE(fs::exists(in.game / "default.xex"));
  EXPECT_TRUE(in.NoLeftovers());
}

TEST(GameInstallTest, NotEnoughFreeSpace) {
  Installation in;
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(in.dir.path().c_str(), &volume), 0);
  const std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  // Sparse files of 4 GiB - 4 KiB each until the image claims more than the disk has.
  const std::uint64_t big = 0xFFFFF000ull;
  // The division rounds down, so one more file always passes the free space. With 107374182400
  // bytes available, 25 files take 107374080000, and the 26th brings the claim to 111669043200.
  const std::uint64_t count = available / big + 1;
  tbx_test::RawDiscImage raw(in.image);
  std::string root = tbx_test::EncodeDiscNode(0, 5, 40, static_cast<std::uint32_t>(kXex.size()), 0x20,
                                              "default.xex");  // 28 bytes, next node at 28 = 7 * 4
  root += tbx_test::EncodeDiscNode(0, 0, 0, 0, 0x10, "TumboRacersGame");
  // Bytes 2 and 3 are the right link, low byte first. 7 * 4 = 28 is where the TumboRacersGame node
  // starts.
  root.replace(2, 2, std::string("\x07\x00", 2));
  ASSERT_EQ(root.size(), 60u);
  // The files, chained through right links from the game folder's node.
  std::string files;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint16_t next = i + 1 < count ? static_cast<std::uint16_t>((files.size() + 16) / 4) : 0;
    // The files share sector 64, so the claimed sizes add up while the image holds the data area
    // once. The modulo keeps names at two characters and nodes at 16 bytes, which the link formula
    // relies on.
    files += tbx_test::EncodeDiscNode(0, next, 64, static_cast<std::uint32_t>(big), 0x20, "b" + std::to_string(i % 10));
    ASSERT_EQ(files.size() % 16, 0u);
  }
  root.replace(28 + 4, 4, std::string("\x30\x00\x00\x00", 4));  // TumboRacersGame table at sector 48
  const std::uint32_t files_size = static_cast<std::uint32_t>(files.size());
  // Offsets 4 and 8 of a node are its sector and size. They are filled in last because the size of
  // the table is known once the chain is complete.
  root.replace(28 + 8, 4, std::string(reinterpret_cast<const char*>(&files_size), 4));
  raw.Descriptor(0, 33, static_cast<std::uint32_t>(root.size()));
  raw.Put(33 * 2048, root);
  // default.xex needs its real contents, since the version is checked before the space and a
  // mismatch would end the run earlier.
  raw.Put(40 * 2048, kXex);
  raw.Put(48 * 2048, files);
  // The shared data area ends exactly at the end of the file, so the entries are in range and the
  // image is not refused as damaged.
  raw.Resize(64 * 2048 + big);

  const tbx::InstallResult r = in.Run();
  EXPECT_EQ(r.code, tbx::InstallCode::kNotEnoughSpace);
  const std::uint64_t total = kXex.size() + count * big;
  // The free space can change between statvfs and the installation, so the required amount is
  // compared exactly and the available amount is not.
  EXPECT_EQ(r.message.rfind("needs " + std::to_string(total) + " bytes, ", 0), 0u) << r.message;
  EXPECT_NE(r.message.find(" available"), std::string::npos);
  EXPECT_TRUE(in.NoLeftovers());
}

TEST(GameInstallTest, PathContainment) {
  TempFolder dir;
  fs::create_directories(dir / "game" / "sub");
  fs::create_directory_symlink(dir / "game", dir / "link");
  // A folder counts as inside itself. Paths are compared part by part after resolving links and
  // "..", so "gamer" is not inside "game" although the text begins the same, and "game/../other"
  // is outside.
  EXPECT_TRUE(tbx::IsPathInside(dir / "game", dir / "game"));
  EXPECT_TRUE(tbx::IsPathInside(dir / "game" / "sub" / ".." / "x", dir / "game"));
  EXPECT_TRUE(tbx::IsPathInside(dir / "link" / "sub", dir / "game"));
  EXPECT_FALSE(tbx::IsPathInside(dir / "gamer", dir / "game"));
  EXPECT_FALSE(tbx::IsPathInside(dir / "game" / ".." / "other", dir / "game"));
  EXPECT_FALSE(tbx::IsPathInside("", dir / "game"));

  EXPECT_TRUE(tbx::IsReplaceableGameFolder(dir / "game" / "sub"));  // empty
  // A folder may be replaced when it is empty or holds something that identifies a game. Adding
  // TumboRacersGame below is enough to turn the answer around, even with "sub" still there.
  EXPECT_FALSE(tbx::IsReplaceableGameFolder(dir / "game"));         // holds "sub" only
  EXPECT_FALSE(tbx::IsReplaceableGameFolder(dir / "link"));
  EXPECT_FALSE(tbx::IsReplaceableGameFolder(dir / "absent"));
  fs::create_directories(dir / "game" / "TumboRacersGame");
  EXPECT_TRUE(tbx::IsReplaceableGameFolder(dir / "game"));
}

TEST(GameInstallTest, ReaderCodesMapToInstallCodes) {
  using tbx::DiscCode;
  using tbx::InstallCode;
  // kOk is no failure and 99 is no known code; both land on kWriteFailed, so the mapping never
  // turns a reader code into kInstalled.
  const std::pair<DiscCode, InstallCode> table[] = {{DiscCode::kCannotOpen, InstallCode::kImageCannotOpen},
                                                    {DiscCode::kNoPartition, InstallCode::kNotDiscImage},
                                                    {DiscCode::kDamaged, InstallCode::kDamagedImage},
                                                    {DiscCode::kUnsafeName, InstallCode::kDamagedImage},
                                                    {DiscCode::kCancelled, InstallCode::kCancelled},
                                                    {DiscCode::kCannotWrite, InstallCode::kWriteFailed},
                                                    {DiscCode::kOk, InstallCode::kWriteFailed},
                                                    {static_cast<DiscCode>(99), InstallCode::kWriteFailed}};
  for (auto [disc, install] : table) EXPECT_EQ(tbx::InstallCodeForDiscCode(disc), install) << static_cast<int>(disc);
}

// The swap: the whole copy is on disk before the old folder is moved aside,
// the new name before the backup is deleted.
TEST(GameInstallTest, SwapFlushesTheCopyBeforeMovingAndTheFolderBeforeDeletingTheBackup) {
  Installation in;
  in.WriteOldGame();
  const fs::path parent = in.game.parent_path();
  const fs::path staging = parent / "game-install-temp";
  const fs::path backup = parent / "game-install-backup";
  tbx::test::RecordedFileSteps steps;
  bool backup_there_at_parent_flush = false;
  steps.on_flush = [&](const fs::path& path) {
    // The look has to happen inside the callback, because by the time Run returns the backup is
    // deleted.
    if (path == parent) backup_there_at_parent_flush = fs::exists(backup / "TumboRacersGame" / "old.txt");
    return true;
  };
  tbx::InstallOptions options;
  options.rename = [&](const fs::path& from, const fs::path& to) {
    // Steps are recorded by their source path, so the move of the game folder and the move of the
    // staging folder can be told apart.
    steps.Note("rename", from);
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
  };
  const tbx::InstallResult r = in.Run(options);
  ASSERT_EQ(r.code, tbx::InstallCode::kInstalled) << r.message;
  EXPECT_TRUE(in.NoLeftovers());

  const int aside = steps.IndexOf("rename", in.game);
  const int activate = steps.IndexOf("rename", staging);
  const int folder = steps.IndexOf("flush", parent);
  ASSERT_GE(aside, 0);
  // The list covers files, a childless folder, a parent folder and the staging folder itself,
  // since new names in a folder need a flush of that folder as well as of the files.
  for (const fs::path& copied : {staging / "default.xex", staging / "TumboRacersGame/CookedXbox360/Textures.tfc",
                                 staging / "TumboRacersGame/Movies/INTRO.BIK", staging / "TumboRacersGame/Splash",
                                 staging / "TumboRacersGame", staging}) {
    const int flush = steps.IndexOf("flush", copied);
    // A flush that did not happen must be caught here, as a negative index would also pass the
    // "before" comparison.
    EXPECT_GE(flush, 0) << copied;
    EXPECT_LT(flush, aside) << copied;
  }
  EXPECT_LT(aside, activate);
  EXPECT_LT(activate, folder);
  EXPECT_TRUE(backup_there_at_parent_flush);
}

TEST(GameInstallTest, CopyThatCannotReachTheDiskLeavesTheOldGame) {
  {
    Installation in;
    in.WriteOldGame();
    tbx::test::RecordedFileSteps steps;
    // One failed flush is enough to stop before the swap, so the old folder is not moved.
    steps.on_flush = [&](const fs::path& path) { return path.filename() != "INTRO.BIK"; };
    const tbx::InstallResult r = in.Run();
    EXPECT_EQ(r.code, tbx::InstallCode::kWriteFailed);
    EXPECT_EQ(r.message, "cannot flush the new game folder to disk");
    EXPECT_TRUE(in.OldGameIntact());
    EXPECT_TRUE(in.NoLeftovers());
  }
  {
    // The new folder is live but its name may not be on disk yet: the old
    // game stays as the backup rather than being deleted.
    Installation in;
    in.WriteOldGame();
    tbx::test::RecordedFileSteps steps;
    const fs::path parent = in.game.parent_path();
    // The files flush normally and the parent folder does not. By then the new game is in place,
    // so the result is still kInstalled, and the old game is deliberately left on disk for a later
    // recovery.
    steps.on_flush = [&](const fs::path& path) { return path != parent; };
    const tbx::InstallResult r = in.Run();
    EXPECT_EQ(r.code, tbx::InstallCode::kInstalled) << r.message;
    EXPECT_EQ(tbx::CheckGameFiles(in.game, in.manifest).status, tbx::GameFilesStatus::kReady);
    EXPECT_TRUE(fs::exists(parent / "game-install-backup" / "TumboRacersGame" / "old.txt"));
  }
}

// A sparse image of a few KB on disk whose default.xex claims 3 GiB: refused
// by its size, without reading (or allocating) the claimed bytes.
TEST(GameInstallTest, HugeClaimedDefaultXexIsRefusedByItsSize) {
  Installation in;
  const std::uint32_t claimed = 3u << 30;
  tbx_test::RawDiscImage raw(in.image);
  std::string root = tbx_test::EncodeDiscNode(0, 7, 40, claimed, 0x20, "default.xex");
  ASSERT_EQ(root.size(), 28u);
  root += tbx_test::EncodeDiscNode(0, 0, 0, 0, 0x10, "TumboRacersGame");
  raw.Descriptor(0, 33, static_cast<std::uint32_t>(root.size()));
  raw.Put(33 * 2048, root);
  // Room for the full 3221225472 bytes after sector 40 keeps the entry in range, so the refusal
  // comes from the manifest's size and not from a damaged image. The message gives the size
  // because nothing was hashed.
  raw.Resize(40 * 2048 + static_cast<std::uint64_t>(claimed));
  const tbx::InstallResult r = in.Run();
  EXPECT_EQ(r.code, tbx::InstallCode::kOtherGameVersion);
  EXPECT_EQ(r.message, "default.xex size 3221225472 bytes");
  EXPECT_TRUE(in.NoLeftovers());
}

TEST(GameInstallTest, CancelWhileTheImageIsReadEndsAsCancelled) {
  Installation in;
  in.WriteOldGame();
  // Set before the run starts, so the installation ends in its reading stage, with no progress
  // callback needed to stop it.
  std::atomic<bool> cancel{true};
  tbx::InstallOptions options;
  options.cancel = &cancel;
  const tbx::InstallResult r = in.Run(options);
  EXPECT_EQ(r.code, tbx::InstallCode::kCancelled);
  EXPECT_EQ(r.message, "");
  EXPECT_TRUE(in.OldGameIntact());
  EXPECT_TRUE(in.NoLeftovers());
}

}  // namespace

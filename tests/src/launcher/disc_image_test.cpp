/*
 * Tests the reader for Xbox disc images against images built in a scratch folder. Valid trees come
 * from DiscImageWriter, which also supplies the expected counts and totals; malformed ones are
 * laid out sector by sector with RawDiscImage and EncodeDiscNode. A typical test writes an image,
 * calls Open and checks the result code, the exact message and the entry list. Find, ReadFile,
 * HashFile and ExtractAll then work on what Open listed, so a successful Open has to come first.
 * Links between directory nodes are byte offsets divided by four.
 */
#include "launcher/disc_image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "qvx/sha256.h"
#include "tests/fixtures/disc_image_writer.h"

namespace {

namespace fs = std::filesystem;
using tbx_test::DiscImageWriter;
using tbx_test::EncodeDiscNode;
using tbx_test::RawDiscImage;
using tbx_test::TempFolder;

// Attribute byte of a directory node, stored just before the name length. With this value the
// node's sector and size describe a child table instead of file data.
constexpr std::uint8_t kDir = 0x10;
constexpr std::uint8_t kFile = 0x20;
constexpr std::uint64_t kSector = 2048;

// The tree mixes the cases the tests need: a file spanning several copy chunks, an empty file, a
// childless folder, and a root update folder whose case differs from the skip list. The deeper
// $SystemUpdate must survive a skip.
DiscImageWriter SampleTree() {
  DiscImageWriter w;
  w.AddFile("default.xex", "XEX2 title image");
  w.AddPatternFile("TumboRacersGame/CookedXbox360/Textures.tfc", 3 * 1048576 + 77, 5);
  w.AddFile("TumboRacersGame/Movies/INTRO.BIK", "movie");
  w.AddFile("TumboRacersGame/empty.bin", "");
  w.AddDirectory("TumboRacersGame/Empty");
  w.AddFile("$SYSTEMUPDATE/su20076000_00000000", "update");
  w.AddFile("TumboRacersGame/$SystemUpdate/kept.txt", "deeper copies stay");
  return w;
}

// A plain partition image whose root table is the given bytes at sector 33.
RawDiscImage RootTableImage(const fs::path& file, const std::string& table) {
  RawDiscImage raw(file);
  raw.Descriptor(0, 33, static_cast<std::uint32_t>(table.size()));
  raw.Put(33 * kSector, table);
  // At least 48 sectors (98304 bytes), so that the 4-byte files placed at sector 40 lie inside the
  // image and a refusal cannot come from a short file.
  raw.Resize(std::max<std::uint64_t>(48 * kSector, 34 * kSector + table.size()));
  return raw;
}

TEST(DiscImageTest, OpensListsAndExtractsAtEveryPartitionBase) {
  const DiscImageWriter tree = SampleTree();
  for (std::uint64_t base : {0x0ull, 0x2080000ull, 0xFD90000ull, 0x18300000ull}) {
    SCOPED_TRACE(base);
    TempFolder dir;
    const fs::path image = dir / "game.iso";
    ASSERT_TRUE(tree.Write(image, base));
    tbx::DiscImage disc;
    tbx::DiscResult r = disc.Open(image);
    ASSERT_EQ(r.code, tbx::DiscCode::kOk) << r.message;
    EXPECT_EQ(disc.partition_base, base);
    EXPECT_EQ(disc.file_count, tree.FileCount());
    EXPECT_EQ(disc.total_file_bytes, tree.TotalFileBytes());

    std::uint64_t last_done = 0, calls = 0, seen_total = 0;
    r = disc.ExtractAll(dir / "out", {"$SystemUpdate"}, [&](std::uint64_t done, std::uint64_t total) {
      // Strictly greater: a call that added no bytes would fail here, which is why the empty file
      // must not report progress.
      EXPECT_GT(done, last_done);
      last_done = done;
      seen_total = total;
      ++calls;
      return true;
    });
    ASSERT_EQ(r.code, tbx::DiscCode::kOk) << r.message;
    EXPECT_EQ(seen_total, tree.TotalFileBytes() - 6);  // the skipped update file is not counted
    EXPECT_EQ(last_done, seen_total);
    EXPECT_EQ(calls, 4u + 3u);  // four chunks of the big file, three small files; none for the empty one
    EXPECT_EQ(tree.CompareWithFolder(dir / "out", {"$SystemUpdate"}), "");
  }
}

TEST(DiscImageTest, FullDiscFallsThroughToTheMatchingCandidate) {
  TempFolder dir;
  const fs::path image = dir / "disc.iso";
  ASSERT_TRUE(SampleTree().Write(image, 0xFD90000));
  // 0x18310800 is 0x18300000 plus 32 sectors plus the descriptor's own sector. The bytes added by
  // growing the file are zeros, so that candidate has the room but no descriptor, and the reader
  // must go by the magic, not by the size.
  fs::resize_file(image, 0x18310800 + kSector);  // large enough for the outermost candidate
  tbx::DiscImage disc;
  ASSERT_EQ(disc.Open(image).code, tbx::DiscCode::kOk);
  EXPECT_EQ(disc.partition_base, 0xFD90000u);
}

TEST(DiscImageTest, EntriesAreInWalkOrderAndFoundWithoutCase) {
  TempFolder dir;
  ASSERT_TRUE(SampleTree().Write(dir / "g.iso"));
  tbx::DiscImage disc;
  ASSERT_EQ(disc.Open(dir / "g.iso").code, tbx::DiscCode::kOk);
  std::vector<std::string> paths;
  for (const auto& e : disc.entries) paths.push_back(e.path);
  // The order is breadth first: the three root entries, then the children of both root folders,
  // then the third level. Within a folder the names are in byte order, so the lowercase
  // "default.xex" and "empty.bin" come after names that start with a capital.
  const std::vector<std::string> expected = {"$SYSTEMUPDATE",
                                             "TumboRacersGame",
                                             "default.xex",
                                             "$SYSTEMUPDATE/su20076000_00000000",
                                             "TumboRacersGame/$SystemUpdate",
                                             "TumboRacersGame/CookedXbox360",
                                             "TumboRacersGame/Empty",
                                             "TumboRacersGame/Movies",
                                             "TumboRacersGame/empty.bin",
                                             "TumboRacersGame/$SystemUpdate/kept.txt",
                                             "TumboRacersGame/CookedXbox360/Textures.tfc",
                                             "TumboRacersGame/Movies/INTRO.BIK"};
  EXPECT_EQ(paths, expected);

  const tbx::DiscEntry* xex = disc.Find("DEFAULT.XEX");
  ASSERT_NE(xex, nullptr);
  EXPECT_EQ(xex->path, "default.xex");
  EXPECT_EQ(disc.Find(""), nullptr);
  const tbx::DiscEntry* empty_dir = disc.Find("tumboracersgame/empty");
  ASSERT_NE(empty_dir, nullptr);
  EXPECT_TRUE(empty_dir->is_directory);
  EXPECT_EQ(empty_dir->size, 0u);

  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(disc.ReadFile(*xex, bytes).code, tbx::DiscCode::kOk);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "XEX2 title image");
}

// One root table and the exact outcome of Open. The table is a std::string because nodes contain
// zero bytes, which would end a C string early.
struct OpenCase {
  const char* name;
  std::string root;  // root table bytes
  tbx::DiscCode code;
  std::string message;
};

TEST(DiscImageTest, HostileRootTablesGiveTheirCodes) {
  // Two 2-byte links, 4-byte sector, 4-byte size, attribute, name length and a 2-byte name make 16
  // bytes. The copy cut to 15 below therefore loses the last letter of its name.
  const std::string ok_file = EncodeDiscNode(0, 0, 40, 4, kFile, "ok");
  std::string loop = EncodeDiscNode(0, 4, 40, 4, kFile, "aa");  // 16 bytes, right -> 16
  loop += EncodeDiscNode(0, 4, 40, 4, kFile, "bb");             // right -> itself
  // Dot entries, separators, a colon and control bytes are refused in names, while bytes above
  // 0x7F pass. Names with \x01 or \0 get an explicit length so that the string keeps them whole.
  // The other failures concern bounds: link 40 means byte 160 of a 16-byte table, and sector
  // 0x10000 means byte 134217728 of a 98304-byte image. The prefix is '' because the root has no
  // path.
  const OpenCase cases[] = {
      {"dot", EncodeDiscNode(0, 0, 40, 4, kFile, "."), tbx::DiscCode::kUnsafeName, "unsafe name below ''"},
      {"dot dot", EncodeDiscNode(0, 0, 40, 4, kFile, ".."), tbx::DiscCode::kUnsafeName, "unsafe name below ''"},
      {"slash", EncodeDiscNode(0, 0, 40, 4, kFile, "a/b"), tbx::DiscCode::kUnsafeName, "unsafe name below ''"},
      {"backslash", EncodeDiscNode(0, 0, 40, 4, kFile, "..\\x"), tbx::DiscCode::kUnsafeName, "unsafe name below ''"},
      {"colon", EncodeDiscNode(0, 0, 40, 4, kFile, "c:x"), tbx::DiscCode::kUnsafeName, "unsafe name below ''"},
      {"control", EncodeDiscNode(0, 0, 40, 4, kFile, std::string("a\x01", 2)), tbx::DiscCode::kUnsafeName,
       "unsafe name below ''"},
      {"nul", EncodeDiscNode(0, 0, 40, 4, kFile, std::string("a\0b", 3)), tbx::DiscCode::kUnsafeName,
       "unsafe name below ''"},
      {"zero name length", std::string("\0\0\0\0\x28\0\0\0\4\0\0\0\x20\0", 14) + "xx", tbx::DiscCode::kDamaged,
       "invalid directory entry"},
      {"name past table", ok_file.substr(0, 15), tbx::DiscCode::kDamaged, "invalid directory entry"},
      {"link past table", EncodeDiscNode(0, 40, 40, 4, kFile, "ok"), tbx::DiscCode::kDamaged,
       "directory entry out of range"},
      {"file past image end", EncodeDiscNode(0, 0, 0x10000, 4096, kFile, "big"), tbx::DiscCode::kDamaged,
       "'big' extends past the end of the image"},
      {"self link", EncodeDiscNode(0, 0, 40, 4, kFile, "ok").replace(2, 2, "\x00\x00", 2), tbx::DiscCode::kOk, ""},
      {"loop through two nodes", loop, tbx::DiscCode::kOk, ""},
      {"high bytes", EncodeDiscNode(0, 0, 40, 4, kFile, "\xC3\xA9t\xC3\xA9"), tbx::DiscCode::kOk, ""},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    RootTableImage(dir / "h.iso", c.root);
    tbx::DiscImage disc;
    const tbx::DiscResult r = disc.Open(dir / "h.iso");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(DiscImageTest, LinkLoopsListEachNodeOnce) {
  TempFolder dir;
  // Link 4 is byte 16, so three links lead to the second node. The walk has to remember visited
  // offsets, or the node would be listed repeatedly and its link to itself would not end.
  std::string loop = EncodeDiscNode(4, 4, 40, 4, kFile, "aa");  // both links to the second node
  loop += EncodeDiscNode(0, 4, 40, 4, kFile, "bb");             // right link to itself
  RootTableImage(dir / "l.iso", loop);
  tbx::DiscImage disc;
  ASSERT_EQ(disc.Open(dir / "l.iso").code, tbx::DiscCode::kOk);
  ASSERT_EQ(disc.entries.size(), 2u);
  EXPECT_EQ(disc.entries[1].path, "bb");
}

TEST(DiscImageTest, DescriptorAndSizeFailures) {
  TempFolder dir;
  {
    RawDiscImage raw(dir / "small.iso");
    raw.Descriptor(0, 33, 16);
    // The descriptor fills sector 32, bytes 65536 to 67583, so it needs a file of 67584 bytes.
    // This one is a single byte short.
    raw.Resize(67583);
    tbx::DiscImage disc;
    EXPECT_EQ(disc.Open(raw.path()).code, tbx::DiscCode::kNoPartition);
  }
  {
    RawDiscImage raw(dir / "magic.iso");
    raw.Descriptor(0, 33, 16, /*second_magic=*/false);
    raw.Put(33 * kSector, EncodeDiscNode(0, 0, 40, 4, kFile, "ok"));
    raw.Resize(0x20000);
    tbx::DiscImage disc;
    const tbx::DiscResult r = disc.Open(raw.path());
    EXPECT_EQ(r.code, tbx::DiscCode::kNoPartition);
    EXPECT_EQ(r.message, "no XDVDFS volume descriptor");
  }
  {
    // A descriptor with a zero-length root table still counts as a partition, hence kDamaged and
    // not kNoPartition.
    RootTableImage(dir / "empty.iso", "");
    tbx::DiscImage disc;
    const tbx::DiscResult r = disc.Open(dir / "empty.iso");
    EXPECT_EQ(r.code, tbx::DiscCode::kDamaged);
    EXPECT_EQ(r.message, "the image has no files");
  }
  {
    tbx::DiscImage disc;
    const tbx::DiscResult r = disc.Open(dir / "absent.iso");
    EXPECT_EQ(r.code, tbx::DiscCode::kCannotOpen);
    EXPECT_EQ(r.message, "cannot open the image");
  }
  {
    // Root table lying past the end of the image.
    RawDiscImage raw(dir / "far.iso");
    // Sector 0x100000 is byte 2147483648, while the file ends at 131072, so the table's place must
    // be checked against the image size.
    raw.Descriptor(0, 0x100000, 64);
    raw.Resize(0x20000);
    tbx::DiscImage disc;
    const tbx::DiscResult r = disc.Open(raw.path());
    EXPECT_EQ(r.code, tbx::DiscCode::kDamaged);
    EXPECT_EQ(r.message, "directory table out of range below ''");
  }
}

TEST(DiscImageTest, UnsafeNameInASubfolderNamesItsPrefix) {
  TempFolder dir;
  RawDiscImage raw(dir / "u.iso");
  // A one-letter name gives 15 bytes, padded to 16 because links count in units of four. A's table
  // is at sector 34 and B's at 35.
  const std::string root = EncodeDiscNode(0, 0, 34, 16, kDir, "A");
  const std::string a = EncodeDiscNode(0, 0, 35, 16, kDir, "B");
  const std::string b = EncodeDiscNode(0, 0, 40, 4, kFile, "..");
  raw.Descriptor(0, 33, static_cast<std::uint32_t>(root.size()));
  raw.Put(33 * kSector, root);
  raw.Put(34 * kSector, a);
  raw.Put(35 * kSector, b);
  raw.Resize(0x20000);
  tbx::DiscImage disc;
  const tbx::DiscResult r = disc.Open(raw.path());
  EXPECT_EQ(r.code, tbx::DiscCode::kUnsafeName);
  EXPECT_EQ(r.message, "unsafe name below 'A/B/'");
}

TEST(DiscImageTest, DirectoryLoopsEndWithoutRepeatingTheTree) {
  TempFolder dir;
  // Two folders in the root both pointing back at the root table: each table is
  // walked once, the second visit is refused.
  RawDiscImage raw(dir / "loop.iso");
  std::string root = EncodeDiscNode(0, 4, 33, 32, kDir, "A");
  root += EncodeDiscNode(0, 0, 33, 32, kDir, "B");
  ASSERT_EQ(root.size(), 32u);
  raw.Descriptor(0, 33, 32);
  raw.Put(33 * kSector, root);
  raw.Resize(0x20000);
  tbx::DiscImage disc;
  const tbx::DiscResult r = disc.Open(raw.path());
  EXPECT_EQ(r.code, tbx::DiscCode::kDamaged);
  // A and B are both listed while the root table is walked. A's table is due next and turns out to
  // be the root again, so the error names 'A/' and B's table is not reached.
  EXPECT_EQ(r.message, "directory table out of range below 'A/'");
  EXPECT_EQ(disc.entries.size(), 2u);
}

TEST(DiscImageTest, NestingLimit) {
  for (bool empty_at_bottom : {true, false}) {
    SCOPED_TRACE(empty_at_bottom);
    TempFolder dir;
    DiscImageWriter w;
    std::string path;
    for (int level = 1; level <= 33; ++level) path += (level > 1 ? "/d" : "d") + std::to_string(level);
    if (empty_at_bottom) {
      w.AddDirectory(path);  // depth-33 folder with no table
    } else {
      w.AddFile(path + "/leaf", "x");
    }
    ASSERT_TRUE(w.Write(dir / "deep.iso"));
    tbx::DiscImage disc;
    const tbx::DiscResult r = disc.Open(dir / "deep.iso");
    // The limit concerns reading a table, not listing a folder. Folder 33 is accepted when it has
    // no table, but one file inside it means its table must be read, and that is refused.
    if (empty_at_bottom) {
      EXPECT_EQ(r.code, tbx::DiscCode::kOk) << r.message;
    } else {
      EXPECT_EQ(r.code, tbx::DiscCode::kDamaged);
      EXPECT_EQ(r.message, "directory table out of range below '" + path + "/'");
    }
  }
}

TEST(DiscImageTest, TooManyEntries) {
  TempFolder dir;
  RawDiscImage raw(dir / "many.iso");
  // 64 folders, each with its own table of 16384 empty files: one entry too many.
  constexpr int kFolders = 64, kPerTable = 16384;
  // This gives 64 + 64 * 16384 = 1048640 entries. A table of 16-byte nodes cannot be chained much
  // further: the last node starts at byte 262128, which is link 65532 of a 16-bit field.
  std::string root;
  for (int i = 0; i < kFolders; ++i) {
    // A table takes 16384 * 16 = 262144 bytes, exactly 128 sectors. The tables lie back to back
    // without sharing bytes, so the entry count is the limit that is met, not the sum of table
    // sizes.
    const std::uint32_t sector = 40 + static_cast<std::uint32_t>(i) * 128;
    const std::string name = std::string(1, static_cast<char>('A' + i / 26)) + static_cast<char>('a' + i % 26);
    root += EncodeDiscNode(0, i + 1 < kFolders ? static_cast<std::uint16_t>((root.size() + 16) / 4) : 0, sector,
                           kPerTable * 16, kDir, name);
  }
  std::string table;
  table.reserve(kPerTable * 16);
  for (int j = 0; j < kPerTable; ++j) {
    table += EncodeDiscNode(0, j + 1 < kPerTable ? static_cast<std::uint16_t>((j + 1) * 4) : 0, 0, 0, kFile, "ff");
  }
  raw.Descriptor(0, 33, static_cast<std::uint32_t>(root.size()));
  raw.Put(33 * kSector, root);
  for (int i = 0; i < kFolders; ++i) raw.Put((40 + static_cast<std::uint64_t>(i) * 128) * kSector, table);
  tbx::DiscImage disc;
  const tbx::DiscResult r = disc.Open(raw.path());
  EXPECT_EQ(r.code, tbx::DiscCode::kDamaged);
  EXPECT_EQ(r.message, "too many entries");
  EXPECT_EQ(disc.entries.size(), tbx::DiscImage::kMaxEntries);
}

TEST(DiscImageTest, CancelAfterFirstChunkLeavesPartialFile) {
  TempFolder dir;
  DiscImageWriter w;
  w.AddPatternFile("big.bin", 3 * 1048576, 9);
  w.AddFile("later.txt", "never copied");
  ASSERT_TRUE(w.Write(dir / "c.iso"));
  tbx::DiscImage disc;
  ASSERT_EQ(disc.Open(dir / "c.iso").code, tbx::DiscCode::kOk);
  const tbx::DiscResult r = disc.ExtractAll(dir / "out", {}, [](std::uint64_t, std::uint64_t) { return false; });
  EXPECT_EQ(r.code, tbx::DiscCode::kCancelled);
  EXPECT_EQ(r.message, "");
  // The first 1 MiB chunk is written before the callback is asked, and it stays on disk. A caller
  // that cancels has to remove the partial output itself.
  EXPECT_EQ(fs::file_size(dir / "out" / "big.bin"), 1048576u);
  EXPECT_FALSE(fs::exists(dir / "out" / "later.txt"));
}

TEST(DiscImageTest, WriteFailuresAreCodeSix) {
  TempFolder dir;
  DiscImageWriter w;
  w.AddFile("A/file.txt", "x");
  w.AddDirectory("B");
  ASSERT_TRUE(w.Write(dir / "w.iso"));
  tbx::DiscImage disc;
  ASSERT_EQ(disc.Open(dir / "w.iso").code, tbx::DiscCode::kOk);
  tbx_test::WriteTestFile(dir / "blocked", "a file where the destination should be");
  const tbx::DiscResult r = disc.ExtractAll(dir / "blocked", {}, {});
  EXPECT_EQ(r.code, tbx::DiscCode::kCannotWrite);
  EXPECT_EQ(r.message.rfind("cannot create 'A': ", 0), 0u) << r.message;
}

TEST(DiscImageTest, SkipListMatching) {
  const std::vector<std::string> skip = {"$SystemUpdate"};
  auto entry = [](std::string path, bool is_dir) { return tbx::DiscEntry{std::move(path), 0, 0, is_dir}; };
  // The top folder's name is compared without regard to case, and a match also covers files below
  // that folder. The same name one level down does not match.
  EXPECT_TRUE(tbx::DiscImage::IsSkipped(skip, entry("$SYSTEMUPDATE", true)));
  EXPECT_TRUE(tbx::DiscImage::IsSkipped(skip, entry("$systemupdate/x.bin", false)));
  EXPECT_FALSE(tbx::DiscImage::IsSkipped(skip, entry("Game/$SystemUpdate", true)));
  EXPECT_FALSE(tbx::DiscImage::IsSkipped(skip, entry("$SystemUpdate", false)));  // a root file's top name is ""
  // The top name of a root file is empty, so an empty list item skips it.
  EXPECT_TRUE(tbx::DiscImage::IsSkipped({""}, entry("default.xex", false)));
  EXPECT_FALSE(tbx::DiscImage::IsSkipped({}, entry("$SystemUpdate", true)));
}

// Forty folders whose tables all start one sector apart inside one 64 MiB
// stretch: each table is valid, but together they would make the reader go
// through 2.5 GB of a 66 MB image.
RawDiscImage OverlappingTablesImage(const fs::path& file) {
  constexpr int kFolders = 40;
  constexpr std::uint32_t kTable = 64u << 20;
  std::string root;
  for (int i = 0; i < kFolders; ++i) {
    char name[4];
    std::snprintf(name, sizeof(name), "d%02d", i);
    // A three-letter name makes 17 bytes, padded to 20, so links advance by 5.
    const std::uint16_t next = i + 1 < kFolders ? static_cast<std::uint16_t>((i + 1) * 5) : 0;
    root += EncodeDiscNode(0, next, 1000 + i, kTable, kDir, name);  // 20 bytes each
  }
  RawDiscImage raw(file);
  raw.Descriptor(0, 33, static_cast<std::uint32_t>(root.size()));
  raw.Put(33 * kSector, root);
  // A single node without links makes each table valid and quick to walk, although its declared
  // size is 64 MiB.
  for (int i = 0; i < kFolders; ++i) raw.Put((1000 + i) * kSector, EncodeDiscNode(0, 0, 0, 0, kFile, "f"));
  raw.Resize((1000 + kFolders) * kSector + kTable);
  return raw;
}

TEST(DiscImageTest, TablesThatAddUpToMoreThanTheImageAreRefused) {
  TempFolder dir;
  OverlappingTablesImage(dir / "o.iso");
  tbx::DiscImage disc;
  const tbx::DiscResult r = disc.Open(dir / "o.iso");
  EXPECT_EQ(r.code, tbx::DiscCode::kDamaged);
  // The image has 1040 * 2048 + 67108864 = 69238784 bytes. The root's 800 bytes and the 67108864
  // of d00 fit within that, but adding d01's table passes it, so d01 is the first one refused.
  EXPECT_EQ(r.message, "directory table out of range below 'd01/'");
}

TEST(DiscImageTest, OpenStopsWhenCancelled) {
  TempFolder dir;
  OverlappingTablesImage(dir / "o.iso");
  // Already set when Open starts. Without a cancel this image gives kDamaged, so kCancelled shows
  // that the flag is seen before the table sum is exceeded.
  std::atomic<bool> cancel{true};
  tbx::DiscImage disc;
  const tbx::DiscResult r = disc.Open(dir / "o.iso", &cancel);
  EXPECT_EQ(r.code, tbx::DiscCode::kCancelled);
  EXPECT_EQ(r.message, "");

  // The digest is read in blocks and stops at a cancel too.
  DiscImageWriter w = SampleTree();
  ASSERT_TRUE(w.Write(dir / "s.iso"));
  tbx::DiscImage sample;
  ASSERT_EQ(sample.Open(dir / "s.iso").code, tbx::DiscCode::kOk);
  const tbx::DiscEntry* big = sample.Find("TumboRacersGame/CookedXbox360/Textures.tfc");
  ASSERT_NE(big, nullptr);
  std::string digest;
  EXPECT_EQ(sample.HashFile(*big, digest, &cancel).code, tbx::DiscCode::kCancelled);
  // Same reader, entry and flag: a cancelled hash must not spoil the next attempt.
  cancel = false;
  ASSERT_EQ(sample.HashFile(*big, digest, &cancel).code, tbx::DiscCode::kOk);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(sample.ReadFile(*big, bytes).code, tbx::DiscCode::kOk);
  EXPECT_EQ(digest, qvx::Sha256Hex(bytes.data(), bytes.size()));
}

}  // namespace

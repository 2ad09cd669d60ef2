/*
 * Checks the SHA-256 code against known digests, the system's sha256sum and itself, on each engine
 * the processor can run. The engine is a process-wide choice, so tests that switch it hold a guard
 * that restores the old one. Data goes through the one-shot call, through a context fed in pieces
 * and then finished, or straight into the block transform, and the routes must agree. File hashing
 * is compared with an outside tool, so a mistake shared by the in-process routes would still show.
 */
#include "qvx/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using qvx::sha256_detail::Engine;

namespace {

// Puts the process back on the engine it had when the test started.
class EngineGuard {
 public:
  EngineGuard() : saved_(qvx::sha256_detail::ActiveEngine()) {}
  // Runs on early exits too, so a failed ASSERT cannot leave later tests on the wrong engine.
  ~EngineGuard() { qvx::sha256_detail::UseEngine(saved_); }

 private:
  Engine saved_;
};

// The portable engine is always listed; the other is added only if the processor supports it.
// Loops over this list can therefore require UseEngine to succeed.
std::vector<Engine> AvailableEngines() {
  std::vector<Engine> engines{Engine::kPortable};
  if (qvx::sha256_detail::CpuHasShaExtensions()) engines.push_back(Engine::kShaExtensions);
  return engines;
}

const char* EngineName(Engine engine) { return engine == Engine::kPortable ? "portable" : "sha-extensions"; }

// The same size and seed always give the same bytes, because the mt19937 sequence is fixed by the
// C++ standard; a failing case can be repeated exactly.
std::string PatternBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

// sha256sum prints the digest first, so the first 64 characters of its line are the answer. An
// empty result means the command could not be run or printed nothing. The path stands in single
// quotes for the shell and so must not contain one.
std::string SystemSha256Sum(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return got ? std::string(line, 64) : std::string();
}

}  // namespace

TEST(Sha256Test, KnownDigestsOnEveryEngine) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // The 56-byte message needs a second block, because the padding mark and the 8-byte length no
  // longer fit: 56 + 1 + 8 = 65. The million bytes fill exactly 15625 blocks, so their padding
  // takes a block of its own.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  EngineGuard guard;
  for (Engine engine : AvailableEngines()) {
    ASSERT_TRUE(qvx::sha256_detail::UseEngine(engine));
    for (const Case& c : cases) {
      EXPECT_EQ(qvx::Sha256Hex(c.message), c.digest) << EngineName(engine) << ", length " << c.message.size();
    }
  }
}

// The SHA extensions must give the portable engine's result block for block,
// whatever the state; this runs only on a processor that has them.
TEST(Sha256Test, ShaExtensionsMatchPortableBlocks) {
  if (!qvx::sha256_detail::CpuHasShaExtensions()) {
    GTEST_SKIP() << "this processor has no SHA extensions; only the portable engine runs here";
  }
  std::mt19937 gen(7);
  for (std::size_t blocks : {1u, 2u, 3u, 17u, 64u}) {
    // Whole blocks only, since TransformBlocks works below the level of padding and message
    // length.
    const std::string data = PatternBytes(64 * blocks, static_cast<unsigned>(blocks));
    std::uint32_t portable[8], fast[8];
    // Both engines start from the same random state, new for each block count, so the match does
    // not depend on the standard starting values.
    for (int i = 0; i < 8; ++i) portable[i] = fast[i] = gen();
    qvx::sha256_detail::TransformBlocks(Engine::kPortable, portable, reinterpret_cast<const std::uint8_t*>(data.data()),
                                        blocks);
    qvx::sha256_detail::TransformBlocks(Engine::kShaExtensions, fast,
                                        reinterpret_cast<const std::uint8_t*>(data.data()), blocks);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(portable[i], fast[i]) << blocks << " blocks, word " << i;
  }
}

TEST(Sha256Test, UseEngineRefusesMissingExtensions) {
  EngineGuard guard;
  EXPECT_TRUE(qvx::sha256_detail::UseEngine(Engine::kPortable));
  EXPECT_EQ(qvx::sha256_detail::ActiveEngine(), Engine::kPortable);
  // The return value must agree with the processor check on either kind of machine. The call may
  // leave the other engine active, which is why this test holds the guard.
  EXPECT_EQ(qvx::sha256_detail::UseEngine(Engine::kShaExtensions), qvx::sha256_detail::CpuHasShaExtensions());
}

// A caller with its own reading loop: pieces of any size through Feed, total
// added as it goes, give the one-shot digest.
TEST(Sha256Test, StreamingInUnevenPiecesMatchesOneShot) {
  const std::string data = PatternBytes(10000, 3);
  const std::string expected = qvx::Sha256Hex(data);
  // The sizes sit around two edges: 55 bytes is the most that one block can hold with its padding
  // (55 + 1 + 8 = 64), and 64 is a full block. 4096 ends in a short piece: 4096 + 4096 + 1808.
  for (std::size_t piece : {1u, 7u, 55u, 56u, 63u, 64u, 65u, 129u, 4096u}) {
    qvx::Sha256Context context;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const std::size_t n = std::min(piece, data.size() - at);
      // Feed does not count the bytes; the caller must. The total goes into the padding, so a
      // missed addition would change the digest.
      context.total += n;
      qvx::Sha256Feed(context, data.data() + at, n);
      // Feed compresses a block as soon as it is full, so 64 bytes leave 0 buffered and 65 leave
      // 1.
      EXPECT_LT(context.buffered, 64u);
    }
    EXPECT_EQ(qvx::Sha256DigestHex(qvx::Sha256Finish(context)), expected) << "piece " << piece;
    EXPECT_EQ(context.buffered, 0u);
  }
}

TEST(Sha256Test, TransformAndFinishDriveByHand) {
  // One block by hand: "abc" padded as FIPS 180-4 describes.
  qvx::Sha256Context context;
  std::memcpy(context.block, "abc", 3);
  // buffered is the number of bytes waiting in block, and total is the length of the whole
  // message. Here they are equal because nothing has been compressed yet.
  context.buffered = 3;
  context.total = 3;
  EXPECT_EQ(qvx::Sha256DigestHex(qvx::Sha256Finish(context)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  qvx::Sha256Context manual;
  const std::string block = PatternBytes(64, 11);
  qvx::Sha256Transform(manual.state, reinterpret_cast<const std::uint8_t*>(block.data()));
  // The block went straight into the state, so buffered stays 0 while total must still say 64.
  // Finish then has only the padding to compress.
  manual.total = 64;
  EXPECT_EQ(qvx::Sha256DigestHex(qvx::Sha256Finish(manual)), qvx::Sha256Hex(block));
}

TEST(Sha256IntegrationTest, FilesMatchSystemSha256sumOnEveryEngine) {
  tbx::test::TempFolder dir;
  EngineGuard guard;
  // Adds an empty file, and one mebibyte with and without an extra byte, to the sizes around the
  // block edges.
  for (std::size_t size : {0u, 55u, 56u, 63u, 64u, 65u, 1048576u, 1048577u}) {
    const std::string bytes = PatternBytes(size, static_cast<unsigned>(size));
    const fs::path file = dir.path() / ("data-" + std::to_string(size));
    tbx::test::WriteFileBytes(file, bytes);
    const std::string expected = SystemSha256Sum(file);
    // Stops here on a missing digest; otherwise an empty expected value could match the empty
    // string that Sha256File returns on failure.
    ASSERT_EQ(expected.size(), 64u) << "sha256sum gave no digest for " << file;
    for (Engine engine : AvailableEngines()) {
      ASSERT_TRUE(qvx::sha256_detail::UseEngine(engine));
      std::string error = "untouched";
      EXPECT_EQ(qvx::Sha256File(file, error), expected) << EngineName(engine) << ", " << size << " bytes";
      // A successful call leaves the error text alone, so callers have to judge by the digest and
      // not by the error.
      EXPECT_EQ(error, "untouched");
      EXPECT_EQ(qvx::Sha256Hex(bytes), expected) << EngineName(engine) << ", " << size << " bytes";
    }
  }
}

TEST(Sha256Test, UnreadableFilesGiveEmptyDigestAndError) {
  tbx::test::TempFolder dir;
  const fs::path missing = dir.path() / "missing.bin";
  std::string error;
  EXPECT_EQ(qvx::Sha256File(missing, error), "");
  EXPECT_EQ(error, "Cannot read " + missing.string() + ".");

  // A folder opens but every read fails: a read error, not an empty file.
  error.clear();
  EXPECT_EQ(qvx::Sha256File(dir.path(), error), "");
  EXPECT_EQ(error, "Cannot read " + dir.path().string() + ".");
}

TEST(Sha256Test, ToLowerCopyLowersOnlyAsciiCapitals) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string lowered = qvx::ToLowerCopy(all);
  ASSERT_EQ(lowered.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    // Bytes from 128 up must pass through unchanged, which keeps UTF-8 text whole. For a capital,
    // 'A' (65) becomes 'a' (97).
    const int expected = (b >= 'A' && b <= 'Z') ? b + 32 : b;
    // char may be signed, and byte 200 would then compare as -56 without the cast.
    EXPECT_EQ(static_cast<unsigned char>(lowered[b]), expected) << "byte " << b;
  }
  EXPECT_EQ(qvx::ToLowerCopy("ABCdef-09\xC3\x89"), "abcdef-09\xC3\x89");
}

// SHA-256 throughput of our engines beside OpenSSL's, on a 256 MiB buffer in
// memory and on a 1 GiB file read the way the game-files check reads it
// (qvx::Sha256File, page cache warm) beside `openssl dgst -sha256`.
//   bench_sha256 [folder]   (the 1 GiB file is written there; default the temp folder)
// Every engine's digest is checked against OpenSSL's first. Rounds alternate
// which side runs first; the figure is the median of the per-round ratios.
#include <openssl/sha.h>
#include <unistd.h>

#include <array>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "qvx/sha256.h"

namespace {

// Compares hashing speed along two paths that share one buffer of pseudo-random bytes: the buffer
// in memory, then a file made of copies of it. Each engine is first checked against OpenSSL, and
// the engine that was active at the start is put back for the timing. Each round times both sides,
// checks their digests outside the timed part and keeps the ratio of the two times. The lower of
// the two median ratios decides the result.
constexpr const char* kName = "sha256";
constexpr std::size_t kBufferSize = 256u << 20;
// Exactly four times kBufferSize, so the write loop ends on the right size after four whole
// buffers.
constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr int kRounds = 5;

// The fixed seed gives the same bytes on every run. Each 64-bit number fills eight bytes, lowest
// first; for a size that isn't a multiple of 8 the last few bytes stay zero.
std::vector<std::uint8_t> RandomBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937_64 gen(1);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = gen();
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  return bytes;
}

// Formats OpenSSL's digest with our own hex function, so the two sides can be compared as strings.
std::string OpenSslHex(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data, size, digest);
  std::array<std::uint8_t, 32> d{};
  std::copy(digest, digest + 32, d.begin());
  return qvx::Sha256DigestHex(d);
}

// The digest `openssl dgst -sha256 -r` prints for the file; empty on failure.
std::string OpenSslCommandHex(const std::filesystem::path& file) {
  bool ok = false;
  const std::string text = bench::RunCapture({"openssl", "dgst", "-sha256", "-r", file.string()}, ok);
  // The -r form prints the digest, a space and the file name, so the text up to the first space is
  // the digest.
  return ok ? text.substr(0, text.find(' ')) : std::string();
}

template <typename F>
double TimeSeconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return bench::SecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  namespace detail = qvx::sha256_detail;
  const auto buffer = RandomBytes(kBufferSize);
  const std::string expected = OpenSslHex(buffer.data(), buffer.size());

  // Every engine this processor has must agree with OpenSSL.
  const detail::Engine best = detail::ActiveEngine();
  // UseEngine switches the engine for later hashes as well, so the active one is read before this
  // loop and set again after it. Without that the rounds would time whichever engine was tried
  // last.
  for (detail::Engine engine : {detail::Engine::kPortable, detail::Engine::kShaExtensions}) {
    if (!detail::UseEngine(engine)) continue;
    const char* label = engine == detail::Engine::kPortable ? "portable" : "sha-extensions";
    bench::Require(kName, qvx::Sha256Hex(buffer.data(), buffer.size()) == expected,
                   bench::Format("%s engine digest of the buffer equals OpenSSL's", label));
    // 1000003 is 15625 blocks of 64 bytes and 3 bytes over, so this covers a partly filled last
    // block, which the 256 MiB buffer never has.
    bench::Require(kName, qvx::Sha256Hex(buffer.data(), 1000003) == OpenSslHex(buffer.data(), 1000003),
                   bench::Format("%s engine digest of an odd length equals OpenSSL's", label));
  }
  detail::UseEngine(best);

  std::vector<double> memory_ratios;
  double ours_seconds = 0.0;
  for (int round = 0; round < kRounds; ++round) {
    std::string ours, theirs;
    double t_ours = 0.0, t_theirs = 0.0;
    auto run_ours = [&] { t_ours = TimeSeconds([&] { ours = qvx::Sha256Hex(buffer.data(), buffer.size()); }); };
    auto run_theirs = [&] { t_theirs = TimeSeconds([&] { theirs = OpenSslHex(buffer.data(), buffer.size()); }); };
    // With five rounds ours goes first in rounds 0, 2 and 4.
    if (round % 2 == 0) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
    bench::Require(kName, ours == expected && theirs == expected, "digests stay equal while timed");
    // Their time over ours, so above 1 means ours is faster: 2 s against 1 s gives 2.0.
    memory_ratios.push_back(t_theirs / t_ours);
    ours_seconds += t_ours;
  }
  const double memory_mib_s = kRounds * (kBufferSize / 1048576.0) / ours_seconds;
  const double memory_ratio = bench::Median(memory_ratios);
  std::printf("in memory: %.0f MiB/s, %.2fx of OpenSSL (rounds:", memory_mib_s, memory_ratio);
  for (double r : memory_ratios) std::printf(" %.2f", r);
  std::printf(")\n");

  // The file path: written once, read once to warm the page cache.
  const std::filesystem::path file = folder / ("tbx-bench-sha256-" + std::to_string(getpid()) + ".bin");
  {
    // The stream lives in this block alone, so it is flushed and closed before anything reads the
    // file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::uint64_t written = 0; written < kFileSize; written += kBufferSize) {
      out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(kBufferSize));
    }
    bench::Require(kName, static_cast<bool>(out), "the 1 GiB file is written to " + folder.string());
  }
  std::string error;
  // This run gives the reference digest and is also the read that warms the cache for both sides.
  const std::string file_expected = OpenSslCommandHex(file);
  bench::Require(kName, !file_expected.empty(), "openssl dgst runs");
  std::vector<double> file_ratios;
  double file_ours_seconds = 0.0;
  for (int round = 0; round < kRounds; ++round) {
    std::string ours, theirs;
    double t_ours = 0.0, t_theirs = 0.0;
    auto run_ours = [&] { t_ours = TimeSeconds([&] { ours = qvx::Sha256File(file, error); }); };
    // Their time includes starting the openssl process, which the 1 GiB of hashing is there to
    // outweigh.
    auto run_theirs = [&] { t_theirs = TimeSeconds([&] { theirs = OpenSslCommandHex(file); }); };
    if (round % 2 == 0) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
    if (ours != file_expected || theirs != file_expected) {
      // Removed before the failure is reported, so that a mismatch doesn't leave 1 GiB behind.
      std::filesystem::remove(file);
      bench::Fail(kName, "file digest equals openssl dgst's (" + ours + " / " + theirs + ")");
    }
    file_ratios.push_back(t_theirs / t_ours);
    file_ours_seconds += t_ours;
  }
  std::filesystem::remove(file);
  const double file_mib_s = kRounds * (kFileSize / 1048576.0) / file_ours_seconds;
  const double file_ratio = bench::Median(file_ratios);
  std::printf("from a file: %.0f MiB/s, %.2fx of openssl dgst (rounds:", file_mib_s, file_ratio);
  for (double r : file_ratios) std::printf(" %.2f", r);
  std::printf(")\n");

  // Both paths have to reach 0.9: 1.10 in memory and 0.85 from the file gives 0.85 and fails.
  const double worst = std::min(memory_ratio, file_ratio);
  return bench::Finish(kName, bench::Format("%.0f MiB/s in memory, %.0f MiB/s from a file", memory_mib_s, file_mib_s),
                       worst, "OpenSSL, the lower of both paths", "0.90x", worst >= 0.9);
}

// Unpacking a release beside `unzip -q` of the same archive on the same disk.
// The release is 256 MiB in 2,000 files (many small ones, a few large ones),
// deflated. Each round pairs one update extraction (unpack, check of the
// staged folder, listing of its files, as the download does) with one
// `unzip -q`, alternating which goes first; each side's time includes a
// syncfs of the file system it wrote. The staged files are compared with what
// the archive holds before the first time counts. The extraction runs in a
// child process so that its peak memory is its own.
// Usage: bench_update_extract [MiB, default 256] [work folder, default $TMPDIR]

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "qvx/sha256.h"
#include "qvx/update/archive_extract.h"
#include "qvx/update/staging.h"
#include "tests/fixtures/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kName = "update_extract";
constexpr int kRounds = 5;
constexpr int kFiles = 2000;
constexpr int kLargeFiles = 8;

void SyncFileSystem(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bench::Require(kName, fd >= 0 && syncfs(fd) == 0, "syncfs of " + folder.string());
  close(fd);
}

// Text-like bytes: words of a small vocabulary, so deflate has work to do on both sides.
std::string Payload(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"kart ",  "race ",  "track ",  "drift ", "boost ", "lap ", "coin ",  "jump ",
                                       "turbo ", "shell ", "finish ", "start ", "grid ",  "pit ", "curve ", "\n"};
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size + 8);
  while (text.size() < size) {
    text += kWords[random() & 15];
    if ((random() & 7) == 0) text += static_cast<char>('A' + random() % 26);
  }
  text.resize(size);
  return text;
}

struct Extraction {
  double seconds = 0.0;
  long peak_kib = 0;
  bool ok = false;
};

// Unpack, check and list in a child process; its time and peak memory.
Extraction ExtractInChild(const fs::path& archive, const fs::path& staging, std::size_t files) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::string error;
    const qvx::update::ArchiveLimits limits{1073741824, 4096, 536870912};
    if (!qvx::update::ExtractUpdateArchive(archive, staging, limits, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      _exit(2);
    }
    if (!qvx::update::CheckStagingFolder(staging, {}, error)) _exit(3);
    const std::vector<std::string> listed = qvx::update::ListStagingFiles(staging, error);
    _exit(error.empty() && listed.size() == files ? 0 : 4);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  SyncFileSystem(staging.parent_path());
  Extraction result;
  result.seconds = bench::SecondsSince(start);
  result.peak_kib = usage.ru_maxrss;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const fs::path work = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "tbx-bench-update-extract";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);

  // 1,992 small files share a quarter of the bytes, 8 large ones the rest.
  const std::uint64_t total = mib << 20;
  const std::uint64_t small = total / 4 / (kFiles - kLargeFiles);
  const std::uint64_t large = (total - small * (kFiles - kLargeFiles)) / kLargeFiles;
  std::vector<tbx::test::ZipEntry> entries;
  std::vector<std::string> digests;
  std::uint64_t largest = 0;
  for (int i = 0; i < kFiles; ++i) {
    tbx::test::ZipEntry entry;
    const bool big = i < kLargeFiles;
    entry.name = big ? "TumboRacers/packages/pack" + std::to_string(i) + ".dat"
                     : "TumboRacers/assets/" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".txt";
    entry.data = Payload(big ? large : small, static_cast<std::uint32_t>(i));
    entry.mode = i == kLargeFiles ? 0755 : 0644;
    largest = std::max<std::uint64_t>(largest, entry.data.size());
    digests.push_back(qvx::Sha256Hex(entry.data));
    entries.push_back(std::move(entry));
  }
  const fs::path archive = work / "release.zip";
  bench::Require(kName, tbx::test::WriteZip(archive, entries), "the release archive is written");
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  entries.clear();
  entries.shrink_to_fit();
  malloc_trim(0);  // the child's peak is its own, not the archive's making
  const std::uint64_t archive_bytes = fs::file_size(archive);
  std::printf("release: %llu MiB in %d files, archive %.1f MiB, largest entry %.1f MiB\n",
              static_cast<unsigned long long>(mib), kFiles, archive_bytes / 1048576.0, largest / 1048576.0);

  // Our result first: every staged file holds its entry's bytes.
  {
    const Extraction first = ExtractInChild(archive, work / "check", names.size());
    bench::Require(kName, first.ok, "the release unpacks, checks and lists");
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string error;
      const std::string digest = qvx::Sha256File(work / "check" / names[i], error);
      bench::Require(kName, digest == digests[i], "staged file equals its entry: " + names[i]);
    }
    fs::remove_all(work / "check", ec);
  }

  std::vector<double> ratios;
  double ours_total = 0.0, unzip_total = 0.0;
  long peak_kib = 0;
  for (int round = 0; round < kRounds; ++round) {
    double ours = 0.0, unzip = 0.0;
    auto run_ours = [&] {
      fs::remove_all(work / "staging", ec);
      SyncFileSystem(work);
      const Extraction e = ExtractInChild(archive, work / "staging", names.size());
      bench::Require(kName, e.ok, "the release unpacks, checks and lists");
      ours = e.seconds;
      peak_kib = std::max(peak_kib, e.peak_kib);
    };
    auto run_unzip = [&] {
      fs::remove_all(work / "unzipped", ec);
      SyncFileSystem(work);
      const auto start = Clock::now();
      bool ok = false;
      bench::RunCapture({"unzip", "-q", archive.string(), "-d", (work / "unzipped").string()}, ok);
      bench::Require(kName, ok, "unzip -q runs");
      SyncFileSystem(work);
      unzip = bench::SecondsSince(start);
    };
    if (round % 2 == 0) {
      run_ours();
      run_unzip();
    } else {
      run_unzip();
      run_ours();
    }
    ratios.push_back(unzip / ours);
    ours_total += ours;
    unzip_total += unzip;
    std::printf("round %d: unzip -q %.3f s, update extraction %.3f s (%.2fx)\n", round + 1, unzip, ours, unzip / ours);
  }
  fs::remove_all(work, ec);
  const double peak_mib = peak_kib / 1024.0;
  const double budget_mib = (archive_bytes + largest) / 1048576.0 + 64.0;
  std::printf("peak memory %.1f MiB (budget: archive + largest entry + 64 MiB = %.1f MiB)\n", peak_mib, budget_mib);
  bench::Require(kName, peak_mib <= budget_mib,
                 bench::Format("peak memory %.1f MiB within %.1f MiB", peak_mib, budget_mib));
  const double ratio = bench::Median(ratios);
  return bench::Finish(kName, bench::Format("%.0f MiB/s", static_cast<double>(mib) * kRounds / ours_total), ratio,
                       "unzip -q", "0.80x", ratio >= 0.80);
}

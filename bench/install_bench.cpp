// Installing a synthetic disc image beside `cp -r` of the same files on the
// same disk. Each round pairs one install with one `cp -r`, alternating which
// goes first; each side's time includes a syncfs of the file system it wrote
// (not a system-wide sync). The installed tree is compared byte for byte with
// the image's own description before its time counts. The figure is the
// median of the paired ratios.
// Usage: bench_install [MiB, default 1024] [work folder, default $TMPDIR]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "launcher/game_install.h"
#include "qvx/sha256.h"
#include "tests/fixtures/disc_image_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kName = "install";
constexpr int kRounds = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Flushes the file system holding `folder`.
void SyncFileSystem(const fs::path& folder) {
  // O_DIRECTORY refuses anything but a folder. When open fails, the check below skips syncfs and
  // ends the run, so close gets only a valid descriptor.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bench::Require(kName, fd >= 0 && syncfs(fd) == 0, "syncfs of " + folder.string());
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // The work folder is a subfolder of its own because it is deleted whole at the start and at the
  // end; a folder named on the command line is not itself removed.
  const fs::path work = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "tbx-bench-install";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);

  // A game-like tree: a few large packages and many small files.
  const std::string xex = "XEX2 benchmark title image";
  tbx_test::DiscImageWriter w;
  w.AddFile("default.xex", xex);
  tbx::GameManifest manifest;
  // The title executable is described by its size and hash here and is not listed in
  // manifest.files, which is why the payload line below adds 1 to the file count.
  manifest.xex_size = xex.size();
  manifest.xex_sha256 = qvx::Sha256Hex(xex);
  const std::uint64_t total = mib << 20;
  std::uint64_t placed = 0;
  // With the default 1024 MiB, 200 files of 64 KiB take 12.5 MiB, ten packages of 96 MiB take 960
  // MiB and a last one takes the remaining 51.5 MiB. The min cuts the last file so that the sizes
  // add up to exactly the total; a size of 0 leaves only default.xex.
  for (int i = 0; placed < total; ++i) {
    const std::uint64_t size = std::min<std::uint64_t>(i < 200 ? 64 * 1024 : 96ull << 20, total - placed);
    const std::string path = "TumboRacersGame/CookedXbox360/P" + std::to_string(i) + ".xxx";
    w.AddPatternFile(path, size, static_cast<std::uint32_t>(i));
    manifest.files.push_back({path, size});
    placed += size;
  }
  const fs::path image = work / "disc.iso";
  std::string error;
  bench::Require(kName, w.Write(image, 0, &error), "the image is written: " + error);
  // The same files as a folder, for cp.
  {
    tbx::DiscImage disc;
    bench::Require(kName,
                   disc.Open(image).code == tbx::DiscCode::kOk &&
                       disc.ExtractAll(work / "source", {}, {}).code == tbx::DiscCode::kOk,
                   "the image extracts into the cp source folder");
    // cp must copy the same bytes that the install writes, or the ratio would compare different
    // work.
    bench::Require(kName, w.CompareWithFolder(work / "source").empty(), "the cp source folder equals the image");
  }
  std::printf("payload: %llu MiB in %zu files\n", static_cast<unsigned long long>(mib), manifest.files.size() + 1);

  std::vector<double> ratios;
  double cp_total = 0.0, install_total = 0.0, worst_gap_ms = 0.0;
  for (int round = 0; round < kRounds; ++round) {
    double cp_seconds = 0.0, install_seconds = 0.0, gap_ms = 0.0;
    auto run_cp = [&] {
      fs::remove_all(work / "copy", ec);
      // The old copy is deleted and that deletion flushed before the clock starts, so the previous
      // round's leftovers are not charged to this one.
      SyncFileSystem(work);
      const auto start = Clock::now();
      bool ok = false;
      bench::RunCapture({"cp", "-r", (work / "source").string(), (work / "copy").string()}, ok);
      bench::Require(kName, ok, "cp -r runs");
      // Inside the timed span: cp can return while its data is still only in the page cache.
      SyncFileSystem(work);
      cp_seconds = Seconds(Clock::now() - start);
    };
    auto run_install = [&] {
      fs::remove_all(work / "games", ec);
      SyncFileSystem(work);
      Clock::time_point last = Clock::now();
      tbx::InstallOptions options;
      // Keeps the longest silence between callbacks. A status call also restarts the wait, so a
      // gap runs from the latest callback of either kind; the time from the last callback to the
      // return is not counted.
      options.on_progress = [&](std::uint64_t, std::uint64_t) {
        const Clock::time_point now = Clock::now();
        gap_ms = std::max(gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        return true;
      };
      std::vector<std::pair<std::string, Clock::time_point>> steps;
      options.on_status = [&](const char* text) {
        last = Clock::now();
        steps.emplace_back(text, last);
      };
      const auto start = Clock::now();
      const tbx::InstallResult r = tbx::InstallGameFromImage(image, work / "games" / "game", options, manifest);
      const auto returned = Clock::now();
      SyncFileSystem(work);
      // Taken before the breakdown and the tree comparison, so neither adds to the install's time.
      install_seconds = Seconds(Clock::now() - start);
      // Where the time went, step by step.
      std::string breakdown;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        // A step lasts until the next one is announced, and the last step until the install
        // returned; the sync is shown separately.
        const Clock::time_point end = i + 1 < steps.size() ? steps[i + 1].second : returned;
        breakdown += bench::Format(" [%s %.3f s]", steps[i].first.c_str(), Seconds(end - steps[i].second));
      }
      std::printf("  install steps:%s [syncfs %.3f s]\n", breakdown.c_str(), Seconds(Clock::now() - returned));
      bench::Require(kName, r.code == tbx::InstallCode::kInstalled,
                     "the install succeeds (" + std::to_string(static_cast<int>(r.code)) + " " + r.message + ")");
      const std::string difference = w.CompareWithFolder(work / "games" / "game");
      bench::Require(kName, difference.empty(), "the installed tree equals the image byte for byte: " + difference);
    };
    // Install goes first in printed rounds 1, 3 and 5, cp in 2 and 4, so neither side always gains
    // or suffers from what the other left in the caches.
    if (round % 2 == 0) {
      run_install();
      run_cp();
    } else {
      run_cp();
      run_install();
    }
    // cp time over install time, so above 1 means that the install was faster: 3.0 s against 2.0 s
    // gives 1.50x.
    ratios.push_back(cp_seconds / install_seconds);
    cp_total += cp_seconds;
    install_total += install_seconds;
    worst_gap_ms = std::max(worst_gap_ms, gap_ms);
    std::printf("round %d: cp -r %.3f s, install %.3f s (%.2fx), longest progress gap %.1f ms\n", round + 1, cp_seconds,
                install_seconds, cp_seconds / install_seconds, gap_ms);
  }
  fs::remove_all(work, ec);
  // Checked after the work folder is removed, since a failed check exits at once. An earlier
  // failure leaves the folder behind for the next run's first remove_all.
  bench::Require(kName, worst_gap_ms <= 100.0,
                 bench::Format("progress is reported at least every 100 ms (longest gap %.1f ms)", worst_gap_ms));
  const double mb = static_cast<double>(total) / (1 << 20);
  std::printf("cp -r: %.0f MiB/s, install: %.0f MiB/s (means over %d rounds)\n", mb * kRounds / cp_total,
              mb * kRounds / install_total, kRounds);
  // The middle of five ratios, so a single disturbed round cannot decide the goal; the printed
  // MiB/s come from total times instead.
  const double ratio = bench::Median(ratios);
  return bench::Finish(kName, bench::Format("%.0f MiB/s", mb * kRounds / install_total), ratio, "cp -r", "1.00x",
                       ratio >= 1.0);
}

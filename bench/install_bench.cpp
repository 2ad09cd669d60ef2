// Installing a synthetic disc image beside `cp -r` of the same files on the
// same disk: throughput of both and the longest gap between progress reports.
// Usage: bench_install [MiB, default 1024] [work folder, default $TMPDIR]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/game_install.h"
#include "qvx/sha256.h"
#include "tests/fixtures/disc_image_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path work = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "tbx-bench-install";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);

  // A game-like tree: a few large packages and many small files.
  const std::string xex = "XEX2 benchmark title image";
  tbx_test::DiscImageWriter w;
  w.AddFile("default.xex", xex);
  tbx::GameManifest manifest;
  manifest.xex_size = xex.size();
  manifest.xex_sha256 = qvx::Sha256Hex(xex);
  const std::uint64_t total = mib << 20;
  std::uint64_t placed = 0;
  for (int i = 0; placed < total; ++i) {
    const std::uint64_t size = std::min<std::uint64_t>(i < 200 ? 64 * 1024 : 96ull << 20, total - placed);
    const std::string path = "TumboRacersGame/CookedXbox360/P" + std::to_string(i) + ".xxx";
    w.AddPatternFile(path, size, static_cast<std::uint32_t>(i));
    manifest.files.push_back({path, size});
    placed += size;
  }
  const fs::path image = work / "disc.iso";
  std::string error;
  if (!w.Write(image, 0, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The same files as a folder, for cp.
  {
    tbx::DiscImage disc;
    if (disc.Open(image).code != 0 || disc.ExtractAll(work / "source", {}, {}).code != 0) return 1;
  }
  std::printf("payload: %llu MiB in %zu files\n", static_cast<unsigned long long>(mib), manifest.files.size() + 1);

  double best_cp = 1e9, best_install = 1e9, worst_gap_ms = 0;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(work / "copy", ec);
    ::sync();
    auto start = Clock::now();
    if (!Run({"cp", "-r", (work / "source").string(), (work / "copy").string()})) return 1;
    ::sync();
    const double cp_seconds = Seconds(Clock::now() - start);
    best_cp = std::min(best_cp, cp_seconds);

    fs::remove_all(work / "games", ec);
    ::sync();
    Clock::time_point last = Clock::now();
    double gap_ms = 0;
    tbx::InstallOptions options;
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
    start = Clock::now();
    const tbx::InstallResult r = tbx::InstallGameFromImage(image, work / "games" / "game", options, manifest);
    const Clock::time_point returned = Clock::now();
    ::sync();
    const double seconds = Seconds(Clock::now() - start);
    std::string breakdown;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Clock::time_point end = i + 1 < steps.size() ? steps[i + 1].second : returned;
      char line[128];
      std::snprintf(line, sizeof(line), " [%s %.3f s]", steps[i].first.c_str(), Seconds(end - steps[i].second));
      breakdown += line;
    }
    std::printf("  steps:%s [sync %.3f s]\n", breakdown.c_str(), Seconds(Clock::now() - returned));
    if (r.code != 0) {
      std::fprintf(stderr, "install failed: %d %s\n", r.code, r.message.c_str());
      return 1;
    }
    best_install = std::min(best_install, seconds);
    worst_gap_ms = std::max(worst_gap_ms, gap_ms);
    std::printf("round %d: cp -r %.3f s, install %.3f s, longest progress gap %.1f ms\n", round, cp_seconds, seconds,
                gap_ms);
  }
  const double mb = static_cast<double>(total) / (1 << 20);
  std::printf("cp -r:   %.0f MiB/s (best of 3)\n", mb / best_cp);
  std::printf("install: %.0f MiB/s (best of 3), %.2fx of cp -r\n", mb / best_install, best_cp / best_install);
  std::printf("longest gap between progress reports: %.1f ms\n", worst_gap_ms);
  fs::remove_all(work, ec);
  return 0;
}

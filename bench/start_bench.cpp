// The program's start: from exec to the launcher's first frame (its info
// line on the console log), and the resident memory then. Runs on an Xvfb
// display of its own, the built program copied into a fresh folder with a
// fresh user-data folder each round.
//   bench_start [rounds] [program folder]   (default: the build's bin/)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_report.h"

namespace fs = std::filesystem;

namespace {

// Starts one X server for the whole run, then launches the program once a round and follows its
// output through a pipe until the first-frame line turns up. Time and memory are taken at that
// moment, and the program is ended before the next round rebuilds the folder. Spawn and End serve
// both the server and the program. The medians over the rounds are held against fixed limits.
constexpr const char* kName = "start";
constexpr const char* kFirstFrame = "Launcher first frame";

// Starts argv[0] without a PATH search, so callers give a full path, and the child gets `env` as
// its whole environment. With out_fd at 0 or above, its stdout and stderr both go there; a
// negative one leaves them inherited. Gives -1 on failure.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  // These arrays only point into the strings of argv and env, and both need a closing null.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Asks with SIGTERM, polls 50 times at 20 ms, so for about a second, then kills. Each path waits
// for the child, so no zombie stays. A pid of 0 or below has to be turned away, since kill would
// take it as a group of processes.
void End(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// An Xvfb of our own; ":N" or empty.
std::string StartDisplay(pid_t& server) {
  // A plain pipe, without close-on-exec, because Xvfb has to inherit the write end under the
  // number given to -displayfd.
  int fds[2];
  if (pipe(fds) != 0) return {};
  server =
      Spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
            {"PATH=/usr/bin:/bin"}, -1);
  // With our write end closed, the read below meets end of file if Xvfb exits without a number,
  // and the result is empty instead of a hang.
  close(fds[1]);
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

// The kernel gives VmRSS in KiB, so 131072 becomes 128.0. Returns 0 when the line can't be read.
double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

struct Round {
  double seconds = 0.0;
  double mib = 0.0;
};

Round StartOnce(const fs::path& built, const std::string& display, const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "data");
  fs::create_directories(root / "game");
  for (const char* file : {"tumbo_racers", "tumbo_racers.toml", "game_manifest.toml"}) {
    std::error_code ec;
    fs::copy_file(built / file, root / "bin" / file, ec);
    bench::Require(kName, !ec, std::string("the built ") + file + " is copied (" + ec.message() + ")");
  }
  int fds[2];
  // The child keeps just the copies made as its descriptors 1 and 2. Once ours is closed too, the
  // program's exit shows as end of file.
  bench::Require(kName, pipe2(fds, O_CLOEXEC) == 0, "a pipe for the program's log");
  // Taken after the copying and the pipe, so the time covers the launch alone.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn({(root / "bin" / "tumbo_racers").string(), "--game_data_root=" + (root / "game").string()},
                          {"DISPLAY=" + display, "HOME=" + root.string(), "XDG_DATA_HOME=" + (root / "data").string(),
                           "REX_NO_MESSAGE_BOX=1", "TBX_UPNP=0", "PATH=/usr/bin:/bin"},
                          fds[1]);
  close(fds[1]);
  bench::Require(kName, pid > 0, "the program starts");
  std::string log;
  Round r;
  bool seen = false;
  while (!seen && bench::SecondsSince(start) < 30.0) {
    pollfd p{fds[0], POLLIN, 0};
    // The 100 ms limit lets the loop look at its 30 s deadline even while the program prints
    // nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    log.append(chunk, static_cast<std::size_t>(n));
    // Searches the whole log, not just the new chunk, because the line may be split over two
    // reads.
    if (log.find(kFirstFrame) != std::string::npos) {
      // The time is taken before /proc is read, so that reading isn't counted.
      r.seconds = bench::SecondsSince(start);
      r.mib = ResidentMiB(pid);
      seen = true;
    }
  }
  close(fds[0]);
  End(pid);
  if (!seen) {
    std::fprintf(stderr, "%s\n", log.c_str());
    bench::Fail(kName, "the launcher's first frame is logged within 30 s");
  }
  bench::Require(kName, log.find("Launcher shown") != std::string::npos,
                 "the launcher is shown before its first frame");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path built = argc > 2 ? fs::path(argv[2]) : fs::path(TBX_BINARY_DIR) / "bin";
  pid_t server = -1;
  const std::string display = StartDisplay(server);
  bench::Require(kName, !display.empty(), "Xvfb starts a display of its own");
  const fs::path root = fs::temp_directory_path() / ("tbx-bench-start-" + std::to_string(getpid()));
  std::vector<double> seconds, mib;
  for (int i = 0; i < rounds; ++i) {
    const Round r = StartOnce(built, display, root);
    std::printf("round %d: %.3f s to the first frame, %.1f MiB resident\n", i + 1, r.seconds, r.mib);
    seconds.push_back(r.seconds);
    mib.push_back(r.mib);
  }
  fs::remove_all(root);
  End(server);
  const double s = bench::Median(seconds);
  const double m = bench::Median(mib);
  // Both limits have to hold: 0.20 s with 130 MiB fails.
  return bench::Finish(kName, bench::Format("%.2f s, %.0f MiB resident", s, m), 0.0, "", "0.25 s, 128 MiB",
                       s <= 0.25 && m <= 128.0);
}

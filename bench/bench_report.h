// What every benchmark shares: named checks that end the run, percentiles of
// measured samples, and the one last line that says the figure, its
// reference and its goal. A benchmark exits 1 when a check fails or its goal
// is missed, so a figure is never printed for output that was wrong.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Ends the run: the failing check is named on stderr and as the last line.
[[noreturn]] inline void Fail(const char* name, const std::string& check) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: check failed: %s\n", name, check.c_str());
  std::printf("%s: check failed: %s\n", name, check.c_str());
  std::exit(1);
}

inline void Require(const char* name, bool ok, const std::string& check) {
  if (!ok) Fail(name, check);
}

// The q-quantile (0..1) by nearest rank; 0 for no samples.
inline double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

inline double Mean(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Runs a program (searched on PATH, no shell) and returns its standard
// output; `ok` is false when it could not start or did not exit with 0.
inline std::string RunCapture(const std::vector<std::string>& argv, bool& ok) {
  ok = false;
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (spawned == 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  close(fds[0]);
  return out;
}

// Prints "<name>: <figure> (<ratio>x of <reference>; goal <goal>)", or
// "<name>: <figure> (goal <goal>)" when `reference` is empty, and gives the
// exit code: 0 when the goal holds, 1 otherwise.
inline int Finish(const char* name, const std::string& figure, double ratio, const std::string& reference,
                  const std::string& goal, bool goal_met) {
  if (reference.empty()) {
    std::printf("%s: %s (goal %s)\n", name, figure.c_str(), goal.c_str());
  } else {
    std::printf("%s: %s (%.2fx of %s; goal %s)\n", name, figure.c_str(), ratio, reference.c_str(), goal.c_str());
  }
  if (!goal_met) std::fprintf(stderr, "%s: goal missed (%s)\n", name, goal.c_str());
  return goal_met ? 0 : 1;
}

}  // namespace bench

// Frame limiter precision: a thread presenting as fast as it can through the
// limiter's own two steps (the schedule decision, then the sleep to its
// deadline) at 60 and 144 frames per second. Each frame's distance from its
// deadline is what the goal names; beside it, in alternating one-second
// blocks, a plain absolute clock_nanosleep probe shows the machine's own
// wake-up delay, so a busy scheduler is told apart from the limiter.
//   bench_limiter [seconds per rate]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_report.h"
#include "pacing/frame_rate_setting.h"

namespace {

constexpr const char* kName = "limiter";

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Samples {
  std::vector<double> distance_ms;  // frame end minus its deadline
  std::vector<double> spin_ms;
  std::vector<double> probe_ms;  // plain sleep: wake-up minus the asked time
  double cpu_ms_per_frame = 0.0;
};

Samples Run(int fps, double seconds) {
  Samples s;
  tbx::limiter_detail::Reset();
  const int32_t target = tbx::LimiterTarget(fps, false);
  const int64_t period = 1'000'000'000 / target;
  int64_t cpu_ns = 0;
  for (int block = 0; block < static_cast<int>(seconds); ++block) {
    // One second of limited frames.
    const int64_t cpu_start = ThreadCpuNs();
    const int64_t end = tbx::SteadyNowNs() + 1'000'000'000;
    while (tbx::SteadyNowNs() < end) {
      const tbx::limiter_detail::Decision d = tbx::limiter_detail::Decide(target, tbx::SteadyNowNs());
      if (!d.wait) continue;  // the schedule's first frame, or one restarted after a late frame
      tbx::SleepUntil(d.deadline);
      const int64_t after = tbx::SteadyNowNs();
      s.distance_ms.push_back(static_cast<double>(after - d.deadline) / 1e6);
      s.spin_ms.push_back(static_cast<double>(tbx::LastSleepSpinNs()) / 1e6);
    }
    cpu_ns += ThreadCpuNs() - cpu_start;
    // One second of the plain wake-up probe at the same period.
    const int64_t probe_end = tbx::SteadyNowNs() + 1'000'000'000;
    while (tbx::SteadyNowNs() < probe_end) {
      const int64_t asked = tbx::SteadyNowNs() + period;
      timespec ts{static_cast<time_t>(asked / 1'000'000'000), static_cast<long>(asked % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
      }
      s.probe_ms.push_back(static_cast<double>(tbx::SteadyNowNs() - asked) / 1e6);
    }
  }
  s.cpu_ms_per_frame = s.distance_ms.empty() ? 0.0 : static_cast<double>(cpu_ns) / 1e6 / s.distance_ms.size();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  double worst_p99 = 0.0;
  double worst_goal = 0.0;
  bool met = true;
  for (int fps : {60, 144}) {
    const Samples s = Run(fps, seconds);
    const double expected_frames = fps * seconds;
    bench::Require(kName, s.distance_ms.size() > expected_frames * 0.9,
                   bench::Format("%d fps gives at least 90%% of its frames (%zu of %.0f)", fps, s.distance_ms.size(),
                                 expected_frames));
    // A frame never ends before its deadline.
    bench::Require(kName, *std::min_element(s.distance_ms.begin(), s.distance_ms.end()) >= 0.0,
                   bench::Format("no %d fps frame ends before its deadline", fps));
    const double p99 = bench::Percentile(s.distance_ms, 0.99);
    const double probe_p99 = bench::Percentile(s.probe_ms, 0.99);
    const double goal = std::max(0.25, probe_p99);
    std::printf(
        "%3d fps: frames=%zu distance from deadline ms p50=%.4f p99=%.4f max=%.4f | spin ms p99=%.4f | cpu ms per "
        "frame=%.4f | plain sleep wake-up p99=%.4f ms\n",
        fps, s.distance_ms.size(), bench::Percentile(s.distance_ms, 0.5), p99, bench::Percentile(s.distance_ms, 1.0),
        bench::Percentile(s.spin_ms, 0.99), s.cpu_ms_per_frame, probe_p99);
    if (p99 >= goal) met = false;
    if (p99 >= worst_p99) {
      worst_p99 = p99;
      worst_goal = goal;
    }
  }
  return bench::Finish(kName, bench::Format("p99 %.4f ms from the deadline (the worse of 60 and 144 fps)", worst_p99),
                       0.0, "", bench::Format("under %.3f ms: 0.25 ms or the machine's own wake-up p99", worst_goal),
                       met);
}

// Frame limiter precision: a thread presenting as fast as it can through
// LimitFrameRate at 60 and 144 frames per second for 10 s each. Prints the
// deviation of frame intervals from the target, CPU time and spin time per frame.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "pacing/frame_rate_setting.h"
#include "rex/cvar.h"

namespace {

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

void Run(int fps, double seconds) {
  rex::cvar::SetFlagByName("tbx_frame_rate", std::to_string(fps));
  const double target_ms = 1000.0 / fps;
  for (int i = 0; i < 10; ++i) tbx::LimitFrameRate();  // settle on the rate
  std::vector<double> deviation_ms;
  std::vector<double> spin_ms;
  int64_t previous = tbx::SteadyNowNs();
  const int64_t start = previous;
  const int64_t cpu_start = ThreadCpuNs();
  while (previous - start < static_cast<int64_t>(seconds * 1e9)) {
    tbx::LimitFrameRate();
    const int64_t now = tbx::SteadyNowNs();
    deviation_ms.push_back(std::abs(static_cast<double>(now - previous) / 1e6 - target_ms));
    spin_ms.push_back(static_cast<double>(tbx::LastSleepSpinNs()) / 1e6);
    previous = now;
  }
  const double frames = static_cast<double>(deviation_ms.size());
  const double cpu_ms = static_cast<double>(ThreadCpuNs() - cpu_start) / 1e6 / frames;
  double sum = 0.0;
  for (double d : deviation_ms) sum += d;
  double spin_sum = 0.0;
  for (double s : spin_ms) spin_sum += s;
  std::printf(
      "%3d fps: frames=%.0f deviation_ms mean=%.4f p50=%.4f p99=%.4f max=%.4f | cpu_ms_per_frame=%.4f | "
      "spin_ms_per_frame mean=%.4f p99=%.4f max=%.4f (early-wake window %.1f ms)\n",
      fps, frames, sum / frames, Percentile(deviation_ms, 0.5), Percentile(deviation_ms, 0.99),
      Percentile(deviation_ms, 1.0), cpu_ms, spin_sum / frames, Percentile(spin_ms, 0.99),
      Percentile(spin_ms, 1.0), static_cast<double>(tbx::kLimiterEarlyWakeNs) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  Run(60, seconds);
  Run(144, seconds);
  return 0;
}

/*
 * Times short sleeps and condenses frame times into one summary line. EnableFineTimerResolution
 * measures twice and passes both averages to the formatter. FrameTimeStats::Add keeps its state in
 * the struct: samples gather until their total reaches the interval, then that same call sorts
 * them, reports and empties the struct for the next round.
 */
#include "qvx/diagnostics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>

namespace qvx {
namespace {

double MeasureOneMillisecondSleep() {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Nanoseconds to milliseconds, then the mean of ten sleeps: 10.6 ms in total gives 1.06.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000.0 / 10.0;
}

}  // namespace

std::string FormatTimerResolutionReport(double before_ms, double after_ms, bool timer_changed, bool throttling_off) {
  char buffer[160];
  std::snprintf(buffer, sizeof(buffer), "1 ms sleep took %.1f ms, now %.1f ms (timer %s, power throttling off %s)",
                before_ms, after_ms, timer_changed ? "1 ms" : "unchanged", throttling_off ? "yes" : "no");
  return buffer;
}

std::string EnableFineTimerResolution() {
  const double before = MeasureOneMillisecondSleep();
  const double after = MeasureOneMillisecondSleep();
  return FormatTimerResolutionReport(before, after, false, false);
}

std::optional<std::string> FrameTimeStats::Add(double frame_ms) {
  samples.push_back(frame_ms);
  accumulated += frame_ms;
  if (accumulated < interval * 1000.0) return std::nullopt;

  // The tail sum, both upper_bound searches and back() all rely on the slowest frames being last.
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  const double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
  // One percent rounded down, but at least one frame: 250 samples give k = 2, and slowest frames
  // of 40 and 60 ms give 2 * 1000 / 100 = 20 FPS.
  const size_t k = std::max<size_t>(1, n / 100);
  const double tail = std::accumulate(samples.end() - static_cast<std::ptrdiff_t>(k), samples.end(), 0.0);
  const size_t over50 = static_cast<size_t>(samples.end() - std::upper_bound(samples.begin(), samples.end(), 50.0));
  const size_t over100 = static_cast<size_t>(samples.end() - std::upper_bound(samples.begin(), samples.end(), 100.0));
  const double worst = samples.back();

  char buffer[200];
  std::snprintf(buffer, sizeof(buffer),
                "Frame times: %.1f FPS average, %.1f FPS 1%% low, worst %.0f ms, %zu over 50 ms, %zu over 100 ms",
                static_cast<double>(n) * 1000.0 / sum, static_cast<double>(k) * 1000.0 / tail, worst, over50, over100);
  samples.clear();
  accumulated = 0.0;
  return std::string(buffer);
}

}  // namespace qvx

// A Google Benchmark main for the benchmarks without a goal: the caller's
// checks have run first (bench::Require), then every benchmark runs and the
// last line sums up each one's time per iteration: "<name>: <bench> <ns> ns, ...".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed = true;
        continue;
      }
      char item[160];
      std::snprintf(item, sizeof item, "%s %.1f ns", run.benchmark_name().c_str(),
                    run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond   ? 1e6
                                                 : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                            : 1.0));
      summary.push_back(item);
    }
  }
  std::vector<std::string> summary;
  bool failed = false;
};

inline int RunBenchmarks(const char* name, int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::string line;
  for (const auto& s : reporter.summary) line += (line.empty() ? "" : ", ") + s;
  std::printf("%s: %s\n", name, line.c_str());
  return reporter.failed ? 1 : 0;
}

}  // namespace bench

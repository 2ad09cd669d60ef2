// Cost of one translated-text lookup, as the launcher's pages make them for
// every text on every frame: a hit, a miss, and the lookup with the switch off.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_report.h"
#include "bench/gbench_main.h"

#include "settings/settings_at_start.h"
#include "settings/text_translation.h"

namespace {

// Times lookups in the translation table and the parsing of the built-in table behind it. The
// lookups depend on the shared TranslationEnabled switch, so each lookup benchmark sets it for
// itself, whatever ran before. Those that need the table call EnsureTranslations ahead of the
// loop, which keeps loading out of the figure. CheckResults runs first, so nothing is timed unless
// the answers are right.
void BM_LookupHit(benchmark::State& state) {
  tbx::TranslationEnabled = true;
  tbx::EnsureTranslations();
  const char* text =
      "Selects which GPU renders the game. If the selected GPU is no longer available, the first available GPU is "
      "used.";
  for (auto _ : state) benchmark::DoNotOptimize(tbx::TranslateText(text));
}
BENCHMARK(BM_LookupHit);

// A four-letter key beside the long one of BM_LookupHit; the gap between the two shows what the
// length of a text costs.
void BM_LookupShortHit(benchmark::State& state) {
  tbx::TranslationEnabled = true;
  tbx::EnsureTranslations();
  for (auto _ : state) benchmark::DoNotOptimize(tbx::TranslateText("Play"));
}
BENCHMARK(BM_LookupShortHit);

// CheckResults proves that this same text is missing from the table, so the two literals have to
// change together.
void BM_LookupMiss(benchmark::State& state) {
  tbx::TranslationEnabled = true;
  tbx::EnsureTranslations();
  for (auto _ : state) benchmark::DoNotOptimize(tbx::TranslateText("A text the table does not hold"));
}
BENCHMARK(BM_LookupMiss);

// Doesn't load the table, since with the switch off the text comes back as it is.
void BM_SwitchOff(benchmark::State& state) {
  tbx::TranslationEnabled = false;
  for (auto _ : state) benchmark::DoNotOptimize(tbx::TranslateText("Play"));
}
BENCHMARK(BM_SwitchOff);

void BM_ParseBuiltInTable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tbx::ParseTranslationTable(tbx::BuiltInTranslationTable()));
}
BENCHMARK(BM_ParseBuiltInTable);

// What the timed lookups answer, checked before they are timed.
void CheckResults() {
  constexpr const char* kName = "text_translation";
  tbx::TranslationEnabled = true;
  tbx::EnsureTranslations();
  const std::string hit = tbx::TranslateText("Play");
  // A miss returns the key itself, so only an answer that differs from "Play" proves a hit.
  bench::Require(kName, !hit.empty() && hit != "Play", "\"Play\" has a translation");
  const std::string miss = tbx::TranslateText("A text the table does not hold");
  bench::Require(kName, miss == "A text the table does not hold", "a text the table lacks comes back unchanged");
  tbx::TranslationEnabled = false;
  bench::Require(kName, std::string(tbx::TranslateText("Play")) == "Play", "with the switch off a text is unchanged");
  bench::Require(
      kName,
      [] {
        const auto table = tbx::ParseTranslationTable(tbx::BuiltInTranslationTable());
        return !table.rows.empty() && table.errors.empty();
      }(),
      "the built-in table parses to rows without errors");
}

}  // namespace

int main(int argc, char** argv) {
  CheckResults();
  return bench::RunBenchmarks("text_translation", argc, argv);
}

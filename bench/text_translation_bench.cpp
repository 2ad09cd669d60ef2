// Cost of one translated-text lookup, as the launcher's pages make them for
// every text on every frame: a hit, a miss, and the lookup with the switch off.
#include <benchmark/benchmark.h>

#include "settings/settings_at_start.h"
#include "settings/text_translation.h"

namespace {

void BM_LookupHit(benchmark::State& state) {
  tbx::TranslationEnabled = true;
  tbx::EnsureTranslations();
  const char* text =
      "Selects which GPU renders the game. If the selected GPU is no longer available, the first available GPU is used.";
  for (auto _ : state) benchmark::DoNotOptimize(tbx::TranslateText(text));
}
BENCHMARK(BM_LookupHit);

void BM_LookupShortHit(benchmark::State& state) {
  tbx::TranslationEnabled = true;
  tbx::EnsureTranslations();
  for (auto _ : state) benchmark::DoNotOptimize(tbx::TranslateText("Play"));
}
BENCHMARK(BM_LookupShortHit);

void BM_LookupMiss(benchmark::State& state) {
  tbx::TranslationEnabled = true;
  tbx::EnsureTranslations();
  for (auto _ : state) benchmark::DoNotOptimize(tbx::TranslateText("A text the table does not hold"));
}
BENCHMARK(BM_LookupMiss);

void BM_SwitchOff(benchmark::State& state) {
  tbx::TranslationEnabled = false;
  for (auto _ : state) benchmark::DoNotOptimize(tbx::TranslateText("Play"));
}
BENCHMARK(BM_SwitchOff);

void BM_ParseBuiltInTable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tbx::ParseTranslationTable(tbx::BuiltInTranslationTable()));
}
BENCHMARK(BM_ParseBuiltInTable);

}  // namespace

BENCHMARK_MAIN();

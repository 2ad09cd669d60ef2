// Cost of the unlock override on the title's script-call path, per call, over a
// pass-through override that only calls the same title body: with every unlock
// setting off; with a setting on and a function number outside the override's
// table; and with a function this thread rejected before. The title is a
// one-body image in a runtime of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_report.h"
#include "patches/unlock_override.h"
#include "rex/cvar.h"
#include "rex/kernel.h"
#include "rex/memory.h"
#include "rex/runtime.h"
#include "settings/settings.h"

namespace {

constexpr const char* kName = "call_function_hook";

uint64_t g_body_calls = 0;
void TitleBody(rex::PPCContext&, uint8_t*) { ++g_body_calls; }
void PassThrough(rex::PPCContext& ctx, uint8_t* base) {
  rex::runtime::CallReplaced(tbx::kCallFunctionAddress, ctx, base);
}

const rex::PPCFuncMapping kRows[] = {{tbx::kCallFunctionAddress, &TitleBody}, {0, nullptr}};

using Call = void (*)(rex::PPCContext&, uint8_t*);

// Nanoseconds per call over `n` calls.
double PerCall(Call target, rex::PPCContext& ctx, uint8_t* base, int n) {
  // Read through a volatile each round, so the compiler cannot inline the call.
  Call volatile call = target;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) call(ctx, base);
  return bench::SecondsSince(start) * 1e9 / n;
}

// The override's fastest round less the pass-through's, over alternating
// rounds: a shared machine only ever adds time to a round.
double Overhead(rex::PPCContext& ctx, uint8_t* base) {
  constexpr int kRounds = 41;
  constexpr int kCalls = 1'000'000;
  double hook = 1e9, reference = 1e9;
  PerCall(&tbx::CallFunctionHook, ctx, base, kCalls / 10);
  PerCall(&PassThrough, ctx, base, kCalls / 10);
  for (int r = 0; r < kRounds; ++r) {
    reference = std::min(reference, PerCall(&PassThrough, ctx, base, kCalls));
    hook = std::min(hook, PerCall(&tbx::CallFunctionHook, ctx, base, kCalls));
  }
  return hook - reference;
}

}  // namespace

int main() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tbx_call_function_hook_bench";
  std::filesystem::create_directories(folder);
  rex::Runtime runtime(folder, {}, {}, {}, {});
  rex::PPCImageInfo image;
  image.code_base = 0x822D0000;
  image.code_size = 0x0121F4F4;
  image.image_base = 0x82000000;
  image.image_size = 0x01DB0000;
  image.func_mappings = kRows;
  rex::RuntimeConfig config;
  config.kernel_init = &rex::kernel::InitializeKernel;
  bench::Require(kName, !rex::StatusFailed(runtime.Setup(image, std::move(config))), "runtime set up");
  rex::memory::Memory& memory = *runtime.memory();
  uint8_t* base = runtime.virtual_membase();
  for (const tbx::UnlockFingerprintSite& site : tbx::UnlockFingerprintSites()) {
    for (uint32_t i = 0; i < 4; ++i) memory.Write<uint32_t>(site.address + 4 * i, site.words[i]);
  }

  // Function objects: one numbered outside the table, one numbered like
  // isCharacterLocked whose name cannot be read (rejected once, then by number).
  const uint32_t other = memory.SystemHeapAlloc(0x60, 32, 1);
  const uint32_t nameless = memory.SystemHeapAlloc(0x60, 32, 1);
  memory.Write<uint32_t>(other + 80, 42);
  memory.Write<uint32_t>(nameless + 80, 117);
  memory.Write<uint32_t>(nameless + 44, 0xFFFFFFF0);

  // Checks before any figure: the table calls the override, the override calls
  // the body once per call on each path, and the image check passes (otherwise
  // the setting-on paths would measure the switched-off override).
  bench::Require(kName, rex::runtime::ResolveIndirectFunction(tbx::kCallFunctionAddress) == &tbx::CallFunctionHook,
                 "the table calls the override");
  bench::Require(kName, tbx::ImageOk(base), "fingerprint sites match");
  bench::Require(kName, tbx::Classify(nameless) == 0 && tbx::Classify(other) == 0, "test objects match no row");
  rex::PPCContext ctx{};
  auto body_once = [&](uint32_t function) {
    ctx.r6.u64 = function;
    const uint64_t before = g_body_calls;
    tbx::CallFunctionHook(ctx, base);
    return g_body_calls == before + 1;
  };
  bench::Require(kName, body_once(other), "settings off: the body runs once");
  rex::cvar::SetFlagByName("tbx_unlock_race_tracks", "true");
  bench::Require(kName, body_once(other) && body_once(nameless) && body_once(nameless),
                 "setting on: the body runs once");
  rex::cvar::SetFlagByName("tbx_unlock_race_tracks", "false");

  ctx.r6.u64 = other;
  const double off = Overhead(ctx, base);
  rex::cvar::SetFlagByName("tbx_unlock_race_tracks", "true");
  const double outside = Overhead(ctx, base);
  ctx.r6.u64 = nameless;
  const double rejected = Overhead(ctx, base);
  rex::cvar::SetFlagByName("tbx_unlock_race_tracks", "false");

  std::printf(
      "per call over a pass-through override: settings off %.2f ns, number outside the table %.2f ns, "
      "rejected before %.2f ns\n",
      off, outside, rejected);
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  const bool met = off <= 3.0 && outside <= 8.0 && rejected <= 40.0;
  return bench::Finish(kName, bench::Format("%.1f / %.1f / %.1f ns", off, outside, rejected), 0.0, "", "3 / 8 / 40 ns",
                       met);
}

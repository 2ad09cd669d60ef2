// SHA-256 throughput on one 256 MiB buffer: our engines beside OpenSSL's.
#include "qvx/sha256.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 256u * 1024u * 1024u;

const std::vector<std::uint8_t>& Buffer() {
  static const std::vector<std::uint8_t> buffer = [] {
    std::vector<std::uint8_t> bytes(kBufferSize);
    std::mt19937_64 gen(1);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t v = gen();
      for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return bytes;
  }();
  return buffer;
}

void HashWith(benchmark::State& state, qvx::sha256_detail::Engine engine) {
  if (!qvx::sha256_detail::UseEngine(engine)) {
    state.SkipWithError("engine not available on this processor");
    return;
  }
  const auto& buffer = Buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvx::Sha256Hex(buffer.data(), buffer.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buffer.size()));
}

void BM_Qvx_Portable(benchmark::State& state) { HashWith(state, qvx::sha256_detail::Engine::kPortable); }
void BM_Qvx_ShaExtensions(benchmark::State& state) { HashWith(state, qvx::sha256_detail::Engine::kShaExtensions); }

void BM_OpenSSL(benchmark::State& state) {
  const auto& buffer = Buffer();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(buffer.data(), buffer.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buffer.size()));
}

}  // namespace

BENCHMARK(BM_Qvx_Portable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Qvx_ShaExtensions)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenSSL)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();

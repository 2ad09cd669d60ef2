#pragma once

// SHA-256 (FIPS 180-4). Digests travel as 64 lower-case hexadecimal characters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvx {

struct Sha256Context {
  std::uint32_t state[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                            0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  std::uint8_t block[64] = {};
  std::uint64_t buffered = 0;  // bytes pending in block, 0..63 between calls
  std::uint64_t total = 0;     // message bytes taken in so far
};

// One compression of a 64-byte block into the 8 state words.
void Sha256Transform(std::uint32_t state[8], const std::uint8_t block[64]);

// Feeds bytes through the block, compressing every full block at once. Does not
// touch total: Sha256Hex sets it up front, a reading loop adds what it read.
void Sha256Feed(Sha256Context& context, const void* data, std::size_t size);

// Pads, compresses the last block and returns the digest; leaves 0 bytes pending.
std::array<std::uint8_t, 32> Sha256Finish(Sha256Context& context);

std::string Sha256Hex(const void* data, std::size_t size);
inline std::string Sha256Hex(std::string_view bytes) { return Sha256Hex(bytes.data(), bytes.size()); }

// Empty result and error = "Cannot read <path>." on failure; error untouched on success.
std::string Sha256File(const std::filesystem::path& path, std::string& error);

// Lowers only the ASCII capitals A-Z.
std::string ToLowerCopy(std::string_view text);

// Lower-case hexadecimal text of a digest.
std::string Sha256DigestHex(const std::array<std::uint8_t, 32>& digest);

namespace sha256_detail {

enum class Engine { kPortable, kShaExtensions };

// True when the processor has the x86 SHA extensions (and SSE4.1) the fast engine uses.
bool CpuHasShaExtensions();

// Compresses `blocks` consecutive 64-byte blocks with the given engine. kShaExtensions
// must only be used when CpuHasShaExtensions() is true.
void TransformBlocks(Engine engine, std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

// Test hook: every hashing call of this process uses the given engine from now on
// (the best available one by default). Returns false, changing nothing, when the
// processor lacks the engine.
bool UseEngine(Engine engine);
Engine ActiveEngine();

}  // namespace sha256_detail

}  // namespace qvx
